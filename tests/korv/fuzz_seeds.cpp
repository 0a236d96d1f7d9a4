// korv_fuzz_seeds DIR: writes the sound seed cases of the fuzz corpus into
// DIR: database files of one, two and three tree levels, with sub-levels
// over several leaves and a free chain, each with a list of operations in
// the case format of fuzz_case.h. Damaged files join the corpus as the
// fuzzer finds them.
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cache/cache.h"
#include "cache/fatal.h"
#include "korv/korv.h"
#include "tests/korv/tree_ops.h"

namespace {

using qbtree::Bytes;
using qbtree::Path;

// Operations in the case format (see ReadPath and DataLength in fuzz_case.cpp).
enum { kOpenReadWrite, kOpenReadOnly, kGet, kPut, kDelete, kPutSubLevel, kStep, kCheck, kClose };

struct Ops {
  Bytes bytes;
  // A path of one-byte keys, or of long keys of `length` bytes counting up
  // from each given byte when length > 1.
  Ops& PathOf(std::initializer_list<uint8_t> keys, int length = 1) {
    bytes.push_back(static_cast<uint8_t>(keys.size() - 1));
    for (uint8_t k : keys) {
      if (length == 1) {
        bytes.push_back(0x80);
        bytes.push_back(k);
      } else {
        bytes.push_back(static_cast<uint8_t>(0xC0 + length));
        bytes.push_back(k);
      }
    }
    return *this;
  }
  Ops& Op(uint8_t op) {
    bytes.push_back(op);
    return *this;
  }
  Ops& Byte(uint8_t b) {
    bytes.push_back(b);
    return *this;
  }
};

struct Engine {
  Engine() {
    ClearFatalError();
    InitCachePart1();
    InitKORV(kKorvIdCount);
    InitCachePart2();
    LocalGetNewId(&id);
  }
  ~Engine() {
    LocalFreeId(id);
    DisposeKORV();
    DisposeCache();
  }
  int16_t id = 0;
};

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes Pattern(size_t n, int seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed * 13 + i);
  return b;
}

Bytes Key(uint8_t first, int length) {
  Bytes k;
  for (int i = 0; i < length; ++i) k.push_back(static_cast<uint8_t>(first + i));
  return k;
}

// Builds a file with `build` run on it and answers its bytes.
template <typename Build>
Bytes MakeFile(const std::string& directory, Build build) {
  Engine engine;
  FileSpec spec;
  memset(&spec, 0, sizeof spec);
  snprintf(spec.directory, sizeof spec.directory, "%s", directory.c_str());
  const char name[] = "seed.db";
  spec.name[0] = sizeof name - 1;
  memcpy(spec.name + 1, name, sizeof name - 1);
  FileRec file;
  memset(&file, 0, sizeof file);
  if (LocalCreate(engine.id, &spec, &file) != 0) return {};
  build(&file);
  LocalClose(engine.id);
  char path[kOSPathSize];
  OSMakePath(&spec, path);
  Bytes bytes = ReadFile(path);
  OSDelete(&spec);
  return bytes;
}

bool WriteCase(const std::string& directory, const char* name, uint8_t pool, const Ops& ops,
               const Bytes& image) {
  Bytes bytes = {pool, static_cast<uint8_t>(ops.bytes.size() >> 8),
                 static_cast<uint8_t>(ops.bytes.size())};
  bytes.insert(bytes.end(), ops.bytes.begin(), ops.bytes.end());
  bytes.insert(bytes.end(), image.begin(), image.end());
  std::ofstream out(directory + name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// Reads, stores, deletes and walks a little of everything a file holds.
Ops Mixed(int length) {
  Ops ops;
  ops.Op(kOpenReadWrite).Op(kCheck);
  ops.Op(kGet).PathOf({1, 2}).Op(kGet).PathOf({3}, length).Op(kStep).Byte(40);
  ops.Op(kPut).PathOf({1, 9}).Byte(30).Op(kPut).PathOf({4}, length).Byte(0xF3);
  ops.Op(kPutSubLevel).PathOf({7, 1}).Op(kDelete).PathOf({2}).Op(kDelete).PathOf({5}, length);
  ops.Op(kCheck).Op(kClose).Op(kOpenReadOnly).Op(kStep).Byte(255).Op(kCheck);
  return ops;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: korv_fuzz_seeds DIR\n");
    return 2;
  }
  std::string out = argv[1];
  if (out.back() != '/') out += '/';
  std::string scratch = out;

  // A new file: the case builds its own tree of short and long keys.
  Ops grow;
  for (int i = 0; i < 24; ++i) grow.Op(kPut).PathOf({static_cast<uint8_t>(i % 3), static_cast<uint8_t>(i)}, 1 + (i % 2) * 40).Byte(0xF0 + i % 8);
  grow.Op(kCheck).Op(kDelete).PathOf({1}).Op(kCheck).Op(kClose).Op(kOpenReadWrite).Op(kStep).Byte(100);
  bool ok = WriteCase(out, "new-file-grows", 0, grow, {});

  // Two tree levels: sub-levels 1 to 3 of 40 records each over several leaves.
  Bytes twoLevels = MakeFile(scratch, [](FileRec* f) {
    for (uint8_t s = 1; s <= 3; ++s)
      for (uint8_t r = 0; r < 40; ++r) qbtree::TreePut(f, {{s}, {r}}, Pattern(20 + r % 30, r));
  });
  ok = ok && WriteCase(out, "two-levels", 0, Mixed(1), twoLevels);

  // Three tree levels: long keys make the index blocks fill quickly.
  Bytes threeLevels = MakeFile(scratch, [](FileRec* f) {
    for (int r = 0; r < 90; ++r) qbtree::TreePut(f, {Key(static_cast<uint8_t>(r * 2), 60)}, Pattern(200, r));
  });
  ok = ok && WriteCase(out, "three-levels", 0, Mixed(60), threeLevels);

  // A free chain: a sub-level over several leaves deleted whole, single
  // leaves freed, then a little written again.
  Bytes freeChain = MakeFile(scratch, [](FileRec* f) {
    for (uint8_t r = 0; r < 60; ++r) qbtree::TreePut(f, {{2}, {r}}, Pattern(60, r));
    for (uint8_t r = 0; r < 10; ++r) qbtree::TreePut(f, {{3}, {r}}, Pattern(300, r));
    qbtree::TreeDelete(f, {{2}});
    for (uint8_t r = 0; r < 10; r += 2) qbtree::TreeDelete(f, {{3}, {r}});
    qbtree::TreePut(f, {{4}}, Pattern(100, 4));
  });
  ok = ok && WriteCase(out, "free-chain", 0, Mixed(1), freeChain);

  // The format-2 view: block 1 of a format-3 file fails recognition, so a
  // read-only open reads the preamble as a small format-2 database.
  Bytes format2 = twoLevels;
  if (format2.size() > 3 * 1024) format2[2 * 1024 + 1] = 0;  // block 1's level 0
  Ops readOnly;
  readOnly.Op(kOpenReadOnly).Op(kStep).Byte(20).Op(kGet).PathOf({2, 8}).Op(kCheck).Op(kOpenReadWrite);
  ok = ok && WriteCase(out, "format-2-view", 0, readOnly, format2);

  if (!ok) {
    fprintf(stderr, "korv_fuzz_seeds: cannot write the seeds into %s\n", out.c_str());
    return 1;
  }
  return 0;
}
