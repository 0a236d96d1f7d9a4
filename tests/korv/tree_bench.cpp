// Tree costs: insertion of sequential and random keys, point search, and the
// deletion of a whole sub-level, whose cost should depend on the blocks at
// its two ends on each tree level, not on how many records it holds.
#include <benchmark/benchmark.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "korv/korv_internal.h"
#include "korv/tree/tree.h"
#include "tests/support/scratch_dir.h"

namespace {

// Declaration order matters: spec is built from dir, so dir must come first. The destructor body
// runs before the members go, so the cache is shut down while the scratch directory still exists.
struct BenchFile {
  qbtest::ScratchDir dir;
  FileSpec spec = dir.Spec("bench.db");
  FileRec file{};
  int16_t id = 0;

  BenchFile() {
    InitCachePart1();
    InitCachePart2();
    InitKORV(kKorvIdCount);
    LocalGetNewId(&id);
    LocalCreate(id, &spec, &file);
  }
  ~BenchFile() {
    DisposeKORV();
    DisposeCache();
  }

  // Byte 0 holds the total length, followed by a length byte and the bytes of each component.
  // {"\x01", four key bytes} gives 07, 01 01, 04 and the key: out[0] goes from 0 to 2 to 7.
  // Nothing checks the length, so callers must keep paths within kPathBufferSize.
  static void MakePath(const std::vector<std::string>& components, uint8_t* out) {
    memset(out, 0, kPathBufferSize);
    for (const std::string& c : components) {
      out[1 + out[0]] = static_cast<uint8_t>(c.size());
      memcpy(out + 2 + out[0], c.data(), c.size());
      out[0] = static_cast<uint8_t>(out[0] + c.size() + 1);
    }
  }

  // A new record (the path must not exist yet), counted data.
  bool Insert(const std::vector<std::string>& path, const uint8_t* data, uint16_t n) {
    uint8_t buffer[kPathBufferSize];
    MakePath(path, buffer);
    ScanRecord s;
    PathWalker w;
    if (TreeOpenScan(&s, &file, 1, 1) != TreeResult::kOk) return false;
    if (Descend(0, &s, buffer, &w) != TreeResult::kNotFound) return false;
    // Back to the start of the item the search stopped on, so that the new item goes in front of
    // it.
    s.nextOffset = s.itemStart;
    s.longData = 1;
    for (;;) {
      // Read before the call, which gets the walker by pointer. Each pass inserts the item for one
      // component that the search did not find.
      bool last = w.more == 0;
      if (EncodeAndInsert(&s, &w, data, n) != TreeResult::kOk) return false;
      if (last || !NextComponent(buffer, &w)) return true;
    }
  }

  bool Find(const std::vector<std::string>& path) {
    uint8_t buffer[kPathBufferSize];
    MakePath(path, buffer);
    ScanRecord s;
    PathWalker w;
    return TreeOpenScan(&s, &file, 1, 1) == TreeResult::kOk && Descend(0, &s, buffer, &w) == TreeResult::kOk;
  }

  bool Delete(const std::vector<std::string>& path) {
    uint8_t buffer[kPathBufferSize];
    MakePath(path, buffer);
    ScanRecord s;
    PathWalker w;
    if (TreeOpenScan(&s, &file, 1, 1) != TreeResult::kOk) return false;
    if (Descend(kTreeDescendHighest, &s, buffer, &w) != TreeResult::kOk) return false;
    // DeleteEverywhere gets a freshly built path, whatever the descent left in the buffer.
    MakePath(path, buffer);
    return DeleteEverywhere(&s, buffer) == TreeResult::kOk;
  }
};

// Keys beginning with FF FF are refused in the leaves; the spread keys below
// are shifted so that none does.
uint32_t Spread(uint32_t i) { return (i * 2654435761u) >> 1; }

// High byte first, so that byte order is numeric order: 255 gives 00 00 00 FF and sorts before
// 256, 00 00 01 00.
std::string Key32(uint32_t n) {
  std::string k(4, '\0');
  k[0] = static_cast<char>(n >> 24);
  k[1] = static_cast<char>(n >> 16);
  k[2] = static_cast<char>(n >> 8);
  k[3] = static_cast<char>(n);
  return k;
}

const uint8_t kData[64] = {1, 2, 3, 4, 5, 6, 7, 8};

void BM_InsertSequential(benchmark::State& state) {
  BenchFile f;
  uint32_t n = 0;
  for (auto _ : state) {
    if (!f.Insert({"\x01", Key32(n++)}, kData, 40)) state.SkipWithError("insert failed");
  }
  state.counters["blocks"] = GetBlock(&f.file, 1)->nextBlock;
}
BENCHMARK(BM_InsertSequential);

void BM_InsertRandom(benchmark::State& state) {
  BenchFile f;
  std::mt19937 rng(7);
  uint32_t n = 0;
  for (auto _ : state) {
    // The shift keeps the top bit clear, so no key begins with FF FF. The counter behind it keeps
    // keys distinct when the random half repeats, as Insert fails on an existing path.
    std::string key = Key32(rng() >> 1) + Key32(n++);
    if (!f.Insert({"\x01", key}, kData, 40)) state.SkipWithError("insert failed");
  }
  state.counters["blocks"] = GetBlock(&f.file, 1)->nextBlock;
}
BENCHMARK(BM_InsertRandom);

void BM_PointSearch(benchmark::State& state) {
  BenchFile f;
  const uint32_t count = static_cast<uint32_t>(state.range(0));
  for (uint32_t i = 0; i < count; ++i) f.Insert({"\x01", Key32(Spread(i))}, kData, 40);
  std::mt19937 rng(3);
  for (auto _ : state) {
    uint32_t i = rng() % count;
    if (!f.Find({"\x01", Key32(Spread(i))})) state.SkipWithError("not found");
  }
}
BENCHMARK(BM_PointSearch)->Arg(100000);

// Deletes sub-level [02] of `range(0)` records lying between other records.
void BM_DeleteSubLevel(benchmark::State& state) {
  const uint32_t count = static_cast<uint32_t>(state.range(0));
  int64_t blocks = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      // Each deletion uses up its file, so every iteration builds a new one. The inner scope ends
      // while the timer is paused, which leaves the teardown untimed too.
      BenchFile f;
      for (uint32_t i = 0; i < 200; ++i) f.Insert({"\x01", Key32(i)}, kData, 40);
      for (uint32_t i = 0; i < count; ++i) f.Insert({"\x02", Key32(i)}, kData, 40);
      for (uint32_t i = 0; i < 200; ++i) f.Insert({"\x03", Key32(i)}, kData, 40);
      // Writes out the blocks dirtied by the setup, so that their cost does not fall into the
      // timed deletion.
      FlushAllBlocks();
      blocks = GetBlock(&f.file, 1)->nextBlock;
      state.ResumeTiming();
      if (!f.Delete({"\x02"})) state.SkipWithError("delete failed");
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  state.counters["file_blocks"] = static_cast<double>(blocks);
}
// The iteration count is fixed because the timed part is tiny beside the untimed setup; the
// library would otherwise repeat that setup many times to gather enough measured time.
BENCHMARK(BM_DeleteSubLevel)->Arg(10000)->Arg(100000)->Iterations(3)->Unit(benchmark::kMicrosecond);

}  // namespace
