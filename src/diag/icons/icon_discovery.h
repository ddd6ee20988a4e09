// Pure helpers of the site-icon fetcher: the best icon link in the head of
// a home page, HTTPS-only URL resolution, and image recognition by the
// first bytes checked against the declared content type.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

namespace quor::icons {

// The best icon URL from the page's head section, or empty.
std::string findIconLink(std::string_view page, std::string_view pageUrl);
// An absolute "https://" URL of ref against base, or empty when refused
// (other schemes, hosts without a registrable domain, bad ports, odd bytes).
std::string resolveUrl(std::string_view base, std::string_view ref);
// The media type of an image recognised in (at most the first 4096 of) the
// bytes, or empty when it is none or the declared type contradicts it.
std::string sniffImageType(std::span<const uint8_t> bytes, std::string_view declared);
// Attributes of one tag (the text after its name): lower-cased names of up
// to 7 characters to raw values (views into text); the first occurrence wins.
std::map<std::string, std::string_view> parseAttributes(std::string_view text);
std::string_view trimWhitespace(std::string_view text);
// 1..2147483647 when the whole text is such a decimal number, else 0.
int32_t parsePositiveInt(std::string_view text);

}  // namespace quor::icons
