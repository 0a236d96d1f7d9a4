// The database file format outside the items: the preamble of a format-3
// file, the first two blocks of a new file, and the recognition of a
// database file and its version.
//
// Preamble (file bytes 0..2047), itself a two-block format-2 database:
//   offset size
//      0    15  format-2 block 1: level 1, links 0 / 2, firstRecord 1,
//               dataLength 5; data 00 02 00 02 C0 (child 2, up marker)
//    512    39  format-2 block 2: the version record with digit '2', the
//               sub-level 02 holding record 08 = "Ziv 3.0", two up markers
//    986    40  notice: 38 ASCII characters and two zero bytes
//   elsewhere   the 44-byte filler text, repeated
#include <string.h>

#include "korv/korv_internal.h"

namespace {
const char kFiller[] = "All work and no play makes Jack a dull boy. ";
static_assert(sizeof kFiller - 1 == 44, "the filler is 44 characters");

const uint8_t kOldRoot[15] = {0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01,
                              0x00, 0x05, 0x00, 0x02, 0x00, 0x02, 0xC0};

const uint8_t kOldLeaf[39] = {
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x1D,               // header
    0x00, 0x0E, 0x00, 'K',  'O',  'R',  'V',  '2',  '0',  '1',  '6',  'A',  'U',
    'G',  '9',  '5',                                                          // version record
    0xC1, 0x02,                                                               // down marker 02
    0x48, 0x07, 'Z',  'i',  'v',  ' ',  '3',  '.',  '0',                      // record 08
    0xC0, 0xC0};                                                              // up markers

const char kNotice[] = "KORV database, format 3. Do not patch.";
static_assert(sizeof kNotice - 1 == 38, "the notice holds 38 characters");

const uint8_t kNewRootData[7] = {0x00, 0x04, 0x00, 0x00, 0x00, 0x02, 0xC0};
const uint8_t kNewLeafData[17] = {0x00, 0x0E, 0x00, 'K', 'O', 'R', 'V', '3', '0',
                                  '1',  '6',  'A',  'U', 'G', '9', '5', 0xC0};
}  // namespace

void BuildPreamble(uint8_t* preamble) {
  memset(preamble, 0, kPreambleSize);
  memcpy(preamble, kFiller, 44);
  // Copies run downwards from 2004 to 24; the last overlaps the text at 0.
  for (int at = kPreambleSize - 44; at >= 24; at -= 44) memmove(preamble + at, preamble, 44);
  memcpy(preamble, kOldRoot, sizeof kOldRoot);
  memcpy(preamble + 512, kOldLeaf, sizeof kOldLeaf);
  memcpy(preamble + 986, kNotice, 38);
  preamble[986 + 38] = 0;
  preamble[986 + 39] = 0;
}

void FillNewRoot(BlockBuffer* b) {
  b->level = 1;
  b->prevBlock = 0;
  b->nextBlock = 2;
  b->firstRecord = 1;
  b->dataLength = sizeof kNewRootData;
  memcpy(b->data, kNewRootData, sizeof kNewRootData);
}

void FillNewLeaf(BlockBuffer* b) {
  b->level = 0;
  b->prevBlock = 0;
  b->nextBlock = 0;
  b->firstRecord = 1;
  b->dataLength = sizeof kNewLeafData;
  memcpy(b->data, kNewLeafData, sizeof kNewLeafData);
}

int16_t RecogniseBlocks(FileRec* file, bool onlyVersion2) {
  BlockBuffer* root = GetBlock(file, 1);
  if (!root) return kKorvErrHalted;
  if (!(root->level > 0 && root->firstRecord == 1 && root->dataLength > 1 &&
        root->dataLength <= kBlockDataSize)) {
    return kKorvNotDatabase;
  }
  BlockBuffer* leaf = GetBlock(file, 2);
  if (!leaf) return kKorvErrHalted;
  if (!(leaf->level == 0 && leaf->firstRecord == 1 && leaf->dataLength > 1 &&
        leaf->dataLength <= kBlockDataSize && leaf->data[0] == 0x00 &&
        memcmp(leaf->data + 3, "KORV", 4) == 0)) {
    return kKorvNotDatabase;
  }
  uint8_t digit = leaf->data[kVersionDigitOffset];
  if (digit == '2' || (digit == '3' && !onlyVersion2)) return kKorvOK;
  return kKorvBadVersion;
}
