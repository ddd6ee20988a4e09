// Registrable domains: the table compiled from Debian's publicsuffix data
// against libpsl's `psl --print-reg-domain` over the same file, and the
// rules of our own (reserved names, literals, label syntax).
#include "diag/icons/registrable_domain.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/command_output.h"

namespace quor {
namespace {

constexpr const char* kPslData = "/usr/share/publicsuffix/public_suffix_list.dat";

TEST(RegistrableDomain, MatchesLibpslOnTheSameData) {
  ASSERT_TRUE(test::haveTool("psl")) << "package psl missing";
  const std::vector<std::string> hosts = {
      "example.com", "www.example.com", "a.b.c.example.com", "co.uk", "b.co.uk", "a.b.co.uk",
      "uk", "com", "foo.kawasaki.jp", "city.kawasaki.jp", "x.city.kawasaki.jp", "a.b.kawasaki.jp",
      "www.ck", "a.b.ck", "ck", "s3.amazonaws.com", "bucket.s3.amazonaws.com",
      "a.b.c.blogspot.com", "blogspot.com", "foo.github.io", "github.io", "a.foo.github.io",
      "xn--p1ai", "foo.xn--p1ai", "www.foo.xn--p1ai", "foo.xn--fiqs8s", "a.b.xn--fiqs8s",
      "example.zz-unlisted", "a.b.zz-unlisted", "foo.gov.uk", "foo.k12.ak.us", "a.b.k12.ak.us",
      "foo.compute.amazonaws.com", "x.y.eu-west-1.compute.amazonaws.com", "foo.appspot.com",
      "foo.bar.sch.uk", "bar.sch.uk", "a.b.mm", "b.mm", "mm", "www.nic.ar", "x.bd", "y.x.bd"};
  std::string cmd = std::string("psl --load-psl-file ") + kPslData + " --print-reg-domain -b";
  for (const auto& h : hosts) cmd += " " + h;
  int status = -1;
  std::istringstream out(test::commandOutput(cmd, &status));
  ASSERT_EQ(status, 0);
  for (const auto& h : hosts) {
    std::string want;
    ASSERT_TRUE(std::getline(out, want)) << h;
    if (want == "(null)") want.clear();
    EXPECT_EQ(registrableDomain(h), want) << h;
  }
}

TEST(RegistrableDomain, OwnRulesBeforeTheList) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"Example.COM.", "example.com"},
      {"www.Example.com", "example.com"},
      {"printer.local", ""},
      {"nas.lan", ""},
      {"localhost", ""},
      {"intranet", ""},
      {"db.internal", ""},
      {"x.onion", ""},
      {"10.0.0.1", ""},
      {"a.123", ""},
      {"[::1]", ""},
      {"::1", ""},
      {"a..com", ""},
      {".com", ""},
      {"a_b.com", ""},
      {"-a.com", ""},
      {"a-.com", ""},
      {"a b.com", ""},
      {"a.com:443", ""},
      {"b\xc3\xbc" "cher.de", ""},
      {"xn--bcher-kva.de", "xn--bcher-kva.de"},
      // Only "*.kawasaki.jp" is listed: its parent is registrable (libpsl
      // treats it as a suffix too).
      {"kawasaki.jp", "kawasaki.jp"},
      {std::string(63, 'a') + ".com", std::string(63, 'a') + ".com"},
      {std::string(64, 'a') + ".com", ""},
      {"", ""},
      {".", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(registrableDomain(c.name), c.want) << c.name;

  // 253 bytes is the longest name; one more (or a trailing dot on top) fails.
  std::string label(61, 'a');
  std::string n253 = label + "." + label + "." + label + "." + label + ".b.com";
  ASSERT_EQ(n253.size(), 253u);
  EXPECT_EQ(registrableDomain(n253), "b.com");
  EXPECT_EQ(registrableDomain(n253 + "."), "b.com");
  EXPECT_EQ(registrableDomain("a" + n253), "");
  EXPECT_EQ(registrableDomain("a" + n253 + "."), "");
}

TEST(RegistrableDomain, TableIsSortedAndHoldsWildcardsAndExceptions) {
  ASSERT_GT(publicSuffixRuleCount, 5000u);
  size_t wild = 0, except = 0;
  for (size_t i = 0; i < publicSuffixRuleCount; ++i) {
    std::string_view r = publicSuffixRules[i];
    if (i > 0) EXPECT_LT(std::string_view(publicSuffixRules[i - 1]), r);
    for (char c : r) ASSERT_TRUE(uint8_t(c) < 0x80 && !(c >= 'A' && c <= 'Z')) << r;
    wild += r.rfind("*.", 0) == 0;
    except += r.rfind("!", 0) == 0;
  }
  EXPECT_GT(wild, 10u);
  EXPECT_GT(except, 3u);
  EXPECT_TRUE(publicSuffixContains("co.uk"));
  EXPECT_TRUE(publicSuffixContains("*.kawasaki.jp"));
  EXPECT_TRUE(publicSuffixContains("!city.kawasaki.jp"));
  EXPECT_TRUE(publicSuffixContains("xn--p1ai"));
  EXPECT_FALSE(publicSuffixContains("co.u"));
  EXPECT_FALSE(publicSuffixContains("example.com"));
}

}  // namespace
}  // namespace quor
