// The leaf merge: what fits goes left, and the progress hooks see it.
#include "korv/progress.h"
#include "tests/korv/tree_fixture.h"

namespace qbtree {
namespace {

using MergeTest = TreeTest;

// Leaves of 600, 300 and 500 own bytes, built by hand.
void ThreeLeaves(TreeTest* t) {
  // The key passed to EncodeRecord carries its length in front. The size check is an EXPECT
  // because a gtest ASSERT cannot stand in a function that returns a value.
  auto record = [](uint8_t key, size_t n) {  // 4 + n bytes: FF, 40 + key, two length bytes
    uint8_t k[2] = {1, key};
    Bytes d = Fill(n, key);
    Bytes r(4 + n);
    EXPECT_EQ(EncodeRecord(k, d.data(), static_cast<uint16_t>(n), r.data()), 4 + n);
    return r;
  };
  int32_t n3 = 0, n4 = 0;
  BlockBuffer* b3 = AllocBlock(t->file(), &n3);
  BlockBuffer* b4 = AllocBlock(t->file(), &n4);
  // The links and the root's entries below name blocks 2, 3 and 4 outright, so the new blocks must
  // get these numbers. A failed ASSERT leaves only this helper, not the calling test.
  ASSERT_EQ(n3, 3);
  ASSERT_EQ(n4, 4);
  auto fill = [](BlockBuffer* b, int32_t prev, int32_t next, const Bytes& data) {
    b->level = 0;
    b->prevBlock = prev;
    b->nextBlock = next;
    b->firstRecord = 1;
    b->dataLength = static_cast<int16_t>(data.size());
    memcpy(b->data, data.data(), data.size());
    // Marked only after the bytes are in place, since marking also drops an item index built from
    // the old ones.
    MarkBlockDirty(b);
  };
  // The version record's 16 bytes and the record's 4 + 580 make 600.
  Bytes two = kVersionRecord;
  Bytes r = record(0x10, 580);
  two.insert(two.end(), r.begin(), r.end());
  fill(t->Block(2), 0, 3, two);
  fill(b3, 2, 4, record(0x20, 296));
  Bytes four = record(0x30, 495);
  // The final up marker closes the top level: 4 + 495 + 1 = 500.
  four.push_back(0xC0);
  fill(b4, 3, 0, four);
  BlockBuffer* root = t->Block(1);
  // Block numbers follow 04 in four bytes, high byte first. 60 is key 20 in compact form and leads
  // to block 3; 70 is key 30 and leads to block 4.
  const Bytes index = {0x00, 0x04, 0, 0, 0, 2, 0x60, 0x04, 0, 0, 0, 3, 0x70, 0x04, 0, 0, 0, 4, 0xC0};
  memcpy(root->data, index.data(), index.size());
  root->dataLength = static_cast<int16_t>(index.size());
  MarkBlockDirty(root);
}

TEST_F(MergeTest, MergeLeavesFoldsWhatFits) {
  ThreeLeaves(this);
  ASSERT_EQ(Block(2)->dataLength, 600);
  ExpectSound();
  // 600 + 300 = 900 bytes fit in block 2; the next 500 would make 1400, so block 4 stays and only
  // its back link changes.
  EXPECT_EQ(MergeLeaves(file()), 1);
  EXPECT_EQ(Block(2)->dataLength, 900);
  EXPECT_EQ(Block(2)->nextBlock, 4);
  EXPECT_EQ(Block(4)->prevBlock, 2);
  EXPECT_EQ(Block(3)->level, -1);
  EXPECT_EQ(Block(1)->prevBlock, 3);
  EXPECT_EQ(Data(1), (Bytes{0x00, 0x04, 0, 0, 0, 2, 0x70, 0x04, 0, 0, 0, 4, 0xC0}));
  ExpectSound();
  Bytes data;
  // The separator 60 is gone, so the search for key 20 must now go through the root's first entry
  // to block 2.
  EXPECT_TRUE(Get({{0x20}}, &data));
  EXPECT_EQ(data, Fill(296, 0x20));
}

// A scan the tree tracks follows its item into the left leaf, once even
// when tracked twice; one behind the file's chain stays where it was.
TEST_F(MergeTest, TrackedScansFollowTheirItems) {
  ThreeLeaves(this);
  ScanRecord moved, kept;
  ASSERT_EQ(TreeOpenScan(&moved, file(), 3, Block(3)->firstRecord), TreeResult::kOk);
  ASSERT_EQ(TreeOpenScan(&kept, file(), 4, 1), TreeResult::kOk);
  TreeTrackedScan first, second, third;
  TreeTrackScan(&first, &moved);
  TreeTrackScan(&second, &moved);
  TreeTrackScan(&third, &kept);
  EXPECT_EQ(MergeLeaves(file()), 1);
  TreeUntrackScan(&third);
  TreeUntrackScan(&second);
  TreeUntrackScan(&first);
  EXPECT_EQ(file()->trackedScans, nullptr);
  EXPECT_EQ(moved.block, 2);
  // Offsets count from 1: the item at 1 lands behind the 600 bytes already in block 2. Shifting it
  // once per tracking would give 1201.
  EXPECT_EQ(moved.itemStart, 601);
  EXPECT_EQ(moved.nextOffset, 601);
  EXPECT_EQ(kept.block, 4);
  EXPECT_EQ(kept.itemStart, 1);
}

// The hooks are plain function pointers without a context argument, so they share one static log,
// which a test must clear before use.
struct ProgressLog {
  static ProgressLog& Get() {
    static ProgressLog log;
    return log;
  }
  std::vector<std::string> calls;
  uint8_t stepAnswer = 1;
};

void LogBegin(ProgressHandle* handle, int16_t flag, int16_t message, int32_t, int32_t) {
  *handle = 77;
  ProgressLog::Get().calls.push_back("begin " + std::to_string(flag) + " " + std::to_string(message));
}
void LogEnd(ProgressHandle* handle) { ProgressLog::Get().calls.push_back("end " + std::to_string(*handle)); }
uint8_t LogStep(ProgressHandle handle, int32_t) {
  ProgressLog::Get().calls.push_back("step " + std::to_string(handle));
  return ProgressLog::Get().stepAnswer;
}
void LogParameters(ProgressHandle, const FileSpec* spec, const uint8_t* a, const uint8_t* b, const uint8_t* c) {
  // The name has its length in front. The sum is 0 only when the first bytes of all three
  // parameters are 0.
  ProgressLog::Get().calls.push_back("parameters " + std::string(reinterpret_cast<const char*>(spec->name + 1), spec->name[0]) +
                                     " " + std::to_string(a[0] + b[0] + c[0]));
}

TEST_F(MergeTest, ProgressHooksSeeTheMergeAndCanStopIt) {
  ThreeLeaves(this);
  ProgressHooks hooks{};
  hooks.begin = &LogBegin;
  hooks.end = &LogEnd;
  hooks.step = &LogStep;
  hooks.setParameters = &LogParameters;
  SetProgressHooks(&hooks);
  ProgressLog::Get().calls.clear();
  ProgressLog::Get().stepAnswer = 0;
  EXPECT_EQ(MergeLeaves(file()), 0);
  // The table is a local of this test, so it is taken out before it goes out of scope.
  SetProgressHooks(nullptr);
  // The handle 77 set by begin comes back in step and end, and end is called even though step
  // stopped the merge.
  EXPECT_EQ(ProgressLog::Get().calls,
            (std::vector<std::string>{"begin 1 289", "parameters tree.db 0", "step 77", "end 77"}));
  EXPECT_EQ(Block(2)->dataLength, 600);  // nothing merged

  // With no table every operation does nothing and step answers 1.
  EXPECT_EQ(ProgressStep(0, 0), 1);
  EXPECT_EQ(MergeLeaves(file()), 1);
}

}  // namespace
}  // namespace qbtree
