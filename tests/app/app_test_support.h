// Helpers of the Windows program's tests: a scratch folder of files in the
// Wine prefix, and reading dialog controls.
#ifndef QB_TESTS_APP_TEST_SUPPORT_H
#define QB_TESTS_APP_TEST_SUPPORT_H

#include <windows.h>

#include <string>
#include <vector>

// A fresh folder below the temporary directory, removed with its files.
struct ScratchFolder {
  std::string path;  // ends in '\'
  explicit ScratchFolder(const char* tag);
  ~ScratchFolder();
  std::string File(const std::string& name, const std::string& contents = "data") const;
  std::vector<std::string> Names() const;  // sorted
};

std::string FileContents(const std::string& path);  // "" when it cannot be read
std::string ControlText(HWND dialog, int id);
std::vector<std::string> ListEntries(HWND list);
// A top-level window of the given process with that class and caption,
// waited for up to timeoutMs (0: looked for once). Other processes share
// the desktop: the tests that run beside this one show their own boxes.
HWND FindProcessWindow(DWORD process, const char* className, const char* caption, int timeoutMs);

#endif
