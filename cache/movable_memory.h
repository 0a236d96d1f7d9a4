// Movable memory: blocks named by a handle rather than an address, for values
// whose size is only known as they are read (large records). A block may move
// whenever it is resized; its address is had by locking it and stays valid
// until it is unlocked or resized. On Windows a handle is the system's global
// memory handle (moveable global memory); on POSIX a small record of our own
// with the same rules:
//   - a block of 0 bytes has no memory behind it: locking it answers null;
//   - a resize keeps the contents up to the smaller size; bytes grown are
//     undefined; on failure the block and its handle stay as they were;
//   - locks are counted; unlocking answers whether locks remain;
//   - a block holds at most kMovableMaxSize bytes (sizes are signed 32-bit
//     wherever values are measured).
// Unrelated to the engine memory of cache.h, whose blocks never move.
#ifndef QB_CACHE_MOVABLE_MEMORY_H
#define QB_CACHE_MOVABLE_MEMORY_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void* MemHandle;

enum { kMovableMaxSize = 0x7FFFFFFF };

// A new block of size bytes (0 allowed); null when there is no memory.
MemHandle MovableAlloc(uint32_t size);
// Resizes the block, allowed to move; the handle to use from now on, or null
// when the block could not be resized (it is then unchanged and still valid).
// Addresses from earlier locks are invalid afterwards.
MemHandle MovableResize(MemHandle handle, uint32_t size);
// The block's address, counting one lock; null for a null handle or a block
// of 0 bytes.
uint8_t* MovableLock(MemHandle handle);
// Gives back one lock; true while further locks remain.
bool MovableUnlock(MemHandle handle);
// The block's size in bytes; 0 for a null handle.
uint32_t MovableSize(MemHandle handle);
// Frees the block (null is ignored).
void MovableFree(MemHandle handle);

#ifdef __cplusplus
}
#endif

#endif
