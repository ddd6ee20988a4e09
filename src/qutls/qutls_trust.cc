// The process-wide trust store shared by reference by every verifying context.
#include "qutls/qutls_trust.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "qutls/qutls.h"

namespace qutls {

namespace {

struct Shared {
  X509_STORE* store = nullptr;
  int32_t rootCount = 0;
  std::string lastFile;
  int32_t lastRead = -1;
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

X509_STORE* buildLocked(Shared& s) {
  if (s.store) return s.store;
  X509_STORE* store = X509_STORE_new();
  if (!store) return nullptr;
  addSystemRoots(store);
  s.rootCount = countCerts(store);
  s.store = store;
  return store;
}

}  // namespace

int addPemText(X509_STORE* store, const char* text, size_t len) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::string_view rest(text, len);
  int added = 0;
  // Block by block, so one damaged certificate does not hide the rest.
  while (true) {
    size_t b = rest.find(kBegin);
    if (b == std::string_view::npos) break;
    size_t e = rest.find(kEnd, b);
    if (e == std::string_view::npos) break;
    std::string_view block = rest.substr(b, e + kEnd.size() - b);
    rest.remove_prefix(e + kEnd.size());
    BIO* bio = BIO_new_mem_buf(block.data(), block.size());
    X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (cert && X509_STORE_add_cert(store, cert)) ++added;
    X509_free(cert);
  }
  ERR_clear_error();
  return added;
}

int addPemFile(X509_STORE* store, const char* path) {
  FILE* f = std::fopen(path, "rb");
  if (!f) return -1;
  std::string text;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return -1;
  return addPemText(store, text.data(), text.size());
}

}  // namespace qutls

using namespace qutls;

X509_STORE* qutls_root_store() {
  std::lock_guard<std::mutex> g(sharedMutex());
  return buildLocked(shared());
}

int qutls_load_trust_file(const char* path, int32_t counts[2]) {
  std::lock_guard<std::mutex> g(sharedMutex());
  Shared& s = shared();
  X509_STORE* store = buildLocked(s);
  if (!store) {
    if (counts) {
      counts[0] = 0;
      counts[1] = -1;
    }
    return 0;
  }
  // A file of certificates the store already trusts is still a usable file,
  // so what counts is what it held, not what it added.
  if (path && *path && s.lastFile != path) {
    s.lastFile = path;
    int read = addPemFile(store, path);
    s.lastRead = read > 0 ? read : -1;
  }
  if (counts) {
    counts[0] = s.rootCount;
    counts[1] = path && *path ? s.lastRead : -1;
  }
  return countCerts(store);
}
