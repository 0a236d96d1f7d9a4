// Failing disks: a run of insertions and deletions through the record calls,
// from the create to the close, run once cleanly to count the file layer's
// reads, writes, size changes and flushes, then again failing the Nth call
// of each kind for every N the run reached. Every run ends on the fatal path
// or with a failure the call reports, writes nothing after the failure, and
// never crashes.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "korv/records.h"
#include "osfile/osfile_faults.h"
#include "tests/korv/records_fixture.h"

namespace qbtree {
namespace {

// The file layer's counts when the engine halted.
OSFaults* gFaults = nullptr;
uint32_t gWritesAtHalt = 0;
uint32_t gSizeChangesAtHalt = 0;
void NoteHalt(void*, CacheFile*, int32_t, int16_t) {
  gWritesAtHalt = gFaults->calls[kOSFaultWrite];
  gSizeChangesAtHalt = gFaults->calls[kOSFaultSetEOF];
}

class FaultRun : public ::testing::Test {
 protected:
  void TearDown() override {
    OSSetFaults(nullptr);
    DisposeKORV();
    DisposeCache();
    ClearFatalError();
    SetFatalHooks(nullptr);
  }

  // One run: false when a call reported a failure (beside a halt).
  bool Run(OSFaults* faults) {
    gFaults = faults;
    ClearFatalError();
    FatalHooks hooks = {NoteHalt, nullptr};
    SetFatalHooks(&hooks);
    gPoolKilobytes = 16;  // the smallest pool: blocks are read and written all along
    CacheHooks pool = {PoolSetting, nullptr, nullptr, nullptr};
    SetCacheHooks(&pool);
    if (!InitCachePart1() || !InitKORV(kKorvIdCount) || !InitCachePart2()) return false;
    OSSetFaults(faults);
    int16_t id = 0;
    LocalGetNewId(&id);
    FileSpec spec = dir_.Spec("faults.db");
    FileRec file;
    memset(&file, 0, sizeof file);
    bool reported = LocalCreate(id, &spec, &file) != 0;
    for (int round = 0; round < 4 && !reported && !FatalErrorNumber(); ++round) {
      for (uint8_t k = 1; k <= 60; ++k) {
        Bytes key = KeyPath({{static_cast<uint8_t>(round + 1)}, {k}});
        Bytes value = Fill(40 + k * 3, k);
        uint16_t n = static_cast<uint16_t>(value.size());
        if (!PutRecord(id, key.data(), value.data(), &n) && !FatalErrorNumber()) reported = true;
      }
      for (uint8_t k = 1; k <= 60; k += 3) {
        Bytes key = KeyPath({{static_cast<uint8_t>(round + 1)}, {k}});
        LocalDelete(id, key.data());
      }
      if (round == 1) {
        Bytes key = KeyPath({{0x01}});
        LocalDelete(id, key.data());
      }
      LocalClose(id);
      if (FatalErrorNumber()) break;
      memset(&file, 0, sizeof file);
      if (LocalOpen(id, &spec, &file, 0) != 0) reported = true;
    }
    LocalFreeId(id);
    DisposeKORV();
    DisposeCache();
    OSSetFaults(nullptr);
    SetCacheHooks(nullptr);
    gPoolKilobytes = 0;
    return !reported;
  }

  // Whether the file the last run left passes the deep check, opened as the
  // next program would: read/write, rolling back a change the failure cut
  // short (mode 0), or read-only (mode 1).
  bool Sound(uint8_t mode = 1) {
    ClearFatalError();
    if (!InitCachePart1() || !InitKORV(kKorvIdCount) || !InitCachePart2()) return false;
    int16_t id = 0;
    LocalGetNewId(&id);
    FileSpec spec = dir_.Spec("faults.db");
    FileRec file;
    memset(&file, 0, sizeof file);
    char message[256] = "";
    bool sound = LocalOpen(id, &spec, &file, mode) == 0 &&
                 TreeCheck(&file, message, sizeof message) == TreeResult::kOk;
    LocalFreeId(id);
    DisposeKORV();
    DisposeCache();
    return sound;
  }

  qbtest::ScratchDir dir_;
};

TEST_F(FaultRun, EveryFailedCallEndsTheRunAndNothingIsWrittenAfterIt) {
  OSFaults clean{};
  clean.handle = kOSNoFile;
  ASSERT_TRUE(Run(&clean));
  ASSERT_EQ(FatalErrorNumber(), 0);
  printf("calls: %u reads, %u writes, %u size changes, %u flushes\n", clean.calls[kOSFaultRead],
         clean.calls[kOSFaultWrite], clean.calls[kOSFaultSetEOF], clean.calls[kOSFaultFlush]);
  const char* const kKinds[] = {"read", "write", "size change", "flush"};
  for (int kind = 0; kind < kOSFaultKinds; ++kind) {
    ASSERT_GT(clean.calls[kind], 0u) << kKinds[kind];
    for (uint32_t nth = 1; nth <= clean.calls[kind]; ++nth) {
      SCOPED_TRACE(std::string(kKinds[kind]) + " " + std::to_string(nth));
      OSFaults faults{};
      faults.handle = kOSNoFile;
      faults.failNth[kind] = nth;
      gWritesAtHalt = gSizeChangesAtHalt = 0;
      bool ok = Run(&faults);
      ASSERT_EQ(faults.refused[kind], 1u);
      int16_t fatal = FatalErrorNumber();
      // A file refused more room is merged and asked again (the disk may
      // have room by then); such a run may succeed, in a sound file.
      if (kind == kOSFaultSetEOF && fatal == 0 && ok) {
        EXPECT_TRUE(Sound()) << "a sound run left a damaged file";
      } else {
        EXPECT_TRUE(fatal != 0 || !ok) << "the failure went unnoticed";
      }
      if (fatal != 0) {
        EXPECT_EQ(faults.calls[kOSFaultWrite], gWritesAtHalt) << "written after the halt";
        EXPECT_EQ(faults.calls[kOSFaultSetEOF], gSizeChangesAtHalt) << "grown after the halt";
      }
      // Whatever failed, the journal brings the file back to a commit (a
      // create that failed leaves no file at all).
      FileSpec spec = dir_.Spec("faults.db");
      if ((kind != kOSFaultSetEOF || fatal != 0) && OSExists(&spec)) {
        EXPECT_TRUE(Sound(0)) << "the file is damaged after its journal was rolled back";
      }
      if (HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace qbtree
