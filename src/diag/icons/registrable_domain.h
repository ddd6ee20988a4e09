// The registrable domain of a host name (its public suffix plus one label)
// by the Public Suffix List compiled into the program. Also the test of
// whether a name is a public internet name at all: IP literals, single
// labels, reserved top-level names and malformed names have none.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quor {

// The list's rules ("!" exceptions, "*." wildcards), lower-case ASCII with
// Punycode labels, sorted by unsigned bytes; generated at build time.
extern const char* const publicSuffixRules[];
extern const size_t publicSuffixRuleCount;

// Lower-case registrable domain, or empty.
std::string registrableDomain(std::string_view name);
// Exact membership in publicSuffixRules.
bool publicSuffixContains(std::string_view text);

}  // namespace quor
