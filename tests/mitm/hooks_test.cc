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

TEST(MitmHooks, WithoutHooksRequestsForwardWithDefaultDecisionAndResponsesPassUnasked) {
  Hooks none;
  h1::Request head{"GET", "/", "HTTP/1.1", {}};
  Request req{&head, "https://a.test/", "a.test"};
  int calls = 0;
  Decision got;
  got.kind = Decision::Close;
  askRequest(none, req, [&](Decision d) {
    ++calls;
    got = std::move(d);
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(got.kind, Decision::Forward);
  EXPECT_TRUE(got.outbound.empty());
  EXPECT_FALSE(got.requestHeaders.has_value());
  EXPECT_FALSE(got.requestScript);
  EXPECT_FALSE(got.capture);

  h1::Response resp{"HTTP/1.1", 200, "OK", {}};
  ResponseView view{req.url, head, resp};
  bool called = false;
  EXPECT_FALSE(askResponse(none, view, [&](ResponseEdit) { called = true; }));
  EXPECT_FALSE(called);

  // A hook that declines is the same as none; one that takes part is asked.
  Hooks some;
  some.onResponse = [](const ResponseView& v, std::function<void(ResponseEdit)> done) {
    if (v.response.status != 200) return false;
    ResponseEdit e;
    e.kind = ResponseEdit::Modify;
    e.note = "seen " + v.url;
    done(std::move(e));
    return true;
  };
  ResponseEdit edit;
  EXPECT_TRUE(askResponse(some, view, [&](ResponseEdit e) { edit = std::move(e); }));
  EXPECT_EQ(edit.note, "seen https://a.test/");
  resp.status = 404;
  called = false;
  EXPECT_FALSE(askResponse(some, view, [&](ResponseEdit) { called = true; }));
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace quor::mitm
