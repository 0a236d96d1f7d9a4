// LocalNext and LocalPrev: a new file, walks of a level both ways over
// sub-levels and block boundaries, and the starts and ends of levels.
#include <algorithm>
#include <vector>

#include "tests/korv/records_fixture.h"

namespace qbtree {
namespace {

using StepsTest = RecordsTest;

TEST_F(StepsTest, NewFileHoldsOnlyTheVersionRecord) {
  uint8_t key[65];
  uint8_t data[256];
  ASSERT_EQ(LocalNext(id_, key, data, nullptr), 1);
  EXPECT_EQ(key[0], 1);
  EXPECT_EQ(key[1], 0);
  EXPECT_EQ(data[0], 14);
  EXPECT_EQ(memcmp(data + 2, "KORV3016AUG95", 13), 0);
  EXPECT_EQ(LocalNext(id_, key, data, nullptr), 0);
  EXPECT_EQ(LocalNext(id_, key, nullptr, nullptr), 0);
}

// [01], sub-level [02] over several blocks, [03]: walked forwards and
// backwards, a step back over [02] delivers [02] itself.
TEST_F(StepsTest, WalksOverASubLevelSpanningBlocks) {
  PutP(id_, {{0x01}}, {1});
  for (int k = 0; k < 120; ++k) {
    Path path = {{0x02}, {0x40, static_cast<uint8_t>(k)}};
    if (k % 10 == 0) path.push_back({0x01});  // a small sub-level of its own
    PutC(id_, path, Fill(40, k));
  }
  PutP(id_, {{0x03}}, {3});
  ASSERT_GT(Block(1)->nextBlock, 6);
  int16_t c = NewCursor();
  LocalCopyPtr(id_, c);
  SlotFor(c)->currentBlock = 2;
  SlotFor(c)->currentOffset = SlotFor(c)->nextOffset = 1;
  SlotFor(c)->itemKind = kItemNone;
  EXPECT_TRUE(Next(c).stepped);  // the version record
  Step s = Next(c);
  EXPECT_EQ(s.key, Bytes{0x01});
  s = Next(c);
  EXPECT_EQ(s.key, Bytes{0x02});
  EXPECT_EQ(s.item.kind, kItemSubLevel);
  s = Next(c);
  EXPECT_EQ(s.key, Bytes{0x03});
  EXPECT_FALSE(Next(c).stepped);
  s = Prev(c);
  EXPECT_EQ(s.key, Bytes{0x02});
  EXPECT_EQ(s.item.kind, kItemSubLevel);
  s = Prev(c);
  EXPECT_EQ(s.key, Bytes{0x01});
  EXPECT_EQ(s.item.data, Bytes{1});
  s = Prev(c);
  EXPECT_TRUE(s.stepped);
  EXPECT_TRUE(s.key.empty());  // the version record
  EXPECT_FALSE(Prev(c).stepped);

  // Inside [02]: every record, with its own sub-levels skipped, both ways.
  int16_t in = NewCursor();
  ASSERT_TRUE(GetPtr(id_, {{0x02}}, in));
  EXPECT_FALSE(Prev(in).stepped);
  for (int k = 0; k < 120; ++k) {
    s = Next(in);
    ASSERT_TRUE(s.stepped) << k;
    EXPECT_EQ(s.key, (Bytes{0x40, static_cast<uint8_t>(k)}));
    if (k % 10 == 0) {
      EXPECT_EQ(s.item.kind, kItemSubLevel);
    } else {
      EXPECT_EQ(s.item.data, Fill(40, k));
    }
  }
  EXPECT_FALSE(Next(in).stepped);
  for (int k = 118; k >= 0; --k) {
    s = Prev(in);
    ASSERT_TRUE(s.stepped) << k;
    EXPECT_EQ(s.key, (Bytes{0x40, static_cast<uint8_t>(k)}));
  }
  EXPECT_FALSE(Prev(in).stepped);
  // After a get of a deeper item the steps stay in that item's level.
  ASSERT_TRUE(GetC(id_, {{0x02}, {0x40, 50}}).found);
  s = Prev(id_);
  EXPECT_EQ(s.key, (Bytes{0x40, 49}));
  s = Next(id_);
  EXPECT_EQ(s.key, (Bytes{0x40, 50}));
  EXPECT_TRUE(Fatal().empty());
}

TEST_F(StepsTest, LongRecordsAreNotDeliveredInPrefixedForm) {
  PutC(id_, {{0x01}}, Fill(300, 1));
  PutP(id_, {{0x02}}, {2});
  ASSERT_TRUE(GetC(id_, {{0x02}}).found);
  uint8_t key[65];
  uint8_t data[256];
  PtrSlot before = *SlotFor(id_);
  EXPECT_EQ(LocalPrev(id_, key, data, nullptr), 0);
  EXPECT_EQ(memcmp(&before, SlotFor(id_), sizeof before), 0);
  Step s = Prev(id_);
  EXPECT_EQ(s.item.data, Fill(300, 1));
  EXPECT_EQ(LocalNext(id_, key, nullptr, nullptr), 1);  // no data asked for
  EXPECT_EQ(key[2], 0x02);
}

// Every kind of item a step meets, in prefixed and counted form, in a level
// long enough to span blocks: one-byte and 62-byte keys, records without
// data and with 1 to 255 bytes, sub-levels, a long record.
TEST_F(StepsTest, StepsDeliverEveryKindOfItemInBothForms) {
  struct Item {
    Bytes key;
    Bytes data;  // empty: none
    bool subLevel;
  };
  std::vector<Item> items;
  for (int k = 0; k < 90; ++k) {
    Bytes key = k % 3 == 0 ? Bytes{static_cast<uint8_t>(k / 3)} : Bytes(k % 3 == 1 ? 62 : 2, static_cast<uint8_t>(k));
    if (k % 3 == 2) key[0] = static_cast<uint8_t>(0x20 + k);
    int kind = k % 7;
    Bytes data = kind == 0 || kind == 5 ? Bytes{} : Fill(kind == 1 ? 255 : kind == 2 ? 1 : 40, k);
    items.push_back({key, data, kind == 5});
  }
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.key < b.key; });
  for (const Item& item : items) {
    if (item.subLevel) {
      PutP(id_, {{0x02}, item.key, {0x01}}, {1});
    } else {
      PutC(id_, {{0x02}, item.key}, item.data);
    }
  }
  PutC(id_, {{0x02}, {0x7F}}, Fill(300, 3));  // long: counted form only
  ASSERT_GT(Block(1)->nextBlock, 6);

  int16_t counted = NewCursor(), prefixed = NewCursor();
  ASSERT_TRUE(GetPtr(id_, {{0x02}}, counted));
  ASSERT_TRUE(GetPtr(id_, {{0x02}}, prefixed));
  for (const Item& item : items) {
    SCOPED_TRACE(testing::PrintToString(item.key));
    Step s = Next(counted);
    ASSERT_TRUE(s.stepped);
    EXPECT_EQ(s.key, item.key);
    EXPECT_EQ(s.item.data, item.data);
    if (item.data.empty()) {
      EXPECT_EQ(s.item.kind, item.subLevel ? kItemSubLevel : kItemRecord);
    }

    uint8_t key[65];
    uint8_t data[256];
    ASSERT_EQ(LocalNext(prefixed, key, data, nullptr), 1);
    EXPECT_EQ(Bytes(key + 2, key + 2 + key[1]), item.key);
    EXPECT_EQ(key[0], key[1] + 1);
    if (item.data.empty()) {
      EXPECT_EQ(data[0], 0);
      EXPECT_EQ(data[1], item.subLevel ? kItemSubLevel : kItemRecord);
    } else {
      EXPECT_EQ(Bytes(data + 1, data + 1 + data[0]), item.data);
    }
  }
  EXPECT_EQ(Next(counted).item.data, Fill(300, 3));
  EXPECT_FALSE(Next(counted).stepped);
  uint8_t key[65];
  uint8_t data[256];
  PtrSlot before = *SlotFor(prefixed);
  EXPECT_EQ(LocalNext(prefixed, key, data, nullptr), 0);  // the long record
  EXPECT_EQ(memcmp(&before, SlotFor(prefixed), sizeof before), 0);
  EXPECT_TRUE(Fatal().empty());
}

}  // namespace
}  // namespace qbtree
