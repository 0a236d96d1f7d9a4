// Damaged files through the record calls: damage found in a block is the
// fatal path, and nothing is written to the file after it.
#include "tests/korv/records_fixture.h"

namespace qbtree {
namespace {

class DamageTest : public RecordsTest {
 protected:
  // Twenty records over several leaves, written out and the file closed.
  void Fill20() {
    for (uint8_t k = 1; k <= 20; ++k) PutC(id_, {{k}}, Fill(150, k));
    ASSERT_GT(Block(1)->nextBlock, 3);
    LocalClose(id_);
  }
  std::string Path() const { return dir_ / "tree.db"; }
};

TEST_F(DamageTest, DamagedBlockHaltsTheEngineAndNothingIsWritten) {
  Fill20();
  // Leaf 3's dataLength beyond the data area.
  Bytes disk = qbcache::ReadBytes(Path());
  PutBE16(&disk[4 * kBlockSize + 12], 0x7FFF);
  qbcache::WriteBytes(Path(), disk);

  memset(&file_, 0, sizeof file_);
  ASSERT_EQ(LocalOpen(id_, &spec_, &file_, 0), 0);
  int found = 0;
  for (uint8_t k = 1; k <= 20; ++k) found += GetC(id_, {{k}}).found ? 1 : 0;
  EXPECT_LT(found, 20);
  EXPECT_EQ(FatalErrorNumber(), kFatalDamaged);
  EXPECT_EQ(Fatal(), std::vector<int16_t>{kFatalDamaged});
  PutC(id_, {{0x30}}, Fill(10, 1));
  EXPECT_FALSE(Del(id_, {{1}}));
  LocalClose(id_);
  EXPECT_EQ(qbcache::ReadBytes(Path()), disk);
}

}  // namespace
}  // namespace qbtree
