// Format-2 blocks converted to the format-3 layout.
#include <gmock/gmock.h>

#include <random>

#include "tests/cache/cache_fixture.h"

namespace qbcache {
namespace {

// Checks ConvertOldBlock by building 512-byte format-2 blocks, converting them and decoding the
// big-endian result field by field. OldBlock takes the length separately from the data, so a
// header can contradict its contents. The tests go from intact leaves and index items to damaged
// headers and random bytes, where the conversion must stay inside both buffers.
Bytes OldBlock(int16_t level, uint16_t prev, uint16_t next, int16_t first, int16_t length,
               const Bytes& data) {
  Bytes b(kOldBlockSize, 0);
  PutBE16(&b[0], static_cast<uint16_t>(level));
  PutBE16(&b[2], prev);
  PutBE16(&b[4], next);
  PutBE16(&b[6], static_cast<uint16_t>(first));
  PutBE16(&b[8], static_cast<uint16_t>(length));
  if (!data.empty()) memcpy(&b[kOldBlockHeaderSize], data.data(), data.size());
  return b;
}

struct Converted {
  int16_t level;
  uint32_t prev, next;
  int16_t first, length;
  Bytes data;
};

Converted Convert(const Bytes& old) {
  // The 0xCC fill makes bytes the conversion failed to write stand out from real zeros.
  Bytes out(kBlockSize, 0xCC);
  ConvertOldBlock(old.data(), out.data());
  Converted c;
  c.level = static_cast<int16_t>(GetBE16(&out[0]));
  c.prev = GetBE32(&out[2]);
  c.next = GetBE32(&out[6]);
  c.first = static_cast<int16_t>(GetBE16(&out[10]));
  c.length = static_cast<int16_t>(GetBE16(&out[12]));
  // A wrong length must not carry the copy past the end of out, so it is clamped before use;
  // c.length keeps the raw value for the checks.
  int used = c.length < 0 ? 0 : std::min<int>(c.length, kBlockDataSize);
  c.data.assign(out.begin() + kBlockHeaderSize, out.begin() + kBlockHeaderSize + used);
  return c;
}

TEST(ConvertOldBlockTest, LeafDataPassesWithLinksWidened) {
  Bytes data = {0x45, 0x02, 'a', 'b', 0x81, 0x07, 0xC0};
  Converted c = Convert(OldBlock(0, 0x0102, 0xFFFE, 1, 7, data));
  EXPECT_EQ(c.level, 0);
  EXPECT_EQ(c.prev, 0x00000102u);
  EXPECT_EQ(c.next, 0x0000FFFEu);  // unsigned 16-bit, not sign-extended
  EXPECT_EQ(c.first, 1);
  EXPECT_EQ(c.data, data);
}

// Each item with a child grows by two bytes: its length byte becomes 4 and two zero bytes precede
// the old child number. In the first case 00 02 00 02 C0 turns into 00 04 00 00 00 02 C0, so 5
// bytes become 7.
TEST(ConvertOldBlockTest, IndexItemsGetFourByteChildren) {
  struct Case {
    const char* what;
    Bytes in;
    Bytes out;
  };
  std::vector<Case> cases = {
      {"empty key, child 2, up marker", {0x00, 0x02, 0x00, 0x02, 0xC0},
       {0x00, 0x04, 0x00, 0x00, 0x00, 0x02, 0xC0}},
      {"plain key", {0x02, 'k', 'y', 0x02, 0x12, 0x34}, {0x02, 'k', 'y', 0x04, 0, 0, 0x12, 0x34}},
      {"compact key", {0x45, 0x02, 0xAB, 0xCD}, {0x45, 0x04, 0, 0, 0xAB, 0xCD}},
      {"key-only and markers unchanged", {0x82, 'a', 'b', 0xC1, 0x02, 0xC0},
       {0x82, 'a', 'b', 0xC1, 0x02, 0xC0}},
      {"length byte is not looked at", {0x00, 0x09, 0x00, 0x07}, {0x00, 0x04, 0, 0, 0x00, 0x07}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Converted got = Convert(OldBlock(1, 0, 0, 1, static_cast<int16_t>(c.in.size()), c.in));
    EXPECT_EQ(got.level, 1);
    EXPECT_EQ(got.length, static_cast<int16_t>(c.out.size()));
    EXPECT_EQ(got.data, c.out);
  }
}

TEST(ConvertOldBlockTest, DamagedHeadersBecomeFullLeaves) {
  Bytes raw(kOldBlockDataSize);
  for (size_t i = 0; i < raw.size(); i++) raw[i] = static_cast<uint8_t>(i * 7);
  struct Case {
    int16_t level, first, length;
  };
  // In turn: first beyond the length, a length one over the 502 data bytes, a negative length and
  // a negative level. The result is a level 0 block with all 502 bytes unchanged; first is passed
  // on as it was.
  for (Case h : {Case{1, 9, 8}, Case{1, 1, 503}, Case{1, 1, -1}, Case{-2, 1, 10}}) {
    SCOPED_TRACE(testing::Message() << h.level << " " << h.first << " " << h.length);
    Converted c = Convert(OldBlock(h.level, 3, 4, h.first, h.length, raw));
    EXPECT_EQ(c.level, 0);
    EXPECT_EQ(c.length, kOldBlockDataSize);
    EXPECT_EQ(c.first, h.first);
    EXPECT_EQ(c.data, raw);
  }
}

TEST(ConvertOldBlockTest, ItemsReachingPastTheBlockStayInside) {
  // An item that would run past the 502 source bytes ends the walk uncopied.
  Bytes data(kOldBlockDataSize, 0x80);  // one-byte key-only items
  data[498] = 0x3F;                     // a plain item with a 63-byte key
  Converted c = Convert(OldBlock(1, 0, 0, 1, kOldBlockDataSize, data));
  // The item at 498 needs 1 + 63 bytes for its key alone but only 4 are left, so the output ends
  // after the 498 one-byte items.
  EXPECT_EQ(c.length, 498);
  EXPECT_EQ(c.data, Bytes(498, 0x80));

  // Any 512 bytes convert without reading or writing outside the buffers.
  std::mt19937 random(7);
  for (int round = 0; round < 2000; round++) {
    Bytes noise(kOldBlockSize);
    for (uint8_t& b : noise) b = static_cast<uint8_t>(random());
    noise[0] = 0;
    noise[1] = static_cast<uint8_t>(1 + round % 3);  // index blocks
    PutBE16(&noise[6], 1);
    // The length cycles through 0 to 502.
    PutBE16(&noise[8], static_cast<uint16_t>(round % (kOldBlockDataSize + 1)));
    Converted got = Convert(noise);
    ASSERT_GE(got.length, 0);
    // The smallest item with a child takes 4 bytes and becomes 6, so the output is at most 502 * 6
    // / 4 = 753.
    ASSERT_LE(got.length, 753);
  }
}

}  // namespace
}  // namespace qbcache
