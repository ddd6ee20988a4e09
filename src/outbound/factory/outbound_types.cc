#include "outbound/factory/entry_builders.h"

namespace quor {

namespace {

// The one place a type word is mapped to its builder.
constexpr OutboundType kTypes[] = {
    {"direct", buildDirectEntry},
    {"vless", buildVlessEntry},
    {"anytls", buildAnyTlsEntry},
    {"ss", buildShadowsocksEntry},
    {"shadowsocks", buildShadowsocksEntry},
    {"http", buildHttpEntry},
    {"https", buildHttpEntry},
    {"h2-connect", buildH2ConnectEntry},
    {"socks5", buildSocks5Entry},
    {"socks", buildSocks5Entry},
    {"trojan", buildTrojanEntry},
    {"mieru", buildMieruEntry},
    {"fenk", buildFenkEntry},
    {"snell", buildSnellEntry},
    {"masque", buildMasqueEntry},
    {"hysteria2", buildHysteria2Entry},
    {"hy2", buildHysteria2Entry},
};

}  // namespace

std::span<const OutboundType> outboundTypes() { return kTypes; }

const OutboundType* findOutboundType(std::string_view type) {
  for (const auto& t : kTypes)
    if (t.type == type) return &t;
  return nullptr;
}

}  // namespace quor
