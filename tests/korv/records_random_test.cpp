// Long random runs of the record interface against an in-memory model:
// puts in both data forms (in place and replacing), gets, deletes of
// records and sub-levels, walks of whole levels both ways, and cursors
// positioned with LocalGetPtr, LocalPutPtr and LocalSetPtr that must stay
// on their levels while other cursors change the file. The deep check and a
// comparison of the whole leaf stream follow every batch. QB_RANDOM_OPS and
// QB_RANDOM_SEED override the run length and the seeds; QB_RANDOM_VERBOSE
// prints every step, QB_RANDOM_CHECK_FROM checks after every step from the
// one given, QB_RANDOM_CACHE_KB sets the cache size.
#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <random>
#include <string>

#include "korv/progress.h"
#include "tests/korv/records_fixture.h"
#include "tests/korv/tree_model.h"

namespace qbtree {
namespace {

size_t PathBytes(const Path& p) {
  size_t n = 0;
  for (const Bytes& c : p) n += c.size() + 1;
  return n;
}

Path Join(const Path& a, const Path& b) {
  Path out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

bool StartsWith(const Path& p, const Path& prefix) {
  return p.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), p.begin());
}

// A cursor of the run and the level it must stand on.
struct Cursor {
  int16_t id;
  Path level;
};

int gMergeRuns = 0;
void CountMerges(ProgressHandle*, int16_t, int16_t message, int32_t, int32_t) {
  if (message == kProgressMerge) ++gMergeRuns;
}

class RecordsRandom : public RecordsTest {
 public:
  // As the tree tests start, with the cache size from QB_RANDOM_CACHE_KB: a
  // small pool shows a buffer used after it was evicted much sooner.
  void SetUp() override {
    gPoolKilobytes = static_cast<uint16_t>(EnvNumber("QB_RANDOM_CACHE_KB", 0));
    RecordsTest::SetUp();
  }
  void TearDown() override {
    RecordsTest::TearDown();
    gPoolKilobytes = 0;
  }

 protected:
  std::mt19937_64 rng_;
  Node model_;
  std::vector<Cursor> cursors_;
  int16_t walker_ = 0;
  int16_t probe_ = 0;
  size_t items_ = 0;
  size_t maxItems_ = 3000;  // past this many items the run deletes
  size_t maxBytes_ = 0;     // or past this many bytes of keys and data (0: no limit)
  std::string where_;

  uint64_t Below(uint64_t n) { return n ? rng_() % n : 0; }
  bool Chance(int percent) { return (int)Below(100) < percent; }

  Bytes Key() {
    Bytes k;
    switch (Below(5)) {
      case 0: k = {static_cast<uint8_t>(Below(0x40))}; break;        // compact range, 00 included
      case 1: k = {static_cast<uint8_t>(0x40 + Below(0xC0))}; break;  // one byte, plain form
      case 2: {
        size_t n = 1 + Below(30);
        for (size_t i = 0; i < n; ++i) k.push_back(static_cast<uint8_t>(Below(256)));
        if (k.size() >= 2 && k[0] == 0xFF && k[1] == 0xFF) k[1] = 0xFE;
        break;
      }
      default: {
        size_t n = 1 + Below(3);
        for (size_t i = 0; i < n; ++i) k.push_back(static_cast<uint8_t>('A' + Below(6)));
        break;
      }
    }
    return k;
  }

  Bytes Data() {
    size_t n;
    int r = (int)Below(100);
    if (r < 10) n = 0;
    else if (r < 60) n = Below(30);
    else if (r < 85) n = 30 + Below(250);
    else if (r < 97) n = 280 + Below(300);
    else n = 600 + Below(150);
    Bytes d(n);
    for (uint8_t& b : d) b = static_cast<uint8_t>(rng_());
    return d;
  }

  Node* At(const Path& p) {
    Node* n = &model_;
    for (const Bytes& c : p) {
      auto it = n->kids.find(S(c));
      if (it == n->kids.end() || !it->second.sub) return nullptr;
      n = &it->second;
    }
    return n;
  }

  // A random existing sub-level at or below `from` (relative path).
  Path RandomSubLevel(const Path& from) {
    Path p;
    Node* n = At(from);
    while (n && Chance(55)) {
      std::vector<const std::string*> subs;
      for (auto& [k, kid] : n->kids) {
        if (kid.sub) subs.push_back(&k);
      }
      if (subs.empty()) break;
      const std::string* k = subs[Below(subs.size())];
      p.push_back(B(*k));
      n = &n->kids[*k];
    }
    return p;
  }

  // A random existing item at or below `from`, relative to it.
  bool RandomItem(const Path& from, Path* out) {
    Path p = RandomSubLevel(from);
    Node* n = At(Join(from, p));
    if (!n || n->kids.empty()) return false;
    auto it = n->kids.begin();
    std::advance(it, (long)Below(n->kids.size()));
    p.push_back(B(it->first));
    *out = p;
    return true;
  }

  Cursor& AnyCursor() {
    static Cursor top;
    size_t i = Below(cursors_.size() + 1);
    if (i == cursors_.size()) {
      top = {id_, {}};
      return top;
    }
    return cursors_[i];
  }

  // Cursors whose level went with a deleted or replaced item are put back
  // on the top level's sub-levels or made copies of the file's cursor.
  void Invalidate(const Path& gone, int16_t keep = 0) {
    for (Cursor& c : cursors_) {
      if (c.id != keep && StartsWith(c.level, gone)) Reposition(c);
    }
  }

  void Reposition(Cursor& c) {
    Path level = RandomSubLevel({});
    if (level.empty()) {
      LocalCopyPtr(id_, c.id);
      c.level = {};
      return;
    }
    if (Chance(50)) {
      ASSERT_TRUE(GetPtr(id_, level, c.id)) << where_;
    } else {
      // Deliver the sub-level through the file's cursor, then walk it.
      Path parent(level.begin(), level.end() - 1);
      int16_t via = probe_;
      if (parent.empty()) {
        LocalCopyPtr(id_, via);
      } else {
        ASSERT_TRUE(GetPtr(id_, parent, via)) << where_;
      }
      Read r = GetC(via, {level.back()});
      ASSERT_TRUE(r.found && r.kind == kItemSubLevel) << where_;
      LocalSetPtr(via, c.id);
    }
    c.level = level;
  }

  // The model's side of a put of `full`: false when a record stands where
  // a sub-level is needed (the engine refuses it). `replaced` tells whether
  // an item was there (cursors inside it lose their level).
  bool ModelPut(const Path& full, bool sub, const Bytes& data, bool* replaced) {
    *replaced = false;
    const Node* m = &model_;
    for (size_t i = 0; i + 1 < full.size(); ++i) {
      auto it = m->kids.find(S(full[i]));
      if (it == m->kids.end()) break;
      if (!it->second.sub) return false;
      m = &it->second;
    }
    Node* n = &model_;
    for (size_t i = 0; i + 1 < full.size(); ++i) {
      Node& kid = n->kids[S(full[i])];
      if (!kid.sub) ++items_;
      kid.sub = true;
      n = &kid;
    }
    auto old = n->kids.find(S(full.back()));
    if (old != n->kids.end()) {
      items_ -= Count(old->second);
      *replaced = true;
    }
    Node& leaf = n->kids[S(full.back())];
    leaf = Node();
    leaf.sub = sub;
    leaf.data = sub ? Bytes() : data;
    ++items_;
    return true;
  }

  // Roughly the bytes the items below n take in the leaves.
  static size_t ModelBytes(const Node& n) {
    size_t b = 0;
    for (const auto& [k, kid] : n.kids) b += k.size() + kid.data.size() + 4 + ModelBytes(kid);
    return b;
  }

  static size_t Count(const Node& n) {
    size_t c = 1;
    for (const auto& [k, kid] : n.kids) c += Count(kid);
    return c;
  }

  void PutRecord(Cursor& c, const Path& rel, const Bytes& data) {
    Path full = Join(c.level, rel);
    if (PathBytes(full) > 100) return;
    if (verbose_) printf("  put#%llu %s (%zu bytes) through %d\n", (unsigned long long)puts_ + 1, Show(full).c_str(), data.size(), c.id);
    bool replaced = false;
    bool accepted = ModelPut(full, false, data, &replaced);
    if (data.size() <= 255 && Chance(40)) {
      PutP(c.id, rel, data);
    } else {
      PutC(c.id, rel, data);
    }
    if (replaced) Invalidate(full);
    ++puts_;
    if (!accepted) return;  // refused: the stream comparison shows nothing changed
    Read r = GetC(c.id, rel);
    ASSERT_TRUE(r.found) << where_ << (Fatal().empty() ? "" : " fatal ") << (Fatal().empty() ? 0 : Fatal()[0]);
    ASSERT_EQ(r.data, data) << where_;
  }

  void OneStep() {
    Cursor& c = AnyCursor();
    int r = (int)Below(100);
    if (verbose_) printf("%s: cursor %d at %s, op %d\n", where_.c_str(), c.id, Show(c.level).c_str(), r);
    if (items_ > maxItems_ || (maxBytes_ && ModelBytes(model_) > maxBytes_)) r = 70 + (int)Below(10);
    if (r < 25) {  // a record, sometimes below new sub-levels
      Path rel = RandomSubLevel(c.level);
      if (Chance(15)) rel.push_back(Key());
      rel.push_back(Key());
      PutRecord(c, rel, Data());
    } else if (r < 35) {  // rewrite an existing record, often with the same length
      Path rel;
      if (!RandomItem(c.level, &rel)) return;
      Node* parent = At(Join(c.level, Path(rel.begin(), rel.end() - 1)));
      const Node& old = parent->kids[S(rel.back())];
      if (old.sub && Chance(80)) return;
      Bytes data = Data();
      if (!old.sub && Chance(50)) {
        data.resize(old.data.size());
        for (uint8_t& b : data) b = static_cast<uint8_t>(rng_());
      }
      PutRecord(c, rel, data);
    } else if (r < 42) {  // a run of neighbouring records through one cursor
      Path rel = RandomSubLevel(c.level);
      rel.push_back({static_cast<uint8_t>('S' + Below(3))});
      size_t count = 10 + Below(80);
      uint8_t start = static_cast<uint8_t>(Below(200));
      for (size_t i = 0; i < count && !HasFatalFailure(); ++i) {
        Path q = rel;
        q.push_back({0x50, static_cast<uint8_t>(start + i / 256), static_cast<uint8_t>(i)});
        PutRecord(c, q, Bytes(Below(60), static_cast<uint8_t>(i)));
      }
    } else if (r < 47) {  // an empty sub-level, and a cursor put on it
      Path rel = RandomSubLevel(c.level);
      rel.push_back(Key());
      Path full = Join(c.level, rel);
      if (PathBytes(full) > 99 || rel.back().size() > kMaxMarkerKeyLength || cursors_.empty()) return;
      Cursor& d = cursors_[Below(cursors_.size())];
      if (d.id == c.id) return;
      bool replaced = false;
      bool accepted = ModelPut(full, true, {}, &replaced);
      PutPtr(c.id, rel, d.id);
      if (replaced) Invalidate(full, d.id);
      if (accepted) {
        d.level = full;
        ASSERT_FALSE(Next(d.id).stepped) << where_;
      }
    } else if (r < 62) {  // reads of present and missing keys
      Path rel;
      if (Chance(30) || !RandomItem(c.level, &rel)) {
        rel = RandomSubLevel(c.level);
        rel.push_back(Key());
      }
      Path full = Join(c.level, rel);
      if (PathBytes(full) > 127) return;
      Path parentPath(full.begin(), full.end() - 1);
      Node* parent = At(parentPath);
      const Node* item = nullptr;
      if (parent) {
        auto it = parent->kids.find(S(full.back()));
        if (it != parent->kids.end()) item = &it->second;
      }
      if (verbose_) printf("  get %s through %d\n", Show(full).c_str(), c.id);
      Read got = GetC(c.id, rel);
      ASSERT_EQ(got.found, item != nullptr) << where_;
      if (item && item->sub) {
        ASSERT_EQ(got.kind, kItemSubLevel) << where_;
      }
      if (item && !item->sub) {
        ASSERT_EQ(got.data, item->data) << where_;
        if (item->data.empty()) {
          ASSERT_EQ(got.kind, kItemRecord) << where_;
        }
        Bytes key = KeyPath(rel);
        uint8_t prefixed[256];
        uint8_t ok = LocalGet(c.id, key.data(), prefixed, nullptr);
        ASSERT_EQ(ok, item->data.size() <= 255 ? 1 : 0) << where_;
        if (ok && !item->data.empty()) {
          ASSERT_EQ(Bytes(prefixed, prefixed + 1 + prefixed[0]), Prefixed(item->data)) << where_;
        }
      }
      if (item) {  // the neighbours, one step each way
        Node* level = At(parentPath);
        auto it = level->kids.find(S(full.back()));
        auto after = std::next(it);
        ASSERT_TRUE(GetC(c.id, rel).found);  // a long record read in prefixed form left it in front
        Step n = Next(c.id);
        ASSERT_EQ(n.stepped, after != level->kids.end()) << where_;
        if (n.stepped) {
          ASSERT_EQ(S(n.key), after->first) << where_;
        }
        Step p = Prev(c.id);
        if (n.stepped) {
          ASSERT_TRUE(p.stepped) << where_;
          ASSERT_EQ(S(p.key), it->first) << where_;
        }
      }
    } else if (r < 80) {  // delete an item: a record or a whole sub-level
      Path rel;
      if (!RandomItem(c.level, &rel)) return;
      Path full = Join(c.level, rel);
      if (verbose_) printf("  delete %s through %d\n", Show(full).c_str(), c.id);
      ASSERT_TRUE(Del(c.id, rel)) << where_;
      ASSERT_FALSE(Del(c.id, rel)) << where_;
      Node* parent = At(Path(full.begin(), full.end() - 1));
      auto it = parent->kids.find(S(full.back()));
      items_ -= Count(it->second);
      parent->kids.erase(it);
      Invalidate(full);
    } else if (r < 84) {  // walk a whole level both ways
      if (cursors_.empty()) return;
      Walk(cursors_[Below(cursors_.size())].level);
    } else if (r < 88) {  // put a cursor on another level
      if (cursors_.empty()) return;
      Reposition(cursors_[Below(cursors_.size())]);
    } else if (r < 92) {  // a cursor copied, which must land on the same level
      if (cursors_.size() < 2) return;
      Cursor& a = cursors_[Below(cursors_.size())];
      Cursor& b = cursors_[Below(cursors_.size())];
      if (a.id == b.id) return;
      LocalCopyPtr(a.id, b.id);
      b.level = a.level;
      ASSERT_EQ(LocalEqPtr(a.id, b.id), 1) << where_;
    } else {  // a missing key deleted
      Path rel = RandomSubLevel(c.level);
      rel.push_back(Key());
      Node* parent = At(Join(c.level, Path(rel.begin(), rel.end() - 1)));
      if (parent == nullptr || parent->kids.count(S(rel.back())) || PathBytes(Join(c.level, rel)) > 127) return;
      if (verbose_) printf("  delete missing %s through %d\n", Show(Join(c.level, rel)).c_str(), c.id);
      ASSERT_FALSE(Del(c.id, rel)) << where_;
      ASSERT_FALSE(GetPtr(c.id, rel, probe_)) << where_;  // not found, and no fatal error
      ASSERT_TRUE(Fatal().empty()) << where_ << " fatal " << Fatal()[0] << " at " << Show(Join(c.level, rel));
    }
  }

  bool verbose_ = EnvNumber("QB_RANDOM_VERBOSE", 0) != 0;
  uint64_t checkFrom_ = EnvNumber("QB_RANDOM_CHECK_FROM", 0);
  uint64_t puts_ = 0;
  static std::string Show(const Path& p) { return ShowPath(p); }

  void Walk(const Path& level) {
    if (verbose_) printf("  walk %s\n", Show(level).c_str());
    Node* n = At(level);
    ASSERT_NE(n, nullptr) << where_;
    if (level.empty()) {
      LocalCopyPtr(id_, walker_);
      PtrSlot* w = SlotFor(walker_);
      w->currentBlock = 2;
      w->currentOffset = w->nextOffset = 1;
      w->itemKind = kItemNone;
      ASSERT_TRUE(Next(walker_).stepped);  // the version record
    } else {
      ASSERT_TRUE(GetPtr(id_, level, walker_)) << where_;
      ASSERT_FALSE(Prev(walker_).stepped) << where_;
    }
    std::vector<std::string> keys;
    for (const auto& [k, kid] : n->kids) {
      Step s = Next(walker_);
      ASSERT_TRUE(s.stepped) << where_;
      ASSERT_EQ(S(s.key), k) << where_;
      if (kid.sub) {
        ASSERT_EQ(s.item.kind, kItemSubLevel) << where_;
      } else {
        ASSERT_EQ(s.item.data, kid.data) << where_;
      }
      keys.push_back(k);
    }
    ASSERT_FALSE(Next(walker_).stepped) << where_;
    for (size_t i = keys.size(); i-- > 1;) {
      Step s = Prev(walker_);
      ASSERT_TRUE(s.stepped) << where_ << " back to " << i - 1;
      ASSERT_EQ(S(s.key), keys[i - 1]) << where_;
    }
    Step s = Prev(walker_);
    if (level.empty() && !keys.empty()) {
      ASSERT_TRUE(s.stepped && s.key.empty()) << where_;  // the version record
    } else {
      ASSERT_FALSE(s.stepped) << where_;
    }
  }

  void Verify() {
    char message[512];
    ASSERT_EQ(TreeCheck(file(), message, sizeof message), TreeResult::kOk) << where_ << ": " << message;
    std::vector<StreamItem> expected;
    Flatten(model_, 0, expected);
    std::vector<StreamItem> actual = Stream();
    ASSERT_EQ(actual.size(), expected.size()) << where_;
    for (size_t i = 0; i < actual.size(); ++i) {
      ASSERT_TRUE(actual[i] == expected[i]) << where_ << ": item " << i;
    }
    // Every cursor still reads its own level: its first and last items.
    for (Cursor& c : cursors_) {
      Node* level = At(c.level);
      ASSERT_NE(level, nullptr) << where_;
      if (level->kids.empty()) continue;
      PtrSlot kept = *SlotFor(c.id);  // the run goes on as if nothing was read
      for (const std::string* k : {&level->kids.begin()->first, &level->kids.rbegin()->first}) {
        ASSERT_TRUE(GetC(c.id, {B(*k)}).found) << where_ << " cursor " << c.id;
      }
      *SlotFor(c.id) = kept;
    }
  }

  void Run(uint64_t seed, uint64_t ops) {
    printf("record run: seed %llu, %llu operations\n", (unsigned long long)seed, (unsigned long long)ops);
    fflush(stdout);
    rng_.seed(seed);
    model_ = Node();
    items_ = 0;
    cursors_.clear();
    for (int i = 0; i < 4; ++i) {
      Cursor c{NewCursor(), {}};
      LocalCopyPtr(id_, c.id);
      cursors_.push_back(c);
    }
    walker_ = NewCursor();
    probe_ = NewCursor();
    for (uint64_t op = 1; op <= ops; ++op) {
      where_ = "seed " + std::to_string(seed) + " step " + std::to_string(op);
      OneStep();
      if (HasFatalFailure()) return;
      if (op % 200 == 0 || op == ops || (checkFrom_ && op >= checkFrom_)) {
        Verify();
        if (HasFatalFailure()) return;
      }
    }
    printf("  %zu items, %d blocks, %d tree levels\n", items_, Block(1)->nextBlock, Block(1)->level + 1);
    EXPECT_TRUE(Fatal().empty());
  }
};

// The same in a file that cannot grow past 160 blocks: splits find their
// blocks by merging leaves, which moves the items the cursors stand on.
TEST_F(RecordsRandom, RecordInterfaceInAFileThatCannotGrow) {
  uint64_t ops = EnvNumber("QB_RANDOM_OPS", 20000);
  uint64_t one = EnvNumber("QB_RANDOM_SEED", 0);
  std::vector<uint64_t> seeds = one ? std::vector<uint64_t>{one} : std::vector<uint64_t>{41, 42};
  ProgressHooks hooks{};
  hooks.begin = &CountMerges;
  SetProgressHooks(&hooks);
  gMergeRuns = 0;
  for (uint64_t seed : seeds) {
    TearDown();
    SetUp();
    maxBytes_ = 160 * 1010 / 2;
    LimitGrowth(160);
    Run(seed, ops);
    if (HasFailure()) break;
  }
  SetProgressHooks(nullptr);
  printf("leaf merge passes: %d\n", gMergeRuns);
  EXPECT_GT(gMergeRuns, 0);
}

TEST_F(RecordsRandom, RecordInterfaceAgainstAModel) {
  uint64_t ops = EnvNumber("QB_RANDOM_OPS", 20000);
  uint64_t one = EnvNumber("QB_RANDOM_SEED", 0);
  std::vector<uint64_t> seeds = one ? std::vector<uint64_t>{one} : std::vector<uint64_t>{31, 32, 33};
  for (uint64_t seed : seeds) {
    TearDown();
    SetUp();
    Run(seed, ops);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace qbtree
