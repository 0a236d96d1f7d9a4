// The fatal-error route: the hook sees the first report only, in the record
// its host installed with it, and the halt lasts until it is cleared.
#include <gmock/gmock.h>

#include "cache/cache.h"

namespace {

struct Seen {
  CacheFile* file;
  int32_t reserved;
  int16_t error;
};

void Record(void* context, CacheFile* file, int32_t reserved, int16_t error) {
  static_cast<std::vector<Seen>*>(context)->push_back({file, reserved, error});
}

TEST(FatalTest, FirstReportHaltsUntilCleared) {
  std::vector<Seen> seen;
  ClearFatalError();
  FatalHooks hooks = {&Record, &seen};
  SetFatalHooks(&hooks);
  CacheFile file{};
  EXPECT_EQ(FatalErrorNumber(), 0);
  FatalEngineError(&file, 0, 10199);
  FatalEngineError(nullptr, 0, 10207);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].file, &file);
  EXPECT_EQ(seen[0].reserved, 0);
  EXPECT_EQ(seen[0].error, 10199);
  EXPECT_EQ(FatalErrorNumber(), 10199);

  ClearFatalError();
  SetFatalHooks(nullptr);
  FatalEngineError(nullptr, 0, 10023);  // without a hook: only the halt
  EXPECT_EQ(FatalErrorNumber(), 10023);
  EXPECT_EQ(seen.size(), 1u);
  ClearFatalError();
}

}  // namespace
