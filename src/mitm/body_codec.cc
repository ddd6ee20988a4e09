#include "mitm/body_codec.h"

#include <brotli/decode.h>
#include <zlib.h>

#include "core/ascii.h"

namespace quor::mitm {

namespace {

constexpr size_t kStep = 16384;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool appendWithin(std::string& out, const unsigned char* data, size_t n, uint64_t limit) {
  if (out.size() + n > limit) return false;
  out.append(reinterpret_cast<const char*>(data), n);
  return true;
}

bool inflateBody(int windowBits, std::string_view in, uint64_t limit, std::string& out) {
  z_stream zs{};
  if (inflateInit2(&zs, windowBits) != Z_OK) return false;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  unsigned char buf[kStep];
  bool ok = false;
  for (;;) {
    zs.next_out = buf;
    zs.avail_out = sizeof buf;
    int rc = inflate(&zs, Z_NO_FLUSH);
    size_t produced = sizeof buf - zs.avail_out;
    if (!appendWithin(out, buf, produced, limit)) break;
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0) {
        ok = true;
        break;
      }
      if (windowBits != 31 || inflateReset(&zs) != Z_OK) break;
      continue;
    }
    if (rc == Z_OK) {
      if (zs.avail_in == 0 && produced == 0) break;  // input ended before the stream
      continue;
    }
    if (rc == Z_BUF_ERROR && produced > 0) continue;
    break;
  }
  inflateEnd(&zs);
  return ok;
}

bool brotliDecode(std::string_view in, uint64_t limit, std::string& out) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return false;
  const uint8_t* next = reinterpret_cast<const uint8_t*>(in.data());
  size_t avail = in.size();
  uint8_t buf[kStep];
  bool ok = false;
  for (;;) {
    uint8_t* o = buf;
    size_t room = sizeof buf;
    BrotliDecoderResult rc = BrotliDecoderDecompressStream(st, &avail, &next, &room, &o, nullptr);
    if (!appendWithin(out, buf, sizeof buf - room, limit)) break;
    if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    ok = rc == BROTLI_DECODER_RESULT_SUCCESS && avail == 0;
    break;
  }
  BrotliDecoderDestroyInstance(st);
  return ok;
}

}  // namespace

bool isDecodableEncoding(std::string_view coding) {
  coding = trim(coding);
  if (coding.empty()) return true;
  for (std::string_view n : {"identity", "gzip", "x-gzip", "deflate", "br"}) {
    if (equalsIgnoreCase(coding, n)) return true;
  }
  return false;
}

bool decodeBody(std::string_view coding, std::string_view in, uint64_t limit, std::string& out) {
  out.clear();
  coding = trim(coding);
  if (coding.empty() || equalsIgnoreCase(coding, "identity")) {
    if (in.size() > limit) return false;
    out.assign(in);
    return true;
  }
  if (equalsIgnoreCase(coding, "gzip") || equalsIgnoreCase(coding, "x-gzip")) return inflateBody(31, in, limit, out);
  if (equalsIgnoreCase(coding, "deflate")) {
    bool zlibHeader = false;
    if (in.size() >= 2) {
      auto b0 = static_cast<unsigned char>(in[0]), b1 = static_cast<unsigned char>(in[1]);
      zlibHeader = (b0 & 0x0F) == 8 && (b0 & 0x80) == 0 && (b0 * 256u + b1) % 31 == 0;
    }
    return inflateBody(zlibHeader ? 15 : -15, in, limit, out);
  }
  if (equalsIgnoreCase(coding, "br")) return brotliDecode(in, limit, out);
  return false;
}

bool dechunk(std::string_view in, std::string& out) {
  out.clear();
  size_t pos = 0;
  for (;;) {
    size_t crlf = in.find("\r\n", pos);
    if (crlf == std::string_view::npos || in.size() - pos < 2) return false;
    std::string_view line = in.substr(pos, crlf - pos);
    size_t semi = line.find(';');
    if (semi != std::string_view::npos) line = line.substr(0, semi);
    line = trim(line);
    if (line.empty()) return false;
    uint64_t size = 0;
    for (char c : line) {
      int v;
      if (c >= '0' && c <= '9') v = c - '0';
      else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
      else return false;
      if (size > (UINT64_MAX >> 4)) return false;
      size = size * 16 + static_cast<uint64_t>(v);
    }
    pos = crlf + 2;
    if (size == 0) return true;
    if (in.size() - pos < size) return false;
    out.append(in.substr(pos, size));
    pos += size;
    if (in.substr(pos, 2) != "\r\n") return false;
    pos += 2;
  }
}

std::string filterAcceptEncoding(std::string_view value) {
  std::string out;
  size_t start = 0;
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    std::string_view element = trim(value.substr(start, comma - start));
    start = comma + 1;
    std::string_view name = trim(element.substr(0, element.find(';')));
    if (!name.empty() && name != "*" && isDecodableEncoding(name)) {
      if (!out.empty()) out += ", ";
      out += element;
    }
    if (comma == value.size()) break;
  }
  return out.empty() ? std::string("identity") : out;
}

}  // namespace quor::mitm
