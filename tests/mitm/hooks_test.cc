#include "mitm/hooks.h"

#include <gtest/gtest.h>

namespace quor::mitm {
namespace {

TEST(MitmHooks, ReplacementTargetMustBeOriginFormWithoutControlBytes) {
  struct Case {
    std::string target;
    bool valid;
  } cases[] = {
      {"/", true},
      {"/a/b?x=1&y=%20", true},
      {"", false},
      {"a/b", false},
      {"http://h/x", false},
      {"/a b", false},
      {"/a\tb", false},
      {std::string("/a\0b", 4), false},
      {"/a\x7f", false},
      {"/\xc3\xa9", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidTarget(c.target), c.valid) << c.target;
}

TEST(MitmHooks, ReplacedHeadersKeepTheReceivedFraming) {
  h1::HeaderList received;
  received.add("Host", "a.test");
  received.add("Transfer-Encoding", "chunked");
  received.add("Connection", "keep-alive");
  received.add("X-Old", "1");

  h1::HeaderList replacement;
  replacement.add("Host", "b.test");
  replacement.add("content-length", "5");
  replacement.add("Connection", "close");
  replacement.add("X-New", "2");

  h1::HeaderList request = received;
  replaceRequestHeaders(request, replacement);
  h1::HeaderList wantRequest;
  wantRequest.add("Host", "b.test");
  wantRequest.add("Connection", "close");
  wantRequest.add("X-New", "2");
  wantRequest.add("Transfer-Encoding", "chunked");
  EXPECT_EQ(request, wantRequest);

  h1::HeaderList response = received;
  replaceResponseHeaders(response, replacement);
  h1::HeaderList wantResponse;
  wantResponse.add("Host", "b.test");
  wantResponse.add("X-New", "2");
  wantResponse.add("Transfer-Encoding", "chunked");
  wantResponse.add("Connection", "keep-alive");
  EXPECT_EQ(response, wantResponse);
}

}  // namespace
}  // namespace quor::mitm
