#include "app/trust_store.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace quor::app {

namespace {

constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

struct Shared {
  X509_STORE* store = nullptr;
  int systemCount = 0;
  std::string lastFile;
  int lastFileCount = -1;
  int lastFileNew = 0;
};

Shared& shared() {
  static Shared s;
  return s;
}
std::mutex& sharedMutex() {
  static std::mutex m;
  return m;
}

int countCerts(X509_STORE* store) {
  int n = 0;
  STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(store);
  for (size_t i = 0; i < sk_X509_OBJECT_num(objs); ++i) {
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objs, i)) == X509_LU_X509) ++n;
  }
  return n;
}

// Certificates read from a PEM file into `store`; -1 when it cannot be opened.
// A certificate the store already holds still counts as read.
int addPemFile(X509_STORE* store, const char* path) {
  BIO* bio = BIO_new_file(path, "r");
  if (!bio) {
    ERR_clear_error();
    return -1;
  }
  int read = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert)) ++read;
    X509_free(cert);
  }
  BIO_free(bio);
  ERR_clear_error();  // the read loop always ends on a "no start line" error
  return read;
}

X509_STORE* buildLocked(Shared& s) {
  if (s.store) return s.store;
  X509_STORE* store = X509_STORE_new();
  if (!store) return nullptr;
  const char* env = std::getenv("SSL_CERT_FILE");
  const char* bundle = (env && *env) ? env : kSystemBundle;
  addPemFile(store, bundle);
  s.systemCount = countCerts(store);
  s.store = store;
  return store;
}

}  // namespace

X509_STORE* sharedTrustStore() {
  std::lock_guard<std::mutex> g(sharedMutex());
  return buildLocked(shared());
}

TrustLoad loadTrustStore(const std::string& caFile) {
  std::lock_guard<std::mutex> g(sharedMutex());
  Shared& s = shared();
  TrustLoad r;
  X509_STORE* store = buildLocked(s);
  if (!store) {
    r.caFile = caFile.empty() ? 0 : -1;
    return r;
  }
  r.system = s.systemCount;
  if (!caFile.empty() && caFile != s.lastFile) {
    s.lastFile = caFile;
    int before = countCerts(store);
    int read = addPemFile(store, caFile.c_str());
    s.lastFileCount = read > 0 ? read : -1;
    s.lastFileNew = countCerts(store) - before;
  }
  if (!caFile.empty()) {
    r.caFile = s.lastFileCount;
    r.caFileNew = s.lastFileNew;
  }
  r.total = countCerts(store);
  return r;
}

}  // namespace quor::app
