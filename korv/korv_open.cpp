// Open files: the open procedure with its format-2 fallback, creating,
// opening and closing database files, and the end of the engine.
#include "korv/korv_internal.h"

namespace {
bool Usable(PtrSlot* slot, FileSpec* spec, FileRec* file) {
  return slot && slot->state == kSlotAllocated && spec && file;
}
}  // namespace

void AbandonFile(FileRec* file) {
  if (file->cache.handle != kOSNoFile) {
    OSClose(file->cache.handle);
    file->cache.handle = kOSNoFile;
  }
  DiscardFileBlocks(file);
  DetachJournal(&file->cache);
  file->cache.flags |= kFileReadOnly;
}

namespace {
// What the open finds beside the file: a read/write open rolls a hot journal
// back and removes a stale one; a read-only open of a file with a hot
// journal reads nothing. 0 or the open's result.
int16_t SettleJournal(FileSpec* spec, OSHandle handle, uint8_t mode) {
  if (mode == 'w') return 0;
  JournalFound found = InspectJournal(spec);
  if (found == kJournalHot) {
    return mode == 0 ? RollBackJournal(spec, handle) : (int16_t)kKorvInterrupted;
  }
  if (found == kJournalStale && mode == 0) (void)EndJournal(spec);
  return 0;
}
}  // namespace

int16_t OpenDatabaseFile(FileSpec* spec, FileRec* file, bool format2, uint8_t mode) {
  file->spec = spec;
  file->cursorChain = 0;
  file->trackedScans = nullptr;
  file->cache.flags = (uint8_t)((mode != 0 ? kFileReadOnly : 0) | (format2 ? kFileFormat2 : 0));
  file->cache.handle = kOSNoFile;
  file->cache.room = GrowthRoom{};
  file->cache.unwrittenEnd = 0;
  file->cache.journal = nullptr;
  if (EngineHalted()) return kKorvErrHalted;

  OSHandle handle = kOSNoFile;
  uint8_t ignored;
  OSErr err = mode == 'w' ? OSSpecialOpen(spec, &handle, &ignored)
                          : OSOpen(spec, &handle, mode, &ignored);
  file->openSerial = gKorv.openSerial++;
  if (err != 0) return err;
  file->cache.handle = handle;
  if (!format2) {
    if (int16_t settled = SettleJournal(spec, handle, mode)) return settled;
  }

  uint32_t length = 0;
  err = OSGetEOF(handle, &length);
  if (err == 0 && length < kNewFileSize) err = kKorvNotDatabase;
  if (err == 0 && mode == 0) err = OSSetEOF(handle, length);
  if (err == 0) err = RecogniseBlocks(file, false);
  if (err == kKorvNotDatabase && mode != 0) {
    // Not format 3: a read-only open looks at the file as format 2.
    DiscardFileBlocks(file);
    file->cache.flags |= kFileFormat2;
    if (length >= 2 * kOldBlockSize) err = RecogniseBlocks(file, true);
  }
  return err;
}

extern "C" int16_t LocalOpen(int16_t id, FileSpec* spec, FileRec* file, uint8_t mode) {
  PtrSlot* slot = SlotFor(id);
  if (!Usable(slot, spec, file)) return kKorvNotDatabase;
  int16_t err = OpenDatabaseFile(spec, file, false, mode);
  if (err == 0 && mode == 0 && !AttachJournal(&file->cache, spec)) {
    FileSpec journal;
    err = JournalNameFor(spec, &journal) ? (int16_t)kKorvNotDatabase : (int16_t)OSErrBadName;
  }
  if (err == 0) {
    AttachOpenSlot(id, file, kSlotOpenFile);
    return 0;
  }
  AbandonFile(file);
  slot->file = nullptr;
  return err;
}

namespace {
// A new file is whole on disk before the create answers: blocks 1 and 2 are
// written and synced with its name, so that the first unit of change, with
// its journal, begins from a database. Then the file gets its journal record.
int16_t MakeDurable(FileRec* file, FileSpec* spec) {
  FlushFileBlocks(file);
  if (EngineHalted()) return kKorvErrHalted;
  if (SyncsOn() && (OSFlush(file->cache.handle) != 0 || OSFlushDirectory(spec) != 0)) {
    return OSErrIO;
  }
  file->cache.flags &= (uint8_t)~kFileDirty;
  if (!AttachJournal(&file->cache, spec)) {
    FileSpec journal;
    return JournalNameFor(spec, &journal) ? (int16_t)kKorvNotDatabase : (int16_t)OSErrBadName;
  }
  return 0;
}
}  // namespace

extern "C" int16_t LocalCreate(int16_t id, FileSpec* spec, FileRec* file) {
  PtrSlot* slot = SlotFor(id);
  if (!Usable(slot, spec, file)) return kKorvNotDatabase;
  file->cache.flags = 0;
  file->cache.handle = kOSNoFile;
  file->cache.room = GrowthRoom{};
  file->cache.unwrittenEnd = 0;
  file->cache.journal = nullptr;
  file->cursorChain = 0;
  file->trackedScans = nullptr;
  if (EngineHalted()) {
    file->cache.flags = kFileReadOnly;
    return kKorvErrHalted;
  }

  int16_t err = OSCreate(spec, 0);
  bool created = err == 0;
  // The journal of a file the create replaced is of no use now, and would
  // be applied to the new file.
  if (created) (void)EndJournal(spec);
  if (err == 0) {
    OSHandle handle = kOSNoFile;
    uint8_t ignored;
    err = OSOpen(spec, &handle, kOSModeReadWrite, &ignored);
    file->spec = spec;
    file->openSerial = gKorv.openSerial++;
    if (err == 0) file->cache.handle = handle;
  }
  BlockBuffer* block = nullptr;
  if (err == 0) {
    if (AppendBlock(file, 1, &block)) {
      FillNewRoot(block);
      MarkBlockDirty(block);
    } else {
      err = EngineHalted() ? kKorvErrHalted : kKorvNoRoom;
    }
  }
  if (err == 0) {
    if (AppendBlock(file, 2, &block)) {
      FillNewLeaf(block);
      MarkBlockDirty(block);
    } else {
      err = EngineHalted() ? kKorvErrHalted : kKorvNoRoom;
    }
  }
  if (err == 0) {
    uint8_t* preamble = static_cast<uint8_t*>(MemAlloc(kPreambleSize));
    if (!preamble) {
      err = kKorvNotDatabase;
    } else {
      BuildPreamble(preamble);
      err = OSWrite(file->cache.handle, preamble, kPreambleSize, 0);
      MemFree(preamble);
    }
  }
  if (err == 0) err = MakeDurable(file, spec);
  if (err == 0) {
    AttachOpenSlot(id, file, kSlotOpenFile);
    return 0;
  }
  // Read-only before the blocks are dropped, so none of them is ever written.
  file->cache.flags |= kFileReadOnly;
  AbandonFile(file);
  slot->file = nullptr;
  // Only a file this call made is removed: when the create itself failed, what
  // has the name (a write-protected file, say) is not ours to delete.
  if (created) OSDelete(spec);
  return err;
}

namespace {
// The end of a close, once the unit of change is committed or undone: the
// handle closed and every slot of the file cut loose.
void CloseCommitted(PtrSlot* slot, FileRec* file) {
  DiscardFileBlocks(file);
  DetachJournal(&file->cache);
  if (file->cache.handle != kOSNoFile) OSClose(file->cache.handle);
  file->cache.handle = kOSNoFile;
  // Every slot of the file is cut loose at once; each keeps its identifier.
  int16_t next = file->cursorChain;
  for (int16_t steps = 0; next != 0 && steps < gKorv.count; steps++) {
    PtrSlot* on = SlotFor(next);
    if (!on) break;
    next = on->nextId;
    on->file = nullptr;
    on->state = kSlotAllocated;
    on->nextId = 0;
    ForgetEnclosingPath(on);
  }
  file->cursorChain = 0;
  slot->file = nullptr;
  slot->state = kSlotAllocated;
  ForgetEnclosingPath(slot);
}
}  // namespace

extern "C" int16_t LocalDiscardChanges(int16_t id) {
  PtrSlot* slot = SlotFor(id);
  if (!slot || slot->state != kSlotOpenFile || !slot->file) return OSErrNotFound;
  FileRec* file = slot->file;
  int16_t result = 0;
  // The changes still in the cache are dropped unwritten; what write-back
  // wrote already goes back from the journal.
  DiscardFileBlocks(file);
  bool begun = JournalBegun(&file->cache);
  DetachJournal(&file->cache);
  if (begun) result = RollBackJournal(file->spec, file->cache.handle);
  file->cache.flags &= (uint8_t)~kFileDirty;
  CloseCommitted(slot, file);
  return result;
}

extern "C" void LocalClose(int16_t id) {
  PtrSlot* slot = SlotFor(id);
  if (!slot || slot->state == kSlotFree) return;
  FileRec* file = slot->file;
  if (slot->state == kSlotOpenFile && file) {
    // The commit; after a fatal error the journal stays for the next open.
    CommitFile(file);
    CloseCommitted(slot, file);
    return;
  }
  if (slot->state == kSlotCursor && file) {
    UnchainSlot(id);
  }
  slot->file = nullptr;
  slot->state = kSlotAllocated;
  ForgetEnclosingPath(slot);
}

extern "C" void DisposeKORV(void) {
  FlushAllBlocks();
  if (!gKorv.slots) return;
  // Not a 16-bit counter: it would wrap when the highest identifier is 32767.
  for (int32_t id = 1; id <= gKorv.highestId; id++) {
    PtrSlot* slot = &gKorv.slots[id];
    FileRec* file = slot->file;
    if (slot->state != kSlotOpenFile || !file) continue;
    CommitFile(file);
    if (file->cache.handle != kOSNoFile) OSClose(file->cache.handle);
    file->cache.handle = kOSNoFile;
    // The caller's FileRec may go away now; no buffer may keep pointing at it.
    DiscardFileBlocks(file);
    DetachJournal(&file->cache);
  }
  FreeSlotTables();
  gKorv.count = 0;
  gKorv.freeHead = 0;
  gKorv.highestId = 0;
}

extern "C" uint8_t LocalSetSuperJournal(int16_t id, const FileSpec* super) {
  PtrSlot* slot = SlotFor(id);
  if (!slot || slot->state != kSlotOpenFile || !slot->file || !super) return 0;
  FileRec* file = slot->file;
  if ((file->cache.flags & (kFileReadOnly | kFileDirty)) || JournalBegun(&file->cache)) return 0;
  return SetJournalSuper(&file->cache, super) ? 1 : 0;
}
