#include "core/regex.h"

#include <gtest/gtest.h>

#include "core/config_diagnostics.h"

namespace quor {
namespace {

TEST(CompileRegex, CaseInsensitivePrefixAndFlag) {
  struct Case {
    const char* pattern;
    bool flag;
    const char* text;
    bool want;
  } cases[] = {
      {"(?i)abc", false, "xABCx", true},
      {"abc", true, "ABC", true},
      {"abc", false, "ABC", false},
      {"(?i)^ads?\\.", false, "ADS.example", true},
  };
  for (const auto& c : cases) {
    auto re = compileRegex(c.pattern, c.flag);
    ASSERT_TRUE(re) << c.pattern;
    EXPECT_EQ(re->search(c.text), c.want) << c.pattern << " on " << c.text;
  }
}

TEST(CompileRegex, BadPatternsWarnWithoutThePrefix) {
  struct Case {
    const char* pattern;
    const char* shown;  // the pattern as the warning names it
  } cases[] = {
      {"(?I)abc", "(?I)abc"},
      {"(?i", "(?i"},
      {"(?i)a(b", "a(b"},
      {"[z-a]", "[z-a]"},
  };
  for (const auto& c : cases) {
    ConfigDiagnostics diags;
    EXPECT_FALSE(compileRegex(c.pattern, false)) << c.pattern;
    ASSERT_EQ(diags.entries.size(), 1u) << c.pattern;
    EXPECT_EQ(diags.entries[0].level, LogLevel::Warn);
    const std::string& m = diags.entries[0].message;
    std::string head = std::string("regex '") + c.shown + "' is invalid (";
    EXPECT_EQ(m.substr(0, head.size()), head) << m;
    EXPECT_EQ(m.substr(m.size() - 10), "), dropped") << m;
  }
}

TEST(Regex, EcmaScriptSyntaxAndAnchors) {
  struct Case {
    const char* pattern;
    const char* text;
    bool search, full;
  } cases[] = {
      {"\\u0041", "A", true, true},           // JavaScript \u escape
      {"a$", "a\n", false, false},            // '$' only at the very end
      {"^a.c$", "a\nc", false, false},        // '.' stops at line ends
      {"(a)|\\1b", "b", true, true},          // unset back-reference matches empty
      {"\\d+", "port 8080", true, false},
      {"a[^]b", "a\nb", true, true},         // "[^]" is any character
      {"a[]b", "ab", false, false},           // "[]" matches nothing
      {"[^/]+\\.example\\.com", "cdn.example.com", true, true},
  };
  for (const auto& c : cases) {
    auto re = compileRegex(c.pattern);
    ASSERT_TRUE(re) << c.pattern;
    EXPECT_EQ(re->search(c.text), c.search) << c.pattern;
    EXPECT_EQ(re->fullMatch(c.text), c.full) << c.pattern;
  }
}

TEST(Regex, LongInputAndRunawayPatternEndCleanly) {
  // A recursive matcher overflows the stack on these; here they answer.
  std::string url = "https://example.com/?" + std::string(200'000, 'a');
  auto alt = compileRegex("^https://example\\.com/\\?(a|b)*$");
  ASSERT_TRUE(alt);
  EXPECT_TRUE(alt->fullMatch(url));
  auto dot = compileRegex(".*\\.example\\.com");
  ASSERT_TRUE(dot);
  EXPECT_FALSE(dot->search(std::string(200'000, 'x')));
  auto runaway = compileRegex("^(a+)+$");
  ASSERT_TRUE(runaway);
  EXPECT_FALSE(runaway->search(std::string(64, 'a') + "!"));  // hits the match limit: no match
  EXPECT_TRUE(runaway->search(std::string(64, 'a')));         // and keeps working afterwards
}

TEST(Regex, ReplaceFirstEcmaScriptFormat) {
  struct Case {
    const char* pattern;
    const char* text;
    const char* rep;
    const char* want;  // nullptr: no match
  } cases[] = {
      {"^http://(ads)\\.(x)", "http://ads.x/p", "https://$2.$1", "https://x.ads/p"},
      {"b", "abc", "[$&]", "a[b]c"},
      {"b", "abc", "[$`|$']", "a[a|c]c"},
      {"b", "abcb", "$$", "a$cb"},          // first match only
      {"(a)|(z)", "a", "<$2>", "<>"},       // unset group gives nothing
      {"(a)", "a", "$0$9", "$0$9"},          // no such group: literal
      {"(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)", "abcdefghijk", "$11$10$1", "kja"},
      {"(a)", "a", "$12", "a2"},             // only group 1 exists
      {"q", "abc", "x", nullptr},
  };
  for (const auto& c : cases) {
    auto re = compileRegex(c.pattern);
    ASSERT_TRUE(re) << c.pattern;
    std::string out = "untouched";
    EXPECT_EQ(re->replaceFirst(c.text, c.rep, out), c.want != nullptr) << c.pattern;
    EXPECT_EQ(out, c.want ? c.want : "untouched") << c.pattern;
  }
  auto re = compileRegex("(\\w+)@(\\w+)");
  std::vector<Regex::Group> g;
  ASSERT_TRUE(re->find("to: joe@host!", g));
  ASSERT_EQ(g.size(), 3u);
  EXPECT_EQ(g[0].begin, 4u);
  EXPECT_EQ(g[2].end, 12u);
}

}  // namespace
}  // namespace quor
