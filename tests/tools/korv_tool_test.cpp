// The korv tool run as a user runs it: exit codes, output lines, messages.
#include <gmock/gmock.h>
#include <sys/wait.h>

#include <cstdlib>

#include "tests/cache/cache_fixture.h"

namespace {

using ::testing::HasSubstr;
using qbcache::Bytes;

struct ToolRun {
  int exit;
  std::string out;
  std::string err;
};

class KorvToolTest : public ::testing::Test {
 protected:
  ToolRun Korv(const std::string& arguments) {
    std::string command = std::string("'") + KORV_TOOL_PATH + "' " + arguments + " >'" +
                          (dir_ / "stdout") + "' 2>'" + (dir_ / "stderr") + "'";
    int status = std::system(command.c_str());
    Bytes out = qbcache::ReadBytes(dir_ / "stdout");
    Bytes err = qbcache::ReadBytes(dir_ / "stderr");
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, std::string(out.begin(), out.end()),
            std::string(err.begin(), err.end())};
  }
  std::string Path(const std::string& name) { return "'" + (dir_ / name) + "'"; }

  qbcache::ScratchDir dir_;
};

TEST_F(KorvToolTest, CreateThenInfo) {
  ToolRun create = Korv("create " + Path("my db.qdb"));
  EXPECT_EQ(create.exit, 0) << create.err;
  EXPECT_EQ(create.out, "");
  Bytes file = qbcache::ReadBytes(dir_ / "my db.qdb");
  ASSERT_EQ(file.size(), 4096u);
  EXPECT_EQ(file[2048 + 1], 1);     // block 1 written: level 1
  EXPECT_EQ(file[3072 + 21], '3');  // block 2: the version digit

  ToolRun info = Korv("info " + Path("my db.qdb"));
  EXPECT_EQ(info.exit, 0) << info.err;
  EXPECT_EQ(info.out,
            "format: 3\nversion: 3\nblocks: 2\nfree-head: 0\nroot-level: 1\nsize: 4096\n");

  // The first 2048 bytes alone are a format-2 database.
  qbcache::WriteBytes(dir_ / "old.qdb", Bytes(file.begin(), file.begin() + 2048));
  info = Korv("info " + Path("old.qdb"));
  EXPECT_EQ(info.exit, 0) << info.err;
  EXPECT_THAT(info.out, HasSubstr("format: 2\nversion: 2\n"));
  EXPECT_THAT(info.out, HasSubstr("size: 2048\n"));
}

TEST_F(KorvToolTest, CreateKeepsAnExistingFileUnlessForced) {
  qbcache::WriteBytes(dir_ / "a", Bytes(10, 'x'));
  ToolRun refused = Korv("create " + Path("a"));
  EXPECT_EQ(refused.exit, 1);
  EXPECT_THAT(refused.err, HasSubstr("already exists"));
  EXPECT_EQ(qbcache::ReadBytes(dir_ / "a").size(), 10u);
  EXPECT_EQ(Korv("create --force " + Path("a")).exit, 0);
  EXPECT_EQ(qbcache::ReadBytes(dir_ / "a").size(), 4096u);
}

TEST_F(KorvToolTest, FilesThatAreNotDatabasesNameTheResult) {
  qbcache::WriteBytes(dir_ / "text", Bytes(5000, 'x'));
  ASSERT_EQ(Korv("create " + Path("v4")).exit, 0);
  Bytes digit4 = qbcache::ReadBytes(dir_ / "v4");
  digit4[3072 + 21] = '4';
  qbcache::WriteBytes(dir_ / "v4", digit4);
  struct Case {
    std::string name, message;
  };
  for (const Case& c : {Case{"text", "result -1"}, Case{"v4", "result -2"},
                        Case{"missing", "result -43"}}) {
    SCOPED_TRACE(c.name);
    ToolRun run = Korv("info " + Path(c.name));
    EXPECT_EQ(run.exit, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, HasSubstr(c.message));
  }
}

TEST_F(KorvToolTest, UsageErrorsAndHelp) {
  for (const char* arguments : {"", "frob", "info", "info a b", "create", "create a b",
                                "create --nope a"}) {
    SCOPED_TRACE(arguments);
    ToolRun run = Korv(arguments);
    EXPECT_EQ(run.exit, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, HasSubstr("usage"));
  }
  ToolRun help = Korv("--help");
  EXPECT_EQ(help.exit, 0);
  EXPECT_THAT(help.out, HasSubstr("create"));
  EXPECT_THAT(help.out, HasSubstr("info"));
}

}  // namespace
