// The MaxMind DB reader against mmdblookup on databases the test writes with
// MaxMind::DB::Writer, plus hand-made files for the refusals.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/config_diagnostics.h"
#include "rules/mmdb_reader.h"
#include "support/command_output.h"

namespace quor {
namespace {

const char* kWriter = R"PERL(
use strict;
use MaxMind::DB::Writer::Tree;
my ($file, $version, $recsize, $kind) = @ARGV;
my %types = (country => 'map', registered_country => 'map', iso_code => 'utf8_string',
             autonomous_system_number => 'uint64', autonomous_system_organization => 'utf8_string');
my $tree = MaxMind::DB::Writer::Tree->new(
  ip_version => $version, record_size => $recsize, database_type => "Test-$kind",
  languages => ['en'], description => { en => 'quor test' },
  map_key_type_callback => sub { $types{ $_[0] } },
  remove_reserved_networks => 0);
if ($kind eq 'country') {
  $tree->insert_network('1.2.3.0/24', { country => { iso_code => 'US' } });
  $tree->insert_network('1.2.4.0/22', { country => { iso_code => 'DE' }, registered_country => { iso_code => 'FR' } });
  $tree->insert_network('10.0.0.0/8', { registered_country => { iso_code => 'JP' } });
  $tree->insert_network('203.0.113.128/25', { country => { iso_code => 'cn' } });
  if ($version == 6) {
    $tree->insert_network('2001:db8::/32', { country => { iso_code => 'NL' } });
    $tree->insert_network('2001:db8:1::/48', { country => { iso_code => 'BE' } });
  }
} else {
  $tree->insert_network('1.1.1.0/24', { autonomous_system_number => 13335, autonomous_system_organization => 'CLOUDFLARENET' });
  $tree->insert_network('8.8.8.0/24', { autonomous_system_number => 15169 });
  $tree->insert_network('9.9.9.0/24', { autonomous_system_number => 1099511627776, autonomous_system_organization => 'BIG' });
  $tree->insert_network('2001:db8::/32', { autonomous_system_number => 64500, autonomous_system_organization => 'DOC' }) if $version == 6;
}
open my $fh, '>:raw', $file or die;
$tree->write_tree($fh);
close $fh;
)PERL";

const std::vector<std::string> kProbes = {"1.2.3.4",      "1.2.3.255", "1.2.2.255",   "1.2.4.0",  "1.2.7.255",
                                          "1.2.8.0",      "10.0.0.1",  "10.255.255.255", "11.0.0.0", "203.0.113.127",
                                          "203.0.113.200", "0.0.0.0",  "255.255.255.255", "2001:db8::1",
                                          "2001:db8:1:2::3", "2001:db9::", "::1",  "1.1.1.1", "8.8.8.8", "9.9.9.9"};

class MmdbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::haveTool("mmdblookup")) GTEST_SKIP() << "mmdblookup (mmdb-bin) not installed";
    int st = 1;
    test::commandOutput("perl -MMaxMind::DB::Writer::Tree -e 1 2>/dev/null", &st);
    if (st != 0) GTEST_SKIP() << "MaxMind::DB::Writer (libmaxmind-db-writer-perl) not installed";
    std::ofstream(dir_.file("w.pl")) << kWriter;
  }
  std::string write(const std::string& name, int version, int recsize, const std::string& kind) {
    std::string path = dir_.file(name);
    int st = 1;
    test::commandOutput("perl " + dir_.file("w.pl") + " " + path + " " + std::to_string(version) + " " +
                            std::to_string(recsize) + " " + kind + " 2>&1",
                        &st);
    EXPECT_EQ(st, 0) << "writer failed for " << name;
    return path;
  }
  // The value mmdblookup prints at a path, or "" when it has none.
  static std::string lookup(const std::string& db, const std::string& ip, const std::string& path) {
    std::string out = test::commandOutput("mmdblookup --file " + db + " --ip " + ip + " " + path + " 2>/dev/null");
    size_t q = out.find('"');
    if (q != std::string::npos) return out.substr(q + 1, out.find('"', q + 1) - q - 1);
    size_t lt = out.find('<');
    if (lt == std::string::npos) return "";
    size_t b = out.find_first_not_of(" \n", 0);
    return out.substr(b, out.find(' ', b) - b);
  }
  test::TempDir dir_;
};

TEST_F(MmdbTest, CountryAgreesWithMmdblookup) {
  struct Db {
    int version, recsize;
  } dbs[] = {{6, 24}, {6, 28}, {4, 32}, {4, 24}};
  for (const auto& d : dbs) {
    std::string name = "c" + std::to_string(d.version) + "_" + std::to_string(d.recsize) + ".mmdb";
    std::string path = write(name, d.version, d.recsize, "country");
    MmdbReader r;
    ASSERT_TRUE(r.open(path)) << name;
    EXPECT_EQ(r.ipVersion(), d.version);
    int found = 0;
    for (const auto& ip : kProbes) {
      std::string want = lookup(path, ip, "country iso_code");
      if (want.empty()) want = lookup(path, ip, "registered_country iso_code");
      EXPECT_EQ(std::string(r.lookupCountry(ip)), want) << name << " " << ip;
      found += !want.empty();
    }
    EXPECT_GE(found, d.version == 6 ? 9 : 7) << name;
  }
}

TEST_F(MmdbTest, CountryFallbacksAndCase) {
  MmdbReader v4;
  ASSERT_TRUE(v4.open(write("v4.mmdb", 4, 24, "country")));
  EXPECT_EQ(v4.lookupCountry("10.1.1.1"), "JP");  // registered_country only
  EXPECT_EQ(v4.lookupCountry("1.2.5.5"), "DE");   // country wins over registered
  EXPECT_EQ(v4.lookupCountry("2001:db8::1"), "");  // IPv6 asked of an IPv4 database
  EXPECT_EQ(v4.lookupCountry("not an ip"), "");
  EXPECT_TRUE(v4.countryMatches("203.0.113.200", "CN"));
  EXPECT_FALSE(v4.countryMatches("11.0.0.1", "CN"));
  EXPECT_FALSE(v4.countryMatches("11.0.0.1", ""));
}

TEST_F(MmdbTest, AsnAgreesWithMmdblookup) {
  std::string path = write("asn.mmdb", 6, 28, "asn");
  MmdbReader r;
  ASSERT_TRUE(r.open(path));
  for (const char* ip : {"1.1.1.1", "8.8.8.8", "2001:db8::5", "7.7.7.7"}) {
    uint32_t asn = 7;
    std::string_view org = "x";
    bool got = r.lookupAsn(ip, asn, org);
    std::string want = lookup(path, ip, "autonomous_system_number");
    EXPECT_EQ(std::to_string(asn), want.empty() ? "0" : want) << ip;
    EXPECT_EQ(std::string(org), lookup(path, ip, "autonomous_system_organization")) << ip;
    EXPECT_EQ(got, !want.empty()) << ip;
  }
  // A number above 32 bits is ignored; the organisation still comes back.
  uint32_t asn = 1;
  std::string_view org;
  EXPECT_TRUE(r.lookupAsn("9.9.9.9", asn, org));
  EXPECT_EQ(asn, 0u);
  EXPECT_EQ(org, "BIG");
}

// Hand-made files: a tree, 16 zero bytes, data, the marker and metadata.
std::string metadata(uint32_t nodes, uint32_t recsize, uint32_t version) {
  auto key = [](const std::string& k) { return std::string(1, static_cast<char>(0x40 | k.size())) + k; };
  auto u32 = [](uint32_t v) {
    std::string s = {static_cast<char>(0xC4), static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 8), static_cast<char>(v)};
    return s;
  };
  std::string m = "\xAB\xCD\xEFMaxMind.com";
  m += static_cast<char>(0xE3);
  m += key("node_count") + u32(nodes) + key("record_size") + u32(recsize) + key("ip_version") + u32(version);
  return m;
}

TEST(MmdbFormat, RefusesBrokenFiles) {
  test::TempDir dir;
  auto file = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir.file(name), std::ios::binary) << bytes;
    return dir.file(name);
  };
  struct Case {
    std::string name, bytes, message;
  } cases[] = {
      {"short.mmdb", "0123456789", "[geoip] {} is not a valid mmdb (metadata marker not found)"},
      {"nomarker.mmdb", std::string(200000, 'x'), "[geoip] {} is not a valid mmdb (metadata marker not found)"},
      {"marker-too-early.mmdb", metadata(1, 24, 4) + std::string(140000, 'x'),
       "[geoip] {} is not a valid mmdb (metadata marker not found)"},
      {"rec36.mmdb", std::string(40, '\0') + metadata(1, 36, 4),
       "[geoip] {} record_size=36 is not supported (only 24/28/32)"},
      {"ipver5.mmdb", std::string(40, '\0') + metadata(1, 24, 5), "[geoip] {} ip_version=5 is invalid"},
      {"toolong.mmdb", std::string(40, '\0') + metadata(1000, 24, 4),
       "[geoip] {} is malformed (tree extends past metadata)"},
      {"zero.mmdb", std::string(40, '\0') + metadata(0, 24, 4),
       "[geoip] {} is malformed (tree extends past metadata)"},
      {"nofields.mmdb", std::string(40, '\0') + "\xAB\xCD\xEFMaxMind.com\xE0",
       "[geoip] {} metadata is missing required fields (node_count/record_size/ip_version)"},
  };
  for (const auto& c : cases) {
    std::string path = file(c.name, c.bytes);
    ConfigDiagnostics diag;
    MmdbReader r;
    EXPECT_FALSE(r.open(path)) << c.name;
    EXPECT_FALSE(r.isOpen());
    ASSERT_EQ(diag.entries.size(), 1u) << c.name;
    std::string want = c.message;
    want.replace(want.find("{}"), 2, path);
    EXPECT_EQ(diag.entries[0].message, want);
  }
}

TEST(MmdbFormat, Ipv6TreeWithoutIpv4Subtree) {
  // One node: left (bit 0) = no data, right = the first data record.
  std::string tree = {0, 0, 1, 0, 0, 17};
  std::string data = "\xE1\x47" "country" "\xE1\x48" "iso_code" "\x42" "ZZ";
  std::string bytes = tree + std::string(16, '\0') + data + metadata(1, 24, 6);
  test::TempDir dir;
  std::ofstream(dir.file("v6.mmdb"), std::ios::binary) << bytes;
  MmdbReader r;
  ASSERT_TRUE(r.open(dir.file("v6.mmdb")));
  EXPECT_FALSE(r.hasIpv4Subtree());
  EXPECT_EQ(r.lookupCountry("8000::1"), "ZZ");
  EXPECT_EQ(r.lookupCountry("::1"), "");
  EXPECT_EQ(r.lookupCountry("1.2.3.4"), "");
}

}  // namespace
}  // namespace quor
