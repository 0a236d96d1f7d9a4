// Blocks for the tree when the file cannot grow.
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

}  // namespace
}  // namespace qbtree
