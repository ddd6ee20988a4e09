// Token mode's authorization: the proxy-authorization token a client sends
// on each CONNECT and the proof the server answers with, both bound to
// keying material exported from the TLS session they travel on.
#pragma once

#include <string>
#include <string_view>

#include "tunnel/fenk/fenk_keys.h"

namespace quor::fenk {

// RFC 5705 private-use exporter label, 29 bytes.
inline constexpr std::string_view kExporterLabel = "EXPORTER-quor-fenk-token-v1.0";
inline constexpr size_t kExportedLen = 32;
inline constexpr size_t kTokenLen = 39;
inline constexpr size_t kTagLen = 22;

// base64url of the first 16 bytes of HMAC-SHA-256(tokenKey, tag || exported).
std::string tokenTag(const UserKeys& user, std::string_view directionTag, ByteSpan exported);
// "fenk <kid>.<client tag>".
std::string makeToken(const UserKeys& user, ByteSpan exported);
// The server-to-client tag, compared in constant time.
bool checkServerProof(const UserKeys& user, ByteSpan exported, std::string_view value);

}  // namespace quor::fenk
