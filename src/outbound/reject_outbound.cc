#include "outbound/reject_outbound.h"

namespace quor {

// The completion runs inside dial and is released right after.
void RejectOutbound::dial(const Endpoint& target, Completion done) {
  Completion owned = std::move(done);
  if (owned) owned(Result<StreamPtr>(Error::Rejected));
}

}  // namespace quor
