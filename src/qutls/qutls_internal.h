// The engine's records, shared by its files; nothing outside the engine
// includes this.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "qutls/qutls.h"

struct qutls_conn;

namespace qutls {

enum Profile : int32_t { kNone = 0, kChrome133 = 1, kChrome = 2, kApple = 3 };

// Client sessions by session key, least recently stored or offered last.
class SessionCache {
 public:
  static constexpr size_t kCapacity = 512;
  ~SessionCache();
  void put(const std::string& key, SSL_SESSION* session);  // takes the reference
  SSL_SESSION* get(const std::string& key);                 // borrowed; marks it used
  size_t size() const { return map_.size(); }

 private:
  struct Entry {
    SSL_SESSION* session;
    std::list<std::string>::iterator pos;
  };
  std::list<std::string> order_;  // most recent first
  std::unordered_map<std::string, Entry> map_;
};

struct MitmState;

std::vector<uint8_t> parseAlpn(const char* text);
bool echListUsable(const uint8_t* list, size_t len);
int connIndex();
void freeMitmState(MitmState* s);
// Installs the ClientHello hook that seals the REALITY session id.
void installClientHelloHook(SSL* ssl, qutls_conn* conn);

}  // namespace qutls

struct qutls_ctx {
  SSL_CTX* ssl = nullptr;
  bool server = false;
  bool quic = false;
  bool insecure = false;
  int32_t profile = qutls::kNone;
  std::vector<uint8_t> alpn;  // wire form
  bool sessionCache = false;
  qutls::SessionCache sessions;
  bool reality = false;
  uint8_t realityKey[32] = {};
  uint8_t shortId[8] = {};
  uint64_t shortIdLen = 0;
  uint8_t version[3] = {};
  std::vector<uint8_t> ech;
  bool pinned = false;
  uint8_t pin[32] = {};
  qutls::MitmState* mitm = nullptr;
};

struct qutls_conn {
  SSL* ssl = nullptr;
  BIO* in = nullptr;   // owned by ssl
  BIO* out = nullptr;  // owned by ssl
  qutls_ctx* ctx = nullptr;
  std::string error;
  std::string alpn;
  std::string version;
  std::string sessionKey;
  std::string leafName;  // server side: the leaf's name for a hello without SNI
  uint8_t realityAuthKey[32] = {};
  bool realityAttempted = false;
  bool realityVerified = false;
  bool echRejected = false;
  std::vector<uint8_t> echRetry;
  int alert = -1;
  bool inputEnded = false;
};
