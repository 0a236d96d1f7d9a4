// The Mac Roman / Windows ANSI tables and the UTF-8 form of Mac Roman names.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "osfile/osfile.h"
#include "osfile/osfile_internal.h"

namespace {

uint8_t AnsiToMac(int code) {
  uint8_t in = static_cast<uint8_t>(code), out = 0;
  ToMacRoman(&in, &out, 1);
  return out;
}

uint8_t MacToAnsi(int code) {
  uint8_t in = static_cast<uint8_t>(code), out = 0;
  ToAnsi(&in, &out, 1);
  return out;
}

TEST(Charset, TablesAreInversePermutations) {
  bool seenMac[256] = {}, seenAnsi[256] = {};
  for (int c = 0; c < 256; ++c) {
    uint8_t mac = AnsiToMac(c), ansi = MacToAnsi(c);
    EXPECT_FALSE(seenMac[mac]) << c;
    EXPECT_FALSE(seenAnsi[ansi]) << c;
    seenMac[mac] = seenAnsi[ansi] = true;
    EXPECT_EQ(MacToAnsi(mac), c);
    EXPECT_EQ(AnsiToMac(ansi), c);
    if (c < 0x80) {
      EXPECT_EQ(mac, c);
    }
  }
}

TEST(Charset, FixedPairsAndSharedCharacters) {
  // ANSI code, Mac Roman code.
  // clang-format off
  const int pairs[][2] = {
      {0x80, 0xAD}, {0x81, 0xB0}, {0x8A, 0xB2}, {0x8D, 0xB3}, {0x8E, 0xB7}, {0x8F, 0xB8},
      {0x90, 0xB9}, {0x9A, 0xBA}, {0x9D, 0xBD}, {0x9E, 0xC3}, {0xA4, 0xDB}, {0xA6, 0xC5},
      {0xAD, 0xC6}, {0xB2, 0xD7}, {0xB3, 0xDA}, {0xB9, 0xDE}, {0xBC, 0xDF}, {0xBD, 0xF0},
      {0xBE, 0xF5}, {0xD0, 0xF9}, {0xD7, 0xFA}, {0xDD, 0xFB}, {0xDE, 0xFD}, {0xF0, 0xB6},
      {0xFD, 0xFE}, {0xFE, 0xFF},
      // The same character in both sets: é, Ä, ß, ÿ, Œ, “, …, ‰, ƒ, non-breaking space.
      {0xE9, 0x8E}, {0xC4, 0x80}, {0xDF, 0xA7}, {0xFF, 0xD8}, {0x8C, 0xCE}, {0x93, 0xD2},
      {0x85, 0xC9}, {0x89, 0xE4}, {0x83, 0xC4}, {0xA0, 0xCA},
  };
  // clang-format on
  for (const auto& p : pairs) {
    EXPECT_EQ(AnsiToMac(p[0]), p[1]) << std::hex << p[0];
    EXPECT_EQ(MacToAnsi(p[1]), p[0]) << std::hex << p[1];
  }
}

TEST(Charset, ConvertsInPlaceWithoutChangingLength) {
  char text[] = "Caf\xE9 \x80";
  ToMacRoman(text, text, 6);
  EXPECT_EQ(std::string(text), "Caf\x8E \xAD");
  ToAnsi(text, text, 6);
  EXPECT_EQ(std::string(text), "Caf\xE9 \x80");
}

std::string ToUtf8(const std::string& mac, size_t capacity = kOSPathSize) {
  char out[kOSPathSize] = {};
  size_t length = 0;
  if (!MacRomanToUtf8(reinterpret_cast<const uint8_t*>(mac.data()), mac.size(), out, &length,
                      capacity))
    return "<refused>";
  return std::string(out, length);
}

TEST(Utf8Names, MacRomanNamesAsUtf8AndBack) {
  struct Case {
    std::string mac, utf8;
  } cases[] = {
      {"Sales.qb3", "Sales.qb3"},
      {"Caf\x8E", "Caf\xC3\xA9"},                // é
      {"\xDB", "\xC2\xA4"},                      // the 1996 currency sign
      {"\xAD\xF0", "\xE2\x89\xA0\xEF\xA3\xBF"},  // ≠ and the private-use logo
      {"\xD9", "\xC5\xB8"},                      // Ÿ
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToUtf8(c.mac), c.utf8);
    uint8_t back[16];
    int n = Utf8ToMacRoman(c.utf8.c_str(), back, sizeof back);
    ASSERT_EQ(n, static_cast<int>(c.mac.size()));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back), n), c.mac);
  }
  for (int byte = 0x80; byte < 0x100; ++byte)
    EXPECT_EQ(UnicodeToMacRoman(MacRomanToUnicode(static_cast<uint8_t>(byte))), byte);
}

TEST(Utf8Names, RefusesWhatCannotBeHeld) {
  uint8_t out[8];
  EXPECT_EQ(Utf8ToMacRoman("\xE2\x82\xAC", out, sizeof out), -1);  // euro sign, not in 1996
  EXPECT_EQ(Utf8ToMacRoman("\xC4\x99", out, sizeof out), -1);      // ę
  EXPECT_EQ(Utf8ToMacRoman("\xC3", out, sizeof out), -1);          // cut short
  EXPECT_EQ(Utf8ToMacRoman("\xC0\xAF", out, sizeof out), -1);      // overlong
  EXPECT_EQ(Utf8ToMacRoman("abc", out, 2), -1);                    // no room
  EXPECT_EQ(ToUtf8(std::string("a\0b", 3)), "<refused>");          // NUL inside a name
  EXPECT_EQ(ToUtf8("\x8E\x8E", 5), "\xC3\xA9\xC3\xA9");            // 4 bytes and the NUL fit 5
  EXPECT_EQ(ToUtf8("\x8E\x8E", 4), "<refused>");
}

TEST(Utf8Names, CaseInsensitiveComparison) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"Sales.QB3", "sales.qb3", true},
      {"CAF\xC3\x89", "caf\xC3\xA9", true},    // É é
      {"\xC5\x92uvre", "\xC5\x93UVRE", true},  // Œ œ
      {"\xC3\xBF", "\xC5\xB8", true},          // ÿ Ÿ
      {"Sales", "Sales.", false},
      {"\xC3\xB7", "\xC3\x97", false},  // ÷ and × are no letters
      {"a\xFF", "A\xFF", true},         // invalid bytes compare as themselves
  };
  for (const Case& c : cases)
    EXPECT_EQ(Utf8NamesEqualIgnoringCase(c.a, strlen(c.a), c.b, strlen(c.b)) != 0, c.equal)
        << c.a << " / " << c.b;
}

}  // namespace
