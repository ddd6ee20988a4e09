#include "core/encoding.h"

#include <gtest/gtest.h>

namespace quor {
namespace {

std::string str(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST(Base64, EncodeTable) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""}, {"A", "QQ=="}, {"AB", "QUI="}, {"ABC", "QUJD"},
      {std::string("\xff\xfe\x00", 3), "//4A"}, {"hello world", "aGVsbG8gd29ybGQ="},
  };
  for (const auto& c : cases) EXPECT_EQ(base64Encode(c.in), c.want) << c.in;
}

TEST(Base64, LenientDecodeTable) {
  struct Case {
    std::string in;
    bool ok;
    std::string want;  // bytes in the output afterwards
  } cases[] = {
      {"QUJD", true, "ABC"},
      {"QU JD\r\n", true, "ABC"},
      {"\tQUJD ", true, "ABC"},
      {"QUI=", true, "AB"},
      {"QUI=*", true, "AB"},      // nothing after '=' is looked at
      {"QUI*", false, "AB"},      // bytes decoded so far stay
      {"QQ", true, "A"},
      {"Q", true, ""},
      {"", true, ""},
      {"-_-_", true, "\xfb\xff\xbf"},
      {"+/+/", true, "\xfb\xff\xbf"},
      {"+_-/", true, "\xfb\xff\xbf"},  // alphabets mixed
      {"QUJD\xc3\xa9", false, "ABC"},
      {"QU.D", false, "A"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out = {1, 2, 3};  // emptied first
    EXPECT_EQ(base64Decode(c.in, out), c.ok) << c.in;
    EXPECT_EQ(str(out), c.want) << c.in;
  }
  // Round trip over every byte value and each tail length.
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (size_t n : {253u, 254u, 255u, 256u}) {
    std::vector<uint8_t> out;
    ASSERT_TRUE(base64Decode(base64Encode(all.substr(0, n)), out));
    EXPECT_EQ(str(out), all.substr(0, n));
  }
}

TEST(Hex, LowerCaseTwoDigitsPerByte) {
  EXPECT_EQ(toHex(std::string_view("")), "");
  EXPECT_EQ(toHex(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
}

TEST(Hex, DecodeTakesDigitPairsOnly) {
  struct Case {
    const char* text;
    bool ok;
    std::string bytes;
  } cases[] = {{"000fA0ff", true, std::string("\x00\x0f\xa0\xff", 4)},
               {"", true, ""},
               {"abc", false, ""},
               {"0g", false, ""},
               {"12 34", false, ""}};
  for (auto& c : cases) {
    std::vector<uint8_t> out{9};
    EXPECT_EQ(decodeHex(c.text, out), c.ok) << c.text;
    EXPECT_EQ(str(out), c.bytes) << c.text;
  }
}

TEST(Utf, ConversionWithInvalidSequences) {
  struct Case {
    std::string utf8;
    std::u16string wide;
  } cases[] = {
      {"", u""},
      {"abc", u"abc"},
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
      {"\xe4\xb8\xad\xe6\x96\x87", u"\u4e2d\u6587"},
      {"\xf0\x9f\x98\x80", u"\U0001F600"},                  // surrogate pair
      {"a\x80z", u"a\uFFFDz"},                                // lone continuation
      {"\xc0\xaf", u"\uFFFD\uFFFD"},                          // overlong lead
      {"\xe0\x80\xaf", u"\uFFFD\uFFFD\uFFFD"},                // overlong 3-byte
      {"\xed\xa0\x80", u"\uFFFD\uFFFD\uFFFD"},                // encoded surrogate
      {"\xe4\xb8", u"\uFFFD"},                                // truncated at the end
      {"\xe4\xb8z", u"\uFFFDz"},                              // truncated mid-text
      {"\xf4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},      // above U+10FFFF
      {"\xff", u"\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8ToWide(c.utf8), c.wide) << c.utf8;

  struct Back {
    std::u16string wide;
    std::string utf8;
  } backs[] = {
      {u"\u00e9\u4e2d", "\xc3\xa9\xe4\xb8\xad"},
      {u"\U0001F600", "\xf0\x9f\x98\x80"},
      {std::u16string(1, char16_t(0xD800)) + u"x", "\xef\xbf\xbdx"},  // unpaired high
      {std::u16string(1, char16_t(0xDC00)), "\xef\xbf\xbd"},          // unpaired low
      {std::u16string(u"\0", 1), std::string("\0", 1)},
  };
  for (const auto& b : backs) EXPECT_EQ(wideToUtf8(b.wide), b.utf8) << b.utf8;
}

}  // namespace
}  // namespace quor
