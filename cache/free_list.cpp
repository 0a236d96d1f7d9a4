// The free-buffer list and the poisoning of free buffers' memory (see
// cache_internal.h): last in, first out; first in, first out when spare
// buffers keep freed ones out of use for a while.
#include <stddef.h>

#include "cache/cache_internal.h"
#include "common/qb_assert.h"

#if QB_POISON_BUFFERS
#include <sanitizer/asan_interface.h>
#endif

namespace {

void Poison(uint8_t* memory, size_t size) {
#if QB_POISON_BUFFERS
  ASAN_POISON_MEMORY_REGION(memory, size);
#else
  (void)memory;
  (void)size;
#endif
}

void Unpoison(uint8_t* memory, size_t size) {
#if QB_POISON_BUFFERS
  ASAN_UNPOISON_MEMORY_REGION(memory, size);
#else
  (void)memory;
  (void)size;
#endif
}

uint8_t* BlockOf(BlockBuffer* b) { return b->data - kBlockHeaderSize; }

// The decoded header fields of a record: no one reads them while the buffer
// holds no block, so a stale buffer pointer is caught at its first look.
uint8_t* HeaderFields(BlockBuffer* b) { return reinterpret_cast<uint8_t*>(&b->level); }
const size_t kHeaderFieldsSize = offsetof(BlockBuffer, blockNumber) - offsetof(BlockBuffer, level);

}  // namespace

void FreeListPut(BlockBuffer* b) {
  QB_ASSERT(b->file == nullptr && b->blockNumber == 0 && b->dirtyPrev == kBufferClean);
  // Both ends of the list are set or neither: the tail is appended to below.
  QB_ASSERT((gCache.freeList == nullptr) == (gCache.freeTail == nullptr));
  Poison(BlockOf(b), kBlockSize);
  Poison(HeaderFields(b), kHeaderFieldsSize);
  if (kSpareBuffers == 0 || !gCache.freeList) {
    b->next = gCache.freeList;
    gCache.freeList = b;
    if (!gCache.freeTail) gCache.freeTail = b;
  } else {
    b->next = nullptr;
    gCache.freeTail->next = b;
    gCache.freeTail = b;
  }
  gCache.freeCount++;
}

BlockBuffer* FreeListTake(void) {
  BlockBuffer* b = gCache.freeList;
  if (!b) return nullptr;
  QB_ASSERT(gCache.freeCount > 0);
  gCache.freeList = b->next;
  if (!gCache.freeList) gCache.freeTail = nullptr;
  QB_ASSERT(gCache.freeList != nullptr || gCache.freeCount == 1);
  b->next = nullptr;
  gCache.freeCount--;
  Unpoison(BlockOf(b), kBlockSize);
  Unpoison(HeaderFields(b), kHeaderFieldsSize);
  return b;
}

void FreeListRemove(BlockBuffer* b) {
  BlockBuffer* before = nullptr;
  for (BlockBuffer** link = &gCache.freeList; *link; before = *link, link = &(*link)->next) {
    if (*link == b) {
      *link = b->next;
      if (gCache.freeTail == b) gCache.freeTail = before;
      b->next = nullptr;
      gCache.freeCount--;
      return;
    }
  }
}

uint8_t* BufferMemory(uint8_t* memory, int32_t i) {
  uint8_t* block = memory + (size_t)i * kBufferStride;
  Poison(block + kBlockSize, kBufferGap);
  return block;
}
