#include "control/ctl_params.h"

#include <algorithm>

namespace quor {

std::string paramString(const CtlJson& params, const char* key) {
  if (!params.is_object()) return {};
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

uint64_t paramU64(const CtlJson& params, const char* key, uint64_t fallback) {
  if (!params.is_object()) return fallback;
  auto it = params.find(key);
  if (it == params.end()) return fallback;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return fallback;
}

uint32_t paramU32(const CtlJson& params, const char* key, uint32_t fallback) {
  return static_cast<uint32_t>(paramU64(params, key, fallback));
}

uint64_t paramLimit(const CtlJson& params) { return std::clamp<uint64_t>(paramU64(params, "limit", 500), 1, 2000); }

bool isJsonNumber(const CtlJson& v) { return v.is_number(); }

bool readStringMember(const CtlJson& params, const char* key, std::string& out) {
  if (!params.is_object()) return false;
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool readStringArray(const CtlJson& params, const char* key, std::vector<std::string>& out) {
  if (!params.is_object()) return true;
  auto it = params.find(key);
  if (it == params.end()) return true;
  if (!it->is_array()) return false;
  for (const auto& e : *it)
    if (!e.is_string()) return false;
  for (const auto& e : *it) out.push_back(e.get<std::string>());
  return true;
}

bool readUnsignedMember(const CtlJson& params, const char* key, uint64_t& out) {
  if (!params.is_object()) return true;
  auto it = params.find(key);
  if (it == params.end()) return true;
  if (it->is_number_unsigned()) out = it->get<uint64_t>();
  else if (it->is_number_integer() && it->get<int64_t>() >= 0) out = static_cast<uint64_t>(it->get<int64_t>());
  else return false;
  return true;
}

std::string hostPort(std::string_view host, uint16_t port) {
  if (host.empty()) return {};
  return std::string(host) + ":" + std::to_string(port);
}

std::string ctlDump(const CtlJson& doc) { return doc.dump(-1, ' ', false, CtlJson::error_handler_t::replace); }

std::string encodeCtlFrame(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 4);
  uint32_t n = static_cast<uint32_t>(text.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  out.append(text);
  return out;
}

}  // namespace quor
