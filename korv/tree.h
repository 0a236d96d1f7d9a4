// The B-tree: scans over a tree level, the search, insertion with splits,
// deletion with separator repair, the leaf merge, and the deep structural
// check. Internal to the engine; the record and cursor calls are built on it.
//
// Tree shape (every routine keeps it after every item):
//   - block 1 is the root, alone on the highest tree level; block 2 is the
//     first leaf; each tree level is a chain through prevBlock/nextBlock;
//   - each block's data area is its context prefix (copies of the down
//     markers open where its own items begin) and then its own items, a
//     contiguous piece of the level's stream, from firstRecord on;
//   - every block but the first of its level has exactly one separator (an
//     index item whose data is the block number) in the level above, filed
//     under the block's separator path: a lower bound of the block's first own
//     item and above everything in the block before;
//   - a block without own items exists only for a moment inside an insertion.
//
// Fatal errors: every routine checks each GetBlock / AllocBlock result; after
// a fatal report (cache/fatal.h) it writes nothing more, stops at once and
// answers false (or its "nothing done" result).
#ifndef QB_KORV_TREE_H
#define QB_KORV_TREE_H

#include <stdint.h>

#include "cache/cache.h"
#include "korv/keys.h"
#include "korv/korv_internal.h"

enum {
  kDescendHighest = 32767,  // Descend target: the first tree level where the path is found
  kLargeDataPart = 210,     // a data part above this counts as large in the split side choice
  kLowSpaceMerged = 16      // a merge pass freeing fewer blocks sets the low-space flag
};

// A position in one tree level and the item last read there. Plain value;
// routines copy it to look ahead. Offsets are 1-based in the data area.
typedef struct ScanRecord {
  FileRec* file;
  BlockBuffer* buffer;  // the current block's buffer (fetch again after tree operations)
  int32_t block;
  int16_t itemStart;    // offset of the current item (of its long-length prefix)
  int16_t nextOffset;   // offset just behind it; for a down marker, its first inside offset
  int16_t dataStart;
  int16_t dataSize;
  int32_t prevChild;    // index level: child of the last index item before the current one
  int32_t child;        // index level: child of the last index item read
  uint8_t kind;         // kKind...
  uint8_t longData;
  uint8_t key[kKeyBufferSize];
  // Set by Descend: the search stopped because a record matched a component
  // that is not the path's last.
  uint8_t stoppedOnRecord;
  // The item being inserted: its header byte and key bytes.
  uint8_t head[kKeyBufferSize];
  uint8_t headLength;
} ScanRecord;

// ---- Reading and searching -------------------------------------------------
// Opens a scan at (block, offset) with no item read; false after a fatal error.
bool OpenScan(ScanRecord* scan, FileRec* file, int32_t block, int16_t offset);
// Fetches the scan's block again by number (after other tree operations).
bool RefetchScan(ScanRecord* scan);
// Reads the item at nextOffset, moving along the chain first when the block
// is used up. False on a fatal error or a damaged item.
bool ReadItem(ScanRecord* scan);
// The same movement without copying the key.
bool SkipItem(ScanRecord* scan);
// Skips the sub-level whose down marker was just read (kind 2), then ReadItem.
bool NextSibling(ScanRecord* scan);

enum { kSearchFound = 0, kSearchPassed = 1, kSearchBlockEnd = 2, kSearchFailed = -1 };
// Searches the scan's level from its position for component c.
int SearchLevel(ScanRecord* scan, const uint8_t* component, bool stopAtBlockEnd);
// The path of the sub-levels open at scan->nextOffset within scan's block, each
// component's length byte raised by bias (0: a key path; 0xC0: down markers).
void BuildContextPath(ScanRecord* scan, uint8_t* out, uint8_t bias);
// Whether the level open at scan->nextOffset is still open at the block's end.
bool LevelContinues(const ScanRecord* scan);
// Searches path from the scan's position down to tree level target (or
// kDescendHighest). path is a 128-byte buffer that may be changed.
bool Descend(int16_t target, ScanRecord* scan, uint8_t* path, PathWalker* walker);

// ---- Insertion ---------------------------------------------------------------
// Inserts at scan->nextOffset the item for walker->component: an empty
// sub-level when walker->more is 1, otherwise the record. Prefixed data (a
// length byte and its bytes) when scan->longData is 0, else `length` bytes.
// False when nothing could be inserted (fatal error, an item too large for
// a block, or a key in the leaves that IsReservedKey refuses).
bool EncodeAndInsert(ScanRecord* scan, PathWalker* walker, const uint8_t* data, uint16_t length);
bool InsertItem(ScanRecord* scan, const uint8_t* data, uint16_t dataPart);
BlockBuffer* SplitBlock(ScanRecord* scan);
bool GrowRoot(ScanRecord* scan);
bool PostSeparator(FileRec* file, int32_t block);
// The separator path of a block: with deep, the path it is filed under;
// without, the lookup path, never above it (see tree_insert.cpp).
bool SeparatorPath(FileRec* file, int32_t block, uint8_t* path, bool deep);
// The index item naming block one level up; false when it has none.
bool FindSeparator(FileRec* file, int32_t block, ScanRecord* at);
// Whether a block's own items are all down markers.
bool OnlyDownMarkers(const BlockBuffer* buffer);
// Whether block a holds only down markers of sub-levels that go on in c, its
// next block, with c's context prefix the same bytes.
bool CanFold(FileRec* file, int32_t a, int32_t c);
// Removes a's separator and folds a into c (see CanFold); records it in gLastFold.
bool FoldBlock(FileRec* file, int32_t a, int32_t c);
// The last fold made by FoldBlock: a block holding only the down markers
// of sub-levels that go on in the next block was freed into that block (the
// same bytes stay at the same offsets there). Callers holding a scan on the
// freed block follow it with FollowFold.
typedef struct FoldRecord {
  int32_t from;
  int32_t to;
} FoldRecord;
extern FoldRecord gLastFold;
void FollowFold(ScanRecord* scan);
void ShiftCursors(FileRec* file, int32_t oldBlock, int16_t from, int32_t newBlock, int16_t newOffset);
void RebaseCursors(FileRec* file, int32_t block);
// A block for the tree (header left for the caller to fill); null after a
// fatal report (10200 when no block can be had).
BlockBuffer* AllocTreeBlock(FileRec* file, int32_t* n);

// ---- Deletion ------------------------------------------------------------
bool DeleteRange(ScanRecord* scan, bool repair);
bool DeleteItem(ScanRecord* scan, bool repair);
bool DeleteEverywhere(ScanRecord* scan, uint8_t* path);
bool DeleteSpan(ScanRecord* s, ScanRecord* t);
bool DescendBothEnds(ScanRecord* s, ScanRecord* t, uint8_t* path);
bool FixSeparator(FileRec* file, int32_t block, int32_t newChild);
void CollapseCursors(FileRec* file, int32_t block, int16_t from, int16_t to);
// Folds leaves into their left neighbours where they fit; answers the number
// merged. follow, when given, is a leaf position kept naming the same place.
int32_t MergeLeaves(FileRec* file, ScanRecord* follow);

// ---- Growth limit (test support) ----------------------------------------------
// Makes the tree treat the file as unable to grow past block `last` (0: no
// limit). Stands in for a full disk.
void SetTreeGrowthLimit(FileRec* file, int32_t last);

// ---- Deep structural check ----------------------------------------------------
// Checks the whole file: blocks reachable exactly once from the root or the
// free chain, level chains and back links, context prefixes, one separator per
// non-first block in the right place, item encodings, the leaf stream a
// well-formed hierarchy in key order. True when sound; otherwise a
// description of the first fault in message (NUL-terminated, cut to size).
bool CheckTree(FileRec* file, char* message, uint32_t size);

#endif
