// What the two halves of the file layer share and do not publish: the values
// kept by OSInitSupport, the primitives each backend supplies to the portable
// shortcut walk, and the Mac Roman / UTF-8 conversion of the POSIX paths.
#ifndef QB_OSFILE_OSFILE_INTERNAL_H
#define QB_OSFILE_OSFILE_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "osfile/osfile.h"

// Kept by OSInitSupport; null until it has run.
extern void* gOSOwnerWindow;
extern OSFatalCallback gOSFatalCallback;

// Backend: true when an entry exists at path (a find-first-file lookup).
int OSPathExists(const char* path);
// Backend: true when two paths name the same text as the file system
// compares names (letter case ignored).
int OSSamePathText(const char* a, const char* b);

// Follows shortcuts from path (kOSPathSize bytes, changed in place): while
// Resolve95Shortcut answers with a different path, that path replaces it;
// at most kOSMaxShortcutSteps replacements.
enum { kOSMaxShortcutSteps = 20 };
void OSFollowShortcuts(char* path);
// Whether the path's name ends in a shortcut's extension (".lnk", any case):
// an existing path without one is its own answer to the shortcut step.
int OSHasLinkExtension(const char* path);

// One system call of a transfer, the primitive each backend supplies: moves
// up to `count` bytes at `position` (or at the file pointer when not
// `positioned`) into or out of buffer; the bytes moved, 0 at the end of the
// file, -1 on failure. A call cut short by a signal is retried by the
// primitive itself.
typedef int64_t (*OSTransferCall)(OSHandle handle, void* buffer, uint32_t count, bool positioned,
                                  uint64_t position, bool write);
// The transfer loop both backends share: calls `call` until all `count`
// bytes have moved, the file ends or a call fails. *moved receives the bytes
// moved; true when all of them did.
bool OSTransferAll(OSTransferCall call, OSHandle handle, void* buffer, uint32_t count, bool positioned,
                   uint64_t position, bool write, uint32_t* moved);

// The platform's own calls behind the method table (osfile.h, OSMethods),
// one set per backend.
extern "C" {
OSErr OSPlatformRead(OSHandle handle, void* buffer, uint32_t* count, uint32_t position);
OSErr OSPlatformReadPieces(OSHandle handle, uint8_t* const* buffers, uint32_t count, uint32_t size,
                           uint32_t position, uint32_t* pieces);
OSErr OSPlatformWrite(OSHandle handle, const void* buffer, uint32_t count, uint32_t position);
OSErr OSPlatformSetEOF(OSHandle handle, uint32_t size);
OSErr OSPlatformFlush(OSHandle handle);
OSErr OSPlatformCreate(FileSpec* spec, uint32_t ignored);
OSErr OSPlatformDelete(FileSpec* spec);
OSErr OSPlatformRename(FileSpec* spec, const uint8_t* newName);
OSErr OSPlatformFlushDirectory(const FileSpec* spec);
}

// Unicode code point of a Mac Roman byte.
uint32_t MacRomanToUnicode(uint8_t byte);
// Mac Roman byte of a code point; -1 when Mac Roman has no such character.
int UnicodeToMacRoman(uint32_t codePoint);

// Appends the UTF-8 form of count Mac Roman bytes at out[*length], keeping
// *length + the added bytes below capacity (room for a NUL is left). False,
// with *length unchanged, when it does not fit or the text holds a NUL.
int MacRomanToUtf8(const uint8_t* text, size_t count, char* out, size_t* length, size_t capacity);
// Converts a NUL-terminated UTF-8 name to Mac Roman into out (at most
// capacity bytes); the number of bytes, or -1 when the text is not valid
// UTF-8, holds a character Mac Roman lacks, or does not fit.
int Utf8ToMacRoman(const char* text, uint8_t* out, size_t capacity);
// Compares two UTF-8 names without regard to letter case (Latin letters,
// those of Windows-1252 and Mac Roman). Bytes that are not valid UTF-8
// compare as themselves.
int Utf8NamesEqualIgnoringCase(const char* a, size_t aLength, const char* b, size_t bLength);

#ifdef QB_WIN32
// The drive-type query of the writability check, replaceable so that tests
// can play a CD-ROM or removable drive. Default: GetDriveTypeA.
typedef unsigned (*OSDriveTypeFunction)(const char* rootPath);
extern OSDriveTypeFunction gOSDriveType;
#endif

#endif
