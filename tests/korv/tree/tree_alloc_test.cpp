// Blocks for the tree when the file cannot grow.
#include <map>
#include <random>

#include "korv/progress.h"
#include "tests/korv/tree_fixture.h"

namespace qbtree {
namespace {

using AllocTest = TreeTest;

TEST_F(AllocTest, FileThatCannotGrowEndsWithFatalErrorAndWritesNothing) {
  FillTo1005(this);
  LimitGrowth(Block(1)->nextBlock);
  Bytes before = Data(2);
  EXPECT_EQ(PutResult({{0x0A}, {0x03}}, Fill(18, 9)), TreeResult::kHalted);
  EXPECT_EQ(Fatal(), std::vector<int16_t>{kFatalNoBlock});
  EXPECT_NE(file()->cache.flags & kFileLowSpace, 0);
  // Halted: GetBlock answers null now; the cached leaf is unchanged.
  EXPECT_EQ(GetBlock(file(), 2), nullptr);
  BlockBuffer* leaf = FindCachedBlock(file(), 2);
  ASSERT_NE(leaf, nullptr);
  EXPECT_EQ(Bytes(leaf->data, leaf->data + leaf->dataLength), before);
}

int gMerges = 0;
void CountMerge(ProgressHandle*, int16_t, int16_t message, int32_t, int32_t) {
  if (message == kProgressMerge) ++gMerges;
}

// What a run of insertions and deletions did in a file that cannot grow
// past 80 blocks: the steps that merged leaves, and the file layer's size
// changes and refusals.
struct FullFileRun {
  std::vector<int> mergedAt;
  uint32_t sizeChanges = 0;
  uint32_t refused = 0;
};

// The run, the same for every file; with askEachTime the room the cache
// remembered is forgotten before every step, so that every growth check asks
// the file layer as if for the first time. After each step the file, with
// the blocks appended in the cache, is as long as its blocks, and so is the
// file itself once they are written.
FullFileRun RunInFullFile(FileRec* file, bool askEachTime) {
  FullFileRun run;
  OSFaults faults{};
  faults.handle = file->cache.handle;
  faults.limit[kOSFaultSetEOF] = (80 + 2) * kBlockSize;
  OSSetFaults(&faults);
  std::mt19937 rng(7);
  std::map<int, size_t> stored;  // key number -> data bytes
  size_t bytes = 0;
  for (int step = 0; step < 6000 && !::testing::Test::HasFailure(); ++step) {
    if (askEachTime) file->cache.room = GrowthRoom{};
    int before = gMerges;
    int k = static_cast<int>(rng() % 900);
    Path path = {{static_cast<uint8_t>(0x10 + k % 3)}, {static_cast<uint8_t>(k >> 8), static_cast<uint8_t>(k)}};
    if (bytes > 80 * 1010 / 2 || (stored.count(k) && rng() % 3 == 0)) {
      auto victim = stored.lower_bound(k);
      if (victim == stored.end()) victim = stored.begin();
      int v = victim->first;
      EXPECT_TRUE(TreeDelete(file, {{static_cast<uint8_t>(0x10 + v % 3)},
                                    {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}}));
      bytes -= victim->second;
      stored.erase(victim);
    } else {
      size_t n = 20 + rng() % 280;
      EXPECT_TRUE(TreePut(file, path, Fill(n, static_cast<uint8_t>(k)))) << step;
      bytes += n - (stored.count(k) ? stored[k] : 0);
      stored[k] = n;
    }
    if (gMerges != before) run.mergedAt.push_back(step);
    uint32_t length = 0;
    EXPECT_EQ(FileLengthWithAppends(&file->cache, &length), 0);
    EXPECT_EQ(length, static_cast<uint32_t>(GetBlock(file, 1)->nextBlock + 2) * kBlockSize) << step;
  }
  FlushFileBlocks(&file->cache);
  uint32_t length = 0;
  EXPECT_EQ(OSGetEOF(file->cache.handle, &length), 0);
  EXPECT_EQ(length, static_cast<uint32_t>(GetBlock(file, 1)->nextBlock + 2) * kBlockSize);
  OSSetFaults(nullptr);
  run.sizeChanges = faults.calls[kOSFaultSetEOF];
  run.refused = faults.refused[kOSFaultSetEOF];
  return run;
}

// The insertion's growth check answers from the room the file layer already
// allowed. A twin file that asks the layer before every step must come out
// the same byte for byte, having merged its leaves at the very same steps,
// with many more size changes.
TEST_F(AllocTest, RememberedRoomMergesAtTheStepsWhereAskingEachTimeWould) {
  ProgressHooks hooks{};
  hooks.begin = &CountMerge;
  SetProgressHooks(&hooks);
  int16_t twinId = 0;
  LocalGetNewId(&twinId);
  FileSpec twinSpec = dir_.Spec("twin.db");
  FileRec twin;
  memset(&twin, 0, sizeof twin);
  ASSERT_EQ(LocalCreate(twinId, &twinSpec, &twin), 0);

  FullFileRun remembered = RunInFullFile(file(), false);
  FullFileRun asked = RunInFullFile(&twin, true);
  SetProgressHooks(nullptr);
  printf("merge passes %zu; size changes %u remembering, %u asking each time\n", remembered.mergedAt.size(),
         remembered.sizeChanges, asked.sizeChanges);
  EXPECT_GT(remembered.mergedAt.size(), 3u);
  EXPECT_EQ(remembered.mergedAt, asked.mergedAt);
  EXPECT_GT(remembered.refused, 0u);
  EXPECT_LT(remembered.sizeChanges * 2, asked.sizeChanges);
  ExpectSound();
  LocalClose(id_);
  LocalClose(twinId);
  EXPECT_EQ(qbcache::ReadBytes(dir_ / "tree.db"), qbcache::ReadBytes(dir_ / "twin.db"));
  EXPECT_TRUE(Fatal().empty());
}

}  // namespace
}  // namespace qbtree
