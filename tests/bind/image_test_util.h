// Helpers of the runtime image tests: a bind job made by hand and one image
// written through the file layer and read back. The scratch folder and
// FileSpec records come from tests/support/scratch_dir.h.
#ifndef QB_TESTS_BIND_IMAGE_TEST_UTIL_H
#define QB_TESTS_BIND_IMAGE_TEST_UTIL_H

#include <string.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bind/image_writer.h"
#include "bind/job.h"
#include "common/byte_order.h"
#include "osfile/osfile.h"
#include "tests/support/scratch_dir.h"

namespace imagetest {

using Bytes = std::vector<uint8_t>;

inline Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The job fields the writer reads. The key bytes are arbitrary: the writer
// copies the block as it is.
inline BindJob MakeJob(const std::string& solution, const std::string& primary,
                       const std::string& extension, bool kiosk) {
  BindJob job;
  memset(&job, 0, sizeof job);
  job.primaryName[0] = static_cast<uint8_t>(primary.size());
  memcpy(job.primaryName + 1, primary.data(), primary.size());
  job.solutionName[0] = static_cast<uint8_t>(solution.size());
  memcpy(job.solutionName + 1, solution.data(), solution.size());
  job.extension[0] = 3;
  memcpy(job.extension + 1, extension.data(), 3);
  job.wideExtension[0] = 8;
  job.wideExtension[1] = '.';
  for (int i = 0; i < 3; ++i) job.wideExtension[3 + 2 * i] = static_cast<uint8_t>(extension[i]);
  OptionsBlock& options = job.options;
  options.length = 39;
  options.keyLength = 6;
  uint32_t check = 6;
  for (int i = 0; i < 6; ++i) {
    options.key[i] = static_cast<uint8_t>(0xC1 + 7 * i);
    check += options.key[i];
  }
  PutBE32(options.checkValue, check);
  options.kiosk = kiosk ? 1 : 0;
  return job;
}

using TempDir = qbtest::ScratchDir;
using qbtest::MakeSpec;

inline Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Creates `name` in `directory`, writes image `id` into it as the driver
// does, and answers the writer's result; the file's bytes go to *written.
inline ImageWriteResult WriteImageFile(const std::string& directory, const std::string& name,
                                       int16_t id, const BindJob& job, Bytes* written) {
  FileSpec spec = MakeSpec(directory, name);
  OSCreate(&spec, 6);
  OSHandle handle = kOSNoFile;
  uint8_t flag = 0;
  // A file that cannot be opened shows as a failed write with nothing written.
  if (OSOpen(&spec, &handle, kOSModeReadWrite, &flag) != 0) {
    if (written) written->clear();
    return kImageWriteFailed;
  }
  ImageWriteResult result = WriteRuntimeImage(id, handle, &job);
  OSClose(handle);
  if (written) *written = ReadFile(directory + name);
  return result;
}

// Every offset at which `pattern` occurs in `bytes`.
inline std::vector<size_t> Occurrences(const Bytes& bytes, const Bytes& pattern) {
  std::vector<size_t> found;
  for (size_t i = 0; i + pattern.size() <= bytes.size(); ++i)
    if (memcmp(bytes.data() + i, pattern.data(), pattern.size()) == 0) found.push_back(i);
  return found;
}

}  // namespace imagetest

#endif
