// What every command-line tool answers to --version, --help and a bad
// option, run as a child process (under Wine the programs beside the test).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/version.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch_dir.h"

namespace {

struct Tool {
  const char* name;
  std::string path;
};

std::vector<Tool> Tools() {
  return {{"korv", qbtest::ProgramBesideTest("korv.exe", KORV_TOOL_PATH)},
          {"qbind", qbtest::ProgramBesideTest("qbind.exe", QBIND_PATH)},
          {"qbsample", qbtest::ProgramBesideTest("qbsample.exe", QBSAMPLE_PATH)}};
}

size_t Lines(const std::string& text) {
  size_t count = 0;
  for (char c : text) count += c == '\n';
  return count;
}

TEST(ToolVersion, NameVersionAndFormats) {
  qbtest::ScratchDir dir;
  for (const Tool& tool : Tools()) {
    SCOPED_TRACE(tool.name);
    qbtest::ChildRun run = qbtest::RunChild(tool.path, {"--version"}, "", dir.path());
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out.substr(0, run.out.find('\n')), std::string(tool.name) + " " + QB_VERSION);
    EXPECT_NE(run.out.find("format 3 (1024-byte blocks): read and written"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("format 2 (512-byte blocks): read only"), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "");
  }
}

TEST(ToolVersion, HelpNamesVersionAndExitCodes) {
  qbtest::ScratchDir dir;
  for (const Tool& tool : Tools()) {
    SCOPED_TRACE(tool.name);
    qbtest::ChildRun run = qbtest::RunChild(tool.path, {"--help"}, "", dir.path());
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_NE(run.out.find("--version"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("xit "), std::string::npos) << run.out;  // "Exit status" / "exit codes"
  }
}

// A bad option: one line on standard error naming it, and "try --help".
TEST(ToolVersion, BadOptionIsOneLine) {
  qbtest::ScratchDir dir;
  for (const Tool& tool : Tools()) {
    SCOPED_TRACE(tool.name);
    qbtest::ChildRun run = qbtest::RunChild(tool.path, {"--no-such-option", "x"}, "", dir.path());
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(Lines(run.err), 1u) << run.err;
    EXPECT_NE(run.err.find("--no-such-option"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("try --help"), std::string::npos) << run.err;
  }
}

}  // namespace
