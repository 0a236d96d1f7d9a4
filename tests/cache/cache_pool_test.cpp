// The pool's size from the settings hook, shrinking and growing back, and
// the engine memory routines.
#include <gmock/gmock.h>

#include "tests/cache/cache_fixture.h"

namespace qbcache {
namespace {

using ::testing::ElementsAre;

// Tests how the pool gets its size and keeps its blocks through start-up, shrinking and regrowth,
// then the engine's memory routines. The hooks are plain functions without a context argument, so
// the setting they return and the calls they record live in function-local statics, which Install
// resets for each run. A test picks its setting with Install, runs InitCachePart1 and then
// InitCachePart2, and compares the resulting counts. Those counts follow from 1124 bytes a buffer,
// while shrinking reports 1024 a buffer.
struct HookLog {
  static uint16_t& Setting() {
    static uint16_t value = 32;
    return value;
  }
  static std::vector<uint16_t>& Written() {
    static std::vector<uint16_t> written;
    return written;
  }
  static std::vector<bool>& Registered() {  // true: a callback, false: unregistered
    static std::vector<bool> registered;
    return registered;
  }
  static uint16_t Lookup(const char*, const char*, uint16_t) { return Setting(); }
  static int16_t Write(const char*, const char*, uint16_t value) {
    Written().push_back(value);
    return 0;
  }
  static void Register(int32_t (*callback)(int32_t)) {
    Registered().push_back(callback != nullptr);
  }
  static void Install(uint16_t setting) {
    Setting() = setting;
    Written().clear();
    Registered().clear();
    CacheHooks hooks = {&Lookup, &Write, nullptr, &Register};
    SetCacheHooks(&hooks);
  }
};

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override { FatalLog::Install(); }
  // DisposeCache runs here even after a test that has disposed of its pool or never started one,
  // so it has to accept both. It comes before the hooks are removed.
  void TearDown() override {
    DisposeCache();
    SetCacheHooks(nullptr);
    SetFatalHooks(nullptr);
  }
};

TEST_F(PoolTest, FixedSettingGives29Buffers) {
  ASSERT_TRUE(InitCachePart1());
  EXPECT_EQ(CacheSizeSetting(nullptr), 32768);
  ASSERT_TRUE(InitCachePart2());
  EXPECT_EQ(CacheBufferCount(), 29);
  // 29 buffers of 1124 bytes make 32596; a 30th would need 33720, more than the 32768 of the
  // setting.
  EXPECT_EQ(KVGetCurCacheSize(), 32596);
  KVRegrowCache();  // has not shrunk: nothing changes
  KVDumpAllSegments();
  EXPECT_EQ(CacheBufferCount(), 29);
}

// Settings above 16384 kilobytes are capped without being written back, while those below 16
// become 512 and are written. For example, 10 gives 512 * 1024 / 1124 = 466 buffers, and 16 gives
// 16384 / 1124 = 14.
TEST_F(PoolTest, SettingsAreClamped) {
  struct Case {
    uint16_t kilobytes;
    int16_t buffers;
    std::vector<uint16_t> written;
  };
  std::vector<Case> cases = {
      {32, 29, {}},       {20000, 14926, {}}, {16384, 14926, {}},
      {10, 466, {512}},   {15, 466, {512}},   {0, 466, {512}},
      {16, 14, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kilobytes);
    HookLog::Install(c.kilobytes);
    ASSERT_TRUE(InitCachePart1());
    ASSERT_TRUE(InitCachePart2());
    EXPECT_EQ(CacheBufferCount(), c.buffers);
    EXPECT_EQ(CacheBufferMax(), c.buffers);
    // Two readings of the setting, one per area freed.
    std::vector<uint16_t> expected;
    // Write records the value but leaves Setting() alone, so the second reading meets the same low
    // value and corrects it again: 10 yields {512, 512}.
    for (int i = 0; i < 2; i++) expected.insert(expected.end(), c.written.begin(), c.written.end());
    EXPECT_EQ(HookLog::Written(), expected);
    EXPECT_THAT(HookLog::Registered(), ElementsAre(true));
    DisposeCache();
  }
}

// At least two chains a buffer, a power of two, never fewer than the
// start-up table's; every block of a full large pool is found again.
TEST_F(PoolTest, HashChainsGrowWithThePool) {
  struct Case {
    uint16_t kilobytes;
    // Traced for 2048 kilobytes: 1865 buffers need 3730 chains, rounded up to 4096. At 32
    // kilobytes, 58 would do, so the start-up 2048 stays.
    uint32_t chains;
  } cases[] = {{32, 2048}, {2048, 4096}, {16384, 32768}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kilobytes);
    HookLog::Install(c.kilobytes);
    ASSERT_TRUE(InitCachePart1());
    EXPECT_EQ(gCache.hashChains, 2048u);
    ASSERT_TRUE(InitCachePart2());
    EXPECT_EQ(gCache.hashChains, c.chains);
    DisposeCache();
  }
  ScratchDir dir;
  const int32_t blocks = 3000;
  WriteBytes(dir / "big", NumberedFile(blocks));
  FileSpec spec = dir.Spec("big");
  CacheFile f{};
  uint8_t flag;
  ASSERT_EQ(OSOpen(&spec, &f.handle, 1, &flag), 0);
  f.flags = kFileReadOnly;
  // 4096 kilobytes give 3731 buffers, enough to hold all 3000 blocks without reusing one.
  HookLog::Install(4096);
  ASSERT_TRUE(InitCachePart1());
  ASSERT_TRUE(InitCachePart2());
  for (int32_t n = 1; n <= blocks; n++) ASSERT_NE(GetBlock(&f, n), nullptr);
  for (int32_t n = 1; n <= blocks; n++) {
    BlockBuffer* b = FindCachedBlock(&f, n);
    ASSERT_NE(b, nullptr) << n;
    // The block number is compared because the first data byte of NumberedFile repeats every 256
    // blocks.
    EXPECT_EQ(b->blockNumber, n);
  }
  // f is a local that ends before TearDown disposes of the pool, so its blocks must leave the
  // cache first.
  DiscardFileBlocks(&f);
  OSClose(f.handle);
}

TEST_F(PoolTest, SecondStageWritesDirtyBuffersOfTheFirst) {
  ScratchDir dir;
  WriteBytes(dir / "a", NumberedFile(3));
  FileSpec spec = dir.Spec("a");
  CacheFile f{};
  uint8_t flag;
  ASSERT_EQ(OSOpen(&spec, &f.handle, 0, &flag), 0);
  ASSERT_TRUE(InitCachePart1());
  // Blocks can already be read and changed between the two stages, using the start-up buffers.
  BlockBuffer* b = GetBlock(&f, 2);
  ASSERT_NE(b, nullptr);
  b->data[0] = 0x42;
  MarkBlockDirty(b);
  ASSERT_TRUE(InitCachePart2());
  // The second stage starts with an empty cache, so the change to block 2 can survive only on
  // disk, which is checked below.
  EXPECT_EQ(FindCachedBlock(&f, 2), nullptr);
  OSClose(f.handle);
  EXPECT_EQ(BlockOnDisk(ReadBytes(dir / "a"), 2)[kBlockHeaderSize], 0x42);
}

TEST_F(PoolTest, ShrinksToFourteenAndGrowsBack) {
  HookLog::Install(32);
  ASSERT_TRUE(InitCachePart1());
  ASSERT_TRUE(InitCachePart2());
  ScratchDir dir;
  WriteBytes(dir / "a", NumberedFile(40));
  FileSpec spec = dir.Spec("a");
  CacheFile f{};
  uint8_t flag;
  ASSERT_EQ(OSOpen(&spec, &f.handle, 0, &flag), 0);
  // Blocks 2 to 30 are 29 blocks, one for each buffer, so the shrinking below has to give up
  // buffers in use.
  for (int32_t n = 2; n <= 30; n++) ASSERT_NE(GetBlock(&f, n), nullptr);
  BlockBuffer* b = FindCachedBlock(&f, 30);
  b->data[0] = 0x55;
  MarkBlockDirty(b);

  EXPECT_EQ(ShrinkCache(0), 0);
  // A request is rounded up to whole buffers: one byte costs one buffer, reported as 1024.
  EXPECT_EQ(ShrinkCache(1), 1024);
  EXPECT_EQ(CacheBufferCount(), 28);
  EXPECT_EQ(BlockOnDisk(ReadBytes(dir / "a"), 30)[kBlockHeaderSize], 0x55);  // flushed first
  // The floor is 14 buffers, so however much is asked, only 28 - 14 = 14 can go; the next request
  // gets 0.
  EXPECT_EQ(ShrinkCache(1000000), 14 * 1024);
  EXPECT_EQ(CacheBufferCount(), 14);
  EXPECT_EQ(ShrinkCache(1024), 0);
  EXPECT_EQ(KVGetCurCacheSize(), 14 * 1124);

  // Only buffers 0..13 remain in use, and the cache still works.
  for (int32_t n = 2; n <= 40; n++) {
    BlockBuffer* got = GetBlock(&f, n);
    ASSERT_NE(got, nullptr);
    EXPECT_TRUE(IsSpareBuffer(got) || got - gCache.records < 14);
    // Block 30 was dropped and is read again from disk, so 0x55 shows that the flushed change
    // comes back.
    EXPECT_EQ(got->data[0], n == 30 ? 0x55 : n);
  }

  HookLog::Registered().clear();
  KVRegrowCache();
  EXPECT_EQ(CacheBufferCount(), 29);
  // Regrowing unregisters the callback and then registers it again.
  EXPECT_THAT(HookLog::Registered(), ElementsAre(false, true));
  int free = 0;
  for (BlockBuffer* fb = gCache.freeList; fb; fb = fb->next) free++;
  // The 14 buffers that stayed hold blocks after the loop above, so the free list has the 29 - 14
  // = 15 regained ones plus the spares.
  EXPECT_EQ(free, 15 + kSpareBuffers);
  for (int32_t n = 2; n <= 31; n++) ASSERT_NE(GetBlock(&f, n), nullptr);
  DiscardFileBlocks(&f);
  OSClose(f.handle);
  EXPECT_TRUE(FatalLog::Errors().empty());
}

TEST_F(PoolTest, RegrowIsBoundedByFreeMemory) {
  struct Low {
    static uint32_t Free() { return 8 * 1024; }
  };
  ASSERT_TRUE(InitCachePart1());
  ASSERT_TRUE(InitCachePart2());
  ShrinkCache(15 * 1024);
  ASSERT_EQ(CacheBufferCount(), 14);
  CacheHooks hooks = {nullptr, nullptr, &Low::Free, nullptr};
  SetCacheHooks(&hooks);
  KVRegrowCache();
  // Half of 8192 is 4096, which at 1024 a buffer allows 4 more: 14 + 4 = 18, short of the full 29.
  EXPECT_EQ(CacheBufferCount(), 18);  // half the free memory: 4 buffers
}

TEST_F(PoolTest, WithoutAPoolReadsAndNewBlocksAreFatal) {
  CacheFile f{};
  f.handle = kOSNoFile;
  EXPECT_EQ(GetBlock(&f, 1), nullptr);
  EXPECT_THAT(FatalLog::Errors(), ElementsAre(kFatalNoReadBuffer));
  // Clears the log and the pending fatal error, so the second report is judged alone.
  FatalLog::Install();
  BlockBuffer* out = nullptr;
  EXPECT_FALSE(AppendBlock(&f, 3, &out));
  EXPECT_EQ(out, nullptr);
  EXPECT_THAT(FatalLog::Errors(), ElementsAre(kFatalNoNewBuffer));
}

TEST(MemoryTest, ZeroFilledBlocksResizeInPlace) {
  uint8_t* p = static_cast<uint8_t*>(MemAlloc(4096));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 4096; i++) ASSERT_EQ(p[i], 0);
  memset(p, 0xAB, 4096);
  // MemResize returns an error code and no new pointer, so callers may keep p across a resize.
  EXPECT_EQ(MemResize(p, 1024), 0);
  EXPECT_EQ(p[1023], 0xAB);
  EXPECT_EQ(MemResize(p, 4096), 0);  // back to where it was: same address
  EXPECT_EQ(p[0], 0xAB);
  // This byte held 0xAB before the shrink; growing must clear it and not bring the old content
  // back.
  EXPECT_EQ(p[2048], 0);             // grown bytes read as zero
  MemFree(p);
  MemFree(nullptr);
}

#ifdef QB_WIN32
// With the handle in front, these sizes do not fit in a 32-bit size.
TEST(MemoryTest, SizesThatCannotBeAddressedAreRefused) {
  EXPECT_EQ(MemAlloc(0xFFFFFFFFu), nullptr);
  void* p = MemAlloc(16);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(MemResize(p, 0xFFFFFFFDu), kMemErrNoMemory);
  MemFree(p);
}
#endif

#ifdef QB_POSIX
TEST(MemoryTest, GrowthBeyondTheFirstSizeIsRefused) {
  void* p = MemAlloc(100);
  // The first size is the limit here: one byte more than 100 is refused, and p stays valid for
  // MemFree.
  EXPECT_EQ(MemResize(p, 101), kMemErrNoMemory);
  MemFree(p);
}
#endif

}  // namespace
}  // namespace qbcache
