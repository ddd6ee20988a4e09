// The response side of HttpClient: head, body modes and limits, redirects,
// and the latency probe's second round.
#include <algorithm>
#include <cstring>

#include "core/ascii.h"
#include "core/log.h"
#include "core/monotonic_clock.h"
#include "core/url_util.h"
#include "transport/http/h1_message.h"
#include "transport/http/http_client.h"
#include "transport/http/http_client_exchange.h"

namespace quor {
namespace {

constexpr size_t kMaxChunkLine = 64;

// The leading decimal number of `s` after spaces and a sign; 0 without digits.
int64_t lenientDecimal(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  int64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (v > (INT64_MAX - (s[i] - '0')) / 10) {
      v = INT64_MAX;
      break;
    }
    v = v * 10 + (s[i] - '0');
  }
  return neg ? -v : v;
}

std::string_view trimBoth(std::string_view s, bool crAtEnd) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || (crAtEnd && s.back() == '\r'))) s.remove_suffix(1);
  return s;
}

// A chunk-size line without its extension: hexadecimal digits only (spaces
// and tabs around them allowed). Anything else breaks the framing.
bool parseChunkSize(std::string_view line, int64_t& size) {
  std::string_view t = trimBoth(line.substr(0, line.find(';')), true);
  if (t.empty() || t.size() > 16) return false;
  uint64_t v = 0;
  for (char c : t) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    v = v * 16 + static_cast<uint64_t>(d);
  }
  if (v > static_cast<uint64_t>(INT64_MAX)) return false;
  size = static_cast<int64_t>(v);
  return true;
}

bool isRedirect(int32_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

HttpClient::Response HttpClient::responseNow(const Exchange& ex, uint64_t bodyBytes) const {
  Response r;
  r.status = ex.status;
  r.bodyBytes = bodyBytes;
  r.headers = ex.responseHeaders;
  return r;
}

void HttpClient::clearResponseState(Exchange& ex) {
  ex.headBuffer.clear();
  ex.headDone = false;
  ex.status = 0;
  ex.location.clear();
  ex.bodyMode = Exchange::UntilClose;
  ex.remaining = 0;
  ex.received = 0;
  ex.chunkState = 0;
  ex.chunkLeft = 0;
  ex.chunkLine.clear();
  ex.serverClose = false;
  ex.responseHeaders.clear();
  ex.responseHeaderList.clear();
}

void HttpClient::readHead(Exchange& ex, std::string_view piece) {
  ex.headBuffer.append(piece);
  while (true) {
    std::string_view buf = ex.headBuffer;
    size_t end = buf.substr(0, kMaxHead).find("\r\n\r\n");
    if (end == std::string_view::npos) {
      if (buf.size() > kMaxHead) {
        logWarn("[http] response header exceeds size limit");
        finish(ex, Error::Proto);
      }
      return;
    }
    std::string_view head = buf.substr(0, end);
    int32_t status = 0;
    bool chunked = false;
    h1::HeaderList lengths;  // every Content-Length value, checked together below
    std::string location;
    bool serverClose = false;
    std::map<std::string, std::string> captured;
    h1::HeaderList all;
    size_t pos = 0;
    bool first = true;
    while (pos <= head.size()) {
      size_t nl = head.find('\n', pos);
      std::string_view line = head.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
      pos = nl == std::string_view::npos ? head.size() + 1 : nl + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (first) {
        first = false;
        size_t sp = line.find(' ');
        if (sp != std::string_view::npos) status = static_cast<int32_t>(std::clamp<int64_t>(lenientDecimal(line.substr(sp + 1)), INT32_MIN, INT32_MAX));
        continue;
      }
      size_t colon = line.find(':');
      if (line.empty() || colon == std::string_view::npos) continue;
      std::string_view rawName = line.substr(0, colon);
      std::string name = toLowerAscii(rawName);
      std::string value(trimBoth(line.substr(colon + 1), true));
      std::string lowerValue = toLowerAscii(value);
      if (name == "content-length") {
        lengths.add("Content-Length", value);
      } else if (name == "transfer-encoding") {
        if (lowerValue.find("chunked") != std::string::npos) chunked = true;
      } else if (name == "location") {
        location = value;
      } else if (name == "connection") {
        if (lowerValue.find("close") != std::string::npos) serverClose = true;
      }
      for (auto& c : ex.options.captureHeaders)
        if (c == name) captured[name] = value;
      if (ex.options.keepHeaderList) all.add(std::string(rawName), value);
    }
    std::string rest(buf.substr(end + 4));

    // An interim response (100 Continue, 103 Early Hints) is not the answer:
    // the final one follows on the same connection.
    if (status >= 100 && status <= 199 && status != 101) {
      ex.headBuffer = std::move(rest);
      continue;
    }

    ex.status = status;
    ex.location = std::move(location);
    ex.serverClose = serverClose;
    ex.responseHeaders = std::move(captured);
    ex.responseHeaderList = std::move(all);
    ex.headBuffer.clear();
    ex.headDone = true;
    const Options& o = ex.options;

    if (o.followRedirects && isRedirect(status) && !ex.location.empty()) {
      followRedirect(ex);
      return;
    }
    if (o.skipBodyUnlessSuccess && (status < 200 || status >= 300)) {
      finish(ex, responseNow(ex, 0));
      return;
    }
    bool bodyless = (status >= 100 && status <= 199) || status == 204 || status == 304 ||
                    equalsIgnoreCase(ex.method, "HEAD");
    if (bodyless) {
      ex.bodyMode = Exchange::Length;
      ex.remaining = 0;
      finish(ex, responseNow(ex, 0));
      return;
    }
    if (chunked) {
      ex.bodyMode = Exchange::Chunked;
    } else if (!lengths.empty()) {
      uint64_t len = 0;
      if (!h1::contentLength(lengths, len)) {
        // A length we cannot read leaves the body undelimited.
        logWarn("[http] invalid Content-Length in response (status={})", status);
        finish(ex, Error::Proto);
        return;
      }
      if (o.maxBodyBytes && !o.truncateAtLimit && len > o.maxBodyBytes) {
        finish(ex, Error::BodyTooLarge);
        return;
      }
      ex.bodyMode = Exchange::Length;
      ex.remaining = len;
      if (len == 0) {
        finish(ex, responseNow(ex, 0));
        return;
      }
    } else {
      ex.bodyMode = Exchange::UntilClose;
    }
    if (o.probe && ex.bodyMode == Exchange::UntilClose) {
      logDebug("[http] probe: response has no length info (status={}), skipping second round", status);
      ex.noSecondRound = true;
      finish(ex, responseNow(ex, 0));
      return;
    }
    if (!rest.empty()) readBody(ex, rest);
    return;
  }
}

bool HttpClient::deliverBody(Exchange& ex, std::string_view slice) {
  const Options& o = ex.options;
  if (o.maxBodyBytes) {
    uint64_t room = o.maxBodyBytes - std::min(ex.received, o.maxBodyBytes);
    if (o.truncateAtLimit && slice.size() >= room) {
      uint64_t id = ex.id;
      auto alive = alive_;
      if (room > 0 && ex.onData)
        ex.onData(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(slice.data()), room));
      if (!*alive) return false;
      Exchange* e = find(id);
      if (!e) return false;
      e->received = o.maxBodyBytes;
      finish(*e, responseNow(*e, e->options.maxBodyBytes));
      return false;
    }
    if (!o.truncateAtLimit && slice.size() > room) {
      finish(ex, Error::BodyTooLarge);
      return false;
    }
  }
  if (slice.empty()) return true;
  ex.received += slice.size();
  if (ex.onData) {
    uint64_t id = ex.id;
    auto alive = alive_;
    ex.onData(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(slice.data()), slice.size()));
    if (!*alive || !find(id)) return false;
  }
  return true;
}

void HttpClient::readBody(Exchange& ex, std::string_view piece) {
  if (ex.bodyMode == Exchange::Length) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(ex.remaining, piece.size()));
    uint64_t id = ex.id;
    if (!deliverBody(ex, piece.substr(0, n))) return;
    Exchange* e = find(id);
    e->remaining -= n;
    if (e->remaining == 0) finish(*e, responseNow(*e, e->received));
    return;
  }
  if (ex.bodyMode == Exchange::UntilClose) {
    deliverBody(ex, piece);
    return;
  }
  uint64_t id = ex.id;
  Exchange* e = &ex;
  size_t i = 0;
  while (i < piece.size()) {
    char c = piece[i];
    switch (e->chunkState) {
      case 0:
        if (c == '\r') {
          ++i;
        } else if (c == '\n') {
          ++i;
          int64_t size = 0;
          if (!parseChunkSize(e->chunkLine, size)) {
            logWarn("[http] invalid chunk size line in response");
            finish(*e, Error::Proto);
            return;
          }
          e->chunkLine.clear();
          if (size == 0) {
            e->chunkState = 4;
          } else {
            e->chunkLeft = size;
            e->chunkState = 1;
          }
        } else {
          if (e->chunkLine.size() > kMaxChunkLine) {
            logWarn("[http] invalid chunk size line in response");
            finish(*e, Error::Proto);
            return;
          }
          e->chunkLine += c;
          ++i;
        }
        break;
      case 1: {
        size_t n = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(e->chunkLeft), piece.size() - i));
        if (!deliverBody(*e, piece.substr(i, n))) return;
        e = find(id);
        i += n;
        e->chunkLeft -= static_cast<int64_t>(n);
        if (e->chunkLeft == 0) e->chunkState = 2;
        break;
      }
      case 2:
      case 3:
        if (c != (e->chunkState == 2 ? '\r' : '\n')) {
          logWarn("[http] chunk data not followed by CRLF");
          finish(*e, Error::Proto);
          return;
        }
        e->chunkState = e->chunkState == 2 ? 3 : 0;
        ++i;
        break;
      case 4:
        if (c == '\r') e->chunkState = 5;
        ++i;
        break;
      case 5:
        if (c != '\n') {
          logWarn("[http] last chunk not followed by CRLF");
          finish(*e, Error::Proto);
          return;
        }
        e->chunkState = 6;
        finish(*e, responseNow(*e, e->received));
        return;
      default:
        return;
    }
  }
}

void HttpClient::followRedirect(Exchange& ex) {
  if (ex.redirects >= kMaxRedirects) {
    logWarn("[http] redirect limit exceeded");
    finish(ex, Error::Proto);
    return;
  }
  const std::string& loc = ex.location;
  std::string next;
  if (loc.rfind("http://", 0) == 0 || loc.rfind("https://", 0) == 0) {
    std::string scheme = toLowerAscii(loc.substr(0, loc.find("://")));
    if (scheme != ex.scheme) {
      logWarn("[http] cross-scheme redirect ({}→{}) not supported", ex.scheme, scheme);
      finish(ex, Error::Proto);
      return;
    }
    next = loc;
  } else if (!loc.empty() && loc[0] == '/') {
    next = ex.scheme + "://" + ex.hostPort + loc;
  } else {
    logWarn("[http] cannot parse Location: {}", redactUrl(loc));
    finish(ex, Error::Proto);
    return;
  }
  ex.redirects += 1;
  if (ex.round == 1) ex.round2StartMs = 0;
  if (ex.stream) {
    unsubscribe(*ex.stream);
    ex.stream.reset();
  }
  // 303 asks for the result with GET; the body does not go along.
  if (ex.status == 303 && !equalsIgnoreCase(ex.method, "HEAD")) {
    ex.method = "GET";
    ex.body.clear();
    ex.contentType.clear();
  }
  ex.out.clear();
  ex.outOffset = 0;
  ex.requestWritten = false;
  clearResponseState(ex);
  ex.bytesArrived = false;
  sendRequest(ex, next);
}

bool HttpClient::probeSecondRound(Exchange& ex, Result<Response>& r) {
  if (!ex.options.probe) return false;
  if (r && ex.round == 0 && !ex.noSecondRound) {
    ex.firstResponse = std::make_unique<Response>(r.value());
    if (ex.stream && !ex.savedRequest.empty()) {
      ex.round = 1;
      clearResponseState(ex);
      ex.out = ex.savedRequest;
      ex.outOffset = 0;
      ex.requestWritten = false;
      ex.round2StartMs = monotonicMs();
      if (writeSome(ex)) {
        rearm(ex);
        return true;
      }
    }
    logDebug("[http] probe: second round cannot be sent (connection recycled?), reporting first-round total latency");
    r = *ex.firstResponse;
    return false;
  }
  if (ex.round == 1 && !r && ex.firstResponse) {
    r = *ex.firstResponse;
  } else if (ex.round == 1 && r && ex.round2StartMs != 0) {
    r->rttMs = static_cast<uint32_t>(monotonicMs() - ex.round2StartMs);
  }
  return false;
}

}  // namespace quor
