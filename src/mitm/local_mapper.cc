#include "mitm/local_mapper.h"

#include <algorithm>
#include <map>

#include "core/ascii.h"
#include "core/encoding.h"

namespace quor::mitm {

bool LocalMapper::add(std::string_view line, std::string& error) {
  size_t i = 0;
  const size_t n = line.size();
  while (i < n && isAsciiSpace(line[i])) ++i;
  size_t start = i;
  while (i < n && !isAsciiSpace(line[i])) ++i;
  std::string pattern(line.substr(start, i - start));
  if (pattern.empty()) {
    error = "expected '<regex> [data-type=…] [data=…] [status-code=…] [header=…]'";
    return false;
  }
  std::map<std::string, std::string> params;  // lower-cased key -> last value
  int32_t status = 200;
  while (true) {
    while (i < n && isAsciiSpace(line[i])) ++i;
    if (i >= n) break;
    size_t keyStart = i;
    while (i < n && !isAsciiSpace(line[i]) && line[i] != '=') ++i;
    if (i >= n || line[i] != '=') {
      error = "expected 'key=value', got stray token '" + std::string(line.substr(keyStart, i - keyStart)) + "'";
      return false;
    }
    std::string key(line.substr(keyStart, i - keyStart));
    ++i;  // '='
    std::string value;
    if (i < n && line[i] == '"') {
      size_t close = line.find('"', i + 1);
      if (close == std::string_view::npos) {
        error = "unterminated quote in '" + key + "'";
        return false;
      }
      value = std::string(line.substr(i + 1, close - i - 1));
      i = close + 1;
    } else {
      size_t vs = i;
      while (i < n && !isAsciiSpace(line[i])) ++i;
      value = std::string(line.substr(vs, i - vs));
    }
    std::string lk = toLowerAscii(key);
    if (lk != "data-type" && lk != "data" && lk != "header" && lk != "status-code") {
      error = "unknown parameter '" + key + "'";
      return false;
    }
    if (lk == "data-type") value = toLowerAscii(value);
    if (lk == "status-code") {
      bool digits = !value.empty();
      uint32_t number = 0;  // saturates: leading zeros are fine, a long run is out of range
      for (char c : value) {
        if (c < '0' || c > '9') digits = false;
        else number = std::min<uint32_t>(number * 10 + uint32_t(c - '0'), 1000);
      }
      if (!digits) {
        error = "invalid status-code '" + value + "'";
        return false;
      }
      if (number < 200 || number > 999) {
        error = "status-code out of range (200–999)";
        return false;
      }
      status = static_cast<int32_t>(number);
    }
    params[lk] = std::move(value);
  }

  Entry e;
  e.pattern = pattern;
  e.status = status;
  auto dt = params.find("data-type");
  const std::string data = params.count("data") ? params["data"] : std::string();
  if (dt == params.end()) {
    error = "data-type is required (supported: text, base64, tiny-gif)";
    return false;
  }
  if (dt->second == "text") {
    e.body = data;
  } else if (dt->second == "base64") {
    std::vector<uint8_t> bytes;
    if (!base64Decode(data, bytes)) {
      error = "data is not valid base64";
      return false;
    }
    e.body.assign(bytes.begin(), bytes.end());
  } else if (dt->second == "tiny-gif") {
    e.headers.add("Content-Type", "image/gif");
    e.body = std::string(tinyGif());
  } else {
    error = "unsupported data-type '" + dt->second + "' (supported: text, base64, tiny-gif)";
    return false;
  }
  if (auto h = params.find("header"); h != params.end() && !h->second.empty()) {
    std::string_view rest = h->second;
    while (true) {
      size_t bar = rest.find('|');
      std::string_view piece = rest.substr(0, bar);
      size_t colon = piece.find(':');
      if (colon == std::string_view::npos) {
        error = "header entry '" + std::string(piece) + "' is not 'name:value'";
        return false;
      }
      std::string_view name = trimAsciiSpace(piece.substr(0, colon));
      std::string_view value = trimAsciiSpace(piece.substr(colon + 1));
      if (!h1::isToken(name) || hasCrLfOrNul(value)) {
        error = "invalid header '" + std::string(name) + "'";
        return false;
      }
      e.headers.add(std::string(name), std::string(value));
      if (bar == std::string_view::npos) break;
      rest = rest.substr(bar + 1);
    }
  }
  auto re = compileRegex(pattern);
  if (!re) {
    error = "invalid regex";
    return false;
  }
  e.regex = std::move(*re);
  e.note = "Map Local " + dt->second + " (" + pattern + ")";
  entries_.push_back(std::move(e));
  return true;
}

std::optional<LocalReply> LocalMapper::find(std::string_view url) const {
  for (const auto& e : entries_)
    if (e.regex.search(url)) return LocalReply{e.status, e.headers, e.body, e.note};
  return std::nullopt;
}

}  // namespace quor::mitm
