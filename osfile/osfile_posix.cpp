// The POSIX backend of the file layer. Paths use "/" and are UTF-8; a
// FileSpec name (Mac Roman) becomes UTF-8 when a path is built and an on-disk
// name becomes Mac Roman again when a spec is updated. Names are found as the
// Windows file system finds them (letter case ignored when no entry has the
// exact name), symbolic links stand in for shortcuts, and the sharing modes
// of the Windows opens are kept with open-file-description locks, so they
// hold between processes and between two opens in one process.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "osfile/osfile.h"
#include "osfile/osfile_internal.h"

namespace {

// The sharing table. Every open holds read locks on single bytes far beyond
// any data; a lock held through another open file description is another
// open of the file:
//
//   byte            held by an open that
//   kShareBase + 0  has the file open at all
//   kShareBase + 1  has write access
//   kShareBase + 2  lets no one else write
//
// A new open with write access conflicts with anyone holding byte 2; one that
// lets no one else write conflicts with anyone holding byte 1 (the Windows
// rules for read/write opens sharing read, and read-only opens sharing read
// or read and write). The locks are advisory and vanish with the descriptor.
constexpr off_t kShareBase = static_cast<off_t>(1) << 62;
enum { kHasOpen = 0, kHasWrite = 1, kDeniesWrite = 2 };

// Whether another open holds any byte of the table from `which` on, `count`
// bytes: one query answers for all of them.
bool AnyHeldElsewhere(int fd, int which, int count) {
  struct flock lock;
  memset(&lock, 0, sizeof lock);
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kShareBase + which;
  lock.l_len = count;
  if (fcntl(fd, F_OFD_GETLK, &lock) != 0) return false;  // no locks here: no table
  return lock.l_type != F_UNLCK;
}

bool HeldElsewhere(int fd, int which) { return AnyHeldElsewhere(fd, which, 1); }

// Holds `count` bytes of the table from `which` on.
void Hold(int fd, int which, int count) {
  struct flock lock;
  memset(&lock, 0, sizeof lock);
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kShareBase + which;
  lock.l_len = count;
  (void)fcntl(fd, F_OFD_SETLK, &lock);
}

// Takes the open's place in the table first and then looks for conflicts, so
// that two racing opens both see each other rather than neither. A read/write
// open (which always lets no one else write) holds its three bytes with one
// lock and asks after the other two with one query.
bool EnterSharing(int fd, bool write, bool denyWrite) {
  if (write && denyWrite) {
    Hold(fd, kHasOpen, 3);
    return !AnyHeldElsewhere(fd, kHasWrite, 2);
  }
  Hold(fd, kHasOpen, 1);
  if (write) Hold(fd, kHasWrite, 1);
  if (denyWrite) Hold(fd, kDeniesWrite, 1);
  if (write && HeldElsewhere(fd, kDeniesWrite)) return false;
  if (denyWrite && HeldElsewhere(fd, kHasWrite)) return false;
  return true;
}

// True when a regular file at path is open through the layer elsewhere
// (Windows refuses to delete or rename such a file).
bool OpenElsewhere(const char* path) {
  struct stat st;
  if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  int fd = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  bool held = HeldElsewhere(fd, kHasOpen);
  close(fd);
  return held;
}

bool IsLastComponent(const char* rest) {
  while (*rest == '/') ++rest;
  return *rest == 0;
}

// The entry of directory (NUL-terminated, "" for the current one) whose name
// equals name[0..length) without regard to case, into match (NAME_MAX + 1):
// 1 when found, 0 when not, -1 when the directory cannot be read.
int SearchIgnoringCase(const char* directory, const char* name, size_t length, char* match) {
  DIR* dir = opendir(directory[0] ? directory : ".");
  if (!dir) return -1;
  int found = 0;
  while (struct dirent* entry = readdir(dir)) {
    const char* candidate = entry->d_name;
    if (strcmp(candidate, ".") == 0 || strcmp(candidate, "..") == 0) continue;
    if (Utf8NamesEqualIgnoringCase(candidate, strlen(candidate), name, length)) {
      snprintf(match, NAME_MAX + 1, "%s", candidate);
      found = 1;
      break;
    }
  }
  closedir(dir);
  return found;
}

bool FindIgnoringCase(const char* directory, const char* name, size_t length, char* match) {
  return SearchIgnoringCase(directory, name, length, match) == 1;
}

size_t DirectoryLength(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? static_cast<size_t>(slash - path) + 1 : 0;
}

// FindOnDisk for a path (of at most kOSMaxPathLength characters, not ending
// in the separator) whose exact spelling is missing, when its directory is
// there by its exact name: the one search of that directory the walk over
// every component would end in. False when the directory cannot be read (the
// walk decides then); else true with FindOnDisk's result in *result.
bool FindInExactDirectory(const char* path, char* found, OSErr* result) {
  size_t folder = DirectoryLength(path);
  memcpy(found, path, folder);
  found[folder] = 0;
  const char* name = path + folder;
  size_t nameLength = strlen(name);
  char match[NAME_MAX + 1];
  int searched = SearchIgnoringCase(found, name, nameLength, match);
  if (searched < 0) return false;
  *result = OSErrNotFound;
  if (searched == 0) {
    memcpy(found + folder, name, nameLength + 1);
    return true;
  }
  size_t matchLength = strlen(match);
  if (folder + matchLength > kOSMaxPathLength) return true;  // found: the directory
  memcpy(found + folder, match, matchLength + 1);
  *result = 0;
  return true;
}

// Finds path as the Windows file system would: every component by its exact
// name if there is one, else by a search of its directory without regard to
// letter case. found (kOSPathSize bytes) receives the on-disk spelling; when
// only the last component is missing, the directories' spelling and that
// component as given; after any other failure, "". Result 0, OSErrNotFound
// (the last component is missing) or OSErrNoDirectory (a directory on the way
// is missing).
OSErr FindOnDisk(const char* path, char* found) {
  found[0] = 0;
  size_t length = strlen(path);
  // A path ending in the separator names no file (as on Windows).
  if (length > kOSMaxPathLength || length == 0 || path[length - 1] == '/') return OSErrNotFound;
  struct stat st;
  if (lstat(path, &st) == 0) {
    memcpy(found, path, length + 1);
    return 0;
  }
  if (errno == ENOTDIR) return OSErrNoDirectory;
  if (errno != ENOENT) return OSErrNotFound;
  OSErr inDirectory = 0;
  if (FindInExactDirectory(path, found, &inDirectory)) return inDirectory;
  found[0] = 0;

  size_t out = 0;
  const char* p = path;
  while (*p) {
    if (*p == '/') {
      found[out++] = *p++;
      found[out] = 0;
      continue;
    }
    const char* end = strchr(p, '/');
    size_t componentLength = end ? static_cast<size_t>(end - p) : strlen(p);
    bool last = IsLastComponent(p + componentLength);
    memcpy(found + out, p, componentLength);
    found[out + componentLength] = 0;
    if (lstat(found, &st) != 0) {
      if (errno == ENOTDIR) return OSErrNoDirectory;
      char match[NAME_MAX + 1];
      found[out] = 0;
      if (errno != ENOENT || !FindIgnoringCase(found, p, componentLength, match)) {
        if (!last) return OSErrNoDirectory;
        memcpy(found + out, p, componentLength);
        found[out + componentLength] = 0;
        return OSErrNotFound;
      }
      size_t matchLength = strlen(match);
      // Case folding keeps the length in UTF-8 for every letter it knows;
      // the check only guards the buffer.
      if (out + matchLength + (length - (p + componentLength - path)) > kOSMaxPathLength)
        return OSErrNotFound;
      memcpy(found + out, match, matchLength + 1);
      componentLength = matchLength;
    }
    out += componentLength;
    p += end ? static_cast<size_t>(end - p) : strlen(p);
  }
  return 0;
}

// Whether the folder of path is there by its exact name (a directory, or a
// link to one).
bool DirectoryThere(const char* path) {
  char directory[kOSPathSize];
  size_t length = DirectoryLength(path);
  memcpy(directory, path, length);
  directory[length] = 0;
  struct stat st;
  return stat(length ? directory : ".", &st) == 0 && S_ISDIR(st.st_mode);
}

// The drive check of a read/write open: the directory of the file must be
// writable (not on a read-only file system, not barred to this process).
bool DirectoryWritable(const char* path) {
  char directory[kOSPathSize];
  size_t length = DirectoryLength(path);
  memcpy(directory, path, length);
  directory[length] = 0;
  return access(length ? directory : ".", W_OK) == 0;
}

int Descriptor(OSHandle handle) {
  if (handle < 0 || handle > INT_MAX) return -1;
  return static_cast<int>(handle);
}

// Reads and writes at a position use pread / pwrite, one system call a block,
// and leave the descriptor's file pointer where it was. The pointer they owe
// (just behind the bytes moved, where a seek and a read or write would have
// left it) is noted here and taken up by the next call that uses or reports
// the pointer; a call that sets the pointer itself forgets the debt.
// Descriptors beyond the table seek at once.
enum { kOwedSlots = 1024 };
off_t gOwedPointer[kOwedSlots];  // position + 1; 0 = nothing owed

bool OwePointer(int fd, off_t position) {
  if (fd >= 0 && fd < kOwedSlots) {
    gOwedPointer[fd] = position + 1;
    return true;
  }
  return lseek(fd, position, SEEK_SET) == position;
}

bool SettlePointer(int fd) {
  if (fd < 0 || fd >= kOwedSlots || gOwedPointer[fd] == 0) return true;
  off_t position = gOwedPointer[fd] - 1;
  gOwedPointer[fd] = 0;
  return lseek(fd, position, SEEK_SET) == position;
}

void ForgetPointer(int fd) {
  if (fd >= 0 && fd < kOwedSlots) gOwedPointer[fd] = 0;
}

}  // namespace

int OSPathExists(const char* path) {
  char found[kOSPathSize];
  return FindOnDisk(path, found) == 0;
}

int OSSamePathText(const char* a, const char* b) {
  return Utf8NamesEqualIgnoringCase(a, strlen(a), b, strlen(b));
}

extern "C" {

int OSMakePath(const FileSpec* spec, char* path) {
  char buffer[kOSPathSize];
  size_t length;
  path[0] = 0;
  if (spec->directory[0] == 0) {
    if (!getcwd(buffer, sizeof buffer)) return 0;
    length = strlen(buffer);
    if (length == 0 || buffer[length - 1] != '/') {
      if (length + 1 > kOSMaxPathLength) return 0;
      buffer[length++] = '/';
    }
  } else {
    length = strnlen(spec->directory, kOSDirectorySize);
    if (length > kOSMaxPathLength) return 0;
    memcpy(buffer, spec->directory, length);
  }
  if (!MacRomanToUtf8(spec->name + 1, spec->name[0], buffer, &length, kOSPathSize)) return 0;
  buffer[length] = 0;
  memcpy(path, buffer, length + 1);
  return 1;
}

namespace {
// OSUpdateSpec for a path FindOnDisk has just spelled as on disk.
OSErr SpecFromFound(const char* found, FileSpec* spec) {
  size_t directoryLength = DirectoryLength(found);
  if (found[directoryLength] == 0) return OSErrNotFound;
  uint8_t name[kOSNameSize - 1];
  int nameLength = Utf8ToMacRoman(found + directoryLength, name, sizeof name);
  if (nameLength < 0) return OSErrBadName;
  memcpy(spec->directory, found, directoryLength);
  spec->directory[directoryLength] = 0;
  spec->name[0] = static_cast<uint8_t>(nameLength);
  memcpy(spec->name + 1, name, static_cast<size_t>(nameLength));
  return 0;
}
}  // namespace

OSErr OSUpdateSpec(const char* path, FileSpec* spec) {
  char found[kOSPathSize];
  if (FindOnDisk(path, found) != 0) return OSErrNotFound;
  return SpecFromFound(found, spec);
}

// A symbolic link is the shortcut: its target (one step, relative targets
// taken from the link's directory) with the directory part made canonical.
int ResolveShellLink(void* ownerWindow, const char* linkPath, char* target) {
  (void)ownerWindow;
  target[0] = 0;
  char link[kOSPathSize];
  struct stat st;
  if (FindOnDisk(linkPath, link) != 0) return 0;
  if (lstat(link, &st) != 0 || !S_ISLNK(st.st_mode)) return 0;

  char destination[PATH_MAX];
  ssize_t n = readlink(link, destination, sizeof destination - 1);
  if (n <= 0) return 0;
  destination[n] = 0;

  char joined[2 * PATH_MAX];
  if (destination[0] == '/') {
    snprintf(joined, sizeof joined, "%s", destination);
  } else {
    size_t linkDirectory = DirectoryLength(link);
    snprintf(joined, sizeof joined, "%.*s%s", static_cast<int>(linkDirectory), link, destination);
  }
  size_t directoryLength = DirectoryLength(joined);
  const char* base = joined + directoryLength;
  if (base[0] == 0 || strcmp(base, ".") == 0 || strcmp(base, "..") == 0) return 0;  // a folder

  char directory[2 * PATH_MAX];
  snprintf(directory, sizeof directory, "%.*s", static_cast<int>(directoryLength), joined);
  char canonical[PATH_MAX + 1];
  if (!realpath(directoryLength ? directory : ".", canonical)) return 0;
  size_t canonicalLength = strlen(canonical);
  if (canonical[canonicalLength - 1] != '/') canonical[canonicalLength++] = '/';
  size_t baseLength = strlen(base);
  if (canonicalLength + baseLength > kOSMaxPathLength) return 0;
  char candidate[kOSPathSize];
  memcpy(candidate, canonical, canonicalLength);
  memcpy(candidate + canonicalLength, base, baseLength + 1);

  char resolved[kOSPathSize];
  if (FindOnDisk(candidate, resolved) != 0) return 0;
  if (stat(resolved, &st) != 0 || S_ISDIR(st.st_mode)) return 0;
  memcpy(target, resolved, strlen(resolved) + 1);
  return 1;
}

OSErr OSOpen(FileSpec* spec, OSHandle* handle, uint8_t mode, uint8_t* flag) {
  *flag = 0;
  char path[kOSPathSize];
  if (!OSMakePath(spec, path)) return OSErrBadName;

  *handle = kOSNoFile;
  char found[kOSPathSize];
  // An existing file is looked for once, not once by the shortcut step
  // (which would answer with the path itself) and once again here.
  OSErr lookup = FindOnDisk(path, found);
  if (lookup != 0 || OSHasLinkExtension(path)) {
    OSFollowShortcuts(path);
    lookup = FindOnDisk(path, found);
  }
  if (lookup != 0) return lookup;

  bool write = mode == kOSModeReadWrite;
  if (write && !DirectoryWritable(found)) return OSErrLocked;

  int fd = open(found, (write ? O_RDWR : O_RDONLY) | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    switch (errno) {
      case ENOTDIR:
        return OSErrNoDirectory;
      case EACCES:
      case EPERM:
      case EROFS:
      case ETXTBSY:
      case EISDIR:
        return OSErrLocked;
      case EAGAIN:
        (void)OSUpdateSpec(found, spec);
        return OSErrBusy;
      default:
        return OSErrNotFound;
    }
  }
  struct stat st = {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // Windows opens no directory as a file (access denied) and knows no
    // devices or pipes among files.
    bool directory = S_ISDIR(st.st_mode);
    close(fd);
    return directory ? OSErrLocked : OSErrNotFound;
  }
  // Blocking again: of the status flags F_SETFL changes, the open set only O_NONBLOCK.
  (void)fcntl(fd, F_SETFL, 0);
  if (!EnterSharing(fd, write, mode != kOSModeShared)) {
    close(fd);
    (void)OSUpdateSpec(found, spec);
    return OSErrBusy;
  }
  if (SpecFromFound(found, spec) == OSErrBadName) {
    // The on-disk name (a link's target) has no Mac Roman spelling: the FileSpec
    // could not name the file opened.
    close(fd);
    return OSErrBadName;
  }
  ForgetPointer(fd);  // a descriptor number closed behind the layer's back
  *handle = fd;
  return 0;
}

// Truncates an existing file of exactly that name or creates one (folders
// are found as Windows finds them; the name itself is the one given: a file
// whose name differs only in letter case is another file here, and is left
// alone); refused while the file is open anywhere, as the exclusive Windows
// create is. A symbolic link of that name stands for a shortcut, and Windows
// creates over a shortcut file itself: the link is replaced by the new file
// and what it points to is never touched.
OSErr OSPlatformCreate(FileSpec* spec, uint32_t ignored) {
  (void)ignored;
  char path[kOSPathSize];
  if (!OSMakePath(spec, path)) return OSErrBadName;
  char found[kOSPathSize];
  const char* name = path + DirectoryLength(path);
  struct stat entry;
  int there = name[0] ? lstat(path, &entry) : -1;
  bool link;
  if (name[0] && (there == 0 || (errno == ENOENT && DirectoryThere(path)))) {
    // The folder is there by its exact name: the path is its own spelling,
    // and no search of the folder's entries is needed to find it.
    memcpy(found, path, strlen(path) + 1);
    link = there == 0 && S_ISLNK(entry.st_mode);
  } else {
    if (FindOnDisk(path, found) == OSErrNoDirectory) return OSErrCreate;
    size_t folder = DirectoryLength(found);
    if (folder + strlen(name) > kOSMaxPathLength) return OSErrBadName;
    memcpy(found + folder, name, strlen(name) + 1);
    link = lstat(found, &entry) == 0 && S_ISLNK(entry.st_mode);
  }
  if (link && unlink(found) != 0) return OSErrCreate;
  // O_NOFOLLOW: a link put in its place meanwhile makes the create fail.
  int flags = O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
  int fd = open(found, O_RDWR | flags, 0666);
  if (fd < 0) fd = open(found, O_WRONLY | flags, 0666);
  if (fd < 0) return OSErrCreate;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && !HeldElsewhere(fd, kHasOpen) &&
            ftruncate(fd, 0) == 0;
  close(fd);
  return ok ? 0 : OSErrCreate;
}

OSErr OSPlatformDelete(FileSpec* spec) {
  char path[kOSPathSize];
  if (!OSMakePath(spec, path)) return OSErrBadName;
  char found[kOSPathSize];
  if (FindOnDisk(path, found) != 0) return 0;
  if (OpenElsewhere(found)) return OSErrBusy;
  return unlink(found) == 0 ? 0 : OSErrBusy;
}

// Within the file's own directory; never replaces another file (as Windows
// moves refuse to), but may change the letter case of the file's own name.
OSErr OSPlatformRename(FileSpec* spec, const uint8_t* newName) {
  char path[kOSPathSize];
  char source[kOSPathSize];
  if (!OSMakePath(spec, path) || FindOnDisk(path, source) != 0) return OSErrGeneral;
  if (newName[0] == 0 || memchr(newName + 1, '/', newName[0])) return OSErrGeneral;

  char target[kOSPathSize];
  size_t length = DirectoryLength(source);
  memcpy(target, source, length);
  if (!MacRomanToUtf8(newName + 1, newName[0], target, &length, kOSPathSize)) return OSErrGeneral;
  target[length] = 0;

  char existing[kOSPathSize];
  bool sameEntry = false;
  if (FindOnDisk(target, existing) == 0) {
    if (strcmp(existing, source) != 0) return OSErrGeneral;
    sameEntry = true;  // only the letter case changes
  }
  if (OpenElsewhere(source)) return OSErrGeneral;
  if (sameEntry) return rename(source, target) == 0 ? 0 : OSErrGeneral;
  if (renameat2(AT_FDCWD, source, AT_FDCWD, target, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return OSErrGeneral;
  return rename(source, target) == 0 ? 0 : OSErrGeneral;
}

uint8_t OSExists(FileSpec* spec) {
  char path[kOSPathSize];
  if (!OSMakePath(spec, path)) return 0;
  return OSPathExists(path) ? 1 : 0;
}

uint8_t OSExistsExactly(const FileSpec* spec) {
  char path[kOSPathSize];
  struct stat st;
  return OSMakePath(spec, path) && lstat(path, &st) == 0 ? 1 : 0;
}

OSErr OSGetFileSize(FileSpec* spec, uint32_t* size) {
  char path[kOSPathSize];
  char found[kOSPathSize];
  if (!OSMakePath(spec, path) || FindOnDisk(path, found) != 0) return OSErrGeneral;
  struct stat st;
  if (stat(found, &st) != 0 && lstat(found, &st) != 0) return OSErrGeneral;
  if (static_cast<uint64_t>(st.st_size) > 0xFFFFFFFFu) return OSErrTooLarge;
  *size = static_cast<uint32_t>(st.st_size);
  return 0;
}

OSErr OSGetEOF(OSHandle handle, uint32_t* size) {
  struct stat st;
  if (fstat(Descriptor(handle), &st) != 0) {
    *size = 0;
    return OSErrGeneral;
  }
  if (static_cast<uint64_t>(st.st_size) > 0xFFFFFFFFu) {
    *size = 0;
    return OSErrTooLarge;
  }
  *size = static_cast<uint32_t>(st.st_size);
  return 0;
}

OSErr OSPlatformSetEOF(OSHandle handle, uint32_t size) {
  int fd = Descriptor(handle);
  if (fd < 0 || !OwePointer(fd, static_cast<off_t>(size))) return OSErrBusy;  // the pointer goes to the new end
  return ftruncate(fd, static_cast<off_t>(size)) == 0 ? 0 : OSErrBusy;
}

OSErr OSGetFPos(OSHandle handle, uint32_t* position) {
  if (!SettlePointer(Descriptor(handle))) return OSErrGeneral;
  off_t at = lseek(Descriptor(handle), 0, SEEK_CUR);
  if (at < 0 || static_cast<uint64_t>(at) > 0xFFFFFFFFu) return OSErrGeneral;
  *position = static_cast<uint32_t>(at);
  return 0;
}

// From the start, success means landing on the distance; from the current
// position or the end, landing anywhere a 32-bit position can name.
OSErr OSSetFPos(OSHandle handle, int16_t method, int32_t distance) {
  static const int kWhence[3] = {SEEK_SET, SEEK_CUR, SEEK_END};
  if (method < 0 || method > 2) return OSErrIO;
  if (method == 1 && !SettlePointer(Descriptor(handle))) return OSErrIO;
  ForgetPointer(Descriptor(handle));
  off_t at = lseek(Descriptor(handle), static_cast<off_t>(distance), kWhence[method]);
  if (at < 0 || static_cast<uint64_t>(at) > 0xFFFFFFFFu) return OSErrIO;
  if (method == 0 && at != static_cast<off_t>(distance)) return OSErrIO;
  return 0;
}

// The backend's transfer primitive: one pread, pwrite, read or write.
static int64_t Transfer(OSHandle handle, void* buffer, uint32_t count, bool positioned, uint64_t position,
                        bool write) {
  int fd = Descriptor(handle);
  for (;;) {
    ssize_t n = positioned ? (write ? pwrite(fd, buffer, count, static_cast<off_t>(position))
                                    : pread(fd, buffer, count, static_cast<off_t>(position)))
                           : (write ? ::write(fd, buffer, count) : ::read(fd, buffer, count));
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

OSErr OSPlatformRead(OSHandle handle, void* buffer, uint32_t* count, uint32_t position) {
  int fd = Descriptor(handle);
  bool positioned = position != kOSCurrentPosition;
  if (fd < 0 || (!positioned && !SettlePointer(fd))) return OSErrIO;  // count untouched
  bool whole = OSTransferAll(Transfer, handle, buffer, *count, positioned, position, false, count);
  if (positioned && !OwePointer(fd, static_cast<off_t>(position) + *count)) return OSErrIO;
  return whole ? 0 : OSErrIO;
}

OSErr OSPlatformReadPieces(OSHandle handle, uint8_t* const* buffers, uint32_t count, uint32_t size,
                   uint32_t position, uint32_t* pieces) {
  *pieces = 0;
  if (count == 0 || count > kOSMaxPieces || size == 0 || size > 0x7FFFFFFFu / kOSMaxPieces ||
      position == kOSCurrentPosition) {
    return OSErrIO;
  }
  int fd = Descriptor(handle);
  if (fd < 0) return OSErrIO;
  uint64_t wanted = static_cast<uint64_t>(count) * size;
  uint64_t got = 0;
  bool failed = false;
  while (got < wanted) {
    // The pieces not read yet, the first of them from where the last read stopped.
    iovec pending[kOSMaxPieces];
    uint32_t first = static_cast<uint32_t>(got / size);
    uint32_t n = 0;
    for (uint32_t i = first; i < count; ++i, ++n) {
      uint32_t skip = i == first ? static_cast<uint32_t>(got % size) : 0;
      pending[n].iov_base = buffers[i] + skip;
      pending[n].iov_len = size - skip;
    }
    ssize_t r = preadv(fd, pending, static_cast<int>(n), static_cast<off_t>(position + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) failed = true;
    if (r <= 0) break;
    got += static_cast<uint64_t>(r);
  }
  *pieces = static_cast<uint32_t>(got / size);
  if (!OwePointer(fd, static_cast<off_t>(position + got))) return OSErrIO;
  return !failed && got == wanted ? 0 : OSErrIO;
}

OSErr OSPlatformWrite(OSHandle handle, const void* buffer, uint32_t count, uint32_t position) {
  int fd = Descriptor(handle);
  bool positioned = position != kOSCurrentPosition;
  if (!positioned && !SettlePointer(fd)) return OSErrIO;
  uint32_t done = 0;
  bool whole = OSTransferAll(Transfer, handle, const_cast<void*>(buffer), count, positioned, position, true, &done);
  if (positioned && !OwePointer(fd, static_cast<off_t>(position) + done)) return OSErrIO;
  return whole ? 0 : OSErrIO;
}

OSErr OSClose(OSHandle handle) {
  ForgetPointer(Descriptor(handle));
  return close(Descriptor(handle)) == 0 ? 0 : OSErrBusy;
}

OSErr OSPlatformFlush(OSHandle handle) {
  return fsync(Descriptor(handle)) == 0 ? 0 : OSErrBusy;
}

OSErr OSPlatformFlushDirectory(const FileSpec* spec) {
  char path[kOSPathSize];
  if (!OSMakePath(spec, path)) return OSErrBadName;
  char directory[kOSPathSize];
  size_t length = DirectoryLength(path);
  memcpy(directory, path, length);
  directory[length] = 0;
  int fd = open(length ? directory : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return OSErrBusy;
  int synced = fsync(fd);
  close(fd);
  return synced == 0 ? 0 : OSErrBusy;
}

uint32_t OSSeconds(void) {
  struct timespec now;
#ifdef CLOCK_MONOTONIC_COARSE
  // Whole seconds are asked for on every change to a record: the coarse
  // clock (a few milliseconds) reads without the precise clock's cost.
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
#else
  clock_gettime(CLOCK_MONOTONIC, &now);
#endif
  return static_cast<uint32_t>(now.tv_sec);
}

}  // extern "C"
