// The runtime image writer over images made by the test: the chunked copy,
// the six marker passes, the field guards, the Horspool search.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "bind/image_writer.h"
#include "tests/bind/image_test_util.h"

namespace {

using imagetest::Bytes;
using imagetest::MakeJob;
using imagetest::TempDir;
using imagetest::ToBytes;
using imagetest::WriteImageFile;

// The placeholders as the carried images hold them.
const Bytes kLibraryName = ToBytes("QBRSRC.DLL");
const Bytes kExtension = ToBytes(".USR");
const Bytes kWideExtension = {'.', 0, 'U', 0, 'S', 0, 'R', 0};
const Bytes kPrimaryField = [] {
  Bytes field = {0x1F};
  for (char c : std::string("UFSS56789ABCDEFGHIJKLMNOPQRSTUV")) field.push_back(static_cast<uint8_t>(c));
  return field;
}();
const Bytes kSolutionField = [] {
  Bytes field = ToBytes("UFSN567890abcdefghijklmnopqrstu");
  field.push_back(0);
  return field;
}();
const Bytes kOptionsField = [] {
  Bytes field(40, 0);
  const uint8_t head[] = {0x27, 0x00, 0x04, 'U', 'F', 'S', 'T'};
  memcpy(field.data(), head, sizeof head);
  field[36] = 0x01;
  field[37] = 0x46;
  return field;
}();

// The images the installed source hands out, by identifier; an empty one is missing.
Bytes gImages[kRuntimeImageCount + 1];

int FindTestImage(void*, int16_t id, const uint8_t** bytes, uint32_t* size) {
  if (id < 1 || id > kRuntimeImageCount || gImages[id].empty()) return 0;
  *bytes = gImages[id].data();
  *size = static_cast<uint32_t>(gImages[id].size());
  return 1;
}

class ImageWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    for (Bytes& image : gImages) image.clear();
    const RuntimeImageSource source = {FindTestImage, nullptr};
    InstallRuntimeImageSource(&source);
  }
  void TearDown() override { InstallRuntimeImageSource(nullptr); }

  // Filler that holds no marker byte sequence.
  static Bytes Filler(size_t size) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>('a' + i % 23);
    return bytes;
  }
  static void Put(Bytes& image, size_t at, const Bytes& what) {
    ASSERT_LE(at + what.size(), image.size());
    memcpy(image.data() + at, what.data(), what.size());
  }
  static void Put(Bytes& image, size_t at, const std::string& what) { Put(image, at, ToBytes(what)); }

  ImageWriteResult Write(int16_t id, const BindJob& job, Bytes* written) {
    return WriteImageFile(dir_.path(), "IMAGE" + std::to_string(id) + ".BIN", id, job, written);
  }

  TempDir dir_;
};

// One of every marker, ".USR" twice; as image 1 and 2 patched, as 3 to 7 copied.
TEST_F(ImageWriter, PatchesImagesOneAndTwoAndCopiesTheOthers) {
  Bytes image = Filler(700);
  Put(image, 10, kLibraryName);
  Put(image, 40, kExtension);
  Put(image, 50, kExtension);  // a second occurrence in the same chunk
  Put(image, 80, kWideExtension);
  Put(image, 100, kPrimaryField);
  Put(image, 200, kSolutionField);
  Put(image, 300, kOptionsField);
  Put(image, 600, kSolutionField);

  const BindJob job = MakeJob("Sales", "Sales.ABC", "ABC", true);
  Bytes patched = image;
  Put(patched, 10, "QB_ABC.DLL");
  Put(patched, 40, ".ABC");
  Put(patched, 50, ".ABC");
  Put(patched, 80, Bytes{'.', 0, 'A', 0, 'B', 0, 'C', 0});
  Put(patched, 100, "\x09Sales.ABC");  // length byte and characters; the rest stays
  Put(patched, 200, Bytes{'S', 'a', 'l', 'e', 's', 0});
  Put(patched, 600, Bytes{'S', 'a', 'l', 'e', 's', 0});
  Put(patched, 300, Bytes(reinterpret_cast<const uint8_t*>(&job.options),
                          reinterpret_cast<const uint8_t*>(&job.options) + 40));
  ASSERT_EQ(patched[300 + 39], 1);  // the kiosk flag, 30 bytes past the marker's end

  for (int16_t id = 1; id <= kRuntimeImageCount; ++id) {
    gImages[id] = image;
    Bytes written;
    EXPECT_EQ(Write(id, job, &written), kImageWritten) << id;
    EXPECT_EQ(written, id <= 2 ? patched : image) << "image " << id;
  }
}

// Markers are looked for inside each 8000-byte chunk only.
TEST_F(ImageWriter, ChunkBoundaries) {
  struct Case {
    size_t size;
    std::vector<size_t> patched;  // offsets of ".USR" that become ".ABC"
    std::vector<size_t> kept;     // offsets of ".USR" split by a chunk boundary
  } cases[] = {
      {8000, {0, 7996}, {}},             // one chunk, marker in its last bytes
      {8001, {7990}, {7997}},            // 8000 + 1: the split marker stays
      {16002, {8000, 15990}, {15998}},   // a marker at the start of the second chunk
      {3, {}, {}},                       // shorter than any pattern
  };
  const BindJob job = MakeJob("Sales", "Sales.ABC", "ABC", false);
  for (const Case& c : cases) {
    Bytes image = Filler(c.size);
    for (size_t at : c.patched) Put(image, at, kExtension);
    for (size_t at : c.kept) Put(image, at, kExtension);
    Bytes expected = image;
    for (size_t at : c.patched) Put(expected, at, ".ABC");
    gImages[2] = image;
    Bytes written;
    EXPECT_EQ(Write(2, job, &written), kImageWritten) << c.size;
    EXPECT_EQ(written, expected) << c.size;
  }
}

TEST_F(ImageWriter, NamesLongerThanTheirFieldsStopAtTheFieldsEnd) {
  Bytes image = Filler(200);
  Put(image, 10, kPrimaryField);
  image[42] = 0xEE;  // first byte after the primary field
  Put(image, 100, kSolutionField);
  image[132] = 0xEE;
  gImages[2] = image;

  const std::string longName(40, 'N');
  const BindJob job = MakeJob(longName, longName + ".ABC", "ABC", false);
  Bytes written;
  EXPECT_EQ(Write(2, job, &written), kImageFieldClipped);
  ASSERT_EQ(written.size(), image.size());
  EXPECT_EQ(written[10], 31);
  EXPECT_EQ(std::string(written.begin() + 11, written.begin() + 42), std::string(31, 'N'));
  EXPECT_EQ(written[42], 0xEE);
  EXPECT_EQ(std::string(written.begin() + 100, written.begin() + 131), std::string(31, 'N'));
  EXPECT_EQ(written[131], 0);
  EXPECT_EQ(written[132], 0xEE);
}

TEST_F(ImageWriter, FieldRunningPastItsChunkIsLeftAlone) {
  // Each pattern lies inside the first chunk, its field does not.
  Bytes image = Filler(9000);
  Put(image, 7930, kSolutionField);  // ends at 7961: patched
  Put(image, 7975, kPrimaryField);   // 32 bytes, to 8006
  gImages[1] = image;
  gImages[2] = Filler(9000);
  Put(gImages[2], 7980, kOptionsField);  // 40 bytes, to 8019
  Bytes expected = image;
  Put(expected, 7930, Bytes{'S', 'a', 'l', 'e', 's', 0});
  const BindJob job = MakeJob("Sales", "Sales.ABC", "ABC", false);

  Bytes written;
  EXPECT_EQ(Write(1, job, &written), kImageFieldPastChunk);
  EXPECT_EQ(written, expected);
  EXPECT_EQ(Write(2, job, &written), kImageFieldPastChunk);
  EXPECT_EQ(written, gImages[2]);
}

// A primary file whose name holds the solution-name marker: the name is
// written into its field, and the solution pass does not take it for a
// placeholder (that would write 32 bytes from inside the name's field).
TEST_F(ImageWriter, MarkersInsideWrittenNamesAreNotPatched) {
  Bytes image = Filler(120);
  Put(image, 0, kPrimaryField);
  Put(image, 60, kSolutionField);
  gImages[2] = image;
  const std::string primary = "UFSN567890.ABC";
  const BindJob job = MakeJob("Sales", primary, "ABC", false);
  Bytes expected = image;
  expected[0] = static_cast<uint8_t>(primary.size());
  Put(expected, 1, primary);
  Put(expected, 60, Bytes{'S', 'a', 'l', 'e', 's', 0});
  Bytes written;
  EXPECT_EQ(Write(2, job, &written), kImageWritten);
  EXPECT_EQ(written, expected);
}

TEST_F(ImageWriter, MissingImageLeavesTheFileEmpty) {
  gImages[3] = Filler(100);
  const BindJob job = MakeJob("Sales", "Sales.ABC", "ABC", false);
  for (int16_t id : {int16_t(0), int16_t(4), int16_t(8)}) {
    Bytes written = {1};
    EXPECT_EQ(Write(id, job, &written), kImageMissing) << id;
    EXPECT_TRUE(written.empty()) << id;
  }
  InstallRuntimeImageSource(nullptr);
#ifndef QB_WIN32
  // No source installed: every image is missing.
  Bytes written = {1};
  EXPECT_EQ(Write(3, job, &written), kImageMissing);
  EXPECT_TRUE(written.empty());
#endif
}

// A handle that takes no writes: the copy stops and says so, for the driver
// to count the runtime file as failed.
TEST_F(ImageWriter, FailedWriteIsReported) {
  gImages[3] = Filler(9000);
  FileSpec spec = imagetest::MakeSpec(dir_.path(), "READONLY.BIN");
  OSCreate(&spec, 6);
  OSHandle handle = kOSNoFile;
  uint8_t flag = 0;
  ASSERT_EQ(OSOpen(&spec, &handle, 1, &flag), 0);  // any mode but 0: read only
  const BindJob job = MakeJob("Sales", "Sales.ABC", "ABC", false);
  EXPECT_EQ(WriteRuntimeImage(3, handle, &job), kImageWriteFailed);
  OSClose(handle);
  EXPECT_TRUE(imagetest::ReadFile(dir_.path() + "READONLY.BIN").empty());
}

TEST(BuildSkipTable, LastOccurrenceOfARepeatedByteDecides) {
  const uint8_t wide[] = {8, '.', 0, 'U', 0, 'S', 0, 'R', 0};
  SkipTable table;
  BuildSkipTable(wide, &table);
  EXPECT_EQ(table.length, 8);
  EXPECT_EQ(memcmp(table.pattern, wide + 1, 8), 0);
  EXPECT_EQ(table.skip[0], 0);  // the last byte, also at positions 1, 3 and 5
  EXPECT_EQ(table.skip['R'], 1);
  EXPECT_EQ(table.skip['S'], 3);
  EXPECT_EQ(table.skip['U'], 5);
  EXPECT_EQ(table.skip['.'], 7);
  EXPECT_EQ(table.skip['x'], 8);

  const uint8_t name[] = {10, 'Q', 'B', 'R', 'S', 'R', 'C', '.', 'D', 'L', 'L'};
  BuildSkipTable(name, &table);
  EXPECT_EQ(table.skip['L'], 0);
  EXPECT_EQ(table.skip['D'], 2);
  EXPECT_EQ(table.skip['R'], 5);
  EXPECT_EQ(table.skip['Q'], 9);
  EXPECT_EQ(table.skip[0xFF], 10);
}

const uint8_t* NaiveFind(const uint8_t* start, const uint8_t* end, const Bytes& pattern) {
  for (const uint8_t* p = start; end - p >= static_cast<ptrdiff_t>(pattern.size()); ++p)
    if (memcmp(p, pattern.data(), pattern.size()) == 0) return p;
  return nullptr;
}

// Random buffers and patterns over small alphabets, so partial matches and
// repeated last bytes are common; ranges include empty and short ones. The
// real markers are searched in noise made of their own bytes.
TEST(FindMarker, AgreesWithANaiveSearch) {
  std::mt19937 random(20261220);
  const std::vector<Bytes> markers = {kLibraryName, kExtension, kWideExtension,
                                      Bytes(kPrimaryField.begin(), kPrimaryField.begin() + 10),
                                      Bytes(kSolutionField.begin(), kSolutionField.begin() + 10),
                                      Bytes(kOptionsField.begin(), kOptionsField.begin() + 10)};
  SkipTable table;
  for (int round = 0; round < 4000; ++round) {
    Bytes pattern;
    Bytes alphabet;
    if (round % 4 == 0) {
      pattern = markers[round / 4 % markers.size()];
      alphabet = pattern;
    } else {
      alphabet.resize(1 + random() % 3);
      for (uint8_t& b : alphabet) b = static_cast<uint8_t>(random());
      pattern.resize(1 + random() % 12);
      for (uint8_t& b : pattern) b = alphabet[random() % alphabet.size()];
    }
    Bytes buffer(random() % 300);
    for (uint8_t& b : buffer) b = alphabet[random() % alphabet.size()];
    if (!buffer.empty() && buffer.size() >= pattern.size() && random() % 2)
      memcpy(buffer.data() + random() % (buffer.size() - pattern.size() + 1), pattern.data(),
             pattern.size());
    const size_t from = buffer.empty() ? 0 : random() % (buffer.size() + 1);
    const size_t to = from + (buffer.size() == from ? 0 : random() % (buffer.size() - from + 1));

    Bytes counted = {static_cast<uint8_t>(pattern.size())};
    counted.insert(counted.end(), pattern.begin(), pattern.end());
    BuildSkipTable(counted.data(), &table);
    const uint8_t* start = buffer.data() + from;
    const uint8_t* end = buffer.data() + to;
    ASSERT_EQ(FindMarker(start, end, &table), NaiveFind(start, end, pattern))
        << "round " << round << ", range " << from << ".." << to;
  }
  // A range whose end lies before its start holds nothing.
  const Bytes text = ToBytes("xx.USRxx");
  const uint8_t pattern[] = {4, '.', 'U', 'S', 'R'};
  BuildSkipTable(pattern, &table);
  EXPECT_EQ(FindMarker(text.data() + 6, text.data() + 2, &table), nullptr);
  EXPECT_EQ(FindMarker(text.data(), text.data() + text.size(), &table), text.data() + 2);
}

}  // namespace

namespace {

// What --images compares: the fields the writer would patch, so one whose
// field crosses a chunk boundary does not count.
TEST(CountImageMarker, CountsOnlyFieldsInsideOneChunk) {
  Bytes image(3 * kImageChunkSize, 'x');
  const Bytes extension = ToBytes(".USR");
  const Bytes options = {0x27, 0x00, 0x04, 'U', 'F', 'S', 'T', 0x00, 0x00, 0x00};
  auto put = [&](size_t at, const Bytes& pattern) { std::copy(pattern.begin(), pattern.end(), image.begin() + at); };
  put(100, extension);
  put(kImageChunkSize - 4, extension);  // ends exactly at the boundary: inside
  put(2 * kImageChunkSize - 2, extension);  // crosses it
  put(500, options);
  put(kImageChunkSize + 7970, options);  // its 40-byte field crosses the boundary
  EXPECT_EQ(CountImageMarker(image.data(), static_cast<uint32_t>(image.size()), 1), 2u);
  EXPECT_EQ(CountImageMarker(image.data(), static_cast<uint32_t>(image.size()), 5), 1u);
  EXPECT_EQ(CountImageMarker(image.data(), static_cast<uint32_t>(image.size()), 0), 0u);
  EXPECT_EQ(CountImageMarker(image.data(), 0, 1), 0u);
  EXPECT_EQ(ImageMarkerPattern(6), nullptr);
  ASSERT_NE(ImageMarkerPattern(1), nullptr);
  EXPECT_EQ(memcmp(ImageMarkerPattern(1), "\x04.USR", 5), 0);
}

}  // namespace
