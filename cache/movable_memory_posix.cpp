// Movable memory on POSIX: a handle is a record holding the block's current
// address, size, capacity and lock count. A resize within the capacity keeps
// the block where it is (large-record reads grow and shrink the same block
// on every value); any other resize reallocates, so the block may move as it
// may on Windows. Under AddressSanitizer the room past the size is poisoned,
// so an access beyond the size is still caught.
#include <stdlib.h>

#include "cache/asan_poison.h"
#include "cache/movable_memory.h"

namespace {
// A shrink keeps the memory when it frees at most this much; a larger one
// gives the memory back.
constexpr uint32_t kKeptSpare = 65536;

struct MovableBlock {
  uint8_t* bytes;  // null when size is 0
  uint32_t size;
  uint32_t capacity;  // bytes allocated behind `bytes`
  uint32_t locks;
};

MovableBlock* BlockOf(MemHandle handle) { return static_cast<MovableBlock*>(handle); }

void ReleaseBytes(MovableBlock* block) {
  QB_UNPOISON(block->bytes, block->capacity);
  free(block->bytes);
  block->bytes = nullptr;
  block->capacity = 0;
}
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
  block->capacity = size;
  return block;
}

extern "C" MemHandle MovableResize(MemHandle handle, uint32_t size) {
  MovableBlock* block = BlockOf(handle);
  if (!block || size > kMovableMaxSize) return nullptr;
  if (size == 0) {
    ReleaseBytes(block);
  } else if (size <= block->capacity && block->capacity - size <= kKeptSpare) {
    QB_UNPOISON(block->bytes, size);
    QB_POISON(block->bytes + size, block->capacity - size);
  } else {
    QB_UNPOISON(block->bytes, block->capacity);
    uint8_t* moved = static_cast<uint8_t*>(realloc(block->bytes, size));
    if (!moved) {
      QB_POISON(block->bytes + block->size, block->capacity - block->size);
      return nullptr;
    }
    block->bytes = moved;
    block->capacity = size;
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
  ReleaseBytes(block);
  free(block);
}
