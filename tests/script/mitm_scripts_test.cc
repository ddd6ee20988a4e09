// The adaptor between decrypted exchanges and the runner: the same-origin
// rule for URL changes, the UTF-8 gate of body scripts, and what the
// dispatcher gets back from real script runs.
#include "script/mitm_scripts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "script/quickjs_host.h"
#include "support/live_net.h"

namespace quor::script {
namespace {

namespace fs = std::filesystem;

TEST(MitmScripts, SameOriginPathTable) {
  struct Case {
    const char* oldUrl;
    const char* newUrl;
    std::optional<std::string> path;
  } cases[] = {
      {"https://a.test/x", "https://a.test/y?q=1", "/y?q=1"},
      {"https://a.test/x", "HTTPS://A.TEST/new#frag", "/new"},
      {"https://a.test/x", "https://a.test", "/"},
      {"https://a.test:8443/x", "https://a.test:8443/z", "/z"},
      {"https://a.test/x", "https://a.test:444/x", std::nullopt},
      {"https://a.test/x", "http://a.test/x", std::nullopt},
      {"https://a.test/x", "https://b.test/x", std::nullopt},
      {"https://a.test/x", "/relative", std::nullopt},
      {"ab", "https://a.test/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sameOriginPath(c.oldUrl, c.newUrl), c.path) << c.oldUrl << " " << c.newUrl;
}

TEST(MitmScripts, BodyGateTakesUtf8OrBinaryMode) {
  struct Case {
    std::string body;
    bool accepted;
  } cases[] = {
      {"plain ascii", true},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
      {"\xC3", false},              // cut short
      {"\xC0\xAF", false},          // overlong
      {"\xE0\x80\xAF", false},      // overlong three-byte
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // beyond U+10FFFF
      {"\xFF", false},
      {std::string("a\0b", 3), true},
  };
  Rule text, binary;
  binary.binaryBodyMode = true;
  for (const auto& c : cases) {
    EXPECT_EQ(scriptAcceptsBody(text, c.body, true), c.accepted) << ::testing::PrintToString(c.body);
    EXPECT_TRUE(scriptAcceptsBody(binary, c.body, true));
    EXPECT_TRUE(scriptAcceptsBody(text, c.body, false));  // no body: nothing to check
  }
}

class MitmScriptsRun : public ::testing::Test {
 protected:
  void SetUp() override {
    loop_ = createEventLoop();
    dir_ = fs::temp_directory_path() / ("quor-mitm-scripts-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    runner_ = std::make_shared<Runner>(*loop_, std::make_unique<QuickJsHost>(*loop_, 134217728), nullptr, nullptr);
    auto rules = std::make_shared<Rules>();
    add(*rules, "hdr.js", "var h = $response.headers; h['X-S'] = 'yes'; $done({headers: h, status: 201});",
        "hdr = type=http-response, pattern=/hdr$, script-path=hdr.js");
    add(*rules, "body.js", "$done({body: $response.body.toUpperCase()});",
        "body = type=http-response, pattern=/body$, requires-body=true, script-path=body.js");
    add(*rules, "req.js", "$done({url: 'https://a.test/moved', headers: {'User-Agent': 'js'}});",
        "req = type=http-request, pattern=/req$, script-path=req.js");
    add(*rules, "away.js", "$done({url: 'https://b.test/x'});",
        "away = type=http-request, pattern=/away$, script-path=away.js");
    add(*rules, "reply.js", "$done({response: {status: 418, body: 'tea'}});",
        "reply = type=http-request, pattern=/reply$, script-path=reply.js");
    rules_ = rules;
    scripts_ = std::make_unique<MitmScripts>(runner_, rules_);
  }
  void TearDown() override {
    scripts_.reset();
    runner_.reset();
    fs::remove_all(dir_);
  }
  void add(Rules& rules, const std::string& file, const std::string& source, const std::string& line) {
    std::ofstream(dir_ / file) << source;
    std::string error;
    ASSERT_TRUE(rules.add(line, dir_.string(), error)) << error;
  }
  mitm::ResponseEdit response(const std::string& url, bool& took) {
    h1::Request req;
    req.method = "GET";
    h1::Response resp;
    resp.status = 200;
    resp.headers.add("Content-Type", "text/plain");
    mitm::ResponseView view{url, req, resp};
    std::optional<mitm::ResponseEdit> edit;
    took = scripts_->runResponse(view, [&](mitm::ResponseEdit e) { edit = std::move(e); });
    if (took) quor::testing::runUntil(*loop_, [&] { return edit.has_value(); }, 5000);
    return edit.value_or(mitm::ResponseEdit{});
  }
  mitm::RequestScriptResult request(const std::string& url) {
    h1::Request head;
    head.method = "GET";
    head.headers.add("User-Agent", "curl");
    mitm::Request r{&head, url, "a.test"};
    std::optional<mitm::RequestScriptResult> out;
    scripts_->runRequest(r, [&](mitm::RequestScriptResult res) { out = std::move(res); });
    quor::testing::runUntil(*loop_, [&] { return out.has_value(); }, 5000);
    return out.value_or(mitm::RequestScriptResult{});
  }

  std::unique_ptr<EventLoop> loop_;
  fs::path dir_;
  std::shared_ptr<Runner> runner_;
  std::shared_ptr<const Rules> rules_;
  std::unique_ptr<MitmScripts> scripts_;
};

TEST_F(MitmScriptsRun, ResponseScriptsEditHeadersOrBindABodyScript) {
  EXPECT_TRUE(scripts_->hasResponseScripts());
  bool took = true;
  response("https://a.test/none", took);
  EXPECT_FALSE(took);

  mitm::ResponseEdit e = response("https://a.test/hdr", took);
  ASSERT_TRUE(took);
  EXPECT_EQ(e.kind, mitm::ResponseEdit::Modify);
  EXPECT_EQ(e.status, 201);
  ASSERT_TRUE(e.headers);
  ASSERT_NE(e.headers->find("X-S"), nullptr);
  EXPECT_EQ(*e.headers->find("X-S"), "yes");
  EXPECT_NE(e.note.find("Script hdr ("), std::string::npos) << e.note;

  e = response("https://a.test/body", took);
  ASSERT_TRUE(took);
  EXPECT_EQ(e.kind, mitm::ResponseEdit::Keep);
  ASSERT_TRUE(e.script);
  EXPECT_EQ(e.script.name, "body");
  std::optional<mitm::BodyEdit> b;
  e.script.hook("hello", true, [&](mitm::BodyEdit edit) { b = std::move(edit); });
  quor::testing::runUntil(*loop_, [&] { return b.has_value(); }, 5000);
  ASSERT_TRUE(b && b->body);
  EXPECT_EQ(b->kind, mitm::BodyEdit::Modify);
  EXPECT_EQ(*b->body, "HELLO");

  // A body that is not text passes untouched, without a run.
  b.reset();
  e.script.hook("\xFF\xFE", true, [&](mitm::BodyEdit edit) { b = std::move(edit); });
  ASSERT_TRUE(b);
  EXPECT_EQ(b->kind, mitm::BodyEdit::Keep);
  EXPECT_EQ(b->note, "Script body skipped: body is not UTF-8 (use binary-body-mode=true)");
}

TEST_F(MitmScriptsRun, RequestScriptsRewriteRouteOrAnswer) {
  mitm::RequestScriptResult r = request("https://a.test/req");
  EXPECT_EQ(r.kind, mitm::RequestScriptResult::Route);
  EXPECT_EQ(r.path, "/moved");
  EXPECT_EQ(r.url, "https://a.test/moved");
  ASSERT_TRUE(r.requestHeaders);
  EXPECT_EQ(*r.requestHeaders->find("User-Agent"), "js");

  r = request("https://a.test/away");
  EXPECT_EQ(r.kind, mitm::RequestScriptResult::Route);
  EXPECT_EQ(r.path, "");
  EXPECT_EQ(r.url, "https://a.test/away");
  EXPECT_NE(r.note.find("URL change to another host ignored"), std::string::npos) << r.note;

  r = request("https://a.test/reply");
  EXPECT_EQ(r.kind, mitm::RequestScriptResult::LocalReply);
  EXPECT_EQ(r.status, 418);
  EXPECT_EQ(r.body, "tea");
}

TEST_F(MitmScriptsRun, AGoneRunnerLeavesExchangesUnscripted) {
  mitm::BodyScript bound;
  {
    h1::Request head;
    head.method = "POST";
    mitm::Request r{&head, "https://a.test/req", "a.test"};
    bound = scripts_->requestBodyScript(r);  // req.js needs no body: nothing bound
    EXPECT_FALSE(bound);
  }
  bool took = false;
  mitm::ResponseEdit e = response("https://a.test/body", took);
  ASSERT_TRUE(took && e.script);
  runner_.reset();
  EXPECT_FALSE(response("https://a.test/hdr", took).script);
  EXPECT_FALSE(took);
  std::optional<mitm::BodyEdit> b;
  e.script.hook("hello", true, [&](mitm::BodyEdit edit) { b = std::move(edit); });
  ASSERT_TRUE(b);
  EXPECT_EQ(b->kind, mitm::BodyEdit::Keep);
  EXPECT_EQ(request("https://a.test/req").kind, mitm::RequestScriptResult::Route);
}

}  // namespace
}  // namespace quor::script
