/*
 * Checks the conversion of length-prefixed text to a 32-bit number: a helper builds the counted
 * buffer, makes the call and checks that the returned and the stored number agree, and a table
 * then compares the result.
 */
#include <gtest/gtest.h>

#include "osfile/osfile.h"

namespace {

int32_t Convert(const char* text) {
  uint8_t buffer[256];
  size_t length = 0;
  while (text[length]) ++length;
  // The count is one byte, so text must not exceed 255 characters.
  buffer[0] = static_cast<uint8_t>(length);
  for (size_t i = 0; i < length; ++i) buffer[1 + i] = static_cast<uint8_t>(text[i]);
  int32_t number = 12345;
  int32_t result = OSStringToNum(buffer, &number);
  EXPECT_EQ(result, number);
  return result;
}

TEST(OSStringToNum, ConvertsLeadingDecimalNumber) {
  struct Case {
    const char* text;
    int32_t expected;
  } cases[] = {
      {"42", 42},
      {"-7", -7},
      {"", 0},
      {"  +19x", 19},
      {"abc", 0},
      {"0000000000000429", 42},  // only the first 15 characters count
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"99999999999", INT32_MAX},
      {"-99999999999", INT32_MIN},  // out of range: the limit
  };
  for (const Case& c : cases) EXPECT_EQ(Convert(c.text), c.expected) << c.text;
}

}  // namespace
