// The identifier table: start and end of the engine's table, handing out and
// taking back identifiers, and the per-file chains of slots.
#include <string.h>

#include "common/qb_assert.h"
#include "korv/korv_internal.h"

KorvGlobals gKorv = {nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 1, 0, 0, 0};

void FreeSlotTables(void) {
  MemFree(gKorv.slots);
  MemFree(gKorv.lastPaths);
  MemFree(gKorv.enclosingPaths);
  MemFree(gKorv.stepTrails);
  gKorv.slots = nullptr;
  gKorv.lastPaths = nullptr;
  gKorv.enclosingPaths = nullptr;
  gKorv.stepTrails = nullptr;
}

extern "C" uint8_t InitKORV(int16_t count) {
  if (count < 1) return 0;
  FreeSlotTables();  // a second start begins with a new table
  uint32_t slots = (uint32_t)(count + 1);
  gKorv.slots = static_cast<PtrSlot*>(MemAlloc(slots * sizeof(PtrSlot)));
  gKorv.lastPaths = static_cast<uint8_t(*)[128]>(MemAlloc(slots * 128u));
  gKorv.enclosingPaths =
      static_cast<KeptEnclosingPath*>(MemAlloc(slots * (uint32_t)sizeof(KeptEnclosingPath)));
  gKorv.stepTrails = static_cast<StepTrail*>(MemAlloc(slots * (uint32_t)sizeof(StepTrail)));
  gKorv.count = 0;
  gKorv.freeHead = 0;
  if (!gKorv.slots || !gKorv.lastPaths || !gKorv.enclosingPaths || !gKorv.stepTrails) {
    FreeSlotTables();
    return 0;
  }
  memset(gKorv.enclosingPaths, 0, slots * sizeof(KeptEnclosingPath));
  memset(gKorv.stepTrails, 0, slots * sizeof(StepTrail));
  gKorv.count = count;
  gKorv.highestId = 0;
  gKorv.lastChangeTime = 0;
  // A 16-bit counter would wrap at the largest table (32767) and never end.
  for (int32_t i = 1; i <= count; i++) {
    gKorv.slots[i].file = nullptr;
    gKorv.slots[i].state = kSlotFree;
    gKorv.slots[i].nextId = i < count ? (int16_t)(i + 1) : 0;
  }
  gKorv.slots[0].file = nullptr;
  gKorv.slots[0].state = kSlotFree;
  gKorv.freeHead = 1;
  return 1;
}

extern "C" void LocalGetNewId(int16_t* id) {
  if (!id) return;
  *id = 0;  // slot 0 is never a working identifier
  if (!gKorv.slots || FatalErrorNumber() != 0) return;
  int16_t taken = gKorv.freeHead;
  if (taken == 0) {
    FatalEngineError(static_cast<CacheFile*>(nullptr), 0, kFatalNoFreeId);
    return;
  }
  QB_ASSERT(taken >= 1 && taken <= gKorv.count);
  if (taken > gKorv.highestId) gKorv.highestId = taken;
  PtrSlot* slot = &gKorv.slots[taken];
  // The free list holds free slots only, and a free slot is attached nowhere.
  QB_ASSERT(slot->state == kSlotFree && slot->file == nullptr);
  gKorv.freeHead = slot->nextId;
  slot->nextId = 0;
  slot->file = nullptr;
  slot->state = kSlotAllocated;
  ForgetEnclosingPath(slot);
  *id = taken;
}

extern "C" void LocalFreeId(int16_t id) {
  PtrSlot* slot = SlotFor(id);
  // Giving back a free identifier again would put it on the free list twice.
  if (!slot || slot->state == kSlotFree) return;
  LocalClose(id);
  slot->state = kSlotFree;
  slot->file = nullptr;
  slot->nextId = gKorv.freeHead;
  gKorv.freeHead = id;
}

void AttachOpenSlot(int16_t id, FileRec* file, uint8_t state) {
  PtrSlot* slot = SlotFor(id);
  if (!slot) return;
  // Only a slot that is on no chain yet may be put at the front of one.
  QB_ASSERT(slot->state == kSlotAllocated && slot->file == nullptr);
  slot->file = file;
  slot->baseBlock = 1;
  slot->baseOffset = 1;
  slot->currentBlock = 2;
  slot->currentOffset = 1;
  slot->nextOffset = 1;
  ForgetCachedKey(slot);
  ForgetEnclosingPath(slot);
  slot->state = state;
  slot->itemKind = kItemNone;
  slot->nextId = file->cursorChain;
  file->cursorChain = id;
}

void UnchainSlot(int16_t id) {
  PtrSlot* slot = SlotFor(id);
  if (!slot || !slot->file) return;
  int16_t* link = &slot->file->cursorChain;
  // At most count steps: a chain never holds a slot twice.
  for (int16_t steps = 0; *link != 0 && steps < gKorv.count; steps++) {
    if (*link == id) {
      *link = slot->nextId;
      slot->nextId = 0;
      ForgetEnclosingPath(slot);
      return;
    }
    PtrSlot* on = SlotFor(*link);
    if (!on) return;
    link = &on->nextId;
  }
}
