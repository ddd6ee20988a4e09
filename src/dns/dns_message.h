// The subset of the DNS wire format the system reads and writes: queries the
// resolver sends, questions of queries it receives, address answers of
// replies, and the replies it gives locally. Nothing here throws or logs;
// failure is a returned 0 or false.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quor {

class FakeIpPool;

struct DnsAddressAnswer {
  std::string address;  // inet_ntop text
  bool ipv6 = false;
  uint32_t ttl = 0;
};

struct DnsResponse {
  uint16_t id = 0;
  uint8_t rcode = 0;
  bool truncated = false;
  std::string questionName;  // lower-case, no trailing dot
  uint16_t questionType = 0;
  std::vector<DnsAddressAnswer> addresses;
  std::vector<std::string> cnames;
};

using ByteSpan = std::span<const uint8_t>;
using MutableByteSpan = std::span<uint8_t>;

size_t buildDnsQuery(MutableByteSpan out, uint16_t id, std::string_view name, uint16_t qtype);
size_t parseDnsQuestion(ByteSpan msg, std::string& name, uint16_t& qtype, uint16_t& qclass);
bool parseDnsResponse(ByteSpan msg, DnsResponse& out);
std::string rcodeName(uint8_t rcode);
std::string rrTypeName(uint16_t type);
bool isLocalDnsName(std::string_view name);
// A local reply to a reverse lookup of a fake or private address; 0 when the
// query has to be forwarded. pool may be null.
size_t answerLocalPtr(FakeIpPool* pool, ByteSpan query, MutableByteSpan out);
size_t buildErrorReply(ByteSpan query, MutableByteSpan out, uint8_t rcode);

// Big-endian id of a message; 0 when shorter than 2 bytes.
uint16_t dnsMessageId(ByteSpan msg);

}  // namespace quor
