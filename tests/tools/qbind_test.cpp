// qbind end to end: the program is started on database files in a scratch
// folder, its exit code, output and the folder afterwards are checked.
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bind/driver.h"
#include "bind/image_folder.h"
#include "bind/job.h"
#include "bind/runtime_images_embedded.h"
#include "cache/cache.h"
#include "korv/korv.h"
#include "osfile/osfile.h"
#include "osfile/osfile_faults.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch_dir.h"
#include "tools/qbind/sha256.h"
#include "tools/qbsample/reference_view.h"
#include "tools/qbsample/sample_solution.h"

#ifdef QB_WIN32
#include <windows.h>
#include <objbase.h>
#include <objidl.h>
#include <shlobj.h>
#else
#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using qbtest::MakeSpec;
using qbtest::ReadAll;
using qbtest::WriteAll;
using ScratchFolder = qbtest::ScratchDir;

// name -> contents of every file in the folder.
std::map<std::string, std::string> Snapshot(const ScratchFolder& folder) {
  std::map<std::string, std::string> files;
  std::error_code error;
  for (const auto& e : std::filesystem::directory_iterator(folder.path(), error)) {
    std::string& entry = files[e.path().filename().string()];
    if (e.is_symlink(error)) {
      entry = "(link to " + std::filesystem::read_symlink(e.path(), error).string() + ")";
    } else {
      entry = e.is_directory(error)      ? "(folder)"
              : e.is_regular_file(error) ? ReadAll(e.path().string())
                                         : "(special)";
    }
  }
  return files;
}

using RunResult = qbtest::ChildRun;

#ifndef QBIND_PATH
#define QBIND_PATH ""  // found beside the test program
#define QBIND_FAULTS_PATH ""
#endif

std::string QbindPath() { return qbtest::ProgramBesideTest("qbind.exe", QBIND_PATH); }

// The test build of qbind that installs a fault rule (qbind_faults_shim.cpp).
std::string QbindFaultsPath() { return qbtest::ProgramBesideTest("qbind_faults.exe", QBIND_FAULTS_PATH); }

// Starts qbind with the arguments and, beside the inherited environment
// (without QBIND_KEY), the given variables; standard input is empty.
RunResult RunQbind(const std::vector<std::string>& arguments,
                   const std::map<std::string, std::string>& environment,
                   const std::string& program = QbindPath()) {
  // The program's input and output go to a folder of their own outside the
  // scratch folder: under Wine, a helper process that COM starts may keep the
  // standard error handle open after the program ends.
  static int runs = 0;
  std::filesystem::path outputs = std::filesystem::temp_directory_path() / "qbind-test-output" /
                                  ("run" + std::to_string(++runs) + "-" +
                                   std::to_string(std::random_device()() % 1000000));
  std::error_code error;
  std::filesystem::create_directories(outputs, error);
  qbtest::ChildEnvironment changes = {{"QBIND_KEY"}, environment};
  RunResult run = qbtest::RunChild(program, arguments, "", (outputs / "").string(), changes);
  std::filesystem::remove_all(outputs, error);
  return run;
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The options block a bind with this key and kiosk flag writes.
std::string ExpectedOptions(const char* key, int kiosk) {
  BindJob job{};
  const char* entry = "a.qb3\ta.qb3";
  EXPECT_EQ(BuildBindJob(&entry, 1, 0, "S", "USR", key, kiosk, &job), kBindJobOk);
  std::string block(reinterpret_cast<const char*>(&job.options), sizeof job.options);
  FreeBindJob(&job);
  return block;
}

const char* const kRuntimeFiles[] = {"QBTOOLS.DLL", "QBOLE.DLL", "QBENGINE.DLL", "VTLNGENU.DLL",
                                     "VTSPELL.DLL"};

class QbindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(InitCachePart1());
    ASSERT_TRUE(InitKORV(kKorvIdCount));
    ASSERT_TRUE(InitCachePart2());
    WriteAll(dir_ / "..globs2", "");  // no extension is claimed by another application
    env_ = {{"QB_MIME_GLOBS", dir_ / "..globs2"}, {"QBIND_KEY", "907142"}};
  }
  void TearDown() override {
    DisposeKORV();
    DisposeCache();
  }

  // A database file whose reference table names itself (a file without
  // one makes a reference step fail).
  void MakeDatabase(const std::string& name, bool withReferences = true) {
    FileSpec spec = MakeSpec(dir_.path(), name);
    std::vector<SampleReference> references;
    if (withReferences) references.push_back({"\x01", name});
    ASSERT_EQ(WriteReferenceFile(&spec, references), 0) << name;
  }
  void MakeSample() {
    for (const char* name : kSampleFiles) {
      FileSpec spec = MakeSpec(dir_.path(), name);
      ASSERT_EQ(WriteReferenceFile(&spec, SampleReferences(name)), 0) << name;
    }
  }
  std::vector<std::string> SamplePaths() {
    return {dir_ / "Sales.qb3", dir_ / "Items.qb3", dir_ / "Orders.qb3"};
  }
  // Stores a record (data in prefixed form) at path in a file of the folder.
  void PutIn(const std::string& name, const std::vector<uint8_t>& path, const std::vector<uint8_t>& data) {
    FileSpec spec = MakeSpec(dir_.path(), name);
    FileRec record;
    memset(&record, 0, sizeof record);
    int16_t id = 0;
    LocalGetNewId(&id);
    ASSERT_EQ(LocalOpen(id, &spec, &record, 0), 0) << name;
    LocalPut(id, path.data(), data.data(), nullptr);
    LocalFreeId(id);
  }
  // The reference table of a file in the folder.
  ReferenceTable References(const std::string& name) {
    FileSpec spec = MakeSpec(dir_.path(), name);
    FileRec record;
    memset(&record, 0, sizeof record);
    int16_t id = 0;
    LocalGetNewId(&id);
    ReferenceTable table;
    EXPECT_EQ(LocalOpen(id, &spec, &record, 1), 0) << name;
    EXPECT_TRUE(ReadReferenceTable(id, &table)) << name;
    LocalFreeId(id);
    return table;
  }

  std::map<std::string, std::string> Files() {
    auto files = Snapshot(dir_);
    files.erase("..globs2");
    return files;
  }

  ScratchFolder dir_;
  std::map<std::string, std::string> env_;
};

TEST_F(QbindTest, BindsTheFilesAndSaysWhatItDid) {
  MakeDatabase("Sales.qb3");
  MakeDatabase("Items.qb3");
  RunResult run = RunQbind({dir_ / "Sales.qb3", dir_ / "Items.qb3"}, env_);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "");

  // Last file first; each opened and renamed; seven runtime files written.
  size_t items = run.out.find("opened   " + dir_ / "Items.qb3");
  size_t sales = run.out.find("opened   " + dir_ / "Sales.qb3");
  ASSERT_NE(items, std::string::npos) << run.out;
  ASSERT_NE(sales, std::string::npos) << run.out;
  EXPECT_LT(items, sales);
  EXPECT_NE(run.out.find("renamed  " + dir_ / "Sales.qb3" + " -> Sales.USR"), std::string::npos);
  EXPECT_NE(run.out.find("renamed  " + dir_ / "Items.qb3" + " -> Items.USR"), std::string::npos);
  EXPECT_EQ(Count(run.out, "wrote    "), 7);
  EXPECT_NE(run.out.find("wrote    " + dir_ / "Sales Solution.EXE"), std::string::npos);

  auto files = Files();
  std::string listed;
  for (const auto& f : files) listed += f.first + " ";
  EXPECT_EQ(files.size(), 9u) << listed;
  EXPECT_TRUE(files.count("Sales.USR") && files.count("Items.USR"));
  for (const char* name : kRuntimeFiles) EXPECT_FALSE(files[name].empty()) << name;
  // The resource library carries the options block, the executable the name.
  EXPECT_NE(files["QB_USR.DLL"].find(ExpectedOptions("907142", 0)), std::string::npos);
  EXPECT_NE(files["Sales Solution.EXE"].find(std::string("Sales Solution\0", 15)), std::string::npos);
}

// The smallest cache the command line can give still binds.
TEST_F(QbindTest, CacheSizeFromTheCommandLine) {
  MakeDatabase("Sales.qb3");
  MakeDatabase("Items.qb3");
  RunResult run = RunQbind({"--cache-kb", "16", dir_ / "Sales.qb3", dir_ / "Items.qb3"}, env_);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  auto files = Files();
  EXPECT_TRUE(files.count("Sales.USR") && files.count("Items.USR"));
}

TEST_F(QbindTest, NameExtensionKioskAndKeyFile) {
  MakeDatabase("Sales.qb3");
  WriteAll(dir_ / "..key", "my key 42\r\n");
  env_.erase("QBIND_KEY");
  RunResult run = RunQbind({"--name", "Orders/1996", "--ext", "abc", "--kiosk", "--key-file",
                            dir_ / "..key", dir_ / "Sales.qb3"},
                           env_);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  auto files = Files();
  files.erase("..key");
  EXPECT_TRUE(files.count("Sales.ABC"));
  ASSERT_TRUE(files.count("Orders_1996.EXE")) << run.out;
  ASSERT_TRUE(files.count("QB_ABC.DLL"));
  EXPECT_NE(files["QB_ABC.DLL"].find(ExpectedOptions("my key 42", 1)), std::string::npos);
  EXPECT_EQ(run.out.find("my key"), std::string::npos);
  EXPECT_EQ(run.err.find("my key"), std::string::npos);
}

TEST_F(QbindTest, ProposedExtensionAndDuplicates) {
  MakeDatabase("Orders.ord");
  MakeDatabase("Notes.qb3");
  // The third names the first again, in another letter case: found as
  // stored on disk, it is listed once.
  RunResult run = RunQbind({dir_ / "Orders.ord", dir_ / "Notes.qb3", dir_ / "ORDERS.ORD"}, env_);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  auto files = Files();
  EXPECT_TRUE(files.count("Orders.ord"));  // already has the solution's extension
  EXPECT_TRUE(files.count("Notes.ord"));
  EXPECT_TRUE(files.count("Orders Solution.EXE"));
  EXPECT_TRUE(files.count("QB_ord.DLL"));
  EXPECT_EQ(Count(run.out, "opened   "), 2);
  EXPECT_NE(run.out.find("opened   " + dir_ / "Orders.ord"), std::string::npos) << run.out;
}

#ifdef QB_WIN32
// A shortcut made by the shell's link object: its target is bound.
TEST_F(QbindTest, ShortcutIsFollowedToItsTarget) {
  MakeDatabase("Sales.qb3");
  ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
  IShellLinkA* link = nullptr;
  ASSERT_TRUE(SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER,
                                         IID_IShellLinkA, reinterpret_cast<void**>(&link))));
  link->SetPath((dir_ / "Sales.qb3").c_str());
  IPersistFile* file = nullptr;
  ASSERT_TRUE(SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file))));
  std::string lnk = dir_ / "Sales.lnk";
  std::wstring wide(lnk.begin(), lnk.end());
  EXPECT_TRUE(SUCCEEDED(file->Save(wide.c_str(), TRUE)));
  file->Release();
  link->Release();
  CoUninitialize();

  RunResult run = RunQbind({lnk}, env_);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("renamed  " + dir_ / "Sales.qb3" + " -> Sales.USR"), std::string::npos)
      << run.out;
  EXPECT_TRUE(std::filesystem::exists(dir_ / "Sales.USR"));
}
#endif

#ifdef QB_POSIX
// A link plays the role of a shortcut: its target is bound.
TEST_F(QbindTest, LinkIsFollowedToItsTarget) {
  MakeDatabase("Sales.qb3");
  std::filesystem::create_symlink(dir_ / "Sales.qb3", dir_ / "Sales.lnk");
  RunResult run = RunQbind({dir_ / "Sales.lnk"}, env_);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("renamed  " + dir_ / "Sales.qb3" + " -> Sales.USR"), std::string::npos)
      << run.out;
  EXPECT_TRUE(std::filesystem::exists(dir_ / "Sales.USR"));
}

// Files are known by what they are: a link (relative, as ln -s makes it)
// beside its target is the same file, listed once; two files whose names
// differ only in letter case are two files.
TEST_F(QbindTest, FilesAreKnownByIdentityNotBySpelling) {
  MakeDatabase("Sales.qb3");
  std::filesystem::create_symlink("Sales.qb3", dir_ / "link.qb3");
  RunResult run = RunQbind({dir_ / "Sales.qb3", dir_ / "link.qb3"}, env_);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.err.find("link.qb3 is listed once only"), std::string::npos) << run.err;
  EXPECT_EQ(Count(run.out, "opened   "), 1) << run.out;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "link.USR"));

  MakeDatabase("Items.qb3");
  MakeDatabase("ITEMS.qb3");
  run = RunQbind({dir_ / "Sales.USR", dir_ / "Items.qb3", dir_ / "ITEMS.qb3"}, env_);
  EXPECT_EQ(run.err.find("listed once only"), std::string::npos) << run.err;
  // Their new names differ only in case, which a Windows runtime cannot tell apart.
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_NE(run.err.find("another file of the solution also becomes"), std::string::npos) << run.err;
}

// Files no bind can take are refused input, each with its reason; a key
// file that is a pipe is refused at once rather than waited on.
TEST_F(QbindTest, OddFilesAreRefusedWithTheirReason) {
  MakeDatabase("Sales.qb3");
  MakeDatabase("Tab\tName.qb3");
  std::filesystem::create_symlink(dir_ / "nowhere.qb3", dir_ / "Dangling.qb3");
  std::filesystem::create_symlink(dir_ / "Loop.qb3", dir_ / "Loop.qb3");
  ASSERT_EQ(mkfifo((dir_ / "Pipe.qb3").c_str(), 0600), 0);
  const std::string sales = dir_ / "Sales.qb3";
  const struct {
    std::vector<std::string> arguments;
    const char* reason;
  } cases[] = {
      {{sales, dir_ / "Dangling.qb3"}, "is a link to a file that does not exist"},
      {{sales, dir_ / "Loop.qb3"}, "is a link that leads round in a loop"},
      {{sales, dir_ / "Pipe.qb3"}, "is a pipe, not a database file"},
      {{sales, "/dev/null"}, "is a device, not a database file"},
      {{sales, dir_ / "Tab\tName.qb3"}, "holds a tab character"},
      {{"--key-file", dir_ / "Pipe.qb3", sales}, "is not an ordinary file"},
      {{"--key-file", "/dev/null", sales}, "is not an ordinary file"},
  };
  auto before = Files();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    RunResult run = RunQbind(c.arguments, env_);
    EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
    EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
    EXPECT_EQ(Files(), before);
  }
}

// A runtime file's name held by a link: the link is replaced by the runtime
// file, and the file it pointed to is left as it was.
TEST_F(QbindTest, RuntimeFilesReplaceLinksNotTheirTargets) {
  MakeDatabase("Sales.qb3");
  ScratchFolder elsewhere;
  WriteAll(elsewhere / "precious", "precious");
  std::filesystem::create_symlink(elsewhere / "precious", dir_ / "QBTOOLS.DLL");
  std::filesystem::create_symlink(elsewhere / "precious", dir_ / "Sales Solution.EXE");
  RunResult run = RunQbind({dir_ / "Sales.qb3"}, env_);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(ReadAll(elsewhere / "precious"), "precious");
  for (const char* name : {"QBTOOLS.DLL", "Sales Solution.EXE"}) {
    EXPECT_FALSE(std::filesystem::is_symlink(dir_ / name)) << name;
    EXPECT_GT(std::filesystem::file_size(dir_ / name), 1000u) << name;
  }
}

// Control characters in the name are cleaned like the other characters a
// file name cannot hold.
TEST_F(QbindTest, ControlCharactersInTheNameAreCleaned) {
  MakeDatabase("Sales.qb3");
  RunResult run = RunQbind({"--name", "Bad\x1b[31m\tName\n", dir_ / "Sales.qb3"}, env_);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(Files().count("Bad__31m_Name_.EXE")) << run.out;
}

// Runs qbind on Sales.qb3 of the folder with its standard input a terminal,
// answering each "Binding key" prompt with the next of `answers`. Answers
// the exit status and everything the terminal showed.
RunResult RunOnTerminal(const std::filesystem::path& dir, const std::vector<std::string>& answers) {
  RunResult run;
  int terminal = -1;
  pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
  if (child < 0) return run;
  if (child == 0) {
    unsetenv("QBIND_KEY");
    setenv("QB_MIME_GLOBS", (dir / "..globs2").c_str(), 1);
    std::string program = QBIND_PATH, file = dir / "Sales.qb3";
    execl(program.c_str(), program.c_str(), file.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  char buffer[512];
  size_t prompts = 0;
  for (const std::string& answer : answers) {
    for (;;) {
      size_t count = 0;
      for (size_t at = run.out.find("Binding key"); at != std::string::npos;
           at = run.out.find("Binding key", at + 1))
        ++count;
      if (count > prompts) break;
      ssize_t n = read(terminal, buffer, sizeof buffer);
      if (n <= 0) break;
      run.out.append(buffer, static_cast<size_t>(n));
    }
    ++prompts;
    std::string line = answer + "\n";
    if (write(terminal, line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
  }
  for (ssize_t n; (n = read(terminal, buffer, sizeof buffer)) > 0;) run.out.append(buffer, static_cast<size_t>(n));
  int status = 0;
  waitpid(child, &status, 0);
  close(terminal);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Asked for on a terminal, the key is read twice without echo; two answers
// that differ bind nothing.
TEST_F(QbindTest, KeyAskedOnATerminalTwiceWithoutEcho) {
  MakeDatabase("Sales.qb3");
  auto before = Snapshot(dir_);
  RunResult run = RunOnTerminal(dir_.path(), {"tty-key-77", "tty-key-78"});
  EXPECT_EQ(run.exitCode, 2) << run.out;
  EXPECT_NE(run.out.find("differ"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("tty-key"), std::string::npos) << run.out;
  EXPECT_EQ(Snapshot(dir_), before);

  run = RunOnTerminal(dir_.path(), {"tty-key-77", "tty-key-77"});
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_NE(run.out.find("Binding key: "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Binding key again: "), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("tty-key"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("renamed"), std::string::npos) << run.out;
  EXPECT_NE(ReadAll(dir_ / "QB_USR.DLL").find(ExpectedOptions("tty-key-77", 0)), std::string::npos);
}
#endif

// Refused input: exit 2, a message, and not a byte changed.
TEST_F(QbindTest, RefusedInputTouchesNothing) {
  MakeDatabase("Sales.qb3");
  MakeDatabase("Report.text");
  MakeDatabase(std::string(28, 'p') + ".qb3");
  std::filesystem::create_directory(dir_ / "Folder.qb3");
  const std::string sales = dir_ / "Sales.qb3";
  const struct {
    const char* what;
    std::vector<std::string> arguments;
    const char* key;  // QBIND_KEY, null: unset
  } cases[] = {
      {"key of five", {sales}, "s3cr3"},
      {"key of 32", {sales}, "s3cr3t7890123456789012345678901x"},
      {"no key anywhere", {sales}, nullptr},
      {"key on the command line", {"--key", "s3cr3tKEY", sales}, "s3cr3tKEY"},
      {"extension of two", {"--ext", "AB", sales}, "s3cr3tKEY"},
      {"extension of four", {"--ext", "ABCD", sales}, "s3cr3tKEY"},
      {"extension a name cannot hold", {"--ext", "A*B", sales}, "s3cr3tKEY"},
      {"reserved extension", {"--ext", "exe", sales}, "s3cr3tKEY"},
      {"missing file", {sales, dir_ / "Missing.qb3"}, "s3cr3tKEY"},
      {"a folder", {sales, dir_ / "Folder.qb3"}, "s3cr3tKEY"},
      {"cache below the least", {"--cache-kb", "8", sales}, "s3cr3tKEY"},
      {"primary not listed", {"--primary", dir_ / "Report.text", sales}, "s3cr3tKEY"},
      {"proposed extension of four", {dir_ / "Report.text"}, "s3cr3tKEY"},
      {"primary name over 31", {"--primary", dir_ / (std::string(28, 'p') + ".qb3"), sales,
                                dir_ / (std::string(28, 'p') + ".qb3")}, "s3cr3tKEY"},
      {"no file", {"--kiosk"}, "s3cr3tKEY"},
  };
  auto before = Files();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::map<std::string, std::string> env = env_;
    env.erase("QBIND_KEY");
    if (c.key) env["QBIND_KEY"] = c.key;
    RunResult run = RunQbind(c.arguments, env);
    EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
    EXPECT_NE(run.err.find("qbind: "), std::string::npos);
    EXPECT_EQ(run.err.find("s3cr3"), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("s3cr3"), std::string::npos) << run.out;
    EXPECT_EQ(Files(), before);
  }
}

TEST_F(QbindTest, BindErrorNamesTheFileAndChangesNothing) {
  MakeDatabase("Sales.qb3");
  WriteAll(dir_ / "Broken.qb3", std::string(5000, 'x'));
  auto before = Files();
  RunResult run = RunQbind({dir_ / "Sales.qb3", dir_ / "Broken.qb3"}, env_);
  EXPECT_EQ(run.exitCode, 2);  // refused input
  EXPECT_NE(run.err.find(kBindErrorText), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(dir_ / "Broken.qb3"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("code -1"), std::string::npos) << run.err;
  EXPECT_EQ(Files(), before);
}

// --dry-run: the plan, every reference entry that would be rewritten among
// it, and not a byte changed.
// A bind journal left in the folder: the dry run says a bind would roll it
// back first and leaves it; the bind does (a journal never whole is removed).
TEST_F(QbindTest, InterruptedBindIsNamedByADryRunAndRolledBackByTheBind) {
  MakeSample();
  WriteAll(dir_ / "QBBIND-journal", "QBBINDJ1 cut short");
  auto before = Files();
  std::vector<std::string> arguments = SamplePaths();
  arguments.insert(arguments.begin(), "--dry-run");
  RunResult plan = RunQbind(arguments, env_);
  ASSERT_EQ(plan.exitCode, 0) << plan.err;
  EXPECT_NE(plan.out.find("an interrupted bind waits in"), std::string::npos) << plan.out;
  EXPECT_EQ(Files(), before);
  RunResult bind = RunQbind(SamplePaths(), env_);
  ASSERT_EQ(bind.exitCode, 0) << bind.err;
  auto after = Files();
  EXPECT_EQ(after.count("QBBIND-journal"), 0u);
  EXPECT_EQ(after.count("Sales.USR"), 1u);
}

TEST_F(QbindTest, DryRunPrintsThePlanAndChangesNothing) {
  MakeSample();
  WriteAll(dir_ / "QBTOOLS.DLL", "an older runtime library");
  auto before = Files();
  std::vector<std::string> arguments = SamplePaths();
  arguments.insert(arguments.begin(), "--dry-run");
  RunResult run = RunQbind(arguments, env_);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(Files(), before);
  auto lines = [](std::string text) {  // Windows ends its lines with CR LF
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
  };
  run.out = lines(run.out);
  EXPECT_EQ(Count(run.out, "would rewrite "), 10) << run.out;  // 3 + 3 + 4 entries
  EXPECT_EQ(Count(run.out, "would rename "), 3);
  EXPECT_EQ(Count(run.out, "would create "), 6);
  EXPECT_NE(run.out.find("would replace " + dir_ / "QBTOOLS.DLL\n"), std::string::npos) << run.out;
  // The files in the list's order, each followed by its own entries.
  size_t sales = run.out.find("would rename  " + dir_ / "Sales.qb3 -> Sales.USR\n");
  size_t items = run.out.find("would rename  " + dir_ / "Items.qb3 -> Items.USR\n");
  size_t orders = run.out.find("would rename  " + dir_ / "Orders.qb3 -> Orders.USR\n");
  size_t entry = run.out.find("  would rewrite entry 0x05: SALES.QB3 -> Sales.USR\n");
  size_t runtime = run.out.find("would create  " + dir_ / "Sales Solution.EXE\n");
  EXPECT_TRUE(sales < items && items < orders && orders < entry && entry < runtime &&
              runtime != std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("Archive"), std::string::npos);

  // The bind says the same of what it wrote, in its output and its report.
  std::vector<std::string> bind = SamplePaths();
  const std::string report = dir_ / "..report.json";
  bind.insert(bind.begin(), {"--report", report});
  run = RunQbind(bind, env_);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  run.out = lines(run.out);
  EXPECT_NE(run.out.find("wrote    " + dir_ / "QBTOOLS.DLL (replaced)\n"), std::string::npos) << run.out;
  EXPECT_EQ(Count(run.out, " (created)\n"), 6) << run.out;
  nlohmann::json json = nlohmann::json::parse(ReadAll(report), nullptr, false);
  ASSERT_EQ(json["runtimeFiles"].size(), 7u);
  for (const nlohmann::json& file : json["runtimeFiles"]) {
    EXPECT_EQ(file["action"], file["name"] == "QBTOOLS.DLL" ? "replace" : "create") << file;
  }

  // A plan the preflight refuses answers as the bind would.
  MakeSample();
  WriteAll(dir_ / "Items.USR", "in the way");
  run = RunQbind(arguments, env_);
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(Count(run.out, "would "), 0);
}

// --report: what the bind did, in JSON, with each runtime file's size and
// SHA-256, and never the key.
TEST_F(QbindTest, ReportAccountsForTheBind) {
  MakeSample();
  std::vector<std::string> arguments = SamplePaths();
  const std::string report = dir_ / "..report.json";
  arguments.insert(arguments.begin(), {"--report", report});
  RunResult run = RunQbind(arguments, env_);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::string text = ReadAll(report);
  EXPECT_EQ(text.find("907142"), std::string::npos) << "the report holds the key";
  nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  ASSERT_FALSE(json.is_discarded()) << text;
  EXPECT_EQ(json["result"], "bound");
  EXPECT_EQ(json["exitCode"], 0);
  EXPECT_EQ(json["solution"], "Sales Solution");
  ASSERT_EQ(json["files"].size(), 3u);
  const size_t rewritten[] = {3, 3, 4};
  for (size_t i = 0; i < 3; ++i) {
    const nlohmann::json& file = json["files"][i];
    std::string name = kSampleFiles[i];
    std::string renamed = name.substr(0, name.find('.')) + ".USR";
    SCOPED_TRACE(name);
    EXPECT_EQ(file["name"], name);
    EXPECT_EQ(file["newName"], renamed);
    EXPECT_EQ(file["renamed"], true);
    EXPECT_EQ(file["optionsRecordStored"], true);
    EXPECT_TRUE(file["failedReferenceSteps"].empty());
    ASSERT_EQ(file["referencesRewritten"].size(), rewritten[i]);
    ReferenceTable table = References(renamed);
    for (const nlohmann::json& r : file["referencesRewritten"]) {
      const ReferenceView* entry = nullptr;
      for (const ReferenceView& e : table.entries)
        if (("0x0" + std::to_string(e.key[0])) == r["entry"]) entry = &e;
      ASSERT_NE(entry, nullptr) << r.dump();
      EXPECT_EQ(r["newName"], entry->name);
      EXPECT_EQ(r["newCheckSum"], entry->storedSum);
      EXPECT_NE(r["oldCheckSum"], entry->storedSum);
    }
  }
  ASSERT_EQ(json["runtimeFiles"].size(), 7u);
  auto files = Files();
  for (const nlohmann::json& r : json["runtimeFiles"]) {
    std::string name = r["name"];
    SCOPED_TRACE(name);
    ASSERT_TRUE(files.count(name));
    Sha256 hash;
    Sha256Start(&hash);
    Sha256Add(&hash, files[name].data(), files[name].size());
    EXPECT_EQ(r["size"], files[name].size());
    EXPECT_EQ(r["sha256"], Sha256Hex(&hash));
  }
  EXPECT_EQ(json["failedReferenceStepCount"], 0);
}

#ifdef QB_POSIX
// The report is UTF-8: a solution name typed in UTF-8 comes back as typed.
TEST_F(QbindTest, ReportWritesNamesInUtf8) {
  MakeDatabase("Sales.qb3");
  const std::string report = dir_ / "..report.json";
  RunResult run = RunQbind({"--name", "Ventas A\xC3\xB1o", "--report", report, dir_ / "Sales.qb3"}, env_);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  nlohmann::json json = nlohmann::json::parse(ReadAll(report), nullptr, false);
  ASSERT_FALSE(json.is_discarded());
  EXPECT_EQ(json["solution"], "Ventas A\xC3\xB1o");
  EXPECT_TRUE(std::filesystem::exists(dir_ / "Ventas A\xC3\xB1o.EXE"));
}
#endif

// A reference step that fails is named, the bind itself is done, and qbind
// exits 1.
TEST_F(QbindTest, FailedReferenceStepIsNamedAndExitsOne) {
  MakeDatabase("Sales.qb3");
  MakeDatabase("Plain.qb3");
  // A record where an entry belongs: skipped in each walk of Plain's table.
  PutIn("Plain.qb3", {0x06, 0x01, 0x20, 0x01, 0x05, 0x01, 0x7E}, {0x01, 'x'});
  const std::string report = dir_ / "..report.json";
  RunResult run = RunQbind({"--report", report, dir_ / "Sales.qb3", dir_ / "Plain.qb3"}, env_);
  EXPECT_EQ(run.exitCode, 1);
  // Once for the references to each renamed file.
  EXPECT_EQ(Count(run.err, "reference step failed: " + dir_ / "Plain.qb3" + ": entry 0x7E: a record stands"), 2)
      << run.err;
  EXPECT_NE(run.err.find("not every reference could be rewritten"), std::string::npos);
  auto files = Files();
  EXPECT_TRUE(files.count("Sales.USR") && files.count("Plain.USR") && files.count("QB_USR.DLL"));
  nlohmann::json json = nlohmann::json::parse(ReadAll(report), nullptr, false);
  ASSERT_FALSE(json.is_discarded());
  EXPECT_EQ(json["exitCode"], 1);
  EXPECT_EQ(json["failedReferenceStepCount"], 2);
  ASSERT_EQ(json["files"][1]["failedReferenceSteps"].size(), 2u);
  EXPECT_EQ(json["files"][1]["failedReferenceSteps"][0]["step"], "not-an-entry");
  EXPECT_EQ(json["files"][1]["failedReferenceSteps"][0]["referencedFile"], "Plain.qb3");
}

// The carried images written into `folder` under the names --images takes.
std::map<std::string, std::string> WriteCarriedImages(const ScratchFolder& folder) {
  std::map<std::string, std::string> images;
  InstallRuntimeImageSource(EmbeddedRuntimeImages());
  for (int16_t id = 1; id <= kRuntimeImageCount; ++id) {
    const uint8_t* bytes = nullptr;
    uint32_t size = 0;
    EXPECT_TRUE(FindRuntimeImage(id, &bytes, &size)) << id;
    std::string& image = images[kImageFolderNames[id - 1]];
    image.assign(reinterpret_cast<const char*>(bytes), size);
    WriteAll(folder / kImageFolderNames[id - 1], image);
  }
  InstallRuntimeImageSource(nullptr);
  return images;
}

// A folder's path without its closing separator (which would quote the
// quote after it on a Windows command line).
std::string Unclosed(const ScratchFolder& folder) {
  return folder.path().substr(0, folder.path().size() - 1);
}

TEST_F(QbindTest, ImagesFromAFolderAreTheOnesWritten) {
  MakeSample();
  ScratchFolder images;
  std::map<std::string, std::string> carried = WriteCarriedImages(images);
  // Images 3 to 7 are copied as they are: make them recognisably ours.
  std::string& engine = carried["QBENGINE.DLL"];
  engine[engine.size() - 1] = static_cast<char>(engine.back() ^ 0x5A);
  WriteAll(images / "QBENGINE.DLL", engine);
  std::vector<std::string> arguments = {"--images", Unclosed(images)};
  for (const std::string& path : SamplePaths()) arguments.push_back(path);
  RunResult run = RunQbind(arguments, env_);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  auto files = Files();
  EXPECT_TRUE(files["QBENGINE.DLL"] == engine);
  EXPECT_TRUE(files["VTSPELL.DLL"] == carried["VTSPELL.DLL"]);
  EXPECT_EQ(files["Sales Solution.EXE"].size(), carried["RUNTIME.EXE"].size());
  EXPECT_EQ(files["QB_USR.DLL"].size(), carried["QB_USR.DLL"].size());
  EXPECT_TRUE(files.count("Sales.USR") && !files.count("Sales.qb3"));
}

TEST_F(QbindTest, ImagesTheBinderCannotUseAreRefusedBeforeAnythingIsTouched) {
  struct Case {
    const char* image;
    std::string from, to;  // the first `from` in the image becomes `to`; both empty: the file is removed
    const char* said;
  };
  const Case cases[] = {
      {"QB_USR.DLL", ".USR", ".XYZ", "marker 2 (the extension, \".USR\") is there 5 times where the carried image has it 6 times"},
      {"RUNTIME.EXE", "UFSN567890", "UFSN56789X", "marker 5 (the solution name's field"},
      {"QB_USR.DLL", std::string("\x27\x00\x04UFST", 7), std::string("\x27\x00\x04UFSX", 7), "marker 6 (the options block"},
      {"QBOLE.DLL", "MZ", "ZM", "not a 32-bit Windows program or library"},
      {"VTSPELL.DLL", "", "", "cannot be read"},
  };
  MakeSample();
  const auto before = Files();
  for (const Case& c : cases) {
    ScratchFolder images;
    std::map<std::string, std::string> carried = WriteCarriedImages(images);
    std::string& image = carried[c.image];
    if (c.from.empty()) {
      std::filesystem::remove(images / c.image);
    } else {
      size_t at = image.find(c.from);
      ASSERT_NE(at, std::string::npos) << c.image;
      image.replace(at, c.from.size(), c.to);
      WriteAll(images / c.image, image);
    }
    std::vector<std::string> arguments = {"--images", Unclosed(images)};
    for (const std::string& path : SamplePaths()) arguments.push_back(path);
    RunResult run = RunQbind(arguments, env_);
    EXPECT_EQ(run.exitCode, 2) << c.said;
    EXPECT_NE(run.err.find(images / c.image), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    EXPECT_TRUE(Files() == before) << c.said;
  }
}

// A file without a reference table (as korv create makes one) has nothing
// to rewrite: a note, once, and the bind is done.
TEST_F(QbindTest, FileWithoutReferenceTableIsBoundWithANote) {
  MakeDatabase("Sales.qb3");
  MakeDatabase("Plain.qb3", false);
  const std::string report = dir_ / "..report.json";
  RunResult run = RunQbind({"--report", report, dir_ / "Sales.qb3", dir_ / "Plain.qb3"}, env_);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(Count(run.out, dir_ / "Plain.qb3" + ": no reference table: nothing to rewrite"), 1) << run.out;
  EXPECT_EQ(run.err, "");
  nlohmann::json json = nlohmann::json::parse(ReadAll(report), nullptr, false);
  ASSERT_FALSE(json.is_discarded());
  EXPECT_EQ(json["result"], "bound");
  EXPECT_EQ(json["failedReferenceStepCount"], 0);
  EXPECT_EQ(json["files"][1]["notes"], nlohmann::json::array({"no reference table: nothing to rewrite"}));
  EXPECT_EQ(json["files"][1]["optionsRecordStored"], true);
}

// A file whose key 02 is a record cannot take the options record 02/4D: the
// preflight refuses it by name, and nothing is touched.
TEST_F(QbindTest, FileThatCannotTakeTheOptionsRecordIsRefused) {
  MakeDatabase("Sales.qb3");
  MakeDatabase("Odd.qb3");
  PutIn("Odd.qb3", {0x02, 0x01, 0x02}, {0x01, 'r'});
  auto before = Files();
  RunResult run = RunQbind({dir_ / "Sales.qb3", dir_ / "Odd.qb3"}, env_);
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_NE(run.err.find(dir_ / "Odd.qb3" + ": its key 02 holds a record"), std::string::npos) << run.err;
  EXPECT_EQ(Files(), before);
}

TEST_F(QbindTest, Help) {
  RunResult run = RunQbind({"--help"}, env_);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_NE(run.out.find("Usage: qbind"), std::string::npos);
}

// qbind on a failing disk, through its test build that installs the file
// layer's fault rule: the bind of the sample solution run once to count the
// calls, then again failing the Nth read, write, size change or flush. Every
// such bind ends with exit 1 or 2 and says what failed, never crashes, and
// a file it had not opened keeps its name and bytes. A spread of
// N up to 8 per kind runs by default; QB_QBIND_FAULT_RUNS sets how many
// (0: every N the bind reaches).
TEST_F(QbindTest, FailingDiskFailsTheBindWithAReasonAndSparesFilesNotReached) {
  ScratchFolder side;  // the counts file, outside the solution's folder
  const std::string counts = side / "counts";
  auto run = [&](const std::string& rule) {
    std::map<std::string, std::string> env = env_;
    env["QBIND_TEST_FAULT"] = rule;
    env["QBIND_TEST_FAULT_COUNTS"] = counts;
    return RunQbind(SamplePaths(), env, QbindFaultsPath());
  };
  auto read = [&](uint32_t* numbers) {
    std::string text = ReadAll(counts);
    const char* p = text.c_str();
    for (int i = 0; i < 2 * kOSFaultKinds; ++i) {
      char* end = nullptr;
      numbers[i] = static_cast<uint32_t>(strtoul(p, &end, 10));
      if (end == p) return false;
      p = end;
    }
    return true;
  };
  MakeSample();
  RunResult clean = run("none");
  ASSERT_EQ(clean.exitCode, 0) << clean.err;
  uint32_t calls[2 * kOSFaultKinds];
  ASSERT_TRUE(read(calls));

  const char* env = getenv("QB_QBIND_FAULT_RUNS");
  uint32_t runs = env && *env ? static_cast<uint32_t>(strtoul(env, nullptr, 10)) : 8;
  const char* const kKinds[kOSFaultKinds] = {"read", "write", "size", "flush"};
  for (int kind = 0; kind < kOSFaultKinds; ++kind) {
    uint32_t reached = calls[kind];
    std::vector<uint32_t> picks;
    for (uint32_t nth = 1; nth <= reached; ++nth) picks.push_back(nth);
    if (runs != 0 && reached > runs) {
      // 1, the last, and an even spread between.
      picks.clear();
      for (uint32_t i = 0; i < runs; ++i) {
        picks.push_back(1 + static_cast<uint32_t>(uint64_t(reached - 1) * i / (runs > 1 ? runs - 1 : 1)));
      }
    }
    for (uint32_t nth : picks) {
      std::string rule = std::string(kKinds[kind]) + " " + std::to_string(nth);
      SCOPED_TRACE(rule);
      for (const auto& [name, bytes] : Files()) std::filesystem::remove(dir_ / name);
      MakeSample();
      std::map<std::string, std::string> before = Files();
      RunResult failed = run(rule);
      uint32_t seen[2 * kOSFaultKinds];
      ASSERT_TRUE(read(seen)) << "qbind_faults ended without its counts: exit " << failed.exitCode;
      EXPECT_EQ(seen[kOSFaultKinds + kind], 1u);
      EXPECT_TRUE(failed.exitCode == 1 || failed.exitCode == 2) << failed.exitCode << "\n" << failed.err;
      // The failure is named: the engine's error number, a file skipped or
      // not written with its reason, or a check that failed with its code.
      std::string said = "\n" + failed.out + "\n" + failed.err;
      bool named = false;
      for (const char* mark : {"(fatal error 10", "\nskipped  ", "\nfailed   ", "(code "}) {
        named = named || said.find(mark) != std::string::npos;
      }
      EXPECT_TRUE(named) << said;
      EXPECT_NE(failed.err.find("qbind: "), std::string::npos) << "no reason given";
      EXPECT_EQ(failed.err.find("Sanitizer"), std::string::npos) << failed.err;
      EXPECT_EQ(failed.err.find("runtime error"), std::string::npos) << failed.err;
      std::set<std::string> opened;  // the names of the "opened   PATH" lines
      for (size_t at = failed.out.find("opened   "); at != std::string::npos;
           at = failed.out.find("opened   ", at + 1)) {
        std::string path = failed.out.substr(at + 9, failed.out.find('\n', at) - at - 9);
        if (!path.empty() && path.back() == '\r') path.pop_back();  // Windows line ends
        opened.insert(path.substr(path.find_last_of("/\\") + 1));
      }
      std::map<std::string, std::string> after = Files();
      for (const auto& [name, bytes] : before) {
        if (opened.count(name)) continue;
        EXPECT_TRUE(after[name] == bytes) << name << " changed, not opened";
      }
      if (HasFailure()) return;
    }
  }
}

}  // namespace
