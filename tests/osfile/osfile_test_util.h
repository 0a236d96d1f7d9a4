// Helpers of the file layer's tests: the name a FileSpec holds and the
// entries of a directory as the system spells them; the scratch directory,
// FileSpec records and plain files come from tests/support/scratch_dir.h.
#ifndef QB_TESTS_OSFILE_OSFILE_TEST_UTIL_H
#define QB_TESTS_OSFILE_OSFILE_TEST_UTIL_H

#include <filesystem>
#include <string>
#include <vector>

#include "osfile/osfile.h"
#include "tests/support/scratch_dir.h"

#ifdef QB_WIN32
#include <windows.h>
#endif

namespace qbtest {

using TempDir = ScratchDir;

inline std::string SpecName(const FileSpec& spec) {
  return std::string(reinterpret_cast<const char*>(spec.name + 1), spec.name[0]);
}

// The names of a directory's entries, spelled as the system spells them
// (bytes of the ANSI code page on Windows, of UTF-8 on POSIX systems).
inline std::vector<std::string> EntryNames(const std::string& directory) {
  std::vector<std::string> names;
#ifdef QB_WIN32
  WIN32_FIND_DATAA data;
  HANDLE find = FindFirstFileA((directory + "*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    std::string name = data.cFileName;
    if (name != "." && name != "..") names.push_back(name);
  } while (FindNextFileA(find, &data));
  FindClose(find);
#else
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    names.push_back(entry.path().filename().native());
#endif
  return names;
}

}  // namespace qbtest

#endif
