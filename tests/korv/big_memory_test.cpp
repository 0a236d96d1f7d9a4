// The descriptor's memory routines: a handle made on demand, exact resizes
// that keep the contents, and memory through host hooks, which every
// routine refuses.
#include <gtest/gtest.h>
#include <string.h>

#include "korv/korv.h"

namespace {

BigRecord Descriptor(int16_t kind) {
  BigRecord d;
  memset(&d, 0, sizeof d);
  d.memoryKind = kind;
  return d;
}

TEST(BigMemoryTest, GlobalMemory) {
  BigRecord d = Descriptor(kBigMemoryGlobal);
  EXPECT_TRUE(BigEnsureMemory(&d));
  ASSERT_NE(d.memory, nullptr);
  EXPECT_EQ(MovableSize(d.memory), 0u);
  EXPECT_FALSE(BigEnsureMemory(&d));  // has memory already
  EXPECT_EQ(BigLockMemory(&d), nullptr);  // 0 bytes have no address

  ASSERT_TRUE(BigResizeMemory(&d, 3));
  uint8_t* p = BigLockMemory(&d);
  ASSERT_NE(p, nullptr);
  memcpy(p, "abc", 3);
  BigUnlockMemory(&d);
  ASSERT_TRUE(BigResizeMemory(&d, 100000));
  EXPECT_EQ(MovableSize(d.memory), 100000u);
  p = BigLockMemory(&d);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(memcmp(p, "abc", 3), 0);
  BigUnlockMemory(&d);
  ASSERT_TRUE(BigResizeMemory(&d, 2));
  EXPECT_EQ(MovableSize(d.memory), 2u);
  EXPECT_FALSE(BigResizeMemory(&d, 0x80000000u));
  EXPECT_EQ(MovableSize(d.memory), 2u);

  BigFreeMemory(&d);
  EXPECT_EQ(d.memory, nullptr);
  EXPECT_FALSE(BigResizeMemory(&d, 10));  // no handle to resize
}

TEST(BigMemoryTest, HookMemoryIsRefused) {
  for (int16_t kind : {int16_t(kBigMemoryHooks), int16_t(0), int16_t(7)}) {
    BigRecord d = Descriptor(kind);
    EXPECT_FALSE(BigEnsureMemory(&d)) << kind;
    EXPECT_EQ(d.memory, nullptr) << kind;
    EXPECT_FALSE(BigResizeMemory(&d, 10)) << kind;
    EXPECT_EQ(BigLockMemory(&d), nullptr) << kind;
    BigUnlockMemory(&d);
    BigFreeMemory(&d);
  }
}

}  // namespace
