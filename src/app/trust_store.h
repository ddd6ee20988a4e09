// The process-wide TLS trust store: the system CA bundle, read once at
// start-up, plus the certificates of the profile's `ca-file`.
#pragma once

#include <openssl/base.h>

#include <string>

namespace quor::app {

struct TrustLoad {
  int total = 0;    // certificates now in the shared store
  int system = 0;   // from the system bundle
  int caFile = 0;   // certificates the ca-file holds; -1: unreadable or none in it
  int caFileNew = 0;  // of those, how many were not in the store already
};

// The TLS engine's shared store, built from the system roots on first use ($SSL_CERT_FILE,
// else /etc/ssl/certs/ca-certificates.crt; a missing bundle leaves it empty).
// Null only when the store cannot be allocated. Never freed.
X509_STORE* sharedTrustStore();

// Builds the shared store and adds `caFile` (empty: none). A file is read
// once; asking again for the same path reports the first load's counts.
TrustLoad loadTrustStore(const std::string& caFile);

}  // namespace quor::app
