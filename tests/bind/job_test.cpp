// The bind job: the renaming rule, the job's fields built from list entries,
// and the options block's bytes.
#include "bind/job.h"

#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bind/key_seed.h"

namespace {

// Always 256 bytes, zero-filled, so the result can also serve as an output buffer for the longest
// counted string. `text` may have at most 255 characters, as the length has one byte.
std::vector<uint8_t> Pascal(const std::string& text) {
  std::vector<uint8_t> out(256, 0);
  out[0] = static_cast<uint8_t>(text.size());
  memcpy(out.data() + 1, text.data(), text.size());
  return out;
}

// Takes the length from the first byte and needs no terminator.
std::string Text(const uint8_t* pascal) {
  return std::string(reinterpret_cast<const char*>(pascal + 1), pascal[0]);
}

const std::vector<uint8_t> kUSR = Pascal("USR");

// `needs` and `renamed` are separate answers: "Sales.usr" needs no new extension, yet
// WithNewExtension still turns it into "Sales.USR".
struct RenameCase {
  const char* name;
  bool needs;
  const char* renamed;  // WithNewExtension with USR
};

TEST(RenamingRule, NeedsAndWithNewExtension) {
  // The cases fix the rule: a name needs the extension when one to three characters follow its
  // last dot and differ from USR, ignoring case. WithNewExtension replaces up to three characters
  // after the last dot, so "Budget." becomes "Budget.USR", but appends to a longer ending or to a
  // name without a dot: "Report.text.USR".
  const RenameCase cases[] = {
      {"Sales.qb3", true, "Sales.USR"},  {"Notes.db", true, "Notes.USR"},
      {"a.b.c", true, "a.b.USR"},        {"x.u", true, "x.USR"},
      {"Sales.usr", false, "Sales.USR"}, {"Sales.USR", false, "Sales.USR"},
      {"Budget.", false, "Budget.USR"},  {"Inventory", false, "Inventory.USR"},
      {"Report.text", false, "Report.text.USR"}, {".qb", true, ".USR"},
      {"Sales.us", true, "Sales.USR"},   {"Sales.usrx", false, "Sales.usrx.USR"},
  };
  for (const RenameCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> name = Pascal(c.name);
    EXPECT_EQ(NeedsNewExtension(name.data(), kUSR.data()) != 0, c.needs);
    uint8_t out[256];
    ASSERT_TRUE(WithNewExtension(name.data(), kUSR.data(), out));
    EXPECT_EQ(Text(out), c.renamed);
  }
}

TEST(RenamingRule, NewNameThatWouldExceed255BytesIsRefused) {
  std::vector<uint8_t> name = Pascal(std::string(252, 'n') + ".x");  // 254 bytes -> 256
  uint8_t out[256];
  // The need is judged without regard to length, so a caller must also check the result of
  // WithNewExtension.
  EXPECT_TRUE(NeedsNewExtension(name.data(), kUSR.data()));
  EXPECT_FALSE(WithNewExtension(name.data(), kUSR.data(), out));
  // A refusal leaves an empty counted string in the output, not a partial name.
  EXPECT_EQ(out[0], 0);
  name = Pascal(std::string(251, 'n') + ".x");  // 253 -> 255 fits
  ASSERT_TRUE(WithNewExtension(name.data(), kUSR.data(), out));
  EXPECT_EQ(out[0], 255);
}

TEST(RenamingRule, InPlace) {
  std::vector<uint8_t> name = Pascal("Sales.qb3");
  // Source and destination are the same buffer; it must have room for the longer result when the
  // new extension adds characters.
  ASSERT_TRUE(WithNewExtension(name.data(), kUSR.data(), name.data()));
  EXPECT_EQ(Text(name.data()), "Sales.USR");
}

// Builds a job and frees it at scope end, after refused builds too. The entry strings are gone
// once construction is over, so the tests read the job without its input.
struct Job {
  BindJob job;
  BindJobResult result;
  Job(std::vector<std::string> entries, int selected, const char* name, const char* ext,
      const char* key, int kiosk) {
    std::vector<const char*> texts;
    for (const std::string& e : entries) texts.push_back(e.c_str());
    result = BuildBindJob(texts.data(), static_cast<int>(texts.size()), selected, name, ext, key,
                          kiosk, &job);
  }
  ~Job() { FreeBindJob(&job); }
};

TEST(BuildBindJob, FilesInListOrderWithMacRomanNamesAndFolders) {
  // An entry is a name, a tab and the full path ending in that name. The directory is what
  // precedes the name, separator included, and is empty when path and name are equal.
  Job j({"Sales.qb3\tC:\\Data\\Sales.qb3", "Caf\xE9.qb3\t\\\\srv\\share\\Caf\xE9.qb3",
         "Inventory\tInventory"},
        1, "Sales Solution", "USR", "907142", 0);
  ASSERT_EQ(j.result, kBindJobOk);
  ASSERT_EQ(j.job.fileCount, 3);
  EXPECT_EQ(Text(j.job.files[0].name), "Sales.qb3");
  EXPECT_STREQ(j.job.files[0].directory, "C:\\Data\\");
  EXPECT_EQ(Text(j.job.files[1].name), "Caf\x8E.qb3");  // e-acute in Mac Roman
  EXPECT_STREQ(j.job.files[1].directory, "\\\\srv\\share\\");
  EXPECT_EQ(Text(j.job.files[2].name), "Inventory");
  EXPECT_STREQ(j.job.files[2].directory, "");
  // The primary name stays ANSI and takes the new extension.
  EXPECT_EQ(j.job.primaryIndex, 1);
  // The selected file keeps ".qb3" in the file list; only primaryName gets the new extension.
  EXPECT_EQ(Text(j.job.primaryName), "Caf\xE9.USR");
  EXPECT_EQ(Text(j.job.solutionName), "Sales Solution");
  EXPECT_EQ(j.job.solutionName[1 + 14], 0);
}

TEST(BuildBindJob, ExtensionForms) {
  // The literal is split because B and C are hex digits and would otherwise be read as part of the
  // \xC4 escape.
  Job j({"Sales.qb3\t/d/Sales.qb3"}, 0, "S", "\xC4" "BC", "907142", 0);
  ASSERT_EQ(j.result, kBindJobOk);
  const uint8_t ansi[] = {3, 0xC4, 'B', 'C'};
  const uint8_t mac[] = {3, 0x80, 'B', 'C', 0};
  // The count 8 is in bytes: a dot and three characters of two bytes each, low byte first.
  const uint8_t wide[] = {8, '.', 0, 0xC4, 0, 'B', 0, 'C', 0};
  EXPECT_EQ(memcmp(j.job.extension, ansi, sizeof ansi), 0);
  EXPECT_EQ(memcmp(j.job.macExtension, mac, sizeof mac), 0);
  EXPECT_EQ(memcmp(j.job.wideExtension, wide, sizeof wide), 0);
  EXPECT_EQ(Text(j.job.primaryName), "Sales.\xC4" "BC");
}

TEST(BuildBindJob, PrimaryKeepsItsNameUnlessItNeedsTheExtension) {
  // Unlike WithNewExtension alone, the job leaves a name untouched when the rule sees no need, so
  // "Sales.usr" keeps its lower case and "Budget." its bare dot.
  const char* cases[][2] = {{"Sales.usr", "Sales.usr"}, {"Budget.", "Budget."},
                            {"Inventory", "Inventory"}, {"Notes.db", "Notes.USR"}};
  for (auto& c : cases) {
    Job j({std::string(c[0]) + "\t/d/" + c[0]}, 0, "S", "USR", "907142", 0);
    ASSERT_EQ(j.result, kBindJobOk);
    EXPECT_EQ(Text(j.job.primaryName), c[1]);
  }
}

TEST(BuildBindJob, OptionsBlockOfSixCharacterKey) {
  for (int kiosk : {0, 1}) {
    Job j({"Sales.qb3\t/d/Sales.qb3"}, 0, "Sales Solution", "USR", "907142", kiosk);
    ASSERT_EQ(j.result, kBindJobOk);
    // Each key byte is XORed with the scrambled byte before it, the first with the seed: '9' is
    // 0x39 ^ 0xA5 = 0x9C, then '0' is 0x30 ^ 0x9C = 0xAC. Key bytes start at offset 3, and the
    // unused ones up to offset 33 must be zero.
    uint8_t expected[40] = {39, 0, 6, 0x9c, 0xac, 0x9b, 0xaa, 0x9e, 0xac};
    // check value 6 + sum of the scrambled bytes = 989 = 0x3DD, big-endian
    expected[34] = 0, expected[35] = 0, expected[36] = 0x03, expected[37] = 0xDD;
    expected[39] = static_cast<uint8_t>(kiosk);
    EXPECT_EQ(memcmp(&j.job.options, expected, 40), 0);
  }
  EXPECT_EQ(QB_KEY_SCRAMBLE_SEED, 0xA5u);  // shared with the runtime images
}

TEST(BuildBindJob, KeyIsConvertedToMacRomanBeforeScrambling) {
  Job j({"Sales.qb3\t/d/Sales.qb3"}, 0, "S", "USR", "k\xE9y\xA4" "123", 0);
  ASSERT_EQ(j.result, kBindJobOk);
  // The accented e is 0xE9 in ANSI but 0x8E in Mac Roman, and 0x8E ^ 0xCE gives the 0x40 here;
  // scrambling the ANSI byte would give 0x27 and change all bytes after it. The check value is 7 +
  // 1199 = 1206 = 0x4B6.
  const uint8_t key[] = {7, 0xce, 0x40, 0x39, 0xe2, 0xd3, 0xe1, 0xd2};
  EXPECT_EQ(memcmp(&j.job.options.keyLength, key, sizeof key), 0);
  EXPECT_EQ(OptionsCheckValue(&j.job.options), 0x4B6u);
  const uint8_t check[] = {0, 0, 0x04, 0xB6};
  EXPECT_EQ(memcmp(j.job.options.checkValue, check, 4), 0);
}

TEST(BuildBindJob, LongKeyAndNameAreCutToTheirFields) {
  std::string key(40, 'k');
  std::string name(40, 'N');
  Job j({"Sales.qb3\t/d/Sales.qb3"}, 0, name.c_str(), "USR", key.c_str(), 0);
  ASSERT_EQ(j.result, kBindJobOk);
  EXPECT_EQ(j.job.options.keyLength, 31);
  EXPECT_EQ(Text(j.job.solutionName), std::string(31, 'N'));
  EXPECT_EQ(j.job.solutionName[32], 0);
  // Two bytes are enough: 31 key bytes of at most 255 plus the length 31 make 7936 at most.
  EXPECT_EQ(j.job.options.checkValue[3] + 256 * j.job.options.checkValue[2],
            static_cast<int>(OptionsCheckValue(&j.job.options)));
}

TEST(BuildBindJob, PrimaryNameMustFitTheRuntimeField) {
  std::string fits = std::string(27, 'p') + ".qb3";   // 31 characters as Sales.USR form
  std::string over = std::string(28, 'p') + ".qb3";
  Job ok({fits + "\t/d/" + fits}, 0, "S", "USR", "907142", 0);
  EXPECT_EQ(ok.result, kBindJobOk);
  Job refused({"a.qb3\t/d/a.qb3", over + "\t/d/" + over}, 1, "S", "USR", "907142", 0);
  EXPECT_EQ(refused.result, kBindJobPrimaryNameTooLong);
  // The first entry was valid, but a refused job still hands out no file list.
  EXPECT_EQ(refused.job.files, nullptr);
  // Only the primary file's field is limited.
  Job other({"a.qb3\t/d/a.qb3", over + "\t/d/" + over}, 0, "S", "USR", "907142", 0);
  EXPECT_EQ(other.result, kBindJobOk);
}

TEST(BuildBindJob, RefusesInputTheJobCannotHold) {
  struct Case {
    std::vector<std::string> entries;
    int selected;
    const char* name;
    const char* ext;
    BindJobResult result;
  };
  const std::string longFolder = "/" + std::string(259, 'd') + "/";
  const std::string longName(256, 'n');
  // The bad entries are, in order: no tab, a path that does not end in the name, a path shorter
  // than the name, an empty name, a folder of 261 characters and a name of 256. The extension must
  // have exactly three characters, and an empty list counts as a bad entry although the selection
  // is out of range too.
  const Case cases[] = {
      {{"Sales.qb3 /d/Sales.qb3"}, 0, "S", "USR", kBindJobBadEntry},
      {{"Sales.qb3\t/d/Other.qb3"}, 0, "S", "USR", kBindJobBadEntry},
      {{"Sales.qb3\tqb3"}, 0, "S", "USR", kBindJobBadEntry},
      {{"\t/d/"}, 0, "S", "USR", kBindJobBadEntry},
      {{"a\t" + longFolder + "a"}, 0, "S", "USR", kBindJobBadEntry},
      {{longName + "\t/" + longName}, 0, "S", "USR", kBindJobBadEntry},
      {{"a\t/a"}, 1, "S", "USR", kBindJobBadSelection},
      {{"a\t/a"}, -1, "S", "USR", kBindJobBadSelection},
      {{"a\t/a"}, 0, "", "USR", kBindJobBadName},
      {{"a\t/a"}, 0, "S", "US", kBindJobBadExtension},
      {{"a\t/a"}, 0, "S", "USRX", kBindJobBadExtension},
      {{"a\t/a"}, 0, "../S", "USR", kBindJobBadName},
      {{"a\t/a"}, 0, "C:S", "USR", kBindJobBadName},
      {{"a\t/a"}, 0, "S", "U\\R", kBindJobBadExtension},
      {{"a\t/a"}, 0, "S", "U/R", kBindJobBadExtension},
      {{}, 0, "S", "USR", kBindJobBadEntry},
  };
  for (const Case& c : cases) {
    // Shortened so that the very long names do not flood the output; the empty list has no first
    // entry to show.
    SCOPED_TRACE(c.entries.empty() ? "(none)" : c.entries[0].substr(0, 40));
    Job j(c.entries, c.selected, c.name, c.ext, "907142", 0);
    EXPECT_EQ(j.result, c.result);
    EXPECT_EQ(j.job.files, nullptr);
  }
}

}  // namespace
