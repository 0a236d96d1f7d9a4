// The block cache: one pool of 1024-byte block buffers shared by every open
// database file, the engine's memory routines, and the conversion of format-2
// blocks. The engine never reads or writes a block itself; it asks for block n
// of a file with GetBlock, changes the buffer in place and calls
// MarkBlockDirty; the cache writes it back later.
//
// Rules for callers:
//   - A pointer from GetBlock, AllocBlock or AppendBlock stays valid until its
//     buffer is evicted. With N buffers (at least 14) a buffer just returned
//     survives at least the next N - 2 block lookups. There is no pin count.
//   - After changing a buffer's header fields or data, call MarkBlockDirty,
//     before the buffer is read again: it also drops the buffer's item index.
//   - The decoded header fields come from disk unchecked: range-check
//     firstRecord and dataLength (BlockHeaderInRange) before using them to
//     index `data`.
//   - Before a CacheFile goes away its blocks are written (FlushFileBlocks) and
//     dropped (DiscardFileBlocks).
//   - GetBlock, AllocBlock and AppendBlock answer null / false after a fatal
//     error (cache/fatal.h); callers stop at once.
//
// Block n of a format-3 file lies at file offset (n + 1) * 1024; in the
// format-2 view, 512 bytes at (n - 1) * 512, converted as they are read.
// On-disk block layout (numbers big-endian):
//   offset size field
//      0     2  level        signed: 0 leaf, >0 index, -1 freed by FreeBlock
//      2     4  prevBlock    previous block of the level; block 1: free-chain
//                            head; a free block: next block of the chain
//      6     4  nextBlock    next block of the level; block 1: last block number
//     10     2  firstRecord  1-based offset of the first own item
//     12     2  dataLength   data bytes in use, at most 1010
//     14  1010  data
#ifndef QB_CACHE_CACHE_H
#define QB_CACHE_CACHE_H

#include <stddef.h>
#include <stdint.h>

#include "cache/fatal.h"
#include "cache/journal.h"
#include "common/byte_order.h"
#include "osfile/osfile.h"

#ifdef __cplusplus
extern "C" {
#endif

// What the file layer said of a file's room to grow (FileHasRoom); all
// zero: nothing known.
typedef struct GrowthRoom {
  int32_t allowed;  // last block the layer let the file grow to
  int32_t refused;  // lowest last block a probe ahead of the one asked was refused at
} GrowthRoom;

// The cache's view of an open database file: the handle it reads and writes
// through and the flags it obeys or sets. The engine's FileRec embeds one;
// the byte's other bits belong to the engine.
typedef struct CacheFile {
  OSHandle handle;  // kOSNoFile when not open
  uint8_t flags;    // kFile... bits
  GrowthRoom room;  // the cache's; an open or create clears it
  Journal* journal; // the rollback journal (cache/journal.h); null: the file is
                    // written without one (a new file until its first commit)
  int32_t unwrittenEnd;  // the cache's: the last block appended without a size change
                         // and not reached by a write since; 0: none (an open or
                         // create clears it)
} CacheFile;

enum {
  kFileDirty = 0x01,     // a block changed since the file's system buffers were flushed
  kFileReadOnly = 0x02,  // never written: MarkBlockDirty ignores its buffers
  kFileFormat2 = 0x10    // read as format 2 (512-byte blocks, converted)
};

enum {
  kBlockSize = 1024,
  kBlockHeaderSize = 14,
  kBlockDataSize = 1010,
  kOldBlockSize = 512,
  kOldBlockHeaderSize = 10,
  kOldBlockDataSize = 502,
  kMaxBlockNumber = 2097149,   // highest block number that can be allocated
  kHashChains = 2048,          // chains of the start-up pool; a larger pool gets more
  kMinBuffers = 14,            // the start-up pool, and the least a pool may have
  kMaxBuffers = 32767,
  kBufferBudget = 1124         // bytes counted per buffer against the budget
};

enum { kMemErrNoMemory = -108 };  // OSErrNoMemory

// ---- Engine memory ----------------------------------------------------------
// Zero-filled blocks that never move. A resize succeeds only in place.
void* MemAlloc(uint32_t size);                 // null when there is no memory
void MemFree(void* block);                     // null is ignored
int16_t MemResize(void* block, uint32_t size); // 0, or kMemErrNoMemory

// ---- Host hooks of the cache ------------------------------------------------
// Each member may be null; a null member gives the fixed answer in brackets.
typedef struct CacheHooks {
  // Cache-size setting in kilobytes [32].
  uint16_t (*settingsLookup)(const char* section, const char* key, uint16_t defaultValue);
  // Writes a setting back [does nothing, answers 0].
  int16_t (*settingsWriter)(const char* section, const char* key, uint16_t value);
  // Free memory in bytes [65280].
  uint32_t (*freeMemory)(void);
  // Registers the memory-pressure callback, or unregisters with null [nothing].
  void (*registerMemoryPressure)(int32_t (*callback)(int32_t bytesWanted));
} CacheHooks;

// Installs the hooks (copied); null restores the fixed answers.
void SetCacheHooks(const CacheHooks* hooks);

// ---- The pool ---------------------------------------------------------------
uint8_t InitCachePart1(void);      // the 14-buffer start-up pool
uint8_t InitCachePart2(void);      // the configured pool; false: no usable pool
void DisposeCache(void);           // frees the pool; writes nothing
void KVRegrowCache(void);          // grows back towards the configured size
int32_t KVGetCurCacheSize(void);   // current buffers * 1124
void KVDumpAllSegments(void);      // does nothing

// Frees `previous` (when not null), then answers the configured budget in bytes.
int32_t CacheSizeSetting(void* previous);
// Answers a memory-pressure request: bytes given back, in steps of 1024.
int32_t ShrinkCache(int32_t bytesWanted);

int16_t CacheBufferCount(void);    // buffers now in the pool
int16_t CacheBufferMax(void);      // largest pool InitCachePart2 allowed

// ---- Buffers ----------------------------------------------------------------
// Room beside each buffer's data for what the engine derives from it (its
// item index, korv/tree/item_index.h), opaque to the cache. Never written to the
// file. Its first two bytes are the engine's stamp of the bytes it was
// derived from; the cache zeroes them whenever the buffer takes another block
// and whenever it is marked dirty (but for a change of the links alone,
// MarkBlockLinksDirty), so that nothing derived outlives the bytes it came from.
enum { kBufferDerivedBytes = 216 };

typedef struct BlockBuffer BlockBuffer;
struct BlockBuffer {
  BlockBuffer* next;       // LRU: next less recently used; free list: next free
  BlockBuffer* prev;       // LRU: next more recently used; null at the head
  BlockBuffer* hashNext;   // next buffer in the same hash chain
  BlockBuffer* dirtyPrev;  // older dirty buffer; kBufferClean when clean
  BlockBuffer* dirtyNext;  // newer dirty buffer
  CacheFile* file;         // null when free
  int16_t level;           // decoded header: the truth while the block is cached
  int32_t prevBlock;
  int32_t nextBlock;
  int16_t firstRecord;
  int16_t dataLength;
  int32_t blockNumber;     // 0 when free
  uint32_t lastUse;        // the pool's lookup count when last handed out; 0: read
                           // ahead (GetBlockAhead) and not handed out since. Beside
                           // the fields a hit reads, so that it writes no other line.
  uint8_t* data;           // 1010 data bytes; the encoded header lies 14 bytes before
  alignas(8) uint8_t derived[kBufferDerivedBytes];  // the engine's; see above
};

#define kBufferClean ((BlockBuffer*)~(uintptr_t)0)

// Block n of the file; null only after a fatal error (0 or negative n: 10207,
// read failure or a block past the end: 10198, no buffer: 10208).
BlockBuffer* GetBlock(CacheFile* file, int32_t n);
// GetBlock for a walk going on along a level whose blocks lie one after the
// other in the file. On a miss it also reads the blocks behind n that are
// not cached, up to kReadAheadBlocks in all, with one call of the file
// layer, into free buffers or buffers no one has asked for in the last
// pool-size lookups (clean ones; a dirty one ends it). Those wait at the
// least recently used end, the farthest last, so that a block not reached
// goes first and every other buffer keeps its place; one that is reached
// is handed out as any cached block is. A read that ends at the end of the
// file brings what it reached; block n itself fails as in GetBlock. Files in
// the format-2 view read as GetBlock does.
enum { kReadAheadBlocks = 8 };
BlockBuffer* GetBlockAhead(CacheFile* file, int32_t n);
// Queues the buffer for writing; nothing on a read-only file's buffer.
void MarkBlockDirty(BlockBuffer* buffer);
// MarkBlockDirty after a change of the block's links alone (prevBlock,
// nextBlock): what the engine derived from its data stays.
void MarkBlockLinksDirty(BlockBuffer* buffer);
// A block for new use, from the free chain or by growing the file; null when
// the file is full or cannot grow (or after a fatal error). *n receives its number.
BlockBuffer* AllocBlock(CacheFile* file, int32_t* n);
// Creates block n, zeroed, dirty, for a file of (n + 2) * 1024 bytes. Inside
// the room FileHasRoom found, the length is left to the block's write (a
// write past the end makes the file that long, as the size change would);
// beyond it the length is set now.
bool AppendBlock(CacheFile* file, int32_t n, BlockBuffer** out);
// The length the file has once the blocks appended so far are written: at
// least its length now. For checks of the length against the blocks.
OSErr FileLengthWithAppends(CacheFile* file, uint32_t* length);
// Makes the size change that appended blocks left to their writes, for
// routines that read the file itself past the cache: false after a fatal report.
bool SettleFileLength(CacheFile* file);
// Whether the file layer lets the file grow to hold blocks up to `last`: the
// length is set to that and back to that of `current` last blocks; nothing
// else changes. False when the layer refuses (a full disk) or after a fatal
// error (10199 when the length cannot be set back).
bool CanGrowFile(CacheFile* file, int32_t current, int32_t last);
// CanGrowFile for a file that keeps growing: a length the file layer already
// let the file reach (room.allowed) is answered at once, without a size
// change. Above it the probe first reaches a step further (never as far as a
// step refused before) and, when that is refused, exactly `last`; the answer
// is false exactly when CanGrowFile's would be, as long as what the layer
// once allowed it still allows. The allowed room is forgotten when a size
// change fails, and all of it when the file is cut (CutFile) or its blocks
// are discarded.
bool FileHasRoom(CacheFile* file, int32_t current, int32_t last);
// Cuts the file to hold blocks up to `last` (compression's last step): 0 or
// the file layer's code.
OSErr CutFile(CacheFile* file, int32_t last);
// Puts block n at the head of the free chain, unlinking it from its level.
void FreeBlock(CacheFile* file, int32_t n);
// Exchanges the block numbers of two cached buffers of one file.
void SwapBlockNumbers(BlockBuffer* a, BlockBuffer* b);
// The cached buffer of block n, or null; reads nothing.
BlockBuffer* FindCachedBlock(CacheFile* file, int32_t n);
// The cached buffer of block n, or null, to look at only: it keeps its place
// in LRU order and counts as no lookup.
const BlockBuffer* PeekCachedBlock(const CacheFile* file, int32_t n);
// The buffer's block leaves the cache unwritten.
void DropBuffer(BlockBuffer* buffer);
void FlushAllBlocks(void);
void FlushFileBlocks(CacheFile* file);
// Writes the buffer dirty longest; false when nothing is dirty.
bool IdleFlushStep(void);
// Drops every cached block of the file, and what is known of its room to
// grow; writes nothing.
void DiscardFileBlocks(CacheFile* file);

// True when firstRecord and dataLength can index `data`: 0 <= dataLength <=
// 1010 and 1 <= firstRecord <= dataLength + 1. Inline: every step to another
// block checks it.
static inline bool BlockHeaderInRange(const BlockBuffer* b) {
  return b->dataLength >= 0 && b->dataLength <= kBlockDataSize && b->firstRecord >= 1 &&
         b->firstRecord <= b->dataLength + 1;
}

// ---- Format 2 ---------------------------------------------------------------
// Converts a 512-byte format-2 block into the 1024-byte format-3 image: header
// bytes encoded as on disk, 16-bit links and child numbers widened. Never reads
// past the source or writes past the destination.
void ConvertOldBlock(const uint8_t* source, uint8_t* destination);

#ifdef __cplusplus
}
#endif

#endif
