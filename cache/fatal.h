// The one route for unrecoverable engine and cache errors, and the halt it
// leaves behind.
//
// FatalEngineError(file, 0, number) records the number and calls the hook the
// host installed (the Windows program asks its main window to close; a
// command-line tool keeps the number to report it; a test records it). The
// hook returns; the program ends later, once control is back with the host.
//
// From the first report on, the engine is HALTED for the rest of the process
// (until ClearFatalError), and every engine and cache routine obeys these rules:
//   - nothing more is written to any file (no OSWrite, no OSSetEOF);
//   - GetBlock answers null, AllocBlock null, AppendBlock false: no buffer that
//     was not read is ever handed out as if it held the block;
//   - a routine that meets a null buffer or a halt stops at once and returns to
//     its caller with its failure result (or with nothing changed); no loop
//     retries, no second report is made;
//   - calls that only keep books (MarkBlockDirty, DropBuffer,
//     DiscardFileBlocks, FindCachedBlock, closing handles) still work, so hosts
//     can close files and give identifiers back.
// Engine code therefore checks every GetBlock, AllocBlock and AppendBlock
// result and returns at once when it is null or false; FatalErrorNumber()
// tells a caller whether a null AllocBlock was a full file or a halt.
//
// Error numbers: 10023 no free identifier, 10198 block read failed, 10199
// block write failed, 10200 no block can be allocated, 10201, 10202, 10204,
// 10205 a search that must succeed failed, 10207 block 0 (or a negative block)
// asked for, 10208, 10209 no buffer or scratch memory, and one number of our
// own: 10210 the file is damaged (a block or item read from it is not what
// the tree holds, found by the checks made as blocks are read).
#ifndef QB_CACHE_FATAL_H
#define QB_CACHE_FATAL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CacheFile CacheFile;

enum {
  kFatalNoFreeId = 10023,
  kFatalReadFailed = 10198,
  kFatalWriteFailed = 10199,
  kFatalNoBlock = 10200,
  kFatalEntryNotFound = 10201,
  kFatalSearch2 = 10202,
  kFatalSearch4 = 10204,
  kFatalSearch5 = 10205,
  kFatalBlockZero = 10207,
  kFatalNoReadBuffer = 10208,
  kFatalNoNewBuffer = 10209,
  kFatalDamaged = 10210
};

// Installed by the host. `reserved` is always 0; `context` is the host's own
// record, handed to the hook as it was installed, which the host keeps in
// place for as long as the hooks stay installed.
typedef struct FatalHooks {
  void (*fatalEngineError)(void* context, CacheFile* file, int32_t reserved, int16_t error);
  void* context;
} FatalHooks;

// Installs the hooks (copied); null removes them. Without a hook a report only
// halts the engine.
void SetFatalHooks(const FatalHooks* hooks);

// Reports an unrecoverable error. Only the first report of a halt reaches the
// hook; later ones are ignored.
void FatalEngineError(CacheFile* file, int32_t reserved, int16_t error);

// The number of the report that halted the engine, 0 while it runs.
int16_t FatalErrorNumber(void);

// Ends the halt (tests, or a host that starts the engine over); forgets the
// damage note too.
void ClearFatalError(void);

// Where damage was found, noted by the code that finds it before the report
// of 10210 that follows: the block (0 when none applies) and a short reason,
// a string that lives for the whole program. The first note since the last
// ClearFatalError stands. Hosts print it beside the report.
void NoteDamage(int32_t block, const char* reason);
// The note; false when there is none.
bool DamageNoted(int32_t* block, const char** reason);
// "block N: REASON" (or the reason alone), for messages; "" without a note.
const char* DamageNoteText(void);

#ifdef __cplusplus
}

// FatalErrorNumber's answer, for EngineHalted: read inline, as every block
// lookup asks.
extern int16_t gFatalNumber;

// True while the engine is halted: from the first report until ClearFatalError.
inline bool EngineHalted() { return gFatalNumber != 0; }
#endif

#endif
