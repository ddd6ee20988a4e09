// Reading request parameters and writing the channel's JSON text.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace quor {

using CtlJson = nlohmann::json;

// The member's text when params is an object and the member a string, else "".
std::string paramString(const CtlJson& params, const char* key);
// The member when it is a non-negative integer, else `fallback`.
uint64_t paramU64(const CtlJson& params, const char* key, uint64_t fallback);
uint32_t paramU32(const CtlJson& params, const char* key, uint32_t fallback);
// "limit": 500 by default, kept within 1..2000.
uint64_t paramLimit(const CtlJson& params);
bool isJsonNumber(const CtlJson& v);
// False when params is no object or the member is missing or not a string.
bool readStringMember(const CtlJson& params, const char* key, std::string& out);
// An absent member (or params no object) leaves `out` alone and passes; a
// member that is no list of strings, or no non-negative integer, fails.
bool readStringArray(const CtlJson& params, const char* key, std::vector<std::string>& out);
bool readUnsignedMember(const CtlJson& params, const char* key, uint64_t& out);
// "host:port", "" for an empty host; IPv6 hosts are not bracketed.
std::string hostPort(std::string_view host, uint16_t port);

// Compact text, keys in byte order, raw UTF-8, bad UTF-8 replaced.
std::string ctlDump(const CtlJson& doc);
// The 4-byte little-endian length followed by the text.
std::string encodeCtlFrame(std::string_view text);

}  // namespace quor
