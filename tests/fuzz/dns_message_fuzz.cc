// DNS messages from the network: questions and responses as the resolver and
// the DNS server read them, and the local answers (fake IP, reverse names,
// error replies) built from a query.
#include <cstdint>
#include <string>

#include "dns/dns_message.h"
#include "dns/fake_ip_pool.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quor;
  static FakeIpPool* pool = [] {
    auto* p = new FakeIpPool("198.18.0.0/15", 65536);
    p->allocate("known.test");
    return p;
  }();
  ByteSpan msg(data, size);
  std::string name;
  uint16_t qtype = 0, qclass = 0;
  parseDnsQuestion(msg, name, qtype, qclass);
  DnsResponse resp;
  parseDnsResponse(msg, resp);
  dnsMessageId(msg);
  uint8_t out[1232];
  size_t n = pool->answer(msg, {out, sizeof out});
  if (n > sizeof out) __builtin_trap();
  n = answerLocalPtr(pool, msg, {out, sizeof out});
  if (n > sizeof out) __builtin_trap();
  n = buildErrorReply(msg, {out, sizeof out}, 2);
  if (n > sizeof out) __builtin_trap();
  uint8_t small[40];
  buildErrorReply(msg, {small, sizeof small}, 3);
  pool->answer(msg, {small, sizeof small});
  return 0;
}
