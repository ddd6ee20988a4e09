#include "mitm/header_rewriter.h"

#include "core/ascii.h"
#include "mitm/rules.h"

namespace quor::mitm {

bool HeaderRewriter::add(std::string_view line, std::string& error) {
  auto tok = tokenizeRuleLine(line, false);
  size_t i = 0;
  Dir dir = Dir::Request;
  if (!tok.empty() && (tok[0] == "http-request" || tok[0] == "http-response")) {
    dir = tok[0] == "http-response" ? Dir::Response : Dir::Request;
    i = 1;
  }
  if (tok.size() < i + 3) {
    error = "expected '[http-request|http-response] <regex> header-add|header-del|header-replace <name> [value]'";
    return false;
  }
  const std::string& pattern = tok[i];
  std::string act = toLowerAscii(tok[i + 1]);
  Action action;
  if (act == "header-add") {
    action = Action::Add;
  } else if (act == "header-del") {
    action = Action::Del;
  } else if (act == "header-replace") {
    action = Action::Replace;
  } else {
    error = "unsupported action '" + tok[i + 1] + "' (supported: header-add, header-del, header-replace)";
    return false;
  }
  const std::string& name = tok[i + 2];
  if (!h1::isToken(name)) {
    error = "invalid header name";
    return false;
  }
  std::string value;
  if (action != Action::Del) {
    if (tok.size() < i + 4) {
      error = "missing header value";
      return false;
    }
    for (size_t k = i + 3; k < tok.size(); ++k) {
      if (k > i + 3) value += ' ';
      value += tok[k];
    }
    if (hasCrLfOrNul(value)) {
      error = "header value contains control characters";
      return false;
    }
  }
  std::string ln = toLowerAscii(name);
  if (ln == "host" || ln == "content-length" || ln == "transfer-encoding" || ln == "connection") {
    error = "rewriting '" + name + "' is not allowed";
    return false;
  }
  auto re = compileRegex(pattern);
  if (!re) {
    error = "invalid regex";
    return false;
  }
  entries_.push_back(Entry{std::move(*re), action, dir, name, std::move(value)});
  if (dir == Dir::Response) ++responseCount_;
  return true;
}

uint32_t HeaderRewriter::apply(std::string_view url, h1::HeaderList& headers, Dir dir) const {
  uint32_t n = 0;
  for (const auto& e : entries_) {
    if (e.dir != dir || !e.regex.search(url)) continue;
    switch (e.action) {
      case Action::Add:
        headers.add(e.name, e.value);
        ++n;
        break;
      case Action::Del:
        headers.remove(e.name);
        ++n;
        break;
      case Action::Replace:
        if (headers.find(e.name)) {
          headers.set(e.name, e.value);
          ++n;
        }
        break;
    }
  }
  return n;
}

}  // namespace quor::mitm
