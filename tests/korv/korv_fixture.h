// The engine started as the application starts it (14-buffer pool, 200
// identifiers, the configured pool), with fatal reports recorded.
#ifndef QB_TESTS_KORV_KORV_FIXTURE_H
#define QB_TESTS_KORV_KORV_FIXTURE_H

#include "korv/korv_internal.h"
#include "tests/cache/cache_fixture.h"

namespace qbkorv {

using qbcache::Bytes;
using qbcache::FatalLog;

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FatalLog::Install();
    SetCacheHooks(nullptr);
    ASSERT_TRUE(InitCachePart1());
    ASSERT_TRUE(InitKORV(kKorvIdCount));
    ASSERT_TRUE(InitCachePart2());
  }
  void TearDown() override {
    ClearFatalError();
    DisposeKORV();
    DisposeCache();
    SetFatalHooks(nullptr);
  }

  int16_t NewId() {
    int16_t id = 0;
    LocalGetNewId(&id);
    return id;
  }
  FileSpec* Spec(const std::string& name) {
    specs_.push_back(dir_.Spec(name));
    return &specs_.back();
  }
  Bytes Disk(const std::string& name) { return qbcache::ReadBytes(dir_ / name); }
  void Put(const std::string& name, const Bytes& bytes) { qbcache::WriteBytes(dir_ / name, bytes); }
  static std::vector<int16_t>& Fatal() { return FatalLog::Errors(); }

  qbcache::ScratchDir dir_;
  std::deque<FileSpec> specs_;  // stable addresses: FileRecs keep pointers to them
};

}  // namespace qbkorv

#endif
