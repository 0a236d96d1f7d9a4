// A test build of qbind on a failing disk. It installs the file layer's fault
// rule that QBIND_TEST_FAULT names, then runs qbind as shipped: "KIND N"
// refuses the Nth call of that kind (read, write, size or flush), "none"
// refuses nothing. When QBIND_TEST_FAULT_COUNTS names a file, the calls seen
// and refused per kind are written there once qbind is done: eight numbers,
// read, write, size, flush seen, then the same refused. The qbind program
// itself never reads these settings.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "osfile/osfile_faults.h"
#include "tools/qbind/qbind_main.h"

int main(int argc, char** argv) {
  static OSFaults faults;
  memset(&faults, 0, sizeof faults);
  faults.handle = kOSNoFile;
  const char* rule = getenv("QBIND_TEST_FAULT");
  if (rule == nullptr) {
    fprintf(stderr, "qbind_faults: QBIND_TEST_FAULT is not set\n");
    return 125;
  }
  if (strcmp(rule, "none") != 0) {
    static const char* const kKinds[kOSFaultKinds] = {"read", "write", "size", "flush"};
    char kind[16] = "";
    unsigned long nth = 0;
    int k = 0;
    if (sscanf(rule, "%15s %lu", kind, &nth) != 2) k = kOSFaultKinds;
    while (k < kOSFaultKinds && strcmp(kind, kKinds[k]) != 0) ++k;
    if (k == kOSFaultKinds || nth == 0) {
      fprintf(stderr, "qbind_faults: QBIND_TEST_FAULT \"%s\" is not KIND N\n", rule);
      return 125;
    }
    faults.failNth[k] = (uint32_t)nth;
  }
  OSSetFaults(&faults);
  int status = QbindMain(argc, argv);
  OSSetFaults(nullptr);
  const char* counts = getenv("QBIND_TEST_FAULT_COUNTS");
  if (counts != nullptr && *counts) {
    FILE* out = fopen(counts, "w");
    if (out != nullptr) {
      for (int k = 0; k < kOSFaultKinds; ++k) fprintf(out, "%u ", (unsigned)faults.calls[k]);
      for (int k = 0; k < kOSFaultKinds; ++k) fprintf(out, "%u ", (unsigned)faults.refused[k]);
      fclose(out);
    }
  }
  return status;
}
