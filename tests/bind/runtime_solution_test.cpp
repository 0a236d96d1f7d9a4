// The bound runtime end to end under Windows: the sample solution is made
// with qbsample.exe and bound with qbind.exe as a user would, then the
// runtime it wrote runs in its report mode. It opens the three files through
// QBENGINE.DLL and accepts them, follows the references, registers the
// extension for the user, changes no database file; it refuses files of
// another solution and files never bound, lists references left under old
// names as missing, and ends on a damaged file with a message naming it.
#include <gtest/gtest.h>

#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/scratch_dir.h"

namespace {

using qbtest::ChildRun;
using qbtest::ReadAll;
using qbtest::RunChild;
using qbtest::ScratchDir;
using qbtest::WriteAll;

const char kSolution[] = "Sample Solution";
const char* const kSampleFiles[] = {"Sales", "Items", "Orders"};

std::string Program(const char* name) { return qbtest::ProgramBesideTest(name, ""); }

// Deletes a key of the current user's classes with everything below it.
void DeleteUserKey(const std::string& subKey) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, subKey.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
    char name[256];
    std::vector<std::string> children;
    for (DWORD i = 0;; ++i) {
      DWORD length = sizeof name;
      if (RegEnumKeyExA(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      children.push_back(name);
    }
    RegCloseKey(key);
    for (const std::string& child : children) DeleteUserKey(subKey + "\\" + child);
  }
  RegDeleteKeyA(HKEY_CURRENT_USER, subKey.c_str());
}

std::string ReadUserDefault(const std::string& subKey) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, subKey.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return "(none)";
  char value[600] = {};
  DWORD length = sizeof value - 1;
  LONG rc = RegQueryValueExA(key, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(value), &length);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS ? value : "(none)";
}

void SetUserDefault(const std::string& subKey, const std::string& value) {
  HKEY key;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, subKey.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>(value.size() + 1));
  RegCloseKey(key);
}

struct RuntimeReport {
  int exitCode = -1;
  std::map<std::string, std::string> values;  // the last value of each name
  std::vector<std::string> files;             // "file=" lines, in order
  std::vector<std::string> references;        // "reference=" lines
  std::vector<std::string> registry;          // "registry=" lines
};

// Each test binds with an extension of its own, whose registration is
// removed before and after it.
class BoundRuntime : public ::testing::Test {
 protected:
  void TearDown() override { ForgetExtension(); }

  void UseExtension(const char* extension) {
    extension_ = extension;
    ForgetExtension();
  }
  const char* Extension() const { return extension_.c_str(); }
  void ForgetExtension() {
    if (extension_.empty()) return;
    DeleteUserKey("Software\\Classes\\." + extension_);
    DeleteUserKey("Software\\Classes\\QBZiv30Run." + extension_);
  }

  ChildRun Run(const char* program, const std::vector<std::string>& arguments) {
    return RunChild(Program(program), arguments, "", io_.path());
  }

  // qbsample make into `folder`, then (unless `bind` is false) qbind with
  // the key; answers qbind's exit code.
  int MakeAndBind(const ScratchDir& folder, const std::string& key, bool bind = true,
                  const std::vector<std::string>& options = {}) {
    // Without the closing backslash, which would quote the quote after it.
    const std::string path = folder.path().substr(0, folder.path().size() - 1);
    EXPECT_EQ(Run("qbsample.exe", {"make", path}).exitCode, 0);
    if (!bind) return 0;
    WriteAll(io_ / "binding.key", key + "\n");
    std::vector<std::string> arguments = {"--name", kSolution, "--ext", Extension(), "--key-file",
                                          io_ / "binding.key"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    for (const char* name : kSampleFiles) arguments.push_back(folder / (std::string(name) + ".qb3"));
    ChildRun run = Run("qbind.exe", arguments);
    EXPECT_EQ(run.err.find("error"), std::string::npos) << run.err;
    return run.exitCode;
  }

  RuntimeReport RunRuntime(const ScratchDir& folder, const std::string& file = "") {
    const std::string reportPath = io_ / "runtime.report";
    DeleteFileA(reportPath.c_str());
    std::vector<std::string> arguments = {"--report", reportPath};
    if (!file.empty()) arguments.push_back(file);
    RuntimeReport report;
    report.exitCode = RunChild(folder / (std::string(kSolution) + ".EXE"), arguments, "", io_.path()).exitCode;
    std::string text = ReadAll(reportPath);
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      start = end + 1;
      size_t equals = line.find('=');
      if (equals == std::string::npos) continue;
      const std::string name = line.substr(0, equals), value = line.substr(equals + 1);
      report.values[name] = value;
      if (name == "file") report.files.push_back(value);
      if (name == "reference") report.references.push_back(value);
      if (name == "registry") report.registry.push_back(value);
    }
    return report;
  }

  // "records=N sublevels=N" as korv stat gives them for the file.
  std::string StatCounts(const std::string& path) {
    ChildRun run = Run("korv.exe", {"stat", path});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    auto number = [&](const std::string& label) {
      size_t at = run.out.find(label + ": ");
      if (at == std::string::npos) return std::string("?");
      at += label.size() + 2;
      return run.out.substr(at, run.out.find_first_of("\r\n", at) - at);
    };
    return "records=" + number("records") + " sublevels=" + number("sub-levels");
  }

  std::string Bound(const char* name) const { return std::string(name) + "." + Extension(); }

  ScratchDir io_;
  std::string extension_;
};

TEST_F(BoundRuntime, OpensAcceptsAndFollowsEveryFileAndRegistersTheExtension) {
  UseExtension("QRA");
  ScratchDir folder;
  ASSERT_EQ(MakeAndBind(folder, "sample-key-1996"), 0);
  std::map<std::string, std::string> before;
  std::vector<std::string> expectedFiles;
  for (const char* name : kSampleFiles) {
    before[Bound(name)] = ReadAll(folder / Bound(name));
    expectedFiles.push_back(Bound(name) + " key=accepted " + StatCounts(folder / Bound(name)));
  }

  RuntimeReport report = RunRuntime(folder);
  EXPECT_EQ(report.exitCode, 0) << report.values["error"] << report.values["message"];
  EXPECT_EQ(report.files, expectedFiles);
  // Sales names the three files of the solution and Archive.qb3, a file that
  // was never part of it and is not in the folder.
  const std::vector<std::string> references = {"Sales.QRA found", "Items.QRA found", "Orders.QRA found",
                                               "Archive.qb3 missing"};
  EXPECT_EQ(report.references, references);

  const std::string command = "\"" + folder / (std::string(kSolution) + ".EXE") + "\" \"%1\"";
  EXPECT_EQ(report.values["registration"], "written");
  const std::vector<std::string> registry = {
      "HKCU\\Software\\Classes\\.QRA=QBZiv30Run.QRA",
      "HKCU\\Software\\Classes\\QBZiv30Run.QRA\\shell\\open\\command=" + command};
  EXPECT_EQ(report.registry, registry);
  EXPECT_EQ(ReadUserDefault("Software\\Classes\\.QRA"), "QBZiv30Run.QRA");
  EXPECT_EQ(ReadUserDefault("Software\\Classes\\QBZiv30Run.QRA\\shell\\open\\command"), command);
  EXPECT_EQ(report.values["window-title"], kSolution);
  EXPECT_EQ(report.values["caption"], "1");
  EXPECT_EQ(report.values["full-screen"], "0");

  // Started again (as a double-click would, with the file): nothing more to
  // register, and no database file changed by either run.
  report = RunRuntime(folder, folder / "Sales.QRA");
  EXPECT_EQ(report.exitCode, 0);
  EXPECT_EQ(report.files, expectedFiles);
  EXPECT_EQ(report.values["registration"], "present");
  EXPECT_TRUE(report.registry.empty());
  for (const auto& [name, bytes] : before) EXPECT_TRUE(ReadAll(folder / name) == bytes) << name << " changed";
}

TEST_F(BoundRuntime, AFileOfAnotherSolutionOrNeverBoundIsRefused) {
  UseExtension("QRB");
  ScratchDir ours, theirs, unbound;
  ASSERT_EQ(MakeAndBind(ours, "sample-key-1996"), 0);
  ASSERT_EQ(MakeAndBind(theirs, "another-key-77"), 0);
  MakeAndBind(unbound, "", false);
  const std::string theirSales = ReadAll(theirs / "Sales.QRB");

  struct Case {
    std::string file;
    std::string line;
  };
  const Case cases[] = {{theirs / "Sales.QRB", "Sales.QRB key=refused"},
                        {unbound / "Sales.qb3", "Sales.qb3 key=none"}};
  for (const Case& c : cases) {
    RuntimeReport report = RunRuntime(ours, c.file);
    EXPECT_EQ(report.exitCode, 4) << c.file;
    ASSERT_EQ(report.files.size(), 1u) << c.file;  // nothing else is opened
    EXPECT_EQ(report.files[0].substr(0, c.line.size()), c.line);
    EXPECT_TRUE(report.references.empty()) << c.file;
    EXPECT_EQ(report.values["message"], "This database file does not belong to Sample Solution.");
    EXPECT_EQ(report.values.count("registration"), 0u) << "registered for a refused file";
    EXPECT_EQ(report.values["window"], "none");
  }
  EXPECT_TRUE(ReadAll(theirs / "Sales.QRB") == theirSales);
}

// Sales.qb3's entry for Items.qb3 loses its NAME record, so the bind's
// reference step fails there and the entry keeps its old paths.
TEST_F(BoundRuntime, ReferencesLeftUnderOldNamesAreMissing) {
  UseExtension("QRC");
  ScratchDir folder;
  MakeAndBind(folder, "", false);
  ChildRun removed = Run("korv.exe", {"del", folder / "Sales.qb3", "0x20/0x05/0x02/NAME"});
  ASSERT_EQ(removed.exitCode, 0) << removed.err;
  WriteAll(io_ / "binding.key", "sample-key-1996\n");
  ChildRun bind = Run("qbind.exe", {"--name", kSolution, "--ext", "QRC", "--key-file", io_ / "binding.key",
                                    folder / "Sales.qb3", folder / "Items.qb3", folder / "Orders.qb3"});
  ASSERT_EQ(bind.exitCode, 1) << bind.err;

  RuntimeReport report = RunRuntime(folder);
  EXPECT_EQ(report.exitCode, 0);
  const std::vector<std::string> references = {"Sales.QRC found", "Items.qb3 missing", "Orders.QRC found",
                                               "Archive.qb3 missing"};
  EXPECT_EQ(report.references, references);
  ASSERT_EQ(report.files.size(), 2u);
  EXPECT_EQ(report.files[0].substr(0, 23), "Sales.QRC key=accepted ");
  EXPECT_EQ(report.files[1].substr(0, 24), "Orders.QRC key=accepted ");
}

// A record of the reference table is no entry: passed over, whatever its size.
TEST_F(BoundRuntime, ALongRecordInTheReferenceTableIsPassedOver) {
  UseExtension("QRF");
  ScratchDir folder;
  ASSERT_EQ(MakeAndBind(folder, "sample-key-1996"), 0);
  ChildRun put = RunChild(Program("korv.exe"), {"batch", folder / "Sales.QRF"},
                          "put 0x20/0x05/0x7F " + std::string(900, 'A') + "\n", io_.path());
  ASSERT_EQ(put.exitCode, 0) << put.err;
  RuntimeReport report = RunRuntime(folder);
  EXPECT_EQ(report.exitCode, 0);
  ASSERT_EQ(report.files.size(), 3u);
  EXPECT_EQ(report.files[0], "Sales.QRF key=accepted " + StatCounts(folder / "Sales.QRF"));
  EXPECT_EQ(report.references.size(), 4u);
}

TEST_F(BoundRuntime, DamagedFileEndsInAMessageNamingIt) {
  UseExtension("QRD");
  ScratchDir folder;
  ASSERT_EQ(MakeAndBind(folder, "sample-key-1996"), 0);
  // Block 2 of Items keeps its header; its items become noise.
  std::string bytes = ReadAll(folder / "Items.QRD");
  ASSERT_GE(bytes.size(), 3u * 1024);
  for (size_t i = 2 * 1024 + 14; i < 3 * 1024; ++i) bytes[i] = static_cast<char>((i * 7 + 3) & 255);
  WriteAll(folder / "Items.QRD", bytes);

  RuntimeReport report = RunRuntime(folder);
  EXPECT_EQ(report.exitCode, 5);
  EXPECT_EQ(report.values["engine-error"], "10210");
  EXPECT_NE(report.values["message"].find(folder / "Items.QRD"), std::string::npos) << report.values["message"];
  EXPECT_TRUE(ReadAll(folder / "Items.QRD") == bytes) << "the damaged file was changed";
}

TEST_F(BoundRuntime, AnotherProgramsRegistrationIsLeftAlone) {
  UseExtension("QRE");
  ScratchDir folder;
  ASSERT_EQ(MakeAndBind(folder, "sample-key-1996", true, {"--kiosk"}), 0);
  SetUserDefault("Software\\Classes\\.QRE", "OtherProgram.Document");
  RuntimeReport report = RunRuntime(folder);
  EXPECT_EQ(report.exitCode, 0);
  EXPECT_EQ(report.values["registration"], "other");
  EXPECT_NE(report.values["registration-note"].find("OtherProgram.Document"), std::string::npos);
  EXPECT_TRUE(report.registry.empty());
  EXPECT_EQ(ReadUserDefault("Software\\Classes\\.QRE"), "OtherProgram.Document");
  EXPECT_EQ(ReadUserDefault("Software\\Classes\\QBZiv30Run.QRE\\shell\\open\\command"), "(none)");
  // Bound with --kiosk: the window covers the screen without a caption.
  EXPECT_EQ(report.values["kiosk"], "1");
  EXPECT_EQ(report.values["caption"], "0");
  EXPECT_EQ(report.values["full-screen"], "1");
}

}  // namespace
