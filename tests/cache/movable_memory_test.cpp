// Movable memory: contents kept across resizes that move the block, the
// 0-byte block without an address, counted locks, failure leaving the block.
#include <gtest/gtest.h>
#include <string.h>

#include "cache/movable_memory.h"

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

}  // namespace
