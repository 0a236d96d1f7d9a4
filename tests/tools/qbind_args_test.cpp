// qbind's command line, key sources, text conversion and proposed defaults.
#include "tools/qbind/qbind_args.h"

#include <stdio.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/scratch_dir.h"

namespace {

// Checks the pieces of qbind that run before a bind, calling each one directly and starting no
// program. Command-line tests go through this helper, which puts a program name at index 0 so that
// cases list only real arguments; it takes the vector by value, so the caller's list stays as it
// was. The key tests follow a key from file text, through the choice of source, to the length
// check. The remaining tests cover typed text and the name and extension proposed from a file
// name. Only the key source test touches the disk, in a scratch folder.
bool Parse(std::vector<const char*> argv, QbindArgs* args, std::string* error) {
  argv.insert(argv.begin(), "qbind");
  return ParseQbindArgs(static_cast<int>(argv.size()), argv.data(), args, error);
}

TEST(QbindArgs, OptionsAndFiles) {
  QbindArgs args;
  std::string error;
  ASSERT_TRUE(Parse({"--name", "Sales", "--ext=abc", "--kiosk", "--primary", "b.qb3",
                     "--key-file", "k.txt", "a.qb3", "b.qb3", "--", "-odd.qb3"},
                    &args, &error))
      << error;
  EXPECT_TRUE(args.haveName);
  EXPECT_EQ(args.name, "Sales");
  EXPECT_EQ(args.extension, "abc");
  EXPECT_TRUE(args.kiosk);
  EXPECT_EQ(args.primary, "b.qb3");
  EXPECT_EQ(args.keyFile, "k.txt");
  // The first "b.qb3" is the value of --primary and "k.txt" that of --key-file, so neither counts
  // as a file. After "--" even a name with a leading dash is one.
  EXPECT_EQ(args.files, (std::vector<std::string>{"a.qb3", "b.qb3", "-odd.qb3"}));

  ASSERT_TRUE(Parse({"--dry-run", "--report", "out.json", "--images", "img", "a.qb3"}, &args, &error)) << error;
  EXPECT_TRUE(args.dryRun);
  EXPECT_TRUE(args.haveReport);
  EXPECT_EQ(args.report, "out.json");
  EXPECT_TRUE(args.haveImages);
  EXPECT_EQ(args.images, "img");

  // 16 and 16384 are the two ends of the accepted range; the refused cases below try 15 and 16385.
  for (const auto& c : std::vector<std::pair<const char*, unsigned>>{{"16", 16}, {"16384", 16384}, {"32", 32}}) {
    ASSERT_TRUE(Parse({"--cache-kb", c.first, "a.qb3"}, &args, &error)) << error;
    EXPECT_EQ(args.cacheKilobytes, c.second);
  }
  ASSERT_TRUE(Parse({"--cache-kb=4096", "a.qb3"}, &args, &error)) << error;
  EXPECT_EQ(args.cacheKilobytes, 4096u);

  // The same args object has been through every parse above, so these checks hold only if parsing
  // resets fields left by an earlier command line.
  ASSERT_TRUE(Parse({"a.qb3"}, &args, &error));
  EXPECT_FALSE(args.haveName || args.haveExtension || args.havePrimary || args.haveKeyFile ||
               args.kiosk || args.dryRun || args.haveReport || args.haveImages || args.haveCacheKilobytes);
  EXPECT_EQ(args.cacheKilobytes, 0u);
  // Help is the exception to the rule that at least one file must be named.
  ASSERT_TRUE(Parse({"--help"}, &args, &error));
  EXPECT_TRUE(args.help);
}

TEST(QbindArgs, RefusedCommandLines) {
  const std::vector<std::vector<const char*>> cases = {
      {},                          // no file
      {"--kiosk"},                 // still no file
      {"--name"},                  // value missing
      {"a", "--report"},
      {"a", "--images"},
      {"--ext", "USR", "--ext", "ABC", "a"},
      {"--frobnicate", "a"},
      {"--key", "s3cr3t!", "a"},   // never a key on the command line
      {"--key=s3cr3t!", "a"},
      {"--cache-kb", "15", "a"},   // below the cache's least
      {"--cache-kb", "16385", "a"},
      {"--cache-kb", "99999999999", "a"},
      {"--cache-kb", "32k", "a"},
      {"--cache-kb=", "a"},
      {"a", "--cache-kb"},
  };
  for (const auto& c : cases) {
    QbindArgs args;
    std::string error;
    EXPECT_FALSE(Parse(c, &args, &error)) << (c.empty() ? "(empty)" : c[0]);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(error.find("s3cr3t"), std::string::npos) << "the key is echoed: " << error;
  }
}

TEST(QbindArgs, KeyFileText) {
  // One closing LF or CR LF is dropped and spaces are kept as part of the key. A second line end,
  // or a CR without its LF, is refused.
  const struct {
    const char* text;
    bool ok;
    const char* key;
  } cases[] = {
      {"907142", true, "907142"},       {"907142\n", true, "907142"},
      {"907142\r\n", true, "907142"},   {"  spaced key  \n", true, "  spaced key  "},
      {"9071\n42", false, ""},          {"907142\n\n", false, ""},
      {"907142\r", false, ""},
  };
  for (const auto& c : cases) {
    std::string key, error;
    EXPECT_EQ(KeyFromFileText(c.text, &key, &error), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(key, c.key);
    }
  }
  std::string key, error;
  // The literal is split because "\042" would be read as one octal escape. The length 7 (4 + 1 +
  // 2) carries the text past the NUL, where a plain C string would end.
  EXPECT_FALSE(KeyFromFileText(std::string("9071\0" "42", 7), &key, &error));
}

TEST(QbindArgs, KeySourcesInOrder) {
  qbtest::ScratchDir dir;
  qbtest::WriteAll(dir / "key.txt", "fromfile\n");
  QbindArgs args;
  std::string key, error;
  args.haveKeyFile = true;
  args.keyFile = dir / "key.txt";
  ASSERT_TRUE(ReadBindingKey(args, "fromenv", false, &key, &error)) << error;
  EXPECT_EQ(key, "fromfile");
  args.keyFile = dir / "no_such_key.txt";
  // A key file that was named but cannot be read is an error; the environment's key does not step
  // in for it.
  EXPECT_FALSE(ReadBindingKey(args, "fromenv", false, &key, &error));

  args = QbindArgs();
  ASSERT_TRUE(ReadBindingKey(args, "fromenv", false, &key, &error));
  EXPECT_EQ(key, "fromenv");
  EXPECT_FALSE(ReadBindingKey(args, nullptr, false, &key, &error));  // no default key
  EXPECT_NE(error.find("QBIND_KEY"), std::string::npos);
}

TEST(QbindArgs, KeyLength) {
  // Lengths 6 to 31 are accepted, so 5 and 32 are the nearest refusals.
  EXPECT_FALSE(BindingKeyLengthOk("90714"));
  EXPECT_TRUE(BindingKeyLengthOk("907142"));
  EXPECT_TRUE(BindingKeyLengthOk(std::string(31, 'k')));
  EXPECT_FALSE(BindingKeyLengthOk(std::string(32, 'k')));
}

#ifdef QB_POSIX
TEST(QbindArgs, TypedTextBecomesWindowsAnsi) {
  std::string ansi;
  ASSERT_TRUE(ToWindowsText("Caf\xC3\xA9 \xE2\x82\xAC", &ansi));  // "Café €"
  EXPECT_EQ(ansi, "Caf\xE9 \x80");
  EXPECT_FALSE(ToWindowsText("\xE2\x89\xA0", &ansi));  // not-equal sign: no ANSI form
  EXPECT_FALSE(ToWindowsText("bad \xC3", &ansi));      // cut UTF-8
}
#endif

TEST(QbindArgs, ProposedNameAndExtension) {
  // The name ends at the first dot and the extension is all that follows: "a.b.qb3" gives "a" and
  // "b.qb3". Only a bare qb3, in either letter case, or no extension at all becomes USR. Length is
  // not judged here, so "text" is proposed as it stands.
  const struct {
    const char* file;
    const char* name;
    const char* extension;
  } cases[] = {
      {"Sales.qb3", "Sales Solution", "USR"},   {"Sales.QB3", "Sales Solution", "USR"},
      {"Orders.dat", "Orders Solution", "dat"}, {"Report.text", "Report Solution", "text"},
      {"a.b.qb3", "a Solution", "b.qb3"},       {"Inventory", "Inventory Solution", "USR"},
  };
  for (const auto& c : cases) {
    std::string name, extension;
    ProposeSolution(c.file, &name, &extension);
    EXPECT_EQ(name, c.name) << c.file;
    EXPECT_EQ(extension, c.extension) << c.file;
  }
}

}  // namespace
