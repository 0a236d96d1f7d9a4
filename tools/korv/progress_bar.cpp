// The progress bar of long commands: drawn on standard error while it is a
// terminal and the file is large, fed by the engine's progress hooks or by
// the command itself. Redrawn only when the shown percentage changes.
//
// From the hooks: with a range set, step answers the work left (the moves
// of a compression), so done = range - value; with no range (reading the
// free chain, walking the leaves) each step is one block of the file.
#include <stdio.h>

#ifdef QB_WIN32
#include <io.h>
#define QB_ISATTY(fd) _isatty(fd)
#else
#include <unistd.h>
#define QB_ISATTY(fd) isatty(fd)
#endif

#include "korv/progress.h"
#include "tools/korv/korv_tool.h"

namespace {

const int32_t kLargeFileBlocks = 1024;  // a megabyte
const int kBarWidth = 40;

struct Bar {
  bool shown;
  const char* label;
  int32_t blocks;  // of the file: the total while no range is set
  int32_t range;
  int32_t steps;
  int percent;     // last drawn, -1 none
} gBar = {false, "", 0, 0, 0, -1};

void Draw(int32_t done, int32_t total) {
  if (!gBar.shown || total <= 0) return;
  if (done > total) done = total;
  if (done < 0) done = 0;
  int percent = (int)((int64_t)done * 100 / total);
  if (percent == gBar.percent) return;
  gBar.percent = percent;
  int filled = percent * kBarWidth / 100;
  char bar[kBarWidth + 1];
  for (int i = 0; i < kBarWidth; i++) bar[i] = i < filled ? '#' : '.';
  bar[kBarWidth] = 0;
  fprintf(stderr, "\r%-12s [%s] %3d%%", gBar.label, bar, percent);
  fflush(stderr);
}

void HookBegin(ProgressHandle* handle, int16_t, int16_t, int32_t, int32_t) { *handle = 1; }
void HookEnd(ProgressHandle*) {}
uint8_t HookStep(ProgressHandle, int32_t value) {
  if (gBar.range > 0) {
    Draw(gBar.range - value, gBar.range);
  } else {
    Draw(++gBar.steps, gBar.blocks);
  }
  return 1;
}
void HookRange(ProgressHandle, int32_t total, int32_t) {
  gBar.range = total;
  gBar.steps = 0;
  gBar.percent = -1;
}
void HookText(ProgressHandle, int16_t, int16_t, int16_t item) {
  if (item == 8) gBar.label = "free chain";
  else if (item == 7) gBar.label = "moving";
}

const ProgressHooks kHooks = {nullptr, &HookBegin, &HookEnd, &HookStep, &HookRange, &HookText, nullptr};

}  // namespace

int32_t FileBlocks(FileRec* file) {
  BlockBuffer* root = GetBlock(&file->cache, 1);
  return root ? root->nextBlock : 0;
}

bool StderrIsTerminal(void) { return QB_ISATTY(2) != 0; }

void BeginProgressBar(const char* label, int32_t blocks) {
  gBar = {blocks >= kLargeFileBlocks && StderrIsTerminal(), label, blocks, 0, 0, -1};
  if (gBar.shown) SetProgressHooks(&kHooks);
}

void ShowProgress(int32_t done, int32_t total) { Draw(done, total); }

void EndProgressBar(void) {
  SetProgressHooks(nullptr);
  if (gBar.shown) {
    fprintf(stderr, "\r%*s\r", kBarWidth + 20, "");
    fflush(stderr);
  }
  gBar.shown = false;
}
