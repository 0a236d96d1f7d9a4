// The engine's clock: whole seconds since the system started, compared only
// as unsigned differences. A host or a test may install a hook in place of
// the file layer's OSSeconds (tests drive the idle write-back and the
// verification time limit without waiting).
#ifndef QB_KORV_CLOCK_H
#define QB_KORV_CLOCK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ClockHooks {
  uint32_t (*seconds)(void);  // null: OSSeconds
} ClockHooks;

// Installs the hooks (copied); null restores OSSeconds.
void SetClockHooks(const ClockHooks* hooks);

// The current time in seconds, through the hook when one is installed.
uint32_t EngineSeconds(void);

#ifdef __cplusplus
}
#endif

#endif
