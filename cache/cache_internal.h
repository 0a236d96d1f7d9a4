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

// Buffer poisoning for AddressSanitizer (QB_POISON_BUFFERS, in the sanitizer
// build): every buffer's block memory is followed by a poisoned gap, the
// block memory of a buffer without a block is poisoned, and kSpareBuffers
// spare buffers (an allocation of their own) keep a freed buffer out of use
// until that many others were taken: the free list is then first in, first
// out, and a miss evicts as soon as no more than the spares are free, so as
// many blocks stay cached as without them. A buffer used after its eviction,
// or a write past the end of a block, is a sanitizer report instead of a
// neighbouring block changed in silence.
#if QB_POISON_BUFFERS
constexpr int32_t kBufferGap = 64;
constexpr int32_t kSpareBuffers = 32;
#else
constexpr int32_t kBufferGap = 0;
constexpr int32_t kSpareBuffers = 32;
#endif
constexpr int32_t kBufferStride = (int32_t)kBlockSize + kBufferGap;  // block memory per buffer

typedef struct CachePool {
  BlockBuffer** hashTable;  // hashChains heads
  uint32_t hashChains;      // a power of two: kHashChains, or at least twice max
  BlockBuffer* records;     // one per buffer the pool may reach
  uint8_t* blockMemory;     // kBufferStride bytes per buffer in circulation
  int16_t count;            // buffers in circulation
  int16_t max;              // set by InitCachePart2
  BlockBuffer* freeList;
  BlockBuffer* freeTail;    // last free buffer
  int32_t freeCount;        // buffers on the free list
  BlockBuffer* spareRecords;  // kSpareBuffers records and their memory
  uint8_t* spareMemory;
  BlockBuffer* lruHead;     // most recently used
  BlockBuffer* lruTail;     // least recently used
  BlockBuffer* dirtyHead;   // dirty longest
  BlockBuffer* dirtyTail;
  uint32_t lookups;         // blocks handed out so far (never 0 once one was)
} CachePool;

extern CachePool gCache;

// All buffers 0 .. n - 1 free and clean, the lists empty, the hash table cleared.
void ResetCache(int16_t n);
// Writes the buffer's block (header encoded first); false after a fatal error.
bool WriteBlock(BlockBuffer* buffer);
// The rollback journal's rules (cache/journal.h), for a file with a journal
// record: called before block n is written, and before the file's length is
// set to newLength. False after a fatal report (the journal could not be
// written): the write or size change must not happen.
bool JournalBeforeWrite(CacheFile* file, int32_t n);
bool JournalBeforeResize(CacheFile* file, uint32_t newLength);
// Pops a free buffer for block n of file, clean, at the LRU head; null when none.
BlockBuffer* TakeFreeBuffer(CacheFile* file, int32_t n);

// The free list (free_list.cpp): a buffer put on it has no block; one taken
// off it is about to get one. Both keep freeCount and the poisoning.
void FreeListPut(BlockBuffer* buffer);
BlockBuffer* FreeListTake(void);
void FreeListRemove(BlockBuffer* buffer);  // a buffer leaving circulation
// Whether a miss must evict first: no free buffer beyond the spares.
static inline bool FreeListEmpty(void) { return gCache.freeCount <= kSpareBuffers; }
// Block memory of buffer i of `memory`, with its gap poisoned.
uint8_t* BufferMemory(uint8_t* memory, int32_t i);
static inline bool IsSpareBuffer(const BlockBuffer* b) {
  return gCache.spareRecords && b >= gCache.spareRecords && b < gCache.spareRecords + kSpareBuffers;
}

#endif
