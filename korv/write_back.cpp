// Write-back: the idle write-back state (noting changes, the idle step), the
// commit of a file's unit of change, and the calls that commit one file or
// every file.
//
// The state is two times in gKorv: lastChangeTime (0 = nothing pending) and
// lastFlushTime, the reference time. Once changes have paused for 5 seconds,
// or 15 seconds after the reference time even while they go on, each idle
// call writes one block; the call that finds none left flushes the files'
// system buffers and ends the pending state.
#include "korv/clock.h"
#include "korv/korv_internal.h"

namespace {
const uint32_t kQuietSeconds = 5;
const uint32_t kLongestWait = 15;

// A time stamp for the state: 0 is taken to mean "nothing pending", so a
// change in the very second the clock reads 0 counts as second 1.
uint32_t Now() {
  uint32_t now = EngineSeconds();
  return now != 0 ? now : 1;
}

bool WritableDirty(const FileRec* file) {
  return ((file->cache.flags & kFileDirty) || JournalBegun(&file->cache)) &&
         !(file->cache.flags & kFileReadOnly);
}
}  // namespace

void CommitFile(FileRec* file) {
  if ((file->cache.flags & kFileReadOnly) || EngineHalted()) return;
  FlushFileBlocks(file);
  if (EngineHalted()) return;  // a write failed: the journal stays for the next open
  if (file->cache.flags & kFileDirty) {
    // The file's blocks must be on disk before the journal goes: a failed
    // sync is a failed write.
    if (SyncsOn() && OSFlush(file->cache.handle) != 0) {
      FatalEngineError(file, 0, kFatalWriteFailed);
      return;
    }
    file->cache.flags &= (uint8_t)~kFileDirty;
  }
  if (CommitJournal(&file->cache) != 0) FatalEngineError(file, 0, kFatalWriteFailed);
}

void NoteChange(void) {
  uint32_t now = Now();
  if (gKorv.lastChangeTime == 0) gKorv.lastFlushTime = now;
  gKorv.lastChangeTime = now;
}

extern "C" void LocalFlushFile(int16_t id) {
  PtrSlot* slot = SlotFor(id);
  if (!slot || slot->state != kSlotOpenFile || !slot->file || EngineHalted()) return;
  FileRec* file = slot->file;
  if (!WritableDirty(file)) return;
  CommitFile(file);
}

extern "C" void LocalFlushBuffers(void) {
  if (EngineHalted()) return;
  FlushAllBlocks();
  if (EngineHalted() || !gKorv.slots) return;
  for (int32_t id = 1; id <= gKorv.highestId; id++) {
    PtrSlot* slot = &gKorv.slots[id];
    FileRec* file = slot->file;
    if (slot->state != kSlotOpenFile || !file || !WritableDirty(file)) continue;
    CommitFile(file);
    if (EngineHalted()) return;
  }
}

extern "C" void LocalIdleFlush(void) {
  if (gKorv.lastChangeTime == 0 || EngineHalted()) return;
  uint32_t now = Now();
  if (now - gKorv.lastChangeTime < kQuietSeconds && now - gKorv.lastFlushTime < kLongestWait) return;
  gKorv.lastFlushTime = now;
  if (IdleFlushStep()) return;
  if (EngineHalted()) return;
  LocalFlushBuffers();
  gKorv.lastChangeTime = 0;
}
