// Product version checks: the version text a file carries in its record
// 02 / 08 (else 02 / 05), read through a cursor or, without opening the file
// for work, through a private shared read-only open in the format-2 view
// (a format-3 file is then seen through its preamble).
#include <string.h>

#include "korv/korv_internal.h"
#include "korv/tree.h"

namespace {

const uint8_t kUnknownVersion[5] = {4, '?', '.', '?', '?'};
const uint8_t kEditionPath[5] = {4, 1, 0x02, 1, 0x08};
const uint8_t kOlderEditionPath[5] = {4, 1, 0x02, 1, 0x05};

// The record at path in prefixed form into text, as LocalGet delivers it
// (an item without data: 00 and its kind). 0 when not found or longer than
// 255 bytes.
uint8_t ReadText(int16_t id, const uint8_t* path, uint8_t* text) {
  PtrSlot* slot = SlotFor(id);
  if (!slot || !slot->file || (slot->state != kSlotOpenFile && slot->state != kSlotCursor)) return 0;
  ScanRecord scan;
  if (TreeOpenScan(&scan, slot->file, slot->baseBlock, slot->baseOffset) != TreeResult::kOk) return 0;
  uint8_t work[kPathBufferSize] = {0};
  memcpy(work, path, (size_t)path[0] + 1);
  PathWalker walker;
  if (Descend(0, &scan, work, &walker) != TreeResult::kOk || scan.stoppedOnRecord) return 0;
  if (scan.kind == kKindDown) {
    text[0] = 0;
    text[1] = kItemSubLevel;
    return 1;
  }
  if (scan.kind != kKindRecord || scan.longData) return 0;
  if (scan.dataSize == 0) {
    text[0] = 0;
    text[1] = kItemRecord;
    return 1;
  }
  text[0] = (uint8_t)scan.dataSize;
  memcpy(text + 1, scan.buffer->data + scan.dataStart - 1, (size_t)scan.dataSize);
  return 1;
}

}  // namespace

extern "C" uint8_t LocalGetVersion(int16_t id, uint8_t* text) {
  if (!text) return 0;
  memcpy(text, kUnknownVersion, sizeof kUnknownVersion);
  if (ReadText(id, kEditionPath, text)) return 1;
  return ReadText(id, kOlderEditionPath, text);
}

extern "C" int16_t LocalKVCheck(FileSpec* spec, uint8_t* text) {
  if (text) memcpy(text, kUnknownVersion, sizeof kUnknownVersion);
  if (!spec) return kKorvNotDatabase;
  FileRec file;
  memset(&file, 0, sizeof file);
  int16_t result = OpenDatabaseFile(spec, &file, true, 'w');
  if (result == 0 && text) {
    int16_t id = 0;
    LocalGetNewId(&id);
    if (id != 0) {
      AttachOpenSlot(id, &file, kSlotCursor);
      LocalGetVersion(id, text);
      LocalFreeId(id);
    }
  }
  if (file.cache.handle != kOSNoFile) {
    OSClose(file.cache.handle);
    file.cache.handle = kOSNoFile;
  }
  DiscardFileBlocks(&file);
  return result;
}
