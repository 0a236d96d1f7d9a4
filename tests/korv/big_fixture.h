// Shared by the large-record and subtree-copy tests: descriptors, movable
// memory made from and read into byte vectors, and a level of the key
// hierarchy read back as a tree of records and sub-levels through the
// cursor calls.
#ifndef QB_TESTS_KORV_BIG_FIXTURE_H
#define QB_TESTS_KORV_BIG_FIXTURE_H

#include <string.h>

#include <algorithm>
#include <deque>
#include <map>
#include <ostream>
#include <vector>

#include "cache/movable_memory.h"
#include "tests/korv/tree_fixture.h"

namespace qbbig {

using qbtree::Bytes;
using qbtree::Path;

inline Bytes KeyPath(const Path& components) {
  uint8_t buffer[kPathBufferSize];
  qbtree::MakePath(components, buffer);
  return Bytes(buffer, buffer + 1 + buffer[0]);
}

// Bytewise key order, written out: GCC 12 warns falsely about the memcmp
// behind std::vector's own comparison once it is inlined into map lookups.
struct KeyLess {
  bool operator()(const Bytes& a, const Bytes& b) const {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; i++) {
      if (a[i] != b[i]) return a[i] < b[i];
    }
    return a.size() < b.size();
  }
};

// A record (its data) or a sub-level (its items by key).
struct Node {
  bool level = false;
  Bytes data;
  std::map<Bytes, Node, KeyLess> items;
  bool operator==(const Node& o) const {
    return level == o.level && data == o.data && items == o.items;
  }
};

inline void PrintTo(const Node& n, std::ostream* out) {
  if (!n.level) {
    *out << "record(" << n.data.size() << " bytes)";
    return;
  }
  *out << "{";
  for (const auto& [key, item] : n.items) {
    *out << " [";
    for (uint8_t b : key) *out << std::hex << static_cast<int>(b) << std::dec << " ";
    *out << "]=";
    PrintTo(item, out);
  }
  *out << " }";
}

inline Node Record(const Bytes& data) {
  Node n;
  n.data = data;
  return n;
}

inline MemHandle NewMemory(const Bytes& contents) {
  MemHandle h = MovableAlloc(static_cast<uint32_t>(contents.size()));
  if (h && !contents.empty()) {
    memcpy(MovableLock(h), contents.data(), contents.size());
    MovableUnlock(h);
  }
  return h;
}

inline Bytes Contents(MemHandle h) {
  uint32_t n = MovableSize(h);
  if (n == 0) return Bytes();
  Bytes out(MovableLock(h), MovableLock(h) + n);
  MovableUnlock(h);
  MovableUnlock(h);
  return out;
}

class BigTest : public qbtree::TreeTest {
 public:
  int16_t NewId() {
    int16_t id = 0;
    LocalGetNewId(&id);
    return id;
  }

  // A cursor inside sub-level `level` of the file of `file`, made empty.
  int16_t EmptyLevel(int16_t file, const Path& level) {
    int16_t c = NewId();
    Bytes key = Key(level);
    LocalPutPtr(file, key.data(), c);
    return c;
  }

  // A key path that lives as long as the test.
  const uint8_t* KeyOf(const Path& components) { return Key(components).data(); }
  Bytes& Key(const Path& components) {
    keys_.push_back(KeyPath(components));
    return keys_.back();
  }

  // A fresh descriptor (memory kind 2; look-up, always-chunk and exact-size
  // set) for key at cursor.
  BigRecord Fresh(int16_t cursor, const Path& key) {
    BigRecord d;
    BigFreshDescriptor(&d, cursor, Key(key).data());
    return d;
  }

  bool BigPut(int16_t cursor, const Path& key, const Bytes& value, bool alwaysChunk = true) {
    BigRecord d = Fresh(cursor, key);
    d.alwaysChunk = alwaysChunk ? 1 : 0;
    d.memory = NewMemory(value);
    d.length = static_cast<int32_t>(value.size());
    bool written = LocalBigPut(&d) != 0;
    MovableFree(d.memory);
    return written;
  }

  struct BigRead {
    bool ok = false;
    Bytes value;
    bool totalFound = false;
  };
  BigRead BigGet(int16_t cursor, const Path& key, int16_t skip = 0) {
    BigRecord d = Fresh(cursor, key);
    d.skip = skip;
    BigRead r;
    r.ok = LocalBigGet(&d) != 0;
    r.totalFound = d.totalFound != 0;
    if (r.ok) {
      r.value = Contents(d.memory);
      EXPECT_EQ(r.value.size(), static_cast<size_t>(d.length));
    } else {
      EXPECT_EQ(d.length, 0);
      EXPECT_EQ(d.memory, nullptr);
    }
    MovableFree(d.memory);
    return r;
  }

  // Stores data (counted form) under the path at cursor.
  void PutC(int16_t cursor, const Path& path, const Bytes& data) {
    Bytes key = KeyPath(path);
    uint16_t n = static_cast<uint16_t>(data.size());
    LocalPut(cursor, key.data(), data.data(), &n);
  }
  // The sub-level at path from file's level, or the file's whole top level
  // (without the version record) for the empty path.
  Node Dump(int16_t file, const Path& level) {
    int16_t a = NewId();
    Node n;
    if (level.empty()) {
      int16_t top = NewId();
      LocalCopyPtr(file, top);
      Bytes first = KeyPath({{0x00}});
      LocalGet(top, first.data(), nullptr, nullptr);  // before every key
      LocalCopyPtr(top, a);
      n = DumpFrom(a);
      LocalFreeId(top);
    } else {
      Bytes key = KeyPath(level);
      if (LocalGetPtr(file, key.data(), a)) n = DumpFrom(a);
    }
    LocalFreeId(a);
    return n;
  }
  Node DumpFrom(int16_t a) {
    Node n;
    n.level = true;
    uint8_t key[66];
    uint8_t data[kBlockDataSize];
    uint16_t length = 0;
    while (LocalNext(a, key, data, &length)) {
      Bytes k(key + 2, key + 2 + key[1]);
      if (length == 0 && data[0] == kItemSubLevel) {
        int16_t b = NewId();
        LocalSetPtr(a, b);
        n.items[k] = DumpFrom(b);
        LocalFreeId(b);
      } else {
        n.items[k] = Record(Bytes(data, data + length));
      }
    }
    return n;
  }

  std::deque<Bytes> keys_;
};

// The chunked form of a value as LocalBigPut writes it under a key path of
// keyPathLength bytes: serial keys from 01, chunk sizes by the key lengths,
// the total record.
inline Node ChunkedForm(const Bytes& value, int keyPathLength) {
  Node n;
  n.level = true;
  uint8_t serial[64] = {0};
  size_t done = 0;
  while (done < value.size()) {
    LocalIncSerNum(serial, 1);
    size_t room = 496 - serial[0] - (serial[2] > 63 ? 1 : 0) - (keyPathLength - 2);
    size_t size = std::min(room, value.size() - done);
    n.items[Bytes(serial + 2, serial + 2 + serial[1])] =
        Record(Bytes(value.begin() + done, value.begin() + done + size));
    done += size;
  }
  uint32_t total = static_cast<uint32_t>(value.size());
  n.items.emplace(Bytes(1, 0xFF), Record({0, static_cast<uint8_t>(total >> 24), static_cast<uint8_t>(total >> 16),
                                          static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total)}));
  return n;
}

}  // namespace qbbig

#endif
