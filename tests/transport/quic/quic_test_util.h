// Shared pieces of the QUIC and HTTP/3 tests: a test CA with a leaf for
// localhost and 127.0.0.1, a client QUIC context that trusts it, and the
// UDP peers that the servers listen on.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "core/udp_socket.h"
#include "support/command_output.h"
#include "qutls/qutls.h"
#include "transport/tls/tls_test_util.h"

namespace quor::quictest {

struct CtxFree {
  void operator()(qutls_ctx* c) const { qutls_ctx_free(c); }
};
using CtxPtr = std::unique_ptr<qutls_ctx, CtxFree>;

// CA "quic-ca" and leaf "server" (localhost, 127.0.0.1, 10.77.0.1).
struct TestPki {
  test::TempDir dir;
  tlstest::Pki pki{dir};
  bool ok = pki.ca("quic-ca") && pki.leaf("server", "quic-ca", "DNS:localhost,IP:127.0.0.1,IP:10.77.0.1");

  std::string cert() const { return pki.pem("server"); }
  std::string key() const { return pki.key("server"); }
  CtxPtr clientCtx(const char* alpn = "h3") const {
    std::string ca = pki.text("quic-ca");
    qutls_config cfg{};
    cfg.alpn = alpn;
    cfg.ca = ca.c_str();
    return CtxPtr(qutls_ctx_new_quic(&cfg));
  }
};

inline DatagramPtr clientSocket() { return UdpSocket::open(false, 0, false); }

inline Endpoint loopback(uint16_t port) { return Endpoint::fromIp("127.0.0.1", port, false); }

}  // namespace quor::quictest
