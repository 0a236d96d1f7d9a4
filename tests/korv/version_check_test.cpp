// Version checks: the edition text of a file read through a cursor, and the
// check of a file by name without opening it for work.
#include <gmock/gmock.h>

#include <string>

#include "tests/korv/maintenance_fixture.h"

#ifdef QB_POSIX
#include <dirent.h>
#endif

namespace qbmaint {
namespace {

using VersionTest = MaintenanceTest;

std::string Text(const uint8_t* t) { return std::string(reinterpret_cast<const char*>(t + 1), t[0]); }

int OpenDescriptors() {
#ifdef QB_POSIX
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
#else
  return 0;
#endif
}

TEST_F(VersionTest, GetVersionReadsRecordTwoEightElseTwoFive) {
  uint8_t text[256];
  EXPECT_EQ(LocalGetVersion(id_, text), 0);
  EXPECT_EQ(Text(text), "?.??");

  ASSERT_TRUE(Put({{0x02}, {0x05}}, {'Z', 'i', 'v', ' ', '2', '.', '5'}));
  EXPECT_EQ(LocalGetVersion(id_, text), 1);
  EXPECT_EQ(Text(text), "Ziv 2.5");

  ASSERT_TRUE(Put({{0x02}, {0x08}}, {'Z', 'i', 'v', ' ', '4', '.', '1'}));
  EXPECT_EQ(LocalGetVersion(id_, text), 1);
  EXPECT_EQ(Text(text), "Ziv 4.1");

  // Longer than a length-prefixed string holds: not found, the older record counts.
  ASSERT_TRUE(Put({{0x02}, {0x08}}, qbtree::Fill(300, 1)));
  EXPECT_EQ(LocalGetVersion(id_, text), 1);
  EXPECT_EQ(Text(text), "Ziv 2.5");

  // A sub-level delivers its kind.
  ASSERT_TRUE(Put({{0x02}, {0x08}}, {}, true, true));
  EXPECT_EQ(LocalGetVersion(id_, text), 1);
  EXPECT_EQ(text[0], 0);
  EXPECT_EQ(text[1], kItemSubLevel);

  int16_t loose = 0;
  LocalGetNewId(&loose);
  EXPECT_EQ(LocalGetVersion(loose, text), 0);
  EXPECT_EQ(Text(text), "?.??");
}

TEST_F(VersionTest, KVCheckReadsTheEditionOfAFormatThreeFile) {
  LocalFlushBuffers();
  FileSpec spec = spec_;
  int before = OpenDescriptors();
  uint8_t text[256] = {0};
  // The file is open read/write here at the same time.
  EXPECT_EQ(LocalKVCheck(&spec, text), 0);
  EXPECT_EQ(Text(text), "Ziv 3.0");
  EXPECT_EQ(OpenDescriptors(), before);

  LocalClose(id_);
  EXPECT_EQ(LocalKVCheck(&spec, text), 0);
  EXPECT_EQ(Text(text), "Ziv 3.0");
}

TEST_F(VersionTest, KVCheckOfOtherFiles) {
  qbcache::WriteBytes(dir_ / "text", Bytes(5000, 'x'));
  qbcache::WriteBytes(dir_ / "short", Bytes(100, 0));
  Bytes preamble = qbcache::ReadBytes(dir_ / "tree.db");
  preamble.resize(2048);
  qbcache::WriteBytes(dir_ / "old", preamble);
  struct Case {
    const char* name;
    int16_t result;
    const char* text;
  };
  int before = OpenDescriptors();
  for (const Case& c : {Case{"text", kKorvNotDatabase, "?.??"}, Case{"short", kKorvNotDatabase, "?.??"},
                        Case{"missing", OSErrNotFound, "?.??"}, Case{"old", 0, "Ziv 3.0"}}) {
    SCOPED_TRACE(c.name);
    FileSpec spec = dir_.Spec(c.name);
    uint8_t text[256] = {0};
    EXPECT_EQ(LocalKVCheck(&spec, text), c.result);
    EXPECT_EQ(Text(text), c.text);
    EXPECT_EQ(OpenDescriptors(), before);
  }
  EXPECT_TRUE(Fatal().empty());
}

}  // namespace
}  // namespace qbmaint
