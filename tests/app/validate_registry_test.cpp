// Windows: extensions registered by other applications, read from the
// registry's classes root of the test's own Wine prefix.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "app/validate.h"

namespace {

// Creates ".EXT" below HKEY_CLASSES_ROOT, with a default value unless value
// is null; removes it again on destruction.
struct TestClassKey {
  std::string name;
  TestClassKey(const char* ext, const char* value) : name(std::string(".") + ext) {
    RegDeleteKeyA(HKEY_CLASSES_ROOT, name.c_str());
    HKEY key;
    EXPECT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    if (value != nullptr) {
      EXPECT_EQ(RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                               static_cast<DWORD>(strlen(value) + 1)),
                ERROR_SUCCESS);
    }
    RegCloseKey(key);
  }
  ~TestClassKey() { RegDeleteKeyA(HKEY_CLASSES_ROOT, name.c_str()); }
};

TEST(RegistryExtensions, ExeIsRegisteredByWindows) {
  // Windows always registers .exe as "exefile"; Wine 8 registers only the
  // class, so the test puts the extension's key in place when it is missing.
  HKEY key;
  bool created = false;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, ".exe", 0, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
    RegCloseKey(key);
  } else {
    ASSERT_EQ(RegSetValueA(HKEY_CLASSES_ROOT, ".exe", REG_SZ, "exefile", 7), ERROR_SUCCESS);
    created = true;
  }
  EXPECT_TRUE(IsExtensionTaken("exe", 0));
  EXPECT_TRUE(IsExtensionTaken("exe", 1));
  EXPECT_TRUE(IsExtensionTaken("lnk", 0));  // registered by Wine itself
  if (created) RegDeleteKeyA(HKEY_CLASSES_ROOT, ".exe");
}

TEST(RegistryExtensions, RegistrationsDecideByTheRuntimeClass) {
  RegDeleteKeyA(HKEY_CLASSES_ROOT, ".ABC");
  EXPECT_FALSE(IsExtensionTaken("ABC", 0));  // unregistered

  const std::string longOther = std::string(80, 'L') + ".File";
  const std::string longOurs = "QBZiv30Run" + std::string(80, 'x');
  struct Case {
    const char* ext;
    const char* value;  // null: the key has no default value
    int taken;
  } cases[] = {
      {"ABC", "QBZiv30Run.ABC", 0},   // an earlier bound solution
      {"QZA", "QBZiv30Runner", 0},    // only the first 10 characters count
      {"QZB", "qbziv30run.QZB", 1},   // compared exactly
      {"QZC", "OtherApp.Document", 1},
      {"QZD", nullptr, 0},            // no default value
      {"QZE", "", 0},                 // an empty one names no class either
      {"QZF", longOther.c_str(), 1},  // longer than 64 bytes, still another's
      {"QZG", longOurs.c_str(), 0},
  };
  for (const Case& c : cases) {
    TestClassKey key(c.ext, c.value);
    EXPECT_EQ(IsExtensionTaken(c.ext, 0), c.taken) << c.ext;
    EXPECT_EQ(IsExtensionTaken(c.ext, 1), c.taken) << c.ext << " with the older calls";
  }
}

}  // namespace
