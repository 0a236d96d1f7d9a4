// The libFuzzer target: each input is one fuzz case (fuzz_case.h) run on a
// file in a scratch folder of its own. A fault the case finds aborts, so the
// fuzzer keeps the input that showed it. Built by scripts/fuzz.sh.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "tests/korv/fuzz_case.h"

namespace {

FileSpec gSpec;
char gDirectory[kOSPathSize];

void RemoveScratch() {
  char path[kOSPathSize];
  if (OSMakePath(&gSpec, path)) unlink(path);
  rmdir(gDirectory);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* base = getenv("TMPDIR");
  snprintf(gDirectory, sizeof gDirectory, "%s/korv-fuzz-XXXXXX", base && *base ? base : "/tmp");
  if (mkdtemp(gDirectory) == nullptr) {
    perror("korv_fuzz: mkdtemp");
    abort();
  }
  memset(&gSpec, 0, sizeof gSpec);
  snprintf(gSpec.directory, sizeof gSpec.directory, "%s/", gDirectory);
  static const char kName[] = "fuzz.db";
  gSpec.name[0] = sizeof kName - 1;
  memcpy(gSpec.name + 1, kName, sizeof kName - 1);
  atexit(RemoveScratch);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qbfuzz::FuzzOutcome outcome = qbfuzz::RunFuzzCase(data, size, gSpec);
  if (outcome.fault) {
    fprintf(stderr, "korv_fuzz: %s\n", outcome.what.c_str());
    abort();
  }
  return 0;
}
