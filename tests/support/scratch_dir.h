// Shared by the test programs: a scratch directory of the test's own, FileSpec
// records of names in a directory, and whole files read and written without
// the file layer under test.
#ifndef QB_TESTS_SUPPORT_SCRATCH_DIR_H
#define QB_TESTS_SUPPORT_SCRATCH_DIR_H

#include <stdint.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <system_error>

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

// A spec of a name (bytes as given, no conversion) in directory, which ends
// in the separator or is "" for the current directory.
inline FileSpec MakeSpec(const std::string& directory, const std::string& name) {
  FileSpec spec;
  memset(&spec, 0, sizeof spec);
  spec.name[0] = static_cast<uint8_t>(name.size());
  memcpy(spec.name + 1, name.data(), name.size());
  memcpy(spec.directory, directory.data(), directory.size());
  return spec;
}

// The file's bytes; "" when it cannot be read.
inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the file's contents with bytes, creating it if need be.
inline void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A new empty directory below the temporary directory, removed with
// everything in it at the end. path() ends in the separator, as a FileSpec
// directory does.
class ScratchDir {
 public:
  ScratchDir() {
    std::random_device random;
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (;;) {
      root_ = base / ("qbtest" + std::to_string(random() % 1000000));
      std::error_code error;
      if (std::filesystem::create_directory(root_, error)) break;
    }
    path_ = root_.string();
    if (path_.back() != kSeparator) path_ += kSeparator;
  }
  ~ScratchDir() {
    std::error_code error;
#ifdef QB_WIN32
    // Windows refuses to delete a read-only file.
    for (const auto& e : std::filesystem::recursive_directory_iterator(root_, error))
      SetFileAttributesA(e.path().string().c_str(), FILE_ATTRIBUTE_NORMAL);
#endif
    std::filesystem::remove_all(root_, error);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + name; }
  FileSpec Spec(const std::string& name) const { return MakeSpec(path_, name); }

 private:
  std::filesystem::path root_;
  std::string path_;
};

}  // namespace qbtest

#endif
