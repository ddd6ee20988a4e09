#include "diag/icons/icon_discovery.h"

#include <algorithm>
#include <array>
#include <tuple>
#include <vector>

#include "diag/icons/registrable_domain.h"

namespace quor::icons {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::vector<std::string_view> splitSpaces(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !isSpace(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string replaceAmp(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s.substr(i, 5) == "&amp;") {
      out += '&';
      i += 5;
    } else {
      out += s[i++];
    }
  }
  return out;
}

// The ">" that closes a tag opened at `from`, skipping quoted stretches.
size_t tagEnd(std::string_view text, size_t from) {
  char quote = 0;
  for (size_t i = from; i < text.size(); ++i) {
    char c = text[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i;
    }
  }
  return std::string_view::npos;
}

using Rank = std::tuple<int, int, int>;  // pngRank, sizePenalty, appleRank

int sizePenalty(std::string_view sizes) {
  int penalty = 100000;
  for (std::string_view token : splitSpaces(sizes)) {
    size_t x = token.find_first_of("xX");
    if (x == std::string_view::npos) continue;
    int32_t w = parsePositiveInt(token.substr(0, x)), h = parsePositiveInt(token.substr(x + 1));
    if (w <= 0 || h <= 0) continue;
    int64_t lo = std::min(w, h), hi = std::max(w, h);
    int64_t p = std::max<int64_t>({0, 64 - lo, hi - 180});
    penalty = int(std::min<int64_t>(penalty, p));
  }
  return penalty;
}

}  // namespace

std::string_view trimWhitespace(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

int32_t parsePositiveInt(std::string_view text) {
  bool negative = false;
  if (!text.empty() && text[0] == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
    if (v > 2147483647) return 0;
  }
  if (negative || v < 1) return 0;
  return int32_t(v);
}

std::map<std::string, std::string_view> parseAttributes(std::string_view text) {
  std::map<std::string, std::string_view> out;
  while (true) {
    text = trimWhitespace(text);
    if (text.empty()) break;
    size_t end = 0;
    while (end < text.size() && !isSpace(text[end]) && text[end] != '/' && text[end] != '=') ++end;
    if (end == 0) {
      text.remove_prefix(1);
      continue;
    }
    std::string_view name = text.substr(0, end);
    text = trimWhitespace(text.substr(end));
    std::string_view value;
    if (!text.empty() && text[0] == '=') {
      text = trimWhitespace(text.substr(1));
      if (!text.empty() && (text[0] == '"' || text[0] == '\'')) {
        size_t close = text.find(text[0], 1);
        if (close == std::string_view::npos) {
          value = text.substr(1);
          text = {};
        } else {
          value = text.substr(1, close - 1);
          text = text.substr(close + 1);
        }
      } else {
        size_t stop = 0;
        while (stop < text.size() && !isSpace(text[stop])) ++stop;
        value = text.substr(0, stop);
        text = text.substr(stop);
      }
    }
    if (name.size() > 7) continue;
    out.emplace(lower(name), value);
  }
  return out;
}

std::string resolveUrl(std::string_view base, std::string_view ref) {
  ref = trimWhitespace(ref);
  if (ref.empty() || ref[0] == '#' || ref.size() > 8192) return {};
  for (char c : ref) {
    uint8_t b = uint8_t(c);
    if (b <= 0x20 || b == 0x5C || b == 0x7F) return {};
  }
  ref = ref.substr(0, ref.find('#'));
  std::string joined;
  if (startsWith(ref, "//")) {
    joined = "https:" + std::string(ref);
  } else if (lower(ref.substr(0, 8)) == "https://") {
    joined = "https://" + std::string(ref.substr(8));
  } else {
    size_t colon = ref.find(':'), stop = ref.find_first_of("/?");
    if (colon != std::string_view::npos && colon < stop) return {};
    if (!startsWith(base, "https://")) return {};
    size_t slash = base.find('/', 8);
    std::string_view origin = base.substr(0, slash);
    std::string_view basePath = slash == std::string_view::npos ? std::string_view("/") : base.substr(slash);
    basePath = basePath.substr(0, basePath.find('?'));
    if (startsWith(ref, "/"))
      joined = std::string(origin) + std::string(ref);
    else if (startsWith(ref, "?"))
      joined = std::string(origin) + std::string(basePath) + std::string(ref);
    else
      joined = std::string(origin) + std::string(basePath.substr(0, basePath.rfind('/') + 1)) + std::string(ref);
  }
  std::string_view rest = std::string_view(joined).substr(8);
  size_t authEnd = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authEnd);
  size_t colon = authority.find(':');
  std::string_view host = authority.substr(0, colon);
  if (registrableDomain(host).empty()) return {};
  if (colon != std::string_view::npos) {
    int32_t port = parsePositiveInt(authority.substr(colon + 1));
    if (port < 1 || port > 65535) return {};
  }
  std::string_view after = authEnd == std::string_view::npos ? std::string_view() : rest.substr(authEnd);
  size_t q = after.find('?');
  std::string_view path = after.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : after.substr(q);
  std::vector<std::string_view> segments;
  if (!path.empty()) {
    // path begins with "/": walk the segments after it.
    std::string_view p = path.substr(1);
    while (true) {
      size_t s = p.find('/');
      std::string_view seg = p.substr(0, s);
      if (seg == "..") {
        if (!segments.empty()) segments.pop_back();
      } else if (seg != ".") {
        segments.push_back(seg);
      }
      if (s == std::string_view::npos) break;
      p = p.substr(s + 1);
    }
  }
  std::string outPath;
  for (auto seg : segments) outPath += "/" + std::string(seg);
  bool dotEnd = path.ends_with("/.") || path.ends_with("/..");
  if (outPath.empty() || dotEnd) outPath += "/";
  return "https://" + std::string(authority) + outPath + std::string(query);
}

std::string findIconLink(std::string_view page, std::string_view pageUrl) {
  std::string low = lower(page);
  std::string base(pageUrl);
  bool baseSeen = false;
  Rank best{2, 100000, 2};
  std::string result;
  size_t pos = 0;
  while (true) {
    size_t lt = low.find('<', pos);
    if (lt == std::string::npos) break;
    if (low.compare(lt, 4, "<!--") == 0) {
      size_t close = low.find("-->", lt + 4);
      if (close == std::string::npos) break;
      pos = close + 3;
      continue;
    }
    size_t gt = tagEnd(low, lt + 1);
    if (gt == std::string::npos) break;
    pos = gt + 1;
    std::string_view inner = std::string_view(low).substr(lt + 1, gt - lt - 1);
    size_t nameEnd = 0;
    while (nameEnd < inner.size() && !isSpace(inner[nameEnd])) ++nameEnd;
    std::string_view name = inner.substr(0, nameEnd);
    if (name == "/head" || name == "body" || name == "/html") break;
    if (name == "script" || name == "style" || name == "title" || name == "textarea" || name == "noscript" ||
        name == "template") {
      size_t close = low.find("</" + std::string(name), pos);
      if (close == std::string::npos) break;
      pos = close;
      continue;
    }
    if (name == "link" || name == "base") {
      auto attrs = parseAttributes(page.substr(lt + 1 + nameEnd, gt - lt - 1 - nameEnd));
      auto get = [&](const char* key) {
        auto it = attrs.find(key);
        return it == attrs.end() ? std::string_view() : it->second;
      };
      std::string href = replaceAmp(get("href"));
      if (name == "base") {
        if (!baseSeen) {
          baseSeen = true;
          std::string b = resolveUrl(pageUrl, href);
          if (!b.empty()) base = b;
        }
        continue;
      }
      int appleRank = -1;
      std::string rel = lower(get("rel"));
      auto tokens = splitSpaces(rel);
      if (std::find(tokens.begin(), tokens.end(), "apple-touch-icon") != tokens.end())
        appleRank = 0;
      else if (std::find(tokens.begin(), tokens.end(), "icon") != tokens.end())
        appleRank = 1;
      if (appleRank < 0) continue;
      std::string url = resolveUrl(base, href);
      if (url.empty()) continue;
      std::string noQuery = lower(std::string_view(url).substr(0, url.find('?')));
      int pngRank = (lower(get("type")) == "image/png" || noQuery.ends_with(".png")) ? 0 : 1;
      Rank rank{pngRank, sizePenalty(get("sizes")), appleRank};
      if (rank < best) {
        best = rank;
        result = url;
      }
      continue;
    }
    if (name.empty() || name[0] == '!' || name[0] == '/' || name[0] == '?' || name == "head" || name == "html" ||
        name == "meta" || name == "meta/")
      continue;
    break;
  }
  return result;
}

std::string sniffImageType(std::span<const uint8_t> bytes, std::string_view declared) {
  if (bytes.size() > 4096) bytes = bytes.first(4096);
  auto at = [&](size_t i, std::string_view sig) {
    return bytes.size() >= i + sig.size() &&
           std::equal(sig.begin(), sig.end(), bytes.begin() + i, [](char a, uint8_t b) { return uint8_t(a) == b; });
  };
  std::string type;
  if (at(0, std::string_view("\x89PNG\r\n\x1a\n", 8)))
    type = "image/png";
  else if (bytes.size() >= 6 && at(0, std::string_view("\0\0\1\0", 4)) && (bytes[4] != 0 || bytes[5] != 0))
    type = "image/x-icon";
  else if (at(0, "\xff\xd8\xff"))
    type = "image/jpeg";
  else if (at(0, "GIF87a") || at(0, "GIF89a"))
    type = "image/gif";
  else if (bytes.size() >= 12 && at(0, "RIFF") && at(8, "WEBP"))
    type = "image/webp";
  else {
    std::string_view t(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (startsWith(t, "\xef\xbb\xbf")) t.remove_prefix(3);
    while (true) {
      t = trimWhitespace(t);
      std::string_view close;
      if (startsWith(t, "<?xml"))
        close = "?>";
      else if (startsWith(t, "<!--"))
        close = "-->";
      else if (startsWith(t, "<!DOCTYPE svg"))
        close = ">";
      else
        break;
      size_t e = t.find(close);
      if (e == std::string_view::npos) return {};
      t.remove_prefix(e + close.size());
    }
    if (t.size() < 5 || !startsWith(t, "<svg")) return {};
    char c = t[4];
    if (!(c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '/' || c == '>')) return {};
    type = "image/svg+xml";
  }
  std::string d = lower(trimWhitespace(declared.substr(0, declared.find(';'))));
  if (d == "image/vnd.microsoft.icon" || d == "image/ico") d = "image/x-icon";
  if (d == "image/jpg") d = "image/jpeg";
  if (d.empty() || d == "application/octet-stream" || d == type) return type;
  if (type == "image/svg+xml" && (d == "text/xml" || d == "application/xml")) return type;
  return {};
}

}  // namespace quor::icons
