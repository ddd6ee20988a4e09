// Small rules every subscription importer shares: which proxy types and
// transports an imported entry may have, boolean words, the "ech" value of a
// link, YAML scalar quotes, the shape of profile-style [Proxy] lines, port
// texts and URI-component decoding.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quor::subscription {

using ParamMap = std::unordered_map<std::string, std::string>;

bool isSupportedProxyType(std::string_view type);
bool isKnownTransport(std::string_view word);
// Unknown words (and the empty one) pass as "no transport"; of the known
// names only tcp, raw, ws, xhttp and splithttp are carried.
bool transportSupported(std::string_view word);
// "1", "true" and "yes" only.
bool parseBoolWord(std::string_view text);
// `value` is the query value after percent-decoding (a '+' already a space).
void applyEchParam(std::string value, ParamMap& params);
// ECH asked for without an inline configuration.
bool echNeedsDnsLookup(const ParamMap& params);
std::string unquoteYamlScalar(std::string_view text);
bool looksLikeProxyLines(std::string_view body);
// Leading decimal number of the text before the first '-', when in 1..65535;
// else 0.
uint32_t parsePortRangeStart(std::string_view text);
// Leading decimal number (white space and one sign allowed); stops at the
// first non-digit; saturates instead of wrapping.
uint64_t leadingNumber(std::string_view text);

// A query value: "%XX" decoded, '+' becomes a space, a bad escape is kept.
std::string percentDecode(std::string_view text);
// A userinfo or fragment: "%XX" decoded, '+' kept (passwords and Base64
// keys carry it).
std::string percentDecodeComponent(std::string_view text);

std::string_view trimSpace(std::string_view s);
// A line that opens the proxy list of a Clash document: "proxies:" at the
// left margin, the key possibly quoted.
bool isLeftMarginProxies(std::string_view line);
// Where the value after that key starts in the line; 0 for another line.
size_t proxiesKeyLength(std::string_view line);

}  // namespace quor::subscription
