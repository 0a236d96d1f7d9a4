// The Win32 backend of the file layer: kernel32 files by ANSI path, the
// drive check of read/write opens, and shortcuts followed through the
// shell's link object (IShellLinkA / IPersistFile, COM initialised by the
// caller's thread).
// windows.h comes first: the shell headers build on it.
#include <windows.h>

#include <objbase.h>
#include <shlguid.h>
#include <shlobj.h>
#include <string.h>

#include "osfile/osfile.h"
#include "osfile/osfile_internal.h"

namespace {

unsigned SystemDriveType(const char* rootPath) {
  return GetDriveTypeA(rootPath);
}

HANDLE AsHandle(OSHandle handle) {
  return reinterpret_cast<HANDLE>(handle);
}

// One find-first-file lookup, the search handle closed again. A pattern
// character names no file (the search would match others).
bool FindEntry(const char* path, WIN32_FIND_DATAA* data) {
  if (strpbrk(path, "*?")) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  HANDLE find = FindFirstFileA(path, data);
  if (find == INVALID_HANDLE_VALUE) return false;
  FindClose(find);
  return true;
}

size_t DirectoryLength(const char* path) {
  size_t length = 0;
  for (size_t i = 0; path[i]; ++i)
    if (path[i] == '\\' || path[i] == '/') length = i + 1;
  return length;
}

// Moves the pointer to an absolute 32-bit position; a zero high part makes
// positions from 2 GB up count as unsigned.
bool SeekTo(HANDLE file, uint32_t position) {
  LONG high = 0;
  SetLastError(NO_ERROR);
  DWORD low = SetFilePointer(file, static_cast<LONG>(position), &high, FILE_BEGIN);
  if (low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) return false;
  return low == position && high == 0;
}

HANDLE CreateWithFallback(const char* path, DWORD disposition) {
  HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, nullptr, disposition,
                            FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    file =
        CreateFileA(path, GENERIC_WRITE, 0, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  return file;
}

// The write probe of a removable drive: a file foo543C.TMP made and removed
// again in the file's directory. A file that already has the name is left
// alone (the probe is only ever made new, never truncated, and only the
// probe's own file is deleted); the next numbers are tried instead.
constexpr UINT kProbeNumber = 21564;
constexpr UINT kProbeTries = 16;

bool ProbeWritable(const char* path) {
  FileSpec scratch;
  memset(&scratch, 0, sizeof scratch);
  if (OSUpdateSpec(path, &scratch) != 0) return false;
  const char* directory = scratch.directory[0] ? scratch.directory : ".";
  for (UINT unique = kProbeNumber; unique < kProbeNumber + kProbeTries; ++unique) {
    char probe[MAX_PATH];
    if (GetTempFileNameA(directory, "foo", unique, probe) == 0) return false;
    HANDLE file = CreateWithFallback(probe, CREATE_NEW);
    if (file != INVALID_HANDLE_VALUE) {
      CloseHandle(file);
      DeleteFileA(probe);
      return true;
    }
    DWORD error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return false;
  }
  return false;
}

// A CD-ROM drive, or a removable one that takes no probe file, cannot be
// written. The drive is the one named by the path's first character.
bool DriveLocked(const char* path) {
  char root[4] = {path[0], ':', '\\', 0};
  unsigned type = gOSDriveType(root);
  if (type == DRIVE_CDROM) return true;
  if (type == DRIVE_REMOVABLE) return !ProbeWritable(path);
  return false;
}

}  // namespace

OSDriveTypeFunction gOSDriveType = SystemDriveType;

int OSPathExists(const char* path) {
  WIN32_FIND_DATAA data;
  return FindEntry(path, &data);
}

int OSSamePathText(const char* a, const char* b) {
  return lstrcmpiA(a, b) == 0;
}

extern "C" {

int OSMakePath(const FileSpec* spec, char* path) {
  char buffer[kOSPathSize];
  size_t length;
  path[0] = 0;
  if (spec->directory[0] == 0) {
    DWORD n = GetCurrentDirectoryA(kOSPathSize, buffer);
    if (n == 0 || n >= kOSPathSize) return 0;
    length = n;
    if (buffer[length - 1] != '\\') {
      if (length + 1 > kOSMaxPathLength) return 0;
      buffer[length++] = '\\';
    }
  } else {
    length = strnlen(spec->directory, kOSDirectorySize);
    if (length > kOSMaxPathLength) return 0;
    memcpy(buffer, spec->directory, length);
  }
  size_t nameLength = spec->name[0];
  if (length + nameLength > kOSMaxPathLength) return 0;
  if (memchr(spec->name + 1, 0, nameLength)) return 0;  // a NUL would cut the name short
  ToAnsi(spec->name + 1, buffer + length, static_cast<uint32_t>(nameLength));
  length += nameLength;
  buffer[length] = 0;
  memcpy(path, buffer, length + 1);
  return 1;
}

OSErr OSUpdateSpec(const char* path, FileSpec* spec) {
  WIN32_FIND_DATAA data;
  if (!FindEntry(path, &data)) return OSErrNotFound;
  size_t nameLength = strnlen(data.cFileName, sizeof data.cFileName);
  if (nameLength > kOSNameSize - 1) return OSErrBadName;
  size_t directoryLength = DirectoryLength(path);
  if (directoryLength > kOSMaxPathLength) return OSErrNotFound;
  memcpy(spec->directory, path, directoryLength);
  spec->directory[directoryLength] = 0;
  spec->name[0] = static_cast<uint8_t>(nameLength);
  ToMacRoman(data.cFileName, spec->name + 1, static_cast<uint32_t>(nameLength));
  return 0;
}

int ResolveShellLink(void* ownerWindow, const char* linkPath, char* target) {
  target[0] = 0;
  WIN32_FIND_DATAA entry;
  if (!FindEntry(linkPath, &entry)) return 0;

  IShellLinkA* link = nullptr;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkA,
                              reinterpret_cast<void**>(&link))))
    return 0;
  int resolved = 0;
  IPersistFile* file = nullptr;
  if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
    WCHAR widePath[MAX_PATH];
    if (MultiByteToWideChar(CP_ACP, 0, linkPath, -1, widePath, MAX_PATH) > 0 &&
        SUCCEEDED(file->Load(widePath, STGM_READ)) &&
        SUCCEEDED(link->Resolve(static_cast<HWND>(ownerWindow), SLR_ANY_MATCH))) {
      char found[MAX_PATH] = {};
      WIN32_FIND_DATAA data;
      memset(&data, 0, sizeof data);
      if (SUCCEEDED(link->GetPath(found, MAX_PATH, &data, 0)) && data.cFileName[0] != 0 &&
          !(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        size_t length = strnlen(found, MAX_PATH);
        if (length > 0 && length <= kOSMaxPathLength) {
          memcpy(target, found, length + 1);
          resolved = 1;
        }
      }
    }
    file->Release();
  }
  link->Release();
  return resolved;
}

OSErr OSOpen(FileSpec* spec, OSHandle* handle, uint8_t mode, uint8_t* flag) {
  *flag = 0;
  char path[kOSPathSize];
  if (!OSMakePath(spec, path)) return OSErrBadName;
  OSFollowShortcuts(path);

  *handle = kOSNoFile;
  WIN32_FIND_DATAA entry;
  if (!FindEntry(path, &entry))
    return GetLastError() == ERROR_PATH_NOT_FOUND ? OSErrNoDirectory : OSErrNotFound;

  if (mode == kOSModeReadWrite && DriveLocked(path)) {
    SetLastError(ERROR_DRIVE_LOCKED);
  } else {
    DWORD access = mode == kOSModeReadWrite ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
    DWORD sharing = mode == kOSModeShared ? FILE_SHARE_READ | FILE_SHARE_WRITE : FILE_SHARE_READ;
    HANDLE file = CreateFileA(path, access, sharing, nullptr, OPEN_EXISTING,
                              FILE_FLAG_RANDOM_ACCESS, nullptr);
    *handle = reinterpret_cast<OSHandle>(file);
    if (file != INVALID_HANDLE_VALUE) {
      if (OSUpdateSpec(path, spec) == OSErrBadName) {
        // An on-disk name longer than a spec can hold.
        CloseHandle(file);
        *handle = kOSNoFile;
        return OSErrBadName;
      }
      return 0;
    }
  }
  switch (GetLastError()) {
    case ERROR_PATH_NOT_FOUND:
      return OSErrNoDirectory;
    case ERROR_ACCESS_DENIED:
    case ERROR_INVALID_ACCESS:
    case ERROR_LOCK_VIOLATION:
    case ERROR_DRIVE_LOCKED:
      return OSErrLocked;
    case ERROR_SHARING_VIOLATION:
      (void)OSUpdateSpec(path, spec);
      return OSErrBusy;
    default:
      return OSErrNotFound;
  }
}

OSErr OSPlatformCreate(FileSpec* spec, uint32_t ignored) {
  (void)ignored;
  char path[kOSPathSize];
  if (!OSMakePath(spec, path)) return OSErrBadName;
  HANDLE file = CreateWithFallback(path, CREATE_ALWAYS);
  if (file == INVALID_HANDLE_VALUE) return OSErrCreate;
  CloseHandle(file);
  return 0;
}

OSErr OSPlatformDelete(FileSpec* spec) {
  char path[kOSPathSize];
  if (!OSMakePath(spec, path)) return OSErrBadName;
  if (!OSPathExists(path)) return 0;
  return DeleteFileA(path) ? 0 : OSErrBusy;
}

// Within the file's own directory: a new name with a separator or a drive
// colon would move the file elsewhere and is refused.
OSErr OSPlatformRename(FileSpec* spec, const uint8_t* newName) {
  char source[kOSPathSize];
  if (!OSMakePath(spec, source)) return OSErrGeneral;
  size_t nameLength = newName[0];
  if (nameLength == 0) return OSErrGeneral;
  char name[kOSNameSize];
  ToAnsi(newName + 1, name, static_cast<uint32_t>(nameLength));
  name[nameLength] = 0;
  if (strlen(name) != nameLength || strpbrk(name, "\\/:")) return OSErrGeneral;
  size_t directoryLength = 0;
  for (size_t i = 0; source[i]; ++i)
    if (source[i] == '\\') directoryLength = i + 1;
  if (directoryLength + nameLength > kOSMaxPathLength) return OSErrGeneral;
  char target[kOSPathSize];
  memcpy(target, source, directoryLength);
  memcpy(target + directoryLength, name, nameLength + 1);
  return MoveFileA(source, target) ? 0 : OSErrGeneral;
}

uint8_t OSExists(FileSpec* spec) {
  char path[kOSPathSize];
  if (!OSMakePath(spec, path)) return 0;
  return OSPathExists(path) ? 1 : 0;
}

uint8_t OSExistsExactly(const FileSpec* spec) {
  char path[kOSPathSize];
  if (!OSMakePath(spec, path)) return 0;
  return OSPathExists(path) ? 1 : 0;
}

OSErr OSGetFileSize(FileSpec* spec, uint32_t* size) {
  char path[kOSPathSize];
  WIN32_FIND_DATAA data;
  if (!OSMakePath(spec, path) || !FindEntry(path, &data)) return OSErrGeneral;
  if (data.nFileSizeHigh != 0) return OSErrTooLarge;
  *size = data.nFileSizeLow;
  return 0;
}

OSErr OSGetEOF(OSHandle handle, uint32_t* size) {
  DWORD high = 0;
  SetLastError(NO_ERROR);
  DWORD low = GetFileSize(AsHandle(handle), &high);
  if (low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) {
    *size = 0;
    return OSErrGeneral;
  }
  if (high != 0) {
    *size = 0;
    return OSErrTooLarge;
  }
  *size = low;
  return 0;
}

OSErr OSPlatformSetEOF(OSHandle handle, uint32_t size) {
  if (!SeekTo(AsHandle(handle), size)) return OSErrBusy;
  return SetEndOfFile(AsHandle(handle)) ? 0 : OSErrBusy;
}

OSErr OSGetFPos(OSHandle handle, uint32_t* position) {
  LONG high = 0;
  SetLastError(NO_ERROR);
  DWORD low = SetFilePointer(AsHandle(handle), 0, &high, FILE_CURRENT);
  if ((low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) || high != 0)
    return OSErrGeneral;
  *position = low;
  return 0;
}

// From the start, success means landing on the distance; from the current
// position or the end, any position the system accepts.
OSErr OSSetFPos(OSHandle handle, int16_t method, int32_t distance) {
  static const DWORD kMethod[3] = {FILE_BEGIN, FILE_CURRENT, FILE_END};
  if (method < 0 || method > 2) return OSErrIO;
  SetLastError(NO_ERROR);
  DWORD at = SetFilePointer(AsHandle(handle), distance, nullptr, kMethod[method]);
  if (at == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) return OSErrIO;
  if (method == 0 && at != static_cast<DWORD>(distance)) return OSErrIO;
  return 0;
}

// The backend's transfer primitive: one ReadFile or WriteFile, after a seek
// when positioned (positions are 32-bit here).
static int64_t Transfer(OSHandle handle, void* buffer, uint32_t count, bool positioned, uint64_t position,
                        bool write) {
  HANDLE file = AsHandle(handle);
  if (positioned && (position > 0xFFFFFFFFu || !SeekTo(file, static_cast<uint32_t>(position)))) return -1;
  DWORD moved = 0;
  BOOL ok = write ? WriteFile(file, buffer, count, &moved, nullptr) : ReadFile(file, buffer, count, &moved, nullptr);
  return ok ? static_cast<int64_t>(moved) : -1;
}

OSErr OSPlatformRead(OSHandle handle, void* buffer, uint32_t* count, uint32_t position) {
  bool positioned = position != kOSCurrentPosition;
  return OSTransferAll(Transfer, handle, buffer, *count, positioned, position, false, count) ? 0 : OSErrIO;
}

OSErr OSPlatformReadPieces(OSHandle handle, uint8_t* const* buffers, uint32_t count, uint32_t size,
                   uint32_t position, uint32_t* pieces) {
  *pieces = 0;
  if (count == 0 || count > kOSMaxPieces || size == 0 || size > 0x7FFFFFFFu / kOSMaxPieces ||
      position == kOSCurrentPosition) {
    return OSErrIO;
  }
  // ReadFileScatter wants an unbuffered handle and whole pages: one ReadFile
  // into a scratch block, then a copy to each piece.
  HANDLE file = AsHandle(handle);
  DWORD wanted = count * size;
  HANDLE heap = GetProcessHeap();
  uint8_t* scratch = static_cast<uint8_t*>(HeapAlloc(heap, 0, wanted));
  if (scratch == nullptr) return OSErrIO;
  DWORD got = 0;
  BOOL ok = SeekTo(file, position) && ReadFile(file, scratch, wanted, &got, nullptr);
  if (!ok) got = 0;
  *pieces = got / size;
  for (uint32_t i = 0; i < *pieces; ++i) memcpy(buffers[i], scratch + i * size, size);
  HeapFree(heap, 0, scratch);
  return ok && got == wanted ? 0 : OSErrIO;
}

// A short write is a failure too (after the rest was tried): the caller's
// block would otherwise count as written while part of it never reached the file.
OSErr OSPlatformWrite(OSHandle handle, const void* buffer, uint32_t count, uint32_t position) {
  bool positioned = position != kOSCurrentPosition;
  uint32_t done = 0;
  return OSTransferAll(Transfer, handle, const_cast<void*>(buffer), count, positioned, position, true, &done)
             ? 0
             : OSErrIO;
}

OSErr OSClose(OSHandle handle) {
  return CloseHandle(AsHandle(handle)) ? 0 : OSErrBusy;
}

OSErr OSPlatformFlush(OSHandle handle) {
  return FlushFileBuffers(AsHandle(handle)) ? 0 : OSErrBusy;
}

// NTFS and FAT keep their directory entries themselves; a flushed file's
// name is as durable as the file system makes it.
OSErr OSPlatformFlushDirectory(const FileSpec* spec) {
  (void)spec;
  return 0;
}

uint32_t OSSeconds(void) {
  return GetTickCount() / 1000;
}

}  // extern "C"
