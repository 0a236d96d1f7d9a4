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
// budget, LMDB without syncing and with no budget of its own (it maps the
// file). KORV keeps a table as a sub-level: [01] for the record workloads,
// sixteen sub-levels [10]..[1F] holding a sixteenth of the keys each for the
// delete workload, where the others delete the same keys as a key range.
//
//   korv_peer_bench [--sizes 100000,1000000] [--budgets 32,16384] [--runs N]
//                   [--markdown] [--engine NAME]
#include <lmdb.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "cache/cache.h"
#include "korv/korv.h"
#include "tests/support/scratch_dir.h"

namespace {

enum { kKeySize = 8, kValueSize = 40, kGroups = 16, kDeletedGroup = 5, kOpenCloseCycles = 200 };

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

bool KorvStart(uint32_t budgetKB) {
  gKorvBudgetKB = budgetKB;
  CacheHooks hooks = {};
  hooks.settingsLookup = KorvBudget;
  SetCacheHooks(&hooks);
  return InitCachePart1() && InitKORV(kKorvIdCount) && InitCachePart2();
}

void KorvStop() {
  DisposeKORV();
  DisposeCache();
  SetCacheHooks(nullptr);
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
  size_t slash = path.rfind('/');
  k->spec = qbtest::MakeSpec(path.substr(0, slash + 1), path.substr(slash + 1));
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
  FlushAllBlocks();  // written, not synced, as the others are told to do
  return FatalErrorNumber() == 0;
}

const EngineOps kKorv = {"KORV",  KorvStart, KorvStop, KorvCreate,      KorvOpen,   KorvPut,  KorvGet,
                         KorvScanStart, KorvScanNext, KorvDeleteGroup, KorvCommit, KorvClose};

// ---- SQLite ---------------------------------------------------------------------
struct SqliteStore {
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* select = nullptr;
  sqlite3_stmt* scan = nullptr;
  sqlite3_stmt* erase = nullptr;
};

int64_t SqlKey(const uint8_t* key) {
  uint64_t k = 0;
  for (int b = 0; b < kKeySize; ++b) k = (k << 8) | key[b];
  return (int64_t)k;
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
  std::string pragmas = "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA cache_size=-" +
                        std::to_string(budgetKB) + ";";
  if (create) pragmas += "CREATE TABLE kv(k INTEGER PRIMARY KEY, v BLOB NOT NULL);";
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
  sqlite3_bind_int64(q->insert, 1, SqlKey(key));
  sqlite3_bind_blob(q->insert, 2, value, kValueSize, SQLITE_STATIC);
  bool ok = sqlite3_step(q->insert) == SQLITE_DONE;
  sqlite3_reset(q->insert);
  return ok;
}

int SqliteGet(Store* s, uint32_t, const uint8_t* key, uint8_t* value) {
  SqliteStore* q = reinterpret_cast<SqliteStore*>(s);
  sqlite3_bind_int64(q->select, 1, SqlKey(key));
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
  uint64_t k = (uint64_t)sqlite3_column_int64(q->scan, 0);
  for (int b = 7; b >= 0; --b, k >>= 8) key[b] = (uint8_t)k;
  memcpy(value, sqlite3_column_blob(q->scan, 1), kValueSize);
  return 1;
}

bool SqliteDeleteGroup(Store* s, uint32_t, const uint8_t* from, const uint8_t* to) {
  SqliteStore* q = reinterpret_cast<SqliteStore*>(s);
  sqlite3_bind_int64(q->erase, 1, SqlKey(from));
  sqlite3_bind_int64(q->erase, 2, SqlKey(to));
  bool ok = sqlite3_step(q->erase) == SQLITE_DONE;
  sqlite3_reset(q->erase);
  return ok;
}

bool SqliteCommit(Store* s) {
  SqliteStore* q = reinterpret_cast<SqliteStore*>(s);
  sqlite3_reset(q->scan);  // an open read would keep the transaction
  return sqlite3_exec(q->db, "COMMIT; BEGIN;", nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool NoStart(uint32_t) { return true; }
void NoStop() {}

const EngineOps kSqlite = {"SQLite",  NoStart, NoStop,      SqliteCreate,   SqliteOpen,        SqlitePut,
                           SqliteGet,       SqliteScanStart, SqliteScanNext, SqliteDeleteGroup,
                           SqliteCommit,    SqliteClose};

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
            mdb_env_open(l->env, path.c_str(), MDB_NOSUBDIR | MDB_NOSYNC | MDB_NOMETASYNC, 0644) == 0 &&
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

const EngineOps kLmdb = {"LMDB",   NoStart, NoStop,    LmdbCreate,   LmdbOpen,        LmdbPut,    LmdbGet,
                         LmdbScanStart, LmdbScanNext, LmdbDeleteGroup, LmdbCommit, LmdbClose};

const EngineOps* const kEngines[] = {&kKorv, &kSqlite, &kLmdb};
enum { kEngineCount = 3 };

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
};

// Why a workload failed; empty when it did not.
std::string gFailure;

bool Fail(const EngineOps& e, const char* what, uint32_t i) {
  if (gFailure.empty()) gFailure = std::string(e.name) + ": " + what + " at record " + std::to_string(i);
  return false;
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

enum Workload { kSeqInsert, kRandInsert, kLookup, kScan, kDelete, kOpenClose, kWorkloads };
const char* const kWorkloadNames[kWorkloads] = {
    "sequential insert", "random insert",     "point lookup",
    "full scan",         "delete 1/16 (sub-level / key range)", "open, get one, close (one cycle)"};

// Runs every workload of a cell on one engine; seconds per workload, or a
// negative number when the engine failed it (gFailure says why).
void RunEngine(const EngineOps& e, const Cell& c, double* seconds) {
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
      Store* s = e.open(base + "-rand", c.budgetKB);
      if (!s) {
        ok = Fail(e, "open failed", 0);
        break;
      }
      uint32_t i = (*c.lookupOrder)[cycle % n];
      KeyBytes(i, key);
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
  e.stop();
}

std::vector<uint32_t> Permutation(uint32_t count, uint64_t seed) {
  std::vector<uint32_t> p(count);
  for (uint32_t i = 0; i < count; ++i) p[i] = i;
  std::mt19937_64 random(seed);
  std::shuffle(p.begin(), p.end(), random);
  return p;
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

std::string Ratio(double korv, double peer) {
  char text[32];
  if (korv < 0 || peer <= 0) return "-";
  snprintf(text, sizeof text, "%.2f", korv / peer);
  return text;
}

int Usage() {
  fprintf(stderr,
          "usage: korv_peer_bench [--sizes N,...] [--budgets KB,...] [--runs R] [--markdown]\n"
          "                       [--engine KORV|SQLite|LMDB]  (one engine alone, for profiles)\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<uint32_t> sizes = {100000, 1000000};
  std::vector<uint32_t> budgets = {32, 16384};
  int runs = 3;
  bool markdown = false;
  std::string only;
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
    } else {
      return Usage();
    }
  }
  if (sizes.empty() || budgets.empty() || runs < 1) return Usage();
  for (uint32_t& b : budgets) b = std::min<uint32_t>(std::max<uint32_t>(b, 16), 16384);

  int major, minor, patch;
  mdb_version(&major, &minor, &patch);
  printf("KORV against SQLite %s and LMDB %d.%d.%d; %ld cores; best of %d runs.\n",
         sqlite3_libversion(), major, minor, patch, sysconf(_SC_NPROCESSORS_ONLN), runs);
  printf("Milliseconds per workload (the open/close row: per cycle).\n"
         "A ratio below 1 means KORV is faster. LMDB maps its file and has no budget.\n");
  qbtest::ScratchDir dir;
  bool failed = false;
  for (uint32_t count : sizes) {
    std::vector<uint32_t> insertOrder = Permutation(count, 1);
    std::vector<uint32_t> lookupOrder = Permutation(count, 2);
    for (uint32_t budget : budgets) {
      Cell cell = {count, budget, dir.path(), &insertOrder, &lookupOrder};
      double best[kEngineCount][kWorkloads];
      for (auto& row : best)
        for (double& s : row) s = -1;
      for (int r = 0; r < runs; ++r) {
        for (int e = 0; e < kEngineCount; ++e) {
          if (!only.empty() && only != kEngines[e]->name) continue;
          double seconds[kWorkloads];
          gFailure.clear();
          RunEngine(*kEngines[e], cell, seconds);
          if (!gFailure.empty()) {
            fprintf(stderr, "FAILED (%u records, %u KB): %s\n", count, budget, gFailure.c_str());
            failed = true;
          }
          for (int w = 0; w < kWorkloads; ++w) {
            if (seconds[w] < 0) continue;
            if (best[e][w] < 0 || seconds[w] < best[e][w]) best[e][w] = seconds[w];
          }
        }
      }
      printf("\n%u records, cache budget %u KB\n", count, budget);
      const char* format = markdown ? "| %-36s | %8s | %8s | %8s | %11s | %9s |\n"
                                    : "%-38s %8s %8s %8s %12s %10s\n";
      printf(format, "workload", "KORV", "SQLite", "LMDB", "KORV/SQLite", "KORV/LMDB");
      if (markdown) printf("|---|---:|---:|---:|---:|---:|\n");
      for (int w = 0; w < kWorkloads; ++w) {
        printf(format, kWorkloadNames[w], Milliseconds(best[0][w]).c_str(),
               Milliseconds(best[1][w]).c_str(), Milliseconds(best[2][w]).c_str(), Ratio(best[0][w], best[1][w]).c_str(),
               Ratio(best[0][w], best[2][w]).c_str());
      }
      fflush(stdout);
    }
  }
  return failed ? 1 : 0;
}
