#include "script/outcome.h"

#include <fmt/format.h>

#include <vector>

#include "core/encoding.h"

namespace quor::script {

namespace {

bool isTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_|~`").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!isTokenChar(c)) return false;
  return true;
}

bool hasCtl(std::string_view s, bool spaceToo) {
  for (char c : s)
    if (c == '\0' || c == '\r' || c == '\n' || (spaceToo && c == ' ')) return true;
  return false;
}

}  // namespace

std::string dumpMessage(const nlohmann::json& message) {
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json headersToJson(const HeaderPairs& headers) {
  nlohmann::json a = nlohmann::json::array();
  for (const auto& [n, v] : headers) a.push_back(nlohmann::json::array({n, v}));
  return a;
}

std::optional<HeaderPairs> headersFromJson(const nlohmann::json& object, uint64_t& dropped) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find("headers");
  if (it == object.end() || !it->is_array()) return std::nullopt;
  HeaderPairs out;
  for (const auto& e : *it) {
    if (e.is_array() && e.size() == 2 && e[0].is_string() && e[1].is_string()) {
      const auto& name = e[0].get_ref<const std::string&>();
      const auto& value = e[1].get_ref<const std::string&>();
      if (isToken(name) && !hasCtl(value, false)) {
        out.emplace_back(name, value);
        continue;
      }
    }
    ++dropped;
  }
  return out;
}

std::optional<std::string> bodyFromJson(const nlohmann::json& object) {
  if (!object.is_object()) return std::nullopt;
  if (auto it = object.find("bodyBase64"); it != object.end() && it->is_string()) {
    std::vector<uint8_t> bytes;
    if (!base64Decode(it->get_ref<const std::string&>(), bytes)) return std::nullopt;
    return std::string(bytes.begin(), bytes.end());
  }
  if (auto it = object.find("body"); it != object.end() && it->is_string()) return it->get<std::string>();
  return std::nullopt;
}

std::optional<int32_t> statusFromJson(const nlohmann::json& object) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find("status");
  if (it == object.end()) return std::nullopt;
  int64_t v;
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    if (u > 599) return std::nullopt;
    v = static_cast<int64_t>(u);
  } else if (it->is_number_integer()) {
    v = it->get<int64_t>();
  } else {
    return std::nullopt;
  }
  if (v < 200 || v > 599) return std::nullopt;
  return static_cast<int32_t>(v);
}

Outcome parseOutcome(const nlohmann::json& message, int32_t ruleType, bool requiresBody) {
  Outcome out;
  if (!message.is_object()) return out;
  if (auto e = message.find("error"); e != message.end() && e->is_string()) {
    out.error = e->get<std::string>();
    if (out.error == "timeout") out.kind = Outcome::Timeout;
    else if (out.error.find("out of memory") != std::string::npos) out.kind = Outcome::OutOfMemory;
    else out.kind = Outcome::Error;
    return out;
  }
  auto rit = message.find("result");
  if (rit == message.end() || !rit->is_object()) return out;
  const nlohmann::json& r = *rit;
  if (auto a = r.find("abort"); a != r.end() && a->is_boolean() && a->get<bool>()) {
    out.abort = true;
    return out;
  }
  out.headers = headersFromJson(r, out.droppedHeaders);
  if (requiresBody) out.body = bodyFromJson(r);
  else out.bodyIgnored = r.contains("body") || r.contains("bodyBase64");
  if (ruleType == 1) {
    out.status = statusFromJson(r);
  } else {
    if (auto u = r.find("url"); u != r.end() && u->is_string() && !hasCtl(u->get_ref<const std::string&>(), true))
      out.url = u->get<std::string>();
    if (auto p = r.find("response"); p != r.end() && p->is_object()) {
      Outcome::Response resp;
      resp.status = statusFromJson(*p).value_or(200);
      resp.headers = headersFromJson(*p, out.droppedHeaders).value_or(HeaderPairs{});
      resp.body = bodyFromJson(*p).value_or(std::string());
      out.response = std::move(resp);
    }
  }
  return out;
}

std::string describeOutcome(std::string_view name, const Outcome& o) {
  std::string s = "Script " + std::string(name);
  switch (o.kind) {
    case Outcome::Error: return s + ": error: " + o.error.substr(0, 200);
    case Outcome::Timeout: return s + ": timeout";
    case Outcome::OutOfMemory: return s + ": out of memory";
    case Outcome::Skipped: return s + ": skipped (too many scripts running)";
    default: break;
  }
  s += fmt::format(" ({} ms)", o.durationMs);
  if (o.abort) s += ", abort";
  if (o.bodyIgnored) s += ", body ignored (no requires-body)";
  if (o.droppedHeaders) s += fmt::format(", {} invalid header(s) dropped", o.droppedHeaders);
  for (const auto& l : o.logs) s += ", log: " + l;
  return s;
}

}  // namespace quor::script
