// Random runs of large values and copies against a model: values of 0 bytes
// to 64 KB written in both forms and read with skips, deletions, and
// LocalMakeCopy within one file and between two, every level compared with
// the model as the run goes.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "tests/korv/big_fixture.h"

namespace qbbig {
namespace {

// Each operation is applied to the engine and mirrored in model_, a tree of Node values per file,
// so a wrong result shows as a difference between the two. Index 0 is the fixture's file and index
// 1 a second one made in SetUp; ids_ and model_ share that index. RandomKey picks the target, Find
// and Erase change the model, and ValueOf tells what a read should return. Check then compares
// whole dumps, which needs the model updated after each successful call and left alone after a
// refused one.
class BigCopyRandomTest : public BigTest, public ::testing::WithParamInterface<uint32_t> {
 public:
  void SetUp() override {
    BigTest::SetUp();
    ids_[0] = id_;
    ids_[1] = NewId();
    otherSpec_ = dir_.Spec("other.db");
    memset(&otherFile_, 0, sizeof otherFile_);
    ASSERT_EQ(LocalCreate(ids_[1], &otherSpec_, &otherFile_), 0);
    for (int f = 0; f < 2; f++) {
      LocalFreeId(EmptyLevel(ids_[f], {{'M'}}));
      model_[f].level = true;
    }
  }

  // Keys of values: a..f at the level, x..z inside sub-level g.
  Path RandomKey() {
    // Values 0 to 5 give a to f and 6 to 8 give x to z under g: 7 becomes the path g, y.
    int k = static_cast<int>(random_() % 9);
    if (k < 6) return {{static_cast<uint8_t>('a' + k)}};
    return {{'g'}, {static_cast<uint8_t>('x' + k - 6)}};
  }
  // With create set, missing nodes are added along the path; otherwise a missing component gives
  // null and the model stays as it was.
  Node* Find(int f, const Path& key, bool create) {
    Node* n = &model_[f];
    for (size_t i = 0; i + 1 < key.size(); i++) {
      if (!n->items.count(key[i]) && !create) return nullptr;
      n = &n->items[key[i]];
      n->level = true;
    }
    if (!n->items.count(key.back()) && !create) return nullptr;
    return &n->items[key.back()];
  }
  void Erase(int f, const Path& key) {
    Node* n = &model_[f];
    if (key.size() == 2) {
      if (!n->items.count(key[0])) return;
      n = &n->items[key[0]];
    }
    // Removing the last key of g leaves g itself in the model as an empty level.
    n->items.erase(key.back());
  }
  // The value a node holds: a record's data, or a level's chunks when it
  // has exactly the chunked form (else it holds no value).
  static bool ValueOf(const Node& n, Bytes* value) {
    value->clear();
    if (!n.level) {
      *value = n.data;
      return true;
    }
    uint8_t serial[64] = {0};
    for (const auto& [key, item] : n.items) {
      if (item.level) return false;
      if (key == Bytes{0xFF}) break;
      // The serial buffer holds the key's length at index 1 and its bytes from index 2. It
      // advances in step with the map's key order, so the first key must be 01.
      LocalIncSerNum(serial, 1);
      if (key != Bytes(serial + 2, serial + 2 + serial[1])) return false;
      value->insert(value->end(), item.data.begin(), item.data.end());
    }
    // Only the total record is compared, and it depends on the value's length alone. Chunk sizes
    // may differ from those of path length 2, because a copied value can keep the sizes of its
    // source path.
    return n.items.count({0xFF}) && ChunkedForm(*value, 2).items[{0xFF}] == n.items.at({0xFF});
  }
  static bool Encloses(const Path& a, const Path& b) {
    return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin());
  }
  // A cursor on level M of file f.
  int16_t Level(int f) {
    int16_t c = NewId();
    EXPECT_TRUE(LocalGetPtr(ids_[f], KeyOf({{'M'}}), c));
    return c;
  }
  // The ranges are 0 to 11, 300 to 499 (both sides of the 366-byte record limit), 900 to 3899
  // (several chunks) and 0 to 65536.
  size_t RandomLength() {
    switch (random_() % 4) {
      case 0: return random_() % 12;
      case 1: return 300 + random_() % 200;
      case 2: return 900 + random_() % 3000;
      default: return random_() % 65537;
    }
  }
  void Check(const char* when) {
    for (int f = 0; f < 2; f++) {
      ASSERT_EQ(Dump(ids_[f], {{'M'}}), model_[f]) << when << ", file " << f;
    }
    char message[512];
    // The dump shows contents only; the tree check covers the structure of both files.
    ASSERT_EQ(TreeCheck(&file_, message, sizeof message), TreeResult::kOk) << message;
    ASSERT_EQ(TreeCheck(&otherFile_, message, sizeof message), TreeResult::kOk) << message;
  }

  std::mt19937 random_;
  int16_t ids_[2] = {0, 0};
  Node model_[2];
  FileSpec otherSpec_;
  FileRec otherFile_;
};

TEST_P(BigCopyRandomTest, LargeValuesAndCopiesFollowTheModel) {
  // Every choice draws from this one generator, so an added or removed draw changes all operations
  // after it.
  random_.seed(GetParam());
  for (int op = 0; op < 400; op++) {
    int f = static_cast<int>(random_() % 2);
    Path key = RandomKey();
    int16_t level = Level(f);
    switch (random_() % 6) {
      case 0:
      case 1: {  // write
        Bytes value = qbtree::Fill(RandomLength(), static_cast<uint8_t>(random_()));
        bool chunk = random_() % 2;
        BigPut(level, key, value, chunk);
        // Each component adds a length byte and one key byte: 2 for a, 4 for g, x. The longer path
        // lowers the first chunks' limit from 494 to 492 bytes.
        int pathLength = key.size() == 1 ? 2 : 4;
        *Find(f, key, true) = value.size() <= 366 && !chunk ? Record(value) : ChunkedForm(value, pathLength);
        break;
      }
      case 2: {  // read
        int16_t skip = static_cast<int16_t>(random_() % 3 == 0 ? random_() % 2000 : 0);
        BigRead r = BigGet(level, key, skip);
        Node* n = Find(f, key, false);
        Bytes value;
        bool holds = n && ValueOf(*n, &value);
        ASSERT_EQ(r.ok, holds) << "op " << op;
        if (holds) {
          // A skip beyond the end is clamped, so 1500 on a 10-byte value expects a successful,
          // empty read.
          value.erase(value.begin(), value.begin() + std::min<size_t>(skip, value.size()));
          ASSERT_EQ(r.value, value) << "op " << op << " skip " << skip;
          ASSERT_EQ(r.totalFound, n->level) << "op " << op;
        }
        break;
      }
      case 3: {  // delete
        LocalDelete(level, KeyOf(key));
        Erase(f, key);
        break;
      }
      default: {  // copy, sometimes from the sub-level g, sometimes into the other file
        int g = static_cast<int>(random_() % 2);
        Path source = random_() % 5 == 0 ? Path{{'g'}} : RandomKey();
        int16_t from = Level(g);
        uint8_t flag = static_cast<uint8_t>(random_() % 2);
        Node* n = Find(g, source, false);
        // Copying g to g, x within one file must be refused, as must a level onto itself. A plain
        // record onto itself is no overlap and answers 1.
        bool overlap = g == f && n && n->level && (Encloses(source, key) || Encloses(key, source));
        Node copy = n ? *n : Record({});
        uint8_t done = LocalMakeCopy(from, KeyOf(source), level, KeyOf(key), flag);
        ASSERT_EQ(done, overlap ? 0 : 1) << "op " << op;
        if (!overlap) {
          // A missing source still answers 1: with the flag set the destination goes, with it
          // clear an empty record is left there.
          if (n) {
            *Find(f, key, true) = copy;
          } else if (flag) {
            Erase(f, key);
          } else {
            *Find(f, key, true) = Record({});
          }
        }
        LocalFreeId(from);
        break;
      }
    }
    LocalFreeId(level);
    // Runs after operations 24, 49 and so on up to 399.
    if (op % 25 == 24) Check("during the run");
  }
  Check("at the end");
  EXPECT_TRUE(Fatal().empty());
}

INSTANTIATE_TEST_SUITE_P(Seeds, BigCopyRandomTest, ::testing::Values(1u, 2u, 3u));

}  // namespace
}  // namespace qbbig
