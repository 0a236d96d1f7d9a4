// GetBlock costs: hits on the two most recent buffers, hits through the hash
// table, and misses that read through the file layer.
#include <benchmark/benchmark.h>

#include "tests/cache/cache_fixture.h"

namespace qbcache {
namespace {

uint16_t gSettingKB = 32;
uint16_t Setting(const char*, const char*, uint16_t) { return gSettingKB; }

struct Bench {
  ScratchDir dir;
  FileSpec spec;
  CacheFile file{};
  explicit Bench(int32_t blocks, uint16_t kilobytes = 32) {
    gSettingKB = kilobytes;
    CacheHooks hooks = {};
    hooks.settingsLookup = Setting;
    SetCacheHooks(&hooks);
    WriteBytes(dir / "bench", NumberedFile(blocks));
    spec = dir.Spec("bench");
    file.handle = kOSNoFile;
    uint8_t flag;
    OSOpen(&spec, &file.handle, 1, &flag);
    file.flags = kFileReadOnly;
    InitCachePart1();
    InitCachePart2();
  }
  ~Bench() {
    DiscardFileBlocks(&file);
    OSClose(file.handle);
    DisposeCache();
    SetCacheHooks(nullptr);
  }
};

void BM_GetBlockRecentPair(benchmark::State& state) {
  Bench bench(4);
  GetBlock(&bench.file, 2);
  GetBlock(&bench.file, 3);
  int32_t n = 2;
  for (auto _ : state) {
    benchmark::DoNotOptimize(GetBlock(&bench.file, n));
    n ^= 1;  // 2, 3, 2, 3: a node and its neighbour
  }
}
BENCHMARK(BM_GetBlockRecentPair);

void BM_GetBlockHashHit(benchmark::State& state) {
  Bench bench(30);
  for (int32_t n = 2; n <= 28; n++) GetBlock(&bench.file, n);  // 27 blocks, all cached
  int32_t n = 2;
  for (auto _ : state) {
    benchmark::DoNotOptimize(GetBlock(&bench.file, n));
    n = n == 28 ? 2 : n + 1;  // always the least recent: through the hash chain
  }
}
BENCHMARK(BM_GetBlockHashHit);

void BM_GetBlockMiss(benchmark::State& state) {
  Bench bench(200);
  int32_t n = 2;
  for (auto _ : state) {
    benchmark::DoNotOptimize(GetBlock(&bench.file, n));
    n = n == 200 ? 2 : n + 1;  // 199 blocks through 29 buffers: every lookup reads
  }
}
BENCHMARK(BM_GetBlockMiss);

// The largest pool (14926 buffers) full, every lookup through the hash table.
void BM_GetBlockHashHitLargePool(benchmark::State& state) {
  const int32_t blocks = 14000;
  Bench bench(blocks, 16384);
  for (int32_t n = 1; n <= blocks; n++) GetBlock(&bench.file, n);
  uint32_t i = 0;
  for (auto _ : state) {
    i = i * 1103515245u + 12345u;
    benchmark::DoNotOptimize(GetBlock(&bench.file, 1 + (int32_t)((i >> 8) % blocks)));
  }
}
BENCHMARK(BM_GetBlockHashHitLargePool);

}  // namespace
}  // namespace qbcache
