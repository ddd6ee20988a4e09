#include "app/outbound_entries.h"

#include "proxy/anytls/anytls_entry.h"
#include "proxy/httpconnect/http_entry.h"
#include "proxy/shadowsocks/shadowsocks_entry.h"
#include "proxy/socks5/socks5_entry.h"
#include "proxy/trojan/trojan_entry.h"
#include "proxy/vless/vless_entry.h"
#include "quicproxy/hy2/hysteria2_entry.h"
#include "quicproxy/masque/masque_entry.h"
#include "tunnel/fenk/fenk_entry.h"
#include "tunnel/mieru/mieru_entry.h"
#include "tunnel/snell/snell_entry.h"

namespace quor {

EntryBuilders outboundEntries() {
  EntryBuilders b;
  b.add("direct", buildDirectEntry);
  b.add("vless", buildVlessEntry);
  b.add("anytls", buildAnyTlsEntry);
  b.add("ss", buildShadowsocksEntry);
  b.add("shadowsocks", buildShadowsocksEntry);
  b.add("http", buildHttpEntry);
  b.add("https", buildHttpEntry);
  b.add("h2-connect", buildH2ConnectEntry);
  b.add("socks5", buildSocks5Entry);
  b.add("socks", buildSocks5Entry);
  b.add("trojan", buildTrojanEntry);
  b.add("mieru", buildMieruEntry);
  b.add("fenk", buildFenkEntry);
  b.add("snell", buildSnellEntry);
  b.add("masque", buildMasqueEntry);
  b.add("hysteria2", buildHysteria2Entry);
  b.add("hy2", buildHysteria2Entry);
  return b;
}

}  // namespace quor
