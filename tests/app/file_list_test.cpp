// Taking command lines apart into paths: CountPaths and ExtractPath.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/app.h"
#include "tests/app/app_test_support.h"

namespace {

struct Extracted {
  bool found;
  std::string name;
  std::string path;
};

Extracted Extract(int n, const std::string& text) {
  char name[256] = "unchanged";
  char path[260] = "unchanged";
  bool found = ExtractPath(n, text.c_str(), name, path) != 0;
  return {found, found ? name : "", found ? path : ""};
}

// Paths that name no file come back as typed.
TEST(ExtractPath, SplitsCommandLinesAtPathStarts) {
  struct Case {
    const char* text;
    int count;
    std::vector<const char*> paths;  // path 1, 2, ...
  } cases[] = {
      {"C:\\Data\\Sales.qb3 C:\\Data\\Items.qb3", 2, {"C:\\Data\\Sales.qb3", "C:\\Data\\Items.qb3"}},
      {"C:\\My Files\\Sales.qb3", 1, {"C:\\My Files\\Sales.qb3"}},
      {"\\\\server\\share\\Sales.qb3", 1, {"\\\\server\\share\\Sales.qb3"}},
      {"C:\\a.qb3 \\\\srv\\s\\b.qb3 D:\\c.qb3", 3, {"C:\\a.qb3", "\\\\srv\\s\\b.qb3", "D:\\c.qb3"}},
      {"\"C:\\My Files\\Sales.qb3\"", 1, {"C:\\My Files\\Sales.qb3"}},
      {"\"C:\\My Files\\a.qb3\" \"D:\\b.qb3\"", 2, {"C:\\My Files\\a.qb3", "D:\\b.qb3"}},
      {"", 0, {}},
      {"Sales.qb3", 0, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CountPaths(c.text), c.count) << c.text;
    for (size_t i = 0; i < c.paths.size(); ++i) {
      Extracted e = Extract(static_cast<int>(i) + 1, c.text);
      EXPECT_TRUE(e.found) << c.text << " #" << i + 1;
      EXPECT_EQ(e.path, c.paths[i]) << c.text << " #" << i + 1;
    }
    EXPECT_FALSE(Extract(static_cast<int>(c.paths.size()) + 1, c.text).found) << c.text;
  }
  EXPECT_FALSE(Extract(0, "C:\\a.qb3").found);
  EXPECT_FALSE(Extract(1, ":").found);             // no characters before the next start
  EXPECT_FALSE(Extract(1, "C:\\Data\\").found);  // names a folder, not a file
  EXPECT_EQ(CountPaths("C:\\Data\\"), 0);  // a closing backslash takes one off
  EXPECT_EQ(CountPaths("C:\\a C:\\Data\\"), 1);
}

TEST(ExtractPath, NameIsThePartAfterTheLastSeparator) {
  EXPECT_EQ(Extract(1, "C:\\Data\\Sales.qb3").name, "Sales.qb3");
  EXPECT_EQ(Extract(1, "C:\\Data/Sub/Items.qb3").name, "Items.qb3");
  EXPECT_EQ(Extract(1, "C:Sales.qb3").name, "C:Sales.qb3");
}

TEST(ExtractPath, TakesTheNameAsStoredOnDisk) {
  ScratchFolder folder("case");
  folder.File("Sales.qb3");
  std::string typed = folder.path + "sales.QB3";
  Extracted e = Extract(1, typed);
  ASSERT_TRUE(e.found);
  EXPECT_EQ(e.name, "Sales.qb3");
  EXPECT_EQ(e.path, folder.path + "Sales.qb3");
  // A pattern is no file name: it stays as typed.
  EXPECT_EQ(Extract(1, folder.path + "*.qb3").name, "*.qb3");
}

// The found name replaces only the typed name: the folder stays the one
// typed, whichever separator ends it, and a drive-relative path keeps its
// drive (the same name one folder up is another file).
TEST(ExtractPath, StoredNameKeepsTheTypedFolder) {
  ScratchFolder folder("sep");
  folder.File("Sales.qb3", "the other file");
  std::string sub = folder.path + "Sub";
  ASSERT_TRUE(CreateDirectoryA(sub.c_str(), nullptr));
  std::string inSub = sub + "\\Sales.qb3";
  HANDLE file = CreateFileA(inSub.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  CloseHandle(file);

  Extracted slash = Extract(1, sub + "/sales.qb3");
  EXPECT_EQ(slash.name, "Sales.qb3");
  EXPECT_EQ(slash.path, sub + "/Sales.qb3");

  char saved[MAX_PATH];
  GetCurrentDirectoryA(sizeof saved, saved);
  SetCurrentDirectoryA(sub.c_str());
  std::string drive = sub.substr(0, 2);  // "C:"
  Extracted relative = Extract(1, drive + "sales.qb3");
  SetCurrentDirectoryA(saved);
  EXPECT_EQ(relative.name, "Sales.qb3");
  EXPECT_EQ(relative.path, drive + "Sales.qb3");

  DeleteFileA(inSub.c_str());
  RemoveDirectoryA(sub.c_str());
}

TEST(ExtractPath, RefusesPathsLongerThanItsBuffers) {
  std::string longest = "C:\\dir\\" + std::string(249, 'x') + ".q3";  // 259 characters
  Extracted e = Extract(1, longest);
  EXPECT_TRUE(e.found);
  EXPECT_EQ(e.path, longest);
  EXPECT_FALSE(Extract(1, longest + "b").found);
  std::string longName = "C:\\" + std::string(256, 'y');  // fits the path, not the name
  EXPECT_FALSE(Extract(1, longName).found);
  EXPECT_FALSE(Extract(1, "C:\\" + std::string(5000, 'z') + " D:\\b.qb3").found);
  EXPECT_EQ(Extract(2, "C:\\" + std::string(5000, 'z') + " D:\\b.qb3").path, "D:\\b.qb3");
}

}  // namespace
