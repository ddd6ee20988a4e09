// The system's trusted roots on Linux: the distribution's CA bundle, or the
// PEM file $SSL_CERT_FILE names instead, plus the hashed folder $SSL_CERT_DIR.
#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstdlib>

#include "qutls/qutls_trust.h"

namespace qutls {

void addSystemRoots(X509_STORE* store) {
  const char* file = std::getenv("SSL_CERT_FILE");
  addPemFile(store, file && *file ? file : "/etc/ssl/certs/ca-certificates.crt");
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) {
    X509_STORE_load_locations(store, nullptr, dir);
  }
  ERR_clear_error();
}

}  // namespace qutls
