// The TLS layer a stream protocol stacks on its base dialer, with the
// per-type variations: which key names the ALPN list, which keys switch
// certificate checks off, and the protocol word of the messages.
#pragma once

#include <string>
#include <string_view>

#include "outbound/factory/entry_builders.h"
#include "transport/tls/tls_dialer.h"

namespace quor {

struct TlsVariant {
  std::string_view word;           // message prefix: "ss", "socks5", "trojan", or the HTTP type as written
  std::string alpn;                // the ALPN list offered
  bool readSkipCertVerify = false; // "skip-cert-verify" also disables verification
  bool serverNameAsSni = false;    // an empty sni takes a host-name server's name
  // Runs after the common options are read and, when set, owns the missing
  // sni warning (REALITY has its own); false skips the entry (reported).
  bool (*adjust)(EntryBuild& b, TlsDialer::Config& config) = nullptr;
  bool readEch = true;             // ech-config / ech are read (not by every type)
  // The protocol's servers end with close_notify, so an end without it is
  // a cut (TlsDialer::Config::truncationIsError).
  bool truncationIsError = false;
};

// The dialer the protocol goes through (the TLS dialer lives in the slot),
// or null when the entry is skipped (the message is written).
Dialer* stackTlsLayer(EntryBuild& b, Dialer* below, const TlsVariant& v);

// The TLS dialer itself, or during a diagnostics build a tracing wrapper
// over it that the slot owns.
Dialer* traceTlsDialer(EntryBuild& b, TlsDialer& tls);

}  // namespace quor
