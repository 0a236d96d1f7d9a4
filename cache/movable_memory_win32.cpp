// Movable memory on Windows: the system's moveable global memory.
#include <windows.h>

#include "cache/movable_memory.h"

extern "C" MemHandle MovableAlloc(uint32_t size) {
  if (size > kMovableMaxSize) return nullptr;
  return GlobalAlloc(GMEM_MOVEABLE, size);
}

// GMEM_MOVEABLE lets the block move; a size of 0 leaves a handle without
// memory (a discarded block), which a later resize fills again.
extern "C" MemHandle MovableResize(MemHandle handle, uint32_t size) {
  if (!handle || size > kMovableMaxSize) return nullptr;
  return GlobalReAlloc(static_cast<HGLOBAL>(handle), size, GMEM_MOVEABLE);
}

extern "C" uint8_t* MovableLock(MemHandle handle) {
  if (!handle) return nullptr;
  return static_cast<uint8_t*>(GlobalLock(static_cast<HGLOBAL>(handle)));
}

extern "C" bool MovableUnlock(MemHandle handle) {
  if (!handle) return false;
  return GlobalUnlock(static_cast<HGLOBAL>(handle)) != 0;
}

extern "C" uint32_t MovableSize(MemHandle handle) {
  if (!handle) return 0;
  return static_cast<uint32_t>(GlobalSize(static_cast<HGLOBAL>(handle)));
}

extern "C" void MovableFree(MemHandle handle) {
  if (handle) GlobalFree(static_cast<HGLOBAL>(handle));
}
