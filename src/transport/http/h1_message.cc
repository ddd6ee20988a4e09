#include "transport/http/h1_message.h"

#include <vector>

#include "core/ascii.h"

namespace quor::h1 {
namespace {

constexpr uint64_t kMaxLength = 9223372036854775807ULL;

bool isVersion(std::string_view v) { return v == "HTTP/1.1" || v == "HTTP/1.0"; }

// Cuts a head into its lines; false when it is not a well-formed CRLF head.
bool splitHead(std::string_view head, std::vector<std::string_view>& lines) {
  if (head.size() < 4 || head.substr(head.size() - 4) != "\r\n\r\n") return false;
  if (head.substr(0, 2) == "\r\n") head.remove_prefix(2);
  head.remove_suffix(2);  // the empty line's CRLF; every line left ends in CRLF
  size_t start = 0;
  for (size_t i = 0; i < head.size(); ++i) {
    char c = head[i];
    if (c == '\n') return false;  // a bare LF
    if (c != '\r') continue;
    if (i + 1 >= head.size() || head[i + 1] != '\n') return false;
    lines.push_back(head.substr(start, i - start));
    start = i + 2;
    ++i;
  }
  return start == head.size() && !lines.empty();
}

bool parseRequestLine(std::string_view line, Request& r) {
  size_t s1 = line.find(' ');
  if (s1 == std::string_view::npos) return false;
  size_t s2 = line.find(' ', s1 + 1);
  if (s2 == std::string_view::npos || line.find(' ', s2 + 1) != std::string_view::npos) return false;
  std::string_view method = line.substr(0, s1);
  std::string_view target = line.substr(s1 + 1, s2 - s1 - 1);
  std::string_view version = line.substr(s2 + 1);
  if (!isToken(method) || target.empty() || !isVersion(version)) return false;
  for (unsigned char c : target)
    if (c <= 0x20 || c == 0x7F) return false;
  r.method = std::string(method);
  r.target = std::string(target);
  r.version = std::string(version);
  return true;
}

bool parseStatusLine(std::string_view line, Response& r) {
  if (line.size() < 12 || !isVersion(line.substr(0, 8)) || line[8] != ' ') return false;
  int32_t status = 0;
  for (size_t i = 9; i < 12; ++i) {
    if (line[i] < '0' || line[i] > '9') return false;
    status = status * 10 + (line[i] - '0');
  }
  if (status < 100) return false;
  std::string_view reason;
  if (line.size() > 12) {
    if (line[12] != ' ') return false;
    reason = line.substr(13);
    for (unsigned char c : reason)
      if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  r.version = std::string(line.substr(0, 8));
  r.status = status;
  r.reason = std::string(reason);
  return true;
}

bool isDigits(std::string_view s, size_t maxLen) {
  if (s.empty() || s.size() > maxLen) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

ParseStatus parseHeaderLines(const std::string_view* lines, size_t n, HeaderList& out) {
  if (n > kMaxHeaderLines) return ParseStatus::TooLarge;
  out.reserve(out.size() + n);
  for (size_t i = 0; i < n; ++i) {
    std::string_view line = lines[i];
    if (line.empty() || line[0] == ' ' || line[0] == '\t') return ParseStatus::Malformed;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) return ParseStatus::Malformed;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    for (unsigned char c : value)
      if ((c < 0x20 && c != '\t') || c == 0x7F) return ParseStatus::Malformed;
    out.add(std::string(line.substr(0, colon)), std::string(value));
  }
  return ParseStatus::Complete;
}

ParseStatus parseRequestHead(std::string_view head, Request& out) {
  std::vector<std::string_view> lines;
  if (!splitHead(head, lines)) return ParseStatus::Malformed;
  Request r;
  if (!parseRequestLine(lines[0], r)) return ParseStatus::Malformed;
  ParseStatus st = parseHeaderLines(lines.data() + 1, lines.size() - 1, r.headers);
  if (st == ParseStatus::Complete) out = std::move(r);
  return st;
}

ParseStatus parseResponseHead(std::string_view head, Response& out) {
  std::vector<std::string_view> lines;
  if (!splitHead(head, lines)) return ParseStatus::Malformed;
  Response r;
  if (!parseStatusLine(lines[0], r)) return ParseStatus::Malformed;
  ParseStatus st = parseHeaderLines(lines.data() + 1, lines.size() - 1, r.headers);
  if (st == ParseStatus::Complete) out = std::move(r);
  return st;
}

void writeHeaderBlock(std::string& out, const HeaderList& headers) {
  for (auto& [name, value] : headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "\r\n";
}

std::string serializeRequestHead(const Request& r) {
  std::string out = r.method + " " + r.target + " " + r.version + "\r\n";
  writeHeaderBlock(out, r.headers);
  return out;
}

std::string serializeResponseHead(const Response& r) {
  std::string out = r.version + " " + std::to_string(r.status) + " " + r.reason + "\r\n";
  writeHeaderBlock(out, r.headers);
  return out;
}

bool wantsKeepAlive(std::string_view version, const HeaderList& headers) {
  if (headers.hasToken("Connection", "close")) return false;
  if (version == "HTTP/1.1") return true;
  return headers.hasToken("Connection", "keep-alive");
}

bool contentLength(const HeaderList& headers, uint64_t& length) {
  std::string all = headers.joined("Content-Length");
  bool have = false;
  uint64_t value = 0;
  for (auto e : splitList(all)) {
    if (!isDigits(e, 19)) return false;
    uint64_t v = 0;
    for (char c : e) v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > kMaxLength) return false;
    if (have && v != value) return false;
    value = v;
    have = true;
  }
  length = value;
  return true;
}

bool transferEncodingChunked(const HeaderList& headers, bool& chunked) {
  std::string all = headers.joined("Transfer-Encoding");
  auto items = splitList(all);
  size_t chunkedCount = 0;
  for (auto e : items) {
    if (!isToken(e)) return false;
    if (equalsIgnoreCase(e, "chunked")) ++chunkedCount;
  }
  chunked = chunkedCount == 1 && equalsIgnoreCase(items.back(), "chunked");
  return true;
}

bool requestBodyFraming(const Request& r, BodyFraming& out) {
  size_t hosts = r.headers.count("Host");
  if (hosts >= 2) return false;
  if (r.version == "HTTP/1.1" && hosts == 0) return false;
  BodyFraming f;
  if (r.headers.count("Transfer-Encoding") > 0) {
    bool chunked = false;
    if (r.headers.count("Content-Length") > 0 || r.version != "HTTP/1.1") return false;
    if (!transferEncodingChunked(r.headers, chunked) || !chunked) return false;
    f.kind = BodyKind::Chunked;
  } else if (r.headers.count("Content-Length") > 0) {
    uint64_t len = 0;
    if (!contentLength(r.headers, len)) return false;
    f.kind = len == 0 ? BodyKind::None : BodyKind::ContentLength;
    f.length = len;
  }
  f.close = !wantsKeepAlive(r.version, r.headers);
  f.interim = false;
  out = f;
  return true;
}

bool responseBodyFraming(const Response& r, std::string_view requestMethod, BodyFraming& out) {
  BodyFraming f;
  f.close = !wantsKeepAlive(r.version, r.headers);
  if (r.status == 101) {
    f.kind = BodyKind::Upgrade;
  } else if (r.status < 200) {
    f.kind = BodyKind::None;
    f.interim = true;
    f.close = false;
  } else if (equalsIgnoreCase(requestMethod, "HEAD") || r.status == 204 || r.status == 304) {
    f.kind = BodyKind::None;
  } else if (r.headers.count("Transfer-Encoding") > 0) {
    bool chunked = false;
    if (!transferEncodingChunked(r.headers, chunked)) return false;
    if (!chunked || r.version != "HTTP/1.1") {
      f.kind = BodyKind::UntilClose;
      f.close = true;
    } else {
      f.kind = BodyKind::Chunked;
      if (r.headers.count("Content-Length") > 0) f.close = true;
    }
  } else if (r.headers.count("Content-Length") > 0) {
    uint64_t len = 0;
    if (!contentLength(r.headers, len)) return false;
    f.kind = len == 0 ? BodyKind::None : BodyKind::ContentLength;
    f.length = len;
  } else {
    f.kind = BodyKind::UntilClose;
    f.close = true;
  }
  out = f;
  return true;
}

}  // namespace quor::h1
