// Linux: extensions registered by other applications, read from a globs2
// fixture of the shared MIME database.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "app/validate.h"

namespace {

std::string Fixture() {
  const char* root = getenv("QB_SOURCE_DIR");
  return std::string(root != nullptr ? root : ".") + "/tests/app/fixtures/globs2";
}

TEST(MimeGlobs, ClaimsExtensionsOfOtherTypes) {
  const std::string globs = Fixture();
  struct Case {
    const char* ext;
    int claimed;
  } cases[] = {
      {"exe", 1}, {"EXE", 1}, {"Exe", 1},  // globs compare without case...
      {"C", 1},   {"c", 0},                // ...unless marked "cs"
      {"DA1", 1}, {"dax", 1}, {"DB1", 0},  // classes and ?
      {"abc", 0}, {"ABC", 0},              // the runtime's own registration
      {"usr", 1},                          // the runtime's and also another type's
      {"OLD", 1},                          // a line in the older "type:glob" form
      {"ZZZ", 0}, {"tar", 0}, {"REA", 0},  // not an extension glob of its own
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsExtensionInMimeGlobs(c.ext, globs.c_str()), c.claimed) << c.ext;
  }
  EXPECT_EQ(IsExtensionInMimeGlobs("exe", "/nonexistent/globs2"), 0);
}

TEST(MimeGlobs, IsExtensionTakenReadsTheFileNamedByTheEnvironment) {
  const std::string globs = Fixture();
  setenv("QB_MIME_GLOBS", globs.c_str(), 1);
  EXPECT_TRUE(IsExtensionTaken("exe", 0));
  EXPECT_TRUE(IsExtensionTaken("EXE", 0));  // reserved in any case
  EXPECT_FALSE(IsExtensionTaken("ABC", 0));
  EXPECT_FALSE(IsExtensionTaken("QQQ", 0));
  setenv("QB_MIME_GLOBS", "/nonexistent/globs2", 1);
  EXPECT_FALSE(IsExtensionTaken("exe", 0));
  unsetenv("QB_MIME_GLOBS");
}

}  // namespace
