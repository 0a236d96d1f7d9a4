// The storage engine as the runtime uses it: QBENGINE.DLL, loaded from the
// executable's own folder (never from the search path), its published entry
// points looked up by name, started in the binder's order. The engine's fatal
// errors arrive through the hook installed here and halt it; the runtime
// then ends with a message (runtime_main.cpp).
#include <stdio.h>
#include <string.h>

#include "bind/runtime/runtime.h"

EngineCalls gEngine;

namespace {

const char kEngineFile[] = "QBENGINE.DLL";

bool gStarted = false;
int16_t gHalt = 0;

// The halt's number, into the record the hook was installed with.
void OnFatalEngineError(void* context, CacheFile*, int32_t, int16_t error) {
  *static_cast<int16_t*>(context) = error != 0 ? error : -1;
}
void OnFileLayerFatal(void) {}

// Looks up one entry point into *slot; false (naming it) when missing.
template <typename T>
bool Find(HMODULE module, const char* name, T* slot, char* error, size_t errorSize) {
  // Through a generic function pointer type: GetProcAddress knows no signatures.
  *slot = reinterpret_cast<T>(reinterpret_cast<void (*)(void)>(GetProcAddress(module, name)));
  if (*slot != nullptr) return true;
  snprintf(error, errorSize, "%s%s lacks the entry point %s: it does not belong to this runtime.",
           gValues.folder, kEngineFile, name);
  return false;
}

bool LoadEngine(char* error, size_t errorSize) {
  char path[MAX_PATH + 16];
  snprintf(path, sizeof path, "%s%s", gValues.folder, kEngineFile);
  HMODULE m = LoadLibraryA(path);
  if (m == nullptr) {
    snprintf(error, errorSize, "The database engine %s could not be loaded (error %lu).", path,
             static_cast<unsigned long>(GetLastError()));
    return false;
  }
  EngineCalls& e = gEngine;
  e.module = m;
  return Find(m, "OSInitSupport", &e.osInitSupport, error, errorSize) &&
         Find(m, "OSStopSupport", &e.osStopSupport, error, errorSize) &&
         Find(m, "OSExists", &e.osExists, error, errorSize) &&
         Find(m, "ToAnsi", &e.toAnsi, error, errorSize) &&
         Find(m, "ToMacRoman", &e.toMacRoman, error, errorSize) &&
         Find(m, "InitCachePart1", &e.initCachePart1, error, errorSize) &&
         Find(m, "InitCachePart2", &e.initCachePart2, error, errorSize) &&
         Find(m, "DisposeCache", &e.disposeCache, error, errorSize) &&
         Find(m, "InitKORV", &e.initKorv, error, errorSize) &&
         Find(m, "DisposeKORV", &e.disposeKorv, error, errorSize) &&
         Find(m, "LocalOpen", &e.localOpen, error, errorSize) &&
         Find(m, "LocalClose", &e.localClose, error, errorSize) &&
         Find(m, "LocalGetNewId", &e.localGetNewId, error, errorSize) &&
         Find(m, "LocalFreeId", &e.localFreeId, error, errorSize) &&
         Find(m, "LocalGet", &e.localGet, error, errorSize) &&
         Find(m, "LocalNext", &e.localNext, error, errorSize) &&
         Find(m, "LocalGetPtr", &e.localGetPtr, error, errorSize) &&
         Find(m, "LocalSetPtr", &e.localSetPtr, error, errorSize) &&
         Find(m, "LocalBigGet", &e.localBigGet, error, errorSize) &&
         Find(m, "SetFatalHooks", &e.setFatalHooks, error, errorSize) &&
         Find(m, "FatalErrorNumber", &e.fatalErrorNumber, error, errorSize);
}

}  // namespace

bool StartEngine(char* error, size_t errorSize) {
  if (!LoadEngine(error, errorSize)) return false;
  FatalHooks hooks = {OnFatalEngineError, &gHalt};
  gEngine.setFatalHooks(&hooks);
  gEngine.osInitSupport(OnFileLayerFatal, nullptr);
  if (!gEngine.initCachePart1() || !gEngine.initKorv(kKorvIdCount) || !gEngine.initCachePart2()) {
    snprintf(error, errorSize, "The database engine could not be started: not enough memory.");
    gEngine.osStopSupport();
    return false;
  }
  gStarted = true;
  return true;
}

void StopEngine() {
  if (!gStarted) return;
  gEngine.disposeKorv();
  gEngine.disposeCache();
  gEngine.osStopSupport();
  gEngine.setFatalHooks(nullptr);
  gStarted = false;
}

int16_t EngineHalt() {
  if (gHalt == 0 && gEngine.fatalErrorNumber != nullptr) gHalt = gEngine.fatalErrorNumber();
  return gHalt;
}
