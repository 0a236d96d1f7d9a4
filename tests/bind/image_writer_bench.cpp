// Speed of the runtime image writer: the six marker passes over one chunk,
// and a whole image of the largest size the binder carries, patched and
// written through the file layer.
#include <benchmark/benchmark.h>

#include <string.h>

#include <vector>

#include "bind/image_writer.h"
#include "tests/bind/image_test_util.h"

namespace {

std::vector<uint8_t> gImage;

int FindBenchImage(void*, int16_t, const uint8_t** bytes, uint32_t* size) {
  *bytes = gImage.data();
  *size = static_cast<uint32_t>(gImage.size());
  return 1;
}

// Code-like bytes: many zeros and the markers' own letters, so the search
// meets partial matches; one ".USR" per chunk.
void MakeImage(size_t size) {
  gImage.assign(size, 0);
  uint32_t state = 12345;
  for (size_t i = 0; i < size; ++i) {
    state = state * 1103515245u + 12345u;
    uint32_t pick = (state >> 16) % 8;
    gImage[i] = pick < 3 ? 0 : static_cast<uint8_t>(".USRQBL"[pick - 1]);
  }
  for (size_t at = 100; at + 4 <= size; at += kImageChunkSize) memcpy(&gImage[at], ".USR", 4);
}

void BM_SearchOneChunk(benchmark::State& state) {
  MakeImage(kImageChunkSize);
  const uint8_t pattern[] = {8, '.', 0, 'U', 0, 'S', 0, 'R', 0};
  SkipTable table;
  BuildSkipTable(pattern, &table);
  for (auto _ : state) {
    const uint8_t* hit = FindMarker(gImage.data(), gImage.data() + gImage.size(), &table);
    benchmark::DoNotOptimize(hit);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kImageChunkSize);
}
BENCHMARK(BM_SearchOneChunk);

void BM_WritePatchedImage(benchmark::State& state) {
  MakeImage(static_cast<size_t>(state.range(0)));
  const RuntimeImageSource source = {FindBenchImage, nullptr};
  InstallRuntimeImageSource(&source);
  imagetest::TempDir dir;
  FileSpec spec = imagetest::MakeSpec(dir.path(), "RUNTIME.EXE");
  OSCreate(&spec, 6);
  OSHandle handle = kOSNoFile;
  uint8_t flag = 0;
  if (OSOpen(&spec, &handle, kOSModeReadWrite, &flag) != 0) {
    state.SkipWithError("cannot open the output file");
    return;
  }
  const BindJob job = imagetest::MakeJob("Sales", "Sales.ABC", "ABC", false);
  for (auto _ : state) {
    OSSetFPos(handle, 0, 0);
    benchmark::DoNotOptimize(WriteRuntimeImage(1, handle, &job));
  }
  OSClose(handle);
  InstallRuntimeImageSource(nullptr);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_WritePatchedImage)->Arg(1100 * 1000);

}  // namespace
