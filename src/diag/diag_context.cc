#include "diag/diag_context.h"

#include "core/ip_addr.h"
#include "core/monotonic_clock.h"
#include "core/wall_clock.h"

namespace quor::diag {

void Context::emit(Line line) {
  if (finished || !sink_) return;
  line.runId = runId;
  line.tsUs = static_cast<uint64_t>(wallClockUs());
  sink_(line);
}

void Context::log(const char* level, std::string text) {
  Line l;
  l.level = level;
  l.text = std::move(text);
  emit(std::move(l));
}

void Context::logProgress(std::string text, uint64_t bytes, uint64_t bps) {
  Line l;
  l.level = "info";
  l.text = std::move(text);
  l.progress = Line::Progress{bytes, bps};
  emit(std::move(l));
}

void Context::logInterval(std::string text, uint64_t bytes, uint64_t bps, uint32_t from, uint32_t to,
                          uint64_t intervalBytes) {
  Line l;
  l.level = "info";
  l.text = std::move(text);
  l.progress = Line::Progress{bytes, bps};
  uint64_t ibps = from < to ? intervalBytes / (to - from) : intervalBytes;
  l.interval = Line::Interval{from, to, intervalBytes, ibps};
  emit(std::move(l));
}

uint64_t monotonicUs() { return monotonicNs() / 1000; }

double elapsedMsSince(uint64_t t0Us) { return static_cast<double>(monotonicUs() - t0Us) / 1000.0; }

const Endpoint* preferIpv4(const std::vector<Endpoint>& answers) {
  for (const auto& e : answers)
    if (!e.ipv6) return &e;
  return answers.empty() ? nullptr : &answers.front();
}

Endpoint endpointForHost(const std::string& host, uint16_t port) {
  uint8_t a[16];
  bool v6 = false;
  if (parseIp(host, a, v6)) return Endpoint::fromIp(host, port, v6);
  return Endpoint::fromHost(host, port);
}

std::optional<Endpoint> parseHostPort(std::string_view text, uint16_t defaultPort) {
  std::string host;
  std::string_view portText;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(1, close - 1));
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      portText = rest.substr(1);
    }
  } else {
    size_t colon = text.find(':');
    if (colon != std::string_view::npos && text.find(':', colon + 1) != std::string_view::npos) {
      host = std::string(text);  // a bare IPv6 literal
    } else {
      host = std::string(text.substr(0, colon));
      if (colon != std::string_view::npos) portText = text.substr(colon + 1);
    }
  }
  uint32_t port = defaultPort;
  if (!portText.empty()) {
    port = 0;
    for (char c : portText) {
      if (c < '0' || c > '9' || port > 65535) return std::nullopt;
      port = port * 10 + uint32_t(c - '0');
    }
  }
  if (host.empty() || port == 0 || port > 65535) return std::nullopt;
  return endpointForHost(host, uint16_t(port));
}

}  // namespace quor::diag
