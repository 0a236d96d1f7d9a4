// Database files: the bytes of a new file, recognition and the format-2
// fallback, open modes, closing with cursors, and the halt after a fatal error.
#include <gmock/gmock.h>

#include "osfile/osfile_faults.h"
#include "tests/korv/korv_fixture.h"

#ifdef QB_POSIX
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace qbkorv {
namespace {

using ::testing::ElementsAre;
using qbcache::BlockImage;
using qbcache::BlockOnDisk;

const std::string kFiller = "All work and no play makes Jack a dull boy. ";

Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The preamble as the format lays it out, built another way: the filler by
// position, then the fixed fields.
Bytes ExpectedPreamble() {
  Bytes p(2048);
  // The sentence is 44 characters long with its closing space. It breaks off after 24 bytes and
  // starts over: byte 23 is the k of "makes", byte 24 is A again, and so is byte 68.
  for (size_t i = 0; i < p.size(); i++) p[i] = kFiller[i < 24 ? i : (i - 24) % 44];
  // Format 2 has 512-byte blocks with a 10-byte header of two-byte fields: here level 1, previous
  // 0, next 2, first record 1, data length 5. The five data bytes hold child block 2 in two bytes.
  Bytes root = {0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00, 0x05,
                0x00, 0x02, 0x00, 0x02, 0xC0};
  // The length 0x1D is 29: 3 + 13 + 4 + 7 + 2 data bytes, or 39 with the header.
  Bytes leaf = Cat({{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x1D, 0x00, 0x0E, 0x00},
                    Str("KORV2016AUG95"),
                    {0xC1, 0x02, 0x48, 0x07},
                    Str("Ziv 3.0"),
                    {0xC0, 0xC0}});
  EXPECT_EQ(leaf.size(), 39u);
  std::copy(root.begin(), root.end(), p.begin());
  std::copy(leaf.begin(), leaf.end(), p.begin() + 512);
  return p;
}

// The arguments are level, previous block, next block, first record and data. Child block 2 takes
// four bytes in this format, so the item begins 00 04 where the format-2 root has 00 02. In block
// 1 the previous field is the head of the free chain.
const Bytes kNewRoot = BlockImage(1, 0, 2, 1, {0x00, 0x04, 0x00, 0x00, 0x00, 0x02, 0xC0});
const Bytes kNewLeaf = BlockImage(0, 0, 0, 1, Cat({{0x00, 0x0E, 0x00}, Str("KORV3016AUG95"), {0xC0}}));

class OpenTest : public EngineTest {
 protected:
  // A new database file's bytes, created and closed through the engine.
  Bytes NewFileBytes() {
    int16_t id = NewId();
    FileRec file{};
    // EXPECT and not ASSERT: a failing ASSERT returns without a value, which a function returning
    // Bytes cannot do.
    EXPECT_EQ(LocalCreate(id, Spec("template"), &file), 0);
    LocalFreeId(id);
    return Disk("template");
  }
};

// A new file is whole on disk when the create answers: the first change,
// and its journal, begin from a database.
TEST_F(OpenTest, NewFileIsByteExactWhenCreatedAndAfterClose) {
  Put("db", Bytes(10000, 0x5A));  // an existing file is replaced
  int16_t id = NewId();
  FileRec file{};
  ASSERT_EQ(LocalCreate(id, Spec("db"), &file), 0);
  EXPECT_EQ(file.cache.flags, 0);  // blocks 1 and 2 written and synced
  EXPECT_NE(file.cache.handle, kOSNoFile);

  Bytes before = Disk("db");
  ASSERT_EQ(before.size(), 4096u);
  Bytes preamble(before.begin(), before.begin() + 2048);
  Bytes expected = ExpectedPreamble();
  // The notice field: 38 printable characters and two zero bytes.
  for (int i = 986; i < 986 + 38; i++) {
    EXPECT_TRUE(preamble[i] >= 0x20 && preamble[i] < 0x7F) << i;
    // The notice text is not pinned down: each byte is copied into the expected image after its
    // printable check, so the comparison below still covers the rest of the preamble.
    expected[i] = preamble[i];
  }
  expected[1024] = expected[1025] = 0;
  EXPECT_EQ(preamble, expected);
  EXPECT_EQ(BlockOnDisk(before, 1), kNewRoot);
  EXPECT_EQ(BlockOnDisk(before, 2), kNewLeaf);

  PtrSlot* slot = SlotFor(id);
  EXPECT_EQ(slot->state, kSlotOpenFile);
  EXPECT_EQ(slot->file, &file);
  EXPECT_EQ(file.cursorChain, id);
  // The new identifier is already positioned: its base is the root, block 1, and its current place
  // is the first record of the leaf, block 2.
  EXPECT_EQ(slot->baseBlock, 1);
  EXPECT_EQ(slot->currentBlock, 2);
  EXPECT_EQ(slot->currentOffset, 1);
  EXPECT_EQ(slot->nextOffset, 1);

  LocalClose(id);
  Bytes after = Disk("db");
  ASSERT_EQ(after.size(), 4096u);
  EXPECT_EQ(Bytes(after.begin(), after.begin() + 2048), preamble);
  EXPECT_EQ(BlockOnDisk(after, 1), kNewRoot);
  EXPECT_EQ(BlockOnDisk(after, 2), kNewLeaf);
  EXPECT_EQ(SlotFor(id)->state, kSlotAllocated);
  EXPECT_TRUE(Fatal().empty());
}

TEST_F(OpenTest, RecognitionAndTheFormatTwoFallback) {
  Bytes good = NewFileBytes();
  // Copies the first length bytes of the good file and overwrites some at offset at. The patch
  // must lie within length, as std::copy does not grow the vector.
  auto with = [&](size_t at, std::initializer_list<uint8_t> bytes, size_t length = 4096) {
    Bytes b(good.begin(), good.begin() + static_cast<long>(length));
    std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<long>(at));
    return b;
  };
  // Blocks of 1024 bytes follow the 2048-byte preamble. The version digit comes after block 2's
  // 14-byte header, three lead bytes and "KORV": 3072 + 14 + 7 = 3093.
  const size_t block1 = 2048, block2 = 3072, digit = block2 + 14 + 7;
  Bytes oldFile(good.begin(), good.begin() + 2048);  // the preamble is a format-2 database
  struct Case {
    const char* what;
    Bytes bytes;
    uint8_t mode;
    int16_t result;
    bool format2;
  };
  // In mode 0 a file that fails the block checks gives -1. The other modes then try the preamble
  // as format 2, and the flag stays set even if that fails too. A version digit above the format's
  // own gives -2, and digit 4 causes no fallback. Data length 1011 is one more than the 1024 - 14
  // = 1010 bytes a block can hold, and 1023 bytes is one short of two 512-byte blocks.
  std::vector<Case> cases = {
      {"new file, read/write", good, 0, 0, false},
      {"new file, read-only", good, 1, 0, false},
      {"4095 bytes, read/write", Bytes(good.begin(), good.end() - 1), 0, -1, false},
      {"4095 bytes, read-only", Bytes(good.begin(), good.end() - 1), 1, 0, true},
      {"version digit 4, read-only", with(digit, {'4'}), 1, -2, false},
      {"version digit 2", with(digit, {'2'}), 0, 0, false},
      {"block 1 dataLength 1011, read/write", with(block1 + 12, {0x03, 0xF3}), 0, -1, false},
      {"block 1 dataLength 1011, read-only", with(block1 + 12, {0x03, 0xF3}), 'w', 0, true},
      {"block 1 firstRecord 2", with(block1 + 10, {0x00, 0x02}), 0, -1, false},
      {"block 1 a leaf", with(block1, {0x00, 0x00}), 0, -1, false},
      {"block 2 not KORV", with(block2 + 14 + 3, {'K', 'O', 'R', 'X'}), 0, -1, false},
      {"block 2 an index", with(block2, {0x00, 0x01}), 2, 0, true},
      {"format 2, read-only", oldFile, 1, 0, true},
      {"format 2, read/write", oldFile, 0, -1, false},
      {"format 2 with digit 3", with(512 + 10 + 7, {'3'}, 2048), 1, -2, true},
      {"1023 bytes, read-only", Bytes(oldFile.begin(), oldFile.begin() + 1023), 1, -1, true},
      {"empty, read-only", Bytes{}, 1, -1, true},
  };
  cases.push_back({"no such file", {}, 1, OSErrNotFound, false});
  uint32_t serial = 0;
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = "case" + std::to_string(index++);
    bool exists = c.result != OSErrNotFound;
    if (exists) Put(name, c.bytes);
    int16_t id = NewId();
    FileRec file{};
    int16_t result = LocalOpen(id, Spec(name), &file, c.mode);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ((file.cache.flags & kFileFormat2) != 0, c.format2);
    // A failed open leaves the read-only flag set even when mode 0 was asked for.
    EXPECT_EQ((file.cache.flags & kFileReadOnly) != 0, c.mode != 0 || result != 0);
    EXPECT_GT(file.openSerial, serial);
    serial = file.openSerial;
    if (result != 0) {
      EXPECT_EQ(file.cache.handle, kOSNoFile);
      EXPECT_EQ(SlotFor(id)->file, nullptr);
      EXPECT_EQ(SlotFor(id)->state, kSlotAllocated);
      // A buffer left behind would keep a pointer to file.cache, which goes out of scope at the
      // end of this pass.
      for (BlockBuffer* b = gCache.lruHead; b; b = b->next) EXPECT_NE(b->file, &file.cache);
    }
    LocalFreeId(id);
    if (exists) {
      EXPECT_EQ(Disk(name), c.bytes);  // nothing written
    }
  }
  EXPECT_TRUE(Fatal().empty());
}

TEST_F(OpenTest, FormatTwoViewReadsConvertedBlocks) {
  Bytes good = NewFileBytes();
  Put("old", Bytes(good.begin(), good.begin() + 2048));
  int16_t id = NewId();
  FileRec file{};
  ASSERT_EQ(LocalOpen(id, Spec("old"), &file, 1), 0);
  ASSERT_NE(file.cache.flags & kFileFormat2, 0);
  // The stored two-byte child number arrives widened to four, so the root's data grows from 5
  // bytes to 7. The leaf holds no child number and keeps its 29 bytes, version digit 2 included.
  BlockBuffer* root = GetBlock(&file, 1);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->level, 1);
  EXPECT_EQ(root->nextBlock, 2);
  EXPECT_EQ(Bytes(root->data, root->data + root->dataLength),
            Bytes({0x00, 0x04, 0x00, 0x00, 0x00, 0x02, 0xC0}));
  BlockBuffer* leaf = GetBlock(&file, 2);
  ASSERT_NE(leaf, nullptr);
  EXPECT_EQ(leaf->dataLength, 29);
  EXPECT_EQ(leaf->data[7], '2');
  EXPECT_EQ(Bytes(leaf->data + 20, leaf->data + 27), Str("Ziv 3.0"));
  LocalFreeId(id);
}

TEST_F(OpenTest, SharedReadOnlyOpenWritesNothing) {
  Bytes good = NewFileBytes();
  Put("db", good);
  int16_t id = NewId();
  FileRec file{};
  ASSERT_EQ(LocalOpen(id, Spec("db"), &file, 'w'), 0);
  EXPECT_EQ(file.cache.flags, kFileReadOnly);
  BlockBuffer* leaf = GetBlock(&file, 2);
  leaf->data[5] = 'X';
  // The change stays in memory: marking a block of a read-only file does not make the file dirty,
  // so the close leaves the disk as it was.
  MarkBlockDirty(leaf);
  EXPECT_EQ(file.cache.flags & kFileDirty, 0);
  LocalClose(id);
  EXPECT_EQ(Disk("db"), good);
  LocalFreeId(id);
}

TEST_F(OpenTest, ClosingCutsEveryCursorLooseAndWritesTheBlocks) {
  int16_t id = NewId();
  FileRec file{};
  ASSERT_EQ(LocalCreate(id, Spec("db"), &file), 0);
  int16_t cursors[3];
  for (int16_t& c : cursors) {
    c = NewId();
    AttachOpenSlot(c, &file, kSlotCursor);
  }
  LocalClose(cursors[1]);  // only that cursor leaves the chain
  std::vector<int16_t> chain;
  // Each attached slot goes to the head of the chain, so the walk runs from the newest cursor to
  // the file's own identifier and ends at 0.
  for (int16_t at = file.cursorChain; at != 0; at = SlotFor(at)->nextId) chain.push_back(at);
  EXPECT_THAT(chain, ElementsAre(cursors[2], cursors[0], id));
  EXPECT_NE(file.cache.handle, kOSNoFile);

  LocalClose(cursors[1]);  // again: nothing to do
  BlockBuffer* leaf = GetBlock(&file, 2);
  leaf->data[3] = 'k';
  MarkBlockDirty(leaf);
  LocalClose(id);
  for (int16_t s : {id, cursors[0], cursors[1], cursors[2]}) {
    EXPECT_EQ(SlotFor(s)->state, kSlotAllocated) << s;
    EXPECT_EQ(SlotFor(s)->file, nullptr) << s;
  }
  EXPECT_EQ(file.cursorChain, 0);
  EXPECT_EQ(file.cache.handle, kOSNoFile);
  // Offset 14 + 3 skips the block header and the lead bytes, landing on the K of "KORV" that was
  // changed in the buffer. The close wrote the dirty leaf before dropping it from the cache.
  EXPECT_EQ(BlockOnDisk(Disk("db"), 2)[14 + 3], 'k');
  EXPECT_EQ(FindCachedBlock(&file, 2), nullptr);
}

// Callers may hand in a record that holds anything: create and open set up
// every field the engine keeps in it.
TEST_F(OpenTest, CreateAndOpenSetUpAFileRecordWhateverItHeld) {
  int16_t id = NewId();
  FileRec file;
  memset(&file, 0xA5, sizeof file);
  ASSERT_EQ(LocalCreate(id, Spec("db"), &file), 0);
  EXPECT_EQ(file.trackedScans, nullptr);
  EXPECT_EQ(file.cursorChain, id);
  LocalClose(id);
  // Filled again so that the open is tested by itself and not on fields the create left behind.
  memset(&file, 0xA5, sizeof file);
  ASSERT_EQ(LocalOpen(id, Spec("db"), &file, 0), 0);
  EXPECT_EQ(file.trackedScans, nullptr);
  EXPECT_EQ(file.cache.flags, 0);
  EXPECT_EQ(file.cursorChain, id);
  LocalClose(id);
}

TEST_F(OpenTest, DisposeWritesAndClosesOpenFiles) {
  int16_t id = NewId();
  FileRec file{};
  ASSERT_EQ(LocalCreate(id, Spec("db"), &file), 0);
  // Disposal has to run while file is in scope, because the slot and the cached blocks point into
  // it.
  DisposeKORV();
  EXPECT_EQ(file.cache.handle, kOSNoFile);
  EXPECT_EQ(BlockOnDisk(Disk("db"), 2), kNewLeaf);
  EXPECT_EQ(gCache.lruHead, nullptr);
  ASSERT_TRUE(InitKORV(kKorvIdCount));  // for the fixture's own disposal
}

TEST_F(OpenTest, CreateInAMissingDirectoryFailsCleanly) {
  FileSpec spec = dir_.Spec("db");
  std::string missing = dir_ / "nowhere/";
#ifdef QB_WIN32
  missing.back() = '\\';
#endif
  memcpy(spec.directory, missing.c_str(), missing.size() + 1);
  int16_t id = NewId();
  FileRec file{};
  EXPECT_NE(LocalCreate(id, &spec, &file), 0);
  EXPECT_EQ(file.cache.handle, kOSNoFile);
  EXPECT_NE(file.cache.flags & kFileReadOnly, 0);
  EXPECT_EQ(SlotFor(id)->state, kSlotAllocated);
  EXPECT_EQ(gCache.lruHead, nullptr);
  EXPECT_TRUE(Fatal().empty());
}

#ifdef QB_POSIX
// Files limited to 3000 bytes: no block can be added.
class NoGrowth {
 public:
  NoGrowth() {
    getrlimit(RLIMIT_FSIZE, &saved_);
    // By default SIGXFSZ ends the process. Ignored, it lets a write past the limit fail with an
    // error the engine can report, so this must come before the limit is set. Only the soft limit
    // is lowered, which lets the destructor raise it again.
    oldHandler_ = signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = saved_;
    limit.rlim_cur = 3000;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~NoGrowth() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, oldHandler_);
  }

 private:
  struct rlimit saved_;
  void (*oldHandler_)(int);
};

// A create that cannot replace what has the name leaves it in place: only a
// file the create made is removed again.
TEST_F(OpenTest, CreateThatCannotReplaceKeepsWhatWasThere) {
  ASSERT_EQ(mkfifo((dir_ / "pipe").c_str(), 0644), 0);
  std::vector<std::string> names = {"pipe"};
  if (geteuid() != 0) {  // root may write a write-protected file
    Put("kept", Bytes(100, 0x5A));
    ASSERT_EQ(chmod((dir_ / "kept").c_str(), 0444), 0);
    names.push_back("kept");
  }
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    int16_t id = NewId();
    FileRec file{};
    EXPECT_EQ(LocalCreate(id, Spec(name), &file), OSErrCreate);
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(dir_ / name)));
    LocalFreeId(id);
  }
  EXPECT_TRUE(Fatal().empty());
}

TEST_F(OpenTest, FilesThatCannotGrow) {
  Bytes good = NewFileBytes();
  Put("db", good);
  int16_t id = NewId();
  FileRec file{};
  ASSERT_EQ(LocalOpen(id, Spec("db"), &file, 0), 0);
  {
    // At 3000 bytes the new file's preamble fits but block 1, which ends at 3072, does not. The
    // open file already has 4096 bytes and a third block would need 5120. The limit covers the
    // whole process, so this scope ends before the checks and the close below.
    NoGrowth limit;
    int16_t fresh = NewId();
    FileRec created{};
    EXPECT_EQ(LocalCreate(fresh, Spec("new"), &created), kKorvNoRoom);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "new"));  // a failed create leaves no file
    EXPECT_EQ(created.cache.handle, kOSNoFile);
    EXPECT_EQ(AllocBlock(&file, nullptr), nullptr);
  }
  // The refused allocation left the root's next field at 2, and running out of room is an ordinary
  // failure, not a fatal error.
  EXPECT_EQ(GetBlock(&file, 1)->nextBlock, 2);
  LocalClose(id);
  EXPECT_EQ(Disk("db"), good);
  EXPECT_TRUE(Fatal().empty());
}
#endif

// The caller's FileRec may hold old bytes, the room to grow a file had
// before among them: an open or create knows nothing of the room, so the
// first growth check asks the file layer (here a full disk).
TEST_F(OpenTest, OpenAndCreateKnowNothingOfTheRoomToGrow) {
  Put("db", NewFileBytes());
  for (bool create : {false, true}) {
    SCOPED_TRACE(create ? "create" : "open");
    int16_t id = NewId();
    FileRec file;
    // Bytes of 0x7F read as a large positive number, so leftover room taken at its word would
    // answer that the file can grow.
    memset(&file, 0x7F, sizeof file);
    ASSERT_EQ(create ? LocalCreate(id, Spec("new"), &file) : LocalOpen(id, Spec("db"), &file, 0), 0);
    OSFaults faults{};
    // The limit applies to this handle alone and equals the file's present size, 4 * 1024 = 4096,
    // so any growth is refused. A refusal count above 0 shows that the file layer was really
    // asked. The layer counts through this pointer, so the faults are taken out before the
    // variable goes out of scope.
    faults.handle = file.cache.handle;
    faults.limit[kOSFaultSetEOF] = 4 * kBlockSize;
    OSSetFaults(&faults);
    EXPECT_FALSE(FileHasRoom(&file.cache, 2, 3));
    OSSetFaults(nullptr);
    EXPECT_GT(faults.refused[kOSFaultSetEOF], 0u);
    LocalClose(id);
    LocalFreeId(id);
  }
  EXPECT_TRUE(Fatal().empty());
}

TEST_F(OpenTest, DamagedLinksHaltTheEngineWithoutWriting) {
  Bytes bad = NewFileBytes();
  // Bytes 2 to 5 of block 1 are its previous field. The file has only blocks 1 and 2, yet the open
  // succeeds because it does not follow the chain; AllocBlock does, and raises the fatal error.
  PutBE32(&bad[2048 + 2], 99);  // free-chain head past the end of the file
  Put("db", bad);
  int16_t id = NewId();
  FileRec file{};
  ASSERT_EQ(LocalOpen(id, Spec("db"), &file, 0), 0);
  BlockBuffer* leaf = GetBlock(&file, 2);
  // The leaf is made dirty before the halt, so the unchanged disk bytes at the end show that close
  // and disposal did not write it.
  leaf->data[3] = 'k';
  MarkBlockDirty(leaf);
  EXPECT_EQ(AllocBlock(&file, nullptr), nullptr);
  EXPECT_THAT(Fatal(), ElementsAre(kFatalReadFailed));

  // Halted: no open, no identifier, nothing written on close or disposal.
  FileRec other{};
  int16_t spare = NewId();
  EXPECT_EQ(spare, 0);
  EXPECT_EQ(LocalOpen(id, Spec("db"), &other, 0), kKorvNotDatabase);  // id is open, not allocated
  // Closing still releases the handle and the slot after a halt. With the identifier merely
  // allocated again, the next open gets past the slot check and is refused because of the halt.
  LocalClose(id);
  EXPECT_EQ(file.cache.handle, kOSNoFile);
  EXPECT_EQ(LocalOpen(id, Spec("db"), &other, 1), kKorvErrHalted);
  EXPECT_EQ(LocalCreate(id, Spec("new"), &other), kKorvErrHalted);
  DisposeKORV();
  EXPECT_EQ(Disk("db"), bad);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "new"));
  // The calls refused after the halt add no reports of their own.
  EXPECT_EQ(Fatal().size(), 1u);
  ASSERT_TRUE(InitKORV(kKorvIdCount));
}

}  // namespace
}  // namespace qbkorv
