// The fault-injection record, the test each backend makes before a read,
// write, size change or flush, and the crash point every change is held to.
#include "osfile/osfile_faults.h"

#include "osfile/osfile_internal.h"

namespace {
OSFaults* gFaults = nullptr;
}  // namespace

extern "C" void OSSetFaults(OSFaults* faults) { gFaults = faults; }

extern "C" OSFaults* OSGetFaults(void) { return gFaults; }

bool OSFaultRefuses(OSFaultKind kind, OSHandle handle, uint32_t position, uint32_t count) {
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

OSChangeFate OSCrashFate(void) {
  OSFaults* f = gFaults;
  if (f == nullptr) return kOSChangeMade;
  uint32_t n = ++f->changes;  // counted with no crash set too: a clean run learns how many
  if (f->crashAt == 0 || n < f->crashAt) return kOSChangeMade;
  ++f->dropped;
  return n == f->crashAt && f->tearLast ? kOSChangeTorn : kOSChangeDropped;
}
