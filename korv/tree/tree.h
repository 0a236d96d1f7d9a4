// The B-tree: scans over a tree level, the search, insertion with splits,
// separators, deletion, the leaf merge, block allocation, cursor fix-ups and
// the deep structural check. Internal to the engine; the record and cursor
// calls are built on it. The file format is laid out in docs/FORMAT.md.
//
// Where each idea lives:
//   tree_search.cpp     reading items, the level search, context paths, Descend
//   item_index.cpp      the item offsets a buffer keeps for the level search
//   tree_insert.cpp     EncodeAndInsert and InsertItem
//   tree_split.cpp      SplitBlock and GrowRoot
//   tree_separator.cpp  separator paths, filing and finding separators, folding
//   tree_delete.cpp     DeleteRange, DeleteItem, DeleteEverywhere
//   tree_merge.cpp      MergeLeaves
//   tree_alloc.cpp      AllocTreeBlock and the reservation before a leaf split
//   tree_cursors.cpp    cursor fix-ups and the scans a fold moves
//   tree_check.cpp      the deep check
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
// Results: the routines answer a TreeResult. After kDamaged or kHalted
// nothing more was written; a routine meeting either stops at once and hands
// it up unchanged. Internal names the design does not fix carry the prefix
// Tree / kTree.
#ifndef QB_KORV_TREE_H
#define QB_KORV_TREE_H

#include <stdint.h>

#include "cache/cache.h"
#include "korv/tree/item_index.h"
#include "korv/tree/keys.h"
#include "korv/korv_internal.h"

enum class TreeResult : uint8_t {
  kOk,        // done; for a search: found
  kNotFound,  // an ordinary answer: the path, item or separator is not there
  kDamaged,   // the bytes read are not a well-formed tree
  kHalted,    // the engine is halted by a fatal error (cache/fatal.h)
  kNoRoom     // the item cannot be stored: larger than a block takes, or a refused key
};

// kHalted when the engine is halted, else kDamaged: the failure a routine
// reports when a callee that answers only yes or no said no.
inline TreeResult TreeFailure() { return FatalErrorNumber() ? TreeResult::kHalted : TreeResult::kDamaged; }
// kDamaged, with where the damage was found noted for the report that
// follows (cache/fatal.h, NoteDamage).
inline TreeResult TreeDamaged(int32_t block, const char* reason) {
  NoteDamage(block, reason);
  return TreeResult::kDamaged;
}

// Hands any result but kOk up to the caller.
#define TREE_TRY(expression)                             \
  do {                                                   \
    TreeResult tree_try_ = (expression);                 \
    if (tree_try_ != TreeResult::kOk) return tree_try_;  \
  } while (0)

enum {
  // A separator path is the path of the sub-levels open at a block's first
  // own item (a key path's sub-levels, at most kMaxPathLength bytes) and one
  // more component: a start key, an end key or a key. Beside the deepest
  // sub-levels it is longer than any key path, so it has a buffer of its own.
  kSeparatorPathBufferSize = 256,
  kTreeDescendHighest = 32767,  // Descend target: the first tree level where the path is found
  kTreeDescendHighestIndex = 32766,  // the same among the index levels: not found ends on level 1
  kTreeLargeDataPart = 210,     // a data part above this counts as large in the split side choice
  kTreeLowSpaceMerged = 16,     // a merge pass freeing fewer blocks sets the low-space flag
  // The tallest tree: the root's level never goes above it (GrowRoot ends a
  // growth past it on fatal 10200), and a root claiming more is damage. A
  // tree gains a level only when its root overflows, which takes a full block
  // of separators, each over a block of the level below that was itself cut
  // from a full block: every level multiplies the insertions needed, and no
  // file comes near 64 levels (a thousand-block file has 3 or 4). The
  // recursion of separator work is bounded by it (kTreeNestingPerLevel).
  kTreeMaxLevels = 64,
  // Separator work (PostSeparator, FixSeparator, TreeFoldBlock) recurses:
  // filing a separator inserts one level up, where a split files another;
  // removing one deletes one level up, where a changed first item re-files
  // or removes the next. On a sound tree each nested call works one tree
  // level above its caller, but for a fold or a stop inside PostSeparator
  // (at most three such calls on a level), so the nesting stays below this
  // many calls for each level under the root. Deeper nesting is damage: a
  // damaged file ends on the fatal path, never in a stack overflow (at 64
  // levels the nesting holds well under 1 MB of stack).
  kTreeNestingPerLevel = 4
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
  // Blocks moved to along the chain since the scan was opened: a damaged
  // file whose chain runs in a circle ends as damage, not in a hang.
  uint32_t chainMoves;
  // Set only between opening a scan inside an index block and the descent
  // from it, which takes it once: the path open at the scan's offset, the
  // scan's position and children already as BuildContextPath leaves them.
  // The path handed to that descent already begins with it.
  const uint8_t* openPath;
} ScanRecord;

// ---- Reading and searching (tree_search.cpp) ----------------------------------
// Opens a scan at (block, offset) with no item read.
TreeResult TreeOpenScan(ScanRecord* scan, FileRec* file, int32_t block, int16_t offset);
// TreeOpenScan on the buffer of that block, already fetched.
TreeResult TreeOpenScanOn(ScanRecord* scan, FileRec* file, BlockBuffer* buffer, int32_t block, int16_t offset);
// Fetches the scan's block again by number (after other tree operations).
// Inline: every level of a descent fetches its block through it.
inline TreeResult TreeRefetchScan(ScanRecord* scan) {
  scan->buffer = GetBlock(scan->file, scan->block);
  if (scan->buffer == nullptr) return TreeResult::kHalted;
  return BlockHeaderInRange(scan->buffer) ? TreeResult::kOk : TreeDamaged(scan->block, "block header out of range");
}
// Reads the item at nextOffset into the scan, first moving along the chain
// when the block is used up; kDamaged past the level's end or on a bad item.
TreeResult ReadItem(ScanRecord* scan);
// ReadItem without copying the key or setting dataStart, dataSize, longData.
TreeResult SkipItem(ScanRecord* scan);
// Skips the sub-level whose down marker was just read (kind 2), then ReadItem.
TreeResult NextSibling(ScanRecord* scan);

enum {
  kTreeSearchFound = 0,     // the item just read has the component as its key
  kTreeSearchPassed = 1,    // it is greater, or the up marker ending the level
  kTreeSearchBlockEnd = 2,  // the block ended first (only when asked to stop there)
  kTreeSearchFailed = -1    // damaged or halted: TreeFailure() tells which
};
// Searches the scan's level from its position for component c; kTreeSearch...
int SearchLevel(ScanRecord* scan, const uint8_t* component, bool stopAtBlockEnd);
// Writes into out the path of the sub-levels open at scan->nextOffset within
// scan's block, each component's length byte raised by bias (0: a key path;
// 0xC0: a run of down markers). Leaves child and prevChild as the index items
// before the position set them.
void BuildContextPath(ScanRecord* scan, uint8_t* out, uint8_t bias);
// Whether the level open at scan->nextOffset is still open at the block's
// end; reads only that block and leaves the scan as it was.
bool LevelContinues(const ScanRecord* scan);
// Searches path from the scan's position down to tree level target (or
// kTreeDescendHighest: the first level where the whole path is found;
// kTreeDescendHighestIndex: the same, not reading the leaves). kOk
// found, kNotFound with the scan at the insertion point and the walker on
// the missing component. path is a 128-byte buffer the search may change.
TreeResult Descend(int16_t target, ScanRecord* scan, uint8_t* path, PathWalker* walker);
// Descend for a scan whose position's open path the caller has: opened, as
// BuildContextPath gives it there (a cursor's enclosing path at its base,
// EnclosingPath); null builds it as Descend does.
TreeResult DescendInside(int16_t target, ScanRecord* scan, uint8_t* path, PathWalker* walker, const uint8_t* opened);
// What a descent makes of a path, for a caller that sets gTreeDescentTrace
// around one: for each level, from the top, the block its search ended in,
// how far into the path it read, and the item it ended on. A level that
// read the path's bytes up to `reached` only runs the same way for any path
// with those bytes in front; one that ended on an item greater than the
// component it looked for (or on the level's end) also for a path with a
// component between those two in its place.
enum { kTreeTraceLevels = 8 };
typedef struct TreeDescentTrace {
  uint32_t levels;  // levels searched; over kTreeTraceLevels only the first are kept
  int32_t blocks[kTreeTraceLevels];
  uint8_t reached[kTreeTraceLevels];  // the path offset behind the last component taken
  uint8_t endedOn[kTreeTraceLevels];  // the scan's kind there (kKindUp: the level's end)
  uint8_t stoppedOnRecord[kTreeTraceLevels];
  uint8_t endKey[kTreeTraceLevels][kKeyBufferSize];  // the key of the item ended on
  uint8_t sideways;  // the descent went back along a level for a child (it read other blocks)
} TreeDescentTrace;
extern TreeDescentTrace* gTreeDescentTrace;

// The buffer's item index: korv/item_index.h (TreeItemIndex).

// ---- Insertion (tree_insert.cpp) ------------------------------------------------
// Inserts at scan->nextOffset the item for walker->component: an empty
// sub-level when walker->more is 1, otherwise the record. Prefixed data (a
// length byte and its bytes) when scan->longData is 0, else `length` bytes.
// Afterwards the scan is inside the new sub-level or just behind the record.
// kNoRoom, with nothing written, for an item too large for a block or a key
// in the leaves that IsReservedKey refuses.
TreeResult EncodeAndInsert(ScanRecord* scan, PathWalker* walker, const uint8_t* data, uint16_t length);
// Writes the item whose head the scan carries and whose data part (the
// bytes after the head) is `dataPart` long, splitting blocks to make room.
TreeResult InsertItem(ScanRecord* scan, const uint8_t* data, uint16_t dataPart);

// ---- Splits (tree_split.cpp) ----------------------------------------------------
// Moves the items from scan->nextOffset to the block's end into a new block
// to its right, with the context prefix in front; *right receives its
// buffer. The scan stays in the left block at the split point (in the root's
// new child when the root was split).
TreeResult SplitBlock(ScanRecord* scan, BlockBuffer** right);
// Moves block 1's content into a new block and makes block 1 its parent, one
// tree level higher; the scan follows the content.
TreeResult GrowRoot(ScanRecord* scan);

// ---- Separators and folding (tree_separator.cpp) -------------------------------------
// Files the block's separator in the parent level, replacing one with the
// same path; a block holding only markers its next block repeats is folded
// into that block instead.
TreeResult PostSeparator(FileRec* file, int32_t block);
// Finds the block's separator in the parent level: new child 0 deletes it,
// any other number replaces its child. kOk also when the block has none.
TreeResult FixSeparator(FileRec* file, int32_t block, int32_t newChild);
// The separator path of a block into path (kSeparatorPathBufferSize bytes):
// with deep, the path it is filed under; without, the lookup path, never
// above it. kNotFound for a block without own items.
TreeResult TreeSeparatorPath(FileRec* file, int32_t block, uint8_t* path, bool deep);
// Puts `at` on the index item naming block one level up; kNotFound when the
// block has none.
TreeResult TreeFindSeparator(FileRec* file, int32_t block, ScanRecord* at);
// Whether offset `at` lies in front of the item a block is filed under: the
// block begins with down markers, and only down markers stand between its
// first own item and `at`. An item written or removed there changes the
// block's filing path.
bool TreeInFrontOfFilingItem(const BlockBuffer* buffer, int16_t at);
// Whether a block's own items are all down markers.
bool TreeOnlyDownMarkers(const BlockBuffer* buffer);
// Whether block a holds only down markers of sub-levels that go on in c, its
// next block, with c's context prefix the same bytes.
bool TreeCanFold(FileRec* file, int32_t a, int32_t c);
// Removes a's separator and, when TreeCanFold still holds, folds a into c: c
// takes those bytes as its first own items, a is freed, and cursors and
// tracked scans on a move to c at the same offsets.
TreeResult TreeFoldBlock(FileRec* file, int32_t a, int32_t c);

// ---- Deletion (tree_delete.cpp) -------------------------------------------------------
// Removes the bytes from itemStart to nextOffset - 1 of the scan's block and
// repairs the block's place in the tree (with repair, its separator first
// when the range begins at its first own item). Afterwards nextOffset =
// itemStart, the deletion point, possibly in the previous block.
TreeResult DeleteRange(ScanRecord* scan, bool repair);
// Removes the item last read (a down marker with its whole sub-level, across
// blocks); the scan then holds the item that followed.
TreeResult DeleteItem(ScanRecord* scan, bool repair);
// Removes the entry a search to kTreeDescendHighest left the scan on, at
// that tree level and every level below; path is that search's path.
TreeResult DeleteEverywhere(ScanRecord* scan, uint8_t* path);
// One tree level of DeleteEverywhere: the entry from s to t goes, the blocks
// wholly inside it spliced onto the free chain.
TreeResult DeleteSpan(ScanRecord* s, ScanRecord* t);
// Moves s and t one tree level down to the entry's ends there: kOk to go on,
// kNotFound when the leaves are done (t then takes s's value).
TreeResult DescendBothEnds(ScanRecord* s, ScanRecord* t, uint8_t* path);

// ---- Leaf merge (tree_merge.cpp) ----------------------------------------------------
// Folds leaves into their left neighbours where they fit; answers the number
// of leaves merged and freed. Cursors and tracked scans follow their items.
int32_t MergeLeaves(FileRec* file);

// ---- Block allocation (tree_alloc.cpp) --------------------------------------------
// A block for the tree (header left for the caller to fill); null only after
// a fatal report (10200 when no block can be had).
BlockBuffer* AllocTreeBlock(FileRec* file, int32_t* n);
// Before a leaf insertion that must split: kOk when the blocks it may need
// can be had, writing everything back and merging leaves when they cannot.
// Leaves the scan on its insertion point; kHalted after fatal 10200.
TreeResult TreeReserveForInsertion(ScanRecord* scan);

// ---- Cursor fix-ups (tree_cursors.cpp) ----------------------------------------------
// Cursor positions in oldBlock behind offset `from` move to newBlock, by
// newOffset - from.
void ShiftCursors(FileRec* file, int32_t oldBlock, int16_t from, int32_t newBlock, int16_t newOffset);
// Cursor positions for the removal of offsets from .. to - 1 in block.
void CollapseCursors(FileRec* file, int32_t block, int16_t from, int16_t to);
// Bases in block whose level goes on past it move up to where the level's
// down marker stands highest in the tree.
void RebaseCursors(FileRec* file, int32_t block);
// Positions in a block about to be freed move to the start of the block
// that follows it (next, whose first own item is at nextFirst).
void TreeMoveCursorsOnward(FileRec* file, int32_t block, int32_t next, int16_t nextFirst);

// A scan kept on its file while routines that may fold or merge its block
// run: TreeFoldBlock and MergeLeaves move it with the bytes it stands on, as
// they move cursors. The record lives in the caller's frame; every
// TreeTrackScan is matched by TreeUntrackScan before the frame ends.
struct TreeTrackedScan {
  FileRec* file;
  ScanRecord* scan;
  TreeTrackedScan* next;
};
void TreeTrackScan(TreeTrackedScan* tracked, ScanRecord* scan);
void TreeUntrackScan(TreeTrackedScan* tracked);
// Tracked scans in oldBlock whose item starts behind offset `from` move to
// newBlock, their offsets by delta.
void TreeShiftTrackedScans(FileRec* file, int32_t oldBlock, int16_t from, int32_t newBlock, int16_t delta);

// ---- Deep structural check (tree_check.cpp) -------------------------------------------
// Checks the whole file: blocks reachable exactly once from the root or the
// free chain, level chains and back links, context prefixes, one separator per
// non-first block in the right place, item encodings, the leaf stream a
// well-formed hierarchy in key order, the file's length.
typedef struct TreeCheckReport {
  // One problem: the block it lies in (0: the file as a whole) and what it is.
  void (*problem)(void* context, int32_t block, const char* what);
  // Blocks looked at so far out of those in the file; may be null.
  void (*progress)(void* context, int32_t done, int32_t total);
  void* context;
} TreeCheckReport;
// Reports every problem found and goes on; answers how many there were.
// Never reads a block past the end of the file.
int32_t TreeCheckFully(FileRec* file, const TreeCheckReport* report);
// kOk when sound; kDamaged (kHalted after a fatal error) with the first
// problem in message ("block N: ...", NUL-terminated, cut to size).
TreeResult TreeCheck(FileRec* file, char* message, uint32_t size);

#endif
