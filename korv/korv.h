// The storage engine's exported interface: the record of an open database
// file, the identifier table, and the calls that start and stop the engine,
// create, open and close database files and hand out identifiers.
//
// Calls run on one thread. After a fatal error (cache/fatal.h) the engine is
// halted: LocalCreate and LocalOpen answer kKorvErrHalted and touch no file,
// LocalGetNewId hands out 0, LocalClose and LocalFreeId still detach and free
// but write nothing, DisposeKORV closes handles without writing.
#ifndef QB_KORV_KORV_H
#define QB_KORV_KORV_H

#include <stdbool.h>
#include <stdint.h>

#include "cache/cache.h"
#include "cache/movable_memory.h"
#include "osfile/osfile.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- Results ----------------------------------------------------------------------
// The engine's calls that answer a code answer one of this family: 0, an
// engine code below, or a file-layer code (osfile/osfile.h: OSErrBadName -37,
// OSErrIO -39, OSErrNotFound -43, OSErrLocked -45, OSErrBusy -54,
// OSErrNoDirectory -120, OSErrCreate 1, OSErrGeneral 14, OSErrTooLarge 220)
// passed through unchanged. The values are the published ones. What each
// call can answer is said at the call; KorvResultText puts any of them in
// words. Record and cursor calls answer a truth value instead.
enum {
  kKorvOK = 0,
  kKorvNotDatabase = -1,    // open, check: too short or not recognised as a
                            // database; LocalCreate: no memory for its work
                            // buffer (the published code has both meanings)
  kKorvBadVersion = -2,     // recognised, version digit not accepted
  kKorvInterrupted = -3,    // a read-only open found a hot journal: a change to the
                            // file was cut short; a read/write open (or RecoverJournal)
                            // rolls it back
  kKorvNoRoom = -34,        // LocalCreate: the new file cannot be extended for
                            // its first blocks
  kKorvDamaged = 2,         // LocalCompress, LocalVerify: damage found
  kKorvErrHalted = OSErrIO  // any call after a fatal error: the engine is halted
                            // (the file layer's read/write failure code)
};

// The result in words, for messages: "not a database file", "read or write
// failed", ...; a code outside the family gives "unknown result". Never null;
// the text is constant. (LocalCreate's kKorvNotDatabase, no memory, is for
// its caller to say.)
const char* KorvResultText(int16_t code);
// A fatal error number (cache/fatal.h) in words, for the message that ends
// an operation; constant text, never null.
const char* KorvFatalText(int16_t number);

// FileRec flags, in cache.flags beside the cache's own (kFileDirty, set by
// the cache; kFileReadOnly, set by an open with a non-zero mode or a failed
// open or create; kFileFormat2).
enum {
  kFileLowSpace = 0x08  // set by the block allocator's retry, for the caller
};

typedef struct TreeTrackedScan TreeTrackedScan;

// One open database file. Owned by the caller, who keeps it in place and
// untouched until the file is closed: slots and cached blocks point to it.
typedef struct FileRec {
  CacheFile cache;      // handle and flags, the part the block cache sees
  uint32_t openSerial;  // the engine's open counter at the time of the open
  FileSpec* spec;       // the caller's FileSpec, kept, not copied
  int16_t cursorChain;  // first slot attached to the file, 0 = none
  TreeTrackedScan* trackedScans;  // the tree's scans a fold moves; null between calls
} FileRec;

// Slot states.
enum { kSlotFree = 0, kSlotAllocated = 1, kSlotCursor = 2, kSlotOpenFile = 3 };
// Kinds of a slot's current item.
enum { kItemNone = 0, kItemRecord = 1, kItemSubLevel = 2 };

// One entry of the identifier table, indexed by identifier (1..count; slot 0
// is never handed out and 0 ends every chain).
typedef struct PtrSlot {
  FileRec* file;          // attached file; null when free or merely allocated
  int32_t baseBlock;      // position where the slot's level begins
  int16_t baseOffset;
  int16_t nextId;         // free list, or the attached file's cursor chain
  int32_t currentBlock;   // position of the current item
  int16_t currentOffset;
  int16_t nextOffset;     // where stepping forward continues, in currentBlock
  uint8_t cachedKey[8];   // last key path used, length-prefixed, <= 7 bytes; else empty
  uint8_t state;          // kSlot...
  uint8_t itemKind;       // kItem...
} PtrSlot;

enum { kKorvIdCount = 200 };  // identifiers the application asks for

// Starts the engine with `count` identifiers (at least 1); 0 when out of memory.
uint8_t InitKORV(int16_t count);
// Writes every dirty block, closes every open file, frees the table.
void DisposeKORV(void);

// Creates (replacing) a database file and opens it read/write on allocated id.
// An id that is not allocated, or a null spec or file, gives kKorvNotDatabase
// and touches nothing (also in LocalOpen).
// Answers 0; kKorvNotDatabase (also: no memory); kKorvNoRoom; kKorvErrHalted;
// a file-layer code of the create or open (OSErrCreate, OSErrBusy, ...).
int16_t LocalCreate(int16_t id, FileSpec* spec, FileRec* file);
// Opens a database file on allocated id. Mode 0 read/write, 'w' shared
// read-only, anything else read-only; a read-only open of a file that is not
// format 3 falls back to the format-2 view.
// A read/write open that finds the file's hot journal (cache/journal.h)
// rolls the file back first (a failed rollback is the open's result, and the
// journal stays); a read-only open answers kKorvInterrupted and reads
// nothing. The shared mode 'w' looks past journals: the file may be in the
// middle of another program's change.
// Answers 0; kKorvInterrupted (read-only: a change cut short); kKorvNotDatabase; kKorvBadVersion; kKorvErrHalted; a file-layer
// code of the open or the length query (OSErrNotFound, OSErrLocked,
// OSErrBusy, OSErrTooLarge, ...).
int16_t LocalOpen(int16_t id, FileSpec* spec, FileRec* file, uint8_t mode);
// Makes the open file's journal name the super-journal `super`: from now on
// its commits keep the journal, and while `super` exists a crash or a failure
// rolls the file back to what it was before this call (see cache/journal.h).
// 1 done; 0 when id is no open file, the file is read-only or it has changes
// not yet committed.
uint8_t LocalSetSuperJournal(int16_t id, const FileSpec* super);
// Closes an open-file id (writing its blocks, cutting its cursors loose) or
// detaches a cursor; the id stays allocated.
void LocalClose(int16_t id);

// Closes an open-file id as LocalClose does, but undoes its unit of change
// instead of committing it: the changes still cached are dropped and what
// write-back wrote already is rolled back from the journal, so the file is
// as it was at the last commit. 0, OSErrNotFound for an id that is no open
// file, or the file layer's code of a failed rollback (the journal then
// stays, and the next read/write open rolls back). Works after a fatal error.
int16_t LocalDiscardChanges(int16_t id);

// Takes the next free identifier (fatal 10023 and 0 when none is left).
void LocalGetNewId(int16_t* id);
// Closes and gives back an identifier.
void LocalFreeId(int16_t id);


// ---- Records and cursors ------------------------------------------------------
// Key paths are length-prefixed strings of length-prefixed components, relative
// to the cursor's level (at most 127 bytes with the enclosing path). Data
// travels in prefixed form (length null: a length byte and up to 255 bytes,
// 256-byte buffer) or counted form (the bytes alone, their number in *length;
// a buffer for reading holds 1010 bytes, the most a record has).
// An item without data delivers its kind instead: 00 kind in prefixed form,
// the kind byte with *length 0 in counted form (kItemRecord, kItemSubLevel).
//
// Every path is checked whole before anything is read or written. A path
// that cannot be walked (a component over 63 bytes or past the path's end,
// no non-empty component), one over 127 bytes with the enclosing path, or
// one with a component beginning FF FF is refused: reads answer 0, writes
// store nothing; the file and the cursor stay as they were. A put is also
// refused for a read-only file, a sub-level key over 62 bytes, an item that
// does not fit a block beside the down markers around it, and a path whose
// earlier components name a record rather than a sub-level.

// Reads the record or sub-level at path into data (may be null). 1 found;
// the cursor then stands on the item. 0 not found (the cursor stands where
// the search stopped, so LocalNext gives the next item after the missing
// key) or a record over 255 bytes asked for in prefixed form (the cursor in
// front of it).
uint8_t LocalGet(int16_t id, const uint8_t* path, uint8_t* data, uint16_t* length);
// Stores data (null: empty) under path, creating missing sub-levels and
// replacing what was there (a sub-level with all its contents); the same key
// with the same data length is rewritten in place. A path ending in an empty
// component makes its last component an empty sub-level. The cursor stands
// on the item written.
void LocalPut(int16_t id, const uint8_t* path, const uint8_t* data, const uint16_t* length);
// Deletes the record or the whole sub-level at path. 1 deleted, 0 not found;
// the cursor stands in front of the item that followed.
uint8_t LocalDelete(int16_t id, const uint8_t* path);
// Steps to the next item of the current item's level: key (65 bytes) gets
// a one-component path, data as LocalGet. 1 stepped; 0 at the end of the
// level or for a long record in prefixed form, the cursor unchanged.
uint8_t LocalNext(int16_t id, uint8_t* key, uint8_t* data, uint16_t* length);
// Steps back to the item before the current one (a sub-level, not an item
// inside it). 1 stepped; 0 at the start of the level, cursor unchanged.
uint8_t LocalPrev(int16_t id, uint8_t* key, uint8_t* data, uint16_t* length);

// ---- Cursor positioning -----------------------------------------------------------
// dst may be any taken identifier; it becomes a cursor of id's file (an
// open-file slot given as dst becomes a plain cursor).
// Positions dst at the start of the existing sub-level at path. 1 positioned,
// 0 not found or a record (dst unchanged).
uint8_t LocalGetPtr(int16_t id, const uint8_t* path, int16_t dst);
// Replaces what is at path by an empty sub-level and positions dst in it
// (the path at most 126 bytes). A refused put leaves dst unchanged.
void LocalPutPtr(int16_t id, const uint8_t* path, int16_t dst);
// Makes dst walk the sub-level src has just delivered or created (or, when
// src stands at the start of a level, that level); otherwise dst unchanged.
void LocalSetPtr(int16_t src, int16_t dst);
// Makes dst a copy of cursor src (level, current item, cached key).
void LocalCopyPtr(int16_t src, int16_t dst);
// 1 when a and b are on the same file and level (same base position).
uint8_t LocalEqPtr(int16_t a, int16_t b);
// The slot's FileRec, or null when it is not attached.
FileRec* LocalGetFilePtr(int16_t id);

// ---- Write-back and maintenance ---------------------------------------------------
// The commit of an open file's unit of change: writes back its dirty blocks
// (their originals journaled first), syncs the file and removes its journal.
// A write or sync that fails is fatal 10199; the journal then stays.
void LocalFlushFile(int16_t id);
// Writes back every dirty block of every file, then commits each file.
void LocalFlushBuffers(void);
// The host's idle step: writes at most one block once changes have paused.
void LocalIdleFlush(void);
// Moves the highest used blocks into the lowest free ones, empties the free
// chain and shortens the file. 0 done (or nothing to do), kKorvDamaged when the
// free chain or a block to be moved is damaged (see korv/compress.cpp for what
// is kept), OSErrLocked for a read-only file, OSErrNotFound for an id attached
// to no file, else a file-layer code. Cursor positions follow moved blocks.
int16_t LocalCompress(int16_t id);
// Checks the file's length and leaf chain as they are on disk (unwritten
// changes are not seen), then compresses a writable file. 0 sound,
// kKorvDamaged, OSErrNotFound for an id attached to no file, else a
// file-layer code.
int16_t LocalVerify(int16_t id);

// ---- Version checks ----------------------------------------------------------------
// Opens the file shared read-only in the format-2 view and reads its product
// version text into text (256 bytes, length-prefixed; "?.??" when none).
// Answers as LocalOpen does.
int16_t LocalKVCheck(FileSpec* spec, uint8_t* text);
// Reads the version text (record 02/08, else 02/05) through id. 1 found.
uint8_t LocalGetVersion(int16_t id, uint8_t* text);

// ---- Large records ---------------------------------------------------------------
// BigRecord values live in movable memory (MemHandle, cache/movable_memory.h):
// the system's global memory on Windows (an HGLOBAL), a layer of our own on
// POSIX with the same semantics (allocate, resize keeping the contents, lock,
// unlock, size, free).

enum {
  kBigMemoryHooks = 1,   // memory through host hooks: not supported; every memory
                         // routine fails, so LocalBigGet answers false and
                         // LocalBigPut writes nothing
  kBigMemoryGlobal = 2   // memory is a MemHandle (the only kind in use)
};

// Descriptor of a value of any length moved between memory and the database.
// Fields in this order; a fresh descriptor is all zeros except memoryKind 2,
// lookUp 1, alwaysChunk 1, exactSize 1.
typedef struct BigRecord {
  int32_t length;        // value length: output of LocalBigGet, input of LocalBigPut
  int32_t startOffset;   // where the value begins in the memory; bytes before it are kept
  uint8_t* header;       // 256 bytes receiving a chunked value's header record, or null
  uint8_t* key;          // key path of the value, relative to the cursor's level
  void* handlePtr;       // memory kind 1 only
  int16_t memoryKind;    // kBigMemory...
  int16_t cursor;        // identifier whose level holds the key
  uint8_t lookUp;        // LocalBigGet looks the key up first; clear: cursor stands on the sub-level
  uint8_t alwaysChunk;   // LocalBigPut writes the chunked form even for short values
  uint8_t totalFound;    // output: read chunked, with a total record
  uint8_t exactSize;     // memory kind 1 only
  MemHandle memory;      // the caller's memory; null: LocalBigGet allocates
  int16_t skip;          // bytes dropped from the front of the stored value when read
} BigRecord;

// Reads the value into memory (resized to startOffset + length): a record, or
// every record between the header key 00 and the total key FF of the
// sub-level, in key order (the total is not compared with them). False when
// not found, when memory cannot be had, or when a chunked value is damaged (a
// sub-level among the chunks, chunk keys that do not ascend); the memory is
// then freed (if this call allocated it) or cut back to startOffset, and
// length is 0. A skip beyond the value leaves it empty.
uint8_t LocalBigGet(BigRecord* d);
// Writes the value: a record when short and alwaysChunk is clear, else chunks.
// 1 written. 0 when nothing was written: the value would run past the memory,
// the descriptor is not one of kind 2, the file is read-only, the key path is
// refused (as LocalPut refuses it), or the chunked form's sub-level cannot be
// made (a last component of 63 bytes, which a down marker cannot hold; no
// room in the path for the chunk keys); also 0 when a fatal error stopped the
// writes part way.
uint8_t LocalBigPut(BigRecord* d);
// Advances a serial key path (room for 64 bytes) by the low 8 bits of n.
void LocalIncSerNum(uint8_t* key, int16_t n);
// Memory routines on a descriptor's handle.
bool BigEnsureMemory(BigRecord* d);                // true when it allocated now
bool BigResizeMemory(BigRecord* d, uint32_t size); // exact size, may move
uint8_t* BigLockMemory(BigRecord* d);              // unlock with BigUnlockMemory
void BigUnlockMemory(BigRecord* d);
void BigFreeMemory(BigRecord* d);                  // handle becomes null
// A fresh descriptor for key at cursor: all zeros but memory kind 2 and the
// look-up, always-chunk and exact-size flags.
void BigFreshDescriptor(BigRecord* d, int16_t cursor, uint8_t* key);

// ---- Subtree copy -----------------------------------------------------------------------
// Copies everything inside s's sub-level into d's, recursively. True when the
// copy was stopped through the progress hooks' step (when progressFlag is set)
// or refused before it wrote anything: within one file, when d's sub-level is
// s's or lies inside it, or when an item of s would replace a sub-level that
// holds s. A copy that would run out of identifiers is fatal 10023 before it
// starts.
uint8_t LocalCopyNode(int16_t s, int16_t d, uint8_t progressFlag, uint32_t progressHandle);
// Copies what is stored under sk (a record or a sub-level) to dk; a missing sk
// deletes dk (deleteIfMissing) or stores an empty record there. False when a
// sub-level copy was stopped or refused (within one file: dk would be sk,
// lie inside it or hold it).
uint8_t LocalMakeCopy(int16_t s, const uint8_t* sk, int16_t d, const uint8_t* dk,
                      uint8_t deleteIfMissing);

#ifdef __cplusplus
}
#endif

#endif
