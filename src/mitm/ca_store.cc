#include "mitm/ca_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/encoding.h"
#include "qutls/qutls.h"

namespace quor::mitm {

namespace {

void wipe(std::string& s) {
  if (!s.empty()) {
    volatile char* p = s.data();
    for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  }
  s.clear();
  s.shrink_to_fit();
}

bool exists(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR;
}

// Creates the folder and its missing parents; the folders made here are
// private to the user, since the key lives inside.
bool makeFolders(const std::string& dir, std::string& error) {
  std::string cur;
  size_t pos = 0;
  while (pos <= dir.size()) {
    size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    cur = dir.substr(0, next);
    pos = next + 1;
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) {
      error = "cannot create " + dir + ": " + std::strerror(errno);
      return false;
    }
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = "cannot create " + dir + ": " + std::strerror(ENOTDIR);
    return false;
  }
  if (st.st_uid != ::geteuid()) {
    error = "cannot create " + dir + ": owned by another user";
    return false;
  }
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    error = "cannot create " + dir + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

CaLoadResult fail(CaSource source, std::string error) {
  CaLoadResult r;
  r.source = source;
  r.error = std::move(error);
  return r;
}

}  // namespace

std::string caDir(const std::string& stateDir) {
  if (stateDir.empty()) return {};
  return stateDir.back() == '/' ? stateDir + "mitm" : stateDir + "/mitm";
}

bool readCaFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      wipe(data);
      return false;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  std::memset(buf, 0, sizeof buf);
  ::close(fd);
  out = std::move(data);
  return true;
}

bool writeCaFile(const std::string& path, const std::string& text, bool privateFile) {
  std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  mode_t mode = privateFile ? 0600 : 0644;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return false;
  if (privateFile) ::fchmod(fd, 0600);
  bool ok = true;
  size_t off = 0;
  while (ok && off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
    } else {
      off += static_cast<size_t>(n);
    }
  }
  ok = ok && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

std::string caNameSuffix() {
  uint8_t b[4] = {};
  qutls_random(b, sizeof b);
  static const char* kHex = "0123456789ABCDEF";
  std::string s;
  for (uint8_t v : b) {
    s.push_back(kHex[v >> 4]);
    s.push_back(kHex[v & 15]);
  }
  return s;
}

bool writeCaFiles(const std::string& stateDir, const qutls_cert* ca, std::string& error) {
  std::string dir = caDir(stateDir);
  if (!makeFolders(dir, error)) return false;
  char* certOut = nullptr;
  char* keyOut = nullptr;
  if (!ca || qutls_cert_to_pem(ca, &certOut, &keyOut) != 0 || !certOut || !keyOut) {
    if (certOut) qutls_free(certOut);
    if (keyOut) {
      std::memset(keyOut, 0, std::strlen(keyOut));
      qutls_free(keyOut);
    }
    error = "failed to export CA";
    return false;
  }
  std::string certPem(certOut);
  std::string keyPem(keyOut);
  qutls_free(certOut);
  std::memset(keyOut, 0, keyPem.size());
  qutls_free(keyOut);

  std::string keyPath = dir + "/ca.key", certPath = dir + "/ca.crt";
  std::string keyTmp = keyPath + ".tmp", certTmp = certPath + ".tmp";
  // Both temporaries first; the trusted pair is touched only once both are
  // complete on disk.
  bool ok = writeCaFile(keyPath, keyPem, true) && writeCaFile(certPath, certPem, false);
  wipe(keyPem);
  if (ok) {
    // Keep the old key reachable until the certificate is in place, so a
    // failed second move can put the old pair back.
    std::string keyOld = keyPath + ".old";
    ::unlink(keyOld.c_str());
    bool hadKey = ::link(keyPath.c_str(), keyOld.c_str()) == 0;
    if (::rename(keyTmp.c_str(), keyPath.c_str()) != 0) {
      ok = false;
    } else if (::rename(certTmp.c_str(), certPath.c_str()) != 0) {
      ok = false;
      if (hadKey) ::rename(keyOld.c_str(), keyPath.c_str());
      else ::unlink(keyPath.c_str());
    }
    ::unlink(keyOld.c_str());
  }
  if (!ok) {
    ::unlink(keyTmp.c_str());
    ::unlink(certTmp.c_str());
    error = "cannot write CA files under " + dir;
    return false;
  }
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  return true;
}

CaLoadResult generateCa(const std::string& stateDir) {
  std::string suffix = caNameSuffix();
  qutls_cert* ca = qutls_ca_generate(suffix.c_str(), 10);
  if (!ca) return fail(CaSource::None, "failed to generate CA");
  std::string error;
  if (!writeCaFiles(stateDir, ca, error)) {
    qutls_cert_free(ca);
    return fail(CaSource::None, error);
  }
  CaLoadResult r;
  r.ca = ca;
  r.source = CaSource::StateDir;
  r.generated = true;
  return r;
}

CaLoadResult loadCa(const std::string& stateDir, const std::string& caP12, const std::string& passphrase) {
  if (!caP12.empty()) {
    std::vector<uint8_t> der;
    if (!base64Decode(caP12, der) || der.empty()) return fail(CaSource::Config, "[MITM] ca-p12 is not valid base64");
    qutls_cert* ca = qutls_cert_from_p12(der.data(), der.size(), passphrase.c_str());
    std::memset(der.data(), 0, der.size());
    if (!ca) return fail(CaSource::Config, "[MITM] ca-p12 could not be opened (wrong ca-passphrase, or not a CA)");
    CaLoadResult r;
    r.ca = ca;
    r.source = CaSource::Config;
    return r;
  }
  if (stateDir.empty()) return fail(CaSource::None, "no CA configured and no state directory");
  std::string dir = caDir(stateDir);
  std::string certPath = dir + "/ca.crt", keyPath = dir + "/ca.key";
  bool haveCert = exists(certPath), haveKey = exists(keyPath);
  if (haveCert != haveKey) {
    return fail(CaSource::StateDir, "only one of ca.crt / ca.key exists under " + dir +
                                        " (not overwriting; remove it or put back the other one)");
  }
  if (!haveCert) return generateCa(stateDir);
  std::string certPem, keyPem;
  if (!readCaFile(certPath, certPem) || !readCaFile(keyPath, keyPem)) {
    wipe(keyPem);
    return fail(CaSource::StateDir, "cannot read CA files under " + dir);
  }
  qutls_cert* ca = qutls_cert_from_pem(certPem.c_str(), keyPem.c_str());
  wipe(keyPem);
  if (!ca) {
    return fail(CaSource::StateDir,
                "CA files under " + dir + " are invalid (not a CA, or certificate and key do not match)");
  }
  CaLoadResult r;
  r.ca = ca;
  r.source = CaSource::StateDir;
  return r;
}

CaLoadResult importCa(const std::string& stateDir, const std::string& certPem, const std::string& keyPem) {
  if (stateDir.empty()) return fail(CaSource::StateDir, "no state directory");
  qutls_cert* ca = qutls_cert_from_pem(certPem.c_str(), keyPem.c_str());
  if (!ca) return fail(CaSource::StateDir, "certificate/key invalid (not a CA, or they do not match)");
  std::string error;
  if (!writeCaFiles(stateDir, ca, error)) {
    qutls_cert_free(ca);
    return fail(CaSource::StateDir, error);
  }
  CaLoadResult r;
  r.ca = ca;
  r.source = CaSource::StateDir;
  return r;
}

CaLoadResult regenerateCa(const std::string& stateDir) {
  if (stateDir.empty()) return fail(CaSource::None, "no state directory");
  return generateCa(stateDir);
}

}  // namespace quor::mitm
