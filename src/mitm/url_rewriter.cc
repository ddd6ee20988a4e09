#include "mitm/url_rewriter.h"

#include "core/ascii.h"
#include "mitm/rules.h"
#include "core/printable_text.h"

namespace quor::mitm {

namespace {

constexpr unsigned char kGif[43] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80,
                                    0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0x21, 0xf9, 0x04,
                                    0x01, 0x00, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x01,
                                    0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3b};

struct TypeRow {
  std::string_view word;
  UrlRewriter::Type type;
};
constexpr TypeRow kTypes[] = {
    {"reject", UrlRewriter::Type::Reject},          {"reject-200", UrlRewriter::Type::Reject200},
    {"reject-img", UrlRewriter::Type::RejectImg},   {"reject-dict", UrlRewriter::Type::RejectDict},
    {"reject-array", UrlRewriter::Type::RejectArray}, {"302", UrlRewriter::Type::Redirect302},
    {"307", UrlRewriter::Type::Redirect307},
};

std::string_view label(UrlRewriter::Type t) {
  for (const auto& r : kTypes)
    if (r.type == t) return r.word;
  return "reject";
}

}  // namespace

std::string_view tinyGif() { return {reinterpret_cast<const char*>(kGif), sizeof kGif}; }

bool UrlRewriter::add(std::string_view line, std::string& error) {
  auto tok = tokenizeRuleLine(line, false);
  if (tok.size() < 3) {
    error = "expected '<regex> <replacement> <type>'";
    return false;
  }
  std::string word = toLowerAscii(tok[2]);
  const TypeRow* row = nullptr;
  for (const auto& r : kTypes)
    if (r.word == word) row = &r;
  if (!row) {
    error = "unsupported type '" + shownValue(tok[2]) +
            "' (supported: reject, reject-200, reject-img, reject-dict, reject-array, 302, 307)";
    return false;
  }
  bool redirect = row->type == Type::Redirect302 || row->type == Type::Redirect307;
  if (redirect && hasCrLfOrNul(tok[1])) {
    error = "redirect target contains control characters";
    return false;
  }
  auto re = compileRegex(tok[0]);
  if (!re) {
    error = "invalid regex";
    return false;
  }
  entries_.push_back(Entry{tok[0], std::move(*re), row->type, tok[1]});
  return true;
}

std::optional<LocalReply> UrlRewriter::apply(std::string_view url) const {
  for (const auto& e : entries_) {
    if (!e.regex.search(url)) continue;
    LocalReply r;
    switch (e.type) {
      case Type::Reject:
        r.status = 404;
        break;
      case Type::Reject200:
        r.status = 200;
        break;
      case Type::RejectImg:
        r.headers.add("Content-Type", "image/gif");
        r.body = std::string(tinyGif());
        break;
      case Type::RejectDict:
        r.headers.add("Content-Type", "application/json");
        r.body = "{}";
        break;
      case Type::RejectArray:
        r.headers.add("Content-Type", "application/json");
        r.body = "[]";
        break;
      case Type::Redirect302:
      case Type::Redirect307: {
        std::string target;
        if (!e.regex.replaceFirst(url, e.replacement, target) || hasCrLfOrNul(target)) continue;
        r.status = e.type == Type::Redirect302 ? 302 : 307;
        r.headers.add("Location", std::move(target));
        break;
      }
    }
    r.headers.add("Cache-Control", "no-store");
    r.note = "URL Rewrite " + std::string(label(e.type)) + " (" + e.pattern + ")";
    return r;
  }
  return std::nullopt;
}

}  // namespace quor::mitm
