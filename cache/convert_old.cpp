// Conversion of a 512-byte format-2 block into the 1024-byte format-3 image.
//
// Format-2 block (big-endian):
//   offset size field
//      0     2  level        signed
//      2     2  prevBlock    unsigned
//      4     2  nextBlock    unsigned
//      6     2  firstRecord  signed
//      8     2  dataLength   signed
//     10   502  data
// Leaf data is the same in both formats. In an index block every plain or
// compact record holds a 2-byte child number, which becomes a 4-byte one; the
// other item forms are copied as they are.
#include <string.h>

#include "cache/cache.h"

namespace {
enum { kFormPlain = 0, kFormCompact = 1, kFormKeyOnly = 2, kFormMarker = 3 };
}

extern "C" void ConvertOldBlock(const uint8_t* source, uint8_t* destination) {
  int16_t level = (int16_t)GetBE16(source);
  uint16_t prevBlock = GetBE16(source + 2);
  uint16_t nextBlock = GetBE16(source + 4);
  int16_t firstRecord = (int16_t)GetBE16(source + 6);
  int16_t dataLength = (int16_t)GetBE16(source + 8);

  memset(destination, 0, kBlockSize);
  PutBE32(destination + 2, prevBlock);
  PutBE32(destination + 6, nextBlock);
  PutBE16(destination + 10, (uint16_t)firstRecord);

  // A damaged header: the block is taken as a leaf full of data.
  if (dataLength > kOldBlockDataSize || dataLength < 0 || level < 0 || dataLength < firstRecord) {
    level = 0;
    dataLength = kOldBlockDataSize;
  }

  const uint8_t* in = source + kOldBlockHeaderSize;
  uint8_t* out = destination + kBlockHeaderSize;
  int written = 0;
  if (level == 0) {
    memcpy(out, in, (size_t)dataLength);
    written = dataLength;
  } else {
    // The source's length byte is taken to be 2. An item reaching past the
    // 502 source bytes ends the walk; it is not copied.
    int at = 0;
    while (at < dataLength) {
      uint8_t header = in[at];
      int form = header >> 6;
      int keyLength = header & 0x3F;
      int sourceLength;
      int destinationLength;
      switch (form) {
        case kFormPlain:
          sourceLength = 1 + keyLength + 3;
          destinationLength = sourceLength + 2;
          break;
        case kFormCompact:
          keyLength = 0;  // the key is in the header byte
          sourceLength = 1 + 3;
          destinationLength = sourceLength + 2;
          break;
        default:  // key-only records and markers keep their size
          sourceLength = 1 + keyLength;
          destinationLength = sourceLength;
          break;
      }
      if (at + sourceLength > kOldBlockDataSize || written + destinationLength > kBlockDataSize) {
        break;
      }
      if (form == kFormPlain || form == kFormCompact) {
        memcpy(out + written, in + at, (size_t)(1 + keyLength));
        uint8_t* child = out + written + 1 + keyLength;
        child[0] = 4;
        child[1] = 0;
        child[2] = 0;
        child[3] = in[at + 1 + keyLength + 1];
        child[4] = in[at + 1 + keyLength + 2];
      } else {
        memcpy(out + written, in + at, (size_t)sourceLength);
      }
      at += sourceLength;
      written += destinationLength;
    }
  }
  PutBE16(destination, (uint16_t)level);
  PutBE16(destination + 12, (uint16_t)written);
}
