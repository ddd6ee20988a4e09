// Browser-like ClientHello profiles: what each one sets on a context and on
// every client connection made from it.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <vector>

struct qutls_conn;

namespace qutls {

// The requested trust-anchor identifiers of the Chrome profile, each a
// one-byte length and the content octets of a relative OID.
std::vector<uint8_t> chromeTrustAnchors();

// Context flags of the Chrome profile (GREASE first in signature_algorithms,
// trust-anchor identifiers).
bool applyContextProfileExtras(SSL_CTX* ctx);

// Per-connection settings of the context's profile; false fails the
// connection's creation.
bool applyConnProfile(qutls_conn* conn);

}  // namespace qutls
