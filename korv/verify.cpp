// Verification: checks a file as it is on disk (the length against the last
// block number, then the leaf chain, block headers only, read straight from
// the file), then compresses a writable file. Changes in the cache that are
// not yet written back are not seen.
//
// The leaf walk stops after 30 seconds and counts as sound then. It cannot
// loop: each block's prevBlock must name the block before it, and block 2's
// is 0.
//
// A file open in the format-2 view is walked in that layout (10-byte headers
// with 16-bit links at (n - 1) * 512, data areas of 502 bytes); its length
// must hold every block up to N. It is read-only, so never compressed. A
// format-3 file whose blocks 1 and 2 failed recognition also ends up in that
// view (a read-only open falls back to it), where its preamble alone would
// look sound: that is damage.
#include <string.h>

#include "korv/clock.h"
#include "korv/korv_internal.h"
#include "korv/progress.h"

namespace {

const uint32_t kWalkSeconds = 30;

struct DiskHeader {
  int16_t level;
  int32_t prevBlock;
  int32_t nextBlock;
  int16_t firstRecord;
  int16_t dataLength;
};

bool Format2(const FileRec* file) { return (file->cache.flags & kFileFormat2) != 0; }

OSErr ReadHeader(const FileRec* file, int32_t n, DiskHeader* h) {
  uint8_t bytes[kBlockHeaderSize];
  if (Format2(file)) {
    uint32_t count = kOldBlockHeaderSize;
    OSErr err = OSRead(file->cache.handle, bytes, &count, (uint32_t)(n - 1) * kOldBlockSize);
    if (err != 0) return err;
    h->level = (int16_t)GetBE16(bytes);
    h->prevBlock = GetBE16(bytes + 2);
    h->nextBlock = GetBE16(bytes + 4);
    h->firstRecord = (int16_t)GetBE16(bytes + 6);
    h->dataLength = (int16_t)GetBE16(bytes + 8);
    return 0;
  }
  uint32_t count = kBlockHeaderSize;
  OSErr err = OSRead(file->cache.handle, bytes, &count, (uint32_t)(n + 1) * kBlockSize);
  if (err != 0) return err;
  h->level = (int16_t)GetBE16(bytes);
  h->prevBlock = (int32_t)GetBE32(bytes + 2);
  h->nextBlock = (int32_t)GetBE32(bytes + 6);
  h->firstRecord = (int16_t)GetBE16(bytes + 10);
  h->dataLength = (int16_t)GetBE16(bytes + 12);
  return 0;
}

// Whether the file's length fits its last block number.
bool LengthFits(const FileRec* file, int32_t last, uint32_t length) {
  if (Format2(file)) return last >= 2 && last <= 0xFFFF && length >= (uint32_t)last * kOldBlockSize;
  return last >= 2 && last <= kMaxBlockNumber && length == (uint32_t)(last + 2) * kBlockSize;
}

// Walks the leaf chain from block 2: 0 sound (or cut short by the time
// limit), kKorvDamaged, or a file-layer code.
int16_t WalkLeaves(const FileRec* file, int32_t last, ProgressHandle progress) {
  const int16_t dataSize = Format2(file) ? kOldBlockDataSize : kBlockDataSize;
  uint32_t deadline = EngineSeconds() + kWalkSeconds;
  int32_t expectedPrev = 0;
  for (int32_t b = 2; b != 0;) {
    DiskHeader h;
    if (OSErr err = ReadHeader(file, b, &h)) return err;
    bool sound = h.level == 0 && h.prevBlock == expectedPrev && h.nextBlock >= 0 &&
                 h.nextBlock <= last && h.nextBlock != 1 && 1 <= h.firstRecord &&
                 h.firstRecord <= h.dataLength && h.dataLength <= dataSize;
    if (!sound) return kKorvDamaged;
    expectedPrev = b;
    ProgressStep(progress, 0);
    if ((int32_t)(EngineSeconds() - deadline) > 0) return 0;
    b = h.nextBlock;
  }
  return 0;
}

}  // namespace

bool Format3SeenAsFormat2(FileRec* file) {
  if (!Format2(file)) return false;
  uint32_t length = 0;
  if (OSGetEOF(file->cache.handle, &length) != 0 || length <= kPreambleSize) return false;
  uint8_t expected[kPreambleSize];
  uint8_t found[kPreambleSize];
  BuildPreamble(expected);
  uint32_t count = kPreambleSize;
  if (OSRead(file->cache.handle, found, &count, 0) != 0) return false;
  return memcmp(expected, found, kPreambleSize) == 0;
}

extern "C" int16_t LocalVerify(int16_t id) {
  PtrSlot* slot = SlotFor(id);
  if (!slot || (slot->state != kSlotOpenFile && slot->state != kSlotCursor) || !slot->file) {
    return OSErrNotFound;
  }
  if (FatalErrorNumber() != 0) return kKorvErrHalted;
  FileRec* file = slot->file;
  if (Format3SeenAsFormat2(file)) return kKorvDamaged;
  // The walk reads the file itself: blocks appended in the cache give it
  // their length first, as the cache's view of the file has it.
  if (!SettleFileLength(&file->cache)) return kKorvErrHalted;
  DiskHeader root;
  if (OSErr err = ReadHeader(file, 1, &root)) return err;
  uint32_t length = 0;
  if (OSErr err = OSGetEOF(file->cache.handle, &length)) return err;
  if (!LengthFits(file, root.nextBlock, length)) return kKorvDamaged;

  ProgressHandle progress = 0;
  ProgressBegin(&progress, 0, kProgressWholeFile);
  int16_t result = WalkLeaves(file, root.nextBlock, progress);
  if (result == 0 && !(file->cache.flags & kFileReadOnly)) result = CompressFile(file, progress);
  ProgressEnd(&progress);
  return result;
}
