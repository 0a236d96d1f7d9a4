// Movable memory: contents kept across resizes that move the block, the
// 0-byte block without an address, counted locks, failure leaving the block.
#include <gtest/gtest.h>
#include <string.h>

#include "cache/movable_memory.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace {

TEST(MovableMemoryTest, ResizeKeepsContentsAndSize) {
  MemHandle h = MovableAlloc(16);
  ASSERT_NE(h, nullptr);
  EXPECT_GE(MovableSize(h), 16u);
  uint8_t* p = MovableLock(h);
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 16; i++) p[i] = static_cast<uint8_t>(i + 1);
  EXPECT_FALSE(MovableUnlock(h));

  // Growing far beyond the first size moves the block on most allocators.
  h = MovableResize(h, 1 << 20);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(MovableSize(h), 1u << 20);
  p = MovableLock(h);
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 16; i++) EXPECT_EQ(p[i], i + 1) << i;
  p[(1 << 20) - 1] = 0xAB;  // the whole size is usable
  MovableUnlock(h);

  h = MovableResize(h, 5);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(MovableSize(h), 5u);
  p = MovableLock(h);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(memcmp(p, "\x01\x02\x03\x04\x05", 5), 0);
  MovableUnlock(h);
  MovableFree(h);
}

TEST(MovableMemoryTest, ZeroBytesHaveNoAddressUntilGrown) {
  MemHandle h = MovableAlloc(0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(MovableSize(h), 0u);
  EXPECT_EQ(MovableLock(h), nullptr);

  h = MovableResize(h, 3);
  ASSERT_NE(h, nullptr);
  uint8_t* p = MovableLock(h);
  ASSERT_NE(p, nullptr);
  memcpy(p, "abc", 3);
  MovableUnlock(h);

  h = MovableResize(h, 0);  // back to no memory, the handle still usable
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(MovableSize(h), 0u);
  EXPECT_EQ(MovableLock(h), nullptr);
  h = MovableResize(h, 2);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(MovableSize(h), 2u);
  MovableFree(h);
}

TEST(MovableMemoryTest, LocksAreCounted) {
  MemHandle h = MovableAlloc(8);
  ASSERT_NE(h, nullptr);
  uint8_t* first = MovableLock(h);
  uint8_t* second = MovableLock(h);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_TRUE(MovableUnlock(h));   // one lock remains
  EXPECT_FALSE(MovableUnlock(h));  // none remains
  MovableFree(h);
}

TEST(MovableMemoryTest, NullHandleAndFailedResize) {
  EXPECT_EQ(MovableLock(nullptr), nullptr);
  EXPECT_FALSE(MovableUnlock(nullptr));
  EXPECT_EQ(MovableSize(nullptr), 0u);
  EXPECT_EQ(MovableResize(nullptr, 10), nullptr);
  MovableFree(nullptr);

  MemHandle h = MovableAlloc(4);
  ASSERT_NE(h, nullptr);
  uint8_t* p = MovableLock(h);
  ASSERT_NE(p, nullptr);
  memcpy(p, "wxyz", 4);
  MovableUnlock(h);
  // Beyond the largest block: refused, the block unchanged.
  EXPECT_EQ(MovableResize(h, 0x80000000u), nullptr);
  EXPECT_EQ(MovableAlloc(0x80000000u), nullptr);
  EXPECT_EQ(MovableSize(h), 4u);
  p = MovableLock(h);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(memcmp(p, "wxyz", 4), 0);
  MovableUnlock(h);
  MovableFree(h);
}

// A value read grows its block for room and shrinks it to the bytes read, on
// every read: small steps keep the contents, and the bytes past the size stay
// out of reach of the sanitizer-checked build.
TEST(MovableMemoryTest, SmallShrinksAndRegrowthKeepContents) {
  MemHandle h = MovableAlloc(0);
  ASSERT_NE(h, nullptr);
  const uint32_t sizes[] = {3000, 17, 2100, 1, 4000, 4000 + 20000, 9};
  for (uint32_t size : sizes) {
    uint32_t before = MovableSize(h);
    uint8_t* p = MovableLock(h);
    uint32_t kept = size < before ? size : before;
    for (uint32_t i = 0; i < kept; i++) ASSERT_EQ(p[i], static_cast<uint8_t>(i * 7)) << size << " " << i;
    MovableUnlock(h);

    h = MovableResize(h, size);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(MovableSize(h), size);
    p = MovableLock(h);
    ASSERT_NE(p, nullptr);
    for (uint32_t i = 0; i < kept; i++) ASSERT_EQ(p[i], static_cast<uint8_t>(i * 7)) << size << " " << i;
    for (uint32_t i = 0; i < size; i++) p[i] = static_cast<uint8_t>(i * 7);
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_FALSE(__asan_address_is_poisoned(p + size - 1)) << size;
    EXPECT_TRUE(__asan_address_is_poisoned(p + size)) << size;
#endif
    MovableUnlock(h);
  }
  MovableFree(h);
}

}  // namespace
