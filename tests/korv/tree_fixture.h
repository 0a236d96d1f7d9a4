// Shared by the tree tests: a new database file on a started engine, the
// record operations of tree_ops.h on it, raw block access, the leaf stream as
// a list, and the deep check.
#ifndef QB_TESTS_KORV_TREE_FIXTURE_H
#define QB_TESTS_KORV_TREE_FIXTURE_H

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "korv/korv_internal.h"
#include "korv/tree/tree.h"
#include "osfile/osfile_faults.h"
#include "tests/cache/cache_fixture.h"
#include "tests/korv/tree_ops.h"

// Results print by name in failure messages.
inline void PrintTo(TreeResult r, std::ostream* os) {
  static const char* const kNames[] = {"kOk", "kNotFound", "kDamaged", "kHalted", "kNoRoom"};
  unsigned i = static_cast<unsigned>(r);
  *os << (i < 5 ? kNames[i] : "?");
}

namespace qbtree {

// One item of the leaf stream.
struct StreamItem {
  int depth;
  uint8_t kind;  // kKindRecord, kKindDown, kKindUp
  Bytes key;
  Bytes data;
  bool hasData;
  bool operator==(const StreamItem& o) const {
    return depth == o.depth && kind == o.kind && key == o.key && data == o.data;
  }
};

// The leaf stream of a file after the version record, up to the final up marker.
inline std::vector<StreamItem> ReadStream(FileRec* file) {
  std::vector<StreamItem> items;
  ScanRecord s;
  if (TreeOpenScan(&s, file, 2, 1) != TreeResult::kOk) return items;
  if (ReadItem(&s) != TreeResult::kOk) return items;  // the version record
  int depth = 0;
  for (int guard = 0; guard < 10000000; ++guard) {
    if (ReadItem(&s) != TreeResult::kOk) break;
    StreamItem item{depth, s.kind, Bytes(), Bytes(), false};
    if (s.kind == kKindUp) {
      if (depth == 0) break;
      --depth;
      item.depth = depth;
    } else {
      item.key.assign(s.key + 1, s.key + 1 + s.key[0]);
      if (s.kind == kKindRecord && s.dataSize) {
        item.data.assign(s.buffer->data + s.dataStart - 1, s.buffer->data + s.dataStart - 1 + s.dataSize);
      }
      if (s.kind == kKindDown) ++depth;
    }
    items.push_back(item);
  }
  return items;
}

// The cache-size setting of the pool the next SetUp makes, in kilobytes (0:
// the fixed answer of 32). 16 gives the smallest pool, 14 buffers.
inline uint16_t gPoolKilobytes = 0;
inline uint16_t PoolSetting(const char*, const char*, uint16_t) { return gPoolKilobytes; }

class TreeTest : public ::testing::Test {
 public:
  void SetUp() override {
    qbcache::FatalLog::Install();
    CacheHooks pool = {PoolSetting, nullptr, nullptr, nullptr};
    SetCacheHooks(gPoolKilobytes ? &pool : nullptr);
    ASSERT_TRUE(InitCachePart1());
    ASSERT_TRUE(InitCachePart2());
    ASSERT_TRUE(InitKORV(kKorvIdCount));
    LocalGetNewId(&id_);
    spec_ = dir_.Spec("tree.db");
    memset(&file_, 0, sizeof file_);
    ASSERT_EQ(LocalCreate(id_, &spec_, &file_), 0);
  }
  void TearDown() override {
    OSSetFaults(nullptr);
    DisposeKORV();
    DisposeCache();
    ClearFatalError();
    SetFatalHooks(nullptr);
    SetCacheHooks(nullptr);
  }

  FileRec* file() { return &file_; }
  BlockBuffer* Block(int32_t n) { return GetBlock(&file_, n); }
  Bytes Data(int32_t n) {
    BlockBuffer* b = Block(n);
    return Bytes(b->data, b->data + b->dataLength);
  }
  std::vector<int16_t>& Fatal() { return qbcache::FatalLog::Errors(); }

  bool Put(const Path& path, const Bytes& data, bool counted = true, bool subLevel = false) {
    return TreePut(&file_, path, data, counted, subLevel);
  }
  TreeResult PutResult(const Path& path, const Bytes& data, bool counted = true, bool subLevel = false) {
    return TreePutResult(&file_, path, data, counted, subLevel);
  }
  bool Delete(const Path& path) { return TreeDelete(&file_, path); }
  TreeResult DeleteResult(const Path& path) { return TreeDeleteResult(&file_, path); }
  bool Get(const Path& path, Bytes* data) { return TreeGet(&file_, path, data); }

  // Makes the file layer refuse to grow the file past block `last`, as a
  // full disk would (0: no limit).
  void LimitGrowth(int32_t last) {
    faults_ = OSFaults{};
    faults_.handle = file_.cache.handle;
    faults_.limit[kOSFaultSetEOF] = last > 0 ? static_cast<uint32_t>(last + 2) * kBlockSize : 0;
    OSSetFaults(last > 0 ? &faults_ : nullptr);
  }

  // The leaf stream after the version record, up to the final up marker.
  std::vector<StreamItem> Stream() { return ReadStream(&file_); }

  void ExpectSound() {
    char message[512];
    EXPECT_EQ(TreeCheck(&file_, message, sizeof message), TreeResult::kOk) << message;
  }

  qbcache::ScratchDir dir_;
  FileSpec spec_;
  FileRec file_;
  int16_t id_ = 0;
  OSFaults faults_{};
};

inline Bytes Fill(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

inline const Bytes kVersionRecord = {0x00, 0x0E, 0x00, 'K', 'O', 'R', 'V', '3', '0', '1', '6', 'A', 'U', 'G', '9', '5'};

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Block 2 filled to 1005 bytes: the version record, sub-level [0A] with five
// records of 197 bytes (keys 01 02 04 05 06), and the two up markers.
inline void FillTo1005(TreeTest* t) {
  for (uint8_t k : {0x01, 0x02, 0x04, 0x05, 0x06}) ASSERT_TRUE(t->Put({{0x0A}, {k}}, Fill(195, k)));
}

// A cursor slot on the file's chain, standing on the record found at path.
inline int16_t CursorOn(TreeTest* t, const Path& path) {
  int16_t id = 0;
  LocalGetNewId(&id);
  PtrSlot* slot = SlotFor(id);
  uint8_t buffer[kPathBufferSize];
  MakePath(path, buffer);
  ScanRecord s;
  PathWalker w;
  EXPECT_EQ(TreeOpenScan(&s, t->file(), 1, 1), TreeResult::kOk);
  EXPECT_EQ(Descend(0, &s, buffer, &w), TreeResult::kOk);
  slot->file = t->file();
  slot->state = kSlotCursor;
  slot->baseBlock = 1;
  slot->baseOffset = 1;
  slot->currentBlock = s.block;
  slot->currentOffset = s.itemStart;
  slot->nextOffset = s.nextOffset;
  slot->itemKind = kItemRecord;
  slot->cachedKey[0] = 1;
  slot->nextId = t->file()->cursorChain;
  t->file()->cursorChain = id;
  return id;
}

// The key of the record at a cursor's current position.
inline Bytes KeyAt(TreeTest* t, int16_t id) {
  PtrSlot* slot = SlotFor(id);
  ScanRecord s;
  EXPECT_EQ(TreeOpenScan(&s, t->file(), slot->currentBlock, slot->currentOffset), TreeResult::kOk);
  EXPECT_EQ(ReadItem(&s), TreeResult::kOk);
  EXPECT_EQ(s.nextOffset, slot->nextOffset);
  return Bytes(s.key + 1, s.key + 1 + s.key[0]);
}

}  // namespace qbtree

#endif
