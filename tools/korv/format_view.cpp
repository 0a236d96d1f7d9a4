// Whether a file the engine opened in the format-2 view is in truth a
// damaged format-3 file: a read-only open falls back to that view when
// blocks 1 and 2 fail recognition, and a format-3 file's preamble is itself
// a sound little format-2 database, which a check would then find sound.
#include <string.h>

#include "korv/korv_internal.h"
#include "tools/korv/korv_tool.h"

bool Format3SeenAsFormat2(Database* db) {
  if (!(db->file.cache.flags & kFileFormat2)) return false;
  uint32_t length = 0;
  if (OSGetEOF(db->file.cache.handle, &length) != 0 || length <= kPreambleSize) return false;
  uint8_t expected[kPreambleSize];
  uint8_t found[kPreambleSize];
  BuildPreamble(expected);
  uint32_t count = kPreambleSize;
  if (OSRead(db->file.cache.handle, found, &count, 0) != 0) return false;
  return memcmp(expected, found, kPreambleSize) == 0;
}
