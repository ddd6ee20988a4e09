// HTTP/1.0 and HTTP/1.1 message heads: strict parsers, serialisers, the
// keep-alive decision and how a request's or response's body is delimited.
// Stateless; every call works on the caller's objects.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "transport/http/h1_headers.h"

namespace quor::h1 {

struct Request {
  std::string method;
  std::string target;
  std::string version;
  HeaderList headers;
};

struct Response {
  std::string version;
  int32_t status = 0;
  std::string reason;
  HeaderList headers;
};

enum class ParseStatus : int32_t { Incomplete = 0, Complete = 1, TooLarge = 2, Malformed = 3 };

enum class BodyKind : int32_t { None = 0, ContentLength = 1, Chunked = 2, UntilClose = 3, Upgrade = 4 };

struct BodyFraming {
  BodyKind kind = BodyKind::None;
  uint64_t length = 0;    // ContentLength only
  bool interim = false;   // 1xx other than 101: the final response follows
  bool close = false;     // the connection ends after this message
};

constexpr size_t kMaxHeaderLines = 256;

// `head` runs up to and including the empty line. The output is written only
// on Complete.
ParseStatus parseRequestHead(std::string_view head, Request& out);
ParseStatus parseResponseHead(std::string_view head, Response& out);
// Header lines without their "\r\n", appended to `out`.
ParseStatus parseHeaderLines(const std::string_view* lines, size_t n, HeaderList& out);

std::string serializeRequestHead(const Request& r);
std::string serializeResponseHead(const Response& r);
// Every pair as "name: value\r\n" in order, then the empty line.
void writeHeaderBlock(std::string& out, const HeaderList& headers);

bool wantsKeepAlive(std::string_view version, const HeaderList& headers);
// True when every Content-Length value is a valid number and all agree.
bool contentLength(const HeaderList& headers, uint64_t& length);
// True when the Transfer-Encoding list is well formed; `chunked` says
// whether chunked is its last (and only chunked) coding.
bool transferEncodingChunked(const HeaderList& headers, bool& chunked);
// False when the framing is unacceptable (request smuggling shapes among it).
bool requestBodyFraming(const Request& r, BodyFraming& out);
bool responseBodyFraming(const Response& r, std::string_view requestMethod, BodyFraming& out);

}  // namespace quor::h1
