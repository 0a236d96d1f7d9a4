// Engine state and routines shared by the engine's own files: the identifier
// table and its globals, the open procedure and recognition, the new-file
// contents. Not part of the exported interface.
#ifndef QB_KORV_KORV_INTERNAL_H
#define QB_KORV_KORV_INTERNAL_H

#include <stdint.h>
#include <string.h>

#include "cache/cache.h"
#include "korv/korv.h"
#include "korv/progress.h"

enum {
  kPreambleSize = 2048,
  kNewFileSize = 4096,   // preamble and blocks 1 and 2
  kVersionDigitOffset = 7 // data byte of block 2 holding the version digit
};

// The enclosing path of a slot's level (EnclosingPath, records.h) as last
// built, and the base it was built at; file null: none kept. For a base
// inside an index block, also what building the path leaves in a scan
// opened there (BaseScanKept, records.h), once it has been built.
typedef struct KeptEnclosingPath {
  FileRec* file;
  uint32_t openSerial;
  int32_t baseBlock;
  int16_t baseOffset;
  uint8_t path[128];
  uint8_t scanKept;  // 0: the scan values below are not kept
  int16_t itemStart;
  int16_t nextOffset;
  int32_t prevChild;
  int32_t child;
} KeptEnclosingPath;

// Where a cursor's steps in one direction have led since it was last put
// anywhere else (record_steps.cpp), kept beside each slot.
typedef struct StepTrail {
  FileRec* file;
  int32_t block;       // the cursor's block after the last step; 0: none
  uint32_t moves;      // steps since that went into another block
  uint32_t blockUses;  // gKorv.blockUses at the last step
  int8_t direction;    // 1: LocalNext, -1: LocalPrev
} StepTrail;

// Process-wide engine state. Invariants: every slot in state kSlotCursor or
// kSlotOpenFile is on exactly one file's cursor chain; slots in state kSlotFree
// are on the free list and nowhere else; highestId never falls.
typedef struct KorvGlobals {
  PtrSlot* slots;          // count + 1 slots, null before InitKORV
  uint8_t (*lastPaths)[128]; // beside each slot: see SlotLastPath
  KeptEnclosingPath* enclosingPaths; // beside each slot: see EnclosingPath
  StepTrail* stepTrails;   // beside each slot: see StepTrail
  int16_t count;           // identifiers 1..count
  int16_t freeHead;        // 0 = no free identifier
  int16_t highestId;       // bounds the loops over open files
  uint32_t openSerial;     // next open serial; starts at 1
  uint32_t lastChangeTime; // idle write-back: time of the last change, 0 = none pending
  uint32_t lastFlushTime;  // idle write-back: time of the last flush step
  uint32_t blockUses;      // blocks allocated or appended so far, in any file
} KorvGlobals;

extern KorvGlobals gKorv;

// Frees the slot table and the tables beside it (null afterwards).
void FreeSlotTables(void);

// The slot of id, or null when id is outside 1..count or the engine is not
// started. Inline: the walks along a file's cursor chain call it per cursor.
inline PtrSlot* SlotFor(int16_t id) {
  if (!gKorv.slots || id < 1 || id > gKorv.count) return nullptr;
  return &gKorv.slots[id];
}

// The whole key path of the last read or write through a slot, kept in a
// table beside the slots (length 0: none). The slot's cachedKey holds that
// path only up to 7 bytes, but the cached-key shortcut pays off for longer
// paths too; both are set and forgotten together.
inline uint8_t* SlotLastPath(const PtrSlot* slot) { return gKorv.lastPaths[slot - gKorv.slots]; }
// Empties the slot's cachedKey and its kept path.
inline void ForgetCachedKey(PtrSlot* slot) {
  memset(slot->cachedKey, 0, sizeof slot->cachedKey);
  SlotLastPath(slot)[0] = 0;
}

// The kept enclosing paths (enclosing_path.cpp). A kept path is used only
// while the slot's file, open serial and base are those it was built for,
// and only while the bytes of the base block in front of the base offset
// are those it was built from. Those bytes change only where a base moves
// or a block is given a new use, so a kept path is dropped:
//   - for one slot, wherever its base is written (positioning, the cursor
//     fix-ups, the splice's stranded cursors) and when the slot is taken,
//     attached or leaves its file's chain;
//   - for the slots based in a block, when the block is allocated, appended
//     or freed;
//   - for every slot of a file, when blocks are spliced onto the free chain
//     unread, and after compression has renumbered blocks and cut the file.
// Insertions and deletions change bytes only at and behind their offset and
// move every base behind it; splits keep the left block's bytes in front of
// the split point, the leaf merge appends behind the left block's end, a fold
// rewrites only firstRecord of the block it folds into, and in-place rewrites
// (a record's data of the same length, a separator's child) change no length
// byte and no marker key, which is all the path is built from. The children
// kept with a path are read from the index items in front of the base, so
// a separator's child rewritten in place drops the paths kept for bases in
// its block (FixSeparator; compression drops them all). Blocks read again
// after eviction hold what was written back.
void ForgetEnclosingPath(PtrSlot* slot);
void ForgetEnclosingPathsIn(FileRec* file, int32_t block);
void ForgetEnclosingPaths(FileRec* file);
// dst takes src's kept enclosing path (a copied cursor).
void CopyEnclosingPath(PtrSlot* dst, const PtrSlot* src);

// Gives slot id the open-file values (base block 1 offset 1, current block 2
// offset 1, next offset 1, no cached key, item kind none) in `state`, attaches
// it to file and puts it at the front of the file's cursor chain.
void AttachOpenSlot(int16_t id, FileRec* file, uint8_t state);
// Takes slot id off its file's cursor chain (nothing when not on it).
void UnchainSlot(int16_t id);

// The open procedure shared by LocalOpen and the version check: opens the
// file, fills the FileRec and recognises it. 0, -1, -2 or a file-layer code;
// on failure the handle may still be open (the caller closes it).
int16_t OpenDatabaseFile(FileSpec* spec, FileRec* file, bool format2, uint8_t mode);
// Recognition of blocks 1 and 2 in the file's current view: 0, -1 or -2
// (version digit '2' or '3' accepted, only '2' when onlyVersion2).
int16_t RecogniseBlocks(FileRec* file, bool onlyVersion2);
// Closes the handle if open, drops the file's blocks, marks it read-only.
void AbandonFile(FileRec* file);

// The commit of the file's unit of change (write_back.cpp): dirty blocks
// written, the file synced (with syncs on), the journal removed. Nothing for
// a read-only file or after a fatal error (the journal then stays).
void CommitFile(FileRec* file);

// Notes a change for the idle write-back (called by LocalPut and LocalDelete
// after every write): the last-change time becomes now, the reference time too
// when nothing was pending.
void NoteChange(void);

// The cache's calls on the CacheFile a FileRec embeds, so that engine code
// passes its FileRec as it is. A block given a new use drops the enclosing
// paths kept for bases in it.
inline BlockBuffer* GetBlock(FileRec* file, int32_t n) { return GetBlock(&file->cache, n); }
inline BlockBuffer* GetBlockAhead(FileRec* file, int32_t n) { return GetBlockAhead(&file->cache, n); }
inline BlockBuffer* AllocBlock(FileRec* file, int32_t* n) {
  ++gKorv.blockUses;
  BlockBuffer* b = AllocBlock(&file->cache, n);
  if (b != nullptr) ForgetEnclosingPathsIn(file, *n);
  return b;
}
inline bool AppendBlock(FileRec* file, int32_t n, BlockBuffer** out) {
  ++gKorv.blockUses;
  ForgetEnclosingPathsIn(file, n);
  return AppendBlock(&file->cache, n, out);
}
inline void FreeBlock(FileRec* file, int32_t n) {
  ForgetEnclosingPathsIn(file, n);
  FreeBlock(&file->cache, n);
}
inline BlockBuffer* FindCachedBlock(FileRec* file, int32_t n) { return FindCachedBlock(&file->cache, n); }
inline void FlushFileBlocks(FileRec* file) { FlushFileBlocks(&file->cache); }
inline void DiscardFileBlocks(FileRec* file) { DiscardFileBlocks(&file->cache); }
inline void FatalEngineError(FileRec* file, int32_t reserved, int16_t error) {
  FatalEngineError(&file->cache, reserved, error);
}

// The body of LocalCompress, also run by LocalVerify: reports through the
// progress handle given. 0, kKorvDamaged, a file-layer code, or kKorvErrHalted.
int16_t CompressFile(FileRec* file, ProgressHandle progress);

// Whether a file open in the format-2 view begins with the preamble of a
// format-3 file and goes on past it: its blocks 1 and 2 are damaged, and the
// view shows only the preamble.
bool Format3SeenAsFormat2(FileRec* file);

// The 2048-byte preamble of a format-3 file.
void BuildPreamble(uint8_t* preamble);
// Fills the buffers of blocks 1 and 2 of a new file.
void FillNewRoot(BlockBuffer* block1);
void FillNewLeaf(BlockBuffer* block2);

#endif
