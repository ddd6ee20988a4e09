#include "app/trust_store.h"

#include <map>

#include "qutls/qutls.h"

namespace quor::app {

X509_STORE* sharedTrustStore() { return qutls_root_store(); }

TrustLoad loadTrustStore(const std::string& caFile) {
  // How many certificates a file newly added, by path: the engine reads a
  // path once and later asks report the first load again.
  static std::map<std::string, int> added;
  int32_t counts[2] = {0, -1};
  int before = qutls_load_trust_file(nullptr, counts);
  TrustLoad r;
  r.total = qutls_load_trust_file(caFile.c_str(), counts);
  r.system = counts[0];
  if (!caFile.empty()) {
    r.caFile = counts[1];
    auto it = added.try_emplace(caFile, r.total - before).first;
    r.caFileNew = it->second;
  }
  return r;
}

}  // namespace quor::app
