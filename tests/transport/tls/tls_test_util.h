// Helpers of the TLS tests: certificates made with the openssl tool, an
// in-memory server context, a pump between two engine connections, and
// `openssl s_server` on a loopback port.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/hpke.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/command_output.h"
#include "qutls/qutls.h"
#include "qutls/qutls_internal.h"

namespace quor::tlstest {

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool sh(const std::string& cmd) {
  int st = 0;
  test::commandOutput("(" + cmd + ") >/dev/null 2>&1", &st);
  return st == 0;
}

// Certificates in a folder: <name>.pem and <name>.key.
class Pki {
 public:
  explicit Pki(const test::TempDir& dir) : d_(dir.path() + "/") {}

  // A P-256 root CA.
  bool ca(const std::string& name) {
    return sh("openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj /CN=" + name +
              " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -keyout " +
              d_ + name + ".key -out " + d_ + name + ".pem");
  }

  // A P-256 (or RSA) leaf signed by `ca` with the given subjectAltName.
  bool leaf(const std::string& name, const std::string& ca, const std::string& san, bool rsa = false) {
    std::string key = rsa ? "-newkey rsa:2048" : "-newkey ec -pkeyopt ec_paramgen_curve:P-256";
    std::string ext = d_ + name + ".ext";
    std::ofstream(ext) << "subjectAltName=" << san << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    return sh("openssl req -new " + key + " -nodes -subj /CN=" + name + " -keyout " + d_ + name + ".key -out " + d_ +
              name + ".csr") &&
           sh("openssl x509 -req -in " + d_ + name + ".csr -CA " + d_ + ca + ".pem -CAkey " + d_ + ca +
              ".key -CAcreateserial -days 30 -extfile " + ext + " -out " + d_ + name + ".pem");
  }

  std::string pem(const std::string& name) const { return d_ + name + ".pem"; }
  std::string key(const std::string& name) const { return d_ + name + ".key"; }
  std::string text(const std::string& name) const { return slurp(pem(name)); }

  // SHA-256 of a certificate's DER.
  std::vector<uint8_t> sha256(const std::string& name) const {
    std::string hex = test::hexDigitsOf(
        test::commandOutput("openssl x509 -in " + pem(name) + " -noout -fingerprint -sha256 | cut -d= -f2"));
    return test::bytesOfHex(hex);
  }

 private:
  std::string d_;
};

// A server context over a certificate chain file and key (engine-internal
// record, so qutls_conn_new gives it the accept state).
inline qutls_ctx* serverCtx(const std::string& chainFile, const std::string& keyFile, const char* alpn = nullptr) {
  auto* ctx = new qutls_ctx;
  ctx->server = true;
  ctx->ssl = SSL_CTX_new(TLS_method());
  SSL_CTX_use_certificate_chain_file(ctx->ssl, chainFile.c_str());
  SSL_CTX_use_PrivateKey_file(ctx->ssl, keyFile.c_str(), SSL_FILETYPE_PEM);
  if (alpn) {
    ctx->alpn = qutls::parseAlpn(alpn);
    SSL_CTX_set_alpn_select_cb(
        ctx->ssl,
        [](SSL*, const uint8_t** out, uint8_t* outLen, const uint8_t* in, unsigned inLen, void* arg) {
          auto* c = static_cast<qutls_ctx*>(arg);
          uint8_t* o = nullptr;
          if (SSL_select_next_proto(&o, outLen, c->alpn.data(), unsigned(c->alpn.size()), in, inLen) !=
              OPENSSL_NPN_NEGOTIATED) {
            return SSL_TLSEXT_ERR_NOACK;
          }
          *out = o;
          return SSL_TLSEXT_ERR_OK;
        },
        ctx);
  }
  return ctx;
}

// Gives a server context fresh ECH keys (public name "public.test", sent as
// retry configs) and answers their ECHConfigList.
inline std::vector<uint8_t> addEchKeys(SSL_CTX* ctx, uint8_t configId) {
  bssl::ScopedEVP_HPKE_KEY key;
  EVP_HPKE_KEY_generate(key.get(), EVP_hpke_x25519_hkdf_sha256());
  uint8_t* config = nullptr;
  size_t len = 0;
  SSL_marshal_ech_config(&config, &len, configId, key.get(), "public.test", 16);
  SSL_ECH_KEYS* keys = SSL_ECH_KEYS_new();
  SSL_ECH_KEYS_add(keys, 1, config, len, key.get());
  SSL_CTX_set1_ech_keys(ctx, keys);
  SSL_ECH_KEYS_free(keys);
  std::vector<uint8_t> list = {uint8_t(len >> 8), uint8_t(len)};
  list.insert(list.end(), config, config + len);
  OPENSSL_free(config);
  return list;
}

// Moves ciphertext between two connections until both handshakes finish
// (0), either side fails (its code), or nothing moves any more (1).
inline int pumpHandshake(qutls_conn* client, qutls_conn* server) {
  uint8_t buf[16384];
  bool cDone = false, sDone = false;
  for (int round = 0; round < 100; ++round) {
    if (!cDone) {
      int rc = qutls_conn_handshake(client);
      if (rc < 0) return rc;
      cDone = rc == 0;
    }
    if (!sDone) {
      int rc = qutls_conn_handshake(server);
      if (rc < 0) {
        // Let the client see the server's alert.
        size_t n = 0;
        while (qutls_conn_take_output(server, buf, sizeof(buf), &n) == 0) qutls_conn_feed(client, buf, n, &n);
        qutls_conn_handshake(client);
        return rc;
      }
      sDone = rc == 0;
    }
    bool moved = false;
    size_t n = 0;
    while (qutls_conn_take_output(client, buf, sizeof(buf), &n) == 0) {
      size_t fed = 0;
      qutls_conn_feed(server, buf, n, &fed);
      moved = true;
    }
    while (qutls_conn_take_output(server, buf, sizeof(buf), &n) == 0) {
      size_t fed = 0;
      qutls_conn_feed(client, buf, n, &fed);
      moved = true;
    }
    if (cDone && sDone && !moved) return 0;
    if (!moved && (cDone || sDone) && round > 3) return cDone && sDone ? 0 : 1;
  }
  return 1;
}

// Delivers everything `from` has queued to `to`.
inline void carry(qutls_conn* from, qutls_conn* to) {
  uint8_t buf[16384];
  size_t n = 0;
  while (qutls_conn_take_output(from, buf, sizeof(buf), &n) == 0) {
    size_t fed = 0;
    qutls_conn_feed(to, buf, n, &fed);
  }
}

// A loopback TCP port nothing listens on right now, outside the ephemeral range.
inline uint16_t freePort() {
  std::mt19937 rng(std::random_device{}());
  for (int i = 0; i < 200; ++i) {
    uint16_t p = uint16_t(20000 + rng() % 12000);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(p);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    ::close(fd);
    if (ok) return p;
  }
  return 0;
}

inline bool portAccepts(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(fd);
  return ok;
}

// Whether something listens on the loopback TCP port, without connecting
// (a peer that serves one connection must not spend it on the probe).
inline bool portListening(uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  char want[8];
  std::snprintf(want, sizeof(want), ":%04X", port);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, state;
    f >> sl >> local >> remote >> state;
    if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, want) == 0) return true;
  }
  return false;
}

// A peer program listening on a loopback port, stopped with the object.
// Its standard output and error go to `log`.
class Peer {
 public:
  Peer(std::vector<std::string> argv, uint16_t port, const std::string& log) : port_(port), log_(log) {
    pid_ = ::fork();
    if (pid_ == 0) {
      int devnull = ::open("/dev/null", O_RDONLY);
      if (devnull >= 0) ::dup2(devnull, 0);
      FILE* f = std::fopen(log.c_str(), "w");
      if (f) {
        ::dup2(fileno(f), 1);
        ::dup2(fileno(f), 2);
      }
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    for (int i = 0; i < 300 && !portListening(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~Peer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  uint16_t port() const { return port_; }
  std::string output() const { return slurp(log_); }
  // Waits for the peer to end on its own (its buffered output then is all
  // in the log); false when it is still running after `ms`.
  bool waitExit(int ms) {
    for (int i = 0; pid_ > 0 && i < ms / 10; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pid_ <= 0;
  }

 private:
  pid_t pid_ = -1;
  uint16_t port_;
  std::string log_;
};

}  // namespace quor::tlstest
