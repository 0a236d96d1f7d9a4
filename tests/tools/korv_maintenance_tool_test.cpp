// korv check, verify, compress and deep-check run as a user runs them: exit
// codes, output lines, what each leaves of the file.
#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "tests/korv/tree_fixture.h"
#include "tests/support/child_process.h"

#ifdef QB_POSIX
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using ::testing::HasSubstr;
using qbtree::Bytes;

// Builds a small database through the engine in this process, closes it, damages some of its bytes
// or leaves them, then starts korv as a child and compares exit code, output and the bytes left on
// disk. The tree fixture supplies the open database with Put, Delete and Block; Korv, Db and Disk
// then work on the same file from outside. Close has to come before either, directly or through
// FileWithFreeBlocks, because changes may sit in the buffers until it flushes them. Damage is
// aimed by offset: block n starts at (n + 1) * kBlockSize, so block 1 lies just behind the
// 2048-byte preamble.
class KorvMaintenanceTool : public qbtree::TreeTest {
 protected:
  qbtest::ChildRun Korv(const std::vector<std::string>& arguments) {
#ifdef KORV_TOOL_PATH
    const std::string program = qbtest::ProgramBesideTest("korv.exe", KORV_TOOL_PATH);
#else
    const std::string program = qbtest::ProgramBesideTest("korv.exe", "");
#endif
    return qbtest::RunChild(program, arguments, "", io_.path());
  }
  std::string Db() { return dir_ / "tree.db"; }
  Bytes Disk() { return qbcache::ReadBytes(Db()); }
  // Flushes before closing, so that the child process and Disk() see what the test put. After this
  // the fixture's Put, Delete and Block can no longer be used.
  void Close() {
    LocalFlushBuffers();
    LocalClose(id_);
  }
  // `count` records of 300 bytes under ascending keys, then runs of six
  // deleted: leaves freed all over the file, which is closed. Answers the
  // number of blocks.
  int32_t FileWithFreeBlocks(uint16_t count = 300) {
    // The key is k in two bytes, high byte first, so byte order equals number order: 300 becomes
    // 01 2C. The fill byte is only the low half of k. count has to stay below 65535, or the 16-bit
    // k would wrap and the loop never end.
    for (uint16_t k = 1; k <= count; ++k) {
      EXPECT_TRUE(Put({{static_cast<uint8_t>(k >> 8), static_cast<uint8_t>(k)}}, qbtree::Fill(300, (uint8_t)k)));
    }
    for (uint16_t k = 1; k <= count; ++k) {
      // Keys 1 to 5 stay, 6 to 11 go, 12 to 17 stay, and so on. At most three 300-byte records fit
      // in a 1024-byte block, so a run of six covers at least one whole leaf, which then becomes
      // free.
      if ((k / 6) % 2) {
        EXPECT_TRUE(Delete({{static_cast<uint8_t>(k >> 8), static_cast<uint8_t>(k)}}));
      }
    }
    // Without a free block the compress tests would have nothing to cut. Both fields of block 1
    // are read while the file is still open.
    EXPECT_NE(Block(1)->prevBlock, 0);
    int32_t blocks = Block(1)->nextBlock;
    Close();
    return blocks;
  }

  qbtest::ScratchDir io_;  // standard input and output of the runs
};

// For check, a file that is no database and a file that is not there are both an answer with exit
// 1 and a result on standard output; exit 2 is left for a missing argument.
TEST_F(KorvMaintenanceTool, CheckGivesTheResultAndTheVersionText) {
  Close();
  qbcache::WriteBytes(dir_ / "text", Bytes(5000, 'x'));
  struct Case {
    std::string name;
    int exit;
    std::string out;
  };
  for (const Case& c : {Case{"tree.db", 0, "result: 0\nversion: Ziv 3.0\n"},
                        Case{"text", 1, "result: -1\nversion: ?.??\n"},
                        Case{"missing", 1, "result: -43\nversion: ?.??\n"}}) {
    SCOPED_TRACE(c.name);
    qbtest::ChildRun run = Korv({"check", dir_ / c.name});
    EXPECT_EQ(run.exitCode, c.exit) << run.err;
    EXPECT_EQ(run.out, c.out);
  }
  EXPECT_EQ(Korv({"check"}).exitCode, 2);
}

TEST_F(KorvMaintenanceTool, CompressCutsTheFileAndLeavesItSound) {
  int32_t blocks = FileWithFreeBlocks();
  qbtest::ChildRun run = Korv({"compress", Db()});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "");  // no progress bar off a terminal
  // The two units taken off are the preamble: a file of 4096 bytes gives 4096 / 1024 - 2 = 2
  // blocks.
  int32_t after = (int32_t)(Disk().size() / kBlockSize) - 2;
  EXPECT_LT(after, blocks);
  EXPECT_EQ(run.out, "blocks before: " + std::to_string(blocks) + "\nblocks after: " + std::to_string(after) + "\n");
  // A shorter file alone would not show that the links survived the moving of blocks, so the deep
  // check reads the result.
  run = Korv({"deep-check", Db()});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(run.out, Db() + ": sound\n");
  run = Korv({"compress", Db()});  // nothing left to do
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("blocks after: " + std::to_string(after) + "\n"));
}

TEST_F(KorvMaintenanceTool, VerifyChangesNothingUnlessAskedToCompress) {
  int32_t blocks = FileWithFreeBlocks();
  Bytes before = Disk();
  // The empty string stands for a run without the option. The option goes in at position 1,
  // between the command and the path.
  for (const char* readOnly : {"", "--read-only"}) {
    std::vector<std::string> args = {"verify", Db()};
    if (*readOnly) args.insert(args.begin() + 1, readOnly);
    qbtest::ChildRun run = Korv(args);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, Db() + ": sound\n");
    EXPECT_EQ(Disk(), before);
  }
  qbtest::ChildRun run = Korv({"verify", "--compress", Db()});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  int32_t after = (int32_t)(Disk().size() / kBlockSize) - 2;
  EXPECT_EQ(run.out, Db() + ": sound; compressed from " + std::to_string(blocks) + " to " +
                         std::to_string(after) + " blocks\n");
  EXPECT_LT(after, blocks);
  run = Korv({"verify", "--compress", Db()});
  // A file with nothing left to cut gets the plain line, without the "compressed from" part.
  EXPECT_EQ(run.out, Db() + ": sound\n");

  Bytes longer = Disk();
  // One block more than block 1 counts is damage. With --compress the file must then stay byte for
  // byte as it was, since a damaged file is not to be rearranged.
  longer.resize(longer.size() + kBlockSize);
  qbcache::WriteBytes(Db(), longer);
  for (const char* compress : {"", "--compress"}) {
    std::vector<std::string> args = {"verify", Db()};
    if (*compress) args.insert(args.begin() + 1, compress);
    run = Korv(args);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_THAT(run.out, HasSubstr(Db() + ": damage found (result 2)\n"));
    EXPECT_EQ(Disk(), longer);
  }
}

// Damage only the deep check sees (a leaf's header out of range, a wrong
// back link) makes verify answer damaged, with the problems listed.
TEST_F(KorvMaintenanceTool, VerifyFindsWhatTheDeepCheckFinds) {
  FileWithFreeBlocks();
  Bytes file = Disk();
  std::vector<int32_t> leaves;
  // Follows the leaf chain from block 2 through the next link at header offset 6, where 0 ends it.
  // Block 2 starts at 3 * 1024 = 3072, so its link is read at 3078.
  for (int32_t n = 2; n != 0 && leaves.size() < 4;) {
    leaves.push_back(n);
    n = (int32_t)GetBE32(&file[(size_t)(n + 1) * kBlockSize + 6]);
  }
  ASSERT_EQ(leaves.size(), 4u);
  // The data length is at header offset 12; 2000 cannot be true in a block of 1024 bytes. For
  // block 5 the write would go to 6 * 1024 + 12 = 6156.
  PutBE16(&file[(size_t)(leaves[3] + 1) * kBlockSize + 12], 2000);  // data length out of range
  qbcache::WriteBytes(Db(), file);
  qbtest::ChildRun run = Korv({"verify", Db()});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_THAT(run.out, HasSubstr("block " + std::to_string(leaves[3]) + ": header out of range"));
  EXPECT_THAT(run.out, HasSubstr(Db() + ": damage found"));
  EXPECT_EQ(Disk(), file);
}

TEST_F(KorvMaintenanceTool, BadInputIsExitTwo) {
  Close();
  qbcache::WriteBytes(dir_ / "text", Bytes(5000, 'x'));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"verify"}, {"verify", "--fast", Db()}, {"compress"}, {"deep-check"},
        {"compress", Db(), Db()}, {"verify", dir_ / "text"}, {"compress", dir_ / "text"},
        {"deep-check", dir_ / "missing"}}) {
    // Command and argument count are enough to tell these cases apart, such as "verify 1", "verify
    // 3" and "verify 2".
    SCOPED_TRACE(args[0] + " " + std::to_string(args.size()));
    qbtest::ChildRun run = Korv(args);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.err, "");
  }
}

// Three kinds of damage go into one file, and each has to appear in the output: the check may not
// stop at the first.
TEST_F(KorvMaintenanceTool, DeepCheckReportsEveryProblem) {
  int32_t blocks = FileWithFreeBlocks();
  Bytes file = Disk();
  // Leaves in chain order: find three of them past the first.
  std::vector<int32_t> leaves;
  for (int32_t n = 2; n != 0 && leaves.size() < 8;) {
    leaves.push_back(n);
    n = (int32_t)GetBE32(&file[(size_t)(n + 1) * kBlockSize + 6]);
  }
  ASSERT_GE(leaves.size(), 6u);
  // Gives the address of a header field inside file, so it is valid only while file is not
  // reallocated; both uses come before the resize.
  auto header = [&](int32_t n, int field) { return &file[(size_t)(n + 1) * kBlockSize + field]; };
  PutBE32(header(leaves[2], 2), 9999);  // a wrong back link
  PutBE16(header(leaves[4], 12), 2000);  // data length out of range
  file.resize(file.size() - kBlockSize);  // the last block cut off
  qbcache::WriteBytes(Db(), file);

  qbtest::ChildRun run = Korv({"deep-check", Db()});
  EXPECT_EQ(run.exitCode, 1) << run.err;
  // The expected back link is the leaf met just before this one in the walk along the next links.
  EXPECT_THAT(run.out, HasSubstr("block " + std::to_string(leaves[2]) + ": prevBlock 9999, expected " +
                                 std::to_string(leaves[1]) + "\n"));
  EXPECT_THAT(run.out, HasSubstr("block " + std::to_string(leaves[4]) + ": header out of range"));
  EXPECT_THAT(run.out, HasSubstr("file: the file is"));
  EXPECT_THAT(run.out, HasSubstr("problems\n"));
  EXPECT_EQ(run.err, "");
  // The block cut off has the number blocks, so the last leaf collected is not the one that went
  // missing.
  EXPECT_LT(leaves.back(), blocks);
}

// A value in chunks whose total disagrees with its chunks (another
// program's writing) is a note, not damage: the chunks are the value.
TEST_F(KorvMaintenanceTool, TotalThatDisagreesIsANote) {
  // v/a has two bytes in its chunk and a total of 2, v/b two bytes and a total of 9. The exact
  // comparison of the output shows that only v/b gets a note.
  ASSERT_TRUE(Put({{'v'}, {'a'}, {0x01}}, {'h', 'i'}));
  ASSERT_TRUE(Put({{'v'}, {'a'}, {0xFF}}, {0, 0, 0, 0, 2}));
  ASSERT_TRUE(Put({{'v'}, {'b'}, {0x01}}, {'A', 'B'}));
  ASSERT_TRUE(Put({{'v'}, {'b'}, {0xFF}}, {0, 0, 0, 0, 9}));
  Close();
  qbtest::ChildRun run = Korv({"deep-check", Db()});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "note: v/b: the total record says 9 bytes, its chunks hold 2 (the chunks are the value)\n" +
                         Db() + ": sound\n");
}

TEST_F(KorvMaintenanceTool, DamagedFirstBlocksAreNotCheckedThroughThePreamble) {
  FileWithFreeBlocks();
  Bytes file = Disk();
  // The first 2048 bytes are a sound format-2 database by themselves. Damage in block 2 must
  // therefore be reported, not hidden by falling back to them.
  PutBE16(&file[3 * kBlockSize], 7);  // block 2's level
  qbcache::WriteBytes(Db(), file);
  qbtest::ChildRun run = Korv({"deep-check", Db()});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_THAT(run.out, HasSubstr("file: blocks 1 and 2 are not those of a database"));
  run = Korv({"verify", Db()});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_THAT(run.out, HasSubstr(Db() + ": damage found (result 2)\n"));

  // The preamble on its own is a format-2 database, and sound.
  file.resize(2048);
  qbcache::WriteBytes(Db(), file);
  EXPECT_EQ(Korv({"deep-check", Db()}).exitCode, 0);
  EXPECT_EQ(Korv({"verify", "--read-only", Db()}).exitCode, 0);
}

#if defined(QB_POSIX) && defined(KORV_TOOL_PATH)
// What korv writes on a terminal: all of its output through a pty.
std::string OnATerminal(const std::vector<std::string>& arguments, int* exitCode) {
  int terminal = -1;
  pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
  if (child == 0) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(KORV_TOOL_PATH));
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(KORV_TOOL_PATH, argv.data());
    // Reached only if execv fails. _exit leaves without flushing the output buffers copied from
    // the test program, which would otherwise print twice.
    _exit(127);
  }
  std::string seen;
  char buffer[4096];
  // Read to the end before waitpid: a child whose terminal buffer is full waits for a reader and
  // would never exit. When the child's side closes, read gives 0 or, on Linux, an error; both end
  // the loop.
  for (ssize_t n; (n = read(terminal, buffer, sizeof buffer)) > 0;) seen.append(buffer, (size_t)n);
  int status = 0;
  waitpid(child, &status, 0);
  close(terminal);
  *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return seen;
}

TEST_F(KorvMaintenanceTool, LargeFileShowsAProgressBarOnATerminal) {
  // 4000 records at three to a block need at least 1334 leaves, so the file passes 1024 blocks.
  // deep-check runs first because compress changes the file.
  ASSERT_GE(FileWithFreeBlocks(4000), 1024);
  int exit = -1;
  std::string shown = OnATerminal({"deep-check", Db()}, &exit);
  EXPECT_EQ(exit, 0) << shown;
  // The expected pieces hold no line end, since a terminal by default turns a line feed into
  // carriage return and line feed.
  EXPECT_THAT(shown, HasSubstr("checking     ["));
  EXPECT_THAT(shown, HasSubstr(": sound"));
  shown = OnATerminal({"compress", Db()}, &exit);
  EXPECT_EQ(exit, 0) << shown;
  EXPECT_THAT(shown, HasSubstr("moving       [####"));
  EXPECT_THAT(shown, HasSubstr("100%"));
  EXPECT_THAT(shown, HasSubstr("blocks after: "));
}
#endif

}  // namespace
