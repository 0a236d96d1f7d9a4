// Crashes at every point of a run: a run of units of change (puts, deletes,
// large records, a sub-level copy, a sub-level deletion, compression), each
// ended by a commit, is run once cleanly to learn the file's content after
// each commit and how many changes the file layer saw; then once for every
// change N, with the Nth change and all later ones dropped (a crash there;
// every other run tears the Nth write in half). The file is then opened as
// the next program would: it must be sound and hold the content of the last
// commit that finished before the crash, or of the one under way, never a
// mix.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "cache/journal.h"
#include "korv/records.h"
#include "osfile/osfile_faults.h"
#include "tests/korv/big_fixture.h"
#include "tests/korv/tree_model.h"

namespace qbtree {
namespace {

using Stream = std::vector<StreamItem>;

class CrashRun : public ::testing::Test {
 protected:
  void SetUp() override { spec_ = dir_.Spec("crash.db"); }
  void TearDown() override { Stop(); }

  bool Start() {
    ClearFatalError();
    gPoolKilobytes = 16;  // the smallest pool: blocks are evicted in the middle of units
    CacheHooks pool = {PoolSetting, nullptr, nullptr, nullptr};
    SetCacheHooks(&pool);
    return InitCachePart1() && InitKORV(kKorvIdCount) && InitCachePart2();
  }
  void Stop() {
    OSSetFaults(nullptr);
    DisposeKORV();
    DisposeCache();
    SetCacheHooks(nullptr);
    gPoolKilobytes = 0;
  }

  void Put(int16_t id, const Path& path, const Bytes& value) {
    Bytes key = qbbig::KeyPath(path);
    uint16_t n = static_cast<uint16_t>(value.size());
    LocalPut(id, key.data(), value.data(), &n);
  }
  void Delete(int16_t id, const Path& path) { LocalDelete(id, qbbig::KeyPath(path).data()); }
  void BigPut(int16_t id, const Path& path, const Bytes& value) {
    Bytes key = qbbig::KeyPath(path);
    BigRecord d;
    BigFreshDescriptor(&d, id, key.data());
    d.memory = qbbig::NewMemory(value);
    d.length = static_cast<int32_t>(value.size());
    LocalBigPut(&d);
    MovableFree(d.memory);
  }

  // Unit u of the run (1-based) on the open file.
  void Unit(int u, int16_t id) {
    switch (u) {
      case 1:
        for (uint8_t k = 1; k <= 70; ++k) Put(id, {{1}, {k}}, Fill(20 + k * 4, k));
        break;
      case 2:
        for (uint8_t k = 1; k <= 70; k += 3) Delete(id, {{1}, {k}});
        BigPut(id, {{2}, {'b', 'i', 'g'}}, Fill(3000, 9));
        for (uint8_t k = 1; k <= 70; k += 5) Put(id, {{1}, {k}}, Fill(300, k));
        break;
      case 3: {
        Bytes from = qbbig::KeyPath({{1}});
        Bytes to = qbbig::KeyPath({{3}});
        LocalMakeCopy(id, from.data(), id, to.data(), 1);
        break;
      }
      case 4:
        Delete(id, {{1}});
        break;
      case 5:
        LocalCompress(id);
        break;
    }
  }
  static constexpr int kUnits = 5;

  // The run from the file as it was made: each unit ends with a commit, the
  // last with the close. `committed` counts the commits that ended before
  // the crash (none of their changes dropped); states, when given, receives
  // the content after each.
  void Run(OSFaults* faults, int* committed, std::vector<Stream>* states) {
    ASSERT_TRUE(Start());
    int16_t id = 0;
    LocalGetNewId(&id);
    FileRec file{};
    ASSERT_EQ(LocalOpen(id, &spec_, &file, 0), 0);
    OSSetFaults(faults);
    *committed = 0;
    for (int u = 1; u <= kUnits && !FatalErrorNumber(); ++u) {
      Unit(u, id);
      if (u < kUnits) {
        LocalFlushFile(id);
        if (states) states->push_back(ReadStream(&file));
      } else {
        LocalClose(id);
      }
      if (faults->dropped == 0 && !FatalErrorNumber()) *committed = u;
    }
    LocalFreeId(id);
    Stop();  // what is still dirty is dropped too: the machine has stopped
  }

  // Opens the file after the crash (rolling it back), checks it and reads it.
  void Recover(Stream* content, bool* sound) {
    ASSERT_TRUE(Start());
    int16_t id = 0;
    LocalGetNewId(&id);
    FileRec file{};
    ASSERT_EQ(LocalOpen(id, &spec_, &file, 0), 0);
    char message[256] = "";
    *sound = TreeCheck(&file, message, sizeof message) == TreeResult::kOk;
    if (!*sound) printf("%s\n", message);
    *content = ReadStream(&file);
    LocalFreeId(id);
    Stop();
    EXPECT_EQ(InspectJournal(&spec_), kJournalNone) << "the rollback left its journal";
  }

  // A run of a new file cut short by a crash from the middle of the run on,
  // at the first change whose loss leaves a unit under way (a hot journal).
  void CrashMidway(uint32_t changes, int* committed) {
    for (uint32_t n = changes / 2; n <= changes; ++n) {
      MakeFile();
      OSFaults crash{};
      crash.handle = kOSNoFile;
      crash.crashAt = n;
      Run(&crash, committed, nullptr);
      if (InspectJournal(&spec_) == kJournalHot) return;
    }
    ADD_FAILURE() << "no crash point leaves a unit under way";
  }

  // A new, empty database file (the run's own when no spec is given).
  void MakeFile(FileSpec* spec = nullptr) {
    ASSERT_TRUE(Start());
    int16_t id = 0;
    LocalGetNewId(&id);
    FileRec file{};
    ASSERT_EQ(LocalCreate(id, spec ? spec : &spec_, &file), 0);
    LocalFreeId(id);
    Stop();
  }

  qbcache::ScratchDir dir_;
  FileSpec spec_;
};

TEST_F(CrashRun, EveryCrashPointLeavesTheContentBeforeOrAfterTheUnitUnderWay) {
  // A crash here drops every later change whether synced or not; the syncs
  // would only make the run slow.
  SetSyncs(0);
  MakeFile();
  OSFaults clean{};
  clean.handle = kOSNoFile;
  std::vector<Stream> states{Stream()};  // the new file: nothing after the version record
  int committed = 0;
  Run(&clean, &committed, &states);
  ASSERT_EQ(committed, kUnits);
  ASSERT_EQ(FatalErrorNumber(), 0);
  {
    Stream last;
    bool sound = false;
    Recover(&last, &sound);
    ASSERT_TRUE(sound);
    states.push_back(last);
  }
  ASSERT_EQ(states.size(), static_cast<size_t>(kUnits + 1));
  // Compression (the last unit) moves blocks and changes no content.
  for (int u = 1; u < kUnits; ++u) EXPECT_TRUE(states[u] != states[u - 1]) << "unit " << u << " changed nothing";
  printf("a clean run makes %u changes\n", clean.changes);
  uint32_t step = static_cast<uint32_t>(EnvNumber("QB_CRASH_STEP", 1));
  for (uint32_t n = 1; n <= clean.changes; n += step) {
    SCOPED_TRACE("crash at change " + std::to_string(n));
    MakeFile();
    OSFaults crash{};
    crash.handle = kOSNoFile;
    crash.crashAt = n;
    crash.tearLast = n % 2;
    Run(&crash, &committed, nullptr);
    ASSERT_GT(crash.dropped, 0u);
    Stream content;
    bool sound = false;
    Recover(&content, &sound);
    EXPECT_TRUE(sound);
    bool before = content == states[committed];
    bool after = committed < kUnits && content == states[committed + 1];
    EXPECT_TRUE(before || after) << "after " << committed << " commits the file holds neither state";
    if (HasFailure()) break;
  }
  SetSyncs(1);
}

// A read-only open of a file whose change was cut short reads nothing of it;
// a read/write open rolls it back.
TEST_F(CrashRun, ReadOnlyOpenOfAnInterruptedFileIsRefused) {
  MakeFile();
  OSFaults clean{};
  int committed = 0;
  std::vector<Stream> states;
  Run(&clean, &committed, &states);
  CrashMidway(clean.changes, &committed);
  ASSERT_EQ(InspectJournal(&spec_), kJournalHot);
  ASSERT_TRUE(Start());
  int16_t id = 0;
  LocalGetNewId(&id);
  FileRec file{};
  EXPECT_EQ(LocalOpen(id, &spec_, &file, 1), kKorvInterrupted);
  EXPECT_EQ(LocalOpen(id, &spec_, &file, 0), 0);
  EXPECT_EQ(InspectJournal(&spec_), kJournalNone);
  LocalClose(id);
  EXPECT_EQ(LocalOpen(id, &spec_, &file, 1), 0);
  LocalFreeId(id);
}

// Discarding a unit of change leaves the file as it was at its last commit,
// also when write-back has written blocks of the unit already (a small pool).
TEST_F(CrashRun, DiscardedChangesLeaveTheFileAsCommitted) {
  MakeFile();
  ASSERT_TRUE(Start());
  int16_t id = 0;
  LocalGetNewId(&id);
  FileRec file{};
  ASSERT_EQ(LocalOpen(id, &spec_, &file, 0), 0);
  Unit(1, id);
  LocalClose(id);
  const Bytes committed = qbcache::ReadBytes(dir_ / "crash.db");
  ASSERT_EQ(LocalOpen(id, &spec_, &file, 0), 0);
  Unit(2, id);
  Unit(3, id);
  ASSERT_TRUE(JournalBegun(&file.cache)) << "nothing was written back: the test shows nothing";
  EXPECT_NE(qbcache::ReadBytes(dir_ / "crash.db"), committed);
  EXPECT_EQ(LocalDiscardChanges(id), 0);
  EXPECT_EQ(FatalErrorNumber(), 0);
  LocalFreeId(id);
  Stop();
  EXPECT_EQ(qbcache::ReadBytes(dir_ / "crash.db"), committed);
  EXPECT_EQ(InspectJournal(&spec_), kJournalNone);
}

// A journal is applied only when it is whole and the file's own: a torn
// header is removed unapplied, one naming another file is left alone, one
// whose super-journal is gone belongs to a committed unit and is removed.
TEST_F(CrashRun, OnlyAWholeJournalOfTheFileItselfIsApplied) {
  MakeFile();
  OSFaults clean{};
  int committed = 0;
  Run(&clean, &committed, nullptr);
  const std::string db = dir_ / "crash.db";
  const std::string journal = dir_ / "crash.db-journal";
  // A crash in the middle of the run: a hot journal and a changed file.
  auto crashed = [&]() {
    CrashMidway(clean.changes, &committed);
    EXPECT_EQ(InspectJournal(&spec_), kJournalHot);
  };
  auto openWritable = [&](FileSpec* spec) {
    ASSERT_TRUE(Start());
    int16_t id = 0;
    LocalGetNewId(&id);
    FileRec file{};
    EXPECT_EQ(LocalOpen(id, spec, &file, 0), 0);
    LocalFreeId(id);
    Stop();
  };

  crashed();
  Bytes file = qbcache::ReadBytes(db);
  Bytes torn = qbcache::ReadBytes(journal);
  torn.resize(20);
  qbcache::WriteBytes(journal, torn);
  EXPECT_EQ(InspectJournal(&spec_), kJournalStale);
  openWritable(&spec_);
  EXPECT_EQ(qbcache::ReadBytes(db), file) << "a torn journal was applied";
  EXPECT_EQ(InspectJournal(&spec_), kJournalNone);

  crashed();
  FileSpec other = dir_.Spec("other.db");
  MakeFile(&other);
  Bytes otherFile = qbcache::ReadBytes(dir_ / "other.db");
  qbcache::WriteBytes(dir_ / "other.db-journal", qbcache::ReadBytes(journal));
  EXPECT_EQ(InspectJournal(&other), kJournalForeign);
  openWritable(&other);
  EXPECT_EQ(qbcache::ReadBytes(dir_ / "other.db"), otherFile) << "another file's journal was applied";
  EXPECT_EQ(InspectJournal(&other), kJournalForeign);

  // A unit that names a super-journal: hot while it exists, stale once gone.
  for (bool superGone : {false, true}) {
    SCOPED_TRACE(superGone ? "super-journal gone" : "super-journal there");
    MakeFile();
    FileSpec super = dir_.Spec("super");
    qbcache::WriteBytes(dir_ / "super", Bytes{1});
    ASSERT_TRUE(Start());
    int16_t id = 0;
    LocalGetNewId(&id);
    FileRec f{};
    ASSERT_EQ(LocalOpen(id, &spec_, &f, 0), 0);
    ASSERT_EQ(LocalSetSuperJournal(id, &super), 1);
    Bytes before = qbcache::ReadBytes(db);
    Unit(1, id);
    LocalClose(id);  // the commit keeps the journal
    LocalFreeId(id);
    Stop();
    Bytes after = qbcache::ReadBytes(db);
    ASSERT_NE(after, before);
    if (superGone) std::remove((dir_ / "super").c_str());
    EXPECT_EQ(InspectJournal(&spec_), superGone ? kJournalStale : kJournalHot);
    openWritable(&spec_);
    EXPECT_EQ(qbcache::ReadBytes(db), superGone ? after : before);
    EXPECT_EQ(InspectJournal(&spec_), kJournalNone);
  }
}

}  // namespace
}  // namespace qbtree
