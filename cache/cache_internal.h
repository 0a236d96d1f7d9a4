// The pool's process-wide state, shared by the pool (pool.cpp) and the
// buffer routines (buffers.cpp); tests read it to check list order.
//
// Invariants: a buffer is either free (on the free list only, file null,
// block 0, clean) or holds one block (on the LRU list, in the hash chain of
// its file and block number, and on the dirty list exactly when dirty). No
// two buffers hold the same block of one file. A buffer of a read-only file
// is never dirty. Records 0 .. count - 1 are in circulation; records count ..
// max - 1 are out of it (after a shrink), free and clean.
#ifndef QB_CACHE_CACHE_INTERNAL_H
#define QB_CACHE_CACHE_INTERNAL_H

#include "cache/cache.h"

typedef struct CachePool {
  BlockBuffer** hashTable;  // kHashChains heads
  BlockBuffer* records;     // one per buffer the pool may reach
  uint8_t* blockMemory;     // 1024 bytes per buffer in circulation
  int16_t count;            // buffers in circulation
  int16_t max;              // set by InitCachePart2
  BlockBuffer* freeList;
  BlockBuffer* lruHead;     // most recently used
  BlockBuffer* lruTail;     // least recently used
  BlockBuffer* dirtyHead;   // dirty longest
  BlockBuffer* dirtyTail;
} CachePool;

extern CachePool gCache;

// All buffers 0 .. n - 1 free and clean, the lists empty, the hash table cleared.
void ResetCache(int16_t n);
// Writes the buffer's block (header encoded first); false after a fatal error.
bool WriteBlock(BlockBuffer* buffer);
// Pops a free buffer for block n of file, clean, at the LRU head; null when none.
BlockBuffer* TakeFreeBuffer(CacheFile* file, int32_t n);

#endif
