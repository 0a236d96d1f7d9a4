// The rollback journal (cache/journal.h): the journal record of an open
// file, the copies of original blocks taken before write-back overwrites
// them, the commit, and the inspection and rollback of a journal left behind.
#include "cache/journal.h"

#include <string.h>
#include <time.h>

#include "cache/cache_internal.h"
#include "common/byte_order.h"

struct Journal {
  FileSpec spec;            // the journal file
  uint8_t databaseName[kOSNameSize];
  FileSpec super;           // the super-journal; name length 0: none
  CacheFile* file;          // the database this record belongs to
  OSHandle handle;          // the journal while a unit is under way; kOSNoFile before
  uint32_t nonce;
  uint32_t originalLength;  // the database's length when the unit began
  uint32_t end;             // bytes of the journal written
  bool synced;              // all of them on disk
  bool named;               // the journal's name on disk (its directory synced)
  uint8_t* copied;          // a bit per block that needs a copy: set once copied
  uint32_t copyBlocks;      // blocks 1 .. copyBlocks may need one
};

namespace {

const char kMagic[8] = {'K', 'O', 'R', 'V', 'J', 'R', 'N', '1'};
const char kSuffix[] = "-journal";
enum { kSuffixLength = sizeof kSuffix - 1, kRecordSize = 4 + kBlockSize + 4, kBatchRecords = 16 };
enum { kHeaderMax = 8 + 4 + 4 + 4 + 1 + 255 + 2 + kOSDirectorySize + 1 + 255 + 4 };

uint8_t gSyncs = 1;

bool SameNameIgnoringCase(const uint8_t* a, const uint8_t* b) {
  if (a[0] != b[0]) return false;
  for (int i = 1; i <= a[0]; ++i) {
    uint8_t x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = (uint8_t)(x - 32);
    if (y >= 'a' && y <= 'z') y = (uint8_t)(y - 32);
    if (x != y) return false;
  }
  return true;
}

OSErr SyncFile(OSHandle handle) { return gSyncs ? OSFlush(handle) : 0; }
OSErr SyncDirectory(const FileSpec* spec) { return gSyncs ? OSFlushDirectory(spec) : 0; }

// ---- Header -----------------------------------------------------------------------

uint32_t BuildHeader(const Journal* j, uint8_t* h) {
  uint32_t at = 0;
  memcpy(h, kMagic, 8);
  at = 8;
  PutBE32(h + at, j->nonce);
  PutBE32(h + at + 4, j->originalLength);
  PutBE32(h + at + 8, kBlockSize);
  at += 12;
  memcpy(h + at, j->databaseName, (size_t)j->databaseName[0] + 1);
  at += (uint32_t)j->databaseName[0] + 1;
  uint16_t directory = j->super.name[0] ? (uint16_t)strlen(j->super.directory) : 0;
  PutBE16(h + at, directory);
  memcpy(h + at + 2, j->super.directory, directory);
  at += 2u + directory;
  memcpy(h + at, j->super.name, (size_t)j->super.name[0] + 1);
  at += (uint32_t)j->super.name[0] + 1;
  PutBE32(h + at, JournalCheckSum(j->nonce, h, at));
  return at + 4;
}

// What a journal's header holds, read back.
struct Header {
  uint32_t nonce;
  uint32_t originalLength;
  uint32_t size;  // bytes of the header; records follow
  uint8_t databaseName[kOSNameSize];
  FileSpec super;
};

// Reads and checks the header: false when it is short or fails its check.
bool ReadHeader(OSHandle handle, Header* out) {
  uint8_t h[kHeaderMax];
  uint32_t count = sizeof h;
  (void)OSRead(handle, h, &count, 0);  // a short read is normal: the journal may be small
  if (count < 8 + 12 + 1 + 2 + 1 + 4 || memcmp(h, kMagic, 8) != 0) return false;
  memset(out, 0, sizeof *out);
  out->nonce = GetBE32(h + 8);
  out->originalLength = GetBE32(h + 12);
  if (GetBE32(h + 16) != kBlockSize) return false;
  uint32_t at = 20;
  uint32_t name = h[at];
  if (at + 1 + name + 2 > count) return false;
  memcpy(out->databaseName, h + at, name + 1);
  at += 1 + name;
  uint32_t directory = GetBE16(h + at);
  if (directory >= kOSDirectorySize || at + 2 + directory + 1 > count) return false;
  memcpy(out->super.directory, h + at + 2, directory);
  out->super.directory[directory] = 0;
  at += 2 + directory;
  uint32_t superName = h[at];
  if (at + 1 + superName + 4 > count) return false;
  memcpy(out->super.name, h + at, superName + 1);
  at += 1 + superName;
  if (GetBE32(h + at) != JournalCheckSum(out->nonce, h, at)) return false;
  out->size = at + 4;
  return true;
}

// ---- The unit under way -----------------------------------------------------------

bool NeedsCopy(const Journal* j, int32_t n) {
  return n >= 1 && (uint32_t)n <= j->copyBlocks && !(j->copied[(uint32_t)n >> 3] & (1u << (n & 7)));
}

void MarkCopied(Journal* j, int32_t n) { j->copied[(uint32_t)n >> 3] |= (uint8_t)(1u << (n & 7)); }

// Makes what was written to the journal durable, its name the first time.
bool Sync(Journal* j) {
  if (j->synced) return true;
  if (SyncFile(j->handle) != 0) return false;
  if (!j->named && SyncDirectory(&j->spec) != 0) return false;
  j->synced = j->named = true;
  return true;
}

// The unit's first change: the journal is created with its header. Its
// sync waits for the first copies (one sync for both), or for the first
// change that needs none; the database is never touched before it.
bool Begin(Journal* j) {
  if (j->handle != kOSNoFile) return true;
  CacheFile* file = j->file;
  uint32_t length = 0;
  if (OSGetEOF(file->handle, &length) != 0) return false;
  j->originalLength = length;
  // Blocks whose bytes begin before the original end: (n + 1) * 1024 < length.
  j->copyBlocks = length > 2 * kBlockSize ? (length - 1) / kBlockSize - 1 : 0;
  j->copied = static_cast<uint8_t*>(MemAlloc(j->copyBlocks / 8 + 1));
  if (!j->copied) return false;
  j->nonce = JournalNonce();
  OSHandle handle = kOSNoFile;
  uint8_t flag = 0;
  if (OSCreate(&j->spec, 0) != 0 || OSOpen(&j->spec, &handle, kOSModeReadWrite, &flag) != 0) {
    MemFree(j->copied);
    j->copied = nullptr;
    return false;
  }
  j->handle = handle;
  uint8_t header[kHeaderMax];
  uint32_t size = BuildHeader(j, header);
  j->end = size;
  j->synced = j->named = false;
  return OSWrite(handle, header, size, 0) == 0;
}

// Reads block n's original bytes from the database (the disk still holds
// them: the unit has not written the block yet) into a record's block.
bool ReadOriginal(const Journal* j, int32_t n, uint8_t* block) {
  memset(block, 0, kBlockSize);
  uint32_t count = kBlockSize;
  OSErr err = OSRead(j->file->handle, block, &count, (uint32_t)(n + 1) * kBlockSize);
  // Only the last block may be cut short by the original end.
  return err == 0 || (uint64_t)(n + 1) * kBlockSize + count >= j->originalLength;
}

// Whether block n lies wholly before the original end.
bool Whole(const Journal* j, int32_t n) { return (uint64_t)(n + 2) * kBlockSize <= j->originalLength; }

// Blocks between two a read of originals may pass over, read into scratch:
// a 1 KB read more costs far less than a call more.
enum { kGapBlocks = 2 };

// Reads the originals of the batch's `in` blocks into their records (record
// k holds numbers[k]). Blocks near one another on disk come with one read of
// the file layer; a block the original end cuts short is read by itself.
bool ReadOriginals(const Journal* j, const int32_t* numbers, int in, uint8_t* batch, uint8_t* scratch) {
  int order[kBatchRecords];  // the records by block number
  for (int k = 0; k < in; ++k) {
    int at = k;
    for (; at > 0 && numbers[order[at - 1]] > numbers[k]; --at) order[at] = order[at - 1];
    order[at] = k;
  }
  for (int k = 0; k < in;) {
    int32_t first = numbers[order[k]];
    uint8_t* pieces[kOSMaxPieces];
    pieces[0] = batch + order[k] * kRecordSize + 4;
    uint32_t count = 1;
    int taken = k + 1;
    int32_t next = first + 1;
    while (Whole(j, first) && taken < in) {
      int32_t n = numbers[order[taken]];
      if (n < next || n - next > kGapBlocks || !Whole(j, n) || count + (uint32_t)(n - next) + 1 > kOSMaxPieces) break;
      for (; next < n; ++next) pieces[count++] = scratch;
      pieces[count++] = batch + order[taken] * kRecordSize + 4;
      next = n + 1;
      ++taken;
    }
    if (taken == k + 1) {
      if (!ReadOriginal(j, first, pieces[0])) return false;
    } else {
      uint32_t arrived = 0;
      if (OSReadPieces(j->file->handle, pieces, count, kBlockSize, (uint32_t)(first + 1) * kBlockSize, &arrived) != 0) {
        return false;
      }
    }
    k = taken;
  }
  for (int k = 0; k < in; ++k) {
    uint8_t* record = batch + k * kRecordSize;
    PutBE32(record, (uint32_t)numbers[k]);
    PutBE32(record + 4 + kBlockSize, JournalCheckSum(j->nonce, record, 4 + kBlockSize));
  }
  return true;
}

// Copies the blocks in `numbers` into the journal, then syncs it once.
// Every byte of a batch's records is set before they are written, so one
// area serves every copy (the engine runs on one thread).
bool CopyBlocks(Journal* j, const int32_t* numbers, int count) {
  if (count == 0) return true;
  static uint8_t batch[kBatchRecords * kRecordSize + kBlockSize];
  uint8_t* scratch = batch + kBatchRecords * kRecordSize;
  bool ok = true;
  for (int first = 0; ok && first < count; first += kBatchRecords) {
    int in = count - first < kBatchRecords ? count - first : kBatchRecords;
    ok = ReadOriginals(j, numbers + first, in, batch, scratch);
    if (ok) ok = OSWrite(j->handle, batch, (uint32_t)in * kRecordSize, j->end) == 0;
    if (ok) j->end += (uint32_t)in * kRecordSize;
  }
  j->synced = false;
  if (ok) ok = Sync(j);
  if (ok) {
    for (int k = 0; k < count; ++k) MarkCopied(j, numbers[k]);
  }
  return ok;
}

// A list of block numbers that grows as needed (MemAlloc blocks never move,
// so a larger list is a new one).
struct NumberList {
  int32_t* numbers;
  int count;
  int capacity;
};

bool Add(NumberList* list, int32_t n) {
  if (list->count == list->capacity) {
    int capacity = list->capacity ? list->capacity * 2 : 64;
    int32_t* larger = static_cast<int32_t*>(MemAlloc((uint32_t)capacity * sizeof(int32_t)));
    if (!larger) return false;
    if (list->numbers) memcpy(larger, list->numbers, (size_t)list->count * sizeof(int32_t));
    MemFree(list->numbers);
    list->numbers = larger;
    list->capacity = capacity;
  }
  list->numbers[list->count++] = n;
  return true;
}

void Fail(CacheFile* file) { FatalEngineError(file, 0, kFatalWriteFailed); }

}  // namespace

// ---- The cache's side -----------------------------------------------------------

bool JournalBeforeWrite(CacheFile* file, int32_t n) {
  Journal* j = file->journal;
  if (!Begin(j)) {
    Fail(file);
    return false;
  }
  if (!NeedsCopy(j, n)) {
    if (Sync(j)) return true;
    Fail(file);
    return false;
  }
  // One sync for every dirty block of the file that needs a copy: a flush
  // or a run of evictions then writes them without waiting again.
  NumberList list = {nullptr, 0, 0};
  bool ok = Add(&list, n);
  for (BlockBuffer* b = gCache.dirtyHead; ok && b; b = b->dirtyNext) {
    if (b->file == file && b->blockNumber != n && NeedsCopy(j, b->blockNumber)) {
      ok = Add(&list, b->blockNumber);
    }
  }
  if (ok) ok = CopyBlocks(j, list.numbers, list.count);
  MemFree(list.numbers);
  if (!ok) Fail(file);
  return ok;
}

bool JournalBeforeResize(CacheFile* file, uint32_t newLength) {
  Journal* j = file->journal;
  if (!Begin(j)) {
    Fail(file);
    return false;
  }
  // The blocks a cut takes away, from the one the new end falls in.
  NumberList list = {nullptr, 0, 0};
  bool ok = true;
  int32_t first = newLength >= 2 * kBlockSize ? (int32_t)(newLength / kBlockSize) - 1 : 1;
  if (first < 1) first = 1;
  for (int32_t n = first; ok && (uint32_t)n <= j->copyBlocks; ++n) {
    if (NeedsCopy(j, n) && (uint64_t)(n + 2) * kBlockSize > newLength) ok = Add(&list, n);
  }
  if (ok) ok = CopyBlocks(j, list.numbers, list.count) && Sync(j);
  MemFree(list.numbers);
  if (!ok) Fail(file);
  return ok;
}

// ---- Published calls ----------------------------------------------------------

extern "C" uint32_t JournalCheckSum(uint32_t seed, const uint8_t* bytes, uint32_t count) {
  uint32_t h = 0x811C9DC5u ^ seed;
  for (uint32_t i = 0; i < count; ++i) {
    h ^= bytes[i];
    h *= 16777619u;
  }
  return h;
}

// The clocks, a stack address (it moves between processes) and a counter, mixed.
extern "C" uint32_t JournalNonce(void) {
  static uint32_t counter = 0;
  uint32_t parts[4] = {(uint32_t)time(nullptr), (uint32_t)clock(), 0, ++counter};
  parts[2] = (uint32_t)(uintptr_t)&parts;
  uint32_t h = JournalCheckSum(OSSeconds(), reinterpret_cast<const uint8_t*>(parts), sizeof parts);
  return h != 0 ? h : 1;
}

extern "C" void SetSyncs(uint8_t on) { gSyncs = on ? 1 : 0; }

extern "C" uint8_t SyncsOn(void) { return gSyncs; }

extern "C" bool JournalNameFor(const FileSpec* database, FileSpec* journal) {
  size_t length = database->name[0];
  if (length == 0 || length + kSuffixLength > 255) return false;
  *journal = *database;
  memcpy(journal->name + 1 + length, kSuffix, kSuffixLength);
  journal->name[0] = (uint8_t)(length + kSuffixLength);
  return true;
}

extern "C" bool AttachJournal(CacheFile* file, const FileSpec* database) {
  file->journal = nullptr;
  Journal* j = static_cast<Journal*>(MemAlloc(sizeof(Journal)));
  if (!j) return false;
  if (!JournalNameFor(database, &j->spec)) {
    MemFree(j);
    return false;
  }
  memcpy(j->databaseName, database->name, (size_t)database->name[0] + 1);
  j->file = file;
  j->handle = kOSNoFile;
  file->journal = j;
  return true;
}

namespace {
void EndUnit(Journal* j) {
  if (j->handle != kOSNoFile) OSClose(j->handle);
  j->handle = kOSNoFile;
  MemFree(j->copied);
  j->copied = nullptr;
  j->copyBlocks = 0;
  j->end = 0;
}
}  // namespace

extern "C" void DetachJournal(CacheFile* file) {
  Journal* j = file->journal;
  if (!j) return;
  EndUnit(j);
  MemFree(j);
  file->journal = nullptr;
}

extern "C" bool SetJournalSuper(CacheFile* file, const FileSpec* super) {
  Journal* j = file->journal;
  if (!j || j->handle != kOSNoFile) return false;
  j->super = *super;
  return true;
}

extern "C" bool JournalBegun(const CacheFile* file) {
  return file->journal && file->journal->handle != kOSNoFile;
}

extern "C" OSErr CommitJournal(CacheFile* file) {
  Journal* j = file->journal;
  if (!j || j->handle == kOSNoFile) return 0;
  // Part of a larger unit: the journal is the only way back until the
  // super-journal goes, and the unit goes on (each block copied once).
  if (j->super.name[0]) return 0;
  EndUnit(j);
  OSErr err = OSDelete(&j->spec);
  if (err != 0) {
    // A journal that cannot be removed is emptied instead: without a whole
    // header it is never applied.
    OSHandle handle = kOSNoFile;
    uint8_t flag = 0;
    err = OSOpen(&j->spec, &handle, kOSModeReadWrite, &flag);
    if (err == 0) {
      err = OSSetEOF(handle, 0);
      if (err == 0) err = SyncFile(handle);
      OSClose(handle);
    }
    return err;
  }
  return SyncDirectory(&j->spec);
}

// ---- A journal left behind ----------------------------------------------------

namespace {
JournalFound Classify(const FileSpec* database, const FileSpec* journal, Header* header) {
  FileSpec spec = *journal;
  if (!OSExistsExactly(&spec)) return kJournalNone;
  OSHandle handle = kOSNoFile;
  uint8_t flag = 0;
  if (OSOpen(&spec, &handle, kOSModeShared, &flag) != 0) return kJournalForeign;
  bool whole = ReadHeader(handle, header);
  OSClose(handle);
  if (!whole) return kJournalStale;
  if (!SameNameIgnoringCase(header->databaseName, database->name)) return kJournalForeign;
  if (header->super.name[0] && !OSExists(&header->super)) return kJournalStale;
  return kJournalHot;
}
}  // namespace

extern "C" JournalFound InspectJournal(const FileSpec* database) {
  FileSpec journal;
  if (!JournalNameFor(database, &journal)) return kJournalNone;
  Header header;
  return Classify(database, &journal, &header);
}

extern "C" OSErr EndJournal(const FileSpec* database) {
  FileSpec journal;
  if (!JournalNameFor(database, &journal)) return 0;
  if (!OSExistsExactly(&journal)) return 0;
  OSErr err = OSDelete(&journal);
  return err != 0 ? err : SyncDirectory(&journal);
}

extern "C" OSErr RollBackJournal(const FileSpec* database, OSHandle handle) {
  FileSpec journal;
  if (!JournalNameFor(database, &journal)) return OSErrBadName;
  Header header;
  if (Classify(database, &journal, &header) != kJournalHot) return EndJournal(database);
  OSHandle from = kOSNoFile;
  uint8_t flag = 0;
  OSErr err = OSOpen(&journal, &from, kOSModeShared, &flag);
  if (err != 0) return err;
  uint8_t* record = static_cast<uint8_t*>(MemAlloc(kRecordSize));
  if (!record) {
    OSClose(from);
    return kMemErrNoMemory;
  }
  for (uint32_t at = header.size; err == 0; at += kRecordSize) {
    uint32_t count = kRecordSize;
    if (OSRead(from, record, &count, at) != 0 || count != kRecordSize) break;
    if (GetBE32(record + 4 + kBlockSize) != JournalCheckSum(header.nonce, record, 4 + kBlockSize)) break;
    uint32_t n = GetBE32(record);
    if (n < 1 || (uint64_t)(n + 1) * kBlockSize >= header.originalLength) continue;
    err = OSWrite(handle, record + 4, kBlockSize, (n + 1) * kBlockSize);
  }
  MemFree(record);
  OSClose(from);
  if (err == 0) err = OSSetEOF(handle, header.originalLength);
  if (err == 0) err = SyncFile(handle);
  if (err == 0) err = OSDelete(&journal);
  if (err == 0) err = SyncDirectory(&journal);
  return err;
}

extern "C" OSErr RecoverJournal(FileSpec* database) {
  JournalFound found = InspectJournal(database);
  if (found == kJournalNone || found == kJournalForeign) return 0;
  if (found == kJournalStale) {
    OSErr err = EndJournal(database);
    return err != 0 ? err : 2;
  }
  OSHandle handle = kOSNoFile;
  uint8_t flag = 0;
  OSErr err = OSOpen(database, &handle, kOSModeReadWrite, &flag);
  if (err != 0) return err;
  err = RollBackJournal(database, handle);
  OSClose(handle);
  return err != 0 ? err : 1;
}
