// The summary arithmetic of reference entries against the summary layout's
// bytes, and the comparison of stored file names.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bind/references.h"
#include "bind/references_internal.h"

namespace {

std::string Pascal(const std::string& text) { return std::string(1, static_cast<char>(text.size())) + text; }

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// A one-component key path.
std::string Key(const std::string& component) { return Pascal(Pascal(component)); }

std::string BigEndian32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

void Add(ReferenceSummary* s, const std::string& component, const std::string& value) {
  std::string key = Key(component);
  SummaryAdd(s, Bytes(key), Bytes(value), static_cast<uint32_t>(value.size()));
}

TEST(ReferenceTag, FourByteKeysAreTheirBytesOthersTheirFirstByte) {
  EXPECT_EQ(ReferenceTag(Bytes(Key("NAME"))), 0x4E414D45u);
  EXPECT_EQ(ReferenceTag(Bytes(Key("\x01"))), 1u);
  EXPECT_EQ(ReferenceTag(Bytes(Key("\x05\x06"))), 5u);
  EXPECT_EQ(ReferenceTag(Bytes(Key("\xF0" "ABCD"))), 0xF0u);  // five bytes: the first
  EXPECT_EQ(ReferenceTag(Bytes(Key(""))), 0u);
}

TEST(ReferenceSummary, SumListAndKeptBytesAsLaidOut) {
  ReferenceSummary s;
  SummaryStart(&s);
  const std::string name = Pascal("Sales.USR");  // 10 bytes
  const std::string path = "Disk:Folder:Sales.USR";
  Add(&s, "FPTH", path);
  Add(&s, "NAME", name);
  Add(&s, "\x07", "");
  uint32_t sum = static_cast<uint32_t>(name.size() + path.size());
  for (unsigned char c : name + path) sum += c;
  EXPECT_EQ(s.sum, sum);
  EXPECT_EQ(s.count, 3u);

  // As read: byte 0, an old sum, bytes 5..14, a count of 9 and items.
  std::string oldValue = "\xAA" + BigEndian32(0x01020304) + "0123456789" + std::string("\x00\x09", 2) +
                         std::string(8, 'x');
  std::string old = Pascal(oldValue);
  old.resize(256, '\0');
  EXPECT_EQ(SummaryStoredSum(Bytes(old)), 0x01020304u);
  EXPECT_EQ(SummaryStoredCount(Bytes(old)), 9u);

  uint8_t out[256];
  ASSERT_TRUE(SummaryEncode(&s, Bytes(old), out));
  std::string expected = "\xAA" + BigEndian32(sum) + "0123456789" + std::string("\x00\x03", 2) +
                         "FPTH" + BigEndian32(21) + "NAME" + BigEndian32(10) + BigEndian32(7) +
                         BigEndian32(0);
  ASSERT_EQ(out[0], 17 + 3 * 8);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out + 1), out[0]), expected);
  EXPECT_EQ(SummaryStoredSum(out), sum);
  EXPECT_EQ(SummaryStoredCount(out), 3u);
}

// The sum is taken modulo 2^32, and a value too short for its fields reads
// as zeros there and gives zeros to the kept bytes it lacks.
TEST(ReferenceSummary, WrapsAndShortValues) {
  ReferenceSummary s;
  SummaryStart(&s);
  s.sum = 0xFFFFFFF0u;
  Add(&s, "NAME", std::string(2, '\x10'));  // 2 + 0x20
  EXPECT_EQ(s.sum, 0x12u);

  std::string shortValue = Pascal("\x55\x01\x02");
  shortValue.resize(256, '\0');
  EXPECT_EQ(SummaryStoredSum(Bytes(shortValue)), 0u);
  EXPECT_EQ(SummaryStoredCount(Bytes(shortValue)), 0u);
  uint8_t out[256];
  ASSERT_TRUE(SummaryEncode(&s, Bytes(shortValue), out));
  ASSERT_EQ(out[0], 25);
  EXPECT_EQ(out[1], 0x55);
  for (int k = 6; k <= 15; ++k) EXPECT_EQ(out[k], 0) << k;  // value offsets 5..14
}

// 29 items fill the length byte's 255 bytes less 6; a 30th cannot be listed,
// and nothing is written rather than a cut list or a wrong count.
TEST(ReferenceSummary, MoreThanTwentyNineRecordsAreNotEncoded) {
  ReferenceSummary s;
  SummaryStart(&s);
  std::string old(256, '\0');
  uint8_t out[256];
  for (int k = 0; k < 29; ++k) Add(&s, std::string(1, static_cast<char>(0x10 + k)), "v");
  ASSERT_TRUE(SummaryEncode(&s, Bytes(old), out));
  EXPECT_EQ(out[0], 17 + 29 * 8);
  Add(&s, "\x7F", "w");
  EXPECT_EQ(s.count, 30u);
  memset(out, 0xEE, sizeof out);
  EXPECT_FALSE(SummaryEncode(&s, Bytes(old), out));
  EXPECT_EQ(out[0], 0xEE);
}

// Names prepared for a walk's comparisons answer as SameFileName does.
TEST(SameFileName, LetterCaseIgnoredOtherwiseExact) {
  struct Case {
    std::string a, b;
    bool same;
  };
  const Case cases[] = {
      {"Sales.qb3", "Sales.qb3", true},
      {"Sales.qb3", "SALES.QB3", true},
      {"caf\x8E.qb3", "CAF\x83.QB3", true},  // Mac Roman e-acute and E-acute
      {"Sales.qb3", "Sales.qb2", false},
      {"Sales.qb3", "Sales.qb", false},
      {"Sales.qb3", "Sales.qb3 ", false},
      {"", "", true},
      {std::string("a\0b", 3), std::string("a\0b", 3), true},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
      {"cafe.qb3", "caf\x8E.qb3", false},
      {"Sales.qb3", "Sales.qb3\xA5", false},
  };
  for (const Case& c : cases) {
    std::string a = Pascal(c.a), b = Pascal(c.b);
    EXPECT_EQ(SameFileName(Bytes(a), Bytes(b)) != 0, c.same) << c.a << " / " << c.b;
    EXPECT_EQ(SameFileName(Bytes(b), Bytes(a)) != 0, c.same) << c.b << " / " << c.a;
    PreparedName pa, pb;
    PrepareFileName(Bytes(a), &pa);
    PrepareFileName(Bytes(b), &pb);
    EXPECT_EQ(SamePreparedName(&pa, &pb) != 0, c.same) << "prepared " << c.a << " / " << c.b;
    EXPECT_EQ(SamePreparedName(&pb, &pa) != 0, c.same) << "prepared " << c.b << " / " << c.a;
  }
}

// The walk tells an entry's records by these answers alone: each of the
// keys it writes or deletes, and nothing that only resembles one.
TEST(EntryRecordOf, TellsTheRewrittenRecordsApart) {
  // As a step delivers a key: in a key buffer.
  auto told = [](const uint8_t* key) {
    uint8_t buffer[65] = {0};
    memcpy(buffer, key, key[0] + 1u);
    return EntryRecordOf(buffer);
  };
  EXPECT_EQ(told(kSummaryKey), kEntrySummary);
  EXPECT_EQ(told(kNameKey), kEntryName);
  EXPECT_EQ(told(kFullPathKey), kEntryFullPath);
  EXPECT_EQ(told(kRelPathKey), kEntryRelPath);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(told(kLocationKeys[k]), kEntryLocation + k) << k;
  const std::string others[] = {Key("name"), Key("NAMES"), Key("NAM"), Key("VERS"), Key("\x10"),
                                Key(std::string(1, '\0')), Key("SRPt"),
                                Pascal(Pascal("NA") + Pascal("ME")),  // two components
                                std::string("\x02\x01\x02", 3), std::string("\x03\x01\x01\x00", 4)};
  for (const std::string& key : others) EXPECT_EQ(EntryRecordOf(Bytes(key)), kEntryOther) << key;
}

}  // namespace
