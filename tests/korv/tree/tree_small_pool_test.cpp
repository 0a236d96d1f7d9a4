// The tree in the smallest pools (14 to 16 buffers), where a buffer held
// across a walk of other blocks is evicted before it is used again.
#include "tests/korv/tree_fixture.h"

namespace qbtree {
namespace {

class SmallPool : public TreeTest {
 protected:
  void SetUp() override {}  // each case makes its own pool
  void Start(uint16_t kilobytes) {
    gPoolKilobytes = kilobytes;
    TreeTest::SetUp();
    gPoolKilobytes = 0;
  }
};

Bytes LongKey(uint8_t first) {
  Bytes key(62);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(first + i);
  return key;
}

// The insertion that needs a split first makes sure blocks can be had, by a
// walk of the free chain; the record then went into the buffer the walk had
// taken for a free block, and was lost.
TEST_F(SmallPool, InsertionAfterTheFreeChainWalkKeepsItsRecord) {
  for (uint16_t kilobytes : {16, 17, 18}) {
    SCOPED_TRACE(kilobytes);
    Start(kilobytes);
    ASSERT_LE(CacheBufferCount(), 16);
    const Bytes value = Fill(700, 3);
    for (uint8_t r = 0; r < 2; ++r) ASSERT_TRUE(Put({{0x01}, LongKey(0x10 + r)}, value));
    for (uint8_t r = 0; r < 14; ++r) ASSERT_TRUE(Put({{0x02}, LongKey(0x40 + r)}, value));
    ASSERT_TRUE(Delete({{0x02}}));
    ASSERT_TRUE(Put({{0x01}, LongKey(0x12)}, value));
    for (uint8_t r = 0; r < 3; ++r) {
      Bytes back;
      EXPECT_TRUE(Get({{0x01}, LongKey(0x10 + r)}, &back)) << int(r);
      EXPECT_EQ(back, value) << int(r);
    }
    EXPECT_FALSE(Get({{0x02}}, nullptr));
    ExpectSound();
    EXPECT_TRUE(Fatal().empty());
    TearDown();
  }
}

}  // namespace
}  // namespace qbtree
