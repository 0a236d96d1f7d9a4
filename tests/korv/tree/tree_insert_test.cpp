#include "tests/korv/tree_fixture.h"

namespace qbtree {
namespace {

using InsertTest = TreeTest;

TEST_F(InsertTest, RecordInNewSubLevelOfNewFile) {
  Bytes value = Fill(39, 1);
  ASSERT_TRUE(Put({{0x02}, {0x4D}}, value, false));
  EXPECT_EQ(Block(2)->dataLength, 62);
  EXPECT_EQ(Data(2), Cat({kVersionRecord, {0xC1, 0x02, 0x01, 0x4D, 0x27}, value, {0xC0, 0xC0}}));
  Bytes got;
  ASSERT_TRUE(Get({{0x02}, {0x4D}}, &got));
  EXPECT_EQ(got, value);
  ExpectSound();
}

TEST_F(InsertTest, MissingComponentsGoInFrontOfTheStop) {
  ASSERT_TRUE(Put({{0x10}}, {0x11}));
  ASSERT_TRUE(Put({{0x05}, {0x06}, {0x07}}, {0xAA}));
  EXPECT_EQ(Data(2), Cat({kVersionRecord, {0xC1, 0x05, 0xC1, 0x06, 0x47, 0x01, 0xAA, 0xC0, 0xC0},
                          {0x50, 0x01, 0x11, 0xC0}}));
  // Empty data gives the key-only form; an empty sub-level its two markers.
  ASSERT_TRUE(Put({{0x20}}, {}));
  ASSERT_TRUE(Put({{0x21}}, {}, true, true));
  Bytes d = Data(2);
  EXPECT_EQ(Bytes(d.end() - 6, d.end()), (Bytes{0x81, 0x20, 0xC1, 0x21, 0xC0, 0xC0}));
}

// Keys beginning with FF FF would sort after the end key a block beginning
// with an up marker is filed under: [0A][FF FF 01] (500 bytes) and then
// [0A][FF FF 02] (477 bytes, stays left) give block 3 = C1 0A C0 C0 under
// [0A][FF FF], and neither record could be found again. They are refused.
TEST_F(InsertTest, KeysBeginningWithTheEndKeyAreRefused) {
  ASSERT_TRUE(Put({{0x0A}}, {}, true, true));
  Bytes before = Data(2);
  EXPECT_EQ(PutResult({{0x0A}, {0xFF, 0xFF, 0x01}}, Fill(500, 1)), TreeResult::kNoRoom);
  EXPECT_EQ(PutResult({{0xFF, 0xFF}}, {0x01}), TreeResult::kNoRoom);
  EXPECT_EQ(PutResult({{0x0A}, {0xFF, 0xFF}}, {}, true, true), TreeResult::kNoRoom);
  EXPECT_EQ(Data(2), before);
  ASSERT_TRUE(Put({{0x0A}, {0xFF, 0xFE, 0xFF}}, Fill(500, 1)));
  ASSERT_TRUE(Put({{0x0A}, {0xFF}}, Fill(477, 2)));
  ASSERT_TRUE(Put({{0xFF, 0x00}}, {0x03}));
  ExpectSound();
  Bytes data;
  EXPECT_TRUE(Get({{0x0A}, {0xFF, 0xFE, 0xFF}}, &data));
  EXPECT_TRUE(Get({{0x0A}, {0xFF}}, &data));
  EXPECT_TRUE(Fatal().empty());
}

// A down marker holds at most 62 key bytes (its header C0 + 63 would be
// the long-length prefix): a sub-level of a 63-byte key was stored under its
// first 62 bytes and not found again. It is refused; a record takes 63.
TEST_F(InsertTest, SubLevelKeysOfSixtyThreeBytesAreRefused) {
  const Bytes k63 = Fill(63, 5), k62 = Fill(62, 5);
  Bytes before = Data(2);
  EXPECT_EQ(PutResult({k63}, {}, true, true), TreeResult::kNoRoom);
  EXPECT_EQ(PutResult({k63, {0x01}}, {0x02}), TreeResult::kNoRoom);
  EXPECT_EQ(Data(2), before);
  ASSERT_TRUE(Put({k62, {0x01}}, {0x02}));
  ASSERT_TRUE(Put({{0x03}, k63}, {0x04}));
  Bytes data;
  EXPECT_TRUE(Get({k62, {0x01}}, &data));
  EXPECT_TRUE(Get({{0x03}, k63}, &data));
  EXPECT_FALSE(Get({k63}, nullptr));
  ExpectSound();
  EXPECT_TRUE(Fatal().empty());
}

TEST_F(InsertTest, InFrontOfAFirstOwnItemGoesToThePreviousBlock) {
  FillTo1005(this);
  ASSERT_TRUE(Put({{0x0A}, {0x03}}, Fill(18, 9)));
  ASSERT_EQ(Block(3)->data[2], 0x44);  // block 3's first own item is [0A][04]
  int16_t rightBefore = Block(3)->dataLength;
  ASSERT_TRUE(Put({{0x0A}, {0x03, 0x80}}, Fill(10, 3)));  // sorts just before [04]
  EXPECT_EQ(Block(3)->dataLength, rightBefore);            // block 3 untouched
  Bytes left = Data(2);
  EXPECT_EQ(Bytes(left.end() - 14, left.end() - 10), (Bytes{0x02, 0x03, 0x80, 10}));
  ExpectSound();
}

TEST_F(InsertTest, NothingIsWrittenOnceTheEngineIsHalted) {
  ASSERT_TRUE(Put({{0x10}}, {0x11}));
  Bytes before = Data(2);
  FatalEngineError(file(), 0, kFatalReadFailed);
  EXPECT_EQ(PutResult({{0x20}}, {0x21}), TreeResult::kHalted);
  EXPECT_EQ(DeleteResult({{0x10}}), TreeResult::kHalted);
  BlockBuffer* leaf = FindCachedBlock(file(), 2);
  ASSERT_NE(leaf, nullptr);
  EXPECT_EQ(Bytes(leaf->data, leaf->data + leaf->dataLength), before);
  EXPECT_EQ(Fatal(), std::vector<int16_t>{kFatalReadFailed});
}

}  // namespace
}  // namespace qbtree
