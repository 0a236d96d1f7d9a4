// Shared by the record and cursor tests: key paths from components, the
// record calls wrapped to take and give byte vectors, cursors, and a
// snapshot of every block and slot to show that a call changed nothing.
#ifndef QB_TESTS_KORV_RECORDS_FIXTURE_H
#define QB_TESTS_KORV_RECORDS_FIXTURE_H

#include <string.h>

#include <string>
#include <vector>

#include "tests/korv/tree_fixture.h"

namespace qbtree {

// A key path as the record calls take it.
inline Bytes KeyPath(const Path& components) {
  uint8_t buffer[kPathBufferSize];
  MakePath(components, buffer);
  return Bytes(buffer, buffer + 1 + buffer[0]);
}

inline Bytes Prefixed(const Bytes& data) {
  Bytes out{static_cast<uint8_t>(data.size())};
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// What a read delivered: found, the bytes (counted form), and the kind
// byte when the item has no data.
struct Read {
  bool found = false;
  Bytes data;
  uint8_t kind = 0;  // kItemRecord or kItemSubLevel for an item without data
};

class RecordsTest : public TreeTest {
 public:
  int16_t NewCursor() {
    int16_t id = 0;
    LocalGetNewId(&id);
    return id;
  }

  void PutC(int16_t id, const Path& path, const Bytes& data) {
    Bytes key = KeyPath(path);
    uint16_t n = static_cast<uint16_t>(data.size());
    LocalPut(id, key.data(), data.data(), &n);
  }
  void PutP(int16_t id, const Path& path, const Bytes& data) {
    Bytes key = KeyPath(path);
    Bytes p = Prefixed(data);
    LocalPut(id, key.data(), p.data(), nullptr);
  }
  Read GetC(int16_t id, const Path& path) { return GetRaw(id, KeyPath(path)); }
  Read GetRaw(int16_t id, const Bytes& key) {
    uint8_t buffer[kBlockDataSize];
    uint16_t n = 0;
    Read r;
    r.found = LocalGet(id, key.data(), buffer, &n) != 0;
    if (r.found) r.data.assign(buffer, buffer + n);
    if (r.found && n == 0) r.kind = buffer[0];
    return r;
  }
  bool Del(int16_t id, const Path& path) {
    Bytes key = KeyPath(path);
    return LocalDelete(id, key.data()) != 0;
  }
  // A step: the one component delivered and the data (counted form).
  struct Step {
    bool stepped = false;
    Bytes key;
    Read item;
  };
  Step Next(int16_t id) { return Move(id, true); }
  Step Prev(int16_t id) { return Move(id, false); }
  Step Move(int16_t id, bool forward) {
    uint8_t key[65];
    uint8_t buffer[kBlockDataSize];
    uint16_t n = 0;
    Step s;
    s.stepped = (forward ? LocalNext(id, key, buffer, &n) : LocalPrev(id, key, buffer, &n)) != 0;
    if (!s.stepped) return s;
    EXPECT_EQ(key[0], key[1] + 1);
    s.key.assign(key + 2, key + 2 + key[1]);
    s.item.found = true;
    s.item.data.assign(buffer, buffer + n);
    if (n == 0) s.item.kind = buffer[0];
    return s;
  }
  bool GetPtr(int16_t id, const Path& path, int16_t dst) {
    Bytes key = KeyPath(path);
    return LocalGetPtr(id, key.data(), dst) != 0;
  }
  void PutPtr(int16_t id, const Path& path, int16_t dst) {
    Bytes key = KeyPath(path);
    LocalPutPtr(id, key.data(), dst);
  }

  // Every block of the file (header fields and data bytes) and every slot.
  struct Snapshot {
    std::vector<Bytes> blocks;
    std::vector<Bytes> slots;
    bool operator==(const Snapshot& o) const { return blocks == o.blocks && slots == o.slots; }
  };
  Snapshot Take() {
    Snapshot s;
    int32_t last = Block(1)->nextBlock;
    for (int32_t n = 1; n <= last; ++n) {
      BlockBuffer* b = Block(n);
      Bytes bytes(b->data, b->data + kBlockDataSize);
      for (int32_t v : {static_cast<int32_t>(b->level), b->prevBlock, b->nextBlock,
                        static_cast<int32_t>(b->firstRecord), static_cast<int32_t>(b->dataLength)}) {
        bytes.push_back(static_cast<uint8_t>(v));
        bytes.push_back(static_cast<uint8_t>(v >> 8));
        bytes.push_back(static_cast<uint8_t>(v >> 16));
      }
      s.blocks.push_back(bytes);
    }
    for (int16_t id = 1; id <= kKorvIdCount; ++id) {
      const uint8_t* p = reinterpret_cast<const uint8_t*>(SlotFor(id));
      s.slots.emplace_back(p, p + sizeof(PtrSlot));
    }
    return s;
  }
};

}  // namespace qbtree

#endif
