#include "core/dial_failure.h"

namespace quor {

namespace {

struct DialFailureSlot {
  bool set = false;
  Error error = Error::Ok;
  std::string reason;
};

thread_local DialFailureSlot tDialFailure;

}  // namespace

void setDialFailureReason(Error e, std::string_view reason) {
  if (reason.empty()) return;
  tDialFailure.set = true;
  tDialFailure.error = e;
  tDialFailure.reason.assign(reason);
}

std::string takeDialFailureReason(Error e) {
  if (!tDialFailure.set) return {};
  tDialFailure.set = false;
  if (tDialFailure.error != e) return {};
  return std::move(tDialFailure.reason);
}

void forgetDialFailureReason() {
  if (tDialFailure.set) tDialFailure.set = false;
}

}  // namespace quor
