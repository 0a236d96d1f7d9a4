// Shared by the cache and engine tests: raw block images, a started 29-buffer
// pool and a hook that records fatal reports instead of ending anything. The
// scratch directory comes from tests/support/scratch_dir.h.
#ifndef QB_TESTS_CACHE_CACHE_FIXTURE_H
#define QB_TESTS_CACHE_CACHE_FIXTURE_H

#include <gtest/gtest.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <string>
#include <deque>
#include <vector>

#include "cache/cache.h"
#include "cache/cache_internal.h"
#include "osfile/osfile.h"
#include "tests/support/scratch_dir.h"

namespace qbcache {

using Bytes = std::vector<uint8_t>;

using qbtest::ScratchDir;

inline void WriteBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline Bytes ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A 1024-byte block image as it lies on disk.
inline Bytes BlockImage(int16_t level, int32_t prev, int32_t next, int16_t first,
                        const Bytes& data) {
  Bytes b(kBlockSize, 0);
  PutBE16(&b[0], static_cast<uint16_t>(level));
  PutBE32(&b[2], static_cast<uint32_t>(prev));
  PutBE32(&b[6], static_cast<uint32_t>(next));
  PutBE16(&b[10], static_cast<uint16_t>(first));
  PutBE16(&b[12], static_cast<uint16_t>(data.size()));
  if (!data.empty()) memcpy(&b[kBlockHeaderSize], data.data(), data.size());
  return b;
}

// A format-3 file of blocks 1..count: the preamble area is zeros, block 1 a
// root naming `count` as the last block, every other block n a leaf whose
// first data byte is n.
inline Bytes NumberedFile(int32_t count) {
  Bytes file(2 * kBlockSize, 0);
  for (int32_t n = 1; n <= count; n++) {
    Bytes block = n == 1 ? BlockImage(1, 0, count, 1, {0x00, 0x04, 0, 0, 0, 2, 0xC0})
                         : BlockImage(0, 0, 0, 1, {static_cast<uint8_t>(n), 0xC0});
    file.insert(file.end(), block.begin(), block.end());
  }
  return file;
}

inline Bytes BlockOnDisk(const Bytes& file, int32_t n) {
  size_t at = static_cast<size_t>(n + 1) * kBlockSize;
  if (file.size() < at + kBlockSize) return {};
  return Bytes(file.begin() + static_cast<long>(at), file.begin() + static_cast<long>(at + kBlockSize));
}

// Fatal reports of the current test.
struct FatalLog {
  static std::vector<int16_t>& Errors() {
    static std::vector<int16_t> errors;
    return errors;
  }
  static void Record(void*, CacheFile*, int32_t, int16_t error) { Errors().push_back(error); }
  static void Install() {
    Errors().clear();
    ClearFatalError();
    FatalHooks hooks = {&FatalLog::Record, nullptr};
    SetFatalHooks(&hooks);
  }
};

// A started pool (the fixed 32-kilobyte setting: 29 buffers) and a scratch
// directory; files opened through the file layer are closed at the end.
class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FatalLog::Install();
    SetCacheHooks(nullptr);
    ASSERT_TRUE(InitCachePart1());
    ASSERT_TRUE(InitCachePart2());
  }
  void TearDown() override {
    for (CacheFile* f : open_) {
      DiscardFileBlocks(f);
      if (f->handle != kOSNoFile) OSClose(f->handle);
      delete f;
    }
    for (FileSpec* s : specs_) delete s;
    DisposeCache();
    ClearFatalError();
    SetFatalHooks(nullptr);
  }

  // Writes the bytes to a new file and opens it; mode as OSOpen takes it.
  CacheFile* Open(const std::string& name, const Bytes& bytes, uint8_t mode = kOSModeReadWrite) {
    WriteBytes(dir_ / name, bytes);
    FileSpec* spec = new FileSpec(dir_.Spec(name));
    specs_.push_back(spec);
    CacheFile* f = new CacheFile{};
    f->handle = kOSNoFile;
    uint8_t flag;
    EXPECT_EQ(OSOpen(spec, &f->handle, mode, &flag), 0);
    if (mode != kOSModeReadWrite) f->flags |= kFileReadOnly;
    open_.push_back(f);
    return f;
  }

  Bytes Disk(const std::string& name) { return ReadBytes(dir_ / name); }
  static std::vector<int16_t>& Fatal() { return FatalLog::Errors(); }

  ScratchDir dir_;
  std::vector<CacheFile*> open_;
  std::vector<FileSpec*> specs_;
};

inline std::vector<int32_t> LruOrder() {
  std::vector<int32_t> order;
  for (BlockBuffer* b = gCache.lruHead; b; b = b->next) order.push_back(b->blockNumber);
  return order;
}

inline std::vector<int32_t> DirtyOrder() {
  std::vector<int32_t> order;
  for (BlockBuffer* b = gCache.dirtyHead; b; b = b->dirtyNext) order.push_back(b->blockNumber);
  return order;
}

}  // namespace qbcache

#endif
