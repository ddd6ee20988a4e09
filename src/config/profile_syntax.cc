#include "config/profile_syntax.h"

#include <fmt/format.h>

#include "core/log.h"

namespace quor {

namespace {

bool isSpaceChar(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::string ConfigLocation::toString() const {
  return fmt::format("{}:{} [{}]", file, line, section);
}

std::string locationMessage(const ConfigLocation& location, std::string_view message) {
  std::string out = location.toString();
  out += ' ';
  out.append(message);
  return out;
}

void forEachProfileLine(std::string_view text, const std::function<bool(ProfileLine&)>& each) {
  if (text.size() > 2 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    text.remove_prefix(3);
  }
  ProfileLine pending;
  bool continuing = false;
  int64_t number = 0;
  size_t pos = 0;
  while (true) {
    size_t nl = text.find('\n', pos);
    std::string_view piece = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    ++number;
    if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    if (!continuing) pending.number = number;
    continuing = !piece.empty() && piece.back() == '\\';
    if (continuing) piece.remove_suffix(1);
    pending.text.append(piece);
    if (!continuing) {
      if (!each(pending)) return;
      pending.text.clear();
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  if (continuing) each(pending);
}

std::vector<ProfileLine> splitProfileLines(std::string_view text) {
  std::vector<ProfileLine> out;
  forEachProfileLine(text, [&out](ProfileLine& line) {
    out.push_back(std::move(line));
    line.text.clear();
    return true;
  });
  return out;
}

std::string trimSpace(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && isSpaceChar(text[b])) ++b;
  while (e > b && isSpaceChar(text[e - 1])) --e;
  return std::string(text.substr(b, e - b));
}

std::string unquote(std::string_view text) {
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    return std::string(text.substr(1, text.size() - 2));
  }
  return std::string(text);
}

std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> items;
  auto finish = [&](std::string_view raw) {
    std::string item = trimSpace(raw);
    if (item.size() >= 2 && item.front() == '"' && item.back() == '"') item = item.substr(1, item.size() - 2);
    items.push_back(std::move(item));
  };
  bool quoted = false;
  size_t begin = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"') {
      quoted = !quoted;
    } else if (text[i] == ',' && !quoted) {
      finish(text.substr(begin, i - begin));
      begin = i + 1;
    }
  }
  finish(text.substr(begin));
  if (!items.empty() && items.back().empty()) items.pop_back();
  return items;
}

std::string keyBeforeEquals(std::string_view text) {
  size_t eq = text.find('=');
  if (eq == std::string_view::npos) return {};
  return trimSpace(text.substr(0, eq));
}

void parseBool(bool& flag, std::string_view section, std::string_view key, std::string_view value) {
  if (value == "true" || value == "1") {
    flag = true;
  } else if (value == "false" || value == "0") {
    flag = false;
  } else {
    logWarn(
        "config: [{}] {} = '{}' — this key is a boolean; only true/false (or 1/0) accepted; "
        "unrecognized value ignored, keeping default {}. (If following another client's syntax: which DNS "
        "addresses to hijack is not a config key in quor; see docs/CONFIG.md)",
        section, key, value, flag ? "true" : "false");
  }
}

uint32_t parseDigitsSaturating(std::string_view text, bool& ok) {
  ok = !text.empty();
  uint64_t n = 0;
  bool saturated = false;
  for (char c : text) {
    if (c < '0' || c > '9') {
      ok = false;
      return 0;
    }
    if (!saturated) {
      n = n * 10 + static_cast<uint64_t>(c - '0');
      if (n > 4294967295ULL) saturated = true;
    }
  }
  if (!ok) return 0;
  return saturated ? 4294967295U : static_cast<uint32_t>(n);
}

uint32_t parseInterval(std::string_view section, std::string_view key, std::string_view value) {
  bool ok = false;
  uint32_t n = parseDigitsSaturating(value, ok);
  if (n == 0) {
    if (value != "0") {
      logWarn("config: [{}] {} = '{}' is not a positive integer in seconds (0 = no auto-refresh), ignored",
              section, key, value);
    }
    return 0;
  }
  if (n < 60) {
    logWarn("config: [{}] {} = {} s is too frequent, clamped to {} s (possibly using wrong unit: ms or min)",
            section, key, n, 60);
    return 60;
  }
  return n;
}

int64_t parseLeadingInt(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && isSpaceChar(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  constexpr int64_t kLimit = INT64_MAX / 10 - 10;
  int64_t n = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (n < kLimit) n = n * 10 + (text[i] - '0');
  }
  return negative ? -n : n;
}

bool parseHostPort(std::string_view text, std::string& host, uint16_t& port) {
  if (text.empty()) return false;
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  // Only digits after the colon: "127.0.0.1:1080x" is a typo, not port 1080.
  std::string_view digits = text.substr(colon + 1);
  if (digits.empty() || digits.size() > 5) return false;
  int64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > 65535) return false;
  host = std::string(text.substr(0, colon));
  port = static_cast<uint16_t>(n);
  return true;
}

std::string_view stripInlineComment(std::string_view line) {
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && (c == '#' || c == ';')) {
      return line.substr(0, i);
    }
  }
  return line;
}

}  // namespace quor
