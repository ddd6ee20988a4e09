// Icon discovery: link ranking in a page head, HTTPS-only URL resolution
// and image recognition against the declared content type.
#include "diag/icons/icon_discovery.h"

#include <gtest/gtest.h>

namespace quor::icons {
namespace {

const std::string kPage = "https://site.com/dir/page.html?x=1";

TEST(FindIconLink, RanksPngThenSizeThenAppleAndStopsAtTheHeadEnd) {
  struct Case {
    const char* what;
    std::string html, want;
  } cases[] = {
      {"png beats size, apple beats icon at equal rank",
       "<html><head><link rel=icon type=image/png sizes=32x32 href=/a.png>"
       "<link rel=apple-touch-icon sizes=180x180 href=/b.png>"
       "<link rel=icon sizes=192x192 href=/c.png></head>",
       "https://site.com/b.png"},
      {"first of two equal links", "<head><link rel=icon href=/one.ico><link rel=icon href=/two.ico>",
       "https://site.com/one.ico"},
      {"shortcut icon counts, mask-icon does not",
       "<link rel=\"mask-icon\" href=/m.svg><link rel='Shortcut Icon' href=fav.ico>", "https://site.com/dir/fav.ico"},
      {"precomposed is not apple-touch-icon", "<link rel=apple-touch-icon-precomposed href=/p.png>", ""},
      {"comment and script hide links",
       "<!-- <link rel=icon href=/c.ico> --><script>var s='<link rel=icon href=/s.ico>';</script>"
       "<link rel=icon href=/real.ico>",
       "https://site.com/real.ico"},
      {"after body never seen", "<head></head><body><link rel=icon href=/late.ico>", ""},
      {"unknown tag ends the head", "<div><link rel=icon href=/late.ico>", ""},
      {"link/ ends the scan", "<link/><link rel=icon href=/x.ico>", ""},
      {"&amp; in the query", "<link rel=icon href=\"/i.png?a=1&amp;b=2\">", "https://site.com/i.png?a=1&b=2"},
      {"quoted > inside attribute", "<link title=\"a>b\" rel=icon href=/q.ico>", "https://site.com/q.ico"},
      {"base tag, second ignored",
       "<base href=\"https://cdn.site.com/assets/\"><base href=\"https://other.com/\"><link rel=icon href=i.png>",
       "https://cdn.site.com/assets/i.png"},
      {"unresolvable first base still counts as seen",
       "<base href=\"http://x.com/\"><base href=\"https://other.com/\"><link rel=icon href=/i.png>",
       "https://site.com/i.png"},
      {"http and data schemes refused", "<link rel=icon href=http://site.com/a.ico><link rel=icon href=data:x>", ""},
      {"ip address refused", "<link rel=icon href=https://10.1.2.3/a.ico>", ""},
      {"protocol relative", "<link rel=icon href=//img.site.com/f.ico>", "https://img.site.com/f.ico"},
      {"meta, title and doctype skipped",
       "<!DOCTYPE html><html><head><meta charset=utf-8><title><link rel=icon href=/t.ico></title>"
       "<link rel=icon href=/ok.ico>",
       "https://site.com/ok.ico"},
  };
  for (const auto& c : cases) EXPECT_EQ(findIconLink(c.html, kPage), c.want) << c.what;
}

TEST(FindIconLink, SizePenaltyOrdersLinks) {
  // 16x16 → 48, 32x32 → 32, 64..180 → 0, 192 → 12, 512 → 332; "any" changes nothing.
  EXPECT_EQ(findIconLink("<link rel=icon sizes=16x16 href=/16.ico><link rel=icon sizes=32X32 href=/32.ico>", kPage),
            "https://site.com/32.ico");
  EXPECT_EQ(findIconLink("<link rel=icon sizes=512x512 href=/512.ico><link rel=icon sizes=192x192 href=/192.ico>"
                         "<link rel=icon sizes=\"any 96x96\" href=/96.ico>",
                         kPage),
            "https://site.com/96.ico");
  EXPECT_EQ(findIconLink("<link rel=icon sizes=any href=/any.ico><link rel=icon sizes=16x16 href=/16.ico>", kPage),
            "https://site.com/16.ico");
}

TEST(ResolveUrl, JoinsNormalisesAndRefuses) {
  struct Case {
    std::string base, ref, want;
  } cases[] = {
      {kPage, "/a/b.png", "https://site.com/a/b.png"},
      {kPage, "b.png", "https://site.com/dir/b.png"},
      {kPage, "?v=2", "https://site.com/dir/page.html?v=2"},
      {kPage, "../../../x.ico", "https://site.com/x.ico"},
      {kPage, "./a/./b/../c.ico#frag", "https://site.com/dir/a/c.ico"},
      {kPage, "/a/..", "https://site.com/"},
      {kPage, "/a/.", "https://site.com/a/"},
      {kPage, "HTTPS://Other.com:8443/i.ico", "https://Other.com:8443/i.ico"},
      {kPage, "//cdn.com", "https://cdn.com/"},
      {"https://site.com", "fav.ico", "https://site.com/fav.ico"},
      {kPage, "  /trim.ico\n", "https://site.com/trim.ico"},
      {kPage, "http://site.com/x", ""},
      {kPage, "javascript:alert(1)", ""},
      {kPage, "#top", ""},
      {kPage, "", ""},
      {kPage, "/a b", ""},
      {kPage, "/a\\b", ""},
      {"http://site.com/", "x.ico", ""},
      {kPage, "https://localhost/x", ""},
      {kPage, "https://127.0.0.1/x", ""},
      {kPage, "https://site.com:0/x", ""},
      {kPage, "https://site.com:65536/x", ""},
      {kPage, "https://site.com:65535/x", "https://site.com:65535/x"},
      {kPage, "https://site.com:/x", ""},
      {kPage, "/" + std::string(8192, 'a'), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(resolveUrl(c.base, c.ref), c.want) << c.base << " + " << c.ref;
}

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(SniffImageType, SignaturesAndDeclaredTypes) {
  const std::string png("\x89PNG\r\n\x1a\n....", 12);
  const std::string ico("\0\0\1\0\1\0", 6), ico0("\0\0\1\0\0\0", 6);
  struct Case {
    std::string body, declared, want;
  } cases[] = {
      {png, "", "image/png"},
      {png, "application/octet-stream", "image/png"},
      {png, "Image/PNG ; charset=x", "image/png"},
      {png, "image/jpeg", ""},
      {ico, "image/vnd.microsoft.icon", "image/x-icon"},
      {ico, "image/ico", "image/x-icon"},
      {ico0, "", ""},
      {"\xff\xd8\xff\xe0", "image/jpg", "image/jpeg"},
      {"GIF89a...", "", "image/gif"},
      {"GIF88a...", "", ""},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp", "image/webp"},
      {std::string("RIFF\x10\0\0\0WAVE", 12), "", ""},
      {"<svg xmlns='x'/>", "text/xml; charset=utf-8", "image/svg+xml"},
      {"<svg>", "application/xml", "image/svg+xml"},
      {"<svg>", "text/html", ""},
      {"\xef\xbb\xbf<?xml version='1.0'?>\n<!-- c -->\n<!DOCTYPE svg PUBLIC 'x'>\n<svg\n>", "", "image/svg+xml"},
      {"<SVG>", "", ""},
      {"<svgx>", "", ""},
      {"<?xml version='1.0'", "", ""},
      {"<html>", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sniffImageType(bytes(c.body), c.declared), c.want) << c.body;
  // Only the first 4096 bytes are looked at.
  std::string late = std::string(4100, ' ') + "<svg>";
  EXPECT_EQ(sniffImageType(bytes(late), ""), "");
  std::string early = std::string(4000, ' ') + "<svg>";
  EXPECT_EQ(sniffImageType(bytes(early), ""), "image/svg+xml");
}

TEST(ParseAttributes, QuotesCaseAndFirstWins) {
  auto a = parseAttributes(" REL=\"Icon\" href='/a b' sizes=16x16 / Href=/dup type data-toolong=1 x=\"open");
  EXPECT_EQ(a["rel"], "Icon");
  EXPECT_EQ(a["href"], "/a b");
  EXPECT_EQ(a["sizes"], "16x16");
  EXPECT_EQ(a["type"], "");
  EXPECT_EQ(a["x"], "open");
  EXPECT_EQ(a.count("data-toolong"), 0u);
  EXPECT_EQ(parsePositiveInt("2147483647"), 2147483647);
  EXPECT_EQ(parsePositiveInt("2147483648"), 0);
  EXPECT_EQ(parsePositiveInt("-5"), 0);
  EXPECT_EQ(parsePositiveInt("0"), 0);
  EXPECT_EQ(parsePositiveInt("12a"), 0);
  EXPECT_EQ(trimWhitespace("\f\t x \r\n"), "x");
}

}  // namespace
}  // namespace quor::icons
