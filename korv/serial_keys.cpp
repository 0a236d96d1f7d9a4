// Serial keys: the one-component key paths that number the chunks of a large
// value. The component holds a counter in a prefix-length form: the leading
// one bits of the first byte count the bytes that follow it, the bits after
// them and the zero bit, then the following bytes, big-endian, are the value.
//
//   length  first byte  values
//     1     0xxxxxxx    0 .. 127
//     2     10xxxxxx    128 .. 16383          (from 80 80)
//     3     110xxxxx    16384 .. 2^21 - 1     (from C0 40 00)
//     n     n-1 ones    ... up to lead byte FE (eight bytes)
//
// Compared bytewise the keys sort in the order of their values, after the
// header key 00 and before the total key FF.
#include "korv/korv.h"

// Lead byte of the form with `length` bytes: 0x80 for two, 0xC0 for three, ...
static uint8_t LeadOf(uint8_t length) { return (uint8_t)(0xFF00u >> (length - 1)); }

void LocalIncSerNum(uint8_t* key, int16_t n) {
  if (key[0] == 0 || key[1] == 0) {  // an empty path (an empty component ends one)
    key[0] = 2;
    key[1] = 1;
    key[2] = 0;
  }
  uint8_t length = key[1];
  uint8_t* bytes = key + 2;
  unsigned carry = (uint8_t)n;
  for (int i = length - 1; i >= 0 && carry; --i) {
    unsigned sum = bytes[i] + carry;
    bytes[i] = (uint8_t)sum;
    carry = sum >> 8;
  }
  // A one-byte counter has no lead bits, so a large step can carry out of it;
  // the carry is the high byte of the two-byte form. Longer forms carry at
  // most one into their lead byte, which the lengthening below absorbs.
  if (length == 1 && carry) {
    bytes[1] = bytes[0];
    bytes[0] = (uint8_t)(0x80 | carry);
    key[1] = 2;
    key[0] = (uint8_t)(key[0] + 1);
    return;
  }
  if (length >= 8) return;  // the longest form
  uint8_t next = LeadOf((uint8_t)(length + 1));
  if (bytes[0] < next) return;
  // The counter has outgrown its form: one byte more, the old lead bits off
  // the byte that was first, the next form's lead byte in front.
  for (int i = length; i > 0; --i) bytes[i] = bytes[i - 1];
  bytes[1] = (uint8_t)(bytes[1] & ~LeadOf(length));
  bytes[0] = next;
  key[1] = (uint8_t)(length + 1);
  key[0] = (uint8_t)(key[0] + 1);
}
