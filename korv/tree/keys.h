// Keys and items: key components and their order, key paths and the walk
// over them, and the byte forms of the items that make up a tree level's
// stream. Pure code on byte strings; nothing here touches a block or a file.
//
// A key component is a length-prefixed string of 0 to 63 bytes. A key path
// is a length-prefixed string whose body is a run of components, e.g. the
// path of record 4D inside sub-level 02 is 04 01 02 01 4D. A component of
// length 0 ends a path. Paths live in 128-byte buffers (kPathBufferSize).
//
// Item forms (the header byte's top two bits give the form, the low six a
// number n):
//
//   header      form      bytes after the header byte
//   00 + n      plain     n key bytes, data length, data
//   40 + n      compact   (key is the single byte n) data length, data
//   80 + n      key-only  n key bytes
//   C0 + n      down      n key bytes (n = 1..62)
//   C0          up        none
//
// The data length is one byte; a record with more than 255 data bytes is
// written with the long-length prefix FF in front of its header and a
// two-byte big-endian length. Because a reader takes FF at an item start as
// that prefix, a down marker's key is at most 62 bytes.
#ifndef QB_KORV_KEYS_H
#define QB_KORV_KEYS_H

#include <stdint.h>
#include <string.h>

#include "common/byte_order.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  kMaxComponentLength = 63,
  kMaxMarkerKeyLength = 62,
  kMaxPathLength = 127,
  kPathBufferSize = 128,
  kKeyBufferSize = 64,  // a component: length byte and up to 63 bytes

  kHeaderPlain = 0x00,
  kHeaderCompact = 0x40,
  kHeaderKeyOnly = 0x80,
  kHeaderMarker = 0xC0,
  kUpMarker = 0xC0,
  kLongLengthPrefix = 0xFF,
  kCompactKeyLimit = 0x3F  // one-byte keys up to this value take the compact form
};

// Kinds of a decoded item; the same numbers as the scan's kind field.
enum {
  kKindNone = 0,
  kKindRecord = 1,  // record or key-only record
  kKindDown = 2,
  kKindUp = 3
};

// The state of a walk over a key path.
typedef struct PathWalker {
  uint8_t offset;     // 1-based offset in the path of the next component to take
  uint8_t more;       // 1 when at least one byte of the path follows the component taken
  uint8_t component[kKeyBufferSize];  // the component just taken (length-prefixed)
} PathWalker;

// Whether two length-prefixed byte strings (components, key paths) are the
// same bytes.
static inline bool SameBytes(const uint8_t* a, const uint8_t* b) {
  return a[0] == b[0] && memcmp(a + 1, b + 1, a[0]) == 0;
}

// -1, 0 or 1 as component a sorts before, equal to, or after component b:
// bytewise unsigned, a proper prefix first.
int16_t CompareKeys(const uint8_t* a, const uint8_t* b);
// The same order on two byte ranges, compared where they lie: eight bytes at
// a time as big-endian numbers, the rest as one number of up to seven bytes
// (loads never reach past the bytes compared). Inline: the level search runs
// it once per item.
static inline uint64_t KeyLoad64(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, sizeof v);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

static inline int16_t CompareKeyBytes(const uint8_t* a, uint32_t aLength, const uint8_t* b,
                                      uint32_t bLength) {
  uint32_t m = aLength < bLength ? aLength : bLength;
  uint32_t i = 0;
  for (; i + 8 <= m; i += 8) {
    uint64_t x = KeyLoad64(a + i), y = KeyLoad64(b + i);
    if (x != y) return x < y ? -1 : 1;
  }
  uint64_t x = 0, y = 0;
  uint32_t rest = m - i;
  if (rest & 4) {
    x = GetBE32(a + i);
    y = GetBE32(b + i);
    i += 4;
  }
  if (rest & 2) {
    x = (x << 16) | ((uint32_t)a[i] << 8) | a[i + 1];
    y = (y << 16) | ((uint32_t)b[i] << 8) | b[i + 1];
    i += 2;
  }
  if (rest & 1) {
    x = (x << 8) | a[i];
    y = (y << 8) | b[i];
  }
  if (x != y) return x < y ? -1 : 1;
  if (aLength == bLength) return 0;
  return aLength < bLength ? -1 : 1;
}

// Takes the component at walker->offset into walker->component. 0 (walker
// unchanged) when the offset is past the path's end or the component there is
// empty.
// Inline: every level of a descent takes its components through it.
static inline uint8_t NextComponent(const uint8_t* path, PathWalker* walker) {
  uint8_t offset = walker->offset;
  if (path[0] < offset) return 0;
  uint8_t n = path[offset];
  if (n == 0) return 0;
  // A component that runs past the path's end is cut at the end: nothing is
  // read beyond the path's bytes.
  uint32_t available = (uint32_t)path[0] - offset;
  if (n > available) n = (uint8_t)available;
  if (n > kMaxComponentLength) n = kMaxComponentLength;
  walker->component[0] = n;
  memcpy(walker->component + 1, path + offset + 1, n);
  uint32_t next = (uint32_t)offset + path[offset] + 1;
  walker->offset = next > 255 ? 255 : (uint8_t)next;
  walker->more = path[0] >= next ? 1 : 0;
  return 1;
}

// Whether a component begins with FF FF. Such keys are kept for the end keys
// under which the tree files a block that begins with an up marker (FF FF,
// one FF more per tree level above the leaves); a stored key that began with
// them would sort after that separator while standing in the block before,
// where no search finds it. The tree refuses to write them in the leaves.
uint8_t IsReservedKey(const uint8_t* component);

// Adds a component (length byte and bytes) at the end of a path.
void AppendComponent(uint8_t* path, const uint8_t* component);

// Inserts the body of path src into path dst before offset at (1 = front).
void PrependPath(const uint8_t* src, uint8_t* dst, uint8_t at);

// Copies a length-prefixed string: the length byte and the body, never fewer
// than two bytes.
void CopyKeyString(uint8_t* dst, const uint8_t* src);

// One decoded item of a data area. Offsets are 1-based in the data area.
typedef struct ItemInfo {
  uint8_t kind;        // kKindRecord, kKindDown or kKindUp
  uint8_t longData;    // 1 when the item has the long-length prefix
  uint8_t header;      // the header byte
  uint8_t keyLength;
  uint16_t itemStart;  // offset of the item (of its prefix, if any)
  uint16_t keyOffset;  // offset of the key bytes (0 for a compact key)
  uint8_t compactKey;  // the key byte of a compact record
  uint16_t dataStart;  // records with data: offset of the data
  uint16_t dataSize;   // records: data bytes; markers and key-only records 0
  uint16_t hasData;    // 1 for plain and compact records (which have a length field)
  uint16_t nextOffset; // offset just behind the item
} ItemInfo;

// The key of a plain or compact record from its header byte h, as a
// length-prefixed key: a plain record's h key bytes (at `bytes`), or a
// compact record's one key byte held in the header.
static inline void RecordKeyFromHeader(uint8_t h, const uint8_t* bytes, uint8_t* key) {
  if (h < kHeaderCompact) {
    key[0] = h;
    memcpy(key + 1, bytes, h);
  } else {
    key[0] = 1;
    key[1] = h & 0x3F;
  }
}

// Whether the plain or compact record (header byte h, below kHeaderKeyOnly)
// at offset o, its length byte and its data, lies wholly in the bytes in use,
// which end at offset end (d[o] is the byte at 1-based offset o); if so, the
// offset of its length byte and the offset just behind it. The check every
// walk over a block makes before it reads such a record where it lies.
static inline bool RecordInBlock(const uint8_t* d, uint32_t o, uint8_t h, uint32_t end, uint32_t* lengthByte,
                                 uint32_t* next) {
  uint32_t p = h < kHeaderCompact ? o + 1 + h : o + 1;
  if (p > end) return false;
  uint32_t behind = p + 1 + d[p];
  if (behind > end + 1) return false;
  *lengthByte = p;
  *next = behind;
  return true;
}

// Every compact record's key, one byte each, indexed by that byte: a
// compact key has no bytes of its own in the block to point at.
extern const uint8_t kCompactKeyBytes[64];

// The key of the plain or compact record whose header byte is at offset o
// (d[o] is the byte at 1-based offset o): *length bytes where the record
// holds them, a compact key in kCompactKeyBytes.
static inline const uint8_t* RecordKeyAt(const uint8_t* d, uint32_t o, uint32_t* length) {
  uint8_t h = d[o];
  if (h < kHeaderCompact) {
    *length = h;
    return d + o + 1;
  }
  *length = 1;
  return &kCompactKeyBytes[h & 0x3F];
}

// Decodes the item at 1-based offset `offset` of a data area whose bytes in
// use are data[0 .. dataLength-1]. Returns 0 when the item does not lie
// wholly inside the bytes in use (a damaged block); `info` is then undefined.
// Inline: every walk over a block runs it once per item.
static inline __attribute__((always_inline)) uint8_t DecodeItem(const uint8_t* data,
                                                                uint16_t dataLength,
                                                                uint16_t offset, ItemInfo* info) {
  if (offset < 1 || offset > dataLength) return 0;
  uint32_t o = offset;
  info->itemStart = offset;
  info->longData = 0;
  if (data[o - 1] == kLongLengthPrefix) {
    info->longData = 1;
    ++o;
    if (o > dataLength) return 0;
  }
  uint8_t h = data[o - 1];
  uint8_t n = h & 0x3F;
  info->header = h;
  info->compactKey = 0;
  info->keyOffset = 0;
  info->keyLength = 0;
  info->dataStart = 0;
  info->dataSize = 0;
  info->hasData = 0;
  uint32_t next;
  switch (h & 0xC0) {
    case kHeaderPlain:
    case kHeaderCompact: {
      uint32_t p;
      info->kind = kKindRecord;
      info->hasData = 1;
      if ((h & 0xC0) == kHeaderPlain) {
        info->keyOffset = (uint16_t)(o + 1);
        info->keyLength = n;
        p = o + n + 1;
      } else {
        info->compactKey = n;
        info->keyLength = 1;
        p = o + 1;
      }
      uint32_t size, start;
      if (info->longData) {
        if (p + 1 > dataLength) return 0;
        size = ((uint32_t)data[p - 1] << 8) | data[p];
        start = p + 2;
      } else {
        if (p > dataLength) return 0;
        size = data[p - 1];
        start = p + 1;
      }
      info->dataStart = (uint16_t)start;
      info->dataSize = (uint16_t)size;
      next = start + size;
      break;
    }
    case kHeaderKeyOnly:
      if (info->longData) return 0;
      info->kind = kKindRecord;
      info->keyOffset = (uint16_t)(o + 1);
      info->keyLength = n;
      next = o + n + 1;
      break;
    default:
      if (info->longData) return 0;
      info->kind = n ? kKindDown : kKindUp;
      info->keyOffset = (uint16_t)(o + 1);
      info->keyLength = n;
      next = o + n + 1;
      break;
  }
  if (next > (uint32_t)dataLength + 1) return 0;
  info->nextOffset = (uint16_t)next;
  return 1;
}


// The key of a decoded item as a length-prefixed component.
void ItemKey(const uint8_t* data, const ItemInfo* info, uint8_t* key);

// The head of a record to be written under the writing rules: key-only form
// when n is 0, compact form for a one-byte key up to 3F, plain form
// otherwise. Writes the header byte and key bytes (without any long-length
// prefix) and answers their number.
uint8_t EncodeRecordHead(const uint8_t* key, uint16_t n, uint8_t* head);
// The head of a down marker (header C0 + length, then the key bytes).
uint8_t EncodeMarkerHead(const uint8_t* key, uint8_t* head);

// The full encoding of a record with n data bytes under the writing rules
// (long-length prefix and two-byte length above 255). Answers the length;
// `out` must hold 1 + 1 + 63 + 2 + n bytes.
uint16_t EncodeRecord(const uint8_t* key, const uint8_t* data, uint16_t n, uint8_t* out);
// The bytes of that encoding in front of the data: answers their number.
uint16_t EncodeRecordFront(const uint8_t* key, uint16_t n, uint8_t* out);
// Length of that encoding without writing it.
uint16_t RecordLength(const uint8_t* key, uint16_t n);

#ifdef __cplusplus
}
#endif

#endif
