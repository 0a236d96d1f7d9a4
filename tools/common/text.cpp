// Mac Roman and hexadecimal text for the tools' output.
#include "tools/common/text.h"

#include <stdio.h>

#include "osfile/osfile_internal.h"

std::string MacRomanAsUtf8(const std::string& text) {
  std::string shown;
  for (unsigned char c : text) {
    char out[8];
    size_t length = 0;
    // Control bytes never reach the converter, and a byte it refuses is escaped too: 0x0A becomes
    // %0A.
    if (c < 0x20 || c == 0x7F || !MacRomanToUtf8(&c, 1, out, &length, sizeof out)) {
      snprintf(out, sizeof out, "%%%02X", c);
      shown += out;
    } else {
      shown.append(out, length);
    }
  }
  return shown;
}

std::string HexBytes(const std::string& bytes) {
  std::string hex = "0x";
  // Unsigned, since a negative char would widen 0xE9 to FFFFFFE9, which the buffer cuts to FF.
  for (unsigned char c : bytes) {
    char two[3];
    snprintf(two, sizeof two, "%02X", c);
    hex += two;
  }
  return hex;
}
