// The engine's clock hook.
#include "korv/clock.h"

#include "osfile/osfile.h"

// Answers time reads through one shared, replaceable hook.
static ClockHooks gClock = {nullptr};

void SetClockHooks(const ClockHooks* hooks) {
  // The caller's struct need not outlive this call.
  gClock.seconds = hooks ? hooks->seconds : nullptr;
}

uint32_t EngineSeconds(void) { return gClock.seconds ? gClock.seconds() : OSSeconds(); }
