// The fatal-error route: the host's hook and the process-wide halt.
#include "cache/fatal.h"

#include <stdio.h>

namespace {
FatalHooks gFatalHooks = {nullptr, nullptr};
}  // namespace

int16_t gFatalNumber = 0;

extern "C" void SetFatalHooks(const FatalHooks* hooks) {
  gFatalHooks = hooks ? *hooks : FatalHooks{nullptr, nullptr};
}

extern "C" void FatalEngineError(CacheFile* file, int32_t reserved, int16_t error) {
  if (gFatalNumber != 0) return;  // the first report already halted the engine
  // An error of 0 is kept as -1, because 0 here means the engine runs; the hook still gets the 0.
  gFatalNumber = error != 0 ? error : -1;
  // The halt is already set, so a report made from inside the hook returns at once.
  if (gFatalHooks.fatalEngineError) gFatalHooks.fatalEngineError(gFatalHooks.context, file, reserved, error);
}

extern "C" int16_t FatalErrorNumber(void) { return gFatalNumber; }

namespace {
int32_t gDamageBlock = 0;
const char* gDamageReason = nullptr;
// Returned to callers directly, so the next DamageNoteText call may overwrite it.
char gDamageText[160];
}  // namespace

extern "C" void ClearFatalError(void) {
  gFatalNumber = 0;
  gDamageReason = nullptr;
  gDamageBlock = 0;
}

extern "C" void NoteDamage(int32_t block, const char* reason) {
  // A null reason is dropped, since null in gDamageReason marks the absence of a note.
  if (gDamageReason != nullptr || reason == nullptr) return;
  gDamageReason = reason;
  gDamageBlock = block;
}

extern "C" bool DamageNoted(int32_t* block, const char** reason) {
  // Without a note the caller's variables stay untouched.
  if (gDamageReason == nullptr) return false;
  *block = gDamageBlock;
  *reason = gDamageReason;
  return true;
}

extern "C" const char* DamageNoteText(void) {
  if (gDamageReason == nullptr) return "";
  // Block 7 with "bad link" gives "block 7: bad link", block 0 just "bad link"; text past 159
  // characters is cut.
  if (gDamageBlock > 0) {
    snprintf(gDamageText, sizeof gDamageText, "block %d: %s", (int)gDamageBlock, gDamageReason);
  } else {
    snprintf(gDamageText, sizeof gDamageText, "%s", gDamageReason);
  }
  return gDamageText;
}
