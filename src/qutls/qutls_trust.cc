// The process-wide trust store shared by reference by every verifying context.
#include "qutls/qutls_trust.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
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
  // A FIFO or device named as ca-file would hold start-up in open or read;
  // only a regular file of a sane size is read.
  struct stat st {};
  if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  constexpr size_t kMaxPemBytes = 64u << 20;
  std::string text;
  char buf[65536];
  bool failed = ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxPemBytes;
  while (!failed) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed = n < 0;
      break;
    }
    text.append(buf, static_cast<size_t>(n));
    failed = text.size() > kMaxPemBytes;
  }
  ::close(fd);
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
