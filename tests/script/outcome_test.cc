#include "script/outcome.h"

#include <gtest/gtest.h>

namespace quor::script {
namespace {

using nlohmann::json;

TEST(ParseOutcome, Table) {
  struct Case {
    const char* name;
    const char* message;
    int32_t type;
    bool requiresBody;
    std::function<void(const Outcome&)> check;
  } cases[] = {
      {"timeout", R"({"t":"done","error":"timeout"})", 1, false,
       [](const Outcome& o) { EXPECT_EQ(o.kind, Outcome::Timeout); EXPECT_EQ(o.error, "timeout"); }},
      {"oom", R"({"error":"InternalError: out of memory","result":{"status":404}})", 1, false,
       [](const Outcome& o) { EXPECT_EQ(o.kind, Outcome::OutOfMemory); EXPECT_FALSE(o.status); }},
      {"error", R"({"error":"Error: boom"})", 1, false, [](const Outcome& o) { EXPECT_EQ(o.kind, Outcome::Error); }},
      {"error not a string", R"({"error":5,"result":{"status":404}})", 1, false,
       [](const Outcome& o) { EXPECT_EQ(o.kind, Outcome::Ok); EXPECT_EQ(o.status, 404); }},
      {"no result", R"({"result":null})", 1, false,
       [](const Outcome& o) { EXPECT_EQ(o.kind, Outcome::Ok); EXPECT_FALSE(o.headers); EXPECT_FALSE(o.status); }},
      {"abort wins", R"({"result":{"abort":true,"headers":[["a","b"]]}})", 0, false,
       [](const Outcome& o) { EXPECT_TRUE(o.abort); EXPECT_FALSE(o.headers); }},
      {"abort 1 is no abort", R"({"result":{"abort":1}})", 0, false, [](const Outcome& o) { EXPECT_FALSE(o.abort); }},
      {"status 600", R"({"result":{"status":600}})", 1, false, [](const Outcome& o) { EXPECT_FALSE(o.status); }},
      {"status 199.5", R"({"result":{"status":199.5}})", 1, false, [](const Outcome& o) { EXPECT_FALSE(o.status); }},
      {"status 404.5", R"({"result":{"status":404.5}})", 1, false, [](const Outcome& o) { EXPECT_FALSE(o.status); }},
      {"status -1", R"({"result":{"status":-1}})", 1, false, [](const Outcome& o) { EXPECT_FALSE(o.status); }},
      {"status on request", R"({"result":{"status":404}})", 0, false, [](const Outcome& o) { EXPECT_FALSE(o.status); }},
      {"url with space", R"({"result":{"url":"https://a/b c"}})", 0, false, [](const Outcome& o) { EXPECT_FALSE(o.url); }},
      {"url on response", R"({"result":{"url":"https://a/b"}})", 1, false, [](const Outcome& o) { EXPECT_FALSE(o.url); }},
      {"empty response", R"({"result":{"response":{}}})", 0, false,
       [](const Outcome& o) {
         ASSERT_TRUE(o.response);
         EXPECT_EQ(o.response->status, 200);
         EXPECT_TRUE(o.response->headers.empty());
         EXPECT_EQ(o.response->body, "");
       }},
      {"response body without requires-body", R"({"result":{"response":{"status":302,"bodyBase64":"aGk="}}})", 0, false,
       [](const Outcome& o) { ASSERT_TRUE(o.response); EXPECT_EQ(o.response->body, "hi"); EXPECT_EQ(o.response->status, 302); }},
      {"body null ignored", R"({"result":{"body":null}})", 1, false, [](const Outcome& o) { EXPECT_TRUE(o.bodyIgnored); }},
      {"bad base64 keeps body", R"({"result":{"bodyBase64":"!!","body":"x"}})", 1, true,
       [](const Outcome& o) { EXPECT_FALSE(o.body); EXPECT_FALSE(o.bodyIgnored); }},
      {"body text", R"({"result":{"body":"x"}})", 1, true, [](const Outcome& o) { EXPECT_EQ(o.body, "x"); }},
      {"headers", R"({"result":{"headers":[["a b","1"],["","1"],["X","a\nb"],["only"],"plain",["Ok-Name_1",""],["x",1]]}})",
       1, false,
       [](const Outcome& o) {
         ASSERT_TRUE(o.headers);
         EXPECT_EQ(*o.headers, (HeaderPairs{{"Ok-Name_1", ""}}));
         EXPECT_EQ(o.droppedHeaders, 6u);
       }},
      {"headers not array", R"({"result":{"headers":{"a":"b"}}})", 1, false, [](const Outcome& o) { EXPECT_FALSE(o.headers); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(parseOutcome(json::parse(c.message), c.type, c.requiresBody));
  }
}

TEST(DescribeOutcome, SummaryTexts) {
  Outcome o;
  o.durationMs = 12;
  o.droppedHeaders = 1;
  o.logs = {"a", "b"};
  EXPECT_EQ(describeOutcome("rewrite", o), "Script rewrite (12 ms), 1 invalid header(s) dropped, log: a, log: b");
  o = Outcome{};
  o.abort = true;
  o.bodyIgnored = true;
  EXPECT_EQ(describeOutcome("s", o), "Script s (0 ms), abort, body ignored (no requires-body)");
  o = Outcome{};
  o.kind = Outcome::Error;
  o.error = std::string(300, 'e');
  EXPECT_EQ(describeOutcome("s", o), "Script s: error: " + std::string(200, 'e'));
  o.kind = Outcome::Timeout;
  EXPECT_EQ(describeOutcome("s", o), "Script s: timeout");
  o.kind = Outcome::OutOfMemory;
  EXPECT_EQ(describeOutcome("s", o), "Script s: out of memory");
}

}  // namespace
}  // namespace quor::script
