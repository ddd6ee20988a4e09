// Text-level helpers for URLs that carry credentials in their userinfo.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quor {

// Offsets of the authority: after the first "://" up to the first '/', '?'
// or '#' (or the end).
bool findUrlAuthority(std::string_view url, size_t& start, size_t& end);

// The URL without its userinfo and the '@' that ends it (cut at the last '@'
// of the authority); the userinfo goes to `userinfo` when given.
std::string stripUserinfo(std::string_view url, std::string* userinfo = nullptr);

// An http(s) URL as log lines show it: scheme and authority without the
// userinfo (path and query may hold a token); anything else as it is.
std::string urlLogName(std::string_view source);

// Lower-case host without brackets or port; empty when there is none.
std::string urlHost(std::string_view url);

// The URL with the userinfo "user:password", both percent-encoded.
std::string withUserinfo(std::string_view url, std::string_view user, std::string_view password);

// "Basic " + Base64 of the percent-decoded userinfo.
std::string basicAuthValue(std::string_view userinfo);
// "Basic " + Base64 of "user:password", taken as they are.
std::string basicAuthFromCredentials(std::string_view user, std::string_view password);
// Appends text with every byte outside A-Z a-z 0-9 - . _ ~ as %XX (upper case).
void appendPercentEncoded(std::string& out, std::string_view text);

// The URL for logs and the control plane: a userinfo becomes "***@" and
// every query value "***"; the fragment is kept.
std::string redactUrl(std::string_view url);
// A request path for logs, where paths often carry a shared secret: a path
// other than "/" becomes "/***", query values as in redactUrl.
std::string redactPath(std::string_view path);
// A host name for logs: all but its last two labels become "***"
// ("a.b.example.com" gives "***.example.com"); IP literals stay.
std::string redactHost(std::string_view host);

std::string userinfoPercentDecode(std::string_view text);
std::string userinfoPercentEncode(std::string_view text);

}  // namespace quor
