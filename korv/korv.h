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

#include <stdint.h>

#include "osfile/osfile.h"

#ifdef __cplusplus
extern "C" {
#endif

// Results of create, open and check; file-layer codes pass through unchanged.
enum {
  kKorvOK = 0,
  kKorvNotDatabase = -1,    // too short, fails recognition; LocalCreate: no memory
  kKorvBadVersion = -2,     // recognised, version digit not accepted
  kKorvNoRoom = -34,        // a new file cannot be extended for its first blocks
  kKorvErrHalted = OSErrIO  // the engine is halted by a fatal error
};

// FileRec flags.
enum {
  kFileDirty = 0x01,     // a block changed since the file's system buffers were flushed
  kFileReadOnly = 0x02,  // opened with a non-zero mode, or the open / create failed
  kFileLowSpace = 0x08,  // set by the block allocator's retry, for the caller
  kFileFormat2 = 0x10    // read as format 2 (512-byte blocks)
};

// One open database file. Owned by the caller, who keeps it in place and
// untouched until the file is closed: slots and cached blocks point to it.
typedef struct FileRec {
  OSHandle handle;      // kOSNoFile when not open
  uint32_t openSerial;  // the engine's open counter at the time of the open
  FileSpec* spec;       // the caller's FileSpec, kept, not copied
  int16_t cursorChain;  // first slot attached to the file, 0 = none
  uint8_t flags;        // kFile... bits; the others are 0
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
  uint8_t cachedKey[8];   // last key path used, length-prefixed, <= 7 bytes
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
int16_t LocalCreate(int16_t id, FileSpec* spec, FileRec* file);
// Opens a database file on allocated id. Mode 0 read/write, 'w' shared
// read-only, anything else read-only; a read-only open of a file that is not
// format 3 falls back to the format-2 view.
int16_t LocalOpen(int16_t id, FileSpec* spec, FileRec* file, uint8_t mode);
// Closes an open-file id (writing its blocks, cutting its cursors loose) or
// detaches a cursor; the id stays allocated.
void LocalClose(int16_t id);

// Takes the next free identifier (fatal 10023 and 0 when none is left).
void LocalGetNewId(int16_t* id);
// Closes and gives back an identifier.
void LocalFreeId(int16_t id);

#ifdef __cplusplus
}
#endif

#endif
