// The process-wide progress hook table and the calls through it.
#include "korv/progress.h"

// Forwards each progress call to the host's table, testing both the table and the single hook
// first, so a host may leave hooks it does not need null.
static const ProgressHooks* gProgress = nullptr;

void SetProgressHooks(const ProgressHooks* hooks) { gProgress = hooks; }

// Without a begin hook *handle keeps what the caller put there, so it needs a value before it is
// passed on to the other calls.
void ProgressBegin(ProgressHandle* handle, int16_t flag, int16_t message) {
  if (gProgress && gProgress->begin) gProgress->begin(handle, flag, message, 0, 0);
}

void ProgressEnd(ProgressHandle* handle) {
  if (gProgress && gProgress->end) gProgress->end(handle);
}

uint8_t ProgressStep(ProgressHandle handle, int32_t value) {
  // Folds the hook's answer to 0 or 1: a hook returning 4 gives 1, and only a hook's 0 gives 0.
  if (gProgress && gProgress->step) return gProgress->step(handle, value) ? 1 : 0;
  return 1;
}

void ProgressSetRange(ProgressHandle handle, int32_t total) {
  if (gProgress && gProgress->setRange) gProgress->setRange(handle, total, 0);
}

void ProgressSetText(ProgressHandle handle, int16_t message, int16_t item) {
  if (gProgress && gProgress->setText) gProgress->setText(handle, 1, message, item);
}

void ProgressSetParameters(ProgressHandle handle, const FileSpec* spec, const uint8_t* text1,
                           const uint8_t* text2, const uint8_t* text3) {
  if (gProgress && gProgress->setParameters) gProgress->setParameters(handle, spec, text1, text2, text3);
}
