// Engine memory on POSIX: zero-filled blocks that never move. Each block is
// allocated once at its first size; a resize changes only the size in use and
// succeeds within that first size (growth beyond it would need a move).
//
// Layout of one allocation:
//   offset size
//      0     8  capacity  bytes usable behind the header (the first size)
//      8     8  size      bytes now in use
//     16     -  the caller's bytes
#include <stdlib.h>
#include <string.h>

#include "cache/asan_poison.h"
#include "cache/cache.h"

namespace {
struct MemHeader {
  uint64_t capacity;
  uint64_t size;
};
static_assert(sizeof(MemHeader) == 16, "keeps the caller's bytes 16-aligned");

MemHeader* HeaderOf(void* block) { return reinterpret_cast<MemHeader*>(block) - 1; }
}  // namespace

extern "C" void* MemAlloc(uint32_t size) {
  void* raw = calloc(1, sizeof(MemHeader) + (size_t)size);
  if (!raw) return nullptr;
  MemHeader* header = static_cast<MemHeader*>(raw);
  header->capacity = size;
  header->size = size;
  return header + 1;
}

extern "C" void MemFree(void* block) {
  if (!block) return;
  MemHeader* header = HeaderOf(block);
  QB_UNPOISON(block, header->capacity);
  free(header);
}

extern "C" int16_t MemResize(void* block, uint32_t size) {
  if (!block) return kMemErrNoMemory;
  MemHeader* header = HeaderOf(block);
  if (size > header->capacity) return kMemErrNoMemory;
  uint8_t* bytes = static_cast<uint8_t*>(block);
  if (size > header->size) {
    QB_UNPOISON(bytes + header->size, size - header->size);
    memset(bytes + header->size, 0, size - header->size);  // grown bytes read as zero
  } else if (size < header->size) {
    QB_POISON(bytes + size, header->size - size);
  }
  header->size = size;
  return 0;
}
