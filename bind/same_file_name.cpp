// Whether two names stored in database files name the same file: their ANSI
// forms compared as the platform compares text without regard to case; and
// names prepared once for the many comparisons of a walk.
#include "bind/references.h"
#include "bind/references_internal.h"

#include <string.h>

#ifdef QB_WIN32
#include <windows.h>
#else
#include "osfile/osfile_internal.h"
#endif

#ifndef QB_WIN32
namespace {
// Names of letters, digits and signs below 0x80 only (no zero byte): folded
// as the text comparison folds them, which keeps their lengths. Answers 1 or
// 0 for such names, -1 when either holds any other byte.
int SameAsciiName(const uint8_t* a, const uint8_t* b) {
  bool equal = a[0] == b[0];
  const uint8_t* names[2] = {a, b};
  for (const uint8_t* name : names) {
    for (uint32_t i = 1; i <= name[0]; ++i) {
      if (name[i] == 0 || name[i] >= 0x80) return -1;
    }
  }
  for (uint32_t i = 1; equal && i <= a[0]; ++i) {
    uint8_t x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<uint8_t>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<uint8_t>(y + 32);
    equal = x == y;
  }
  return equal ? 1 : 0;
}
}  // namespace
#endif

extern "C" uint8_t SameFileName(const uint8_t* a, const uint8_t* b) {
#ifndef QB_WIN32
  // Most names: no conversion needed.
  int ascii = SameAsciiName(a, b);
  if (ascii >= 0) return static_cast<uint8_t>(ascii);
#endif
  char ansiA[256], ansiB[256];
  ToAnsi(a + 1, ansiA, a[0]);
  ToAnsi(b + 1, ansiB, b[0]);
#ifdef QB_WIN32
  // Explicit lengths: a stored name may hold a zero byte.
  return CompareStringA(LOCALE_USER_DEFAULT, NORM_IGNORECASE, ansiA, a[0], ansiB, b[0]) ==
         CSTR_EQUAL;
#else
  // Code page 1252 and Mac Roman name the same letters; folded as the file
  // layer folds names. A name holding a zero byte has no text form and
  // compares byte for byte.
  char textA[800], textB[800];
  size_t lengthA = 0, lengthB = 0;
  if (!MacRomanToUtf8(a + 1, a[0], textA, &lengthA, sizeof textA) ||
      !MacRomanToUtf8(b + 1, b[0], textB, &lengthB, sizeof textB)) {
    return a[0] == b[0] && memcmp(ansiA, ansiB, a[0]) == 0;
  }
  return Utf8NamesEqualIgnoringCase(textA, lengthA, textB, lengthB) != 0;
#endif
}

void PrepareFileName(const uint8_t* name, PreparedName* out) {
  out->name = name;
  out->folded = 0;
#ifndef QB_WIN32
  // As SameAsciiName folds: names of bytes below 0x80, without a zero byte.
  uint32_t hash = 2166136261u;  // FNV-1a
  for (uint32_t i = 1; i <= name[0]; ++i) {
    uint8_t c = name[i];
    if (c == 0 || c >= 0x80) return;
    c = c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c + 32) : c;
    out->text[i] = c;
    hash = (hash ^ c) * 16777619u;
  }
  out->text[0] = name[0];
  out->hash = hash;
  out->folded = 1;
#endif
}
