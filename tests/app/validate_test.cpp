// The name and extension checks that need no platform registration.
#include <gtest/gtest.h>

#include <string>

#include "app/validate.h"

namespace {

// SanitizeSolutionName edits its argument in place, so it gets a writable copy; snprintf cuts any
// name longer than kSolutionNameMax before the call.
std::string Sanitized(const char* name, int shortNames) {
  char buffer[kSolutionNameMax + 1];
  snprintf(buffer, sizeof buffer, "%s", name);
  SanitizeSolutionName(buffer, shortNames);
  return buffer;
}

// With shortNames set, spaces are replaced too and the result is cut to eight characters: "x:y
// z/123456" gives "x_y_z_12".
TEST(SanitizeSolutionName, ReplacesCharactersFileNamesCannotHold) {
  struct Case {
    const char* name;
    int shortNames;
    const char* expected;
  } cases[] = {
      {"Sales/Orders: 1996?", 0, "Sales_Orders_ 1996_"},
      {"a\"b*c,d/e:f;g=h?i[j\\k]l", 0, "a_b_c_d_e_f_g_h_i_j_k_l"},
      {"Less<More>Pipe|", 0, "Less<More>Pipe|"},  // left as typed
      {"Tab\there\nnew\x1b[0m\x7f", 0, "Tab_here_new__0m_"},
      {"Sales Solution", 0, "Sales Solution"},
      {"", 0, ""},
      {"Sales Solution", 1, "Sales_So"},
      {"A B", 1, "A_B"},
      {"12345678", 1, "12345678"},
      {"x:y z/123456", 1, "x_y_z_12"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Sanitized(c.name, c.shortNames), c.expected) << c.name << " short=" << c.shortNames;
  }
}

TEST(SanitizeSolutionName, TakesTheLongestName) {
  std::string name(kSolutionNameMax, 'n');
  // The bad character sits in the last position before the terminator, so a scan that stops one
  // short fails here.
  name[kSolutionNameMax - 1] = '?';
  std::string expected = name;
  expected[kSolutionNameMax - 1] = '_';
  EXPECT_EQ(Sanitized(name.c_str(), 0), expected);
}

TEST(IsExtensionTaken, RefusesTheReservedListInItsOwnLetterCase) {
  for (const char* ext : {"EXE", "COM", "BAT", "DLL", "INI", "QB3", "NET", "IMP", "FLT", "MSP", "USP"}) {
    EXPECT_TRUE(IsExtensionReserved(ext)) << ext;
    EXPECT_TRUE(IsExtensionTaken(ext, 0)) << ext;
    EXPECT_TRUE(IsExtensionTaken(ext, 1)) << ext;
  }
  // Only the reserved list is asked here, since IsExtensionTaken also looks at registrations and
  // can refuse "exe" on Windows.
  for (const char* ext : {"exe", "Qb3", "USR", "EX", "EXEC", ""}) {
    EXPECT_FALSE(IsExtensionReserved(ext)) << ext;
  }
}

TEST(IsExtensionTaken, RefusesCharactersThatChangeWhatAPathNames) {
  // Literals such as "\x01" "AB" are split because a hex escape would otherwise take the following
  // A and B as digits.
  for (const char* ext : {"A\\B", "A/B", "A:B", "A*B", "A?B", "A\"B", "A<B", "A>B", "A|B", "A\tB",
                          "\x01" "AB", "AB\x1f", "A\x7f" "B", "a.b", "AB.", ".AB"}) {
    EXPECT_TRUE(ExtensionHasBadCharacter(ext)) << ext;
    EXPECT_TRUE(IsExtensionTaken(ext, 0)) << ext;
  }
  // The byte 0xE9 is -23 in a signed char, so a signed test for control characters would wrongly
  // refuse it.
  for (const char* ext : {"USR", "A B", "\xe9t\xe9", "1-2"}) {
    EXPECT_FALSE(ExtensionHasBadCharacter(ext)) << ext;
  }
}

}  // namespace
