// Script runs per second for an http-response script on the QuickJS host,
// the latency one run adds to a request (acceptance to outcome) and the CPU
// a run costs (both threads), for a one-line script and for a 40 KB one.
// The latency is taken back to back and with requests 2 ms apart.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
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

double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Figures {
  double rate = 0;       // runs per second
  double cpuUs = 0;      // CPU microseconds per run
  std::vector<uint64_t> latencyUs;
};

// One run at a time: each request waits for its script. With a gap, the
// next run starts that many milliseconds after the last outcome, as
// requests on a connection come apart; without one, back to back.
Figures sequential(EventLoop& loop, Runner& runner, const Rule& rule, int runs, uint32_t gapMs = 0) {
  Figures f;
  int done = 0;
  std::function<void()> next = [&] {
    if (done == runs) {
      loop.stop();
      return;
    }
    const uint64_t t0 = monotonicNs();
    runner.run(rule, input(), [&, t0](Outcome o) {
      if (o.kind != Outcome::Ok || !o.headers) std::fprintf(stderr, "run failed: %s\n", o.error.c_str());
      f.latencyUs.push_back((monotonicNs() - t0) / 1000);
      ++done;
      if (gapMs) loop.addTimer(gapMs, next);
      else next();
    });
  };
  const uint64_t start = monotonicNs();
  const double cpu0 = cpuSeconds();
  loop.post(next);
  loop.run();
  f.cpuUs = (cpuSeconds() - cpu0) * 1e6 / runs;
  f.rate = runs / (static_cast<double>(monotonicNs() - start) / 1e9 - runs * gapMs / 1e3);
  std::sort(f.latencyUs.begin(), f.latencyUs.end());
  return f;
}

// Eight in flight, as the runner allows: throughput.
Figures concurrent(EventLoop& loop, Runner& runner, const Rule& rule, int runs) {
  Figures f;
  int finished = 0, started = 0;
  std::function<void()> feed = [&] {
    while (started < runs && runner.runningCount() < kMaxRunningJobs) {
      ++started;
      runner.run(rule, input(), [&](Outcome) {
        if (++finished == runs) loop.stop();
        else loop.post(feed);
      });
    }
  };
  const uint64_t start = monotonicNs();
  const double cpu0 = cpuSeconds();
  loop.post(feed);
  loop.run();
  f.cpuUs = (cpuSeconds() - cpu0) * 1e6 / runs;
  f.rate = runs / (static_cast<double>(monotonicNs() - start) / 1e9);
  return f;
}

unsigned long long pct(const Figures& f, double p) {
  return static_cast<unsigned long long>(f.latencyUs[static_cast<size_t>(p * (f.latencyUs.size() - 1))]);
}

// A remote script of some size: many small functions, one of them used.
std::string largeScript() {
  std::string s;
  for (int i = 0; s.size() < 40000; ++i)
    s += "function f" + std::to_string(i) + "(h) { var k = 'X-F" + std::to_string(i) +
         "'; if (h[k] === undefined) h[k] = String(" + std::to_string(i) + " * 2); return h; }\n";
  s += "var h = $response.headers; h['X-Script'] = 'yes'; $done({headers: f0(h)});\n";
  return s;
}

}  // namespace

int main() {
  auto loop = createEventLoop();
  Runner runner(*loop, std::make_unique<QuickJsHost>(*loop, 134217728), nullptr, nullptr);
  Rule small;
  small.name = "bench";
  small.type = HttpResponse;
  small.source = "var h = $response.headers; h['X-Script'] = 'yes'; $done({headers: h});";
  Rule large = small;
  large.source = largeScript();

  sequential(*loop, runner, small, 200);  // warm-up
  const Figures seq = sequential(*loop, runner, small, kSequential);
  const Figures spaced = sequential(*loop, runner, small, kSequential / 2, 2);
  const Figures con = concurrent(*loop, runner, small, kConcurrent);
  const Figures big = sequential(*loop, runner, large, kSequential / 4);

  std::printf("script runs per second, one at a time:  %8.0f  (%.0f us CPU per run)\n", seq.rate, seq.cpuUs);
  std::printf("script runs per second, 8 in flight:    %8.0f  (%.0f us CPU per run)\n", con.rate, con.cpuUs);
  std::printf("added latency per request, back to back: median %llu us, p90 %llu us, p99 %llu us\n", pct(seq, 0.5),
              pct(seq, 0.9), pct(seq, 0.99));
  std::printf("added latency per request, 2 ms apart:  median %llu us, p90 %llu us, p99 %llu us\n", pct(spaced, 0.5),
              pct(spaced, 0.9), pct(spaced, 0.99));
  std::printf("%zu KB script, one at a time:          %8.0f  (%.0f us CPU per run), median %llu us\n",
              large.source.size() / 1000, big.rate, big.cpuUs, pct(big, 0.5));
  std::printf("ratio of 8-in-flight to one-at-a-time throughput: %.2f\n", con.rate / seq.rate);
  return 0;
}
