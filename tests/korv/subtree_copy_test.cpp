// Subtree copies: nesting and data kept, destination entries replaced, the
// progress hook's stop, two files, LocalMakeCopy's cases, and the copies
// that would feed on themselves or run out of identifiers refused before
// anything is written.
#include <gtest/gtest.h>

#include "korv/progress.h"
#include "korv/subtree_copy.h"
#include "tests/korv/big_fixture.h"

namespace qbbig {
namespace {

using qbtree::Fill;

class SubtreeCopyTest : public BigTest {
 public:
  void TearDown() override {
    SetProgressHooks(nullptr);
    BigTest::TearDown();
  }
  // S holds records (one key-only, one long), a nested sub-level with a
  // deeper one, and an empty sub-level.
  void FillSource(int16_t file) {
    int16_t s = EmptyLevel(file, {{'S'}});
    PutC(s, {{'a'}}, {'1'});
    PutC(s, {{'b'}}, {});
    PutC(s, {{'c'}}, Fill(700, 1));
    PutC(s, {{'n'}, {'x'}}, {'2'});
    PutC(s, {{'n'}, {'y'}, {'z'}}, Fill(40, 2));
    LocalFreeId(EmptyLevel(s, {{'e'}}));
    LocalFreeId(s);
  }
  Node Source() {
    Node n;
    n.level = true;
    n.items[{'a'}] = Record({'1'});
    n.items[{'b'}] = Record({});
    n.items[{'c'}] = Record(Fill(700, 1));
    Node inner;
    inner.level = true;
    inner.items[{'x'}] = Record({'2'});
    Node deeper;
    deeper.level = true;
    deeper.items[{'z'}] = Record(Fill(40, 2));
    inner.items[{'y'}] = deeper;
    n.items[{'n'}] = inner;
    Node empty;
    empty.level = true;
    n.items[{'e'}] = empty;
    return n;
  }
  // A cursor standing on the sub-level item at path (as LocalCopyNode wants).
  int16_t On(int16_t file, const Path& path) {
    int16_t c = NewId();
    LocalCopyPtr(file, c);
    uint8_t data[kBlockDataSize];
    uint16_t n = 0;
    EXPECT_TRUE(LocalGet(c, KeyOf(path), data, &n));
    EXPECT_EQ(n, 0);
    EXPECT_EQ(data[0], kItemSubLevel);
    return c;
  }
  Bytes DiskAfterFlush(FileRec* file) {
    FlushFileBlocks(file);
    return qbcache::ReadBytes(dir_ / std::string(reinterpret_cast<const char*>(file->spec->name + 1),
                                                 file->spec->name[0]));
  }
};

TEST_F(SubtreeCopyTest, CopiesNestingKeysAndData) {
  FillSource(id_);
  LocalFreeId(EmptyLevel(id_, {{'D'}}));
  int16_t s = On(id_, {{'S'}}), d = On(id_, {{'D'}});
  EXPECT_FALSE(LocalCopyNode(s, d, 0, 0));
  EXPECT_EQ(Dump(id_, {{'D'}}), Source());
  EXPECT_EQ(Dump(id_, {{'S'}}), Source());
  ExpectSound();
}

TEST_F(SubtreeCopyTest, EmptySourceLeavesTheDestinationAsItWas) {
  LocalFreeId(EmptyLevel(id_, {{'S'}}));
  LocalFreeId(EmptyLevel(id_, {{'D'}}));
  int16_t s = On(id_, {{'S'}}), d = On(id_, {{'D'}});
  EXPECT_FALSE(LocalCopyNode(s, d, 1, 0));  // no hook table: runs to the end
  EXPECT_TRUE(Dump(id_, {{'D'}}).items.empty());
}

TEST_F(SubtreeCopyTest, SameKeysAreReplacedOthersKept) {
  FillSource(id_);
  int16_t dl = EmptyLevel(id_, {{'D'}});
  PutC(dl, {{'a'}}, {'o', 'l', 'd'});
  PutC(dl, {{'n'}, {'w'}}, {'w'});  // the whole sub-level n is replaced
  PutC(dl, {{'k'}}, {'k'});
  int16_t s = On(id_, {{'S'}}), d = On(id_, {{'D'}});
  EXPECT_FALSE(LocalCopyNode(s, d, 0, 0));
  Node expected = Source();
  expected.items[{'k'}] = Record({'k'});
  EXPECT_EQ(Dump(id_, {{'D'}}), expected);
}

struct StepLog {
  static int& Calls() {
    static int calls = 0;
    return calls;
  }
  static int& StopAt() {  // the call that answers stop (1-based), 0 never
    static int at = 0;
    return at;
  }
  static uint32_t& Handle() {
    static uint32_t handle = 0;
    return handle;
  }
  static uint8_t Step(ProgressHandle handle, int32_t) {
    Handle() = handle;
    return ++Calls() == StopAt() ? 0 : 1;
  }
};

TEST_F(SubtreeCopyTest, ProgressStepCanStopTheCopy) {
  FillSource(id_);
  LocalFreeId(EmptyLevel(id_, {{'D'}}));
  ProgressHooks hooks = {};
  hooks.step = &StepLog::Step;
  SetProgressHooks(&hooks);

  StepLog::Calls() = 0;
  StepLog::StopAt() = 1;
  int16_t s = On(id_, {{'S'}}), d = On(id_, {{'D'}});
  EXPECT_TRUE(LocalCopyNode(s, d, 1, 77));
  EXPECT_EQ(StepLog::Handle(), 77u);
  EXPECT_TRUE(Dump(id_, {{'D'}}).items.empty());

  // A stop inside the nested level n ends that level only.
  StepLog::Calls() = 0;
  StepLog::StopAt() = 6;  // a, b, c, e, n, then x inside n
  s = On(id_, {{'S'}});
  d = On(id_, {{'D'}});
  EXPECT_FALSE(LocalCopyNode(s, d, 1, 0));
  Node expected = Source();
  expected.items[{'n'}].items.clear();
  EXPECT_EQ(Dump(id_, {{'D'}}), expected);

  // Without the flag the hook is not asked.
  StepLog::Calls() = 0;
  StepLog::StopAt() = 1;
  s = On(id_, {{'S'}});
  d = On(id_, {{'D'}});
  EXPECT_FALSE(LocalCopyNode(s, d, 0, 0));
  EXPECT_EQ(StepLog::Calls(), 0);
  EXPECT_EQ(Dump(id_, {{'D'}}), Source());

  // The same stop through a whole-key copy: the destination is left empty.
  StepLog::Calls() = 0;
  StepLog::StopAt() = 1;
  int16_t top = NewId();
  LocalCopyPtr(id_, top);
  EXPECT_FALSE(MakeCopyWithProgress(top, KeyOf({{'S'}}), top, KeyOf({{'D'}}), 0, 1, 5));
  EXPECT_EQ(StepLog::Handle(), 5u);
  EXPECT_TRUE(Dump(id_, {{'D'}}).level);
  EXPECT_TRUE(Dump(id_, {{'D'}}).items.empty());
}

class TwoFileCopyTest : public SubtreeCopyTest {
 public:
  void SetUp() override {
    SubtreeCopyTest::SetUp();
    other_ = NewId();
    otherSpec_ = dir_.Spec("other.db");
    memset(&otherFile_, 0, sizeof otherFile_);
    ASSERT_EQ(LocalCreate(other_, &otherSpec_, &otherFile_), 0);
  }
  int16_t other_ = 0;
  FileSpec otherSpec_;
  FileRec otherFile_;
};

TEST_F(TwoFileCopyTest, CopiesBetweenFiles) {
  FillSource(id_);
  LocalFreeId(EmptyLevel(other_, {{'D'}}));
  int16_t s = On(id_, {{'S'}}), d = On(other_, {{'D'}});
  EXPECT_FALSE(LocalCopyNode(s, d, 0, 0));
  EXPECT_EQ(Dump(other_, {{'D'}}), Source());
  // The same sub-level path in another file is no overlap.
  LocalFreeId(EmptyLevel(other_, {{'S'}}));
  s = On(id_, {{'S'}});
  d = On(other_, {{'S'}});
  EXPECT_FALSE(LocalCopyNode(s, d, 0, 0));
  EXPECT_EQ(Dump(other_, {{'S'}}), Source());

  EXPECT_TRUE(LocalMakeCopy(id_, KeyOf({{'S'}, {'n'}}), other_, KeyOf({{'M'}}), 0));
  EXPECT_EQ(Dump(other_, {{'M'}}), Source().items[{'n'}]);
}

TEST_F(SubtreeCopyTest, MakeCopyCases) {
  FillSource(id_);
  int16_t top = NewId();
  LocalCopyPtr(id_, top);
  // A record.
  EXPECT_TRUE(LocalMakeCopy(top, KeyOf({{'S'}, {'c'}}), top, KeyOf({{'R'}}), 0));
  EXPECT_EQ(Dump(id_, {}).items[{'R'}], Record(Fill(700, 1)));
  // A sub-level, replacing what the destination held.
  PutC(top, {{'T'}, {'q'}}, {'q'});
  EXPECT_TRUE(LocalMakeCopy(top, KeyOf({{'S'}}), top, KeyOf({{'T'}}), 0));
  EXPECT_EQ(Dump(id_, {{'T'}}), Source());
  // Missing: an empty record, or the destination deleted.
  EXPECT_TRUE(LocalMakeCopy(top, KeyOf({{'X'}}), top, KeyOf({{'R'}}), 0));
  EXPECT_EQ(Dump(id_, {}).items[{'R'}], Record({}));
  EXPECT_TRUE(LocalMakeCopy(top, KeyOf({{'X'}}), top, KeyOf({{'R'}}), 1));
  EXPECT_EQ(Dump(id_, {}).items.count({'R'}), 0u);
  ExpectSound();
}

// Copies within one file that would feed on their own output or destroy
// their source: refused, the file byte for byte as it was.
TEST_F(TwoFileCopyTest, OverlappingCopiesAreRefused) {
  FillSource(id_);
  FillSource(other_);
  PutC(id_, {{'S'}, {'n'}, {'n'}}, {'n'});  // copied into S it would replace S/n itself
  Bytes before = DiskAfterFlush(&file_), otherBefore = DiskAfterFlush(&otherFile_);

  struct Case {
    Path source, destination;
  } nodeCases[] = {
      {{{'S'}}, {{'S'}}},                  // into itself
      {{{'S'}}, {{'S'}, {'n'}}},           // into a child
      {{{'S'}}, {{'S'}, {'n'}, {'y'}}},    // into a grandchild
      {{{'S'}, {'n'}}, {{'S'}}},           // its item n would replace the source
  };
  for (const Case& c : nodeCases) {
    int16_t s = On(id_, c.source), d = On(id_, c.destination);
    EXPECT_TRUE(LocalCopyNode(s, d, 0, 0));
    LocalFreeId(s);
    LocalFreeId(d);
  }
  int16_t top = NewId();
  LocalCopyPtr(id_, top);
  Case makeCases[] = {
      {{{'S'}}, {{'S'}}},
      {{{'S'}}, {{'S'}, {'n'}, {'n', 'e', 'w'}}},  // a new level inside the source
      {{{'S'}, {'n'}}, {{'S'}}},           // emptying the source's ancestor first
  };
  for (const Case& c : makeCases) {
    EXPECT_FALSE(LocalMakeCopy(top, KeyPath(c.source).data(), top, KeyPath(c.destination).data(), 0));
  }
  EXPECT_TRUE(Fatal().empty());
  EXPECT_EQ(DiskAfterFlush(&file_), before);
  EXPECT_EQ(DiskAfterFlush(&otherFile_), otherBefore);

  // A child copied into its parent is fine when no key clashes.
  int16_t s = On(other_, {{'S'}, {'n'}}), d = On(other_, {{'S'}});
  EXPECT_FALSE(LocalCopyNode(s, d, 0, 0));
  Node expected = Source();
  expected.items[{'x'}] = Record({'2'});
  expected.items[{'y'}] = Source().items[{'n'}].items[{'y'}];
  EXPECT_EQ(Dump(other_, {{'S'}}), expected);
}

// Into the ancestor two levels up: S/n/y copied into S. Its item z is no
// key of S's children on the way; an item n would replace S/n, which holds
// the source, and the copy is refused before it writes.
TEST_F(SubtreeCopyTest, CopyTwoLevelsUpIsRefusedOnlyWhenItWouldReplaceItsSource) {
  FillSource(id_);
  int16_t s = On(id_, {{'S'}, {'n'}, {'y'}}), d = On(id_, {{'S'}});
  EXPECT_FALSE(LocalCopyNode(s, d, 0, 0));
  LocalFreeId(s);
  LocalFreeId(d);
  Node expected = Source();
  expected.items[{'z'}] = Record(Fill(40, 2));
  EXPECT_EQ(Dump(id_, {{'S'}}), expected);

  PutC(id_, {{'S'}, {'n'}, {'y'}, {'n'}}, {'!'});
  Bytes before = DiskAfterFlush(&file_);
  s = On(id_, {{'S'}, {'n'}, {'y'}});
  d = On(id_, {{'S'}});
  EXPECT_TRUE(LocalCopyNode(s, d, 0, 0));
  LocalFreeId(s);
  LocalFreeId(d);
  EXPECT_TRUE(Fatal().empty());
  EXPECT_EQ(DiskAfterFlush(&file_), before);
}

// Two identifiers per nesting level: a copy that cannot have them is fatal
// before it writes.
TEST_F(SubtreeCopyTest, TooFewIdentifiersIsFatalBeforeWriting) {
  FillSource(id_);
  LocalFreeId(EmptyLevel(id_, {{'D'}}));
  int16_t s = On(id_, {{'S'}}), d = On(id_, {{'D'}});
  std::vector<int16_t> taken;
  for (;;) {  // leave five: the copy needs six (S, n, y)
    int16_t id = NewId();
    taken.push_back(id);
    int free = 0;
    for (int16_t f = gKorv.freeHead; f; f = gKorv.slots[f].nextId) ++free;
    if (free == 5) break;
  }
  Bytes before = DiskAfterFlush(&file_);
  EXPECT_TRUE(LocalCopyNode(s, d, 0, 0));
  EXPECT_EQ(Fatal(), std::vector<int16_t>({kFatalNoFreeId}));
  EXPECT_EQ(qbcache::ReadBytes(dir_ / "tree.db"), before);
  for (int16_t id : taken) LocalFreeId(id);
}

}  // namespace
}  // namespace qbbig
