// Text the command-line tools show of what database files hold: Mac Roman
// strings as UTF-8, and bytes in hexadecimal.
#ifndef QB_TOOLS_COMMON_TEXT_H
#define QB_TOOLS_COMMON_TEXT_H

#include <string>

// A Mac Roman string as UTF-8; control characters and DEL as %XX.
std::string MacRomanAsUtf8(const std::string& text);
// Bytes as "0x" followed by two upper-case hexadecimal digits each.
std::string HexBytes(const std::string& bytes);

#endif
