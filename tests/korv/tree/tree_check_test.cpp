// The deep check that reports every problem: several faults in one file each
// reported with its block, a file shorter than its blocks read no further
// than its end, and the first problem as TreeCheck's message.
#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "tests/korv/maintenance_fixture.h"

namespace qbmaint {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

struct Found {
  std::vector<std::string> lines;
  static void Add(void* context, int32_t block, const char* what) {
    static_cast<Found*>(context)->lines.push_back(std::to_string(block) + ": " + what);
  }
};

class DeepCheckTest : public MaintenanceTest {
 public:
  std::vector<std::string> Problems(int32_t* count = nullptr) {
    Found found;
    TreeCheckReport report = {&Found::Add, nullptr, &found};
    int32_t n = TreeCheckFully(file(), &report);
    EXPECT_EQ((size_t)n, found.lines.size());
    if (count) *count = n;
    return found.lines;
  }
};

TEST_F(DeepCheckTest, SoundFileHasNoProblem) {
  GrowTo(12);
  EmptyLeaf(5);
  EXPECT_TRUE(Problems().empty());
}

TEST_F(DeepCheckTest, EveryFaultIsReportedAndTheCheckGoesOn) {
  GrowTo(12);
  EmptyLeaf(5);  // the free chain: 5
  Block(3)->prevBlock = 7;
  Block(6)->dataLength = 2000;
  BlockBuffer* b = Block(9);
  ASSERT_EQ(b->data[b->firstRecord - 1], kLongLengthPrefix);  // a 300-byte record
  PutBE16(b->data + b->firstRecord + 3, 0x7FFF);             // its length runs past the block
  Block(5)->prevBlock = 5;                                    // the free chain loops

  std::vector<std::string> found = Problems();
  EXPECT_THAT(found, Contains("3: prevBlock 7, expected 2"));
  EXPECT_THAT(found, Contains(HasSubstr("6: header out of range")));
  EXPECT_THAT(found, Contains(HasSubstr("9: malformed item at offset")));
  EXPECT_THAT(found, Contains(HasSubstr("5: on the free chain and also")));
  EXPECT_TRUE(Fatal().empty());

  char message[256];
  EXPECT_EQ(TreeCheck(file(), message, sizeof message), TreeResult::kDamaged);
  EXPECT_STREQ(message, "block 3: prevBlock 7, expected 2");
}

TEST_F(DeepCheckTest, BlocksPastTheEndOfTheFileAreNeverRead) {
  GrowTo(12);
  Block(1)->nextBlock = 20;   // the root counts eight blocks more than the file holds
  Block(11)->nextBlock = 17;  // and a leaf links to one of them
  std::vector<std::string> found = Problems();
  EXPECT_THAT(found, Contains(HasSubstr("0: the file is 14336 bytes long; with 20 blocks")));
  EXPECT_THAT(found, Contains("11: level 0: link to block 17, outside the file"));
  EXPECT_THAT(found, Contains("12: neither in the tree nor on the free chain"));
  EXPECT_TRUE(Fatal().empty());
}

}  // namespace
}  // namespace qbmaint
