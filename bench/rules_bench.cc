// Rule-set load time and lookups per second: the real direct.list, a
// generated 300,000-line set of mixed kinds and a 1,000-line set of the same
// mix. Targets are only matched, never contacted. The last line is the ratio
// of lookups per second at 300,000 lines to those at 1,000.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "rules/rule_set.h"

using namespace quor;
using Clock = std::chrono::steady_clock;

namespace {

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Query {
  Endpoint target;
  std::string name;
};

std::string label(std::mt19937& rng, int n) {
  static const char a[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(a[rng() % 36]);
  return s;
}

// Lines of every kind a set indexes, in a fixed proportion.
std::string generate(size_t lines, std::vector<Query>& queries, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string text;
  text.reserve(lines * 32);
  for (size_t i = 0; i < lines; ++i) {
    std::string host = label(rng, 4 + rng() % 8) + "." + label(rng, 3 + rng() % 6) + ".test";
    uint32_t pick = rng() % 100;
    if (pick < 35) {
      text += "DOMAIN-SUFFIX," + host + "\n";
      if (i % 7 == 0) queries.push_back({Endpoint::fromHost("www." + host, 443), ""});
    } else if (pick < 60) {
      text += "DOMAIN," + host + "\n";
      if (i % 7 == 0) queries.push_back({Endpoint::fromHost(host, 443), ""});
    } else if (pick < 70) {
      text += "." + host + "\n";
    } else if (pick < 72) {
      text += "DOMAIN-KEYWORD," + label(rng, 10) + "\n";
    } else if (pick < 88) {
      // First octets 1..126 only, so the misses below (198.51.100.0/24) stay misses.
      uint32_t a = (1 + rng() % 126) << 24 | (rng() & 0xFFFFFF);
      int len = 12 + rng() % 21;
      char buf[64];
      std::snprintf(buf, sizeof buf, "IP-CIDR,%u.%u.%u.%u/%d,no-resolve\n", a >> 24, (a >> 16) & 255, (a >> 8) & 255,
                    a & 255, len);
      text += buf;
      if (i % 7 == 0) {
        std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
        queries.push_back({Endpoint::fromIp(buf, 443, false), ""});
      }
    } else if (pick < 95) {
      char buf[80];
      std::snprintf(buf, sizeof buf, "IP-CIDR6,2001:db8:%x:%x::/%d\n", unsigned(rng() & 0xffff), unsigned(rng() & 0xffff),
                    32 + int(rng() % 65));
      text += buf;
    } else if (pick < 98) {
      text += "IP-ASN," + std::to_string(1 + rng() % 400000) + "\n";
    } else {
      text += "PROCESS-NAME," + label(rng, 8) + ".exe\n";
    }
  }
  // As many misses as hits: names and addresses no line covers.
  size_t hits = queries.size();
  for (size_t i = 0; i < hits; ++i) {
    if (i % 3 == 0)
      queries.push_back({Endpoint::fromIp("198.51.100." + std::to_string(rng() % 256), 443, false), ""});
    else
      queries.push_back({Endpoint::fromHost(label(rng, 9) + ".miss.example", 443), ""});
  }
  std::shuffle(queries.begin(), queries.end(), rng);
  return text;
}

// Lookups per second over at least half a second of matching.
double lookupsPerSecond(const RuleSet& set, const std::vector<Query>& queries, size_t& matched, size_t& n) {
  ProcessCtx ctx;
  n = 0;
  matched = 0;
  auto start = Clock::now();
  do {
    for (const Query& q : queries) {
      matched += set.match(q.target, ctx, 0);
      ++n;
    }
  } while (secondsSince(start) < 0.5);
  return n / secondsSince(start);
}

double run(const char* title, RuleSet& set, const std::vector<Query>& queries, double loadSeconds) {
  size_t matched = 0, n = 0;
  double lps = lookupsPerSecond(set, queries, matched, n);
  std::printf("%-26s lines=%-7llu load=%7.1f ms  lookups/s=%11.0f  (hits %.0f%%)\n", title,
              static_cast<unsigned long long>(set.lineCount()), loadSeconds * 1000, lps,
              n ? 100.0 * double(matched) / double(n) : 0.0);
  return lps;
}

}  // namespace

int main(int argc, char** argv) {
  std::string real = argc > 1 ? argv[1] : "/work/shared/data/rulesets/direct.list";
  {
    RuleSet set;
    auto t = Clock::now();
    if (set.openFile(real)) {
      double load = secondsSince(t);
      std::vector<Query> q;
      std::ifstream in(real);
      std::string line;
      std::mt19937 rng(3);
      for (size_t i = 0; std::getline(in, line); ++i) {
        if (i % 50 != 0) continue;
        size_t c = line.find(',');
        if (c == std::string::npos) continue;
        q.push_back({Endpoint::fromHost("x." + line.substr(c + 1), 443), ""});
        q.push_back({Endpoint::fromHost(label(rng, 10) + ".miss.example", 443), ""});
      }
      run("direct.list", set, q, load);
    } else {
      std::printf("direct.list: cannot read %s\n", real.c_str());
    }
  }

  std::vector<Query> qBig, qSmall;
  std::string big = generate(300000, qBig, 1);
  std::string small = generate(1000, qSmall, 2);
  RuleSet bigSet, smallSet;
  auto t = Clock::now();
  bigSet.loadText("generated-300000", std::move(big));
  double bigLoad = secondsSince(t);
  t = Clock::now();
  smallSet.loadText("generated-1000", std::move(small));
  double smallLoad = secondsSince(t);
  // Same query count on both so the loop overhead is alike.
  qBig.resize(qSmall.size() * 20 < qBig.size() ? qSmall.size() * 20 : qBig.size());
  // Alternate the two a few times and keep each one's best, so a noisy
  // neighbour on the machine does not decide the ratio.
  double lpsBig = 0, lpsSmall = 0;
  for (int round = 0; round < 3; ++round) {
    size_t m = 0, n = 0;
    lpsBig = std::max(lpsBig, lookupsPerSecond(bigSet, qBig, m, n));
    lpsSmall = std::max(lpsSmall, lookupsPerSecond(smallSet, qSmall, m, n));
  }
  run("generated 300,000 mixed", bigSet, qBig, bigLoad);
  run("generated 1,000 mixed", smallSet, qSmall, smallLoad);
  std::printf("best of 3 rounds: 300,000 lines %.0f lookups/s, 1,000 lines %.0f lookups/s\n", lpsBig, lpsSmall);
  std::printf("ratio lookups/s 300000 vs 1000: %.2f\n", lpsBig / lpsSmall);
  return 0;
}
