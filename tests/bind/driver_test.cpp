// The bind driver on real database files in a scratch folder: the names
// given and kept, the order of the files, the seven runtime files, and the
// preflight that refuses a bind before anything is changed.
#include "bind/driver.h"

#include <string.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "bind/image_writer.h"
#include "bind/job.h"
#include "bind/references.h"
#include "cache/cache.h"
#include "cache/fatal.h"
#include "korv/korv.h"
#include "osfile/osfile.h"
#include "osfile/osfile_faults.h"
#include "tests/support/scratch_dir.h"
#include "tools/qbsample/reference_view.h"
#include "tools/qbsample/sample_solution.h"

#ifdef QB_WIN32
#include <windows.h>
#endif

namespace {

using qbtest::kSeparator;
using qbtest::MakeSpec;
using qbtest::ReadAll;
using qbtest::WriteAll;
using ScratchFolder = qbtest::ScratchDir;

bool Exists(const std::string& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& e : std::filesystem::directory_iterator(folder, error))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Every file of a folder with its bytes.
std::map<std::string, std::string> Snapshot(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const std::string& name : Names(folder)) files[name] = ReadAll(folder + name);
  return files;
}

// Stand-ins for the seven runtime images: a few distinct bytes each.
std::map<int, std::string>& Images() {
  static std::map<int, std::string> images;
  return images;
}

int FindImage(void*, int16_t id, const uint8_t** bytes, uint32_t* size) {
  auto it = Images().find(id);
  if (it == Images().end()) return 0;
  *bytes = reinterpret_cast<const uint8_t*>(it->second.data());
  *size = static_cast<uint32_t>(it->second.size());
  return 1;
}

struct Recorded {
  BindStep step;
  BindCheck check;
  int16_t code;
  std::string file;     // name of the file concerned (ASCII in these tests)
  std::string newName;
};

std::vector<Recorded>& Events() {
  static std::vector<Recorded> events;
  return events;
}
int gBindErrors = 0;
void (*gOnStep)(const BindEvent*) = nullptr;

void RecordStep(const BindEvent* e) {
  Recorded r{e->step, e->check, e->code,
             std::string(reinterpret_cast<const char*>(e->file->name + 1), e->file->name[0]),
             e->newName ? std::string(reinterpret_cast<const char*>(e->newName + 1), e->newName[0])
                        : std::string()};
  Events().push_back(r);
  if (gOnStep != nullptr) gOnStep(e);
}
void RecordBindError(void*) { ++gBindErrors; }

// A database file created or opened through an identifier of its own, which
// is freed, and the file with it closed, at the end of the scope.
enum class Opening { kCreate, kReadWrite, kReadOnly };
struct Database {
  Database(const std::string& folder, const std::string& name, Opening how)
      : spec(MakeSpec(folder, name)) {
    memset(&record, 0, sizeof record);
    LocalGetNewId(&id);
    result = how == Opening::kCreate ? LocalCreate(id, &spec, &record)
                                     : LocalOpen(id, &spec, &record, how == Opening::kReadOnly ? 1 : 0);
  }
  ~Database() { LocalFreeId(id); }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  FileSpec spec;
  FileRec record;
  int16_t id = 0;
  int16_t result = -1;
};

const char* const kRuntimeNames[] = {"Sales Solution.EXE", "QB_USR.DLL",   "QBTOOLS.DLL",
                                     "QBOLE.DLL",          "QBENGINE.DLL", "VTLNGENU.DLL",
                                     "VTSPELL.DLL"};

class DriverTest : public ::testing::Test {
 public:
  void SetUp() override {
    ClearFatalError();
    SetFatalHooks(nullptr);
    OSInitSupport(nullptr, nullptr);
    ASSERT_TRUE(InitCachePart1());
    ASSERT_TRUE(InitKORV(kKorvIdCount));
    ASSERT_TRUE(InitCachePart2());
    Images().clear();
    for (int id = 1; id <= 7; ++id) Images()[id] = "image " + std::to_string(id) + " bytes";
    RuntimeImageSource source = {FindImage, nullptr};
    InstallRuntimeImageSource(&source);
    Events().clear();
    gBindErrors = 0;
    gOnStep = nullptr;
    BindHooks hooks = {RecordBindError, RecordStep, nullptr};
    SetBindHooks(&hooks);
  }
  void TearDown() override {
    for (OSHandle h : held_) OSClose(h);
    FreeBindJob(&job_);
    SetBindHooks(nullptr);
    InstallRuntimeImageSource(nullptr);
    DisposeKORV();
    DisposeCache();
    ClearFatalError();
  }

  // A new, empty database file.
  void MakeDatabase(const std::string& folder, const std::string& name) {
    Database db(folder, name, Opening::kCreate);
    ASSERT_EQ(db.result, 0) << name;
  }

  // Holds a file open read/write, as another program would.
  void Hold(const std::string& folder, const std::string& name) {
    FileSpec spec = MakeSpec(folder, name);
    OSHandle handle = kOSNoFile;
    uint8_t flag;
    ASSERT_EQ(OSOpen(&spec, &handle, kOSModeReadWrite, &flag), 0) << name;
    held_.push_back(handle);
  }

  BindJobResult Build(const std::vector<std::string>& paths, int primary,
                      const char* extension = "USR") {
    std::vector<std::string> entries;
    for (const std::string& p : paths) entries.push_back(p.substr(p.find_last_of(kSeparator) + 1) + "\t" + p);
    std::vector<const char*> texts;
    for (const std::string& e : entries) texts.push_back(e.c_str());
    return BuildBindJob(texts.data(), static_cast<int>(texts.size()), primary, "Sales Solution",
                        extension, "907142", 0, &job_);
  }

  // The options record of a database file as LocalGet delivers it in
  // prefixed form (its length byte and value); empty when there is none.
  std::string OptionsRecord(const std::string& folder, const std::string& name) {
    Database db(folder, name, Opening::kReadOnly);
    std::string value;
    if (db.result == 0) {
      const uint8_t key[] = {0x04, 0x01, 0x02, 0x01, 0x4D};
      uint8_t data[256];
      if (LocalGet(db.id, key, data, nullptr)) value.assign(reinterpret_cast<char*>(data), data[0] + 1u);
    }
    return value;
  }
  std::string OptionsBlockBytes() const {
    return std::string(reinterpret_cast<const char*>(&job_.options), sizeof job_.options);
  }

  std::vector<std::string> Steps(BindStep step) const {
    std::vector<std::string> files;
    for (const Recorded& r : Events())
      if (r.step == step) files.push_back(r.file);
    return files;
  }

  ScratchFolder dir_;
  BindJob job_{};
  std::vector<OSHandle> held_;
};

TEST_F(DriverTest, OneFileSolutionGetsNewNameAndSevenRuntimeFiles) {
  MakeDatabase(dir_.path(), "Sales.qb3");
  ASSERT_EQ(Build({dir_ / "Sales.qb3"}, 0), kBindJobOk);
  EXPECT_EQ(RunBind(&job_, nullptr), kBindDone);
  EXPECT_EQ(gBindErrors, 0);

  std::vector<std::string> expected(std::begin(kRuntimeNames), std::end(kRuntimeNames));
  expected.push_back("Sales.USR");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Names(dir_.path()), expected);
  EXPECT_EQ(OptionsRecord(dir_.path(), "Sales.USR"), OptionsBlockBytes());
  for (int r = 2; r < 7; ++r) EXPECT_EQ(ReadAll(dir_ / kRuntimeNames[r]), Images()[r + 1]);

  EXPECT_EQ(Steps(kBindStepOpened), std::vector<std::string>{"Sales.qb3"});
  ASSERT_EQ(Steps(kBindStepRenamed).size(), 1u);
  EXPECT_EQ(Events()[1].newName, "Sales.USR");
  std::vector<std::string> written = Steps(kBindStepRuntimeWritten);
  EXPECT_EQ(written, std::vector<std::string>(std::begin(kRuntimeNames), std::end(kRuntimeNames)));
}

TEST_F(DriverTest, NamesWithoutAForeignExtensionAreKept) {
  for (const char* name : {"Inventory", "Sales.usr", "Budget."}) MakeDatabase(dir_.path(), name);
  ASSERT_EQ(Build({dir_ / "Inventory", dir_ / "Sales.usr", dir_ / "Budget."}, 1), kBindJobOk);
  EXPECT_EQ(RunBind(&job_, nullptr), kBindDone);
  for (const char* name : {"Inventory", "Sales.usr", "Budget."}) {
    EXPECT_TRUE(Exists(dir_ / name)) << name;
    EXPECT_EQ(OptionsRecord(dir_.path(), name), OptionsBlockBytes()) << name;
  }
  EXPECT_TRUE(Steps(kBindStepRenamed).empty());
  EXPECT_EQ(Steps(kBindStepOpened).size(), 3u);
}

TEST_F(DriverTest, LastEntryFirstAndRuntimeFilesBesideThePrimary) {
  std::string sub = dir_ / "primary";
  std::filesystem::create_directory(sub);
  sub += kSeparator;
  MakeDatabase(dir_.path(), "A.qb3");
  MakeDatabase(sub, "B.qb3");
  MakeDatabase(dir_.path(), "C.db");
  ASSERT_EQ(Build({dir_ / "A.qb3", sub + "B.qb3", dir_ / "C.db"}, 1), kBindJobOk);
  EXPECT_EQ(RunBind(&job_, nullptr), kBindDone);
  EXPECT_EQ(Steps(kBindStepOpened), (std::vector<std::string>{"C.db", "B.qb3", "A.qb3"}));
  EXPECT_EQ(Steps(kBindStepRenamed), (std::vector<std::string>{"C.db", "B.qb3", "A.qb3"}));
  for (const char* name : kRuntimeNames) {
    EXPECT_TRUE(Exists(sub + name)) << name;
    EXPECT_FALSE(Exists(dir_ / name)) << name;
  }
  EXPECT_TRUE(Exists(dir_ / "A.USR"));
  EXPECT_TRUE(Exists(sub + "B.USR"));
  EXPECT_TRUE(Exists(dir_ / "C.USR"));
}

// Every way the preflight refuses: nothing on disk changes, the bind error
// is shown once, and the failing file is named.
TEST_F(DriverTest, PreflightRefusalsChangeNothing) {
  struct Case {
    const char* what;
    void (*arrange)(DriverTest*, const std::string& folder);
    BindCheck check;
    const char* file;  // the file the failure names
  };
  const Case cases[] = {
      {"a file held open elsewhere",
       [](DriverTest* t, const std::string& f) { t->Hold(f, "B.qb3"); }, kBindCheckOpen, "B.qb3"},
      {"a file that is not a database",
       [](DriverTest*, const std::string& f) { WriteAll(f + "B.qb3", std::string(5000, 'x')); },
       kBindCheckOpen, "B.qb3"},
      {"a new name taken by a file outside the solution",
       [](DriverTest*, const std::string& f) { WriteAll(f + "A.USR", "other"); },
       kBindCheckTargetExists, "A.qb3"},
      {"two files getting the same new name",
       [](DriverTest* t, const std::string& f) { t->MakeDatabase(f, "C.qb2"); },
       kBindCheckTargetTwice, "C.qb3"},
      {"an existing runtime executable held open",
       [](DriverTest* t, const std::string& f) {
         WriteAll(f + "Sales Solution.EXE", "old runtime");
         t->Hold(f, "Sales Solution.EXE");
       },
       kBindCheckRuntimeReplace, "Sales Solution.EXE"},
      {"a runtime image missing",
       [](DriverTest*, const std::string&) { Images().erase(4); }, kBindCheckImageMissing, "QBOLE.DLL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchFolder folder;
    const std::string& f = folder.path();
    MakeDatabase(f, "A.qb3");
    MakeDatabase(f, "B.qb3");
    MakeDatabase(f, "C.qb3");
    c.arrange(this, f);
    std::vector<std::string> before = Names(f);
    std::map<std::string, std::string> contents;
    for (const std::string& n : before) contents[n] = ReadAll(f + n);
    std::vector<std::string> paths = {f + "A.qb3", f + "B.qb3", f + "C.qb3"};
    if (Exists(f + "C.qb2")) paths.push_back(f + "C.qb2");
    ASSERT_EQ(Build(paths, 0), kBindJobOk);

    Events().clear();
    gBindErrors = 0;
    EXPECT_EQ(RunBind(&job_, nullptr), kBindRefused);
    EXPECT_EQ(gBindErrors, 1);
    EXPECT_EQ(Names(f), before);
    for (const std::string& n : before) EXPECT_EQ(ReadAll(f + n), contents[n]) << n;
    bool named = false;
    for (const Recorded& r : Events()) {
      EXPECT_EQ(r.step, kBindStepCheckFailed);
      named = named || (r.check == c.check && r.file == c.file);
    }
    EXPECT_TRUE(named);

    for (OSHandle h : held_) OSClose(h);
    held_.clear();
    FreeBindJob(&job_);
    Images().clear();
    for (int id = 1; id <= 7; ++id) Images()[id] = "image " + std::to_string(id) + " bytes";
  }
}

// A name whose extension differs from the new one only in the case of an
// accented letter (e-acute against E-acute) is renamed; the file layer finds
// the new name as the file itself, which is no file in the way.
TEST_F(DriverTest, NewNameDifferingOnlyInLetterCaseIsNoConflict) {
  MakeDatabase(dir_.path(), "Sales.\x8E" "ab");  // Mac Roman e-acute
  ASSERT_EQ(Build({dir_ / "Sales.\xE9" "ab"}, 0, "\xC9" "AB"), kBindJobOk);
  EXPECT_EQ(RunBind(&job_, nullptr), kBindDone);
  EXPECT_EQ(gBindErrors, 0);
  ASSERT_EQ(Steps(kBindStepRenamed).size(), 1u);
  EXPECT_EQ(Names(dir_.path()).size(), 8u);  // the database file and seven runtime files
}

// A database file of the bind that ends up under a runtime file's name would
// be emptied by phase B. With the extension dll (lower case, so not in the
// reserved list) a file QBOLE.DLL keeps its name, and QBOLE.ab becomes
// QBOLE.dll, the same name to the file layer.
TEST_F(DriverTest, DatabaseFileUnderARuntimeFileNameRefusesTheBind) {
  for (const char* name : {"QBOLE.DLL", "QBOLE.ab"}) {
    SCOPED_TRACE(name);
    ScratchFolder folder;
    const std::string& f = folder.path();
    MakeDatabase(f, "Sales.qb3");
    MakeDatabase(f, name);
    std::string before = ReadAll(f + name);
    ASSERT_EQ(Build({f + "Sales.qb3", f + name}, 0, "dll"), kBindJobOk);
    Events().clear();
    EXPECT_EQ(RunBind(&job_, nullptr), kBindRefused);
    EXPECT_EQ(Names(f), (std::vector<std::string>{name, "Sales.qb3"}));
    EXPECT_TRUE(ReadAll(f + name) == before) << "the database file was changed";
    bool named = false;
    for (const Recorded& r : Events())
      named = named || (r.check == kBindCheckRuntimeIsDatabase && r.file == "QBOLE.DLL");
    EXPECT_TRUE(named);
    FreeBindJob(&job_);
  }
}

TEST_F(DriverTest, HeldFileIsReportedWithTheFileLayerCode) {
  MakeDatabase(dir_.path(), "Sales.qb3");
  Hold(dir_.path(), "Sales.qb3");
  ASSERT_EQ(Build({dir_ / "Sales.qb3"}, 0), kBindJobOk);
  EXPECT_EQ(RunBind(&job_, nullptr), kBindRefused);
  ASSERT_FALSE(Events().empty());
  EXPECT_EQ(Events()[0].check, kBindCheckOpen);
  EXPECT_EQ(Events()[0].code, OSErrBusy);
}

TEST_F(DriverTest, ReadOnlyRuntimeExecutableRefusesTheBind) {
  MakeDatabase(dir_.path(), "Sales.qb3");
  const std::string exe = dir_ / "Sales Solution.EXE";
  WriteAll(exe, "old runtime");
#ifdef QB_WIN32
  ASSERT_TRUE(SetFileAttributesA(exe.c_str(), FILE_ATTRIBUTE_READONLY));
#else
  std::filesystem::permissions(exe, std::filesystem::perms::owner_read);
#endif
  FileSpec probe = MakeSpec(dir_.path(), "Sales Solution.EXE");
  OSHandle handle = kOSNoFile;
  uint8_t flag;
  if (OSOpen(&probe, &handle, kOSModeReadWrite, &flag) == 0) {
    OSClose(handle);
    GTEST_SKIP() << "a read-only file opens for writing here (run as root, which may write any "
                    "file), so there is no refusal to check";
  }
  ASSERT_EQ(Build({dir_ / "Sales.qb3"}, 0), kBindJobOk);
  EXPECT_EQ(RunBind(&job_, nullptr), kBindRefused);
  EXPECT_EQ(gBindErrors, 1);
  EXPECT_EQ(Names(dir_.path()), (std::vector<std::string>{"Sales Solution.EXE", "Sales.qb3"}));
  EXPECT_EQ(ReadAll(exe), "old runtime");
}

// Past the preflight, a file that another program opens in the meantime is
// skipped and counted: the others are renamed, no runtime file is written.
// A failure in the middle of phase A undoes the bind: the files done before
// it get their names and bytes back.
TEST_F(DriverTest, FileOpenedElsewhereDuringTheBindUndoesTheBind) {
  for (const char* name : {"A.qb3", "B.qb3", "C.qb3"}) MakeDatabase(dir_.path(), name);
  std::map<std::string, std::string> before = Snapshot(dir_.path());
  ASSERT_EQ(Build({dir_ / "A.qb3", dir_ / "B.qb3", dir_ / "C.qb3"}, 0), kBindJobOk);
  static DriverTest* test;
  test = this;
  gOnStep = [](const BindEvent* e) {
    if (e->step == kBindStepOpened && e->file->name[1] == 'C') test->Hold(test->dir_.path(), "A.qb3");
  };
  EXPECT_EQ(RunBind(&job_, nullptr), kBindFailed);
  EXPECT_EQ(gBindErrors, 1);
  EXPECT_EQ(Steps(kBindStepSkipped), std::vector<std::string>{"A.qb3"});
  EXPECT_EQ(Steps(kBindStepRolledBack).size(), 1u);
  EXPECT_EQ(Snapshot(dir_.path()), before);
}

// Past the preflight, a rename that meets a file of the new name counts as
// a bind error: no runtime file is written.
TEST_F(DriverTest, RenameOntoAFileThatAppearedIsABindErrorAndUndoesTheBind) {
  MakeDatabase(dir_.path(), "A.qb3");
  MakeDatabase(dir_.path(), "B.qb3");
  ASSERT_EQ(Build({dir_ / "A.qb3", dir_ / "B.qb3"}, 0), kBindJobOk);
  static std::string folder;
  folder = dir_.path();
  gOnStep = [](const BindEvent* e) {
    if (e->step == kBindStepOpened && e->file->name[1] == 'B') WriteAll(folder + "B.USR", "in the way");
  };
  EXPECT_EQ(RunBind(&job_, nullptr), kBindFailed);
  EXPECT_EQ(gBindErrors, 1);
  EXPECT_EQ(Steps(kBindStepRenameFailed), std::vector<std::string>{"B.qb3"});
  for (const Recorded& r : Events()) {
    if (r.step == kBindStepRenameFailed) {
      EXPECT_EQ(r.check, kBindCheckTargetExists);
      EXPECT_EQ(r.newName, "B.USR");
    }
  }
  EXPECT_EQ(ReadAll(dir_ / "B.USR"), "in the way");
  EXPECT_TRUE(Exists(dir_ / "B.qb3"));
  EXPECT_TRUE(Exists(dir_ / "A.qb3"));  // the file done before is back under its name
  EXPECT_EQ(Names(dir_.path()), (std::vector<std::string>{"A.qb3", "B.USR", "B.qb3"}));
}

// A runtime file that fails after the preflight: all seven names are
// deleted, the database files stay as phase A left them.
TEST_F(DriverTest, FailedRuntimeFileUndoesTheBind) {
  MakeDatabase(dir_.path(), "Sales.qb3");
  WriteAll(dir_ / "QBOLE.DLL", "an older runtime file");
  std::map<std::string, std::string> before = Snapshot(dir_.path());
  ASSERT_EQ(Build({dir_ / "Sales.qb3"}, 0), kBindJobOk);
  gOnStep = [](const BindEvent* e) {
    if (e->step == kBindStepRuntimeWritten && e->file->name[3] == 'T') Images().erase(5);  // after QBTOOLS
  };
  EXPECT_EQ(RunBind(&job_, nullptr), kBindFailed);
  EXPECT_EQ(gBindErrors, 1);
  EXPECT_EQ(Steps(kBindStepRuntimeFailed), std::vector<std::string>{"QBENGINE.DLL"});
  EXPECT_EQ(Snapshot(dir_.path()), before);
}

// A file bound before keeps its other records; its options record is the
// new one.
TEST_F(DriverTest, OptionsRecordOfAnEarlierBindIsReplaced) {
  MakeDatabase(dir_.path(), "Sales.qb3");
  {
    Database db(dir_.path(), "Sales.qb3", Opening::kReadWrite);
    ASSERT_EQ(db.result, 0);
    const uint8_t options[] = {0x04, 0x01, 0x02, 0x01, 0x4D};
    const uint8_t version[] = {0x04, 0x01, 0x02, 0x01, 0x05};
    uint8_t old[40];
    memset(old, 0xAB, sizeof old);
    old[0] = 39;
    LocalPut(db.id, options, old, nullptr);
    const uint8_t text[] = {4, 'v', '3', '.', '0'};
    LocalPut(db.id, version, text, nullptr);
  }
  ASSERT_EQ(Build({dir_ / "Sales.qb3"}, 0), kBindJobOk);
  EXPECT_EQ(RunBind(&job_, nullptr), kBindDone);
  EXPECT_EQ(OptionsRecord(dir_.path(), "Sales.USR"), OptionsBlockBytes());
  Database db(dir_.path(), "Sales.USR", Opening::kReadOnly);
  ASSERT_EQ(db.result, 0);
  const uint8_t version[] = {0x04, 0x01, 0x02, 0x01, 0x05};
  uint8_t text[256];
  EXPECT_EQ(LocalGet(db.id, version, text, nullptr), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(text), 5), std::string("\x04v3.0"));
}

// A halted engine gives no identifier: the bind stops before any file is
// touched, and the fatal path, not the bind error, tells the user.
TEST_F(DriverTest, HaltedEngineStopsTheBind) {
  MakeDatabase(dir_.path(), "Sales.qb3");
  ASSERT_EQ(Build({dir_ / "Sales.qb3"}, 0), kBindJobOk);
  FatalEngineError(nullptr, 0, kFatalWriteFailed);
  EXPECT_EQ(RunBind(&job_, nullptr), kBindHalted);
  EXPECT_EQ(gBindErrors, 0);
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{"Sales.qb3"});
}

// A failing disk: the bind of a three-file solution run once cleanly to count
// the file layer's calls, then again failing the Nth read, write, size
// change and flush for every N it reached. Each bind fails (halted, or with
// the bind error) and is undone: the folder holds what it held before.
TEST_F(DriverTest, FailingDiskFailsTheBindAndChangesNothing) {
  const std::vector<std::string> names = {"Sales.qb3", "Items.qb3", "Orders.qb3"};
  auto bind = [&](OSFaults* faults, const std::string& folder) {
    std::vector<std::string> paths;
    for (const std::string& name : names) paths.push_back(folder + name);
    EXPECT_EQ(Build(paths, 0), kBindJobOk);
    OSSetFaults(faults);
    BindResult result = RunBind(&job_, nullptr);
    OSSetFaults(nullptr);
    return result;
  };
  OSFaults clean{};
  clean.handle = kOSNoFile;
  for (const std::string& name : names) MakeDatabase(dir_.path(), name);
  ASSERT_EQ(bind(&clean, dir_.path()), kBindDone);
  const char* const kKinds[] = {"read", "write", "size change", "flush"};
  for (int kind = 0; kind < kOSFaultKinds; ++kind) {
    for (uint32_t nth = 1; nth <= clean.calls[kind]; ++nth) {
      SCOPED_TRACE(std::string(kKinds[kind]) + " " + std::to_string(nth));
      TearDown();
      SetUp();
      ScratchFolder folder;
      std::map<std::string, std::string> before;
      for (const std::string& name : names) {
        MakeDatabase(folder.path(), name);
        before[name] = ReadAll(folder / name);
      }
      OSFaults faults{};
      faults.handle = kOSNoFile;
      faults.failNth[kind] = nth;
      BindResult result = bind(&faults, folder.path());
      EXPECT_EQ(faults.refused[kind], 1u);
      EXPECT_NE(result, kBindDone);
      EXPECT_EQ(Snapshot(folder.path()), before);
      if (HasFailure()) return;
    }
  }
}

// A crash at every change a bind makes (the sample solution, whose files
// name one another): the engine is started again as the next program would
// start it, the interrupted bind is recovered, and the folder holds exactly
// what it held before; the same bind run again then leaves exactly what an
// uninterrupted bind leaves.
TEST_F(DriverTest, CrashAtEveryChangeOfABindIsRecoveredAndTheRerunCompletesIt) {
  SetSyncs(0);  // the crash drops every later change whether synced or not
  auto make = [](const std::string& folder) {
    for (const char* name : kSampleFiles) {
      FileSpec spec = MakeSpec(folder, name);
      ASSERT_EQ(WriteReferenceFile(&spec, SampleReferences(name)), 0) << name;
    }
  };
  auto bind = [&](const std::string& folder, OSFaults* faults) {
    std::vector<std::string> paths;
    for (const char* name : kSampleFiles) paths.push_back(folder + name);
    FreeBindJob(&job_);
    EXPECT_EQ(Build(paths, 0), kBindJobOk);
    OSSetFaults(faults);
    BindResult result = RunBind(&job_, nullptr);
    OSSetFaults(nullptr);
    return result;
  };
  auto restart = [&]() {
    DisposeKORV();
    DisposeCache();
    ClearFatalError();
    ASSERT_TRUE(InitCachePart1());
    ASSERT_TRUE(InitKORV(kKorvIdCount));
    ASSERT_TRUE(InitCachePart2());
  };
  ScratchFolder cleanFolder;
  make(cleanFolder.path());
  std::map<std::string, std::string> before = Snapshot(cleanFolder.path());
  OSFaults clean{};
  clean.handle = kOSNoFile;
  ASSERT_EQ(bind(cleanFolder.path(), &clean), kBindDone);
  std::map<std::string, std::string> bound = Snapshot(cleanFolder.path());
  ASSERT_NE(bound, before);
  const uint32_t changes = clean.changes;
  uint32_t step = changes / 60 + 1;  // about 60 crash points along the bind
  for (uint32_t n = 1; n <= changes; n += step) {
    SCOPED_TRACE("crash at change " + std::to_string(n) + " of " + std::to_string(changes));
    ScratchFolder folder;
    make(folder.path());
    // The folders differ in name only; the snapshots hold names within them.
    ASSERT_EQ(Snapshot(folder.path()), before);
    OSFaults crash{};
    crash.handle = kOSNoFile;
    crash.crashAt = n;
    crash.tearLast = n % 2;
    bind(folder.path(), &crash);
    restart();
    FileSpec spec = MakeSpec(folder.path(), kSampleFiles[0]);
    BindRecovery recovery = RecoverBind(&spec);
    EXPECT_NE(recovery, kBindRecoveryFailed);
    // A crash after the commit point leaves the bind done (and tidied now).
    if (Snapshot(folder.path()) == bound) {
      restart();
      continue;
    }
    EXPECT_EQ(Snapshot(folder.path()), before) << "recovery " << recovery;
    OSFaults rerun{};
    EXPECT_EQ(bind(folder.path(), &rerun), kBindDone);
    EXPECT_EQ(Snapshot(folder.path()), bound) << "the rerun";
    restart();
    if (HasFailure()) break;
  }
  SetSyncs(1);
}

std::vector<ReferenceStep>& ReferenceSteps() {
  static std::vector<ReferenceStep> steps;
  return steps;
}
void RecordReferenceStep(const ReferenceEvent* e) { ReferenceSteps().push_back(e->step); }

// The sample solution bound end to end: every entry naming a file of the
// solution names its new name, summaries and buckets agree with the
// records, and no entry names an old name.
TEST_F(DriverTest, ReferencesOfAThreeFileSolutionFollowTheNewNames) {
  for (const char* name : kSampleFiles) {
    FileSpec spec = MakeSpec(dir_.path(), name);
    ASSERT_EQ(WriteReferenceFile(&spec, SampleReferences(name)), 0) << name;
  }
  ReferenceSteps().clear();
  ReferenceHooks hooks = {RecordReferenceStep, RecordReferenceStep, nullptr, nullptr};
  SetReferenceHooks(&hooks);
  ASSERT_EQ(Build({dir_ / "Sales.qb3", dir_ / "Items.qb3", dir_ / "Orders.qb3"}, 0), kBindJobOk);
  EXPECT_EQ(RunBind(&job_, nullptr), kBindDone);
  SetReferenceHooks(nullptr);
  EXPECT_EQ(ReferenceSteps(), std::vector<ReferenceStep>(10, kReferenceRewritten));

  for (const char* old : kSampleFiles) {
    std::string name = std::string(old).substr(0, std::string(old).find('.')) + ".USR";
    SCOPED_TRACE(name);
    ReferenceTable table;
    {
      Database db(dir_.path(), name, Opening::kReadOnly);
      ASSERT_EQ(db.result, 0);
      ASSERT_TRUE(ReadReferenceTable(db.id, &table));
    }
    EXPECT_EQ(table.entries.size(), SampleReferences(old).size());
    EXPECT_TRUE(table.strays.empty());
    for (const ReferenceView& e : table.entries) {
      EXPECT_EQ(ReferenceProblem(e), "") << e.name;
      if (e.name == "Archive.qb3") {  // outside the solution: untouched
        EXPECT_NE(std::find(e.records.begin(), e.records.end(), "Fali"), e.records.end());
        continue;
      }
      EXPECT_EQ(e.name.substr(e.name.size() - 4), ".USR") << e.name;
      EXPECT_EQ(e.fullPath, "Disk:Solutions:Sample:" + e.name);
      EXPECT_EQ(e.relPath, "Sample:" + e.name);
      EXPECT_EQ(std::find(e.records.begin(), e.records.end(), "Fali"), e.records.end());
    }
  }
}

TEST(RuntimeFileName, FollowsSolutionNameAndExtension) {
  BindJob job{};
  const char* entry = "a.qb3\t/a.qb3";
  ASSERT_EQ(BuildBindJob(&entry, 1, 0, "Orders", "ABC", "907142", 0, &job), kBindJobOk);
  char name[64];
  RuntimeFileName(&job, 0, name);
  EXPECT_STREQ(name, "Orders.EXE");
  RuntimeFileName(&job, 1, name);
  EXPECT_STREQ(name, "QB_ABC.DLL");
  RuntimeFileName(&job, 6, name);
  EXPECT_STREQ(name, "VTSPELL.DLL");
  FreeBindJob(&job);
}

}  // namespace
