#include "tunnel/fenk/fenk_token.h"

#include "core/hmac.h"

namespace quor::fenk {

std::string tokenTag(const UserKeys& user, std::string_view directionTag, ByteSpan exported) {
  Bytes msg(directionTag.begin(), directionTag.end());
  msg.insert(msg.end(), exported.begin(), exported.end());
  const auto mac = hmacSha256(user.tokenKey, msg);
  return base64UrlNoPad(ByteSpan(mac.data(), 16));
}

std::string makeToken(const UserKeys& user, ByteSpan exported) {
  std::string t = "fenk ";
  t += base64UrlNoPad(user.kid);
  t += '.';
  t += tokenTag(user, label::kDirection[kClientToServer], exported);
  return t;
}

bool checkServerProof(const UserKeys& user, ByteSpan exported, std::string_view value) {
  const std::string want = tokenTag(user, label::kDirection[kServerToClient], exported);
  if (value.size() != want.size()) return false;
  uint8_t diff = 0;
  for (size_t i = 0; i < want.size(); ++i) diff |= uint8_t(want[i]) ^ uint8_t(value[i]);
  return diff == 0;
}

}  // namespace quor::fenk
