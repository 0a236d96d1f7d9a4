// The reference rewrite on real database files: the entries written as the
// sample solution's are, rewritten, and read back with the reference view,
// which recomputes each summary and finds each entry's index buckets.
#include "bind/references.h"

#include <string.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bind/references_internal.h"
#include "cache/cache.h"
#include "cache/fatal.h"
#include "korv/korv.h"
#include "osfile/osfile.h"
#include "tests/support/scratch_dir.h"
#include "tools/qbsample/reference_view.h"
#include "tools/qbsample/sample_solution.h"

namespace {

using qbtest::MakeSpec;
using qbtest::ReadAll;

std::string Pascal(const std::string& text) { return std::string(1, static_cast<char>(text.size())) + text; }
std::string Key(const std::string& component) { return Pascal(Pascal(component)); }
const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
const std::string kTable(reinterpret_cast<const char*>(kReferenceTablePath + 1), 4);

struct Heard {
  ReferenceStep step;
  std::string entry;  // the entry's component
  uint32_t oldSum, newSum, count;
};
std::vector<Heard> gHeard;

void Hear(const ReferenceEvent* e) {
  std::string entry = e->entryKey ? std::string(reinterpret_cast<const char*>(e->entryKey + 2), e->entryKey[1])
                                  : std::string();
  gHeard.push_back({e->step, entry, e->oldSum, e->newSum, e->count});
}

int gResizeCalls = 0;
int gFailResizeCall = 0;  // the call (from 1) that fails; 0: none
bool CountedResize(BigRecord* d, uint32_t size) {
  return ++gResizeCalls != gFailResizeCall && BigResizeMemory(d, size);
}

class ReferencesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearFatalError();
    SetFatalHooks(nullptr);
    OSInitSupport(nullptr, nullptr);
    ASSERT_TRUE(InitCachePart1());
    ASSERT_TRUE(InitKORV(kKorvIdCount));
    ASSERT_TRUE(InitCachePart2());
    gHeard.clear();
    ReferenceHooks hooks = {Hear, Hear, CountedResize, nullptr};
    SetReferenceHooks(&hooks);
    gFailResizeCall = 0;
    spec_ = MakeSpec(dir_.path(), "Orders.qb3");
  }
  void TearDown() override {
    Close();
    SetReferenceHooks(nullptr);
    DisposeKORV();
    DisposeCache();
    EXPECT_EQ(FatalErrorNumber(), 0);
    ClearFatalError();
  }

  void Create(const std::vector<SampleReference>& references) {
    ASSERT_EQ(WriteReferenceFile(&spec_, references), 0);
  }
  void Open(uint8_t mode = 0) {
    LocalGetNewId(&root_);
    memset(&file_, 0, sizeof file_);
    ASSERT_EQ(LocalOpen(root_, &spec_, &file_, mode), 0);
  }
  void Close() {
    if (root_ != 0) LocalFreeId(root_);
    root_ = 0;
  }
  std::string Path() const { return dir_.path() + "Orders.qb3"; }

  ReferenceTable Table() {
    ReferenceTable table;
    EXPECT_TRUE(ReadReferenceTable(root_, &table));
    return table;
  }
  static const ReferenceView& Entry(const ReferenceTable& table, const std::string& key) {
    for (const ReferenceView& e : table.entries)
      if (e.key == key) return e;
    static ReferenceView none;
    ADD_FAILURE() << "no entry " << key;
    return none;
  }
  // Rewrites the references to `oldName` as the driver does.
  void Rewrite(const std::string& oldName, const std::string& newName) {
    FileSpec old = MakeSpec(dir_.path(), oldName);
    std::string name = Pascal(newName);
    RewriteReferences(root_, &old, Bytes(name));
  }
  std::vector<ReferenceStep> Beeps() const {
    std::vector<ReferenceStep> steps;
    for (const Heard& h : gHeard)
      if (h.step != kReferenceRewritten && h.step != kReferencePlanned) steps.push_back(h.step);
    return steps;
  }
  void PutIn(const std::string& entry, const std::string& component, const std::string& value) {
    std::string path = Pascal(kTable + Pascal(entry) + Pascal(component));
    uint16_t length = static_cast<uint16_t>(value.size());
    LocalPut(root_, Bytes(path), Bytes(value), &length);
  }
  bool DeleteIn(const std::string& entry, const std::string& component) {
    std::string path = Pascal(kTable + Pascal(entry) + Pascal(component));
    return LocalDelete(root_, Bytes(path)) != 0;
  }
  void Refresh(const std::string& entry) { RefreshReferenceSummary(root_, Bytes(Key(entry))); }
  // Writes `value` at `component` of the entry in chunks, or as one record
  // when `plain`.
  void PutBigIn(const std::string& entry, const std::string& component, const std::string& value, bool plain) {
    int16_t level = 0;
    LocalGetNewId(&level);
    ASSERT_TRUE(LocalGetPtr(root_, Bytes(Pascal(kTable + Pascal(entry))), level));
    BigRecord d;
    PrepareDescriptor(&d);
    BigEnsureMemory(&d);
    ASSERT_TRUE(BigResizeMemory(&d, static_cast<uint32_t>(value.size())));
    if (!value.empty()) {
      memcpy(BigLockMemory(&d), value.data(), value.size());
      BigUnlockMemory(&d);
    }
    std::string key = Key(component);
    d.cursor = level;
    d.key = const_cast<uint8_t*>(Bytes(key));
    d.length = static_cast<int32_t>(value.size());
    d.alwaysChunk = plain ? 0 : 1;
    EXPECT_TRUE(LocalBigPut(&d));
    ReleaseDescriptor(&d);
    LocalFreeId(level);
  }

  qbtest::ScratchDir dir_;
  FileSpec spec_;
  FileRec file_;
  int16_t root_ = 0;
};

bool Has(const ReferenceView& e, const std::string& record) {
  return std::find(e.records.begin(), e.records.end(), record) != e.records.end();
}

// Two entries name the file, one in other letter case; both are rewritten,
// the third is left as it was.
TEST_F(ReferencesTest, EveryEntryNamingTheFileIsRewritten) {
  Create({{"\x01", "Sales.qb3"}, {"\x02", "Items.qb3"}, {"\x05", "SALES.QB3"}});
  Open();
  ReferenceTable before = Table();
  Rewrite("Sales.qb3", "Sales.USR");
  ReferenceTable after = Table();
  EXPECT_TRUE(Beeps().empty());
  EXPECT_TRUE(after.strays.empty());

  std::set<uint32_t> buckets;
  for (const ReferenceView& e : after.entries) buckets.insert(e.buckets.begin(), e.buckets.end());
  for (const char* key : {"\x01", "\x05"}) {
    SCOPED_TRACE(static_cast<int>(key[0]));
    const ReferenceView& was = Entry(before, key);
    const ReferenceView& e = Entry(after, key);
    EXPECT_EQ(e.nameValue, "\x09Sales.USR");
    EXPECT_EQ(e.fullPath, "Disk:Solutions:Sample:Sales.USR");
    EXPECT_EQ(e.relPath, "Sample:Sales.USR");
    for (const char* gone : {"Fali", "alis", "SPAT", "SRPT"}) EXPECT_FALSE(Has(e, gone)) << gone;
    EXPECT_TRUE(Has(e, "VERS") && Has(e, "\x10"));
    EXPECT_EQ(ReferenceProblem(was), "");
    EXPECT_EQ(ReferenceProblem(e), "");  // summary and its one bucket agree with the records
    EXPECT_EQ(e.summary.substr(0, 1), was.summary.substr(0, 1));
    EXPECT_EQ(e.summary.substr(5, 10), was.summary.substr(5, 10));
    EXPECT_NE(e.sum, was.sum);
    EXPECT_EQ(buckets.count(was.sum), 0u) << "the emptied old bucket is gone";
  }
  const ReferenceView& items = Entry(after, "\x02");
  EXPECT_EQ(items.nameValue, Entry(before, "\x02").nameValue);
  EXPECT_EQ(items.summary, Entry(before, "\x02").summary);
  EXPECT_TRUE(Has(items, "Fali"));

  ASSERT_EQ(gHeard.size(), 2u);
  EXPECT_EQ(gHeard[0].entry, "\x01");
  EXPECT_EQ(gHeard[0].oldSum, Entry(before, "\x01").storedSum);
  EXPECT_EQ(gHeard[0].newSum, Entry(after, "\x01").sum);
  EXPECT_EQ(gHeard[1].entry, "\x05");
}

// The check sums against the formula worked out by hand: over the entry's
// records after the summary, each value's length plus its bytes. For the
// sample entry naming Sales.qb3 (NAME 09 "Sales.qb3", FPTH
// "Disk:Solutions:Sample:Sales.qb3", RPTH "Sample:Sales.qb3", Fali
// 00 02 00 00 01 9A 2B 7C, alis 00 00 00 1C 00 02 "Sales.qb3", SPAT
// "Disk:Solutions:Sample:", SRPT "Sample:", VERS 00 03 00 00, [10] 01):
// 0x249F; renamed to Sales.USR, without the four location records: 0x14B2.
TEST_F(ReferencesTest, CheckSumsAreThoseOfTheFormula) {
  Create({{"\x01", "Sales.qb3"}});
  Open();
  EXPECT_EQ(Entry(Table(), "\x01").storedSum, 0x249Fu);
  Rewrite("Sales.qb3", "Sales.USR");
  ReferenceTable after = Table();
  const ReferenceView& e = Entry(after, "\x01");
  EXPECT_EQ(e.storedSum, 0x14B2u);
  EXPECT_EQ(e.buckets, std::vector<uint32_t>{0x14B2u});
  EXPECT_EQ(e.summary.substr(15, 2), std::string("\x00\x05", 2));  // NAME FPTH RPTH VERS [10]
}

// The last part of a path becomes the new name, whatever the path holds.
TEST_F(ReferencesTest, PathTails) {
  Create({{"\x01", "Sales.qb3"}});
  Open();
  const struct {
    std::string before, after;
  } cases[] = {
      {"Disk:Folder:Sales.qb3", "Disk:Folder:Sales.USR"},
      {"Sales.qb3", "Sales.USR"},
      {"Disk:", "Disk:Sales.USR"},
      {":Sales.qb3", ":Sales.USR"},  // the only ':' is the first character
      {"", "Sales.USR"},
      {"a:b::", "a:b::Sales.USR"},
      {"Disk:" + std::string(600, 'x'), "Disk:Sales.USR"},
      {std::string(590, 'y') + ":Sales.qb3", std::string(590, 'y') + ":Sales.USR"},
  };
  int16_t entry = 0;
  LocalGetNewId(&entry);
  std::string path = Pascal(kTable + Pascal("\x01"));
  ASSERT_TRUE(LocalGetPtr(root_, Bytes(path), entry));
  BigRecord d;
  PrepareDescriptor(&d);
  d.cursor = entry;
  std::string name = Pascal("Sales.USR");
  const std::string key = Key("FPTH");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before.substr(0, 24));
    BigEnsureMemory(&d);
    ASSERT_TRUE(BigResizeMemory(&d, static_cast<uint32_t>(c.before.size())));
    if (!c.before.empty()) {
      memcpy(BigLockMemory(&d), c.before.data(), c.before.size());
      BigUnlockMemory(&d);
    }
    d.length = static_cast<int32_t>(c.before.size());
    d.key = const_cast<uint8_t*>(Bytes(key));
    d.alwaysChunk = c.before.size() < 300 ? 0 : 1;  // both stored forms
    LocalBigPut(&d);
    d.alwaysChunk = 1;
    ReplacePathTail(&d, Bytes(key), Bytes(name));
    EXPECT_EQ(Entry(Table(), "\x01").fullPath, c.after);
  }
  // A path that is not there stays away, without a sound.
  ReplacePathTail(&d, Bytes(Key("XPTH")), Bytes(name));
  EXPECT_FALSE(Has(Entry(Table(), "\x01"), "XPTH"));
  EXPECT_TRUE(Beeps().empty());
  ReleaseDescriptor(&d);
  LocalFreeId(entry);
}

// Items.qb3 and Itmes.qb3 give their entries the same sum: the bucket they
// share stays while one of them is in it, and goes with the last. Either
// may leave first: the one in front in the bucket, or the one behind.
TEST_F(ReferencesTest, SharedBucketStaysEmptiedBucketGoes) {
  const struct {
    const char *firstKey, *firstName, *secondKey, *secondName;
  } orders[] = {{"\x02", "Items", "\x08", "Itmes"}, {"\x08", "Itmes", "\x02", "Items"}};
  for (const auto& o : orders) {
    SCOPED_TRACE(o.firstName);
    Close();
    Create({{"\x02", "Items.qb3"}, {"\x08", "Itmes.qb3"}});
    Open();
    gHeard.clear();
    ReferenceTable before = Table();
    uint32_t shared = Entry(before, "\x02").sum;
    ASSERT_EQ(Entry(before, "\x08").sum, shared);

    Rewrite(std::string(o.firstName) + ".qb3", std::string(o.firstName) + ".USR");
    ReferenceTable middle = Table();
    EXPECT_EQ(Entry(middle, o.secondKey).buckets, std::vector<uint32_t>{shared});
    EXPECT_EQ(ReferenceProblem(Entry(middle, o.firstKey)), "");
    EXPECT_EQ(ReferenceProblem(Entry(middle, o.secondKey)), "");
    uint32_t moved = Entry(middle, o.firstKey).sum;
    EXPECT_NE(moved, shared);

    // Into the bucket the first now has.
    Rewrite(std::string(o.secondName) + ".qb3", std::string(o.secondName) + ".USR");
    ReferenceTable after = Table();
    EXPECT_EQ(Entry(after, "\x08").buckets, std::vector<uint32_t>{moved});
    EXPECT_EQ(Entry(after, "\x02").buckets, std::vector<uint32_t>{moved});
    EXPECT_TRUE(after.strays.empty());
    EXPECT_TRUE(Beeps().empty());
    // The old bucket itself is gone.
    int16_t probe = 0;
    LocalGetNewId(&probe);
    std::string bucket = Pascal(std::string(reinterpret_cast<const char*>(kReferenceIndexPath + 1), 4) +
                                Pascal(std::string{static_cast<char>(shared >> 24), static_cast<char>(shared >> 16),
                                                   static_cast<char>(shared >> 8), static_cast<char>(shared)}));
    EXPECT_FALSE(LocalGetPtr(root_, Bytes(bucket), probe));
    LocalFreeId(probe);
  }
}

// An old bucket that exists without the entry in it: a beep says so, the
// bucket stays while another entry is in it and goes when it is empty, and
// the entry is filed in the bucket of its new sum.
TEST_F(ReferencesTest, OldBucketWithoutTheEntry) {
  for (bool shared : {true, false}) {
    SCOPED_TRACE(shared ? "another entry in the bucket" : "bucket empty");
    Close();
    if (shared) Create({{"\x02", "Items.qb3"}, {"\x08", "Itmes.qb3"}});
    else Create({{"\x02", "Items.qb3"}});
    Open();
    uint32_t sum = Entry(Table(), "\x02").sum;
    std::string bucket = std::string(reinterpret_cast<const char*>(kReferenceIndexPath + 1), 4) +
                         Pascal(std::string{static_cast<char>(sum >> 24), static_cast<char>(sum >> 16),
                                            static_cast<char>(sum >> 8), static_cast<char>(sum)});
    ASSERT_TRUE(LocalDelete(root_, Bytes(Pascal(bucket + Pascal("\x02")))));
    gHeard.clear();

    Rewrite("Items.qb3", "Items.USR");
    EXPECT_EQ(Beeps(), std::vector<ReferenceStep>{kReferenceIndexEntryMissing});
    ReferenceTable after = Table();
    EXPECT_EQ(ReferenceProblem(Entry(after, "\x02")), "");
    EXPECT_TRUE(after.strays.empty());
    int16_t probe = 0;
    LocalGetNewId(&probe);
    EXPECT_EQ(LocalGetPtr(root_, Bytes(Pascal(bucket)), probe) != 0, shared);
    if (shared) {
      EXPECT_EQ(Entry(after, "\x08").buckets, std::vector<uint32_t>{sum});
    }
    LocalFreeId(probe);
  }
}

// A summary whose sum still holds is written again with its list put right;
// the entry keeps its bucket.
TEST_F(ReferencesTest, UnchangedSumKeepsTheBucket) {
  Create({{"\x01", "Sales.qb3"}});
  Open();
  ReferenceView was = Entry(Table(), "\x01");
  std::string damaged = was.summary.substr(0, 15) + std::string(2, '\0');  // count 0, no items
  std::string path = Pascal(kTable + Pascal("\x01") + Pascal("\x01"));
  std::string value = Pascal(damaged);
  LocalPut(root_, Bytes(path), Bytes(value), nullptr);
  ASSERT_NE(ReferenceProblem(Entry(Table(), "\x01")), "");

  Refresh("\x01");
  ReferenceView now = Entry(Table(), "\x01");
  EXPECT_EQ(now.summary, was.summary);
  EXPECT_EQ(now.buckets, was.buckets);
  EXPECT_EQ(ReferenceProblem(now), "");
  EXPECT_TRUE(Beeps().empty());
}

// An entry without the four location records is rewritten all the same.
TEST_F(ReferencesTest, AbsentLocationRecordsAreNoError) {
  Create({{"\x01", "Sales.qb3"}});
  Open();
  for (const char* record : {"Fali", "alis", "SPAT", "SRPT"}) ASSERT_TRUE(DeleteIn("\x01", record));
  Refresh("\x01");
  ASSERT_EQ(ReferenceProblem(Entry(Table(), "\x01")), "");
  gHeard.clear();
  Rewrite("Sales.qb3", "Sales.USR");
  ReferenceView e = Entry(Table(), "\x01");
  EXPECT_EQ(e.name, "Sales.USR");
  EXPECT_EQ(ReferenceProblem(e), "");
  EXPECT_TRUE(Beeps().empty());
}

// Entries of other shapes than the sample's: the summary, the bucket and
// the reported sums agree with the records the rewrite leaves. Chunked paths
// (a file bound before), a chunked record of another key on either side of
// "NAME", a record in front of the summary (not listed), a plain "NAME"
// without paths, and an entry rewritten twice in one walk.
TEST_F(ReferencesTest, EntriesOfOtherShapes) {
  const struct {
    const char* what;
    std::vector<std::string> olds, news;
    std::string name;  // what the entry names afterwards
  } cases[] = {
      {"chunked paths", {"Sales.qb3", "Sales.USR"}, {"Sales.USR", "Sales.qb3"}, "Sales.qb3"},
      {"chunked record after the name", {"Sales.qb3"}, {"Sales.USR"}, "Sales.USR"},
      {"chunked record before the name", {"Sales.qb3"}, {"Sales.USR"}, "Sales.USR"},
      {"plain name, no paths", {"Sales.qb3"}, {"Sales.USR"}, "Sales.USR"},
      {"record before the summary", {"Sales.qb3"}, {"Sales.USR"}, "Sales.USR"},
      {"rewritten twice", {"Sales.qb3", "Sales.USR"}, {"Sales.USR", "Sales.X"}, "Sales.X"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string what = c.what;
    Close();
    Create({{"\x01", "Sales.qb3"}, {"\x02", "Items.qb3"}});
    Open();
    if (what == "chunked record after the name") {
      PutBigIn("\x01", "Zone", std::string(700, 'z'), false);
    } else if (what == "chunked record before the name") {
      PutBigIn("\x01", "Core", "cc", false);
    } else if (what == "plain name, no paths") {
      ASSERT_TRUE(DeleteIn("\x01", "FPTH"));
      ASSERT_TRUE(DeleteIn("\x01", "RPTH"));
      PutBigIn("\x01", "NAME", Pascal("Sales.qb3"), true);
    } else if (what == "record before the summary") {
      PutIn("\x01", std::string(1, '\0'), "before");
    }
    Refresh("\x01");
    ASSERT_EQ(ReferenceProblem(Entry(Table(), "\x01")), "");
    gHeard.clear();

    std::vector<FileSpec> specs;
    std::vector<std::string> names;
    for (size_t j = 0; j < c.olds.size(); ++j) {
      specs.push_back(MakeSpec(dir_.path(), c.olds[j]));
      names.push_back(Pascal(c.news[j]));
    }
    std::vector<ReferenceRename> renames;
    for (size_t j = 0; j < specs.size(); ++j) renames.push_back({&specs[j], Bytes(names[j])});
    if (what == "chunked paths") {
      for (const ReferenceRename& r : renames) RewriteReferences(root_, r.oldSpec, r.newName);
    } else {
      RewriteAllReferences(root_, renames.data(), static_cast<int32_t>(renames.size()));
    }

    EXPECT_EQ(Beeps(), std::vector<ReferenceStep>{});
    ReferenceTable after = Table();
    const ReferenceView& e = Entry(after, "\x01");
    EXPECT_EQ(e.name, c.name);
    EXPECT_EQ(ReferenceProblem(e), "");
    EXPECT_EQ(ReferenceProblem(Entry(after, "\x02")), "");
    EXPECT_TRUE(after.strays.empty());
    if (what != "plain name, no paths") {
      EXPECT_EQ(e.fullPath, "Disk:Solutions:Sample:" + c.name);
      EXPECT_EQ(e.relPath, "Sample:" + c.name);
    } else {
      EXPECT_FALSE(Has(e, "FPTH") || Has(e, "RPTH"));
    }
    ASSERT_FALSE(gHeard.empty());
    EXPECT_EQ(gHeard.back().newSum, e.sum);
  }
}

// A summary record too long to be read as one is left as it is, with a
// beep; the name and paths are rewritten all the same.
TEST_F(ReferencesTest, OverlongSummaryRecordIsUnreadable) {
  Create({{"\x01", "Sales.qb3"}});
  Open();
  const std::string overlong(300, 's');
  PutIn("\x01", "\x01", overlong);
  Rewrite("Sales.qb3", "Sales.USR");
  EXPECT_EQ(Beeps(), std::vector<ReferenceStep>{kReferenceSummaryUnreadable});
  ReferenceView e = Entry(Table(), "\x01");
  EXPECT_EQ(e.name, "Sales.USR");
  EXPECT_EQ(e.fullPath, "Disk:Solutions:Sample:Sales.USR");
  std::string path = Pascal(kTable + Pascal("\x01") + Pascal("\x01"));
  uint8_t data[1010];
  uint16_t length = 0;
  ASSERT_TRUE(LocalGet(root_, Bytes(path), data, &length));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), length), overlong);
}

TEST_F(ReferencesTest, FileWithoutReferenceTableGivesOneBeepAndNoChange) {
  Create({});
  std::string bytes = ReadAll(Path());
  Open();
  Rewrite("Sales.qb3", "Sales.USR");
  Close();
  EXPECT_EQ(Beeps(), std::vector<ReferenceStep>{kReferenceNoTable});
  EXPECT_EQ(ReadAll(Path()), bytes);
}

// An entry without NAME, and a record standing in the table, are skipped
// with a beep each; the walk goes on to the entries after them.
TEST_F(ReferencesTest, EntriesThatCannotBeReadAreSkipped) {
  Create({{"\x01", "Sales.qb3"}, {"\x03", "Sales.qb3"}});
  Open();
  ASSERT_TRUE(DeleteIn("\x01", "NAME"));
  std::string record = Pascal(kTable + Pascal("\x02"));
  uint16_t length = 1;
  LocalPut(root_, Bytes(record), Bytes("x"), &length);
  ReferenceView was = Entry(Table(), "\x01");

  Rewrite("Sales.qb3", "Sales.USR");
  EXPECT_EQ(Beeps(), (std::vector<ReferenceStep>{kReferenceNameUnreadable, kReferenceNotAnEntry}));
  ReferenceTable after = Table();
  EXPECT_EQ(Entry(after, "\x01").fullPath, was.fullPath);
  EXPECT_TRUE(Has(Entry(after, "\x01"), "Fali"));
  EXPECT_FALSE(Entry(after, "\x02").isEntry);
  EXPECT_EQ(Entry(after, "\x03").name, "Sales.USR");
}

// More records than a summary can list: the name and paths are rewritten,
// the summary and the entry's bucket stay as they were, and a beep says so.
TEST_F(ReferencesTest, OverlongSummaryIsKeptNotCut) {
  Create({{"\x01", "Sales.qb3"}});
  Open();
  for (int k = 0; k < 25; ++k) PutIn("\x01", std::string(1, static_cast<char>(0x20 + k)), "v");
  ReferenceView was = Entry(Table(), "\x01");
  ASSERT_EQ(was.count, 34u);

  Rewrite("Sales.qb3", "Sales.USR");
  ReferenceView e = Entry(Table(), "\x01");
  EXPECT_EQ(e.name, "Sales.USR");
  EXPECT_EQ(e.fullPath, "Disk:Solutions:Sample:Sales.USR");
  EXPECT_EQ(e.count, 30u);
  EXPECT_EQ(e.summary, was.summary);
  EXPECT_EQ(e.buckets, was.buckets);
  ASSERT_EQ(Beeps(), std::vector<ReferenceStep>{kReferenceSummaryTooLong});
  EXPECT_EQ(gHeard[0].count, 30u);
}

// Memory that runs out for the new name leaves the whole entry as it was;
// for a new path, only that path.
TEST_F(ReferencesTest, MemoryRunningOut) {
  const struct {
    int failingCall;  // 1: the name, 2: FPTH, 3: RPTH
    ReferenceStep step;
  } cases[] = {{1, kReferenceNameNoMemory}, {2, kReferencePathNoMemory}, {3, kReferencePathNoMemory}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failingCall);
    Close();
    Create({{"\x01", "Sales.qb3"}, {"\x05", "SALES.QB3"}});
    Open();
    ReferenceView was = Entry(Table(), "\x01");
    gHeard.clear();
    gResizeCalls = 0;
    gFailResizeCall = c.failingCall;
    Rewrite("Sales.qb3", "Sales.USR");
    gFailResizeCall = 0;
    EXPECT_EQ(Beeps(), std::vector<ReferenceStep>{c.step});
    ReferenceTable after = Table();
    const ReferenceView& e = Entry(after, "\x01");
    if (c.failingCall == 1) {
      EXPECT_EQ(e.nameValue, was.nameValue);
      EXPECT_EQ(e.fullPath, was.fullPath);
      EXPECT_EQ(e.relPath, was.relPath);
      EXPECT_EQ(e.summary, was.summary);
      EXPECT_TRUE(Has(e, "Fali"));
    } else {
      EXPECT_EQ(e.name, "Sales.USR");
      EXPECT_EQ(e.fullPath, c.failingCall == 2 ? was.fullPath : "Disk:Solutions:Sample:Sales.USR");
      EXPECT_EQ(e.relPath, c.failingCall == 3 ? was.relPath : "Sample:Sales.USR");
      EXPECT_EQ(ReferenceProblem(e), "");
    }
    EXPECT_EQ(Entry(after, "\x05").name, "Sales.USR");
  }
}

// Every record of the level the cursor stands in and below, as the key path
// from the cursor and the value as stored, in key order.
void DumpLevel(int16_t cursor, const std::string& prefix, std::vector<std::string>* out) {
  uint8_t key[65], data[1010];
  uint16_t length = 0;
  while (LocalNext(cursor, key, data, &length)) {
    std::string path = prefix + "/" + std::string(reinterpret_cast<const char*>(key + 2), key[1]);
    if (length == 0 && data[0] == kItemSubLevel) {
      out->push_back(path + "/");
      int16_t inside = 0;
      LocalGetNewId(&inside);
      ASSERT_NE(inside, 0);
      LocalSetPtr(cursor, inside);
      DumpLevel(inside, path, out);
      LocalFreeId(inside);
    } else {
      out->push_back(path + " = " + std::string(reinterpret_cast<const char*>(data), length));
    }
  }
}

// A bind of f files that all name one another walks each file's table once:
// the file ends record for record as one walk per renamed file leaves it, in
// the driver's order, with the same entries reported. The list holds a file
// twice (two folders, one name) and names an entry in another case; an entry
// names a file outside it.
TEST_F(ReferencesTest, OneWalkForAllFilesEqualsOneWalkPerFile) {
  Create({{"\x01", "Sales.qb3"},  {"\x02", "Items.qb3"}, {"\x03", "Orders.qb3"},
          {"\x04", "Archive.qb3"}, {"\x05", "SALES.QB3"}, {"\x06", "items.QB3"},
          {"\x07", "Staff.qb3"},  {"\x08", "Orders.qb3"}});
  std::string original = ReadAll(Path());
  const std::vector<std::string> olds = {"Orders.qb3", "Items.qb3", "Sales.qb3", "Sales.qb3", "Staff.qb3"};
  const std::vector<std::string> news = {"Orders.USR", "Items.USR", "Sales.USR", "Sales.USR", "Staff.USR"};
  std::vector<FileSpec> specs;
  std::vector<std::string> names;
  for (size_t j = 0; j < olds.size(); ++j) {
    specs.push_back(MakeSpec(j == 3 ? dir_.path() + "other/" : dir_.path(), olds[j]));
    names.push_back(Pascal(news[j]));
  }
  std::vector<ReferenceRename> renames;
  for (size_t j = 0; j < olds.size(); ++j) renames.push_back({&specs[j], Bytes(names[j])});

  struct Result {
    std::vector<std::string> records;
    std::vector<std::string> reports;
    ReferenceTable table;
  };
  auto bind = [&](bool once) {
    Result result;
    Close();
    qbtest::WriteAll(Path(), original);
    Open();
    gHeard.clear();
    if (once) {
      RewriteAllReferences(root_, renames.data(), static_cast<int32_t>(renames.size()));
    } else {
      for (const ReferenceRename& r : renames) RewriteReferences(root_, r.oldSpec, r.newName);
    }
    for (const Heard& h : gHeard) {
      result.reports.push_back(std::to_string(h.step) + " " + h.entry + " " + std::to_string(h.oldSum) + " " +
                               std::to_string(h.newSum));
    }
    std::sort(result.reports.begin(), result.reports.end());
    result.table = Table();
    int16_t cursor = 0;
    LocalGetNewId(&cursor);
    LocalCopyPtr(root_, cursor);
    DumpLevel(cursor, "", &result.records);
    LocalFreeId(cursor);
    return result;
  };
  Result perFile = bind(false);
  Result once = bind(true);
  EXPECT_EQ(once.records, perFile.records);
  EXPECT_EQ(once.reports, perFile.reports);
  EXPECT_EQ(Beeps(), std::vector<ReferenceStep>{});
  ASSERT_EQ(once.table.entries.size(), 8u);
  for (const ReferenceView& e : once.table.entries) {
    SCOPED_TRACE(e.key);
    EXPECT_EQ(ReferenceProblem(e), "");
    EXPECT_EQ(e.name, e.key == "\x04" ? "Archive.qb3" : e.key == "\x01" || e.key == "\x05" ? "Sales.USR"
                      : e.key == "\x02" || e.key == "\x06"                      ? "Items.USR"
                      : e.key == "\x07"                                          ? "Staff.USR"
                                                                                  : "Orders.USR");
  }
  EXPECT_EQ(once.table.strays, std::vector<std::string>{});
  EXPECT_EQ(once.reports.size(), 7u);
}

// One walk files each entry it rewrites in the bucket of its new sum, with
// the index as the walk's earlier entries left it: the bucket two entries
// share stays for the second and goes with it, and an index that is missing
// when the walk begins is made by the first entry and used by the next.
TEST_F(ReferencesTest, OneWalkKeepsTheIndexInStep) {
  for (bool indexMissing : {false, true}) {
    SCOPED_TRACE(indexMissing ? "index missing" : "index there");
    Close();
    Create({{"\x02", "Items.qb3"}, {"\x05", "Sales.qb3"}, {"\x08", "Itmes.qb3"}});
    Open();
    uint32_t shared = Entry(Table(), "\x02").sum;
    ASSERT_EQ(Entry(Table(), "\x08").sum, shared);
    if (indexMissing) {
      ASSERT_TRUE(LocalDelete(root_, kReferenceIndexPath));
    }
    gHeard.clear();
    const std::vector<std::string> olds = {"Items.qb3", "Sales.qb3", "Itmes.qb3"};
    std::vector<FileSpec> specs;
    std::vector<std::string> names;
    for (const std::string& old : olds) {
      specs.push_back(MakeSpec(dir_.path(), old));
      names.push_back(Pascal(old.substr(0, old.size() - 3) + "USR"));
    }
    std::vector<ReferenceRename> renames;
    for (size_t j = 0; j < olds.size(); ++j) renames.push_back({&specs[j], Bytes(names[j])});
    RewriteAllReferences(root_, renames.data(), static_cast<int32_t>(renames.size()));

    ReferenceTable after = Table();
    ASSERT_EQ(after.entries.size(), 3u);
    for (const ReferenceView& e : after.entries) {
      SCOPED_TRACE(e.key);
      EXPECT_EQ(ReferenceProblem(e), "");
      EXPECT_EQ(e.buckets, std::vector<uint32_t>{e.sum});
    }
    EXPECT_EQ(Entry(after, "\x02").sum, Entry(after, "\x08").sum);
    EXPECT_TRUE(after.strays.empty());
    std::vector<ReferenceStep> expected;
    if (indexMissing) expected.assign(3, kReferenceOldBucketMissing);
    EXPECT_EQ(Beeps(), expected);
  }
}

TEST_F(ReferencesTest, PlanReportsWithoutChanging) {
  Create({{"\x01", "Sales.qb3"}, {"\x02", "Items.qb3"}, {"\x05", "SALES.QB3"}});
  std::string bytes = ReadAll(Path());
  Open(1);
  FileSpec old = MakeSpec(dir_.path(), "Sales.qb3");
  std::string name = Pascal("Sales.USR");
  PlanReferences(root_, &old, Bytes(name));
  Close();
  ASSERT_EQ(gHeard.size(), 2u);
  EXPECT_EQ(gHeard[0].step, kReferencePlanned);
  EXPECT_EQ(gHeard[0].entry, "\x01");
  EXPECT_EQ(gHeard[1].entry, "\x05");
  EXPECT_EQ(ReadAll(Path()), bytes);
}

}  // namespace
