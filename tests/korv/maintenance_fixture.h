// Shared by the write-back, compression, verification and version tests: a
// clock the test sets by hand, a log of progress hook calls, and a tree file
// grown to a chosen number of blocks.
#ifndef QB_TESTS_KORV_MAINTENANCE_FIXTURE_H
#define QB_TESTS_KORV_MAINTENANCE_FIXTURE_H

#include <string>
#include <vector>

#include "korv/clock.h"
#include "korv/progress.h"
#include "tests/korv/tree_fixture.h"

namespace qbmaint {

using qbtree::Bytes;

// The engine's clock, set by the test. Each call may also advance it.
struct TestClock {
  static uint32_t& Now() {
    static uint32_t now = 0;
    return now;
  }
  static uint32_t& StepPerCall() {
    static uint32_t step = 0;
    return step;
  }
  static uint32_t Read() {
    uint32_t now = Now();
    Now() += StepPerCall();
    return now;
  }
  static void Install(uint32_t start) {
    Now() = start;
    StepPerCall() = 0;
    ClockHooks hooks = {&TestClock::Read};
    SetClockHooks(&hooks);
  }
};

// Every progress call as text: "begin 0 288", "range 7", "text 284 8",
// "step 5", "end".
struct ProgressLog {
  static std::vector<std::string>& Calls() {
    static std::vector<std::string> calls;
    return calls;
  }
  static void Add(const std::string& s) { Calls().push_back(s); }
  static void Begin(ProgressHandle* h, int16_t flag, int16_t message, int32_t, int32_t) {
    *h = 77;
    Add("begin " + std::to_string(flag) + " " + std::to_string(message));
  }
  static void End(ProgressHandle*) { Add("end"); }
  static uint8_t Step(ProgressHandle, int32_t value) {
    Add("step " + std::to_string(value));
    return 1;
  }
  static void Range(ProgressHandle, int32_t total, int32_t) { Add("range " + std::to_string(total)); }
  static void Text(ProgressHandle, int16_t, int16_t message, int16_t item) {
    Add("text " + std::to_string(message) + " " + std::to_string(item));
  }
  static void Install() {
    static const ProgressHooks hooks = {nullptr, &Begin, &End, &Step, &Range, &Text, nullptr};
    Calls().clear();
    SetProgressHooks(&hooks);
  }
};

class MaintenanceTest : public qbtree::TreeTest {
 public:
  void SetUp() override {
    qbtree::TreeTest::SetUp();
    TestClock::Install(1000);
    ProgressLog::Install();
  }
  void TearDown() override {
    SetProgressHooks(nullptr);
    SetClockHooks(nullptr);
    qbtree::TreeTest::TearDown();
  }

  // Top-level records of 300 bytes under ascending two-byte keys until the
  // file's last block is `last`: three records a leaf, the leaves numbered
  // 2, 3, ... in chain order under the root.
  void GrowTo(int32_t last) {
    for (uint16_t k = 1; Block(1)->nextBlock < last; ++k) {
      ASSERT_TRUE(Put({{static_cast<uint8_t>(k >> 8), static_cast<uint8_t>(k)}}, qbtree::Fill(300, (uint8_t)k)));
      ASSERT_LT(k, 1000);
    }
    ASSERT_EQ(Block(1)->nextBlock, last);
  }

  // The keys of the records that are block n's own items.
  std::vector<Bytes> OwnKeys(int32_t n) {
    std::vector<Bytes> keys;
    ScanRecord s;
    if (TreeOpenScan(&s, file(), n, Block(n)->firstRecord) != TreeResult::kOk) return keys;
    while (s.nextOffset <= s.buffer->dataLength && ReadItem(&s) == TreeResult::kOk) {
      if (s.kind == kKindRecord) keys.push_back(Bytes(s.key + 1, s.key + 1 + s.key[0]));
    }
    return keys;
  }

  // Deletes every record of leaf n, which frees it.
  void EmptyLeaf(int32_t n) {
    for (const Bytes& k : OwnKeys(n)) ASSERT_TRUE(Delete({k}));
  }

  // The block as it stands in the cache: header and the data bytes in use.
  Bytes Image(int32_t n) {
    BlockBuffer* b = Block(n);
    Bytes out = qbcache::BlockImage(b->level, b->prevBlock, b->nextBlock, b->firstRecord,
                                    Bytes(b->data, b->data + b->dataLength));
    out.resize(kBlockHeaderSize + (size_t)b->dataLength);
    return out;
  }

  uint32_t Length() {
    uint32_t size = 0;
    EXPECT_EQ(OSGetEOF(file()->cache.handle, &size), 0);
    return size;
  }

  std::vector<std::string>& Progress() { return ProgressLog::Calls(); }
};

}  // namespace qbmaint

#endif
