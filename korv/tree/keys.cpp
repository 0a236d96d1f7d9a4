// Key order, key-path walking and the byte forms of items.
#include "korv/tree/keys.h"

#include <string.h>

const uint8_t kCompactKeyBytes[64] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
    22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43,
    44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63};

int16_t CompareKeys(const uint8_t* a, const uint8_t* b) {
  return CompareKeyBytes(a + 1, a[0], b + 1, b[0]);
}

// The length test runs first, so the two bytes are looked at only when the component has them.
uint8_t IsReservedKey(const uint8_t* component) {
  return component[0] >= 2 && component[1] == 0xFF && component[2] == 0xFF;
}

// The length byte is copied along with the key bytes: 02 01 02 with 01 4D added becomes 04 01 02
// 01 4D. No limit is checked, so the caller must have room for component[0] + 1 more bytes.
void AppendComponent(uint8_t* path, const uint8_t* component) {
  uint32_t length = path[0];
  memcpy(path + 1 + length, component, (size_t)component[0] + 1);
  path[0] = (uint8_t)(length + component[0] + 1);
}

void PrependPath(const uint8_t* src, uint8_t* dst, uint8_t at) {
  uint32_t n = src[0];
  if (n == 0) return;
  // Bytes from `at` to the end of the body: with a body of 4 and `at` 3, two move up. At 5 none
  // do, and src lands at the end.
  uint32_t tail = at <= dst[0] ? dst[0] - at + 1 : 0;
  memmove(dst + at + n, dst + at, tail);
  memcpy(dst + at, src + 1, n);
  dst[0] = (uint8_t)(dst[0] + n);
}

void CopyKeyString(uint8_t* dst, const uint8_t* src) {
  size_t n = (size_t)src[0] + 1;
  // An empty string still copies two bytes, so src must have a readable byte behind its length.
  if (n < 2) n = 2;
  memmove(dst, src, n);
}

void ItemKey(const uint8_t* data, const ItemInfo* info, uint8_t* key) {
  if (info->kind == kKindRecord && (info->header & 0xC0) == kHeaderCompact) {
    key[0] = 1;
    key[1] = info->compactKey;
    return;
  }
  key[0] = info->keyLength;
  // keyOffset is 1-based, data is indexed from 0.
  if (info->keyLength) memcpy(key + 1, data + info->keyOffset - 1, info->keyLength);
}

uint8_t EncodeRecordHead(const uint8_t* key, uint16_t n, uint8_t* head) {
  uint8_t length = key[0] > (uint8_t)kMaxComponentLength ? (uint8_t)kMaxComponentLength : key[0];
  // Tested before the compact form: key 05 without data becomes 81 05, with data the single byte
  // 45.
  if (n == 0) {
    head[0] = (uint8_t)(kHeaderKeyOnly + length);
  } else if (length == 1 && key[1] <= kCompactKeyLimit) {
    head[0] = (uint8_t)(kHeaderCompact + key[1]);
    return 1;
  } else {
    head[0] = (uint8_t)(kHeaderPlain + length);
  }
  memcpy(head + 1, key + 1, length);
  return (uint8_t)(length + 1);
}

uint8_t EncodeMarkerHead(const uint8_t* key, uint8_t* head) {
  // A length of 63 would make the header FF, which readers take as the long-length prefix.
  uint8_t length = key[0] > (uint8_t)kMaxMarkerKeyLength ? (uint8_t)kMaxMarkerKeyLength : key[0];
  head[0] = (uint8_t)(kHeaderMarker + length);
  memcpy(head + 1, key + 1, length);
  return (uint8_t)(length + 1);
}

uint16_t RecordLength(const uint8_t* key, uint16_t n) {
  uint8_t head[kKeyBufferSize];
  uint16_t length = EncodeRecordHead(key, n, head);
  if (n == 0) return length;
  // Prefix, head, two length bytes and data: key 4D with 300 bytes takes 1 + 2 + 2 + 300 = 305.
  if (n > 255) return (uint16_t)(1 + length + 2 + n);
  return (uint16_t)(length + 1 + n);
}

uint16_t EncodeRecordFront(const uint8_t* key, uint16_t n, uint8_t* out) {
  uint16_t o = 0;
  if (n > 255) out[o++] = kLongLengthPrefix;
  o = (uint16_t)(o + EncodeRecordHead(key, n, out + o));
  // Key-only items have no length field, so the head is the whole item.
  if (n == 0) return o;
  if (n > 255) {
    out[o++] = (uint8_t)(n >> 8);
    out[o++] = (uint8_t)n;
  } else {
    out[o++] = (uint8_t)n;
  }
  return o;
}

uint16_t EncodeRecord(const uint8_t* key, const uint8_t* data, uint16_t n, uint8_t* out) {
  uint16_t o = EncodeRecordFront(key, n, out);
  if (n > 0) memcpy(out + o, data, n);
  return (uint16_t)(o + n);
}
