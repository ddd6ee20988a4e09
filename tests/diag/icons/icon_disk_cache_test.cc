// The site-icon disk cache on a real folder: stored images and negative
// entries, expiry, the Base64 budget, damage found at load or lookup,
// eviction of the least recently touched site, private modes, wiping.
#include "diag/icons/icon_disk_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/digest.h"
#include "core/encoding.h"
#include "support/command_output.h"
#include "support/peer_process.h"

namespace quor::icons {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kNow = 1700000000000;

class DiskCacheTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  fs::path dir = fs::path(tmp.path()) / "site-icons";

  // Leaves `bytes` as the site's download, then stores it.
  Icon storeImage(DiskCache& c, const std::string& site, const std::string& bytes, int64_t now = kNow) {
    std::ofstream(c.partPath(site), std::ios::binary) << bytes;
    return c.store(site, "image/png", now);
  }
  static std::string slurp(const fs::path& p) { return test::readFile(p.string()); }
  static unsigned mode(const fs::path& p) { return unsigned(fs::status(p).permissions() & fs::perms::all); }
};

TEST_F(DiskCacheTest, StoresLooksUpAndSpendsTheBudget) {
  DiskCache c(dir);
  std::string png = "\x89PNG\r\n\x1a\nabc";
  Icon stored = storeImage(c, "a.com", png);
  std::string etag = toHex(sha256(asBytes(png)));
  EXPECT_EQ(stored.state, "ready");
  EXPECT_EQ(stored.etag, etag);
  EXPECT_TRUE(stored.mime.empty() && stored.data.empty());
  EXPECT_FALSE(fs::exists(c.pathFor("a.com", ".part")));
  EXPECT_EQ(slurp(c.pathFor("a.com", ".meta")), "a.com " + std::to_string(kNow + 2592000000) + " 11 image/png " + etag + "\n");
  EXPECT_EQ(slurp(c.pathFor("a.com", ".bin")), png);
  // Which sites were visited is private.
  EXPECT_EQ(mode(dir), 0700u);
  EXPECT_EQ(mode(c.pathFor("a.com", ".meta")), 0600u);
  EXPECT_EQ(mode(c.pathFor("a.com", ".bin")), 0600u);

  int64_t budget = 1000;
  Icon got = c.lookup("a.com", "", budget, kNow + 1);
  EXPECT_EQ(got.state, "ready");
  EXPECT_EQ(got.mime, "image/png");
  EXPECT_EQ(got.data, base64Encode(png));
  EXPECT_EQ(budget, 1000 - 16);
  // The caller's etag: no data, no budget spent.
  got = c.lookup("a.com", etag, budget, kNow + 1);
  EXPECT_EQ(got.state, "ready");
  EXPECT_TRUE(got.data.empty());
  EXPECT_EQ(budget, 984);
  // Too little budget left: "more", etag and mime but no data.
  budget = 15;
  got = c.lookup("a.com", "", budget, kNow + 1);
  EXPECT_TRUE(got.more && got.data.empty() && got.etag == etag && got.mime == "image/png");
  EXPECT_EQ(budget, 15);

  // 1 byte costs 4 characters, 3072 bytes 4096; a big image is built from 3072-byte chunks.
  std::string big(3072 * 3 + 1, 'x');
  storeImage(c, "b.com", "x");
  storeImage(c, "c.com", std::string(3072, 'y'));
  storeImage(c, "d.com", big);
  budget = 4 + 4096;
  EXPECT_EQ(c.lookup("b.com", "", budget, kNow).data, "eA==");
  EXPECT_EQ(c.lookup("c.com", "", budget, kNow).data.size(), 4096u);
  EXPECT_EQ(budget, 0);
  budget = 1 << 20;
  EXPECT_EQ(c.lookup("d.com", "", budget, kNow).data, base64Encode(big));
}

TEST_F(DiskCacheTest, NegativeEntriesAndExpiry) {
  DiskCache c(dir);
  Icon none = c.store("n.com", "", kNow);
  EXPECT_EQ(none.state, "none");
  EXPECT_TRUE(none.etag.empty());
  EXPECT_EQ(slurp(c.pathFor("n.com", ".meta")), "n.com " + std::to_string(kNow + 604800000) + " 0 - -\n");
  int64_t budget = 100;
  EXPECT_EQ(c.lookup("n.com", "", budget, kNow + 604800000 - 1).state, "none");
  // Exactly at the expiry the entry is stale and goes.
  EXPECT_EQ(c.lookup("n.com", "", budget, kNow + 604800000).state, "");
  EXPECT_FALSE(fs::exists(c.pathFor("n.com", ".meta")));

  // A short-lived negative entry (a failure of our own side).
  c.store("t.com", "", kNow, 300000);
  EXPECT_EQ(c.lookup("t.com", "", budget, kNow + 299999).state, "none");
  EXPECT_EQ(c.lookup("t.com", "", budget, kNow + 300000).state, "");

  // A missing, empty or oversized download stores a negative entry.
  EXPECT_EQ(c.store("m.com", "image/png", kNow).state, "none");
  EXPECT_EQ(storeImage(c, "e.com", "").state, "none");
  EXPECT_EQ(storeImage(c, "o.com", std::string(131073, 'z')).state, "none");
  EXPECT_FALSE(fs::exists(c.pathFor("o.com", ".bin")));
  EXPECT_FALSE(fs::exists(c.pathFor("o.com", ".part")));
  EXPECT_EQ(storeImage(c, "f.com", std::string(131072, 'z')).state, "ready");
}

TEST_F(DiskCacheTest, LoadDropsDamageAndLeftoversOnly) {
  std::string keep, wrongSite, shortBin, orphan;
  {
    DiskCache c(dir);
    storeImage(c, "keep.com", "12345");
    storeImage(c, "wrong.com", "12345");
    storeImage(c, "short.com", "1234567890");
    c.store("neg.com", "", kNow);
  }
  DiskCache probe(dir);
  fs::path wrongMeta = probe.pathFor("wrong.com", ".meta");
  {
    std::string text = slurp(wrongMeta);
    std::ofstream(wrongMeta, std::ios::trunc) << "other.com" << text.substr(text.find(' '));
  }
  std::ofstream(probe.pathFor("short.com", ".bin"), std::ios::trunc) << "123456789";
  std::ofstream(probe.pathFor("orphan.com", ".bin")) << "x";
  std::ofstream(probe.pathFor("left.com", ".part")) << "x";
  std::ofstream(probe.pathFor("left.com", ".tmp")) << "x";
  std::ofstream(dir / "notes.txt") << "mine";
  std::ofstream(dir / (std::string(64, 'A') + ".meta")) << "x";

  int64_t budget = 1 << 20;
  EXPECT_EQ(probe.lookup("keep.com", "", budget, kNow).data, base64Encode("12345"));
  EXPECT_EQ(probe.lookup("neg.com", "", budget, kNow).state, "none");
  EXPECT_EQ(probe.lookup("wrong.com", "", budget, kNow).state, "");
  EXPECT_EQ(probe.lookup("short.com", "", budget, kNow).state, "");
  for (const auto& [site, ext] : std::vector<std::pair<std::string, std::string>>{
           {"wrong.com", ".meta"}, {"wrong.com", ".bin"}, {"short.com", ".meta"}, {"short.com", ".bin"},
           {"orphan.com", ".bin"}, {"left.com", ".part"}, {"left.com", ".tmp"}})
    EXPECT_FALSE(fs::exists(probe.pathFor(site, ext))) << site << ext;
  EXPECT_TRUE(fs::exists(dir / "notes.txt"));
  EXPECT_TRUE(fs::exists(dir / (std::string(64, 'A') + ".meta")));
  EXPECT_EQ(probe.size(), 2u);

  // The same mismatch found at lookup makes the site absent.
  std::ofstream(probe.pathFor("keep.com", ".bin"), std::ios::trunc) << "1234";
  EXPECT_EQ(probe.lookup("keep.com", "", budget, kNow).state, "");
  EXPECT_FALSE(fs::exists(probe.pathFor("keep.com", ".meta")));
}

TEST_F(DiskCacheTest, EvictsTheLeastRecentlyTouchedAndWipes) {
  DiskCache c(dir);
  for (int i = 0; i < 200; ++i) c.store("s" + std::to_string(i) + ".com", "", kNow);
  int64_t budget = 0;
  // Touch the oldest one, so the second oldest goes first.
  EXPECT_EQ(c.lookup("s0.com", "", budget, kNow).state, "none");
  c.store("s200.com", "", kNow);
  EXPECT_EQ(c.size(), 200u);
  EXPECT_EQ(c.lookup("s0.com", "", budget, kNow).state, "none");
  EXPECT_EQ(c.lookup("s1.com", "", budget, kNow).state, "");
  EXPECT_FALSE(fs::exists(c.pathFor("s1.com", ".meta")));

  EXPECT_TRUE(c.wipe());
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(c.wipe());  // nothing there is fine
  EXPECT_EQ(c.lookup("s0.com", "", budget, kNow).state, "");
  EXPECT_TRUE(fs::is_directory(dir));  // made again on next use
}

}  // namespace
}  // namespace quor::icons
