// Serial keys: the counting sequence across each change of form, steps of
// more than one, and the order of the keys.
#include <gtest/gtest.h>

#include <vector>

#include "korv/tree/keys.h"
#include "korv/korv.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The component of a serial key path.
Bytes Component(const uint8_t* key) { return Bytes(key + 2, key + 2 + key[1]); }

// A key path holding the one component `c`.
void SetKey(uint8_t* key, const Bytes& c) {
  key[0] = static_cast<uint8_t>(c.size() + 1);
  key[1] = static_cast<uint8_t>(c.size());
  for (size_t i = 0; i < c.size(); i++) key[2 + i] = c[i];
}

TEST(SerialKeysTest, StepsOfOne) {
  struct Case {
    Bytes from;  // empty: the empty path
    Bytes to;
  } cases[] = {
      {{}, {0x01}},
      {{0x3F}, {0x40}},
      {{0x7F}, {0x80, 0x80}},
      {{0x80, 0xFF}, {0x81, 0x00}},
      {{0xBF, 0xFF}, {0xC0, 0x40, 0x00}},
      {{0xDF, 0xFF, 0xFF}, {0xE0, 0x20, 0x00, 0x00}},
      {{0xEF, 0xFF, 0xFF, 0xFF}, {0xF0, 0x10, 0x00, 0x00, 0x00}},
      {{0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {0xFE, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    uint8_t key[64] = {0};
    SetKey(key, c.from);
    if (c.from.empty()) key[0] = 0;
    LocalIncSerNum(key, 1);
    EXPECT_EQ(Component(key), c.to) << "from " << c.from.size() << " bytes, first "
                                    << (c.from.empty() ? -1 : c.from[0]);
    EXPECT_EQ(key[0], c.to.size() + 1);
  }
}

TEST(SerialKeysTest, EmptyComponentCountsAsEmptyPath) {
  uint8_t key[64] = {3, 0, 0, 0};  // a path ended by an empty component
  LocalIncSerNum(key, 1);
  EXPECT_EQ(key[0], 2);
  EXPECT_EQ(Component(key), Bytes({0x01}));
}

// Counting by one from the empty path visits every value once, in rising
// key order, the first key of each form where it belongs.
TEST(SerialKeysTest, CountingRunsInKeyOrder) {
  uint8_t key[64] = {0};
  Bytes previous;
  for (int value = 1; value <= 20000; value++) {
    LocalIncSerNum(key, 1);
    Bytes c = Component(key);
    ASSERT_EQ(key[0], c.size() + 1);
    if (!previous.empty()) {
      uint8_t a[64], b[64];
      a[0] = static_cast<uint8_t>(previous.size());
      b[0] = static_cast<uint8_t>(c.size());
      for (size_t i = 0; i < previous.size(); i++) a[1 + i] = previous[i];
      for (size_t i = 0; i < c.size(); i++) b[1 + i] = c[i];
      ASSERT_EQ(CompareKeys(a, b), -1) << "at " << value;
    }
    ASSERT_LT(c[0], 0xFF) << "a serial key never reaches the total key";
    if (value == 128) {
      EXPECT_EQ(c, Bytes({0x80, 0x80}));
    } else if (value == 16383) {
      EXPECT_EQ(c, Bytes({0xBF, 0xFF}));
    } else if (value == 16384) {
      EXPECT_EQ(c, Bytes({0xC0, 0x40, 0x00}));
    }
    previous = c;
  }
}

// Larger steps land where the same number of single steps would, also when
// a one-byte counter carries out of its only byte.
TEST(SerialKeysTest, LargerStepsMatchSingleSteps) {
  const Bytes starts[] = {{}, {0x01}, {0x70}, {0x7F}, {0xBF, 0xF0}, {0xBF, 0xFF}, {0x80, 0x10}};
  for (const Bytes& start : starts) {
    for (int n : {2, 0x20, 0x81, 0xFF, 0x1FF}) {
      uint8_t stepped[64] = {0}, single[64] = {0};
      SetKey(stepped, start);
      SetKey(single, start);
      if (start.empty()) stepped[0] = single[0] = 0;
      LocalIncSerNum(stepped, static_cast<int16_t>(n));
      if (start.empty()) {
        single[0] = 2, single[1] = 1, single[2] = 0;  // the empty path counts from 0
      }
      for (int i = 0; i < (n & 0xFF); i++) LocalIncSerNum(single, 1);
      EXPECT_EQ(Component(stepped), Component(single)) << "n " << n << " start size " << start.size();
      EXPECT_EQ(stepped[0], single[0]);
    }
  }
  uint8_t key[64];
  SetKey(key, {0x7F});
  LocalIncSerNum(key, 0xFF);
  EXPECT_EQ(Component(key), Bytes({0x81, 0x7E}));  // 127 + 255 = 382
}

}  // namespace
