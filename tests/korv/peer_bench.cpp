// KORV side by side with SQLite and LMDB: the same workloads on the three
// engines in one run, at two cache budgets and two sizes, with the ratios
// KORV/SQLite and KORV/LMDB of that run. KORV goes through its record
// interface, the others through their C APIs. Every answer is checked (each
// key found with its value, scan counts and order, deleted keys gone), so an
// engine that is fast and wrong fails instead of winning.
//
// Records: 8-byte big-endian keys (2, 4, 6, ...; the odd numbers are never
// stored), 40-byte values made from the key. One transaction per workload;
// SQLite with its journal and syncing off and its page cache set to the
// budget, twice: the key as INTEGER PRIMARY KEY, and the key bytes as a BLOB
// primary key of a WITHOUT ROWID table; LMDB without syncing and with no
// budget of its own (it maps the file). KORV keeps a table as a sub-level: [01] for the record workloads,
// sixteen sub-levels [10]..[1F] holding a sixteenth of the keys each for the
// delete workload, where the others delete the same keys as a key range.
//
// The bind workload is one database file going through a bind: a file of a
// few megabytes (eight sub-levels of records and a reference table of 160
// entries naming the four files of a solution, written as the product writes
// them) is opened, given the options record, its reference table walked once
// for all renamed files with every matching entry rewritten, and closed. KORV
// takes the bind's own steps and calls (bind/references.h); the others keep
// the same records in key ranges, one row per reference holding the entry's
// records, and walk that range once, rewriting each matching row. Each cycle
// starts from a fresh copy of the file, made outside the timed part. Last, a
// solution of 40 KORV files is bound by the driver with every file naming
// every other, and with each naming one.
//
// Each run takes every engine in turn; times are medians over the runs and
// ratios the medians of each run's own ratios.
//
// Two durability settings, matched across the engines. Unsynced: SQLite
// with its journal and syncing off, LMDB with MDB_NOSYNC and MDB_NOMETASYNC,
// KORV with its syncs off (its rollback journal cannot be turned off: it is
// still written). Synced: SQLite journal_mode=DELETE and synchronous=FULL,
// LMDB as it comes, KORV as it comes (the journal synced before the file is
// changed, the file and the folder at each commit). KORV commits where the
// others commit: at the end of each workload's transaction.
//
//   korv_peer_bench [--sizes 100000,1000000] [--budgets 32,16384] [--runs N]
//                   [--durability unsynced,synced] [--markdown] [--engine NAME]
#include <lmdb.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "bind/driver.h"
#include "bind/image_writer.h"
#include "bind/job.h"
#include "bind/runtime_images_embedded.h"
#include "bind/references.h"
#include "cache/cache.h"
#include "korv/korv.h"
#include "tests/support/scratch_dir.h"
#include "tools/qbsample/reference_view.h"
#include "tools/qbsample/sample_solution.h"

namespace {

enum { kKeySize = 8, kValueSize = 40, kGroups = 16, kDeletedGroup = 5, kOpenCloseCycles = 200 };

// The bind workload's file: kBindGroups sub-levels of kBindGroupRecords
// records each, and kBindReferences reference entries naming the solution's
// files in turn. Its size must stay within [kBindMinBytes, kBindMaxBytes].
enum {
  kBindGroups = 8,
  kBindGroupRecords = 5000,
  kBindReferences = 160,
  kBindFiles = 4,
  kBindCycles = 20
};
const uint64_t kBindMinBytes = (uint64_t)2 << 20, kBindMaxBytes = (uint64_t)5 << 20;
const char* const kBindFileNames[kBindFiles] = {"Sales.qb3", "Items.qb3", "Orders.qb3",
                                                "Staff.qb3"};

// The durability setting of the pass under way (see the top of the file).
bool gSynced = false;

// ---- Records -----------------------------------------------------------------
uint64_t KeyNumber(uint32_t i) { return (uint64_t)i * 2 + 2; }

void KeyBytes(uint32_t i, uint8_t* out) {
  uint64_t k = KeyNumber(i);
  for (int b = 7; b >= 0; --b, k >>= 8) out[b] = (uint8_t)k;
}

void ValueBytes(uint32_t i, uint8_t* out) {
  KeyBytes(i, out);
  for (int j = kKeySize; j < kValueSize; ++j) out[j] = (uint8_t)(i * 7 + j);
}

// The record index of a stored key; false for a key no workload stores.
bool IndexOfKey(const uint8_t* key, uint32_t count, uint32_t* i) {
  uint64_t k = 0;
  for (int b = 0; b < kKeySize; ++b) k = (k << 8) | key[b];
  if (k < 2 || (k & 1) || (k - 2) / 2 >= count) return false;
  *i = (uint32_t)((k - 2) / 2);
  return true;
}

// Records of group g in the delete workload: indexes [g * count / 16, (g + 1) * count / 16).
uint32_t GroupStart(uint32_t g, uint32_t count) { return (uint32_t)((uint64_t)g * count / kGroups); }

std::vector<uint32_t> Permutation(uint32_t count, uint64_t seed) {
  std::vector<uint32_t> p(count);
  for (uint32_t i = 0; i < count; ++i) p[i] = i;
  std::mt19937_64 random(seed);
  std::shuffle(p.begin(), p.end(), random);
  return p;
}

// Why a workload failed; empty when it did not.
std::string gFailure;

bool Failed(const char* engine, const std::string& what) {
  if (gFailure.empty()) gFailure = std::string(engine) + ": " + what;
  return false;
}

// ---- The bind workload's records ---------------------------------------------
// Reference entry e (0 based): its key component and the file it names.
SampleReference BindReference(uint32_t e) {
  std::string key = {(char)((e + 1) >> 8), (char)(e + 1)};
  return {key, kBindFileNames[e % kBindFiles]};
}

// The name entry e holds once the bind is done (length-prefixed).
void BoundName(const BindJob& job, uint32_t e, uint8_t* name) {
  WithNewExtension(job.files[e % kBindFiles].name, job.macExtension, name);
}

std::string Text(const uint8_t* lengthPrefixed) {
  return std::string((const char*)lengthPrefixed + 1, lengthPrefixed[0]);
}

// The others keep every record in one table of 8-byte keys: the top byte says
// what KORV's top-level key would (0x10 + g for sub-level g of the records,
// 0x02 for the options record, 0x20 for the reference table), the low four
// bytes the record within it.
uint64_t PeerKey(uint8_t level, uint32_t index) { return (uint64_t)level << 56 | index; }
const uint64_t kPeerOptionsKey = PeerKey(0x02, 0x4D);
const uint64_t kPeerReferencesFrom = PeerKey(0x20, 0), kPeerReferencesTo = PeerKey(0x21, 0);

void PeerKeyBytes(uint64_t k, uint8_t* out) {
  for (int b = 7; b >= 0; --b, k >>= 8) out[b] = (uint8_t)k;
}

// A reference row of the others: the records a KORV entry holds for a file of
// that name, one after another, each a 4-byte tag, a length byte and the
// value, "NAME" first; a bound one without the four location records. Its
// last four bytes sum the others, as an entry's summary does.
std::string PeerReference(const std::string& name, bool bound) {
  const std::string folder = "Disk:Solutions:Sample:";
  struct Field {
    const char* tag;
    std::string value;
  };
  std::vector<Field> fields = {{"NAME", std::string(1, (char)name.size()) + name},
                               {"FPTH", folder + name},
                               {"RPTH", "Sample:" + name}};
  if (!bound) {
    fields.push_back({"Fali", std::string("\x00\x02\x00\x00\x01\x9A\x2B\x7C", 8)});
    fields.push_back({"alis", std::string("\x00\x00\x00\x1C\x00\x02", 6) + name});
    fields.push_back({"SPAT", folder});
    fields.push_back({"SRPT", "Sample:"});
  }
  fields.push_back({"VERS", std::string("\x00\x03\x00\x00", 4)});
  std::string row;
  uint32_t sum = 0;
  for (const Field& f : fields) {
    row += f.tag;
    row += (char)f.value.size();
    row += f.value;
    sum += (uint32_t)f.value.size();
    for (char c : f.value) sum += (uint8_t)c;
  }
  row += {(char)(sum >> 24), (char)(sum >> 16), (char)(sum >> 8), (char)sum};
  return row;
}

// The files of a bind that get a new name, last list entry first, as the
// driver hands them to the reference walk.
struct PeerRename {
  const FileSpec* spec;
  const uint8_t* oldName;
  uint8_t newName[256];
};
std::vector<PeerRename> PeerRenames(const BindJob& job) {
  std::vector<PeerRename> renames;
  for (int j = job.fileCount - 1; j >= 0; --j) {
    PeerRename r;
    r.spec = &job.files[j];
    r.oldName = job.files[j].name;
    if (NeedsNewExtension(r.oldName, job.macExtension) && WithNewExtension(r.oldName, job.macExtension, r.newName)) {
      renames.push_back(r);
    }
  }
  return renames;
}

// The rewrite of a reference row in the one walk of a bind: 1 with the row
// as the bind leaves it in *rewritten (for the first renamed file it names),
// 0 when the row names none of them, -1 when it is no reference row.
int PeerRewrite(const uint8_t* row, size_t size, const std::vector<PeerRename>& renames,
                std::string* rewritten) {
  // "NAME", its length byte, then the stored name, length-prefixed.
  if (size < 6 || memcmp(row, "NAME", 4) != 0 || row[4] == 0 || row[5] + 1u != row[4] ||
      size < 5u + row[4]) {
    return -1;
  }
  for (const PeerRename& r : renames) {
    if (!SameFileName(r.oldName, row + 5)) continue;
    *rewritten = PeerReference(Text(r.newName), true);
    return 1;
  }
  return 0;
}

// ---- The engines -------------------------------------------------------------
// What a workload asks of an engine. A store is one open database file (or
// LMDB environment) with a transaction in progress; group numbers matter to
// KORV only (the sub-level a record lives in).
struct Store;
struct EngineOps {
  const char* name;
  bool (*start)(uint32_t budgetKB);  // once per budget, as a program starts its engine
  void (*stop)();
  Store* (*create)(const std::string& path, uint32_t budgetKB);  // new, empty
  Store* (*open)(const std::string& path, uint32_t budgetKB);    // existing
  bool (*put)(Store* s, uint32_t group, const uint8_t* key, const uint8_t* value);
  int (*get)(Store* s, uint32_t group, const uint8_t* key, uint8_t* value);  // 1, 0, -1 error
  bool (*scanStart)(Store* s, uint32_t group);
  int (*scanNext)(Store* s, uint8_t* key, uint8_t* value);  // 1, 0 at the end, -1 error
  bool (*deleteGroup)(Store* s, uint32_t group, const uint8_t* from, const uint8_t* to);
  bool (*commit)(Store* s);  // everything handed to the system (no sync); a new transaction
  void (*close)(Store* s);
  // The bind workload: the file made (closed afterwards), one bind of it
  // (the timed part), and the check of what the bind left.
  bool (*makeBindFile)(const std::string& path, uint32_t budgetKB);
  bool (*bindFile)(const std::string& path, uint32_t budgetKB, const BindJob& job);
  bool (*checkBindFile)(const std::string& path, uint32_t budgetKB, const BindJob& job);
  // The open/close workload's cycle: the file opened with no more than one
  // lookup needs, the key looked up, the file closed; 1, 0 or -1 as get.
  // Null: open, get and close.
  int (*openGetClose)(const std::string& path, uint32_t budgetKB, const uint8_t* key, uint8_t* value);
};

// ---- KORV ----------------------------------------------------------------------
uint32_t gKorvBudgetKB = 32;
uint16_t KorvBudget(const char*, const char*, uint16_t) { return (uint16_t)gKorvBudgetKB; }

struct KorvStore {
  FileSpec spec;
  FileRec file;
  int16_t fileId = 0;
  int16_t table[1 + kGroups] = {};  // cursor per table sub-level (0: [01]), made on first use
  int16_t scan = 0;
  bool created = false;
};

uint8_t KorvGroupKey(uint32_t group) { return (uint8_t)(group == 0 ? 0x01 : 0x10 + group - 1); }

// What the bind's reference walks of one bind reported.
uint32_t gKorvRewritten = 0, gKorvFailedSteps = 0;
void KorvRewritten(const ReferenceEvent* event) {
  if (event->step == kReferenceRewritten) ++gKorvRewritten;
}
void KorvFailedStep(const ReferenceEvent*) { ++gKorvFailedSteps; }

bool KorvStart(uint32_t budgetKB) {
  gKorvBudgetKB = budgetKB;
  CacheHooks hooks = {};
  hooks.settingsLookup = KorvBudget;
  SetCacheHooks(&hooks);
  ReferenceHooks references = {KorvFailedStep, KorvRewritten, nullptr, nullptr};
  SetReferenceHooks(&references);
  SetSyncs(gSynced ? 1 : 0);
  return InitCachePart1() && InitKORV(kKorvIdCount) && InitCachePart2();
}

void KorvStop() {
  DisposeKORV();
  DisposeCache();
  SetCacheHooks(nullptr);
  SetReferenceHooks(nullptr);
}

FileSpec KorvSpec(const std::string& path) {
  size_t slash = path.rfind('/');
  return qbtest::MakeSpec(path.substr(0, slash + 1), path.substr(slash + 1));
}

void KorvClose(Store* s) {
  KorvStore* k = reinterpret_cast<KorvStore*>(s);
  LocalClose(k->fileId);
  for (int16_t cursor : k->table) LocalFreeId(cursor);
  LocalFreeId(k->scan);
  LocalFreeId(k->fileId);
  delete k;
}

Store* KorvOpenOrCreate(const std::string& path, uint32_t, bool create) {
  KorvStore* k = new KorvStore;
  k->spec = KorvSpec(path);
  k->created = create;
  LocalGetNewId(&k->fileId);
  int16_t err = create ? LocalCreate(k->fileId, &k->spec, &k->file)
                       : LocalOpen(k->fileId, &k->spec, &k->file, 0);
  LocalGetNewId(&k->scan);
  if (err != 0 || k->fileId == 0 || k->scan == 0) {
    KorvClose(reinterpret_cast<Store*>(k));
    return nullptr;
  }
  return reinterpret_cast<Store*>(k);
}
Store* KorvCreate(const std::string& path, uint32_t budgetKB) { return KorvOpenOrCreate(path, budgetKB, true); }
Store* KorvOpen(const std::string& path, uint32_t budgetKB) { return KorvOpenOrCreate(path, budgetKB, false); }

// The cursor of a group's sub-level: made empty in a new file, found in an
// existing one.
int16_t KorvTable(KorvStore* k, uint32_t group) {
  if (k->table[group]) return k->table[group];
  int16_t cursor = 0;
  LocalGetNewId(&cursor);
  uint8_t path[3] = {2, 1, KorvGroupKey(group)};
  if (!LocalGetPtr(k->fileId, path, cursor)) {
    if (!k->created) return 0;
    LocalPutPtr(k->fileId, path, cursor);
  }
  return k->table[group] = cursor;
}

void KorvPath(const uint8_t* key, uint8_t* path) {
  path[0] = kKeySize + 1;
  path[1] = kKeySize;
  memcpy(path + 2, key, kKeySize);
}

bool KorvPut(Store* s, uint32_t group, const uint8_t* key, const uint8_t* value) {
  KorvStore* k = reinterpret_cast<KorvStore*>(s);
  int16_t cursor = KorvTable(k, group);
  if (!cursor) return false;
  uint8_t path[kKeySize + 2], data[kValueSize + 1];
  KorvPath(key, path);
  data[0] = kValueSize;
  memcpy(data + 1, value, kValueSize);
  LocalPut(cursor, path, data, nullptr);
  return FatalErrorNumber() == 0;
}

int KorvGet(Store* s, uint32_t group, const uint8_t* key, uint8_t* value) {
  KorvStore* k = reinterpret_cast<KorvStore*>(s);
  int16_t cursor = KorvTable(k, group);
  if (!cursor) return -1;
  uint8_t path[kKeySize + 2], data[256];
  KorvPath(key, path);
  if (!LocalGet(cursor, path, data, nullptr)) return FatalErrorNumber() ? -1 : 0;
  if (data[0] != kValueSize) return -1;
  memcpy(value, data + 1, kValueSize);
  return 1;
}

bool KorvScanStart(Store* s, uint32_t group) {
  KorvStore* k = reinterpret_cast<KorvStore*>(s);
  uint8_t path[3] = {2, 1, KorvGroupKey(group)};
  return LocalGetPtr(k->fileId, path, k->scan) != 0;
}

int KorvScanNext(Store* s, uint8_t* key, uint8_t* value) {
  KorvStore* k = reinterpret_cast<KorvStore*>(s);
  uint8_t found[65], data[256];
  if (!LocalNext(k->scan, found, data, nullptr)) return FatalErrorNumber() ? -1 : 0;
  if (found[0] != kKeySize + 1 || found[1] != kKeySize || data[0] != kValueSize) return -1;
  memcpy(key, found + 2, kKeySize);
  memcpy(value, data + 1, kValueSize);
  return 1;
}

bool KorvDeleteGroup(Store* s, uint32_t group, const uint8_t*, const uint8_t*) {
  KorvStore* k = reinterpret_cast<KorvStore*>(s);
  uint8_t path[3] = {2, 1, KorvGroupKey(group)};
  return LocalDelete(k->fileId, path) == 1;
}

bool KorvCommit(Store*) {
  LocalFlushBuffers();  // the commit: synced or not as the durability setting says
  return FatalErrorNumber() == 0;
}

// The bind file: sub-level g of the records at [10 + g] (the groups of the
// record interface above), the reference table and index as the sample
// solution writes them.
bool KorvMakeBindFile(const std::string& path, uint32_t budgetKB) {
  Store* s = KorvCreate(path, budgetKB);
  if (!s) return Failed("KORV", "the bind file could not be made");
  std::vector<uint32_t> order = Permutation(kBindGroupRecords, 3);
  uint8_t key[kKeySize], value[kValueSize];
  bool ok = true;
  for (uint32_t g = 0; ok && g < kBindGroups; ++g) {
    for (uint32_t i : order) {
      KeyBytes(i, key);
      ValueBytes(i, value);
      if (!KorvPut(s, 1 + g, key, value)) {
        ok = Failed("KORV", "a put into the bind file failed");
        break;
      }
    }
  }
  int16_t root = reinterpret_cast<KorvStore*>(s)->fileId;
  for (uint32_t e = 0; ok && e < kBindReferences; ++e) WriteReferenceEntry(root, BindReference(e));
  KorvClose(s);
  return ok && (FatalErrorNumber() == 0 || Failed("KORV", "the bind file could not be made"));
}

// Key path of the options record: sub-level 02, record 4D.
const uint8_t kOptionsRecordKey[] = {0x04, 0x01, 0x02, 0x01, 0x4D};

// Opens the file at path on a new identifier (read-only when readOnly is 1);
// false, with no identifier kept, when either fails.
bool OpenBindFile(const std::string& path, uint8_t readOnly, int16_t* id, FileRec* record) {
  *id = 0;
  LocalGetNewId(id);
  FileSpec spec = KorvSpec(path);
  memset(record, 0, sizeof *record);
  if (*id != 0 && LocalOpen(*id, &spec, record, readOnly) == 0) return true;
  if (*id != 0) LocalFreeId(*id);
  return false;
}

// The driver's phase A for one file: opened read/write on one identifier,
// the options record stored, the reference table rewritten in one walk for
// every file of the solution that gets a new name (last list entry first),
// closed.
bool KorvBindFile(const std::string& path, uint32_t, const BindJob& job) {
  int16_t id = 0;
  FileRec record;
  if (!OpenBindFile(path, 0, &id, &record)) return Failed("KORV", "the bind file would not open");
  gKorvRewritten = gKorvFailedSteps = 0;
  LocalPut(id, kOptionsRecordKey, reinterpret_cast<const uint8_t*>(&job.options), nullptr);
  std::vector<PeerRename> names = PeerRenames(job);
  std::vector<ReferenceRename> renames;
  for (const PeerRename& r : names) renames.push_back({r.spec, r.newName});
  RewriteAllReferences(id, renames.data(), (int32_t)renames.size());
  LocalClose(id);
  LocalFreeId(id);
  if (FatalErrorNumber() != 0) return Failed("KORV", "the engine halted in the bind");
  if (gKorvFailedSteps != 0) return Failed("KORV", "a reference step failed");
  return gKorvRewritten == kBindReferences ||
         Failed("KORV", std::to_string(gKorvRewritten) + " references rewritten");
}

// Every entry names its file's new name in "NAME" and both paths, has lost
// its location records, and agrees with its summary and index bucket; the
// options record holds the job's block.
bool KorvCheckBindFile(const std::string& path, uint32_t, const BindJob& job) {
  int16_t id = 0;
  FileRec record;
  if (!OpenBindFile(path, 1, &id, &record)) return Failed("KORV", "the bound file would not open");
  bool ok = true;
  uint8_t options[256];
  if (!LocalGet(id, kOptionsRecordKey, options, nullptr) ||
      memcmp(options, &job.options, kOptionsBlockSize) != 0) {
    ok = Failed("KORV", "the options record is not the job's");
  }
  ReferenceTable table;
  if (ok && (!ReadReferenceTable(id, &table) || table.entries.size() != kBindReferences ||
             !table.strays.empty())) {
    ok = Failed("KORV", "the reference table lost or gained entries");
  }
  for (uint32_t e = 0; ok && e < table.entries.size(); ++e) {
    const ReferenceView& entry = table.entries[e];
    uint8_t bound[256];
    BoundName(job, e, bound);
    std::string name = Text(bound), problem = ReferenceProblem(entry);
    bool located = false;
    for (const std::string& r : entry.records) {
      located = located || r == "Fali" || r == "alis" || r == "SPAT" || r == "SRPT";
    }
    if (entry.key != BindReference(e).key || entry.name != name ||
        entry.fullPath != "Disk:Solutions:Sample:" + name || entry.relPath != "Sample:" + name ||
        located || !problem.empty()) {
      ok = Failed("KORV", "reference " + std::to_string(e) + " was not rewritten " + problem);
    }
  }
  LocalClose(id);
  LocalFreeId(id);
  return ok;
}

const EngineOps kKorv = {"KORV",           KorvStart,         KorvStop,        KorvCreate,
                         KorvOpen,         KorvPut,           KorvGet,         KorvScanStart,
                         KorvScanNext,     KorvDeleteGroup,   KorvCommit,      KorvClose,
                         KorvMakeBindFile, KorvBindFile,      KorvCheckBindFile, nullptr};

// ---- SQLite ---------------------------------------------------------------------
struct SqliteStore {
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* select = nullptr;
  sqlite3_stmt* scan = nullptr;
  sqlite3_stmt* erase = nullptr;
};

// The key column: INTEGER PRIMARY KEY (the table's rowid), or the 8 key
// bytes as a BLOB primary key of a WITHOUT ROWID table, a byte string as
// KORV and LMDB keep it. Set by the engine's start.
bool gSqliteBlobKeys = false;

std::string SqliteDurability() {
  return gSynced ? "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL; "
                 : "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; ";
}

void BindKey(sqlite3_stmt* statement, int index, uint64_t k) {
  if (!gSqliteBlobKeys) {
    sqlite3_bind_int64(statement, index, (int64_t)k);
    return;
  }
  uint8_t bytes[kKeySize];
  for (int b = 7; b >= 0; --b, k >>= 8) bytes[b] = (uint8_t)k;
  sqlite3_bind_blob(statement, index, bytes, kKeySize, SQLITE_TRANSIENT);
}

uint64_t KeyNumberOf(const uint8_t* key) {
  uint64_t k = 0;
  for (int b = 0; b < kKeySize; ++b) k = (k << 8) | key[b];
  return k;
}

void BindKeyBytes(sqlite3_stmt* statement, int index, const uint8_t* key) {
  BindKey(statement, index, KeyNumberOf(key));
}

// The key of a result row's column; ~0 for a blob of another size.
uint64_t ColumnKey(sqlite3_stmt* statement, int column) {
  if (!gSqliteBlobKeys) return (uint64_t)sqlite3_column_int64(statement, column);
  if (sqlite3_column_bytes(statement, column) != kKeySize) return ~(uint64_t)0;
  return KeyNumberOf((const uint8_t*)sqlite3_column_blob(statement, column));
}

bool SqliteStartInteger(uint32_t) {
  gSqliteBlobKeys = false;
  return true;
}
bool SqliteStartBlob(uint32_t) {
  gSqliteBlobKeys = true;
  return true;
}

void SqliteClose(Store* s) {
  SqliteStore* q = reinterpret_cast<SqliteStore*>(s);
  if (q->db) sqlite3_exec(q->db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_finalize(q->insert);
  sqlite3_finalize(q->select);
  sqlite3_finalize(q->scan);
  sqlite3_finalize(q->erase);
  sqlite3_close(q->db);
  delete q;
}

Store* SqliteOpenOrCreate(const std::string& path, uint32_t budgetKB, bool create) {
  SqliteStore* q = new SqliteStore;
  if (create) unlink(path.c_str());
  int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
  std::string pragmas = SqliteDurability() + "PRAGMA cache_size=-" +
                        std::to_string(budgetKB) + ";";
  if (create) {
    pragmas += gSqliteBlobKeys ? "CREATE TABLE kv(k BLOB PRIMARY KEY, v BLOB NOT NULL) WITHOUT ROWID;"
                               : "CREATE TABLE kv(k INTEGER PRIMARY KEY, v BLOB NOT NULL);";
  }
  pragmas += "BEGIN;";
  bool ok = sqlite3_open_v2(path.c_str(), &q->db, flags, nullptr) == SQLITE_OK &&
            sqlite3_exec(q->db, pragmas.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK &&
            sqlite3_prepare_v2(q->db, "INSERT OR REPLACE INTO kv VALUES(?1, ?2)", -1, &q->insert,
                               nullptr) == SQLITE_OK &&
            sqlite3_prepare_v2(q->db, "SELECT v FROM kv WHERE k = ?1", -1, &q->select, nullptr) ==
                SQLITE_OK &&
            sqlite3_prepare_v2(q->db, "SELECT k, v FROM kv ORDER BY k", -1, &q->scan, nullptr) ==
                SQLITE_OK &&
            sqlite3_prepare_v2(q->db, "DELETE FROM kv WHERE k >= ?1 AND k < ?2", -1, &q->erase,
                               nullptr) == SQLITE_OK;
  if (!ok) {
    fprintf(stderr, "sqlite: %s\n", q->db ? sqlite3_errmsg(q->db) : "no memory");
    SqliteClose(reinterpret_cast<Store*>(q));
    return nullptr;
  }
  return reinterpret_cast<Store*>(q);
}
Store* SqliteCreate(const std::string& path, uint32_t budgetKB) { return SqliteOpenOrCreate(path, budgetKB, true); }
Store* SqliteOpen(const std::string& path, uint32_t budgetKB) { return SqliteOpenOrCreate(path, budgetKB, false); }

bool SqlitePut(Store* s, uint32_t, const uint8_t* key, const uint8_t* value) {
  SqliteStore* q = reinterpret_cast<SqliteStore*>(s);
  BindKeyBytes(q->insert, 1, key);
  sqlite3_bind_blob(q->insert, 2, value, kValueSize, SQLITE_STATIC);
  bool ok = sqlite3_step(q->insert) == SQLITE_DONE;
  sqlite3_reset(q->insert);
  return ok;
}

int SqliteGet(Store* s, uint32_t, const uint8_t* key, uint8_t* value) {
  SqliteStore* q = reinterpret_cast<SqliteStore*>(s);
  BindKeyBytes(q->select, 1, key);
  int rc = sqlite3_step(q->select);
  int result = rc == SQLITE_DONE ? 0 : -1;
  if (rc == SQLITE_ROW && sqlite3_column_bytes(q->select, 0) == kValueSize) {
    memcpy(value, sqlite3_column_blob(q->select, 0), kValueSize);
    result = 1;
  }
  sqlite3_reset(q->select);
  return result;
}

bool SqliteScanStart(Store* s, uint32_t) {
  return sqlite3_reset(reinterpret_cast<SqliteStore*>(s)->scan) == SQLITE_OK;
}

int SqliteScanNext(Store* s, uint8_t* key, uint8_t* value) {
  SqliteStore* q = reinterpret_cast<SqliteStore*>(s);
  int rc = sqlite3_step(q->scan);
  if (rc == SQLITE_DONE) return 0;
  if (rc != SQLITE_ROW || sqlite3_column_bytes(q->scan, 1) != kValueSize) return -1;
  uint64_t k = ColumnKey(q->scan, 0);
  for (int b = 7; b >= 0; --b, k >>= 8) key[b] = (uint8_t)k;
  memcpy(value, sqlite3_column_blob(q->scan, 1), kValueSize);
  return 1;
}

bool SqliteDeleteGroup(Store* s, uint32_t, const uint8_t* from, const uint8_t* to) {
  SqliteStore* q = reinterpret_cast<SqliteStore*>(s);
  BindKeyBytes(q->erase, 1, from);
  BindKeyBytes(q->erase, 2, to);
  bool ok = sqlite3_step(q->erase) == SQLITE_DONE;
  sqlite3_reset(q->erase);
  return ok;
}

bool SqliteCommit(Store* s) {
  SqliteStore* q = reinterpret_cast<SqliteStore*>(s);
  sqlite3_reset(q->scan);  // an open read would keep the transaction
  return sqlite3_exec(q->db, "COMMIT; BEGIN;", nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool SqliteRow(sqlite3_stmt* put, uint64_t key, const void* value, size_t size) {
  BindKey(put, 1, key);
  sqlite3_bind_blob(put, 2, value, (int)size, SQLITE_STATIC);
  bool ok = sqlite3_step(put) == SQLITE_DONE;
  sqlite3_reset(put);
  return ok;
}

bool SqliteMakeBindFile(const std::string& path, uint32_t budgetKB) {
  Store* s = SqliteCreate(path, budgetKB);
  if (!s) return Failed("SQLite", "the bind file could not be made");
  sqlite3_stmt* put = reinterpret_cast<SqliteStore*>(s)->insert;
  std::vector<uint32_t> order = Permutation(kBindGroupRecords, 3);
  uint8_t value[kValueSize];
  bool ok = true;
  for (uint32_t g = 0; ok && g < kBindGroups; ++g) {
    for (uint32_t i : order) {
      ValueBytes(i, value);
      ok = SqliteRow(put, PeerKey((uint8_t)(0x10 + g), i), value, kValueSize);
      if (!ok) break;
    }
  }
  for (uint32_t e = 0; ok && e < kBindReferences; ++e) {
    std::string row = PeerReference(BindReference(e).name, false);
    ok = SqliteRow(put, PeerKey(0x20, e + 1), row.data(), row.size());
  }
  ok = ok && SqliteCommit(s);
  SqliteClose(s);
  return ok || Failed("SQLite", "the bind file could not be made");
}

// The same steps: opened, the options row written, the reference rows walked
// once with each row naming a renamed file rewritten, committed, closed.
bool SqliteBindFile(const std::string& path, uint32_t budgetKB, const BindJob& job) {
  sqlite3* db = nullptr;
  sqlite3_stmt *put = nullptr, *walk = nullptr, *update = nullptr;
  std::string pragmas = SqliteDurability() + "PRAGMA cache_size=-" +
                        std::to_string(budgetKB) + "; BEGIN;";
  bool ok = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
            sqlite3_exec(db, pragmas.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK &&
            sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO kv VALUES(?1, ?2)", -1, &put, nullptr) ==
                SQLITE_OK &&
            sqlite3_prepare_v2(db, "SELECT k, v FROM kv WHERE k >= ?1 AND k < ?2", -1, &walk,
                               nullptr) == SQLITE_OK &&
            sqlite3_prepare_v2(db, "UPDATE kv SET v = ?2 WHERE k = ?1", -1, &update, nullptr) ==
                SQLITE_OK;
  ok = ok && SqliteRow(put, kPeerOptionsKey, &job.options.reserved1, kOptionsBlockSize - 1);
  uint32_t rewritten = 0;
  std::vector<PeerRename> renames = PeerRenames(job);
  BindKey(walk, 1, kPeerReferencesFrom);
  BindKey(walk, 2, kPeerReferencesTo);
  int rc = SQLITE_DONE;
  while (ok && (rc = sqlite3_step(walk)) == SQLITE_ROW) {
    std::string row;
    int r = PeerRewrite((const uint8_t*)sqlite3_column_blob(walk, 1), (size_t)sqlite3_column_bytes(walk, 1),
                        renames, &row);
    ok = r >= 0;
    if (r <= 0) continue;
    ok = SqliteRow(update, ColumnKey(walk, 0), row.data(), row.size());
    ++rewritten;
  }
  ok = ok && rc == SQLITE_DONE;
  sqlite3_reset(walk);
  sqlite3_finalize(put);
  sqlite3_finalize(walk);
  sqlite3_finalize(update);
  ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  if (!ok) return Failed("SQLite", "the bind failed");
  return rewritten == kBindReferences ||
         Failed("SQLite", std::to_string(rewritten) + " references rewritten");
}

bool SqliteCheckBindFile(const std::string& path, uint32_t budgetKB, const BindJob& job) {
  Store* s = SqliteOpen(path, budgetKB);
  if (!s) return Failed("SQLite", "the bound file would not open");
  SqliteStore* q = reinterpret_cast<SqliteStore*>(s);
  sqlite3_stmt* walk = nullptr;
  bool ok = sqlite3_prepare_v2(q->db, "SELECT k, v FROM kv WHERE k >= ?1 AND k < ?2", -1, &walk,
                               nullptr) == SQLITE_OK;
  uint8_t key[kKeySize], options[kOptionsBlockSize - 1];
  PeerKeyBytes(kPeerOptionsKey, key);
  BindKeyBytes(q->select, 1, key);
  ok = ok && sqlite3_step(q->select) == SQLITE_ROW &&
       sqlite3_column_bytes(q->select, 0) == (int)sizeof options;
  if (ok) memcpy(options, sqlite3_column_blob(q->select, 0), sizeof options);
  sqlite3_reset(q->select);
  if (!ok || memcmp(options, &job.options.reserved1, sizeof options) != 0) {
    ok = Failed("SQLite", "the options row is not the job's");
  }
  uint32_t e = 0;
  BindKey(walk, 1, kPeerReferencesFrom);
  BindKey(walk, 2, kPeerReferencesTo);
  while (ok && sqlite3_step(walk) == SQLITE_ROW) {
    uint8_t bound[256];
    BoundName(job, e, bound);
    std::string want = PeerReference(Text(bound), true);
    if (ColumnKey(walk, 0) != PeerKey(0x20, e + 1) ||
        sqlite3_column_bytes(walk, 1) != (int)want.size() ||
        memcmp(sqlite3_column_blob(walk, 1), want.data(), want.size()) != 0) {
      ok = Failed("SQLite", "reference " + std::to_string(e) + " was not rewritten");
    }
    ++e;
  }
  ok = ok && (e == kBindReferences || Failed("SQLite", "the reference rows lost or gained rows"));
  sqlite3_finalize(walk);
  SqliteClose(s);
  return ok;
}

bool NoStart(uint32_t) { return true; }
void NoStop() {}

// The open of the open/close workload: no pragmas, one statement.
int SqliteOpenGetClose(const std::string& path, uint32_t, const uint8_t* key, uint8_t* value) {
  sqlite3* db = nullptr;
  sqlite3_stmt* select = nullptr;
  int result = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "SELECT v FROM kv WHERE k = ?1", -1, &select, nullptr) == SQLITE_OK) {
    BindKeyBytes(select, 1, key);
    int rc = sqlite3_step(select);
    result = rc == SQLITE_DONE ? 0 : -1;
    if (rc == SQLITE_ROW && sqlite3_column_bytes(select, 0) == kValueSize) {
      memcpy(value, sqlite3_column_blob(select, 0), kValueSize);
      result = 1;
    }
  }
  sqlite3_finalize(select);
  sqlite3_close(db);
  return result;
}

const EngineOps kSqlite = {"SQLite",           SqliteStartInteger, NoStop,           SqliteCreate,
                           SqliteOpen,         SqlitePut,          SqliteGet,        SqliteScanStart,
                           SqliteScanNext,     SqliteDeleteGroup,  SqliteCommit,     SqliteClose,
                           SqliteMakeBindFile, SqliteBindFile,     SqliteCheckBindFile,
                           SqliteOpenGetClose};
const EngineOps kSqliteBlob = {"SQLite-blob",      SqliteStartBlob,   NoStop,           SqliteCreate,
                               SqliteOpen,         SqlitePut,         SqliteGet,        SqliteScanStart,
                               SqliteScanNext,     SqliteDeleteGroup, SqliteCommit,     SqliteClose,
                               SqliteMakeBindFile, SqliteBindFile,    SqliteCheckBindFile,
                               SqliteOpenGetClose};

// ---- LMDB -----------------------------------------------------------------------
struct LmdbStore {
  MDB_env* env = nullptr;
  MDB_txn* txn = nullptr;
  MDB_dbi dbi = 0;
  MDB_cursor* scan = nullptr;
  bool scanFirst = false;
};

void LmdbClose(Store* s) {
  LmdbStore* l = reinterpret_cast<LmdbStore*>(s);
  if (l->scan) mdb_cursor_close(l->scan);
  if (l->txn) mdb_txn_commit(l->txn);
  if (l->env) mdb_env_close(l->env);
  delete l;
}

Store* LmdbOpenOrCreate(const std::string& path, uint32_t, bool create) {
  LmdbStore* l = new LmdbStore;
  if (create) {
    unlink(path.c_str());
    unlink((path + "-lock").c_str());
  }
  bool ok = mdb_env_create(&l->env) == 0 &&
            mdb_env_set_mapsize(l->env, (size_t)4 << 30) == 0 &&
            mdb_env_open(l->env, path.c_str(),
                         MDB_NOSUBDIR | (gSynced ? 0 : MDB_NOSYNC | MDB_NOMETASYNC), 0644) == 0 &&
            mdb_txn_begin(l->env, nullptr, 0, &l->txn) == 0 &&
            mdb_dbi_open(l->txn, nullptr, 0, &l->dbi) == 0;
  if (!ok) {
    LmdbClose(reinterpret_cast<Store*>(l));
    return nullptr;
  }
  return reinterpret_cast<Store*>(l);
}
Store* LmdbCreate(const std::string& path, uint32_t budgetKB) { return LmdbOpenOrCreate(path, budgetKB, true); }
Store* LmdbOpen(const std::string& path, uint32_t budgetKB) { return LmdbOpenOrCreate(path, budgetKB, false); }

bool LmdbPut(Store* s, uint32_t, const uint8_t* key, const uint8_t* value) {
  LmdbStore* l = reinterpret_cast<LmdbStore*>(s);
  MDB_val k = {kKeySize, const_cast<uint8_t*>(key)};
  MDB_val v = {kValueSize, const_cast<uint8_t*>(value)};
  return mdb_put(l->txn, l->dbi, &k, &v, 0) == 0;
}

int LmdbGet(Store* s, uint32_t, const uint8_t* key, uint8_t* value) {
  LmdbStore* l = reinterpret_cast<LmdbStore*>(s);
  MDB_val k = {kKeySize, const_cast<uint8_t*>(key)};
  MDB_val v;
  int rc = mdb_get(l->txn, l->dbi, &k, &v);
  if (rc == MDB_NOTFOUND) return 0;
  if (rc != 0 || v.mv_size != kValueSize) return -1;
  memcpy(value, v.mv_data, kValueSize);
  return 1;
}

bool LmdbScanStart(Store* s, uint32_t) {
  LmdbStore* l = reinterpret_cast<LmdbStore*>(s);
  if (l->scan) mdb_cursor_close(l->scan);
  l->scan = nullptr;
  l->scanFirst = true;
  return mdb_cursor_open(l->txn, l->dbi, &l->scan) == 0;
}

int LmdbScanNext(Store* s, uint8_t* key, uint8_t* value) {
  LmdbStore* l = reinterpret_cast<LmdbStore*>(s);
  MDB_val k, v;
  int rc = mdb_cursor_get(l->scan, &k, &v, l->scanFirst ? MDB_FIRST : MDB_NEXT);
  l->scanFirst = false;
  if (rc == MDB_NOTFOUND) return 0;
  if (rc != 0 || k.mv_size != kKeySize || v.mv_size != kValueSize) return -1;
  memcpy(key, k.mv_data, kKeySize);
  memcpy(value, v.mv_data, kValueSize);
  return 1;
}

bool LmdbDeleteGroup(Store* s, uint32_t, const uint8_t* from, const uint8_t* to) {
  LmdbStore* l = reinterpret_cast<LmdbStore*>(s);
  MDB_cursor* c;
  if (mdb_cursor_open(l->txn, l->dbi, &c) != 0) return false;
  MDB_val k = {kKeySize, const_cast<uint8_t*>(from)}, v;
  int rc = mdb_cursor_get(c, &k, &v, MDB_SET_RANGE);
  while (rc == 0 && memcmp(k.mv_data, to, kKeySize) < 0) {
    if (mdb_cursor_del(c, 0) != 0) break;
    rc = mdb_cursor_get(c, &k, &v, MDB_GET_CURRENT);
  }
  mdb_cursor_close(c);
  return rc == 0 || rc == MDB_NOTFOUND || rc == EINVAL;
}

bool LmdbCommit(Store* s) {
  LmdbStore* l = reinterpret_cast<LmdbStore*>(s);
  if (l->scan) mdb_cursor_close(l->scan);
  l->scan = nullptr;
  int rc = mdb_txn_commit(l->txn);
  l->txn = nullptr;
  return rc == 0 && mdb_txn_begin(l->env, nullptr, 0, &l->txn) == 0;
}

bool LmdbRow(MDB_txn* txn, MDB_dbi dbi, uint64_t key, const void* value, size_t size) {
  uint8_t k[kKeySize];
  PeerKeyBytes(key, k);
  MDB_val kv = {kKeySize, k}, vv = {size, const_cast<void*>(value)};
  return mdb_put(txn, dbi, &kv, &vv, 0) == 0;
}

bool LmdbMakeBindFile(const std::string& path, uint32_t budgetKB) {
  Store* s = LmdbCreate(path, budgetKB);
  if (!s) return Failed("LMDB", "the bind file could not be made");
  LmdbStore* l = reinterpret_cast<LmdbStore*>(s);
  std::vector<uint32_t> order = Permutation(kBindGroupRecords, 3);
  uint8_t value[kValueSize];
  bool ok = true;
  for (uint32_t g = 0; ok && g < kBindGroups; ++g) {
    for (uint32_t i : order) {
      ValueBytes(i, value);
      ok = LmdbRow(l->txn, l->dbi, PeerKey((uint8_t)(0x10 + g), i), value, kValueSize);
      if (!ok) break;
    }
  }
  for (uint32_t e = 0; ok && e < kBindReferences; ++e) {
    std::string row = PeerReference(BindReference(e).name, false);
    ok = LmdbRow(l->txn, l->dbi, PeerKey(0x20, e + 1), row.data(), row.size());
  }
  ok = ok && LmdbCommit(s);
  LmdbClose(s);
  return ok || Failed("LMDB", "the bind file could not be made");
}

// One walk of the reference rows with one cursor, each row naming a renamed
// file rewritten where it stands; their number added to *rewritten.
bool LmdbWalkReferences(MDB_txn* txn, MDB_dbi dbi, const std::vector<PeerRename>& renames,
                        uint32_t* rewritten) {
  MDB_cursor* c;
  if (mdb_cursor_open(txn, dbi, &c) != 0) return false;
  uint8_t from[kKeySize], to[kKeySize];
  PeerKeyBytes(kPeerReferencesFrom, from);
  PeerKeyBytes(kPeerReferencesTo, to);
  MDB_val k = {kKeySize, from}, v;
  int rc = mdb_cursor_get(c, &k, &v, MDB_SET_RANGE);
  bool ok = true;
  while (ok && rc == 0 && memcmp(k.mv_data, to, kKeySize) < 0) {
    std::string row;
    int r = PeerRewrite((const uint8_t*)v.mv_data, v.mv_size, renames, &row);
    ok = r >= 0;
    if (r > 0) {
      // The key as read lies in the page the put changes.
      uint8_t at[kKeySize];
      memcpy(at, k.mv_data, kKeySize);
      k = {kKeySize, at};
      MDB_val w = {row.size(), &row[0]};
      ok = mdb_cursor_put(c, &k, &w, MDB_CURRENT) == 0;
      ++*rewritten;
    }
    if (ok) rc = mdb_cursor_get(c, &k, &v, MDB_NEXT);
  }
  mdb_cursor_close(c);
  return ok && (rc == 0 || rc == MDB_NOTFOUND);
}

bool LmdbBindFile(const std::string& path, uint32_t budgetKB, const BindJob& job) {
  Store* s = LmdbOpen(path, budgetKB);
  if (!s) return Failed("LMDB", "the bind file would not open");
  LmdbStore* l = reinterpret_cast<LmdbStore*>(s);
  bool ok = LmdbRow(l->txn, l->dbi, kPeerOptionsKey, &job.options.reserved1, kOptionsBlockSize - 1);
  uint32_t rewritten = 0;
  ok = ok && LmdbWalkReferences(l->txn, l->dbi, PeerRenames(job), &rewritten);
  if (!ok) {
    mdb_txn_abort(l->txn);
    l->txn = nullptr;
  }
  LmdbClose(s);  // commits
  if (!ok) return Failed("LMDB", "the bind failed");
  return rewritten == kBindReferences ||
         Failed("LMDB", std::to_string(rewritten) + " references rewritten");
}

bool LmdbCheckBindFile(const std::string& path, uint32_t budgetKB, const BindJob& job) {
  Store* s = LmdbOpen(path, budgetKB);
  if (!s) return Failed("LMDB", "the bound file would not open");
  LmdbStore* l = reinterpret_cast<LmdbStore*>(s);
  uint8_t key[kKeySize];
  PeerKeyBytes(kPeerOptionsKey, key);
  MDB_val k = {kKeySize, key}, v;
  bool ok = mdb_get(l->txn, l->dbi, &k, &v) == 0 && v.mv_size == kOptionsBlockSize - 1 &&
            memcmp(v.mv_data, &job.options.reserved1, v.mv_size) == 0;
  if (!ok) Failed("LMDB", "the options row is not the job's");
  MDB_cursor* c = nullptr;
  ok = ok && mdb_cursor_open(l->txn, l->dbi, &c) == 0;
  uint8_t to[kKeySize];
  PeerKeyBytes(kPeerReferencesFrom, key);
  PeerKeyBytes(kPeerReferencesTo, to);
  k = {kKeySize, key};
  int rc = ok ? mdb_cursor_get(c, &k, &v, MDB_SET_RANGE) : MDB_NOTFOUND;
  uint32_t e = 0;
  for (; ok && rc == 0 && memcmp(k.mv_data, to, kKeySize) < 0; ++e) {
    uint8_t bound[256], want[kKeySize];
    BoundName(job, e, bound);
    std::string row = PeerReference(Text(bound), true);
    PeerKeyBytes(PeerKey(0x20, e + 1), want);
    if (memcmp(k.mv_data, want, kKeySize) != 0 || v.mv_size != row.size() ||
        memcmp(v.mv_data, row.data(), row.size()) != 0) {
      ok = Failed("LMDB", "reference " + std::to_string(e) + " was not rewritten");
    }
    rc = mdb_cursor_get(c, &k, &v, MDB_NEXT);
  }
  ok = ok && (e == kBindReferences || Failed("LMDB", "the reference rows lost or gained rows"));
  if (c) mdb_cursor_close(c);
  LmdbClose(s);
  return ok;
}

const EngineOps kLmdb = {"LMDB",           NoStart,         NoStop,        LmdbCreate,
                         LmdbOpen,         LmdbPut,         LmdbGet,       LmdbScanStart,
                         LmdbScanNext,     LmdbDeleteGroup, LmdbCommit,    LmdbClose,
                         LmdbMakeBindFile, LmdbBindFile,    LmdbCheckBindFile, nullptr};

const EngineOps* const kEngines[] = {&kKorv, &kSqlite, &kSqliteBlob, &kLmdb};
enum { kEngineCount = 4 };

// ---- Workloads ------------------------------------------------------------------
double Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

struct Cell {
  uint32_t count;
  uint32_t budgetKB;
  std::string dir;
  const std::vector<uint32_t>* insertOrder;  // a permutation of 0 .. count - 1
  const std::vector<uint32_t>* lookupOrder;  // another
  const BindJob* job;                        // the bind workload's solution
};

bool Fail(const EngineOps& e, const char* what, uint32_t i) {
  return Failed(e.name, std::string(what) + " at record " + std::to_string(i));
}

bool InsertAll(const EngineOps& e, Store* s, const std::vector<uint32_t>* order, uint32_t count,
               uint32_t group) {
  uint8_t key[kKeySize], value[kValueSize];
  for (uint32_t n = 0; n < count; ++n) {
    uint32_t i = order ? (*order)[n] : n;
    KeyBytes(i, key);
    ValueBytes(i, value);
    if (!e.put(s, group, key, value)) return Fail(e, "put failed", i);
  }
  return e.commit(s) || Fail(e, "commit failed", count);
}

// Scans one table (a KORV group, or everything for the others) and checks
// that it holds exactly the records [first, end) in key order, skipping
// [skipFrom, skipTo).
bool ScanChecks(const EngineOps& e, Store* s, uint32_t group, uint32_t count, uint32_t first,
                uint32_t end, uint32_t skipFrom, uint32_t skipTo) {
  if (!e.scanStart(s, group)) return Fail(e, "scan would not start", first);
  uint8_t key[kKeySize], value[kValueSize], expected[kValueSize];
  uint32_t want = first;
  for (;;) {
    if (want >= skipFrom && want < skipTo) want = skipTo;
    int r = e.scanNext(s, key, value);
    if (r < 0) return Fail(e, "scan failed", want);
    if (r == 0) break;
    if (want >= end) return Fail(e, "scan delivered too many records", want);
    uint32_t i;
    if (!IndexOfKey(key, count, &i) || i != want) return Fail(e, "scan delivered a wrong key", want);
    ValueBytes(i, expected);
    if (memcmp(value, expected, kValueSize) != 0) return Fail(e, "scan delivered a wrong value", i);
    ++want;
  }
  return want >= end || Fail(e, "scan ended early", want);
}

bool ScanAll(const EngineOps& e, Store* s, uint32_t count) { return ScanChecks(e, s, 0, count, 0, count, count, count); }

bool LookupAll(const EngineOps& e, Store* s, const std::vector<uint32_t>& order) {
  uint8_t key[kKeySize], value[kValueSize], expected[kValueSize];
  for (uint32_t i : order) {
    KeyBytes(i, key);
    if (e.get(s, 0, key, value) != 1) return Fail(e, "a stored key was not found", i);
    ValueBytes(i, expected);
    if (memcmp(value, expected, kValueSize) != 0) return Fail(e, "a wrong value was found", i);
  }
  // A key between stored ones is not there.
  uint64_t k = KeyNumber(order[0]) + 1;
  for (int b = 7; b >= 0; --b, k >>= 8) key[b] = (uint8_t)k;
  return e.get(s, 0, key, value) == 0 || Fail(e, "an absent key was found", order[0]);
}

enum Workload { kSeqInsert, kRandInsert, kLookup, kScan, kDelete, kOpenClose, kBind, kWorkloads };
const char* const kWorkloadNames[kWorkloads] = {
    "sequential insert", "random insert",     "point lookup",
    "full scan",         "delete 1/16 (sub-level / key range)", "open, get one, close (one cycle)",
    "bind one file (one cycle)"};

// The bind workload: the file made once, then each cycle a fresh copy of it
// bound; seconds per cycle, or -1.
double BindCycles(const EngineOps& e, const Cell& c, const std::string& base, uint64_t* bytes) {
  std::string solution = base + "-solution", bound = base + "-bound";
  if (!e.makeBindFile(solution, c.budgetKB)) return -1;
  std::error_code error;
  *bytes = std::filesystem::file_size(solution, error);
  if (error || *bytes < kBindMinBytes || *bytes > kBindMaxBytes) {
    Failed(e.name, "the bind file holds " + std::to_string(*bytes) + " bytes, not 2 to 5 MB");
    return -1;
  }
  double seconds = 0;
  for (int cycle = 0; cycle < kBindCycles; ++cycle) {
    auto overwrite = std::filesystem::copy_options::overwrite_existing;
    if (!std::filesystem::copy_file(solution, bound, overwrite, error)) {
      Failed(e.name, "the bind file could not be copied");
      return -1;
    }
    double t = Now();
    if (!e.bindFile(bound, c.budgetKB, *c.job)) return -1;
    seconds += Now() - t;
  }
  return e.checkBindFile(bound, c.budgetKB, *c.job) ? seconds / (double)kBindCycles : -1;
}

// Runs every workload of a cell on one engine; seconds per workload, or a
// negative number when the engine failed it (gFailure says why).
void RunEngine(const EngineOps& e, const Cell& c, double* seconds, uint64_t* bindBytes) {
  for (int w = 0; w < kWorkloads; ++w) seconds[w] = -1;
  if (!e.start(c.budgetKB)) {
    Fail(e, "the engine would not start", 0);
    return;
  }
  std::string base = c.dir + e.name;
  const uint32_t n = c.count;

  // Sequential insert, checked by a scan afterwards.
  if (Store* s = e.create(base + "-seq", c.budgetKB)) {
    double t = Now();
    bool ok = InsertAll(e, s, nullptr, n, 0);
    double elapsed = Now() - t;
    if (ok && ScanAll(e, s, n)) seconds[kSeqInsert] = elapsed;
    e.close(s);
  }

  // Random insert, then lookups in another order and a full scan of the same file.
  if (Store* s = e.create(base + "-rand", c.budgetKB)) {
    double t = Now();
    bool ok = InsertAll(e, s, c.insertOrder, n, 0);
    double inserting = Now() - t;
    if (ok) {
      t = Now();
      ok = LookupAll(e, s, *c.lookupOrder);  // checks the insertion too
      seconds[kLookup] = ok ? Now() - t : -1;
      if (ok) seconds[kRandInsert] = inserting;
    }
    if (ok) {
      t = Now();
      ok = ScanAll(e, s, n);
      seconds[kScan] = ok ? Now() - t : -1;
    }
    e.close(s);
  }

  // Opening and closing the file just built, with one lookup each time.
  {
    uint8_t key[kKeySize], value[kValueSize];
    bool ok = seconds[kScan] >= 0;
    double t = Now();
    for (int cycle = 0; ok && cycle < kOpenCloseCycles; ++cycle) {
      uint32_t i = (*c.lookupOrder)[cycle % n];
      KeyBytes(i, key);
      if (e.openGetClose) {
        if (e.openGetClose(base + "-rand", c.budgetKB, key, value) != 1) ok = Fail(e, "lookup after open failed", i);
        continue;
      }
      Store* s = e.open(base + "-rand", c.budgetKB);
      if (!s) {
        ok = Fail(e, "open failed", 0);
        break;
      }
      if (e.get(s, 0, key, value) != 1) ok = Fail(e, "lookup after open failed", i);
      e.close(s);
    }
    if (ok) seconds[kOpenClose] = (Now() - t) / (double)kOpenCloseCycles;
  }

  // Deleting a sixteenth of the keys: one of sixteen groups.
  if (Store* s = e.create(base + "-groups", c.budgetKB)) {
    bool ok = true;
    for (uint32_t g = 0; ok && g < kGroups; ++g) {
      uint32_t from = GroupStart(g, n), to = GroupStart(g + 1, n);
      std::vector<uint32_t> order;
      for (uint32_t i = from; i < to; ++i) order.push_back(i);
      uint8_t key[kKeySize], value[kValueSize];
      for (uint32_t i : order) {
        KeyBytes(i, key);
        ValueBytes(i, value);
        if (!e.put(s, 1 + g, key, value)) {
          ok = Fail(e, "put failed", i);
          break;
        }
      }
    }
    ok = ok && (e.commit(s) || Fail(e, "commit failed", 0));
    uint32_t from = GroupStart(kDeletedGroup, n), to = GroupStart(kDeletedGroup + 1, n);
    uint8_t first[kKeySize], end[kKeySize];
    KeyBytes(from, first);
    KeyBytes(to, end);
    double t = Now();
    ok = ok && (e.deleteGroup(s, 1 + kDeletedGroup, first, end) || Fail(e, "delete failed", from));
    ok = ok && (e.commit(s) || Fail(e, "commit failed", from));
    double elapsed = Now() - t;
    if (ok) {
      if (&e == &kKorv) {
        for (uint32_t g = 0; ok && g < kGroups; ++g) {
          if (g == kDeletedGroup) {
            ok = !e.scanStart(s, 1 + g) || Fail(e, "the deleted sub-level is still there", from);
          } else {
            ok = ScanChecks(e, s, 1 + g, n, GroupStart(g, n), GroupStart(g + 1, n), n, n);
          }
        }
      } else {
        ok = ScanChecks(e, s, 0, n, 0, n, from, to);
      }
    }
    if (ok) seconds[kDelete] = elapsed;
    e.close(s);
  }

  seconds[kBind] = BindCycles(e, c, base, bindBytes);
  e.stop();
}

std::vector<uint32_t> ParseList(const char* text) {
  std::vector<uint32_t> out;
  for (const char* p = text; *p;) {
    char* end;
    unsigned long v = strtoul(p, &end, 10);
    if (end == p || v == 0 || v > 100000000ul) return {};
    out.push_back((uint32_t)v);
    p = *end == ',' ? end + 1 : end;
    if (*end && *end != ',') return {};
  }
  return out;
}

std::string Milliseconds(double s) {
  char text[32];
  if (s < 0) return "failed";
  snprintf(text, sizeof text, "%.3f", s * 1000);
  return text;
}

// ---- The bind's cost in its references -----------------------------------------
// A solution of kScalingFiles KORV files bound by the binder's own driver
// (RunBind: the preflight, each file opened, given the options record, its
// reference table walked for every renamed file, closed and renamed, and
// the seven runtime files written), in a folder made afresh outside the
// timed part. With `all`, every file's table names every file of the
// solution; else each names one other file. Seconds, or -1.
enum { kScalingFiles = 40 };

double BindSolutionOnce(const std::string& folder, bool all) {
  std::error_code error;
  std::filesystem::remove_all(folder, error);
  std::filesystem::create_directories(folder, error);
  std::vector<std::string> entries;
  for (int f = 0; f < kScalingFiles; ++f) {
    char name[16];
    snprintf(name, sizeof name, "F%02d.qb3", f);
    entries.push_back(std::string(name) + "\t" + folder + name);
  }
  std::vector<const char*> texts;
  for (const std::string& e : entries) texts.push_back(e.c_str());
  BindJob job;
  if (BuildBindJob(texts.data(), kScalingFiles, 0, "Bench Solution", "USR", "bench key", 0, &job) != kBindJobOk) {
    return Failed("KORV", "the solution's bind job could not be built"), -1;
  }
  for (int i = 0; i < job.fileCount; ++i) {
    std::vector<SampleReference> references;
    for (int j = 0; j < job.fileCount; ++j) {
      if (!all && j != (i + 1) % job.fileCount) continue;
      references.push_back({std::string(1, (char)(j + 1)), Text(job.files[j].name)});
    }
    FileSpec spec = job.files[i];
    if (WriteReferenceFile(&spec, references) != 0) {
      FreeBindJob(&job);
      return Failed("KORV", "a solution file could not be made"), -1;
    }
  }
  gKorvRewritten = gKorvFailedSteps = 0;
  double t = Now();
  BindResult result = RunBind(&job, nullptr);
  double elapsed = Now() - t;
  FreeBindJob(&job);
  uint32_t expected = all ? (uint32_t)(kScalingFiles * kScalingFiles) : (uint32_t)kScalingFiles;
  if (result != kBindDone || gKorvFailedSteps != 0 || gKorvRewritten != expected) {
    return Failed("KORV", "the solution bind rewrote " + std::to_string(gKorvRewritten) + " references"), -1;
  }
  return elapsed;
}

double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// The two binds run back to back, `runs` times; prints their medians and the
// median of their ratios. False on a failure.
bool BindScaling(const std::string& base, int runs) {
  std::string folder = base + "solution/";
  std::vector<double> allTimes, oneTimes, ratios;
  InstallRuntimeImageSource(EmbeddedRuntimeImages());
  bool ok = KorvStart(32);
  for (int r = 0; ok && r < runs; ++r) {
    double all = BindSolutionOnce(folder, true);
    double one = BindSolutionOnce(folder, false);
    ok = all >= 0 && one > 0;
    if (!ok) break;
    allTimes.push_back(all);
    oneTimes.push_back(one);
    ratios.push_back(all / one);
  }
  KorvStop();
  if (!ok) return false;
  printf("\nBind of a solution of %d KORV files (32 KB cache), each file's table naming all %d /\n"
         "naming one: %.3f ms / %.3f ms, ratio %.2f\n",
         kScalingFiles, kScalingFiles, Median(allTimes) * 1000, Median(oneTimes) * 1000, Median(ratios));
  return true;
}

int Usage() {
  fprintf(stderr,
          "usage: korv_peer_bench [--sizes N,...] [--budgets KB,...] [--runs R] [--markdown]\n"
          "                       [--durability unsynced,synced]\n"
          "                       [--engine KORV|SQLite|SQLite-blob|LMDB]  (one engine alone, for profiles)\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<uint32_t> sizes = {100000, 1000000};
  std::vector<uint32_t> budgets = {32, 16384};
  int runs = 3;
  bool markdown = false;
  std::string only;
  std::vector<bool> durabilities = {false, true};
  for (int a = 1; a < argc; ++a) {
    std::string arg = argv[a];
    if (arg == "--markdown") {
      markdown = true;
    } else if (a + 1 < argc && arg == "--engine") {
      only = argv[++a];
    } else if (a + 1 < argc && arg == "--sizes") {
      sizes = ParseList(argv[++a]);
    } else if (a + 1 < argc && arg == "--budgets") {
      budgets = ParseList(argv[++a]);
    } else if (a + 1 < argc && arg == "--runs") {
      runs = atoi(argv[++a]);
    } else if (a + 1 < argc && arg == "--durability") {
      durabilities.clear();
      std::string list = argv[++a];
      for (size_t at = 0; at <= list.size();) {
        size_t comma = list.find(',', at);
        std::string one = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        if (one != "synced" && one != "unsynced") return Usage();
        durabilities.push_back(one == "synced");
        if (comma == std::string::npos) break;
        at = comma + 1;
      }
    } else {
      return Usage();
    }
  }
  if (sizes.empty() || budgets.empty() || runs < 1) return Usage();
  for (uint32_t& b : budgets) b = std::min<uint32_t>(std::max<uint32_t>(b, 16), 16384);

  int major, minor, patch;
  mdb_version(&major, &minor, &patch);
  printf("KORV against SQLite %s and LMDB %d.%d.%d; %ld cores; medians of %d runs.\n",
         sqlite3_libversion(), major, minor, patch, sysconf(_SC_NPROCESSORS_ONLN), runs);
  printf("Milliseconds per workload (the open/close and bind rows: per cycle).\n"
         "A ratio below 1 means KORV is faster. SQLite: INTEGER PRIMARY KEY; SQL-blob: the\n"
         "key bytes as a BLOB primary key, WITHOUT ROWID. LMDB maps its file and has no budget.\n");
  qbtest::ScratchDir dir;
  // The bind workload's solution: its files need not exist, only their names
  // matter to the file being bound.
  std::vector<std::string> entries;
  for (const char* name : kBindFileNames) {
    entries.push_back(std::string(name) + "\t" + dir.path() + name);
  }
  const char* entryTexts[kBindFiles];
  for (int f = 0; f < kBindFiles; ++f) entryTexts[f] = entries[f].c_str();
  BindJob job;
  if (BuildBindJob(entryTexts, kBindFiles, 0, "Bench Solution", "USR", "bench key", 0, &job) !=
      kBindJobOk) {
    fprintf(stderr, "korv_peer_bench: the bind job could not be built\n");
    return 1;
  }
  bool failed = false;
  for (bool synced : durabilities) {
  gSynced = synced;
  printf("\n== %s\n", synced ? "Synced: SQLite journal_mode=DELETE, synchronous=FULL; LMDB as it comes; KORV's "
                                 "journal and commits synced"
                              : "Unsynced: SQLite without journal or syncs; LMDB with MDB_NOSYNC; KORV's "
                                "journal kept, nothing synced");
  for (uint32_t count : sizes) {
    std::vector<uint32_t> insertOrder = Permutation(count, 1);
    std::vector<uint32_t> lookupOrder = Permutation(count, 2);
    for (uint32_t budget : budgets) {
      Cell cell = {count, budget, dir.path(), &insertOrder, &lookupOrder, &job};
      uint64_t bindBytes[kEngineCount] = {};
      // seconds[e][w][r]: engine e, workload w, run r; each run takes every
      // engine in turn, so a run's engines are a pair run back to back.
      std::vector<double> seconds[kEngineCount][kWorkloads];
      for (int r = 0; r < runs; ++r) {
        for (int e = 0; e < kEngineCount; ++e) {
          double run[kWorkloads];
          for (double& t : run) t = -1;
          if (only.empty() || only == kEngines[e]->name) {
            gFailure.clear();
            RunEngine(*kEngines[e], cell, run, &bindBytes[e]);
            if (!gFailure.empty()) {
              fprintf(stderr, "FAILED (%u records, %u KB): %s\n", count, budget, gFailure.c_str());
              failed = true;
            }
          }
          for (int w = 0; w < kWorkloads; ++w) seconds[e][w].push_back(run[w]);
        }
      }
      // A time: the median of the runs that succeeded; a ratio: the median
      // of the runs' ratios, each KORV's time over the peer's in that run.
      auto time = [&](int e, int w) {
        std::vector<double> ok;
        for (double t : seconds[e][w])
          if (t >= 0) ok.push_back(t);
        return Median(ok);
      };
      auto ratio = [&](int e, int w) -> std::string {
        std::vector<double> r;
        for (int k = 0; k < runs; ++k) {
          if (seconds[0][w][k] >= 0 && seconds[e][w][k] > 0) r.push_back(seconds[0][w][k] / seconds[e][w][k]);
        }
        if (r.empty()) return "-";
        char text[32];
        snprintf(text, sizeof text, "%.2f", Median(r));
        return text;
      };
      printf("\n%u records, cache budget %u KB\n", count, budget);
      const char* format = markdown ? "| %-36s | %8s | %8s | %8s | %8s | %7s | %7s | %7s |\n"
                                    : "%-38s %8s %8s %8s %8s %7s %7s %7s\n";
      printf(format, "workload", "KORV", "SQLite", "SQL-blob", "LMDB", "K/SQL", "K/blob", "K/LMDB");
      if (markdown) printf("|---|---:|---:|---:|---:|---:|---:|---:|\n");
      for (int w = 0; w < kWorkloads; ++w) {
        printf(format, kWorkloadNames[w], Milliseconds(time(0, w)).c_str(), Milliseconds(time(1, w)).c_str(),
               Milliseconds(time(2, w)).c_str(), Milliseconds(time(3, w)).c_str(), ratio(1, w).c_str(),
               ratio(2, w).c_str(), ratio(3, w).c_str());
      }
      printf("The bound file (%d references):", (int)kBindReferences);
      for (int e = 0; e < kEngineCount; ++e) {
        if (bindBytes[e] != 0) printf(" %s %.1f MB", kEngines[e]->name, (double)bindBytes[e] / (1 << 20));
      }
      printf(".\n");
      fflush(stdout);
    }
  }
  if ((only.empty() || only == "KORV") && !BindScaling(dir.path(), runs)) {
    fprintf(stderr, "FAILED (solution bind): %s\n", gFailure.c_str());
    failed = true;
  }
  }
  FreeBindJob(&job);
  return failed ? 1 : 0;
}
