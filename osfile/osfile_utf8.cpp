// Mac Roman names as UTF-8 text: the code page of paths on POSIX systems.
// Also the letter-case comparison of UTF-8 names used by the POSIX lookup.
#include <string.h>

#include "osfile/osfile_internal.h"

namespace {

// Unicode of Mac Roman 0x80-0xFF, the character set as of 1996: 0xDB is the
// currency sign U+00A4, 0xF0 the maker's logo in the private use area.
// clang-format off
const uint16_t kMacRomanHigh[128] = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1,  // 80
    0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5, 0x00E7, 0x00E9, 0x00E8,  // 88
    0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3,  // 90
    0x00F2, 0x00F4, 0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC,  // 98
    0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6, 0x00DF,  // A0
    0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8,  // A8
    0x221E, 0x00B1, 0x2264, 0x2265, 0x00A5, 0x00B5, 0x2202, 0x2211,  // B0
    0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8,  // B8
    0x00BF, 0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB,  // C0
    0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5, 0x0152, 0x0153,  // C8
    0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA,  // D0
    0x00FF, 0x0178, 0x2044, 0x00A4, 0x2039, 0x203A, 0xFB01, 0xFB02,  // D8
    0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1,  // E0
    0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4,  // E8
    0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9, 0x0131, 0x02C6, 0x02DC,  // F0
    0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7,  // F8
};
// clang-format on

size_t EncodeUtf8(uint32_t c, char* out) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  out[0] = static_cast<char>(0xE0 | (c >> 12));
  out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[2] = static_cast<char>(0x80 | (c & 0x3F));
  return 3;
}

// Decodes one character at text[*i] (i < length) and advances *i. Returns
// the code point, or 0x80000000 | byte for a byte that starts no valid
// sequence (it then stands for itself).
uint32_t DecodeUtf8(const char* text, size_t length, size_t* i) {
  const uint8_t* s = reinterpret_cast<const uint8_t*>(text);
  uint8_t lead = s[*i];
  uint32_t invalid = 0x80000000u | lead;
  if (lead < 0x80) {
    ++*i;
    return lead;
  }
  size_t extra;
  uint32_t c;
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1;
    c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2;
    c = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3;
    c = lead & 0x07;
  } else {
    ++*i;
    return invalid;
  }
  if (*i + extra >= length) {
    ++*i;
    return invalid;
  }
  for (size_t k = 1; k <= extra; ++k) {
    uint8_t b = s[*i + k];
    if ((b & 0xC0) != 0x80) {
      ++*i;
      return invalid;
    }
    c = (c << 6) | (b & 0x3F);
  }
  static const uint32_t kSmallest[4] = {0, 0x80, 0x800, 0x10000};
  if (c < kSmallest[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++*i;
    return invalid;
  }
  *i += extra + 1;
  return c;
}

// Upper case of the letters of Windows-1252 and Mac Roman.
uint32_t FoldCase(uint32_t c) {
  if (c >= 'a' && c <= 'z') return c - 0x20;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;
  switch (c) {
    case 0xFF:
      return 0x178;
    case 0x153:
      return 0x152;
    case 0x161:
      return 0x160;
    case 0x17E:
      return 0x17D;
    case 0x3C0:
      return 0x3A0;
    default:
      return c;
  }
}

}  // namespace

uint32_t MacRomanToUnicode(uint8_t byte) {
  return byte < 0x80 ? byte : kMacRomanHigh[byte - 0x80];
}

int UnicodeToMacRoman(uint32_t codePoint) {
  if (codePoint < 0x80) return static_cast<int>(codePoint);
  for (int i = 0; i < 128; ++i)
    if (kMacRomanHigh[i] == codePoint) return 0x80 + i;
  return -1;
}

int MacRomanToUtf8(const uint8_t* text, size_t count, char* out, size_t* length, size_t capacity) {
  size_t at = *length;
  for (size_t i = 0; i < count; ++i) {
    if (text[i] == 0) return 0;
    char bytes[3];
    size_t n = EncodeUtf8(MacRomanToUnicode(text[i]), bytes);
    if (at + n >= capacity) return 0;
    memcpy(out + at, bytes, n);
    at += n;
  }
  *length = at;
  return 1;
}

int Utf8ToMacRoman(const char* text, uint8_t* out, size_t capacity) {
  size_t length = strlen(text);
  size_t count = 0;
  for (size_t i = 0; i < length;) {
    uint32_t c = DecodeUtf8(text, length, &i);
    int mac = (c & 0x80000000u) ? -1 : UnicodeToMacRoman(c);
    if (mac < 0 || count >= capacity) return -1;
    out[count++] = static_cast<uint8_t>(mac);
  }
  return static_cast<int>(count);
}

int Utf8NamesEqualIgnoringCase(const char* a, size_t aLength, const char* b, size_t bLength) {
  size_t i = 0, j = 0;
  while (i < aLength && j < bLength) {
    if (FoldCase(DecodeUtf8(a, aLength, &i)) != FoldCase(DecodeUtf8(b, bLength, &j))) return 0;
  }
  return i == aLength && j == bLength;
}
