// The backend-independent half of the file layer: the method table the
// reading, writing and naming calls go through, the Mac Roman / Windows
// ANSI tables, number parsing, the values kept at start-up, and the portable
// steps of shortcut resolution (which names to try; the backends say what a
// shortcut is).
#include <string.h>

#include "osfile/osfile.h"
#include "osfile/osfile_internal.h"

void* gOSOwnerWindow = nullptr;
OSFatalCallback gOSFatalCallback = nullptr;

namespace {
const OSMethods kPlatformMethods = {OSPlatformRead,   OSPlatformReadPieces, OSPlatformWrite,
                                    OSPlatformSetEOF, OSPlatformFlush,      OSPlatformCreate,
                                    OSPlatformDelete, OSPlatformRename,     OSPlatformFlushDirectory};
const OSMethods* gMethods = &kPlatformMethods;
}  // namespace

namespace {

// ANSI (Windows-1252 without the euro sign) to Mac Roman (as of 1996, 0xDB
// the currency sign), codes 0x80-0xFF; 0x00-0x7F map to themselves. Codes
// with the same character in both sets map to each other; the rest are the
// fixed pairs 80-AD 81-B0 8A-B2 8D-B3 8E-B7 8F-B8 90-B9 9A-BA 9D-BD 9E-C3
// A4-DB A6-C5 AD-C6 B2-D7 B3-DA B9-DE BC-DF BD-F0 BE-F5 D0-F9 D7-FA DD-FB
// DE-FD F0-B6 FD-FE FE-FF. kAnsiToMac and kMacToAnsi are inverse permutations.
// clang-format off
const uint8_t kAnsiToMac[128] = {
    0xAD, 0xB0, 0xE2, 0xC4, 0xE3, 0xC9, 0xA0, 0xE0, 0xF6, 0xE4, 0xB2, 0xDC, 0xCE, 0xB3, 0xB7, 0xB8,  // 80
    0xB9, 0xD4, 0xD5, 0xD2, 0xD3, 0xA5, 0xD0, 0xD1, 0xF7, 0xAA, 0xBA, 0xDD, 0xCF, 0xBD, 0xC3, 0xD9,  // 90
    0xCA, 0xC1, 0xA2, 0xA3, 0xDB, 0xB4, 0xC5, 0xA4, 0xAC, 0xA9, 0xBB, 0xC7, 0xC2, 0xC6, 0xA8, 0xF8,  // A0
    0xA1, 0xB1, 0xD7, 0xDA, 0xAB, 0xB5, 0xA6, 0xE1, 0xFC, 0xDE, 0xBC, 0xC8, 0xDF, 0xF0, 0xF5, 0xC0,  // B0
    0xCB, 0xE7, 0xE5, 0xCC, 0x80, 0x81, 0xAE, 0x82, 0xE9, 0x83, 0xE6, 0xE8, 0xED, 0xEA, 0xEB, 0xEC,  // C0
    0xF9, 0x84, 0xF1, 0xEE, 0xEF, 0xCD, 0x85, 0xFA, 0xAF, 0xF4, 0xF2, 0xF3, 0x86, 0xFB, 0xFD, 0xA7,  // D0
    0x88, 0x87, 0x89, 0x8B, 0x8A, 0x8C, 0xBE, 0x8D, 0x8F, 0x8E, 0x90, 0x91, 0x93, 0x92, 0x94, 0x95,  // E0
    0xB6, 0x96, 0x98, 0x97, 0x99, 0x9B, 0x9A, 0xD6, 0xBF, 0x9D, 0x9C, 0x9E, 0x9F, 0xFE, 0xFF, 0xD8,  // F0
};
// clang-format on

// clang-format off
const uint8_t kMacToAnsi[128] = {
    0xC4, 0xC5, 0xC7, 0xC9, 0xD1, 0xD6, 0xDC, 0xE1, 0xE0, 0xE2, 0xE4, 0xE3, 0xE5, 0xE7, 0xE9, 0xE8,  // 80
    0xEA, 0xEB, 0xED, 0xEC, 0xEE, 0xEF, 0xF1, 0xF3, 0xF2, 0xF4, 0xF6, 0xF5, 0xFA, 0xF9, 0xFB, 0xFC,  // 90
    0x86, 0xB0, 0xA2, 0xA3, 0xA7, 0x95, 0xB6, 0xDF, 0xAE, 0xA9, 0x99, 0xB4, 0xA8, 0x80, 0xC6, 0xD8,  // A0
    0x81, 0xB1, 0x8A, 0x8D, 0xA5, 0xB5, 0xF0, 0x8E, 0x8F, 0x90, 0x9A, 0xAA, 0xBA, 0x9D, 0xE6, 0xF8,  // B0
    0xBF, 0xA1, 0xAC, 0x9E, 0x83, 0xA6, 0xAD, 0xAB, 0xBB, 0x85, 0xA0, 0xC0, 0xC3, 0xD5, 0x8C, 0x9C,  // C0
    0x96, 0x97, 0x93, 0x94, 0x91, 0x92, 0xF7, 0xB2, 0xFF, 0x9F, 0xB3, 0xA4, 0x8B, 0x9B, 0xB9, 0xBC,  // D0
    0x87, 0xB7, 0x82, 0x84, 0x89, 0xC2, 0xCA, 0xC1, 0xCB, 0xC8, 0xCD, 0xCE, 0xCF, 0xCC, 0xD3, 0xD4,  // E0
    0xBD, 0xD2, 0xDA, 0xDB, 0xD9, 0xBE, 0x88, 0x98, 0xAF, 0xD0, 0xD7, 0xDD, 0xB8, 0xDE, 0xFD, 0xFE,  // F0
};
// clang-format on

void Translate(const uint8_t* table, const void* source, void* destination, uint32_t count) {
  const uint8_t* from = static_cast<const uint8_t*>(source);
  uint8_t* to = static_cast<uint8_t*>(destination);
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t c = from[i];
    to[i] = c < 0x80 ? c : table[c - 0x80];
  }
}

bool IsSeparator(char c) {
#ifdef QB_WIN32
  return c == '\\' || c == '/';
#else
  return c == '/';
#endif
}

// Offset of the extension: the last '.' among the path's last four
// characters; -1 when there is none. A '.' with a separator after it starts
// no extension (in "dir.x\y" the ".x\y" belongs to the directory).
int ExtensionOffset(const char* path, size_t length) {
  size_t first = length > 4 ? length - 4 : 0;
  for (size_t i = length; i > first; --i) {
    char c = path[i - 1];
    if (IsSeparator(c)) return -1;
    if (c == '.') return static_cast<int>(i - 1);
  }
  return -1;
}

bool IsLinkExtension(const char* extension) {
  static const char kLink[] = ".lnk";
  for (int i = 0; i < 4; ++i) {
    char c = extension[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kLink[i]) return false;
  }
  return extension[4] == 0;
}

// ResolveShellLink on stem (stemLength bytes of text) + ".lnk", when the
// name with its NUL fits kOSPathSize bytes.
bool ResolveWithLinkSuffix(void* ownerWindow, const char* text, size_t stemLength, char* target) {
  if (stemLength + 4 > kOSMaxPathLength) return false;
  char linkPath[kOSPathSize];
  memcpy(linkPath, text, stemLength);
  memcpy(linkPath + stemLength, ".lnk", 5);
  return ResolveShellLink(ownerWindow, linkPath, target) != 0;
}

}  // namespace

extern "C" {

const OSMethods* OSPlatformMethods(void) { return &kPlatformMethods; }

void OSSetMethods(const OSMethods* methods) { gMethods = methods ? methods : &kPlatformMethods; }

OSErr OSRead(OSHandle handle, void* buffer, uint32_t* count, uint32_t position) {
  return gMethods->read(handle, buffer, count, position);
}

OSErr OSReadPieces(OSHandle handle, uint8_t* const* buffers, uint32_t count, uint32_t size,
                   uint32_t position, uint32_t* pieces) {
  return gMethods->readPieces(handle, buffers, count, size, position, pieces);
}

OSErr OSWrite(OSHandle handle, const void* buffer, uint32_t count, uint32_t position) {
  return gMethods->write(handle, buffer, count, position);
}

OSErr OSSetEOF(OSHandle handle, uint32_t size) { return gMethods->setEOF(handle, size); }

OSErr OSFlush(OSHandle handle) { return gMethods->flush(handle); }

OSErr OSCreate(FileSpec* spec, uint32_t ignored) { return gMethods->create(spec, ignored); }

OSErr OSDelete(FileSpec* spec) { return gMethods->remove(spec); }

OSErr OSRename(FileSpec* spec, const uint8_t* newName) { return gMethods->rename(spec, newName); }

OSErr OSFlushDirectory(const FileSpec* spec) { return gMethods->flushDirectory(spec); }

void ToMacRoman(const void* source, void* destination, uint32_t count) {
  Translate(kAnsiToMac, source, destination, count);
}

void ToAnsi(const void* source, void* destination, uint32_t count) {
  Translate(kMacToAnsi, source, destination, count);
}

OSErr OSSpecialOpen(FileSpec* spec, OSHandle* handle, uint8_t* flag) {
  return OSOpen(spec, handle, kOSModeShared, flag);
}

int32_t OSStringToNum(const uint8_t* text, int32_t* number) {
  char digits[16];
  unsigned length = text[0] > 15 ? 15 : text[0];
  for (unsigned i = 0; i < length; ++i) digits[i] = static_cast<char>(text[1 + i]);
  digits[length] = 0;
  const char* p = digits;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  // Out of range, the number stops at the nearest 32-bit limit (15
  // characters can hold more than 32 bits).
  const int64_t limit = negative ? INT64_C(2147483648) : INT64_C(2147483647);
  int64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    if (value > limit) value = limit;
  }
  int32_t result = static_cast<int32_t>(negative ? -value : value);
  *number = result;
  return result;
}

void OSInitSupport(OSFatalCallback callback, void* ownerWindow) {
  gOSFatalCallback = callback;
  gOSOwnerWindow = ownerWindow;
}

void OSStopSupport(void) {}

// One step: an existing ordinary file is its own answer; a shortcut is
// followed; a missing Sales.qb3 is looked for as Sales.lnk, then as
// Sales.qb3.lnk.
int Resolve95Shortcut(void* ownerWindow, const char* path, char* target) {
  target[0] = 0;
  size_t length = strlen(path);
  if (length > kOSMaxPathLength) return 0;
  int extension = ExtensionOffset(path, length);
  if (extension < 0 || !IsLinkExtension(path + extension)) {
    if (OSPathExists(path)) {
      memcpy(target, path, length + 1);
      return 1;
    }
  }
  if (extension >= 0 &&
      ResolveWithLinkSuffix(ownerWindow, path, static_cast<size_t>(extension), target))
    return 1;
  return ResolveWithLinkSuffix(ownerWindow, path, length, target) ? 1 : 0;
}

}  // extern "C"

bool OSTransferAll(OSTransferCall call, OSHandle handle, void* buffer, uint32_t count, bool positioned,
                   uint64_t position, bool write, uint32_t* moved) {
  uint32_t done = 0;
  bool failed = false;
  while (done < count) {
    int64_t n = call(handle, static_cast<uint8_t*>(buffer) + done, count - done, positioned, position + done,
                     write);
    if (n < 0) failed = true;
    if (n <= 0) break;
    done += static_cast<uint32_t>(n);
  }
  *moved = done;
  return !failed && done == count;
}

int OSHasLinkExtension(const char* path) {
  int extension = ExtensionOffset(path, strlen(path));
  return extension >= 0 && IsLinkExtension(path + extension);
}

void OSFollowShortcuts(char* path) {
  char target[kOSPathSize];
  for (int step = 0; step < kOSMaxShortcutSteps; ++step) {
    if (!Resolve95Shortcut(gOSOwnerWindow, path, target)) return;
    if (OSSamePathText(target, path)) return;
    memcpy(path, target, strlen(target) + 1);
  }
}
