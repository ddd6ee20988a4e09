// The WebSocket side of HttpServer: handshake, the frame loop (pings and
// closes answered, data ignored) and the bounded send queue.
#include <cctype>
#include "core/ascii.h"

#include "control/http_server.h"
#include "core/log.h"
#include "transport/ws/ws_frame.h"

namespace quor::control {

namespace {

void appendFrame(std::string& out, uint8_t opcode, std::span<const uint8_t> payload) {
  std::vector<uint8_t> f = ws::encodeFrame(opcode, payload);
  out.append(reinterpret_cast<const char*>(f.data()), f.size());
}

}  // namespace

bool HttpServer::upgradeWebSocket(uint64_t id, Conn& c, const Request& req, Response& resp) {
  std::string key = req.header("sec-websocket-key");
  if (req.method != "GET" || key.empty() || toLowerAscii(req.header("sec-websocket-version")) != "13" ||
      toLowerAscii(req.header("upgrade")) != "websocket" ||
      toLowerAscii(req.header("connection")).find("upgrade") == std::string::npos) {
    return false;
  }
  auto session = std::make_shared<WsSession>(this, id);
  c.websocket = true;
  c.session = session;
  c.in.clear();
  c.requestsServed = 0;
  cancelDeadline(c);
  c.out += "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";
  c.out += ws::acceptKey(key);
  c.out += "\r\n\r\n";
  c.written = 0;
  auto onOpen = std::move(resp.onOpen);
  onOpen(session);
  return true;
}

void HttpServer::onWsData(uint64_t id, Conn& c) {
  while (!c.in.empty()) {
    ws::Frame frame;
    size_t consumed = 0;
    auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size());
    ws::ParseResult r = ws::parseFrame(bytes, kWsMaxPayload, ws::MaskRule::Server, frame, consumed);
    if (r == ws::ParseResult::Partial) {
      if (c.in.size() <= kWsMaxPartial) return;
      uint64_t held = 0;
      if (warnNow("ws partial", held))
        logWarn("[api] WS partial frame exceeds size limit, closing{}", LogThrottle::heldText(held));
      closeConn(id);
      return;
    }
    if (r == ws::ParseResult::Invalid) {
      logDebug("[api] WS protocol error, closing");
      closeConn(id);
      return;
    }
    c.in.erase(0, consumed);
    if (frame.opcode == ws::Close) {
      if (c.pongDue) queuePong(c);
      c.pongDue = false;
      appendFrame(c.out, ws::Close, frame.payload);
      c.closeAfterWrite = true;
      flushOut(id, c);
      return;
    }
    if (frame.opcode == ws::Ping) {
      c.pong.assign(frame.payload.begin(), frame.payload.end());
      c.pongDue = true;
      queuePong(c);
    }
  }
}

// Pongs share the send queue's cap: past it only the latest ping's pong is
// kept, and it is queued once the reader has made room.
void HttpServer::queuePong(Conn& c) {
  if (c.closeAfterWrite || c.out.size() - c.written > kWsMaxUnsent) return;
  appendFrame(c.out, ws::Pong,
              std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c.pong.data()), c.pong.size()));
  c.pongDue = false;
}

void HttpServer::wsSend(uint64_t id, std::string_view text) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  Conn& c = it->second;
  if (!c.websocket || c.closed || c.closeAfterWrite) return;
  if (c.out.size() - c.written > kWsMaxUnsent) {
    if (!c.overflowWarned) {
      uint64_t held = 0;
      if (warnNow("ws queue", held))
        logWarn("[api] WS send queue exceeds {} bytes (peer not consuming fast enough), dropping frames{}",
                kWsMaxUnsent, LogThrottle::heldText(held));
      c.overflowWarned = true;
    }
    return;
  }
  c.overflowWarned = false;
  appendFrame(c.out, ws::Text,
              std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  flushOut(id, c);
}

}  // namespace quor::control
