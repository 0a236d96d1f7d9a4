// The memory routines of a large-record descriptor. Memory kind 2 is a
// movable memory handle; memory through host hooks (kind 1) is not supported:
// its hooks would all answer failure, so every routine here fails for it, as
// for any other kind.
#include <string.h>

#include "korv/korv.h"

static bool UsesHandle(const BigRecord* d) { return d->memoryKind == kBigMemoryGlobal; }

bool BigEnsureMemory(BigRecord* d) {
  if (!UsesHandle(d) || d->memory) return false;
  d->memory = MovableAlloc(0);
  return d->memory != nullptr;
}

bool BigResizeMemory(BigRecord* d, uint32_t size) {
  if (!UsesHandle(d) || !d->memory) return false;
  MemHandle resized = MovableResize(d->memory, size);
  if (!resized) return false;
  d->memory = resized;
  return true;
}

uint8_t* BigLockMemory(BigRecord* d) {
  if (!UsesHandle(d)) return nullptr;
  return MovableLock(d->memory);
}

void BigUnlockMemory(BigRecord* d) {
  if (UsesHandle(d)) MovableUnlock(d->memory);
}

void BigFreeMemory(BigRecord* d) {
  if (!UsesHandle(d)) return;
  MovableFree(d->memory);
  d->memory = nullptr;
}

void BigFreshDescriptor(BigRecord* d, int16_t cursor, uint8_t* key) {
  memset(d, 0, sizeof *d);
  d->memoryKind = kBigMemoryGlobal;
  d->lookUp = 1;
  d->alwaysChunk = 1;
  d->exactSize = 1;
  d->cursor = cursor;
  d->key = key;
}
