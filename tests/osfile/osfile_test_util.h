// Helpers of the file layer's tests: a fresh directory of the test's own,
// FileSpec records and plain files made without the layer under test.
#ifndef QB_TESTS_OSFILE_OSFILE_TEST_UTIL_H
#define QB_TESTS_OSFILE_OSFILE_TEST_UTIL_H

#include <string.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "osfile/osfile.h"

#ifdef QB_WIN32
#include <windows.h>
#endif

namespace qbtest {

#ifdef QB_WIN32
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

// A new empty directory, removed with everything in it at the end. path()
// ends in the separator, as a FileSpec directory does.
class TempDir {
 public:
  TempDir() {
    std::random_device random;
    std::filesystem::path base = std::filesystem::temp_directory_path();
    for (;;) {
      root_ = base / ("qbos" + std::to_string(random() % 1000000));
      std::error_code error;
      if (std::filesystem::create_directory(root_, error)) break;
    }
    path_ = root_.string();
    if (path_.back() != kSeparator) path_ += kSeparator;
  }
  ~TempDir() {
    std::error_code error;
    std::filesystem::remove_all(root_, error);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + name; }

 private:
  std::filesystem::path root_;
  std::string path_;
};

// A spec of a Mac Roman name (bytes as given) in directory.
inline FileSpec MakeSpec(const std::string& directory, const std::string& macName) {
  FileSpec spec;
  memset(&spec, 0, sizeof spec);
  spec.name[0] = static_cast<uint8_t>(macName.size());
  memcpy(spec.name + 1, macName.data(), macName.size());
  memcpy(spec.directory, directory.data(), directory.size());
  return spec;
}

inline std::string SpecName(const FileSpec& spec) {
  return std::string(reinterpret_cast<const char*>(spec.name + 1), spec.name[0]);
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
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
