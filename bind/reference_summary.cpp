// The arithmetic of a reference entry's summary record: record tags, the
// check sum and item list, and the summary value's bytes.
#include <string.h>

#include "bind/references.h"

namespace {

void PutBigEndian32(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value >> 24);
  out[1] = static_cast<uint8_t>(value >> 16);
  out[2] = static_cast<uint8_t>(value >> 8);
  out[3] = static_cast<uint8_t>(value);
}

uint32_t BigEndian32(const uint8_t* in) {
  return (static_cast<uint32_t>(in[0]) << 24) | (static_cast<uint32_t>(in[1]) << 16) |
         (static_cast<uint32_t>(in[2]) << 8) | in[3];
}

}  // namespace

extern "C" {

const uint8_t kReferenceTablePath[5] = {4, 1, 0x20, 1, 0x05};
const uint8_t kReferenceIndexPath[5] = {4, 1, 0x20, 1, 0x01};

void SummaryStart(ReferenceSummary* summary) { memset(summary, 0, sizeof *summary); }

uint32_t ReferenceTag(const uint8_t* key) {
  // key: path length, component length, component bytes.
  if (key[0] < 1 || key[1] == 0) return 0;
  // A four-byte component is the tag itself: key {5, 4, 'N', 'A', 'M', 'E'} gives 0x4E414D45,
  // while {2, 1, 0x01} falls through to give 1.
  if (key[1] == 4) return BigEndian32(key + 2);
  return key[2];
}

// With length 0 the value is not touched, so null is allowed; NoteWritten passes null for an empty
// value.
uint32_t SummaryByteSum(const uint8_t* value, uint32_t length) {
  uint32_t sum = 0;
  for (uint32_t k = 0; k < length; ++k) sum += value[k];
  return sum;
}

void SummaryAdd(ReferenceSummary* summary, const uint8_t* key, const uint8_t* value,
                uint32_t length) {
  SummaryAddSummed(summary, key, length, SummaryByteSum(value, length));
}

void SummaryAddSummed(ReferenceSummary* summary, const uint8_t* key, uint32_t length, uint32_t byteSum) {
  // Summed before the limit is checked, so records past the last item slot still count. A value of
  // bytes 1, 2, 3 adds 3 + 6 = 9.
  summary->sum += length + byteSum;
  if (summary->count < kSummaryMaxItems) {
    uint8_t* item = summary->items + summary->count * kSummaryItemSize;
    PutBigEndian32(item, ReferenceTag(key));
    PutBigEndian32(item + 4, length);
  }
  // Sticks at the maximum: a count wrapped to 0 would pass the limit test again and overwrite the
  // first items.
  if (summary->count != UINT32_MAX) ++summary->count;
}

uint8_t SummaryEncode(const ReferenceSummary* summary, const uint8_t* old, uint8_t* out) {
  // 29 items take 17 + 29 * 8 = 249 bytes, which fits the buffer and the length byte; 30 would
  // need 257.
  if (summary->count > kSummaryMaxItems) return 0;
  uint8_t value[255];
  memset(value, 0, sizeof value);
  // Offsets 0 and 5..14 keep what was read; a shorter value gives zeros.
  size_t kept = old[0] < kSummaryCountOffset ? old[0] : static_cast<size_t>(kSummaryCountOffset);
  // This also copies the old sum at offsets 1..4, which the next step overwrites.
  memcpy(value, old + 1, kept);
  PutBigEndian32(value + kSummarySumOffset, summary->sum);
  value[kSummaryCountOffset] = static_cast<uint8_t>(summary->count >> 8);
  value[kSummaryCountOffset + 1] = static_cast<uint8_t>(summary->count);
  uint32_t items = summary->count * kSummaryItemSize;
  memcpy(value + kSummaryHeaderSize, summary->items, items);
  out[0] = static_cast<uint8_t>(kSummaryHeaderSize + items);
  // By now old has been read completely, so out may be the same buffer.
  memcpy(out + 1, value, out[0]);
  return 1;
}

uint32_t SummaryStoredSum(const uint8_t* summary) {
  // A stored sum of 0 looks the same to the caller as a value too short.
  if (summary[0] < kSummarySumOffset + 4) return 0;
  return BigEndian32(summary + 1 + kSummarySumOffset);
}

uint16_t SummaryStoredCount(const uint8_t* summary) {
  if (summary[0] < kSummaryCountOffset + 2) return 0;
  return static_cast<uint16_t>((summary[1 + kSummaryCountOffset] << 8) |
                               summary[2 + kSummaryCountOffset]);
}

}  // extern "C"
