// Script runs per second for a trivial http-response script on the QuickJS
// host, and the latency one run adds to a request (acceptance to outcome).
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "core/event_loop.h"
#include "core/monotonic_clock.h"
#include "script/quickjs_host.h"
#include "script/runner.h"

using namespace quor;
using namespace quor::script;

namespace {

constexpr int kSequential = 2000;
constexpr int kConcurrent = 4000;

HttpInput input() {
  HttpInput in;
  in.url = "https://bench.test/item?id=1";
  in.method = "GET";
  in.requestHeaders = {{"Host", "bench.test"}, {"User-Agent", "bench"}, {"Accept", "*/*"}};
  in.status = 200;
  in.responseHeaders = {{"Content-Type", "application/json"}, {"Content-Length", "2"}, {"Server", "nginx"}};
  return in;
}

}  // namespace

int main() {
  auto loop = createEventLoop();
  Runner runner(*loop, std::make_unique<QuickJsHost>(*loop, 134217728), nullptr, nullptr);
  Rule rule;
  rule.name = "bench";
  rule.type = HttpResponse;
  rule.source = "var h = $response.headers; h['X-Script'] = 'yes'; $done({headers: h});";

  // One at a time: the added latency of a request whose response is scripted.
  std::vector<uint64_t> latencyUs;
  int done = 0;
  std::function<void()> next = [&] {
    if (done == kSequential) {
      loop->stop();
      return;
    }
    const uint64_t t0 = monotonicNs();
    runner.run(rule, input(), [&, t0](Outcome o) {
      if (o.kind != Outcome::Ok || !o.headers) std::fprintf(stderr, "run failed: %s\n", o.error.c_str());
      latencyUs.push_back((monotonicNs() - t0) / 1000);
      ++done;
      next();
    });
  };
  const uint64_t seqStart = monotonicNs();
  loop->post(next);
  loop->run();
  const double seqSecs = static_cast<double>(monotonicNs() - seqStart) / 1e9;

  // Eight in flight, as the runner allows: throughput.
  int finished = 0, started = 0;
  std::function<void()> feed = [&] {
    while (started < kConcurrent && runner.runningCount() < kMaxRunningJobs) {
      ++started;
      runner.run(rule, input(), [&](Outcome) {
        if (++finished == kConcurrent) loop->stop();
        else loop->post(feed);
      });
    }
  };
  const uint64_t conStart = monotonicNs();
  loop->post(feed);
  loop->run();
  const double conSecs = static_cast<double>(monotonicNs() - conStart) / 1e9;

  std::sort(latencyUs.begin(), latencyUs.end());
  auto pct = [&](double p) { return latencyUs[static_cast<size_t>(p * (latencyUs.size() - 1))]; };
  const double seqRate = kSequential / seqSecs;
  const double conRate = kConcurrent / conSecs;
  std::printf("script runs per second, one at a time:  %8.0f\n", seqRate);
  std::printf("script runs per second, 8 in flight:    %8.0f\n", conRate);
  std::printf("added latency per request: median %llu us, p90 %llu us, p99 %llu us\n",
              static_cast<unsigned long long>(pct(0.5)), static_cast<unsigned long long>(pct(0.9)),
              static_cast<unsigned long long>(pct(0.99)));
  std::printf("ratio of 8-in-flight to one-at-a-time throughput: %.2f\n", conRate / seqRate);
  return 0;
}
