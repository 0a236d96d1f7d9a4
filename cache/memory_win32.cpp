// Engine memory on Windows: global memory blocks, allocated moveable and
// zero-filled, locked once and kept locked until freed, so they never move.
//
// Layout of one block:
//   offset size
//      0     4  the block's own memory handle (HGLOBAL)
//      4     -  the caller's bytes
#include <windows.h>

#include <string.h>

#include "cache/cache.h"

// A size whose block, with the handle in front, does not fit in a SIZE_T
// would wrap to a few bytes.
static bool TooLarge(uint32_t size) { return size > (SIZE_T)-1 - sizeof(HGLOBAL); }

extern "C" void* MemAlloc(uint32_t size) {
  if (TooLarge(size)) return nullptr;
  HGLOBAL handle = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, (SIZE_T)size + sizeof(HGLOBAL));
  if (!handle) return nullptr;
  uint8_t* bytes = static_cast<uint8_t*>(GlobalLock(handle));
  if (!bytes) {
    GlobalFree(handle);
    return nullptr;
  }
  memcpy(bytes, &handle, sizeof handle);
  return bytes + sizeof(HGLOBAL);
}

static HGLOBAL HandleOf(void* block) {
  HGLOBAL handle;
  memcpy(&handle, static_cast<uint8_t*>(block) - sizeof(HGLOBAL), sizeof handle);
  return handle;
}

extern "C" void MemFree(void* block) {
  if (!block) return;
  HGLOBAL handle = HandleOf(block);
  GlobalUnlock(handle);
  GlobalFree(handle);
}

// Without GMEM_MOVEABLE the locked block is resized where it lies or not at all.
extern "C" int16_t MemResize(void* block, uint32_t size) {
  if (!block || TooLarge(size)) return kMemErrNoMemory;
  HGLOBAL handle = HandleOf(block);
  HGLOBAL resized = GlobalReAlloc(handle, (SIZE_T)size + sizeof(HGLOBAL), GMEM_ZEROINIT);
  if (!resized) return kMemErrNoMemory;
  return 0;
}
