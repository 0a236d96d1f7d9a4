// Whether two names stored in database files name the same file: their ANSI
// forms compared as the platform compares text without regard to case.
#include "bind/references.h"

#include <string.h>

#ifdef QB_WIN32
#include <windows.h>
#else
#include "osfile/osfile_internal.h"
#endif

extern "C" uint8_t SameFileName(const uint8_t* a, const uint8_t* b) {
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
