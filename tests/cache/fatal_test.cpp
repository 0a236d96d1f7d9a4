// The fatal-error route: the hook sees the first report only, and the halt
// lasts until it is cleared.
#include <gmock/gmock.h>

#include "cache/cache.h"

namespace {

struct Seen {
  CacheFile* file;
  int32_t reserved;
  int16_t error;
};
std::vector<Seen> gSeen;

void Record(CacheFile* file, int32_t reserved, int16_t error) {
  gSeen.push_back({file, reserved, error});
}

TEST(FatalTest, FirstReportHaltsUntilCleared) {
  gSeen.clear();
  ClearFatalError();
  FatalHooks hooks = {&Record};
  SetFatalHooks(&hooks);
  CacheFile file{};
  EXPECT_EQ(FatalErrorNumber(), 0);
  FatalEngineError(&file, 0, 10199);
  FatalEngineError(nullptr, 0, 10207);
  ASSERT_EQ(gSeen.size(), 1u);
  EXPECT_EQ(gSeen[0].file, &file);
  EXPECT_EQ(gSeen[0].reserved, 0);
  EXPECT_EQ(gSeen[0].error, 10199);
  EXPECT_EQ(FatalErrorNumber(), 10199);

  ClearFatalError();
  SetFatalHooks(nullptr);
  FatalEngineError(nullptr, 0, 10023);  // without a hook: only the halt
  EXPECT_EQ(FatalErrorNumber(), 10023);
  EXPECT_EQ(gSeen.size(), 1u);
  ClearFatalError();
}

}  // namespace
