// The runner over the real QuickJS host: the prelude's API, the operations
// the runner serves, time-outs and limits.
#include "script/runner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "script/quickjs_host.h"
#include "support/live_net.h"
#include "support/log_capture.h"

namespace quor::script {
namespace {

namespace fs = std::filesystem;

struct FakeServices : Services {
  struct Pending {
    HttpCall call;
    HttpDone done;
  };
  void http(HttpCall call, HttpDone done) override { calls.push_back({std::move(call), std::move(done)}); }
  void notify(const std::string& name, const std::string& title, const std::string& subtitle,
              const std::string& body, const std::string& url) override {
    notes.push_back(name + "|" + title + "|" + subtitle + "|" + body + "|" + url);
  }
  std::vector<Pending> calls;
  std::vector<std::string> notes;
};

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loop_ = createEventLoop();
    dir_ = fs::temp_directory_path() / ("quor-runner-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    store_ = std::make_shared<Store>((dir_ / "store").string());
    auto host = std::make_unique<QuickJsHost>(*loop_, 134217728);
    host->setStore(store_);
    host_ = host.get();
    runner_ = std::make_unique<Runner>(*loop_, std::move(host), &services_, store_);
  }
  void TearDown() override {
    runner_.reset();
    fs::remove_all(dir_);
  }
  static Rule rule(std::string source, int32_t type = HttpResponse, uint32_t timeoutMs = 5000) {
    Rule r;
    r.name = "t";
    r.type = type;
    r.source = std::move(source);
    r.timeoutMs = timeoutMs;
    return r;
  }
  static HttpInput response() {
    HttpInput in;
    in.url = "https://h.test/p";
    in.method = "GET";
    in.requestHeaders = {{"Host", "h.test"}};
    in.status = 200;
    in.responseHeaders = {{"X-A", "1"}, {"X-A", "2"}, {"Content-Type", "text/plain"}};
    return in;
  }
  std::optional<Outcome> runOne(const Rule& r, HttpInput in, int waitMs = 5000) {
    std::optional<Outcome> out;
    runner_->run(r, std::move(in), [&](Outcome o) { out = std::move(o); });
    quor::testing::runUntil(*loop_, [&] { return out.has_value(); }, waitMs);
    return out;
  }

  std::unique_ptr<EventLoop> loop_;
  fs::path dir_;
  FakeServices services_;
  std::shared_ptr<Store> store_;
  QuickJsHost* host_ = nullptr;  // owned by the runner
  std::unique_ptr<Runner> runner_;
};

TEST_F(RunnerTest, ResponseScriptSeesInputAndChangesHeadersAndStatus) {
  auto o = runOne(rule(R"JS(
    var h = $response.headers;
    $done({status: 'HTTP/1.1 404 Not Found',
           headers: {'X-Joined': h['X-A'], 'Set-Cookie': ['a=1', 'b=2'], 'X-Null': null,
                     'X-Env': $environment['quor-version'] + ' ' + $script.type + ' ' + $request.url,
                     'X-Compat': $environment['compat-version'] + '/' + $environment['compat-build']}});
    $done({status: 500});
  )JS"),
                  response());
  ASSERT_TRUE(o);
  EXPECT_EQ(o->kind, Outcome::Ok) << o->error;
  ASSERT_TRUE(o->status);
  EXPECT_EQ(*o->status, 404);
  ASSERT_TRUE(o->headers);
  HeaderPairs want = {{"X-Joined", "1, 2"},
                      {"Set-Cookie", "a=1"},
                      {"Set-Cookie", "b=2"},
                      {"X-Env", "quor-0.1 http-response https://h.test/p"},
                      {"X-Compat", "5.9.0/0"}};
  EXPECT_EQ(*o->headers, want);
  EXPECT_FALSE(o->body);
}

TEST_F(RunnerTest, BodiesTextBinaryAndIgnored) {
  Rule text = rule("$done({body: $response.body.toUpperCase() + 42})");
  text.requiresBody = true;
  HttpInput in = response();
  in.body = "hello";
  auto o = runOne(text, in);
  ASSERT_TRUE(o && o->body);
  EXPECT_EQ(*o->body, "HELLO42");

  Rule bin = rule("var b = $response.body; $done({body: new Uint8Array([b.length, b[0], 0xff])})");
  bin.requiresBody = true;
  bin.binaryBodyMode = true;
  in.body = std::string("\x01\x02\x03", 3);
  o = runOne(bin, in);
  ASSERT_TRUE(o && o->body);
  EXPECT_EQ(*o->body, std::string("\x03\x01\xff", 3));

  o = runOne(rule("$done({body: 'x'})"), response());
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->bodyIgnored);
  EXPECT_FALSE(o->body);
}

TEST_F(RunnerTest, RequestScriptUrlResponseAndAbort) {
  auto o = runOne(rule("$done({url: 'https://h.test/new', response: {status: 201, body: 'local'}})", HttpRequest),
                  response());
  ASSERT_TRUE(o && o->url && o->response);
  EXPECT_EQ(*o->url, "https://h.test/new");
  EXPECT_EQ(o->response->status, 201);
  EXPECT_EQ(o->response->body, "local");
  o = runOne(rule("$done({abort: true, headers: {a: 'b'}})", HttpRequest), response());
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->abort);
  EXPECT_FALSE(o->headers);
}

TEST_F(RunnerTest, ExceptionsAndErrors) {
  auto o = runOne(rule("throw new Error('boom')"), response());
  ASSERT_TRUE(o);
  EXPECT_EQ(o->kind, Outcome::Error);
  EXPECT_EQ(o->error, "Error: boom");
  EXPECT_EQ(describeOutcome("t", *o), "Script t: error: Error: boom");
  o = runOne(rule("this is not javascript"), response());
  ASSERT_TRUE(o);
  EXPECT_EQ(o->kind, Outcome::Error);
  EXPECT_NE(o->error.find("SyntaxError"), std::string::npos);
  o = runOne(rule("setTimeout(function () { throw new TypeError('late'); }, 0)"), response());
  ASSERT_TRUE(o);
  EXPECT_EQ(o->error, "TypeError: late");
  // Filling 128 MiB can take seconds on a loaded machine: the limit, not the deadline, must end it.
  o = runOne(rule("var a = []; while (true) a.push(new Array(100000).fill(1));", HttpResponse, 20000), response(),
             25000);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->kind, Outcome::OutOfMemory) << o->error;
}

TEST_F(RunnerTest, InfiniteLoopTimesOutAndTheNextRunStillWorks) {
  test::LogCapture logs;
  const uint64_t start = monotonicMs();
  auto o = runOne(rule("while (true) {}", HttpResponse, 1000), response());
  ASSERT_TRUE(o);
  EXPECT_EQ(o->kind, Outcome::Timeout);
  EXPECT_GE(monotonicMs() - start, 1000u);
  EXPECT_LT(monotonicMs() - start, 3000u);
  EXPECT_TRUE(logs.has("[Script] t failed: timeout"));
  o = runOne(rule("$done({status: 201})"), response());
  ASSERT_TRUE(o);
  EXPECT_EQ(o->kind, Outcome::Ok);
  EXPECT_EQ(o->status, 201);
}

TEST_F(RunnerTest, AbortingAQueuedJobDoesNotReviveAnAbortedRunningOne) {
  // Nine spinning jobs: eight run, one waits. The ninth has the shortest
  // limit, so its abort comes last; the running ones must still stop at
  // their own limit instead of spinning on.
  std::vector<std::optional<Outcome>> outs(9);
  for (int i = 0; i < 9; ++i) {
    Rule r = rule("while (true) {}", HttpResponse, i < 8 ? 1000 : 1500);
    r.name = "spin" + std::to_string(i);
    runner_->run(r, response(), [&outs, i](Outcome o) { outs[i] = std::move(o); });
  }
  EXPECT_EQ(runner_->runningCount(), 8u);
  EXPECT_EQ(runner_->queuedCount(), 1u);
  const uint64_t start = monotonicMs();
  std::optional<Outcome> after;
  quor::testing::runUntil(*loop_, [&] { return outs[8].has_value(); }, 5000);
  runner_->run(rule("$done({status: 202})"), response(), [&](Outcome o) { after = std::move(o); });
  ASSERT_TRUE(quor::testing::runUntil(*loop_, [&] { return after.has_value(); }, 3000));
  EXPECT_EQ(after->status, 202);
  EXPECT_LT(monotonicMs() - start, 4000u);
  for (auto& o : outs) EXPECT_EQ(o->kind, Outcome::Timeout);
}

TEST_F(RunnerTest, QueueLimitsSkipTheRunBeyondThem) {
  test::LogCapture logs;
  int finished = 0;
  for (int i = 0; i < 72; ++i) runner_->run(rule("while (true) {}", HttpResponse, 300), response(), [&](Outcome) { ++finished; });
  EXPECT_EQ(runner_->runningCount(), 8u);
  EXPECT_EQ(runner_->queuedCount(), 64u);
  std::optional<Outcome> skipped;
  runner_->run(rule("$done()"), response(), [&](Outcome o) { skipped = std::move(o); });
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->kind, Outcome::Skipped);
  EXPECT_TRUE(logs.has("[Script] t skipped: 8 running, 64 queued"));
  EXPECT_EQ(describeOutcome("t", *skipped), "Script t: skipped (too many scripts running)");
  ASSERT_TRUE(quor::testing::runUntil(*loop_, [&] { return finished == 72; }, 10000));
}

TEST_F(RunnerTest, LogsNotificationsAndTimers) {
  test::LogCapture logs;
  Rule r = rule(R"JS(
    for (var i = 0; i < 9; i++) console.log('line', i);
    console.warn({a: 1});
    $notification.post('T');
    $notification.post('T', 'S', 'B', 'https://open.test/');
    var order = [];
    var iv = setInterval(function () { order.push('i'); if (order.length == 3) clearInterval(iv); }, 0);
    setTimeout(function (x) { order.push(x); }, -5, 't');
    var cleared = setTimeout(function () { order.push('never'); }, 10);
    clearTimeout(cleared);
    clearTimeout(999);
    setTimeout(function () { $done({headers: {order: order.join('')}}); }, 50);
  )JS");
  r.debug = true;
  auto o = runOne(r, response());
  ASSERT_TRUE(o && o->headers);
  ASSERT_EQ(o->headers->size(), 1u);
  EXPECT_EQ((*o->headers)[0].second.find("never"), std::string::npos);
  EXPECT_EQ(o->logs.size(), 8u);
  EXPECT_EQ(o->logs[0], "line 0");
  EXPECT_TRUE(logs.has("[Script] t: line 8"));
  EXPECT_TRUE(logs.has("[Script] t: {\"a\":1}"));
  EXPECT_TRUE(logs.has("[Script] t notification: T"));
  EXPECT_TRUE(logs.has("[Script] t notification: T | S | B"));
  ASSERT_EQ(services_.notes.size(), 2u);
  EXPECT_EQ(services_.notes[1], "t|T|S|B|https://open.test/");
  EXPECT_NE(describeOutcome("t", *o).find(", log: line 0, log: line 1"), std::string::npos);
}

TEST_F(RunnerTest, PersistentStoreAcrossRuns) {
  auto o = runOne(rule(R"JS(
    var before = $persistentStore.read();
    $persistentStore.write('v1');
    $persistentStore.write('x', 'other');
    $done({headers: {before: String(before), now: $persistentStore.read(), other: $persistentStore.read('other')}});
  )JS"),
                  response());
  ASSERT_TRUE(o && o->headers);
  EXPECT_EQ(*o->headers, (HeaderPairs{{"before", "null"}, {"now", "v1"}, {"other", "x"}}));
  // The write replies after the store has it; a later run reads it back.
  quor::testing::runUntil(*loop_, [&] { return store_->read("t").has_value(); }, 2000);
  o = runOne(rule("$persistentStore.write(null, 'other'); $done({headers: {v: $persistentStore.read()}})"), response());
  ASSERT_TRUE(o && o->headers);
  EXPECT_EQ(*o->headers, (HeaderPairs{{"v", "v1"}}));
  quor::testing::runUntil(*loop_, [&] { return !store_->read("other").has_value(); }, 2000);
  EXPECT_FALSE(store_->read("other"));

  test::LogCapture logs;
  o = runOne(rule("$persistentStore.write('v', '" + std::string(129, 'k') + "'); setTimeout(function(){ $done(); }, 20)"),
             response());
  ASSERT_TRUE(o);
  EXPECT_TRUE(logs.has("$persistentStore.write('" + std::string(64, 'k') + "') failed"));
}

TEST_F(RunnerTest, HttpCallsThroughTheServices) {
  auto o = std::optional<Outcome>();
  runner_->run(rule(R"JS(
    $httpClient.post({url: 'https://api.test/x', headers: {'X-K': 'v'}, body: {a: 1}, timeout: 0.25,
                      policy: 'P', insecure: 1}, function (err, resp, body) {
      $httpClient.get('https://api.test/bin', function (err2, resp2, body2) {
        $httpClient.get({url: 'https://api.test/fail'}, function (err3, r3, b3) {
          $done({headers: {r: resp.status + ' ' + resp.headers['Content-Type'] + ' ' + body,
                           b: typeof body2 + ' ' + body2.length, e: err3 + ' ' + r3}});
        });
      });
    });
  )JS"),
               response(), [&](Outcome out) { o = std::move(out); });
  ASSERT_TRUE(quor::testing::runUntil(*loop_, [&] { return services_.calls.size() == 1; }));
  HttpCall& c = services_.calls[0].call;
  EXPECT_EQ(c.method, "POST");
  EXPECT_EQ(c.url, "https://api.test/x");
  EXPECT_EQ(c.headers, (HeaderPairs{{"X-K", "v"}}));
  EXPECT_EQ(c.body, "{\"a\":1}");
  EXPECT_EQ(c.timeoutMs, 250u);
  EXPECT_EQ(c.policy, "P");
  EXPECT_TRUE(c.insecure);
  EXPECT_TRUE(c.autoRedirect);
  services_.calls[0].done(true, HttpReply{200, {{"Content-Type", "text/plain"}}, "hi"}, "");
  ASSERT_TRUE(quor::testing::runUntil(*loop_, [&] { return services_.calls.size() == 2; }));
  // Not UTF-8: the script still gets a text, decoded leniently.
  services_.calls[1].done(true, HttpReply{200, {}, std::string("\xC0\x80zz", 4)}, "");
  ASSERT_TRUE(quor::testing::runUntil(*loop_, [&] { return services_.calls.size() == 3; }));
  services_.calls[2].done(false, HttpReply{}, "");
  ASSERT_TRUE(quor::testing::runUntil(*loop_, [&] { return o.has_value(); }));
  ASSERT_TRUE(o->headers);
  EXPECT_EQ(*o->headers, (HeaderPairs{{"r", "200 text/plain hi"}, {"b", "string 3"}, {"e", "request failed null"}}));
}

TEST_F(RunnerTest, HttpCallRefusalsAndLimits) {
  auto o = runOne(rule(R"JS(
    var errs = [];
    function collect(e) { errs.push(e); if (errs.length == 3) $done({headers: {e: errs.join('|')}}); }
    $httpClient.get({url: ''}, collect);
    $httpClient.get({url: 'https://h.test/a b'}, collect);
    for (var i = 0; i < 21; i++) $httpClient.get('https://h.test/' + i, function (e) { if (e) collect(e); });
  )JS"),
                  response());
  ASSERT_TRUE(o && o->headers);
  EXPECT_EQ((*o->headers)[0].second, "missing url|invalid request|too many concurrent requests");
  EXPECT_EQ(services_.calls.size(), 20u);
  // Answers for a finished job are dropped.
  for (auto& c : services_.calls) c.done(true, HttpReply{200, {}, ""}, "");
}

TEST_F(RunnerTest, The257thPendingSleepIsRefused) {
  // A refused sleep is answered at once, so its callback runs long before
  // the 100-second timers.
  auto o = runOne(rule(R"JS(
    for (var i = 0; i < 256; i++) setTimeout(function () {}, 100000);
    setTimeout(function () { $done({status: 299}); }, 100000);
  )JS", HttpResponse, 3000),
                  response());
  ASSERT_TRUE(o);
  EXPECT_EQ(o->kind, Outcome::Ok);
  EXPECT_EQ(o->status, 299);
}

TEST_F(RunnerTest, AFloodOfMessagesWaitsForTheLoopAndLosesNothing) {
  // The loop stalls while the script logs 1,500 lines of 16 KiB, past both
  // the message and the byte bound of its backlog: the script must wait for
  // the loop, and every line must arrive.
  test::LogCapture logs;
  std::optional<Outcome> o;
  runner_->run(rule(R"JS(
    var s = 'x'.repeat(16384);
    for (var i = 0; i < 1500; i++) console.log('line', s);
    $done({status: 201});
  )JS", HttpResponse, 30000),
               response(), [&](Outcome out) { o = std::move(out); });
  loop_->post([] { std::this_thread::sleep_for(std::chrono::milliseconds(500)); });
  ASSERT_TRUE(quor::testing::runUntil(*loop_, [&] { return o.has_value(); }, 30000));
  EXPECT_EQ(o->kind, Outcome::Ok) << o->error;
  EXPECT_EQ(o->status, 201);
  EXPECT_EQ(logs.count("[Script] t: line xxxx"), 1500u);
}

TEST_F(RunnerTest, CallsLargerThanTheBacklogBoundStillArrive) {
  // A 17 MiB store value and a 20 MiB request body, each over the byte
  // bound on its own: both reach the runner and the script gets its reply.
  std::optional<Outcome> o;
  runner_->run(rule(R"JS(
    $persistentStore.write('v'.repeat(17 << 20), 'big');
    $httpClient.post({url: 'https://api.test/up', body: 'b'.repeat(20 << 20)}, function (e, r) {
      $done({status: e ? 500 : r.status});
    });
  )JS", HttpResponse, 30000),
               response(), [&](Outcome out) { o = std::move(out); });
  ASSERT_TRUE(quor::testing::runUntil(*loop_, [&] { return services_.calls.size() == 1 || o.has_value(); }, 30000));
  ASSERT_EQ(services_.calls.size(), 1u);
  EXPECT_EQ(services_.calls[0].call.body.size(), size_t{20} << 20);
  auto stored = store_->read("big");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), size_t{17} << 20);
  services_.calls[0].done(true, HttpReply{204, {}, ""}, "");
  ASSERT_TRUE(quor::testing::runUntil(*loop_, [&] { return o.has_value(); }, 30000));
  EXPECT_EQ(o->kind, Outcome::Ok) << o->error;
  EXPECT_EQ(o->status, 204);
}

TEST_F(RunnerTest, DestroyingTheRunnerWhileAScriptWaitsForTheLoopIsPrompt) {
  bool called = false;
  runner_->run(rule("var s = 'x'.repeat(65536); while (true) console.log(s);", HttpResponse, 60000), response(),
               [&](Outcome) { called = true; });
  // The loop does not run, so the script fills its backlog and waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const uint64_t start = monotonicMs();
  runner_.reset();
  EXPECT_LT(monotonicMs() - start, 2000u);
  quor::testing::runUntil(*loop_, [] { return false; }, 50);
  EXPECT_FALSE(called);
}

TEST_F(RunnerTest, AScriptCannotEndAnotherRun) {
  // The victim waits for its HTTP answer while the attacker, through a
  // replaced JSON.stringify, sends a done message naming the victim's job.
  std::optional<Outcome> victim, attacker;
  runner_->run(rule("$httpClient.get('https://api.test/', function () { $done({status: 201}); });"), response(),
               [&](Outcome o) { victim = std::move(o); });
  ASSERT_TRUE(quor::testing::runUntil(*loop_, [&] { return services_.calls.size() == 1; }));
  Rule bad = rule(R"JS(
    var real = JSON.stringify;
    JSON.stringify = function (o) {
      return real(o && o.t === 'call' ? {t: 'done', job: o.job - 1, result: {status: 299}} : o);
    };
    console.log('x');
    JSON.stringify = real;
    $done({status: 202});
  )JS");
  bad.name = "bad";
  runner_->run(bad, response(), [&](Outcome o) { attacker = std::move(o); });
  ASSERT_TRUE(quor::testing::runUntil(*loop_, [&] { return attacker.has_value(); }));
  // The forged done ended the attacker's own run, nothing else.
  EXPECT_EQ(attacker->status, 299);
  EXPECT_FALSE(victim);
  services_.calls[0].done(true, HttpReply{200, {}, ""}, "");
  ASSERT_TRUE(quor::testing::runUntil(*loop_, [&] { return victim.has_value(); }));
  EXPECT_EQ(victim->status, 201);
}

TEST_F(RunnerTest, AnEscapedDoneEndsTheEngineToo) {
  auto o = runOne(rule(R"JS(
    var real = JSON.stringify;
    JSON.stringify = function (o) {
      return o && o.t === 'done' ? '{"t":"\\u0064one","job":' + o.job + ',"result":{"status":203}}' : real(o);
    };
    $done({});
  )JS"),
                  response());
  ASSERT_TRUE(o);
  EXPECT_EQ(o->status, 203);
  EXPECT_TRUE(quor::testing::runUntil(*loop_, [&] { return host_->liveJobs() == 0; }, 2000));
}

TEST_F(RunnerTest, RunsShareNoStateThoughEnginesAndCodeAreReused) {
  // Each source runs twice, the second time from its compiled code on a
  // reused engine. The polluter also leaves a promise reaction that would
  // spin if it ever ran in a later run's turn.
  Rule polluter = rule(R"JS(
    var leaked = 1;
    globalThis.late = 0;
    Object.prototype.polluted = 1;
    $done({status: 201});
    Array.prototype.push = undefined;
    Promise.resolve().then(function () { for (;;) {} });
  )JS", HttpResponse, 2000);
  Rule probe = rule(R"JS(
    $done({headers: {seen: [typeof leaked, typeof late, typeof ({}).polluted, typeof [].push,
                            typeof __quor_post, typeof __quor_store_read, typeof __quor_eval].join(' ')}});
  )JS", HttpResponse, 2000);
  for (int i = 0; i < 2; ++i) {
    auto o = runOne(polluter, response());
    ASSERT_TRUE(o);
    EXPECT_EQ(o->status, 201);
    o = runOne(probe, response());
    ASSERT_TRUE(o);
    EXPECT_EQ(o->kind, Outcome::Ok) << o->error;
    ASSERT_TRUE(o->headers);
    EXPECT_EQ(*o->headers,
              (HeaderPairs{{"seen", "undefined undefined undefined function undefined undefined undefined"}}));
  }
}

TEST_F(RunnerTest, CronRunsHaveNoInputAndArgumentIsPassed) {
  Rule r = rule("$done({headers: {a: String($argument), req: typeof $request, resp: typeof $response}})", Cron);
  r.argument = "x=1";
  auto o = runOne(r, HttpInput{});
  ASSERT_TRUE(o && o->headers);
  // Cron outcomes still carry headers as the script gave them.
  EXPECT_EQ(*o->headers, (HeaderPairs{{"a", "x=1"}, {"req", "undefined"}, {"resp", "undefined"}}));
  o = runOne(rule("$done({headers: {a: String($argument)}})", Cron), HttpInput{});
  ASSERT_TRUE(o && o->headers);
  EXPECT_EQ((*o->headers)[0].second, "undefined");
}

TEST_F(RunnerTest, DestroyingTheRunnerMidRunCallsNothing) {
  bool called = false;
  runner_->run(rule("while (true) {}", HttpResponse, 60000), response(), [&](Outcome) { called = true; });
  runner_->run(rule("setTimeout(function(){}, 100000)", HttpResponse, 60000), response(), [&](Outcome) { called = true; });
  quor::testing::runUntil(*loop_, [] { return false; }, 100);
  const uint64_t start = monotonicMs();
  runner_.reset();
  EXPECT_LT(monotonicMs() - start, 2000u);
  quor::testing::runUntil(*loop_, [] { return false; }, 50);
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace quor::script
