// The backend-independent half of the file layer: number parsing.
#include "osfile/osfile.h"

extern "C" int32_t OSStringToNum(const uint8_t* text, int32_t* number) {
  char digits[16];
  unsigned length = text[0] > 15 ? 15 : text[0];
  for (unsigned i = 0; i < length; ++i) digits[i] = static_cast<char>(text[1 + i]);
  digits[length] = 0;
  const char* p = digits;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  uint32_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) value = value * 10u + static_cast<uint32_t>(*p - '0');
  int32_t result = static_cast<int32_t>(negative ? 0u - value : value);
  *number = result;
  return result;
}
