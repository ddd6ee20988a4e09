// The mutation loop behind every fuzz target when libFuzzer is not there:
// replays the seed corpus, then mutates seeds and earlier inputs for a time
// budget. A sanitizer report ends the process; the input that caused it is
// written beside the working folder as crash-<target>-<n> first.
//
//   <target> [-seconds=N] [-seed=S] [-max_len=N] [-verbose] corpus-dir-or-file...
// The targets' log lines are off unless -verbose is given.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> gCurrent;
std::string gName = "fuzz";

void saveCurrent() {
  std::string path = "crash-" + gName + "-" + std::to_string(getpid());
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(gCurrent.data(), 1, gCurrent.size(), f);
    std::fclose(f);
    std::fprintf(stderr, "fuzz: input that failed written to %s (%zu bytes)\n", path.c_str(), gCurrent.size());
  }
}

void onFatalSignal(int sig) {
  saveCurrent();
  signal(sig, SIG_DFL);
  raise(sig);
}

void runOne(const std::vector<uint8_t>& input) {
  gCurrent = input;
  LLVMFuzzerTestOneInput(gCurrent.data(), gCurrent.size());
}

std::vector<uint8_t> readWhole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Values that sit on length and sign boundaries.
constexpr uint8_t kInteresting[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x07, 0x0a, 0x0d, 0x10, 0x20,
                                    0x2c, 0x3a, 0x3d, 0x40, 0x7f, 0x80, 0x81, 0xc0, 0xfe, 0xff};

class Mutator {
 public:
  Mutator(uint64_t seed, size_t maxLen) : rng_(seed), maxLen_(maxLen) {}

  void mutate(std::vector<uint8_t>& d, const std::vector<std::vector<uint8_t>>& pool) {
    int rounds = 1 + int(pick(8));
    for (int i = 0; i < rounds; ++i) step(d, pool);
    if (d.size() > maxLen_) d.resize(maxLen_);
  }

 private:
  size_t pick(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  void step(std::vector<uint8_t>& d, const std::vector<std::vector<uint8_t>>& pool) {
    switch (pick(9)) {
      case 0:  // flip a bit
        if (!d.empty()) d[pick(d.size())] ^= uint8_t(1u << pick(8));
        break;
      case 1:  // a random byte
        if (!d.empty()) d[pick(d.size())] = uint8_t(pick(256));
        break;
      case 2:  // an interesting byte
        if (!d.empty()) d[pick(d.size())] = kInteresting[pick(sizeof kInteresting)];
        break;
      case 3:  // insert bytes
        if (d.size() < maxLen_) {
          size_t at = pick(d.size() + 1), n = 1 + pick(8);
          d.insert(d.begin() + long(at), n, uint8_t(pick(256)));
        }
        break;
      case 4:  // erase a range
        if (!d.empty()) {
          size_t at = pick(d.size()), n = 1 + pick(std::min<size_t>(16, d.size() - at));
          d.erase(d.begin() + long(at), d.begin() + long(at + n));
        }
        break;
      case 5:  // repeat a range
        if (!d.empty() && d.size() < maxLen_) {
          size_t at = pick(d.size()), n = 1 + pick(std::min<size_t>(64, d.size() - at));
          std::vector<uint8_t> part(d.begin() + long(at), d.begin() + long(at + n));
          d.insert(d.begin() + long(pick(d.size() + 1)), part.begin(), part.end());
        }
        break;
      case 6:  // a big-endian 16-bit boundary value (lengths, ports)
        if (d.size() >= 2) {
          static const uint16_t v[] = {0, 1, 0x7f, 0x80, 0xff, 0x100, 0x3fff, 0x4000, 0x7fff, 0x8000, 0xffff};
          size_t at = pick(d.size() - 1);
          uint16_t x = v[pick(sizeof v / sizeof v[0])];
          d[at] = uint8_t(x >> 8);
          d[at + 1] = uint8_t(x);
        }
        break;
      case 7:  // splice in part of another input
        if (!pool.empty()) {
          const auto& o = pool[pick(pool.size())];
          if (!o.empty()) {
            size_t from = pick(o.size()), n = 1 + pick(o.size() - from);
            size_t at = pick(d.size() + 1);
            d.insert(d.begin() + long(at), o.begin() + long(from), o.begin() + long(from + n));
          }
        }
        break;
      default:  // cut the end off
        if (!d.empty()) d.resize(pick(d.size()));
        break;
    }
  }

  std::mt19937_64 rng_;
  size_t maxLen_;
};

}  // namespace

int main(int argc, char** argv) {
  double seconds = 0;
  uint64_t seed = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
  size_t maxLen = 65536;
  bool verbose = false;
  std::vector<std::vector<uint8_t>> seeds;
  gName = fs::path(argv[0]).filename().string();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("-seconds=", 0) == 0) {
      seconds = std::atof(a.c_str() + 9);
    } else if (a.rfind("-seed=", 0) == 0) {
      seed = std::strtoull(a.c_str() + 6, nullptr, 10);
    } else if (a == "-verbose") {
      verbose = true;
    } else if (a.rfind("-max_len=", 0) == 0) {
      maxLen = std::strtoull(a.c_str() + 9, nullptr, 10);
    } else if (fs::is_directory(a)) {
      for (const auto& e : fs::recursive_directory_iterator(a))
        if (e.is_regular_file()) seeds.push_back(readWhole(e.path()));
    } else if (fs::is_regular_file(a)) {
      seeds.push_back(readWhole(a));
    } else {
      std::fprintf(stderr, "fuzz: no such corpus or option: %s\n", a.c_str());
      return 2;
    }
  }
  if (!verbose) spdlog::set_level(spdlog::level::off);
  if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(saveCurrent);
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGABRT, SIGILL}) signal(s, onFatalSignal);

  runOne({});
  for (const auto& s : seeds) runOne(s);
  uint64_t runs = seeds.size() + 1;
  if (seconds > 0) {
    std::vector<std::vector<uint8_t>> pool = seeds;
    if (pool.empty()) pool.push_back({});
    Mutator m(seed, maxLen);
    std::mt19937_64 pickRng(seed ^ 0x9e3779b97f4a7c15ull);
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      for (int batch = 0; batch < 64; ++batch) {
        std::vector<uint8_t> d = pool[pickRng() % pool.size()];
        m.mutate(d, pool);
        runOne(d);
        ++runs;
        // Keep a bounded, changing set of mutants to build on: without
        // coverage feedback this still walks away from the seeds.
        if (pickRng() % 16 == 0) {
          if (pool.size() < seeds.size() + 256) pool.push_back(std::move(d));
          else pool[seeds.size() + pickRng() % 256] = std::move(d);
        }
      }
    }
  }
  std::fprintf(stderr, "fuzz %s: %llu runs, %zu seeds, seed %llu\n", gName.c_str(), (unsigned long long)runs,
               seeds.size(), (unsigned long long)seed);
  return 0;
}
