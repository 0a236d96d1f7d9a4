// The journal's copies of original blocks: each record holds the number and
// the bytes on disk when the unit began, in the order the copies were
// taken, however the blocks lie on disk (runs, small and wide gaps, a block
// the file's end cuts short).
#include <gtest/gtest.h>

#include "cache/journal.h"
#include "tests/cache/cache_fixture.h"

namespace qbcache {
namespace {

enum { kRecord = 4 + kBlockSize + 4 };

// Block n as the journal must hold it: the bytes on disk, zeros past the end.
Bytes Original(const Bytes& file, int32_t n) {
  Bytes block(kBlockSize, 0);
  size_t at = static_cast<size_t>(n + 1) * kBlockSize;
  for (size_t i = 0; i < kBlockSize && at + i < file.size(); ++i) block[i] = file[at + i];
  return block;
}

TEST_F(CacheTest, JournalRecordsHoldTheOriginalsInTheOrderTheyWereTaken) {
  Bytes original = NumberedFile(40);
  original.resize(original.size() - 300);  // block 40 is cut short by the end
  CacheFile* f = Open("scattered", original);
  FileSpec spec = dir_.Spec("scattered");
  ASSERT_TRUE(AttachJournal(f, &spec));

  // Changed in this order: sorted they make runs, gaps of one and two blocks
  // (read over) and wider ones (not).
  const std::vector<int32_t> changed = {9, 3, 4, 12, 5, 30, 7, 2, 20, 22, 21, 25, 29};
  for (int32_t n : changed) {
    BlockBuffer* b = GetBlock(f, n);
    ASSERT_NE(b, nullptr);
    b->data[0] = 0xEE;
    MarkBlockDirty(b);
  }
  FlushFileBlocks(f);
  // A cut to 10 blocks copies the blocks it takes away that have no copy yet,
  // the cut-short one last.
  ASSERT_TRUE(JournalBeforeResize(f, (10 + 2) * kBlockSize));
  ASSERT_TRUE(FatalLog::Errors().empty());

  std::vector<int32_t> expected = changed;
  for (int32_t n = 11; n <= 40; ++n) {
    if (std::find(changed.begin(), changed.end(), n) == changed.end()) expected.push_back(n);
  }
  Bytes journal = Disk("scattered-journal");
  ASSERT_GE(journal.size(), expected.size() * kRecord);
  size_t at = journal.size() - expected.size() * kRecord;
  uint32_t nonce = GetBE32(&journal[8]);
  for (int32_t n : expected) {
    SCOPED_TRACE(n);
    const uint8_t* record = &journal[at];
    EXPECT_EQ(GetBE32(record), static_cast<uint32_t>(n));
    EXPECT_EQ(Bytes(record + 4, record + 4 + kBlockSize), Original(original, n));
    EXPECT_EQ(GetBE32(record + 4 + kBlockSize), JournalCheckSum(nonce, record, 4 + kBlockSize));
    at += kRecord;
  }
  DetachJournal(f);
}

}  // namespace
}  // namespace qbcache
