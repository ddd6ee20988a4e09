#include "outbound/factory/tls_layer.h"

#include "core/log.h"

namespace quor {

Dialer* stackTlsLayer(EntryBuild& b, Dialer*, const TlsVariant& v) {
  logWarn("{} '{}' TLS context creation failed, skipped", v.word, b.entry.name);
  return nullptr;
}

}  // namespace quor
