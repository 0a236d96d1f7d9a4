// The korv tool run as a user runs it: exit codes, output lines, messages,
// on both targets (korv.exe beside the test under Wine).
#include <gmock/gmock.h>

#include <stdint.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

#ifdef QB_POSIX
#include <sys/stat.h>
#include <sys/wait.h>
#endif

namespace {

using ::testing::HasSubstr;
using qbtest::ReadAll;
using qbtest::WriteAll;

// Drives korv one child process at a time and judges it by exit code, standard output, standard
// error and the bytes of the files it leaves. Korv starts a run, Path names a file in the test's
// own directory, and Make fills a new database by create and batch, so the databases come from the
// tool itself. What one run stores, the next reads back from disk, which makes the order of the
// calls in a test matter. The codes seen here are 0 for success, 1 for an absent item or a
// refusal, 2 for bad input or usage and 3 for a stopped engine.
class KorvToolTest : public ::testing::Test {
 protected:
  // input becomes the child's standard input, which batch and load read; the other commands are
  // run with the empty default. The files of the run go to io_, apart from the databases in dir_.
  qbtest::ChildRun Korv(const std::vector<std::string>& arguments, const std::string& input = "") {
#ifdef KORV_TOOL_PATH
    const std::string program = qbtest::ProgramBesideTest("korv.exe", KORV_TOOL_PATH);
#else
    const std::string program = qbtest::ProgramBesideTest("korv.exe", "");
#endif
    return qbtest::RunChild(program, arguments, input, io_.path());
  }
  std::string Path(const std::string& name) { return dir_ / name; }
  // A new database holding what the batch lines put there.
  void Make(const std::string& name, const std::string& batch) {
    // A failed ASSERT returns from Make only, not from the test that called it. The failure is
    // recorded, but the test goes on with whatever file there is.
    ASSERT_EQ(Korv({"create", Path(name)}).exitCode, 0);
    qbtest::ChildRun run = Korv({"batch", Path(name)}, batch);
    ASSERT_EQ(run.exitCode, 0) << run.err;
  }

  qbtest::ScratchDir dir_;
  qbtest::ScratchDir io_;  // standard input and output of the runs
};

TEST_F(KorvToolTest, CreateThenInfo) {
  qbtest::ChildRun create = Korv({"create", Path("my db.qdb")});
  EXPECT_EQ(create.exitCode, 0) << create.err;
  EXPECT_EQ(create.out, "");
  std::string file = ReadAll(Path("my db.qdb"));
  // 2048 bytes of preamble and two blocks of 1024: block 1 at 2048, block 2 at 3072.
  ASSERT_EQ(file.size(), 4096u);
  // The level is a 16-bit number with its high byte first, so level 1 shows in the second byte of
  // the block.
  EXPECT_EQ(file[2048 + 1], 1);     // block 1 written: level 1
  EXPECT_EQ(file[3072 + 21], '3');  // block 2: the version digit

  qbtest::ChildRun info = Korv({"info", Path("my db.qdb")});
  EXPECT_EQ(info.exitCode, 0) << info.err;
  EXPECT_EQ(info.out, "format: 3\nversion: 3\nblocks: 2\nfree-head: 0\nroot-level: 1\nsize: 4096\n");

  // The first 2048 bytes alone are a format-2 database.
  WriteAll(Path("old.qdb"), file.substr(0, 2048));
  info = Korv({"info", Path("old.qdb")});
  EXPECT_EQ(info.exitCode, 0) << info.err;
  EXPECT_THAT(info.out, HasSubstr("format: 2\nversion: 2\n"));
  EXPECT_THAT(info.out, HasSubstr("size: 2048\n"));
}

TEST_F(KorvToolTest, CreateKeepsAnExistingFileUnlessForced) {
  WriteAll(Path("a"), std::string(10, 'x'));
  qbtest::ChildRun refused = Korv({"create", Path("a")});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_THAT(refused.err, HasSubstr("already exists"));
  EXPECT_EQ(ReadAll(Path("a")).size(), 10u);
  // --force replaces the file whatever it holds; here ten bytes that are no database give way to a
  // new one of 4096.
  EXPECT_EQ(Korv({"create", "--force", Path("a")}).exitCode, 0);
  EXPECT_EQ(ReadAll(Path("a")).size(), 4096u);
}

TEST_F(KorvToolTest, FilesThatAreNotDatabasesNameTheResult) {
  WriteAll(Path("text"), std::string(5000, 'x'));
  ASSERT_EQ(Korv({"create", Path("v4")}).exitCode, 0);
  std::string digit4 = ReadAll(Path("v4"));
  // Changes only the version digit in block 2. The file is otherwise a proper database, which is
  // why its result, -2, differs from the -1 for plain text.
  digit4[3072 + 21] = '4';
  WriteAll(Path("v4"), digit4);
  struct Case {
    std::string name, message;
  };
  for (const Case& c : {Case{"text", "result -1"}, Case{"v4", "result -2"}, Case{"missing", "result -43"}}) {
    SCOPED_TRACE(c.name);
    qbtest::ChildRun info = Korv({"info", Path(c.name)});
    EXPECT_EQ(info.exitCode, 1);
    EXPECT_EQ(info.out, "");
    EXPECT_THAT(info.err, HasSubstr(c.message));
    // The same result is in the message, but the exit code depends on the command: info answers
    // about the file and gives 1, get needs a database and gives 2.
    qbtest::ChildRun get = Korv({"get", Path(c.name), "a"});  // bad input for the record commands
    EXPECT_EQ(get.exitCode, 2);
    EXPECT_THAT(get.err, HasSubstr(c.message));
  }
}

TEST_F(KorvToolTest, UsageErrorsAndHelp) {
  // The empty braces are a run without arguments. "b/" names a sub-level, which takes no value, so
  // a value after it is a usage error. The message has to be about usage or --cache-kb, not about
  // opening the file.
  for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
           {}, {"frob"}, {"info"}, {"info", "a", "b"}, {"create"}, {"create", "a", "b"},
           {"create", "--nope", "a"}, {"get", "a"}, {"get", "--hex", "--raw", "a", "b"}, {"put", "a", "b"},
           {"put", "a", "b/", "c"}, {"del", "a"}, {"dump"}, {"load"}, {"stat"}, {"batch"},
           {"--cache-kb", "8", "stat", "a"}, {"--cache-kb", "x", "stat", "a"}}) {
    SCOPED_TRACE(testing::PrintToString(arguments));
    qbtest::ChildRun run = Korv(arguments);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, testing::AnyOf(HasSubstr("usage"), HasSubstr("--cache-kb")));
  }
  qbtest::ChildRun help = Korv({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  for (const char* command : {"create", "info", "get", "put", "del", "dump", "load", "stat", "batch", "--cache-kb"}) {
    EXPECT_THAT(help.out, HasSubstr(command));
  }
}

TEST_F(KorvToolTest, RecordsByPath) {
  ASSERT_EQ(Korv({"create", Path("a")}).exitCode, 0);
  // The length is given because the third byte is zero; without it the string would end after two
  // bytes.
  WriteAll(Path("value.bin"), std::string("\x01\x02\x00\x7F", 4));
  struct Put {
    std::string path, value;
  };
  // Covers the forms of a value: text, hex after 0x, the contents of a file after @, and a bare 0x
  // for no bytes. In a path, 0x02 is a component in hex and %2F a slash that belongs to the key.
  for (const Put& p : {Put{"0x02/M", "hello world"}, Put{"Sales/Orders 1996/total", "0x0102"},
                       Put{"a%2Fb", "@" + Path("value.bin")}, Put{"0x02/0x05", "0x"}}) {
    qbtest::ChildRun run = Korv({"put", Path("a"), p.path, p.value});
    EXPECT_EQ(run.exitCode, 0) << p.path << ": " << run.err;
  }
  EXPECT_EQ(Korv({"put", Path("a"), "Empty/"}).exitCode, 0);
  struct Get {
    std::vector<std::string> arguments;
    int exitCode;
    std::string out;
  };
  const std::string file = Path("a");
  // The rows run in order on one file: Sales is read, deleted, found absent, and its second
  // deletion gives 1. 0x4D and M are the same key, as are %20 and a space. Bytes that are not text
  // come back in hex, a sub-level as "/", and --raw leaves out the line end.
  for (const Get& g : std::vector<Get>{
           {{"get", file, "0x02/0x4D"}, 0, "hello world\n"},
           {{"get", "--hex", file, "0x02/M"}, 0, "0x68656C6C6F20776F726C64\n"},
           {{"get", file, "Sales/Orders%201996/total"}, 0, "0x0102\n"},
           {{"get", file, "a%2fb"}, 0, "0x0102007F\n"},
           {{"get", "--raw", file, "0x02/M"}, 0, "hello world"},
           {{"get", file, "0x02/0x05"}, 0, "0x\n"},
           {{"get", file, "Sales"}, 0, "/\n"},
           {{"get", file, "Empty/"}, 0, "/\n"},
           {{"get", file, "0x02/0x06"}, 1, ""},
           {{"del", file, "Sales"}, 0, ""},
           {{"get", file, "Sales/Orders 1996/total"}, 1, ""},
           {{"del", file, "Sales"}, 1, ""},
       }) {
    SCOPED_TRACE(testing::PrintToString(g.arguments));
    qbtest::ChildRun run = Korv(g.arguments);
    EXPECT_EQ(run.exitCode, g.exitCode) << run.err;
    EXPECT_EQ(run.out, g.out);
  }
  // A put with a trailing slash empties a sub-level.
  ASSERT_EQ(Korv({"put", file, "Empty/x", "1"}).exitCode, 0);
  ASSERT_EQ(Korv({"put", file, "Empty/"}).exitCode, 0);
  EXPECT_EQ(Korv({"get", file, "Empty/x"}).exitCode, 1);
}

TEST_F(KorvToolTest, BatchAnswers) {
  ASSERT_EQ(Korv({"create", Path("a")}).exitCode, 0);
  qbtest::ChildRun run = Korv({"batch", Path("a")},
                              "# a batch may hold comments and blank lines\n"
                              "put k/one 1\n"
                              "\n"
                              "   \t\n"
                              "put k/two 0xFF00\n"
                              "#get k/none\n"
                              "get k/one\n"
                              "get k/two\n"
                              "get k\n"
                              "get k/none\n"
                              "put k/sub/\n"
                              "get k/sub\n"
                              "del k/one\n"
                              "del k/one\n"
                              "get k/one\n");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  // The answers in order: k/one is 0x31, as batch prints values in hex, k/two 0xFF00, k a
  // sub-level, k/none absent, k/sub a sub-level; then 1 for the deletion, 0 for its repeat, and
  // "-" for the deleted record. put prints nothing, and absent items do not change the exit code.
  EXPECT_EQ(run.out, "0x31\n0xFF00\n/\n-\n/\n1\n0\n-\n");
}

// A file of several tree levels: its dump loads into an empty file as the
// same content, and a sub-level's dump holds only what is below it.
TEST_F(KorvToolTest, DumpAndLoadRoundTrip) {
  std::string batch;
  for (int i = 0; i < 4000; ++i) {
    char line[320];
    // i * 7 reaches 27993, so four hex digits hold it and no key repeats. The value is i in
    // decimal digits, padded with zeros to 2 * (2 + i % 90) places, an even number that gives 2 to
    // 91 bytes: i = 0 makes "put level0/0x0000/n%20m 0x0000".
    snprintf(line, sizeof line, "put level%d/0x%04X/%s 0x%0*d\n", i % 5, i * 7, i % 3 ? "name" : "n%20m",
             2 * (2 + i % 90), i);
    batch += line;
  }
  // Cases that a dump line could get wrong: an empty sub-level that then gets an empty value, a
  // value with " = " in it and a space at its end, and a key whose two bytes are the characters
  // 0x.
  batch += "put 0x00/\nput 0x00/0xFF 0x\nput text/with sign = and  spaces \nput 0x3078/@x 0x40617420\n";
  ASSERT_EQ(Korv({"create", Path("a")}).exitCode, 0);
  // The values alone come to well over 100 KB, so a cache of 16 KB has to write blocks out and
  // read them again during the batch.
  qbtest::ChildRun made = Korv({"--cache-kb", "16", "batch", Path("a")}, batch);
  ASSERT_EQ(made.exitCode, 0) << made.err;
  qbtest::ChildRun stat = Korv({"stat", Path("a")});
  ASSERT_EQ(stat.exitCode, 0) << stat.err;
  EXPECT_THAT(stat.out, HasSubstr("tree-levels: 3\n"));
  // 4000 records from the loop and three from the extra lines; the version record, which dump
  // shows first, is not in this number. The sub-levels are five named level0 to level4, 4000 below
  // them, and 0x00, text and 0x3078.
  EXPECT_THAT(stat.out, HasSubstr("records: 4003\n"));
  EXPECT_THAT(stat.out, HasSubstr("sub-levels: 4008\n"));

  qbtest::ChildRun dump = Korv({"dump", Path("a")});
  ASSERT_EQ(dump.exitCode, 0) << dump.err;
  // rfind with position 0 can match only at the start, so this tests how the dump begins.
  EXPECT_EQ(dump.out.rfind("0x = 0x004B4F5256333031364155473935\n0x00/\n0x00/0xFF = 0x\n", 0), 0u);
  EXPECT_THAT(dump.out, HasSubstr("\ntext/with = sign = and  spaces \n"));
  // The key is written %30x, because a component starting with 0x would be read back as hex. The
  // value spells "@at " but stays in hex; as text, its first character is the one that names a
  // file in put.
  EXPECT_THAT(dump.out, HasSubstr("\n%30x/@x = 0x40617420\n"));
  ASSERT_EQ(Korv({"create", Path("b")}).exitCode, 0);
  qbtest::ChildRun load = Korv({"load", Path("b")}, dump.out);
  ASSERT_EQ(load.exitCode, 0) << load.err;
  EXPECT_EQ(Korv({"dump", Path("b")}).out, dump.out);
  // Loading again changes nothing; a sub-level that exists keeps its items.
  ASSERT_EQ(Korv({"load", Path("b")}, "level1/\nlevel1/new = 1\n").exitCode, 0);
  EXPECT_EQ(Korv({"get", Path("b"), "level1/0x0007/name"}).exitCode, 0);

  qbtest::ChildRun part = Korv({"dump", Path("a"), "level2"});
  ASSERT_EQ(part.exitCode, 0);
  // The smallest i with i % 5 equal to 2 is 2, and 2 * 7 is 0x000E.
  EXPECT_EQ(part.out.substr(0, 14), "level2/0x000E/");
  EXPECT_EQ(part.out.find("level1"), std::string::npos);
  EXPECT_EQ(Korv({"dump", Path("a"), "level9"}).exitCode, 1);
}

// Bad input: one line naming the problem, exit 2, the file unchanged.
TEST_F(KorvToolTest, BadInputWritesNothing) {
  // Gives the cases something to collide with: r is a record, s a sub-level, and c a value stored
  // in chunks.
  Make("a", "put r 1\nput s/t 2\nbigput c hello\n");
  const std::string before = ReadAll(Path("a"));
  const std::string file = Path("a");
  struct Case {
    std::vector<std::string> arguments;
    std::string input, message;
  };
  for (const Case& c : std::vector<Case>{
           {{"put", file, "0xABC", "1"}, "", "odd number of hex digits"},
           {{"put", file, "a%2", "1"}, "", "'%' not followed"},
           {{"put", file, "a//b", "1"}, "", "empty component"},
           {{"put", "--plain", file, std::string(64, 'k'), "1"}, "", "64 bytes long (at most 63)"},
           {{"put", file, std::string(63, 'k'), "1"}, "", "63 bytes long: a value in chunks is a sub-level, whose key has at most 62 bytes (--plain"},
           {{"put", file, std::string(63, 'k') + "/x", "1"}, "", "at most 62 for a sub-level"},
           {{"put", file, "0xFFFF01", "1"}, "", "FF FF"},
           {{"put", "--plain", file, std::string(60, 'k') + "/" + std::string(60, 'k') + "/" + std::string(10, 'k'), "1"},
            "", "133 bytes long (at most 127)"},
           {{"put", file, std::string(62, 'k') + "/" + std::string(61, 'k') + "/k", "1"},
            "", "127 bytes long (at most 126 for a sub-level or a value in chunks)"},
           {{"put", file, std::string(62, 'k') + "/" + std::string(62, 'k'), "1"}, "", "for a value in chunks"},
           {{"put", "--plain", file, "r/x", "1"}, "", "r is a record"},
           {{"batch", file}, "bigput x\n", "bigput takes PATH VALUE"},
           {{"copy", file, "r", "0x"}, "", "empty key"},
           {{"incserial", file, "r", "256"}, "", "from 1 to 255"},
           {{"put", file, "r/x", "1"}, "", "r is a record"},
           // Inside a value's chunks: another item there would become part of the value.
           {{"put", file, "c/sub", "1"}, "", "c is a value (stored in chunks), not a sub-level"},
           {{"batch", file}, "put c/sub 1\n", "c is a value (stored in chunks), not a sub-level"},
           {{"load", file}, "c/sub = 1\n", "c is a value (stored in chunks), not a sub-level"},
           {{"put", file, "0x", "1"}, "", "version record"},
           {{"put", file, "v", "0xZZ"}, "", "not a hex digit"},
           {{"put", file, "v", "@" + Path("missing")}, "", "cannot read the value file"},
           {{"del", file, "0x"}, "", "version record"},
           {{"load", file}, "x = 1\nnot a dump line\n", "line 2"},
           {{"batch", file}, "put x 1\nput y\n", "line 2"},
           {{"batch", file}, "put x 1\nfrob y\n", "unknown command 'frob'"},
       }) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    qbtest::ChildRun run = Korv(c.arguments, c.input);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_THAT(run.err, HasSubstr(c.message));
    // Counts line ends, so a message spread over two lines fails too.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(run.out, "");
    // Compared inside EXPECT_TRUE, so a failure does not print two binary files.
    EXPECT_TRUE(ReadAll(Path("a")) == before);
  }
  // Reading inside a value's chunks is an absent item with exit 1, while the put of the same path
  // above is bad input with exit 2.
  qbtest::ChildRun inside = Korv({"get", file, "c/sub"});
  EXPECT_EQ(inside.exitCode, 1);
  EXPECT_THAT(inside.err, HasSubstr("c/sub: c is a value (stored in chunks), not a sub-level"));
  // The largest value that fits is stored.
  EXPECT_EQ(Korv({"put", file, "big", "0x" + std::string(2 * 1003, '0')}).exitCode, 0);
}

// Values of any length: put stores them in chunks (--plain as one record
// when short), get and batch's bigget read them whole, batch's get sees the
// stored sub-level, dump shows one ":=" line that load stores in chunks.
TEST_F(KorvToolTest, LargeValues) {
  ASSERT_EQ(Korv({"create", Path("a")}).exitCode, 0);
  std::string big;
  // The cast keeps the low eight bits, so zeros, line ends and bytes above 0x7F all occur. The i /
  // 251 shifts the pattern, which would otherwise repeat every 256 bytes and could hide chunks
  // that were swapped. 70000 is also more than a 16-bit length can count.
  for (int i = 0; i < 70000; ++i) big += static_cast<char>(i * 7 + i / 251);
  WriteAll(Path("big.bin"), big);
  const std::string file = Path("a");
  ASSERT_EQ(Korv({"put", file, "v/big", "@" + Path("big.bin")}).exitCode, 0);
  ASSERT_EQ(Korv({"put", file, "v/one", "x"}).exitCode, 0);
  ASSERT_EQ(Korv({"put", "--plain", file, "v/plain", "y"}).exitCode, 0);
  // 400 bytes are too many for one record here: in spite of --plain the dump below shows the value
  // with ":=", the mark of a value in chunks.
  ASSERT_EQ(Korv({"put", "--plain", file, "v/long", "0x" + std::string(2 * 400, 'A')}).exitCode, 0);
  EXPECT_EQ(Korv({"get", "--raw", file, "v/big"}).out, big);
  EXPECT_EQ(Korv({"get", file, "v/one"}).out, "x\n");

  qbtest::ChildRun batch = Korv({"batch", file}, "get v/one\nget v/one/0x01\nget v/plain\nbigget v/one\n"
                                                 "bigget v/plain\nbigget v/none\nbigput w 0x0102\nget w/0xFF\n");
  EXPECT_EQ(batch.exitCode, 0) << batch.err;
  // get shows v/one as the sub-level it is stored as and its first chunk as 0x78, while bigget
  // gives the whole value, from chunks or from a single record. bigput prints nothing; the last
  // line is the total it stored for w, two bytes.
  EXPECT_EQ(batch.out, "/\n0x78\n0x79\n0x78\n0x79\n-\n0x0000000002\n");

  qbtest::ChildRun dump = Korv({"dump", file, "v"});
  ASSERT_EQ(dump.exitCode, 0) << dump.err;
  EXPECT_THAT(dump.out, HasSubstr("\nv/one := x\nv/plain = y\n"));
  EXPECT_THAT(dump.out, HasSubstr("v/long := 0xAAAA"));
  EXPECT_EQ(dump.out.rfind("v/big := 0x", 0), 0u);
  qbtest::ChildRun raw = Korv({"dump", "--raw-chunks", file, "v"});
  EXPECT_THAT(raw.out, HasSubstr("\nv/one/\nv/one/0x01 = x\nv/one/0xFF = 0x0000000001\n"));

  ASSERT_EQ(Korv({"create", Path("b")}).exitCode, 0);
  qbtest::ChildRun load = Korv({"load", Path("b")}, dump.out);
  ASSERT_EQ(load.exitCode, 0) << load.err;
  // The plain dump would show only equal values. Comparing the raw chunks shows that each value is
  // also stored in the same form as in the first file.
  EXPECT_EQ(Korv({"dump", "--raw-chunks", Path("b"), "v"}).out, raw.out);
}

// copy within a file and into another; a copy into its own sub-level is
// refused with both files unchanged; incserial counts in the serial form.
TEST_F(KorvToolTest, CopyAndSerialNumbers) {
  Make("a", "put s/r 1\nput s/n/deep 2\nbigput s/n/v 0x0A0B\nput t 3\n");
  ASSERT_EQ(Korv({"create", Path("b")}).exitCode, 0);
  const std::string a = Path("a"), b = Path("b");
  qbtest::ChildRun run = Korv({"copy", a, "s", "c"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  run = Korv({"copy", a, "s/n", b, "x/y"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  // Runs after s was copied to c, so c has no t in the dump that follows.
  EXPECT_EQ(Korv({"copy", a, "t", "s/t"}).exitCode, 0);
  EXPECT_EQ(Korv({"dump", a, "c"}).out, "c/n/\nc/n/deep = 2\nc/n/v := 0x0A0B\nc/r = 1\n");
  EXPECT_EQ(Korv({"dump", b, "x"}).out, "x/y/\nx/y/deep = 2\nx/y/v := 0x0A0B\n");
  EXPECT_EQ(Korv({"get", a, "s/t"}).out, "3\n");

  const std::string before = ReadAll(a), otherBefore = ReadAll(b);
  // The target lies inside the source, so the copy would have to include itself. That is refused
  // with 2 as bad input, while a source that does not exist gives 1.
  run = Korv({"copy", a, "s", "s/n/inside"});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_THAT(run.err, HasSubstr("cannot be copied"));
  EXPECT_EQ(Korv({"copy", a, "none", "z"}).exitCode, 1);
  EXPECT_TRUE(ReadAll(a) == before);
  EXPECT_TRUE(ReadAll(b) == otherBefore);

  // An absent record counts from zero, so the first call stores 1. Adding 126 gives 127, the last
  // number that fits in one byte.
  EXPECT_EQ(Korv({"incserial", a, "n/serial"}).out, "0x01\n");
  EXPECT_EQ(Korv({"incserial", a, "n/serial", "126"}).out, "0x7F\n");
  // 128 needs the two-byte form, which has its top bit set: 0x8000 + 0x80 is 0x8080.
  EXPECT_EQ(Korv({"incserial", a, "n/serial"}).out, "0x8080\n");
  EXPECT_EQ(Korv({"get", "--hex", a, "n/serial"}).out, "0x8080\n");
  EXPECT_EQ(Korv({"incserial", a, "t"}).out, "0x34\n");  // "3" is the one-byte serial 0x33
  EXPECT_EQ(Korv({"incserial", a, "s"}).exitCode, 2);  // a sub-level
}

TEST_F(KorvToolTest, ReadOnlyFileIsNotWritten) {
  Make("a", "put r 1\n");
  const std::string before = ReadAll(Path("a"));
  std::filesystem::permissions(Path("a"), std::filesystem::perms::owner_read | std::filesystem::perms::group_read);
#ifdef QB_WIN32
  SetFileAttributesA(Path("a").c_str(), FILE_ATTRIBUTE_READONLY);
#endif
  // Tries whether the permission has any effect for this user. Append mode neither empties nor
  // changes the file, so the comparison with before still holds.
  if (std::ofstream(Path("a"), std::ios::app).is_open()) {
    GTEST_SKIP() << "a read-only file opens for writing here (run as root, which may write any "
                    "file), so there is no refusal to check";
  }
  qbtest::ChildRun run = Korv({"put", Path("a"), "r", "2"});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_THAT(run.err, HasSubstr("cannot be written"));
  EXPECT_TRUE(ReadAll(Path("a")) == before);
  EXPECT_EQ(Korv({"get", Path("a"), "r"}).out, "1\n");
}

// A file cut short: reading a block that is not there is fatal 10198, exit 3.
TEST_F(KorvToolTest, FatalEngineErrorExitsThree) {
  std::string batch;
  for (int i = 0; i < 300; ++i) batch += "put k" + std::to_string(i) + " 0x" + std::string(80, 'A') + "\n";
  Make("a", batch);
  // 8192 bytes keep the preamble and blocks 1 to 6. The 300 values of 40 bytes take 12000 bytes,
  // so some of the leaves are lost while the blocks above still point to them.
  WriteAll(Path("cut"), ReadAll(Path("a")).substr(0, 8192));
  for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
           {"dump", Path("cut")}, {"get", Path("cut"), "k299"}, {"batch", Path("cut")}}) {
    SCOPED_TRACE(arguments[0]);
    qbtest::ChildRun run = Korv(arguments, "put k299 1\n");
    EXPECT_EQ(run.exitCode, 3) << run.err;
    EXPECT_THAT(run.err, HasSubstr("the engine stopped: a block could not be read (fatal error 10198)"));
  }
  // The failed batch must not have lengthened the file either.
  EXPECT_EQ(ReadAll(Path("cut")).size(), 8192u);
}

// Every database file of the fuzz corpus, damaged ones included, gets a clear
// answer from info, deep-check, stat and dump: an exit code with a message,
// never a crash.
TEST_F(KorvToolTest, EveryFuzzCorpusFileGetsAClearAnswer) {
  std::string corpus = QB_FUZZ_CORPUS;
#ifdef QB_WIN32
  if (!corpus.empty() && corpus[0] == '/') corpus = "Z:" + corpus;  // Wine's root drive
#endif
  std::vector<std::string> cases;
  std::error_code error;
  // With the error argument a corpus directory that cannot be opened gives an empty loop instead
  // of an exception; the ASSERT after it then names the path.
  for (const auto& entry : std::filesystem::directory_iterator(corpus, error))
    if (entry.is_regular_file()) cases.push_back(entry.path().string());
  ASSERT_FALSE(cases.empty()) << corpus;
  // A directory is listed in no fixed order; sorting makes the runs repeatable.
  std::sort(cases.begin(), cases.end());
  for (const std::string& path : cases) {
    SCOPED_TRACE(path);
    std::string bytes = ReadAll(path);  // the case's header and operations, then the file
    if (bytes.size() < 3) continue;
    // Bytes 1 and 2 are the length of the operations, high byte first, and the file follows them:
    // 01 02 gives 3 + 258 = 261. The casts to uint8_t are needed where char is signed, since a
    // byte such as 0xFF would otherwise count as -1.
    size_t image = 3 + (static_cast<size_t>(static_cast<uint8_t>(bytes[1])) << 8 | static_cast<uint8_t>(bytes[2]));
    if (image >= bytes.size()) continue;  // a case that makes its own file
    WriteAll(Path("case.db"), bytes.substr(image));
#ifdef QB_WIN32
    const char* const commands[] = {"info", "deep-check"};  // each start of Wine costs a second
#else
    const char* const commands[] = {"info", "deep-check", "stat", "dump"};
#endif
    for (const char* command : commands) {
      SCOPED_TRACE(command);
      qbtest::ChildRun run = Korv({command, Path("case.db")});
      EXPECT_GE(run.exitCode, 0) << "crashed";
      EXPECT_LE(run.exitCode, 3);
      if (run.exitCode != 0) {
        // Either stream will do, because deep-check lists its problems on standard output while
        // other commands explain themselves on standard error.
        EXPECT_NE(run.out + run.err, "") << "no reason given";
      }
    }
  }
}

}  // namespace

#if defined(QB_POSIX) && defined(KORV_TOOL_PATH)
namespace {

// Runs a shell command line; its exit code, and its standard error in *err.
int Shell(const std::string& line, const std::string& errFile, std::string* err) {
  // The redirection is added at the end of the line, so with several commands it applies to the
  // last one. errFile stands in single quotes and must not contain one.
  int status = std::system((line + " 2>'" + errFile + "'").c_str());
  *err = ReadAll(errFile);
  // -1 means that the shell was ended by a signal and there is no exit code to read.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Pipes, folders and devices are no value files and no databases; a write
// to standard output that fails, and a file past the size limit, end with a
// message and an exit code, not a hang or a signal.
TEST_F(KorvToolTest, OddFilesFullOutputAndFileSizeLimit) {
  Make("a", "put r 1\n");
  const std::string file = Path("a");
  const std::string pipe = Path("pipe");
  // Nothing ever writes to this pipe, so a tool that simply opened it for reading would wait
  // forever; the kind of file has to be found out first.
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {{"put", file, "v", "@" + pipe}, "the value file '" + pipe + "' is not an ordinary file"},
           {{"put", file, "v", "@" + dir_.path()}, "is a folder; give a file"},
           {{"get", pipe, "r"}, pipe + ": is a pipe, not a database file"},
           {{"dump", dir_.path()}, ": is a folder, not a database file"},
           {{"get", "/dev/null", "r"}, "/dev/null: is a device, not a database file"},
       }) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    qbtest::ChildRun run = Korv(c.arguments);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_THAT(run.err, HasSubstr(c.message));
  }

  std::string err;
  const std::string korv = std::string("'") + KORV_TOOL_PATH + "'";
  // On Linux each write to /dev/full fails as on a full disk, so the dump itself works and only
  // its output is lost.
  EXPECT_EQ(Shell(korv + " dump '" + file + "' > /dev/full", Path("err"), &err), 1);
  EXPECT_THAT(err, HasSubstr("the output could not be written"));

  WriteAll(Path("value"), std::string(200000, 'v'));
  // The limit holds for this shell and what it starts, not for the test program. Whether the shell
  // counts in units of 512 or 1024 bytes, 64 of them are far less than the 200000 bytes of the
  // value. Passing the limit normally ends a process by a signal; here exit 3 and a message are
  // expected.
  EXPECT_EQ(Shell("ulimit -f 64; " + korv + " put '" + file + "' big @'" + Path("value") + "'", Path("err"), &err), 3);
  EXPECT_THAT(err, HasSubstr("the engine stopped: "));
}

// Text is stored in Mac Roman and shown as UTF-8 again; dump | load keeps
// every byte.
TEST_F(KorvToolTest, TextRoundTripsThroughMacRoman) {
  Make("a", "");
  const std::string file = Path("a");
  // The literal is split before the e because a hex escape takes in as many hex digits as follow,
  // and e is one.
  ASSERT_EQ(Korv({"put", file, "Ventas A\xC3\xB1o/t", "Gr\xC3\xBC\xC3\x9F" "e"}).exitCode, 0);
  qbtest::ChildRun run = Korv({"get", file, "Ventas A\xC3\xB1o/t"});
  EXPECT_EQ(run.out, "Gr\xC3\xBC\xC3\x9F" "e\n");
  run = Korv({"get", "--hex", file, "Ventas A\xC3\xB1o/t"});
  EXPECT_EQ(run.out, "0x47729FA765\n");  // Mac Roman: 9F u-umlaut, A7 sharp s
  qbtest::ChildRun dump = Korv({"dump", file});
  // The space in the key is written as %20, and ":=" shows that put stored even this short value
  // in chunks.
  EXPECT_THAT(dump.out, HasSubstr("Ventas%20A\xC3\xB1o/t := Gr\xC3\xBC\xC3\x9F" "e\n"));
  Make("b", "");
  ASSERT_EQ(Korv({"load", Path("b")}, dump.out).exitCode, 0);
  // Compares the stored bytes in hex, so two wrong conversions that cancel each other in the text
  // would still be noticed.
  EXPECT_EQ(Korv({"get", "--hex", Path("b"), "Ventas A\xC3\xB1o/t"}).out, run.out);
  EXPECT_EQ(Korv({"dump", Path("b")}).out, dump.out);
}

}  // namespace
#endif
