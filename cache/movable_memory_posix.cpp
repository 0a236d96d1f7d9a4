// Movable memory on POSIX: a handle is a record holding the block's current
// address, size and lock count. Every resize reallocates, so the block may
// move as it may on Windows.
#include <stdlib.h>

#include "cache/movable_memory.h"

namespace {
struct MovableBlock {
  uint8_t* bytes;  // null when size is 0
  uint32_t size;
  uint32_t locks;
};

MovableBlock* BlockOf(MemHandle handle) { return static_cast<MovableBlock*>(handle); }
}  // namespace

extern "C" MemHandle MovableAlloc(uint32_t size) {
  if (size > kMovableMaxSize) return nullptr;
  MovableBlock* block = static_cast<MovableBlock*>(calloc(1, sizeof(MovableBlock)));
  if (!block) return nullptr;
  if (size > 0) {
    block->bytes = static_cast<uint8_t*>(malloc(size));
    if (!block->bytes) {
      free(block);
      return nullptr;
    }
  }
  block->size = size;
  return block;
}

extern "C" MemHandle MovableResize(MemHandle handle, uint32_t size) {
  MovableBlock* block = BlockOf(handle);
  if (!block || size > kMovableMaxSize) return nullptr;
  if (size == 0) {
    free(block->bytes);
    block->bytes = nullptr;
  } else {
    uint8_t* moved = static_cast<uint8_t*>(realloc(block->bytes, size));
    if (!moved) return nullptr;
    block->bytes = moved;
  }
  block->size = size;
  return block;
}

extern "C" uint8_t* MovableLock(MemHandle handle) {
  MovableBlock* block = BlockOf(handle);
  if (!block || !block->bytes) return nullptr;
  ++block->locks;
  return block->bytes;
}

extern "C" bool MovableUnlock(MemHandle handle) {
  MovableBlock* block = BlockOf(handle);
  if (!block || block->locks == 0) return false;
  return --block->locks > 0;
}

extern "C" uint32_t MovableSize(MemHandle handle) {
  MovableBlock* block = BlockOf(handle);
  return block ? block->size : 0;
}

extern "C" void MovableFree(MemHandle handle) {
  MovableBlock* block = BlockOf(handle);
  if (!block) return;
  free(block->bytes);
  free(block);
}
