// The seven runtime images the build makes, as the binder carries them: the
// embedded copies (both targets), the "FORK" resources of the program's own
// module and the patched runtime started under Windows (win32 only).
#include <gtest/gtest.h>

#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "bind/image_writer.h"
#include "bind/runtime_images_embedded.h"
#include "common/version.h"
#include "tests/bind/image_test_util.h"

#ifdef QB_WIN32
#include <windows.h>
#endif

namespace {

using imagetest::Bytes;
using imagetest::MakeJob;
using imagetest::Occurrences;
using imagetest::TempDir;
using imagetest::ToBytes;
using imagetest::WriteImageFile;

// Reads from whichever source was installed last, so a caller chooses between embedded copies and
// resources by calling InstallRuntimeImageSource first. The bytes are copied, so a result outlives
// a change of source. An identifier that is not found gives an empty vector.
Bytes Image(int16_t id) {
  const uint8_t* bytes = nullptr;
  uint32_t size = 0;
  if (!FindRuntimeImage(id, &bytes, &size)) return {};
  return Bytes(bytes, bytes + size);
}

// `pattern` is what is searched for; `field` is how many bytes, counted from the pattern's start,
// may change. They differ where the pattern only opens a longer field: 10 bytes searched for, 32
// bytes of name.
struct MarkerInfo {
  Bytes pattern;
  size_t field;
};

// The order matters: a marker's index is also its column in `expected` and its case in the switch
// below. The wide pattern is a byte list because a string built from a plain literal would end at
// its first zero.
const MarkerInfo kMarkers[] = {
    {ToBytes("QBRSRC.DLL"), 10},
    {ToBytes(".USR"), 4},
    {{'.', 0, 'U', 0, 'S', 0, 'R', 0}, 8},
    {{0x1F, 'U', 'F', 'S', 'S', '5', '6', '7', '8', '9'}, 32},
    {ToBytes("UFSN567890"), 32},
    {{0x27, 0x00, 0x04, 'U', 'F', 'S', 'T', 0x00, 0x00, 0x00}, 40},
};

class EmbeddedImages : public ::testing::Test {
 protected:
  // Image and the writer both read the installed source, so the original and patched bytes
  // compared below start from the same copy.
  void SetUp() override { InstallRuntimeImageSource(EmbeddedRuntimeImages()); }
  void TearDown() override { InstallRuntimeImageSource(nullptr); }
  TempDir dir_;
};

// Images 1 and 2 patched: every placeholder replaced, nothing outside the
// marker fields changed; images 3 to 7 copied byte for byte.
TEST_F(EmbeddedImages, PatchedCompletelyAndOnlyInTheirFields) {
  const std::string solution = "Sales Solution";
  const BindJob job = MakeJob(solution, "Sales.ABC", "ABC", true);
  const Bytes options(reinterpret_cast<const uint8_t*>(&job.options),
                      reinterpret_cast<const uint8_t*>(&job.options) + 40);
  // Row 0 is image 1, row 1 is image 2; columns follow kMarkers. Image 2, for example, holds
  // ".USR" six times and the solution name not at all. Adding or removing a placeholder in an
  // image means changing its count here.
  const size_t expected[2][6] = {{1, 0, 0, 0, 2, 0}, {1, 6, 2, 1, 0, 1}};
  for (int16_t id = 1; id <= kRuntimeImageCount; ++id) {
    const Bytes source = Image(id);
    // Must stop the test: a missing image arrives empty, and source[0] would then lie outside the
    // vector.
    ASSERT_GT(source.size(), 1024u) << id;
    EXPECT_EQ(source[0], 'M');
    EXPECT_EQ(source[1], 'Z');
    Bytes written;
    EXPECT_EQ(WriteImageFile(dir_.path(), "IMAGE.BIN", id, job, &written), kImageWritten) << id;
    // Patching may not move any byte, since the checks below use one offset for both vectors. The
    // images share one file name, so equal sizes also show that no tail of a longer earlier image
    // remains.
    ASSERT_EQ(written.size(), source.size()) << id;
    if (id > 2) {
      EXPECT_TRUE(written == source) << "image " << id << " changed";
      continue;
    }
    std::vector<bool> inField(source.size(), false);
    for (int m = 0; m < 6; ++m) {
      const std::vector<size_t> at = Occurrences(source, kMarkers[m].pattern);
      EXPECT_EQ(at.size(), expected[id - 1][m]) << "image " << id << ", marker " << m + 1;
      // Works only while the job's values contain no marker themselves: with the extension USR, a
      // correctly written ".USR" would count as left over.
      EXPECT_TRUE(Occurrences(written, kMarkers[m].pattern).empty()) << "image " << id << ", marker " << m + 1;
      for (size_t o : at) {
        for (size_t i = o; i < o + kMarkers[m].field; ++i) inField[i] = true;
        const uint8_t* field = written.data() + o;
        // Lengths are explicit because some fields hold zero bytes. Case 3 covers the length byte
        // 9 and nine characters; case 4 covers 14 characters and their terminator, 15 of the 32
        // bytes. The rest of a name's field is not compared.
        switch (m) {
          case 0: EXPECT_EQ(memcmp(field, "QB_ABC.DLL", 10), 0); break;
          case 1: EXPECT_EQ(memcmp(field, ".ABC", 4), 0); break;
          case 2: EXPECT_EQ(memcmp(field, ".\0A\0B\0C\0", 8), 0); break;
          case 3: EXPECT_EQ(memcmp(field, "\x09Sales.ABC", 10), 0); break;
          case 4: EXPECT_EQ(memcmp(field, solution.c_str(), solution.size() + 1), 0); break;
          case 5: EXPECT_EQ(memcmp(field, options.data(), 40), 0); break;
        }
      }
    }
    for (size_t i = 0; i < source.size(); ++i) {
      if (inField[i]) continue;
      ASSERT_EQ(written[i], source[i]) << "image " << id << " changed at " << i;
    }
  }
}

#ifdef QB_WIN32

// The default source of the Windows program: its own "FORK" resources, here
// those of this test program, made from the same files as the embedded ones.
TEST(ForkResources, HoldTheSevenBuiltImages) {
  InstallRuntimeImageSource(nullptr);
  Bytes fork[kRuntimeImageCount + 1];
  // All resources are read before the source is switched; reading them later would compare the
  // embedded copies with themselves. Slot 0 stays unused so that the index is the identifier.
  for (int16_t id = 1; id <= kRuntimeImageCount; ++id) fork[id] = Image(id);
  InstallRuntimeImageSource(EmbeddedRuntimeImages());
  for (int16_t id = 1; id <= kRuntimeImageCount; ++id) {
    // Two missing images would compare equal, so emptiness needs its own check.
    EXPECT_FALSE(fork[id].empty()) << id;
    EXPECT_TRUE(fork[id] == Image(id)) << "resource " << id;
  }
  InstallRuntimeImageSource(nullptr);
  EXPECT_EQ(Image(8), Bytes());
}

// Splits each line at its first '=', so a value may contain further ones; lines without one are
// dropped and a repeated key keeps its last value. A report that was never written gives an empty
// map.
std::map<std::string, std::string> ReadReport(const std::string& path) {
  std::map<std::string, std::string> values;
  const Bytes bytes = imagetest::ReadFile(path);
  std::string text(bytes.begin(), bytes.end());
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // The file is read in binary mode, so a carriage return before the newline is still there and
    // would spoil the comparison of values.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t equals = line.find('=');
    if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
    start = end + 1;
  }
  return values;
}

// Starts `program --report file` and answers its exit code (-1: did not run).
int RunReport(const std::string& program, const std::string& report) {
  // Both paths are quoted because they can contain spaces, as "Sales Solution.EXE" does.
  std::string command = "\"" + program + "\" --report \"" + report + "\"";
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessA(program.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process))
    return -1;
  // Also the answer after a timeout: a program still running after 60 seconds is ended with code
  // 99, but that code is not read back, so the caller sees -1.
  DWORD code = static_cast<DWORD>(-1);
  if (WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0)
    GetExitCodeProcess(process.hProcess, &code);
  else
    TerminateProcess(process.hProcess, 99);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<int>(code);
}

// Indexed by identifier minus 2: image 3 is entry 1, image 7 is entry 5. Entry 0 is null because
// image 2's file name depends on the job's extension.
const char* const kRuntimeFiles[] = {nullptr, "QBTOOLS.DLL", "QBOLE.DLL", "QBENGINE.DLL",
                                     "VTLNGENU.DLL", "VTSPELL.DLL"};

// The runtime, written from the resources as a bind writes it, loads its
// renamed resource library and reads the patched values; with no database
// file beside it, it says which file it could not open.
TEST(PatchedRuntime, ReadsTheSolutionsValues) {
  InstallRuntimeImageSource(nullptr);
  TempDir dir;
  const BindJob job = MakeJob("Sales Solution", "Sales.ABC", "ABC", true);
  ASSERT_EQ(WriteImageFile(dir.path(), "Sales Solution.EXE", 1, job, nullptr), kImageWritten);
  ASSERT_EQ(WriteImageFile(dir.path(), "QB_ABC.DLL", 2, job, nullptr), kImageWritten);
  for (int16_t id = 3; id <= 7; ++id)
    ASSERT_EQ(WriteImageFile(dir.path(), kRuntimeFiles[id - 2], id, job, nullptr), kImageWritten);

  const std::string report = dir.path() + "report.txt";
  ASSERT_EQ(RunReport(dir.path() + "Sales Solution.EXE", report), 5);
  std::map<std::string, std::string> values = ReadReport(report);
  // The last values come from MakeJob: six key bytes from 193 to 228 add up to 1263, and with the
  // key length 6 the stored check value is 1269, which the runtime must find valid.
  const std::map<std::string, std::string> expected = {
      {"library-file", "QB_ABC.DLL"},
      {"title", "Sales Solution"},
      {"heading", "Sales Solution"},
      {"library-name", "QB_ABC.DLL"},
      {"primary", "Sales.ABC"},
      {"extension", ".ABC"},
      {"filter-pattern", "*.ABC"},
      {"filter-name", "Quillbase solution files (*.ABC)"},
      {"new-file", "Untitled.ABC"},
      {"backup", "Backup.ABC"},
      {"extension-note", "Every file of this solution ends in .ABC"},
      {"wide-extension", ".ABC"},
      {"wide-filter", "*.ABC"},
      {"key-length", "6"},
      {"check", "valid"},
      {"kiosk", "1"},
      {"window", "none"},
  };
  // A key absent from the report reads as an empty string and fails here; extra keys in the report
  // are ignored.
  for (const auto& [key, value] : expected) EXPECT_EQ(values[key], value) << key;
  EXPECT_NE(values["message"].find(dir.path() + "Sales.ABC"), std::string::npos) << values["message"];
}

// The library is looked for under the name written into the executable.
TEST(PatchedRuntime, ReportsAMissingResourceLibrary) {
  InstallRuntimeImageSource(nullptr);
  TempDir dir;
  const BindJob job = MakeJob("Sales", "Sales.ABC", "ABC", false);
  ASSERT_EQ(WriteImageFile(dir.path(), "Sales.EXE", 1, job, nullptr), kImageWritten);
  // The executable is patched to ask for QB_ABC.DLL, so the library is present but under a name
  // that is not looked for.
  ASSERT_EQ(WriteImageFile(dir.path(), "QB_USR.DLL", 2, job, nullptr), kImageWritten);
  const std::string report = dir.path() + "report.txt";
  EXPECT_EQ(RunReport(dir.path() + "Sales.EXE", report), 1);
  std::map<std::string, std::string> values = ReadReport(report);
  EXPECT_EQ(values["library-file"], "QB_ABC.DLL");
  EXPECT_NE(values["error"].find("QB_ABC.DLL"), std::string::npos) << values["error"];
}

// Images 3 to 7 are DLLs that load, with version information; QBENGINE.DLL
// exports the engine's published names undecorated, and the conversions and
// the fatal-error hook the runtime uses.
TEST(RuntimeLibraries, LoadAndCarryVersionInformation) {
  InstallRuntimeImageSource(nullptr);
  TempDir dir;
  const BindJob job = MakeJob("Sales", "Sales.ABC", "ABC", false);
  for (int16_t id = 3; id <= 7; ++id) {
    const std::string path = dir.path() + kRuntimeFiles[id - 2];
    ASSERT_EQ(WriteImageFile(dir.path(), kRuntimeFiles[id - 2], id, job, nullptr), kImageWritten);
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
    ASSERT_GT(size, 0u) << path;
    std::vector<char> info(size);
    ASSERT_TRUE(GetFileVersionInfoA(path.c_str(), 0, size, info.data()));
    // Will point into `info`, so that buffer has to outlive its use.
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &length));
    // The major number sits in the high word and the minor in the low word: 2.5 would be
    // 0x00020005.
    EXPECT_EQ(fixed->dwFileVersionMS, static_cast<DWORD>(QB_VERSION_MAJOR << 16 | QB_VERSION_MINOR)) << path;
    EXPECT_EQ(fixed->dwFileVersionLS >> 16, static_cast<DWORD>(QB_VERSION_PATCH)) << path;
    EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS) << path;
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL)) << path;

    HMODULE library = LoadLibraryA(path.c_str());
    ASSERT_NE(library, nullptr) << path;
    if (id == 5) {
      // GetProcAddress matches the exact spelling, so a decorated export would not be found.
      for (const char* name : {"OSOpen", "OSWrite", "OSClose", "Resolve95Shortcut", "InitKORV",
                               "LocalOpen", "LocalClose", "InitCachePart1", "ToAnsi", "ToMacRoman",
                               "SetFatalHooks", "FatalErrorNumber"})
        EXPECT_NE(GetProcAddress(library, name), nullptr) << name;
    } else {
      EXPECT_NE(GetProcAddress(library, "QbLibraryVersion"), nullptr) << path;
    }
    FreeLibrary(library);
  }
}

#endif  // QB_WIN32

}  // namespace
