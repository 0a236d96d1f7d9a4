// Replays every case of the fuzz corpus (tests/korv/fuzz_corpus): sound files
// and the damaged files the fuzzer found, each with its operations. Each case
// must end without a fault, a crash or a sanitizer report, on the fatal path
// or without one.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/korv/fuzz_case.h"
#include "tests/support/scratch_dir.h"

namespace {

std::string CorpusDirectory() {
  std::string directory = QB_FUZZ_CORPUS;
#ifdef QB_WIN32
  if (!directory.empty() && directory[0] == '/') directory = "Z:" + directory;  // Wine's root drive
#endif
  return directory;
}

TEST(FuzzCorpus, EveryCaseEndsWithoutAFault) {
  std::vector<std::filesystem::path> cases;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(CorpusDirectory(), error))
    if (entry.is_regular_file()) cases.push_back(entry.path());
  ASSERT_FALSE(error) << CorpusDirectory() << ": " << error.message();
  ASSERT_FALSE(cases.empty());
  std::sort(cases.begin(), cases.end());
  qbtest::ScratchDir dir;
  for (const auto& path : cases) {
    SCOPED_TRACE(path.filename().string());
    std::string bytes = qbtest::ReadAll(path.string());
    qbfuzz::FuzzOutcome outcome = qbfuzz::RunFuzzCase(
        reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), dir.Spec("case.db"));
    EXPECT_FALSE(outcome.fault) << outcome.what;
  }
}

}  // namespace
