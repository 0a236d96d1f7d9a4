// The fault layer of the tests (osfile_faults.h): a method table wrapping the
// platform's, installed with the fault record. It counts and refuses calls
// as the record says, and plays the crash: the change the record names and
// every later one is dropped (the first of them torn when asked). Built into
// a library of its own that only tests and test programs link; the shipped
// file layer holds none of it.
#include "osfile/osfile_faults.h"

namespace {

OSFaults* gFaults = nullptr;
const OSMethods* gPlatform = nullptr;  // what the wrapper calls, while installed

// True when the installed record refuses the call (and counts it).
bool Refuses(OSFaultKind kind, OSHandle handle, uint32_t position, uint32_t count) {
  OSFaults* f = gFaults;
  if (f == nullptr || (f->handle != kOSNoFile && f->handle != handle)) return false;
  uint32_t n = ++f->calls[kind];
  bool refuse = f->failNth[kind] != 0 && (n == f->failNth[kind] || (f->failOnward && n > f->failNth[kind]));
  if (!refuse && f->limit[kind] != 0) {
    if (kind == kOSFaultSetEOF) {
      refuse = position > f->limit[kind];
    } else if (kind != kOSFaultFlush) {
      if (position == kOSCurrentPosition && OSGetFPos(handle, &position) != 0) position = 0;
      uint64_t end = (uint64_t)position + count;  // one past the last byte
      refuse = count != 0 && end > f->limit[kind];
    }
  }
  if (refuse) ++f->refused[kind];
  return refuse;
}

// What becomes of a change: made, dropped (reported done) or, for a write,
// torn (its first half made, reported done).
enum Fate { kMade, kDropped, kTorn };

Fate CrashFate() {
  OSFaults* f = gFaults;
  if (f == nullptr) return kMade;
  uint32_t n = ++f->changes;  // counted with no crash set too: a clean run learns how many
  if (f->crashAt == 0 || n < f->crashAt) return kMade;
  ++f->dropped;
  return n == f->crashAt && f->tearLast ? kTorn : kDropped;
}

OSErr Read(OSHandle handle, void* buffer, uint32_t* count, uint32_t position) {
  if (Refuses(kOSFaultRead, handle, position, *count)) {
    *count = 0;
    return OSErrIO;
  }
  return gPlatform->read(handle, buffer, count, position);
}

OSErr ReadPieces(OSHandle handle, uint8_t* const* buffers, uint32_t count, uint32_t size,
                 uint32_t position, uint32_t* pieces) {
  if (Refuses(kOSFaultRead, handle, position, count * size)) {
    *pieces = 0;
    return OSErrIO;
  }
  return gPlatform->readPieces(handle, buffers, count, size, position, pieces);
}

OSErr Write(OSHandle handle, const void* buffer, uint32_t count, uint32_t position) {
  if (Refuses(kOSFaultWrite, handle, position, count)) return OSErrIO;
  switch (CrashFate()) {
    case kDropped:
      return 0;
    case kTorn:
      (void)gPlatform->write(handle, buffer, count / 2, position);
      return 0;
    case kMade:
      break;
  }
  return gPlatform->write(handle, buffer, count, position);
}

OSErr SetEOF(OSHandle handle, uint32_t size) {
  if (Refuses(kOSFaultSetEOF, handle, size, 0)) return OSErrBusy;
  return CrashFate() == kMade ? gPlatform->setEOF(handle, size) : 0;
}

OSErr Flush(OSHandle handle) {
  if (Refuses(kOSFaultFlush, handle, 0, 0)) return OSErrBusy;
  return CrashFate() == kMade ? gPlatform->flush(handle) : 0;
}

OSErr Create(FileSpec* spec, uint32_t ignored) {
  return CrashFate() == kMade ? gPlatform->create(spec, ignored) : 0;
}

OSErr Remove(FileSpec* spec) { return CrashFate() == kMade ? gPlatform->remove(spec) : 0; }

OSErr Rename(FileSpec* spec, const uint8_t* newName) {
  return CrashFate() == kMade ? gPlatform->rename(spec, newName) : 0;
}

OSErr FlushDirectory(const FileSpec* spec) {
  return CrashFate() == kMade ? gPlatform->flushDirectory(spec) : 0;
}

const OSMethods kFaultMethods = {Read,   ReadPieces, Write,  SetEOF,        Flush,
                                 Create, Remove,     Rename, FlushDirectory};

}  // namespace

extern "C" void OSSetFaults(OSFaults* faults) {
  gFaults = faults;
  if (faults != nullptr) {
    gPlatform = OSPlatformMethods();
    OSSetMethods(&kFaultMethods);
  } else {
    OSSetMethods(nullptr);
  }
}

extern "C" OSFaults* OSGetFaults(void) { return gFaults; }
