// AEAD seal/open throughput on 16 KiB chunks per kind, in place and without
// allocation per call, beside `openssl speed -evp` for the same cipher.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <vector>

#include "core/aead.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kChunk = 16384;
constexpr double kSeconds = 1.0;

struct Kind {
  int32_t kind;
  const char* name;
  const char* openssl;  // nullptr: openssl has no EVP cipher for it
};

constexpr Kind kKinds[] = {
    {quor::AeadCipher::Aes128Gcm, "aes-128-gcm", "aes-128-gcm"},
    {quor::AeadCipher::Aes192Gcm, "aes-192-gcm", "aes-192-gcm"},
    {quor::AeadCipher::Aes256Gcm, "aes-256-gcm", "aes-256-gcm"},
    {quor::AeadCipher::ChaCha20Poly1305, "chacha20-poly1305", "chacha20-poly1305"},
    {quor::AeadCipher::XChaCha20Poly1305, "xchacha20-poly1305", nullptr},
};

// Bytes per second of `op` run over 16 KiB chunks for about kSeconds.
template <typename Op>
double measure(Op&& op) {
  for (int i = 0; i < 200; ++i) op();  // warm up
  uint64_t n = 0;
  auto start = Clock::now();
  double elapsed = 0;
  do {
    for (int i = 0; i < 256; ++i) op();
    n += 256;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < kSeconds);
  return static_cast<double>(n * kChunk) / elapsed;
}

// openssl's figure for 16 KiB blocks in bytes per second; 0 when unavailable.
double opensslSpeed(const char* cipher, bool decrypt, const char* env = "") {
  std::string cmd = std::string(env) + "openssl speed -evp " + cipher + (decrypt ? " -decrypt" : "") +
                    " -bytes 16384 -seconds 1 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return 0;
  char line[512];
  std::string last;
  while (fgets(line, sizeof line, p)) {
    if (line[0] != '\n') last = line;
  }
  pclose(p);
  size_t k = last.rfind('k');
  size_t sp = last.find_last_of(" \t", k);
  if (k == std::string::npos || sp == std::string::npos) return 0;
  return std::strtod(last.substr(sp + 1, k - sp - 1).c_str(), nullptr) * 1000.0;
}

}  // namespace

int main() {
  std::printf("%-20s %10s %10s %12s %12s %7s %7s\n", "cipher", "seal MB/s", "open MB/s", "openssl enc", "openssl dec",
              "seal%", "open%");
  std::string summary, notes;
  for (const Kind& k : kKinds) {
    std::vector<uint8_t> key(quor::AeadCipher::keyLength(k.kind), 0x42);
    auto sealer = quor::AeadCipher::create(k.kind, key);
    auto check = quor::AeadCipher::create(k.kind, key);
    if (!sealer || !check) {
      std::printf("%-20s unavailable\n", k.name);
      continue;
    }
    std::vector<uint8_t> buf(kChunk + quor::AeadCipher::kTagLen, 0x17);
    const std::span<const uint8_t> plain(buf.data(), kChunk);
    double seal = measure([&] { sealer->sealInto(plain, buf.data()); });
    // Open needs chunks sealed under its counter: seal a ring of them once,
    // then open the ring with a fresh cipher per round (created untimed).
    constexpr size_t kRing = 256;
    const size_t sealedLen = kChunk + quor::AeadCipher::kTagLen;
    std::vector<uint8_t> ring(kRing * sealedLen), scratch(kChunk);
    for (size_t i = 0; i < kRing; ++i) check->sealInto(plain, ring.data() + i * sealedLen);
    uint64_t opened = 0;
    double openSecs = 0;
    while (openSecs < kSeconds) {
      auto opener = quor::AeadCipher::create(k.kind, key);
      auto t0 = Clock::now();
      for (size_t i = 0; i < kRing; ++i) {
        if (!opener->openInto(std::span<const uint8_t>(ring.data() + i * sealedLen, sealedLen), scratch.data())) {
          std::fprintf(stderr, "open failed\n");
          return 1;
        }
      }
      openSecs += std::chrono::duration<double>(Clock::now() - t0).count();
      opened += kRing;
    }
    double open = static_cast<double>(opened * kChunk) / openSecs;
    double refEnc = k.openssl ? opensslSpeed(k.openssl, false) : 0;
    double refDec = k.openssl ? opensslSpeed(k.openssl, true) : 0;
    if (refDec <= 0) refDec = refEnc;
    auto pct = [](double mine, double ref) { return ref > 0 ? 100.0 * mine / ref : 0.0; };
    if (refEnc > 0) {
      std::printf("%-20s %10.0f %10.0f %12.0f %12.0f %6.0f%% %6.0f%%\n", k.name, seal / 1e6, open / 1e6,
                  refEnc / 1e6, refDec / 1e6, pct(seal, refEnc), pct(open, refDec));
    } else {
      std::printf("%-20s %10.0f %10.0f %12s %12s %7s %7s\n", k.name, seal / 1e6, open / 1e6, "n/a", "n/a", "-", "-");
    }
    if (k.kind == quor::AeadCipher::ChaCha20Poly1305 && refEnc > 0) {
      // OpenSSL has AVX-512 ChaCha20/Poly1305 code that BoringSSL lacks; its
      // figure on the AVX2 path shows the like-for-like comparison.
      double avx2 = opensslSpeed(k.openssl, false, "OPENSSL_ia32cap=':~0x210000' ");
      char s[256];
      std::snprintf(s, sizeof s, "note: openssl %s without AVX-512: %.0f MB/s (seal %.0f%%)\n", k.openssl, avx2 / 1e6,
                    pct(seal, avx2));
      notes += s;
    }
    if (refEnc > 0) {
      char s[128];
      std::snprintf(s, sizeof s, " %s=%.2f", k.name, std::min(seal / refEnc, open / refDec));
      summary += s;
    }
  }
  std::fputs(notes.c_str(), stdout);
  std::printf("ratio vs openssl speed -evp (lower of seal and open):%s\n", summary.c_str());
  return 0;
}
