// The display type of a live policy, by what class it is.
#include "app/control_facade_impl.h"
#include "outbound/direct_outbound.h"
#include "outbound/groups/selector_outbound.h"
#include "outbound/groups/smart_outbound.h"
#include "outbound/groups/subnet_outbound.h"
#include "outbound/reject_outbound.h"
#include "proxy/anytls/anytls_outbound.h"
#include "proxy/shadowsocks/ss_outbound.h"
#include "proxy/socks5/socks5_outbound.h"
#include "proxy/trojan/trojan_outbound.h"
#include "proxy/vless/vless_outbound.h"
#include "quicproxy/hy2/hy2_outbound.h"
#include "quicproxy/masque/masque_ip_outbound.h"
#include "quicproxy/masque/masque_outbound.h"
#include "tunnel/fenk/fenk_outbound.h"
#include "tunnel/fenk/fenk_token_outbound.h"
#include "tunnel/mieru/mieru_outbound.h"
#include "tunnel/snell/snell_outbound.h"

namespace quor::app {

namespace {

template <typename... T>
bool outboundIsA(const Outbound& o) {
  return ((dynamic_cast<const T*>(&o) != nullptr) || ...);
}

}  // namespace

std::string outboundTypeName(const Outbound& o) {
  if (auto* g = dynamic_cast<const SelectorOutbound*>(&o)) {
    switch (g->mode()) {
      case SelectorMode::UrlTest: return "URLTest";
      case SelectorMode::Fallback: return "Fallback";
      case SelectorMode::LoadBalance: return "LoadBalance";
      default: return "Selector";
    }
  }
  if (outboundIsA<SmartOutbound>(o)) return "Smart";
  if (outboundIsA<SubnetOutbound>(o)) return "Subnet";
  if (outboundIsA<RejectOutbound>(o)) return "Reject";
  if (outboundIsA<DirectOutbound>(o)) return "Direct";
  if (outboundIsA<TrojanOutbound>(o)) return "Trojan";
  if (outboundIsA<SsOutbound>(o)) return "Shadowsocks";
  if (outboundIsA<MieruOutbound>(o)) return "Mieru";
  if (outboundIsA<MasqueOutbound, MasqueIpOutbound>(o)) return "MASQUE";
  if (outboundIsA<FenkOutbound, FenkTokenOutbound>(o)) return "Fenk";
  if (outboundIsA<SnellOutbound>(o)) return "Snell";
  if (outboundIsA<Hy2Outbound>(o)) return "Hysteria2";
  if (outboundIsA<Socks5Outbound>(o)) return "Socks5";
  if (outboundIsA<VlessOutbound>(o)) return "Vless";
  if (outboundIsA<AnyTlsOutbound>(o)) return "AnyTLS";
  // HTTP and HTTP/2 CONNECT proxies fall through: front ends know them as
  // "Unknown".
  return "Unknown";
}

}  // namespace quor::app
