// The fatal-error route: the host's hook and the process-wide halt.
#include "cache/fatal.h"

namespace {
FatalHooks gFatalHooks = {nullptr, nullptr};
int16_t gFatalNumber = 0;
}  // namespace

extern "C" void SetFatalHooks(const FatalHooks* hooks) {
  gFatalHooks = hooks ? *hooks : FatalHooks{nullptr, nullptr};
}

extern "C" void FatalEngineError(CacheFile* file, int32_t reserved, int16_t error) {
  if (gFatalNumber != 0) return;  // the first report already halted the engine
  gFatalNumber = error != 0 ? error : -1;
  if (gFatalHooks.fatalEngineError) gFatalHooks.fatalEngineError(gFatalHooks.context, file, reserved, error);
}

extern "C" int16_t FatalErrorNumber(void) { return gFatalNumber; }

extern "C" void ClearFatalError(void) { gFatalNumber = 0; }
