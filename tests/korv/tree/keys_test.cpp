/*
 * Exercises the key comparison, record encoding, item decoding and key path routines directly on
 * byte arrays, with no file or block behind them. Keys and paths share one shape, a length byte
 * followed by that many bytes, and Prefixed builds it from a plain byte list. Encode passes such a
 * key to the record writer and returns just the bytes written, which the tests compare with
 * literal bytes. Decoding runs the other way over a hand-written area, where the end of one item
 * gives the offset of the next.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "korv/tree/keys.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Prefixed(const Bytes& body) {
  Bytes s(body.size() + 1);
  s[0] = static_cast<uint8_t>(body.size());
  for (size_t i = 0; i < body.size(); ++i) s[i + 1] = body[i];
  return s;
}

TEST(CompareKeys, OrderTable) {
  const std::vector<Bytes> ascending = {
      {}, {0x00}, {0x00, 0x00}, {0x01}, {0x3F}, {0x40}, {0xFF}, {0xFF, 0x00}, {0xFF, 0xFF},
      {0xFF, 0xFF, 0x00}};
  for (size_t i = 0; i < ascending.size(); ++i) {
    for (size_t j = 0; j < ascending.size(); ++j) {
      Bytes a = Prefixed(ascending[i]), b = Prefixed(ascending[j]);
      // The table is sorted, so positions alone give the answer, and every pair is tried both ways
      // round. The result must be exactly -1, 0 or 1, not just have the right sign.
      int expected = i < j ? -1 : (i == j ? 0 : 1);
      EXPECT_EQ(CompareKeys(a.data(), b.data()), expected) << i << " vs " << j;
    }
  }
  Bytes ab = Prefixed({0x61, 0x62}), abc = Prefixed({0x61, 0x62, 0x63}), ac = Prefixed({0x61, 0x63});
  EXPECT_EQ(CompareKeys(ab.data(), abc.data()), -1);
  EXPECT_EQ(CompareKeys(abc.data(), ac.data()), -1);
  EXPECT_EQ(CompareKeys(ac.data(), ab.data()), 1);
}

// Keys of every length up to 63 that differ at one place (or in length
// only), against the plain definition: bytewise unsigned, a prefix first.
TEST(CompareKeys, AgreesWithBytewiseOrderAtEveryLengthAndPlace) {
  auto reference = [](const Bytes& a, const Bytes& b) {
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
      if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
  };
  for (size_t length = 0; length <= 63; ++length) {
    Bytes base(length);
    // The bytes wrap modulo 256 and fall on both sides of 0x80: 80, A5, CA, EF, 14.
    for (size_t i = 0; i < length; ++i) base[i] = static_cast<uint8_t>(0x80 + i * 37);
    std::vector<Bytes> others = {base};
    for (size_t at = 0; at < length; ++at) {
      // No delta is 0 modulo 256, so the byte really changes. From 0x80 they give 0x81, 0xFF and
      // 0x7F; a signed comparison would put 0x7F on the wrong side.
      for (uint8_t delta : {1, 0x7F, 0xFF}) {
        Bytes o = base;
        o[at] = static_cast<uint8_t>(o[at] + delta);
        others.push_back(o);
      }
    }
    Bytes longer = base;
    longer.push_back(0x00);
    others.push_back(longer);
    // An empty base has no last byte to drop.
    if (length > 0) others.push_back(Bytes(base.begin(), base.end() - 1));
    Bytes a = Prefixed(base);
    for (const Bytes& o : others) {
      Bytes b = Prefixed(o);
      EXPECT_EQ(CompareKeys(a.data(), b.data()), reference(base, o)) << length;
      EXPECT_EQ(CompareKeys(b.data(), a.data()), reference(o, base)) << length;
    }
  }
}

Bytes Encode(const Bytes& key, const Bytes& data) {
  // Room for the FF prefix, the header, 63 key bytes, a two-byte length and 400 data bytes; larger
  // data would overrun it.
  uint8_t out[1 + 1 + 63 + 2 + 400];
  Bytes k = Prefixed(key);
  uint16_t n = EncodeRecord(k.data(), data.data(), static_cast<uint16_t>(data.size()), out);
  EXPECT_EQ(n, RecordLength(k.data(), static_cast<uint16_t>(data.size())));
  return Bytes(out, out + n);
}

TEST(ItemEncoding, WritingRules) {
  Bytes v39(39, 0x5A), v300(300, 0x33), v255(255, 0x44);
  // The one-byte key 05 is packed into the header as 0x40 + 0x05 = 0x45, while key 40 is written
  // out as 01 40. Without data, key 07 becomes 81 07 and has no data length.
  struct Case { Bytes key, data, expected; } cases[] = {
      {{0x05}, {0x61, 0x62}, {0x45, 0x02, 0x61, 0x62}},
      {{0x40}, {0x01}, {0x01, 0x40, 0x01, 0x01}},
      {{0x07}, {}, {0x81, 0x07}},
      {{0x61, 0x62}, {0x09}, {0x02, 0x61, 0x62, 0x01, 0x09}},
      {{}, {0x01}, {0x00, 0x01, 0x01}},
  };
  for (const Case& c : cases) EXPECT_EQ(Encode(c.key, c.data), c.expected);

  Bytes r = Encode({0x4D}, v39);
  ASSERT_EQ(r.size(), 42u);
  EXPECT_EQ(Bytes(r.begin(), r.begin() + 3), (Bytes{0x01, 0x4D, 0x27}));
  // 300 does not fit one length byte, so FF goes in front and the length takes two, high byte
  // first: 0x012C. That makes 4 + 300 = 304 bytes; 255 below still uses the short form.
  r = Encode({0x05}, v300);
  ASSERT_EQ(r.size(), 304u);
  EXPECT_EQ(Bytes(r.begin(), r.begin() + 4), (Bytes{0xFF, 0x45, 0x01, 0x2C}));
  r = Encode({0x05}, v255);
  ASSERT_EQ(r.size(), 257u);
  EXPECT_EQ(Bytes(r.begin(), r.begin() + 2), (Bytes{0x45, 0xFF}));

  uint8_t head[64];
  Bytes k02 = Prefixed({0x02});
  ASSERT_EQ(EncodeMarkerHead(k02.data(), head), 2);
  EXPECT_EQ(Bytes(head, head + 2), (Bytes{0xC1, 0x02}));
}

TEST(ItemEncoding, DecodesEveryForm) {
  // 45 02 61 62 | 01 05 00 | 81 07 | C1 02 | FF 45 01 2C +300 | C0
  Bytes area = {0x45, 0x02, 0x61, 0x62, 0x01, 0x05, 0x00, 0x81, 0x07, 0xC1, 0x02, 0xFF, 0x45, 0x01, 0x2C};
  area.insert(area.end(), 300, 0x11);
  area.push_back(0xC0);
  struct Expect { uint8_t kind; Bytes key; uint16_t dataSize; uint8_t longData; uint16_t next; } expect[] = {
      {kKindRecord, {0x05}, 2, 0, 5},  {kKindRecord, {0x05}, 0, 0, 8},
      {kKindRecord, {0x07}, 0, 0, 10}, {kKindDown, {0x02}, 0, 0, 12},
      {kKindRecord, {0x05}, 300, 1, 316}, {kKindUp, {}, 0, 0, 317},
  };
  // Item offsets count from 1: the first item takes 4 bytes, so the next is at 5, and the last
  // ends at 317, one past the 316 bytes of the area.
  uint16_t offset = 1;
  for (const Expect& e : expect) {
    ItemInfo info;
    ASSERT_TRUE(DecodeItem(area.data(), static_cast<uint16_t>(area.size()), offset, &info)) << offset;
    EXPECT_EQ(info.kind, e.kind);
    EXPECT_EQ(info.dataSize, e.dataSize);
    EXPECT_EQ(info.longData, e.longData);
    EXPECT_EQ(info.nextOffset, e.next);
    if (e.kind != kKindUp) {
      uint8_t key[64];
      ItemKey(area.data(), &info, key);
      EXPECT_EQ(Bytes(key, key + 1 + key[0]), Prefixed(e.key)) << offset;
    }
    offset = info.nextOffset;
  }
  ItemInfo info;
  // Items that run past the bytes in use are refused.
  EXPECT_FALSE(DecodeItem(area.data(), 3, 1, &info));
  // Only FF 45 lies within the 13 bytes in use, so even the data length is cut off.
  EXPECT_FALSE(DecodeItem(area.data(), 13, 12, &info));
}

TEST(NextComponent, WalksPaths) {
  PathWalker w;
  memset(&w, 0, sizeof w);
  w.offset = 1;
  const uint8_t path[] = {0x04, 0x01, 0x02, 0x01, 0x4D};
  ASSERT_TRUE(NextComponent(path, &w));
  EXPECT_EQ(Bytes(w.component, w.component + 2), (Bytes{0x01, 0x02}));
  EXPECT_EQ(w.more, 1);
  ASSERT_TRUE(NextComponent(path, &w));
  EXPECT_EQ(Bytes(w.component, w.component + 2), (Bytes{0x01, 0x4D}));
  EXPECT_EQ(w.more, 0);
  EXPECT_EQ(w.offset, 5);
  EXPECT_FALSE(NextComponent(path, &w));
  EXPECT_EQ(w.offset, 5);

  const uint8_t cut[] = {0x03, 0x01, 0x02, 0x00};
  w.offset = 1;
  ASSERT_TRUE(NextComponent(cut, &w));
  // One byte is left, so more is set, yet that byte is a zero length and the next call fails: more
  // does not promise another component.
  EXPECT_EQ(w.more, 1);
  EXPECT_FALSE(NextComponent(cut, &w));

  const uint8_t empty[] = {0x00, 0x00};
  w.offset = 1;
  EXPECT_FALSE(NextComponent(empty, &w));

  // A component whose length byte claims more than the path holds is cut at
  // the path's end instead of reading past it.
  const uint8_t bad[] = {0x02, 0x09, 0x41};
  w.offset = 1;
  ASSERT_TRUE(NextComponent(bad, &w));
  EXPECT_EQ(w.component[0], 1);
  EXPECT_EQ(w.more, 0);
}

TEST(KeyPaths, AppendAndPrepend) {
  uint8_t dst[kPathBufferSize] = {0x02, 0x01, 0x02};
  const uint8_t src[] = {0x02, 0x01, 0x05};
  PrependPath(src, dst, 1);
  EXPECT_EQ(Bytes(dst, dst + 5), (Bytes{0x04, 0x01, 0x05, 0x01, 0x02}));

  uint8_t mid[kPathBufferSize] = {0x04, 0x01, 0x0A, 0x01, 0x0B};
  // Offset 3 lies behind the first component (01 0A), so 01 05 goes between the two and the total
  // grows from 4 to 6.
  PrependPath(src, mid, 3);
  EXPECT_EQ(Bytes(mid, mid + 7), (Bytes{0x06, 0x01, 0x0A, 0x01, 0x05, 0x01, 0x0B}));

  uint8_t path[kPathBufferSize] = {0x00};
  const uint8_t c1[] = {0x02, 0x61, 0x62}, c0[] = {0x00};
  AppendComponent(path, c1);
  // An empty component still adds its length byte: 3 + 1 = 4.
  AppendComponent(path, c0);
  EXPECT_EQ(Bytes(path, path + 5), (Bytes{0x04, 0x02, 0x61, 0x62, 0x00}));

  uint8_t copy[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  const uint8_t none[] = {0x00, 0x77};
  // Even for length 0 the byte behind the length is copied, so the destination needs at least two
  // bytes; the EE bytes after them stay.
  CopyKeyString(copy, none);
  EXPECT_EQ(Bytes(copy, copy + 4), (Bytes{0x00, 0x77, 0xEE, 0xEE}));
}

}  // namespace
