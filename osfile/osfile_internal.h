// What the two halves of the file layer share and do not publish: the values
// kept by OSInitSupport, the primitives each backend supplies to the portable
// shortcut walk, and the Mac Roman / UTF-8 conversion of the POSIX paths.
#ifndef QB_OSFILE_OSFILE_INTERNAL_H
#define QB_OSFILE_OSFILE_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "osfile/osfile.h"
#include "osfile/osfile_faults.h"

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

// Backends ask before a read, write, size change (position: the new size)
// or flush: true when an installed fault record refuses the call.
bool OSFaultRefuses(OSFaultKind kind, OSHandle handle, uint32_t position, uint32_t count);
// Backends ask before every change (write, size change, flush, create,
// delete, rename, directory sync), after OSFaultRefuses where that applies:
// kOSChangeMade to go ahead, kOSChangeDropped to report success and do
// nothing, kOSChangeTorn (writes only) to write the first half and report
// success.
enum OSChangeFate { kOSChangeMade = 0, kOSChangeDropped = 1, kOSChangeTorn = 2 };
OSChangeFate OSCrashFate(void);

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
