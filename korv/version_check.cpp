// Product version checks: the version text a file carries in its record
// 02 / 08 (else 02 / 05), read through a cursor or, without opening the file
// for work, through a private shared read-only open in the format-2 view
// (a format-3 file is then seen through its preamble).
#include <string.h>

#include "korv/korv_internal.h"

namespace {

const uint8_t kUnknownVersion[5] = {4, '?', '.', '?', '?'};
const uint8_t kEditionPath[5] = {4, 1, 0x02, 1, 0x08};
const uint8_t kOlderEditionPath[5] = {4, 1, 0x02, 1, 0x05};

}  // namespace

extern "C" uint8_t LocalGetVersion(int16_t id, uint8_t* text) {
  if (!text) return 0;
  memcpy(text, kUnknownVersion, sizeof kUnknownVersion);
  if (LocalGet(id, kEditionPath, text, nullptr)) return 1;
  return LocalGet(id, kOlderEditionPath, text, nullptr);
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
