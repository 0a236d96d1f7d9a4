// The platform file layer: the only code that touches files by name or by
// operating-system handle. Files are named by a FileSpec (a Mac Roman name
// and an ANSI directory); every operation answers a signed 16-bit result code.
// One interface, two backends: Win32 (osfile_win32.cpp) and POSIX
// (osfile_posix.cpp: paths with "/" in UTF-8, names found without regard to
// letter case, the sharing modes kept with advisory locks). Character
// conversion and the helpers shared by both live in osfile_common.cpp, the
// UTF-8 form of names in osfile_utf8.cpp.
#ifndef QB_OSFILE_OSFILE_H
#define QB_OSFILE_OSFILE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int16_t OSErr;

// Result codes.
enum {
  OSErrBadName = -37,       // the full path does not fit in 259 characters
  OSErrIO = -39,            // positioning, reading or writing failed (also a short read)
  OSErrNotFound = -43,      // no such file, or an open failed for another reason
  OSErrLocked = -45,        // access denied, lock violation, drive cannot be written
  OSErrBusy = -54,          // sharing violation; failure of delete, close, set-EOF, flush
  OSErrNoDirectory = -120,  // the directory does not exist
  OSErrCreate = 1,          // the file could not be created
  OSErrGeneral = 14,        // rename, size or position query failed, or path too long
  OSErrTooLarge = 220       // the file is 4 GB or larger
};

enum {
  kOSNameSize = 256,       // length byte + up to 255 Mac Roman bytes
  kOSDirectorySize = 260,  // NUL-terminated ANSI path ending in the separator
  kOSPathSize = 260,       // full path buffer; a path holds at most 259 characters
  kOSMaxPathLength = 259
};

// Layout is fixed: the binder keeps arrays of these and the engine passes
// them through unchanged.
typedef struct FileSpec {
  uint8_t name[kOSNameSize];         // length-prefixed, Mac Roman, no directory part
  char directory[kOSDirectorySize];  // ANSI, ends in the separator; "" = current directory
} FileSpec;

// An open file: a Win32 HANDLE or a POSIX descriptor. All bits set: no file.
typedef intptr_t OSHandle;
#define kOSNoFile ((OSHandle)-1)

// OSRead/OSWrite position meaning "at the current file pointer".
#define kOSCurrentPosition 0xFFFFFFFFu

// OSOpen modes.
enum {
  kOSModeReadWrite = 0,  // read/write; others may read
  kOSModeShared = 'U'    // read only; others may read and write
  // any other value: read only; others may read
};

typedef void (*OSFatalCallback)(void);

void OSInitSupport(OSFatalCallback callback, void* ownerWindow);
void OSStopSupport(void);

OSErr OSOpen(FileSpec* spec, OSHandle* handle, uint8_t mode, uint8_t* flag);
OSErr OSSpecialOpen(FileSpec* spec, OSHandle* handle, uint8_t* flag);
OSErr OSCreate(FileSpec* spec, uint32_t ignored);
OSErr OSDelete(FileSpec* spec);
OSErr OSRename(FileSpec* spec, const uint8_t* newName);
uint8_t OSExists(FileSpec* spec);
OSErr OSGetFileSize(FileSpec* spec, uint32_t* size);
OSErr OSGetEOF(OSHandle handle, uint32_t* size);
OSErr OSSetEOF(OSHandle handle, uint32_t size);
OSErr OSGetFPos(OSHandle handle, uint32_t* position);
OSErr OSSetFPos(OSHandle handle, int16_t method, int32_t distance);
OSErr OSRead(OSHandle handle, void* buffer, uint32_t* count, uint32_t position);
OSErr OSWrite(OSHandle handle, const void* buffer, uint32_t count, uint32_t position);
// Reads `count` consecutive pieces of `size` bytes from `position` on, piece i
// into buffers[i], with one system call where the platform allows it (at
// most kOSMaxPieces pieces). *pieces receives how many whole pieces arrived,
// from the first on; 0 when all did, else OSErrIO (also for a read that ends
// at the end of the file). Counts as one read for the fault record.
enum { kOSMaxPieces = 16 };
OSErr OSReadPieces(OSHandle handle, uint8_t* const* buffers, uint32_t count, uint32_t size,
                   uint32_t position, uint32_t* pieces);
OSErr OSClose(OSHandle handle);
int32_t OSStringToNum(const uint8_t* text, int32_t* number);

// Used by the engine, not exported.
OSErr OSFlush(OSHandle handle);
// Whether a file of exactly the FileSpec's name is there: on POSIX systems
// without the search by letter case that OSExists makes when the exact name
// is absent (which reads the folder); on Windows the same as OSExists. For
// names the engine itself gives its files (a journal), looked for on every
// open.
uint8_t OSExistsExactly(const FileSpec* spec);
// Makes the entries of the FileSpec's directory durable (names created, removed
// or renamed there reach the disk): fsync of the directory on POSIX systems;
// on Windows the file system keeps its directories itself, and this does
// nothing. 0, or OSErrBusy when the sync failed.
OSErr OSFlushDirectory(const FileSpec* spec);
uint32_t OSSeconds(void);  // seconds since the system started; wraps

// Byte-for-byte conversion between Mac Roman and Windows ANSI (code page
// 1252); source and destination may be the same buffer.
void ToMacRoman(const void* source, void* destination, uint32_t count);
void ToAnsi(const void* source, void* destination, uint32_t count);

// ---- The method table --------------------------------------------------------
// The calls that read, write, change sizes and names, and flush go through
// a table of methods, as a virtual file system would: the platform's own by
// default. A host (a test's fault layer, say) may install a table of its own
// that wraps the platform's, which it gets from OSPlatformMethods. The
// shipped programs never install one.
typedef struct OSMethods {
  OSErr (*read)(OSHandle handle, void* buffer, uint32_t* count, uint32_t position);
  OSErr (*readPieces)(OSHandle handle, uint8_t* const* buffers, uint32_t count, uint32_t size,
                      uint32_t position, uint32_t* pieces);
  OSErr (*write)(OSHandle handle, const void* buffer, uint32_t count, uint32_t position);
  OSErr (*setEOF)(OSHandle handle, uint32_t size);
  OSErr (*flush)(OSHandle handle);
  OSErr (*create)(FileSpec* spec, uint32_t ignored);
  OSErr (*remove)(FileSpec* spec);
  OSErr (*rename)(FileSpec* spec, const uint8_t* newName);
  OSErr (*flushDirectory)(const FileSpec* spec);
} OSMethods;

// The platform's own methods.
const OSMethods* OSPlatformMethods(void);
// Installs a table (not copied: it stays in place until replaced); null
// restores the platform's own.
void OSSetMethods(const OSMethods* methods);

// Full path of a spec into a kOSPathSize buffer; 0 when it would exceed
// kOSMaxPathLength characters (each caller maps that to its own code).
int OSMakePath(const FileSpec* spec, char* path);
// The directory and on-disk spelling of an existing path, written into spec.
// 0, or OSErrNotFound (spec unchanged), or OSErrBadName when the on-disk name
// cannot be held in Mac Roman (spec unchanged).
OSErr OSUpdateSpec(const char* path, FileSpec* spec);

// Shortcut resolution: one step. True with the path of an existing file in
// target (kOSPathSize bytes): the path itself, a shortcut's target, or the
// target of a shortcut found beside a missing file. On POSIX systems a
// symbolic link is the shortcut; a link to a directory resolves to nothing.
int Resolve95Shortcut(void* ownerWindow, const char* path, char* target);
int ResolveShellLink(void* ownerWindow, const char* linkPath, char* target);

#ifdef __cplusplus
}
#endif

#endif
