// Long random runs of insertions and deletions of records and whole
// sub-levels against an in-memory model, with the deep check after every
// batch. QB_RANDOM_OPS and QB_RANDOM_SEED override the run length and seed.
#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "korv/progress.h"
#include "tests/korv/tree_fixture.h"
#include "tests/korv/tree_model.h"

namespace qbtree {
namespace {

// Items and the bytes they take in the leaves (roughly), of a sub-tree.
struct Size {
  size_t items = 0;
  size_t bytes = 0;
};

Size SizeOf(const std::string& key, const Node& n) {
  Size s;
  s.items = 1;
  s.bytes = key.size() + n.data.size() + 4;
  for (const auto& [k, kid] : n.kids) {
    Size t = SizeOf(k, kid);
    s.items += t.items;
    s.bytes += t.bytes;
  }
  return s;
}

struct Options {
  bool zeroKeys;      // keys 00 and sub-levels beginning with sub-level 00
  int32_t growthLimit;  // 0: the file may grow
  size_t maxItems;
  size_t maxBytes;
};

int gMergeRuns = 0;
void CountBegin(ProgressHandle*, int16_t, int16_t message, int32_t, int32_t) {
  if (message == kProgressMerge) ++gMergeRuns;
}

class RandomRun : public TreeTest {
 protected:
  std::mt19937_64 rng_;
  Node model_;
  Size size_;
  Options options_{};
  std::vector<std::string> prefixes_;

  uint64_t Below(uint64_t n) { return n ? rng_() % n : 0; }
  bool Chance(int percent) { return (int)Below(100) < percent; }

  Bytes Key() {
    Bytes k;
    switch (Below(6)) {
      case 0: k = {static_cast<uint8_t>(1 + Below(0x3F))}; break;         // compact range
      case 1: k = {static_cast<uint8_t>(0x40 + Below(0xBF))}; break;      // one byte, plain form
      case 2: {                                                            // long shared prefixes
        k = B(prefixes_[Below(prefixes_.size())]);
        size_t extra = Below(6);
        for (size_t i = 0; i < extra; ++i) k.push_back(static_cast<uint8_t>('a' + Below(4)));
        break;
      }
      case 3: {
        size_t n = 1 + Below(40);
        for (size_t i = 0; i < n; ++i) k.push_back(static_cast<uint8_t>(Below(256)));
        if (k.size() >= 2 && k[0] == 0xFF && k[1] == 0xFF) k[1] = 0xFE;
        break;
      }
      default: {
        size_t n = 1 + Below(3);
        for (size_t i = 0; i < n; ++i) k.push_back(static_cast<uint8_t>('A' + Below(8)));
        break;
      }
    }
    if (k.empty() || k[0] == 0) k[0] = 1;
    if (options_.zeroKeys && Chance(8)) k = {0x00};
    return k;
  }

  Bytes Data() {
    size_t n;
    int r = (int)Below(100);
    if (r < 60) n = Below(30);
    else if (r < 85) n = 30 + Below(250);
    else if (r < 96) n = 280 + Below(300);
    else n = 600 + Below(180);  // near a block's size
    Bytes d(n);
    for (uint8_t& b : d) b = static_cast<uint8_t>(rng_());
    return d;
  }

  // A random existing sub-level path (possibly the top level, empty path).
  Path RandomSubLevel() {
    Path p;
    Node* n = &model_;
    while (Chance(65)) {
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

  Node* At(const Path& p) {
    Node* n = &model_;
    for (const Bytes& c : p) {
      auto it = n->kids.find(S(c));
      if (it == n->kids.end() || !it->second.sub) return nullptr;
      n = &it->second;
    }
    return n;
  }

  // A random existing item path.
  bool RandomItem(Path* out) {
    Path p = RandomSubLevel();
    Node* n = At(p);
    if (!n || n->kids.empty()) return false;
    auto it = n->kids.begin();
    std::advance(it, (long)Below(n->kids.size()));
    p.push_back(B(it->first));
    *out = p;
    return true;
  }

  bool PathLengthOk(const Path& p) {
    size_t n = 0;
    for (const Bytes& c : p) n += c.size() + 1;
    return n <= 100;
  }

  void DoPut(const Path& path, const Bytes& data, bool sub) {
    if (!PathLengthOk(path)) return;
    // The model: missing sub-levels are made; a record in the way refuses.
    Node* n = &model_;
    const Node* m = &model_;
    for (size_t i = 0; i + 1 < path.size(); ++i) {
      auto it = m->kids.find(S(path[i]));
      if (it == m->kids.end()) break;
      if (!it->second.sub) return;
      m = &it->second;
    }
    for (size_t i = 0; i + 1 < path.size(); ++i) {
      auto it = n->kids.find(S(path[i]));
      if (it == n->kids.end()) {
        size_.items += 1;
        size_.bytes += path[i].size() + 4;
      }
      n = &n->kids[S(path[i])];
      n->sub = true;
    }
    bool counted = data.size() > 255 || Chance(50);
    ++calls_;
    if (verbose_) printf("put#%llu %s %zu%s\n", (unsigned long long)calls_, Show(path).c_str(), data.size(), sub ? " sub" : "");
    if (calls_ == dumpCall_) DumpTree("before");
    ASSERT_TRUE(Put(path, data, counted, sub)) << "put failed, fatal " << FatalErrorNumber();
    if (calls_ == dumpCall_) DumpTree("after");
    auto old = n->kids.find(S(path.back()));
    if (old != n->kids.end()) {
      Size t = SizeOf(old->first, old->second);
      size_.items -= t.items;
      size_.bytes -= t.bytes;
    }
    Node& leaf = n->kids[S(path.back())];
    leaf = Node();
    size_.items += 1;
    size_.bytes += path.back().size() + 4 + (sub ? 0 : data.size());
    leaf.sub = sub;
    if (!sub) leaf.data = data;
    if (checkEach_) Verify(seed_, op_);
  }

  static std::string Show(const Path& p) { return ShowPath(p); }
  bool verbose_ = EnvNumber("QB_RANDOM_VERBOSE", 0) != 0;
  bool checkEach_ = EnvNumber("QB_RANDOM_CHECK_EACH", 0) != 0;
  uint64_t checkFrom_ = EnvNumber("QB_RANDOM_CHECK_FROM", 0);
  uint64_t seed_ = 0, op_ = 0, calls_ = 0;
  uint64_t dumpCall_ = EnvNumber("QB_RANDOM_DUMP_CALL", 0);

  void DoDelete(const Path& path) {
    ++calls_;
    if (verbose_) printf("delete#%llu %s\n", (unsigned long long)calls_, Show(path).c_str());
    if (calls_ == dumpCall_) DumpTree("before");
    ASSERT_TRUE(Delete(path)) << "delete failed, fatal " << FatalErrorNumber();
    if (calls_ == dumpCall_) DumpTree("after");

    Node* parent = &model_;
    for (size_t i = 0; i + 1 < path.size(); ++i) parent = &parent->kids[S(path[i])];
    auto it = parent->kids.find(S(path.back()));
    Size t = SizeOf(it->first, it->second);
    size_.items -= t.items;
    size_.bytes -= t.bytes;
    parent->kids.erase(it);
    if (checkEach_) Verify(seed_, op_);
  }

  void Step() {
    bool shrink = size_.items > options_.maxItems || size_.bytes > options_.maxBytes;
    int r = (int)Below(100);
    if (shrink) r = 60 + (int)Below(40);
    if (r < 40) {  // a record somewhere, sometimes below new sub-levels
      Path p = RandomSubLevel();
      size_t extra = Chance(15) ? 1 + Below(3) : 0;
      for (size_t i = 0; i < extra; ++i) p.push_back(Key());
      p.push_back(Key());
      DoPut(p, Data(), false);
    } else if (r < 46) {  // an empty sub-level
      Path p = RandomSubLevel();
      p.push_back(Key());
      DoPut(p, {}, true);
    } else if (r < 50) {  // many records into one sub-level, spanning blocks
      Path p = RandomSubLevel();
      p.push_back(Key());
      if (!PathLengthOk(p)) return;
      Node* parent = At(Path(p.begin(), p.end() - 1));
      if (!parent) return;
      auto it = parent->kids.find(S(p.back()));
      if (it != parent->kids.end() && !it->second.sub) return;
      size_t count = 20 + Below(options_.maxItems / 8 + 1);
      if (size_.bytes > options_.maxBytes / 2) count /= 4;
      bool sequential = Chance(50);
      for (size_t i = 0; i < count && !HasFatalFailure() && size_.bytes < options_.maxBytes; ++i) {
        Path q = p;
        if (sequential) q.push_back({0x50, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)});
        else q.push_back(Key());
        Bytes d = Data();
        if (d.size() > 300) d.resize(Below(300));
        DoPut(q, d, false);
      }
    } else if (r < 60) {  // replace an existing record with new data
      Path p;
      if (!RandomItem(&p)) return;
      Node* parent = At(Path(p.begin(), p.end() - 1));
      if (parent->kids[S(p.back())].sub && Chance(70)) return;
      DoPut(p, Data(), false);
    } else {  // delete an item: a record or a whole sub-level
      Path p;
      if (!RandomItem(&p)) return;
      DoDelete(p);
    }
  }

  void DumpTree(const char* title) {
    printf("---- %s\n", title);
    BlockBuffer* root = Block(1);
    int32_t last = root->nextBlock;
    for (int32_t n = 1; n <= last; ++n) {
      BlockBuffer* b = Block(n);
      if (b->level < 0 || (b->level == 0 && !getenv("QB_RANDOM_DUMP_LEAVES"))) continue;
      printf("block %d level %d prev %d next %d first %d length %d:", n, b->level, b->prevBlock,
             b->nextBlock, b->firstRecord, b->dataLength);
      for (int i = 0; i < b->dataLength && i < 1010; ++i) printf(" %02X", b->data[i]);
      printf("\n");
    }
  }

  void Verify(uint64_t seed, uint64_t op) {
    char message[512];
    ASSERT_EQ(TreeCheck(file(), message, sizeof message), TreeResult::kOk)
        << "seed " << seed << " after step " << op << ": " << message;
    std::vector<StreamItem> expected;
    Flatten(model_, 0, expected);
    std::vector<StreamItem> actual = Stream();
    ASSERT_EQ(actual.size(), expected.size()) << "seed " << seed << " after step " << op;
    for (size_t i = 0; i < actual.size(); ++i) {
      ASSERT_TRUE(actual[i] == expected[i]) << "seed " << seed << " after step " << op << ": item " << i;
    }
  }

  void Run(uint64_t seed, uint64_t ops, const Options& options) {
    printf("random run: seed %llu, %llu operations%s%s\n", (unsigned long long)seed,
           (unsigned long long)ops, options.zeroKeys ? ", zero keys" : "",
           options.growthLimit ? ", file cannot grow" : "");
    fflush(stdout);
    rng_.seed(seed);
    options_ = options;
    model_ = Node();
    size_ = Size();
    prefixes_.clear();
    for (int i = 0; i < 4; ++i) {
      std::string p(20 + Below(30), 'p');
      for (char& ch : p) ch = static_cast<char>('a' + Below(3));
      prefixes_.push_back(p);
    }
    if (options.growthLimit) LimitGrowth(options.growthLimit);
    uint64_t batch = EnvNumber("QB_RANDOM_BATCH", 500);
    uint64_t dumpAt = EnvNumber("QB_RANDOM_DUMP_AT", 0);
    // An operation is one insertion or deletion; a step (which may be a run
    // of insertions into one sub-level) is what the dump and check-from
    // variables count.
    calls_ = 0;
    uint64_t verified = 0;
    for (uint64_t op = 1; calls_ < ops; ++op) {
      if (op == dumpAt) DumpTree("before");
      seed_ = seed;
      op_ = op;
      if (op == checkFrom_) checkEach_ = true;
      Step();
      if (op == dumpAt) DumpTree("after");
      if (HasFatalFailure()) {
        ADD_FAILURE() << "seed " << seed << " failed at step " << op;
        return;
      }
      if (calls_ / batch != verified || calls_ >= ops) {
        verified = calls_ / batch;
        Verify(seed, op);
        if (HasFatalFailure()) return;
      }
    }
    EXPECT_TRUE(Fatal().empty());
  }
};

uint64_t Ops() { return EnvNumber("QB_RANDOM_OPS", 100000); }

// Several seeds; QB_RANDOM_SEED replaces them with one.
std::vector<uint64_t> Seeds(std::vector<uint64_t> defaults) {
  uint64_t seed = EnvNumber("QB_RANDOM_SEED", 0);
  if (seed) return {seed};
  return defaults;
}

// The ordinary runs: a file that may grow and a pool of the usual size,
// each with its seeds, with or without keys of zero.
struct OrdinaryRun {
  const char* name;
  std::vector<uint64_t> seeds;
  bool zeroKeys;
};

const OrdinaryRun kOrdinaryRuns[] = {
    {"RecordsAndSubLevels", {1, 2, 3}, false},
    {"KeysOfZeroAndNestedStartKeys", {11, 12, 13}, true},
};

void PrintTo(const OrdinaryRun& run, std::ostream* os) { *os << run.name; }

class OrdinaryRandomRun : public RandomRun, public ::testing::WithParamInterface<OrdinaryRun> {};

TEST_P(OrdinaryRandomRun, Seeds) {
  for (uint64_t seed : Seeds(GetParam().seeds)) {
    TearDown();
    SetUp();
    Run(seed, Ops(), {GetParam().zeroKeys, 0, 2500, 1000000});
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(RandomRun, OrdinaryRandomRun, ::testing::ValuesIn(kOrdinaryRuns),
                         [](const ::testing::TestParamInfo<OrdinaryRun>& info) {
                           return std::string(info.param.name);
                         });

// The smallest pools (14, 15 and 16 buffers) and one of 20, where a buffer
// held across a walk of other blocks is evicted soonest: ordinary runs and
// runs in a file that cannot grow, a fifth and a tenth of the run length.
TEST_F(RandomRun, SmallPools) {
  for (uint16_t kilobytes : {16, 17, 18, 23}) {
    for (bool full : {false, true}) {
      TearDown();
      gPoolKilobytes = kilobytes;
      SetUp();
      gPoolKilobytes = 0;
      printf("pool of %d buffers\n", CacheBufferCount());
      if (full) {
        Run(50 + kilobytes, Ops() / 10, {false, 160, 1500, 160 * 1010 / 2});
      } else {
        Run(40 + kilobytes, Ops() / 5, {kilobytes % 2 == 1, 0, 2500, 1000000});
      }
      if (HasFailure()) return;
    }
  }
}

// Leaves are merged only when the file layer refused to grow the file: a
// run too short to fill it merges nothing. A refusal need not bring a merge:
// the growth check first asks for room some blocks ahead and then for just
// what the split needs; tree_alloc_test.cpp shows, against a twin file that
// asks before every step, that merges come exactly where that answer is no.
TEST_F(RandomRun, FileThatCannotGrow) {
  ProgressHooks hooks{};
  hooks.begin = &CountBegin;
  SetProgressHooks(&hooks);
  for (uint64_t seed : Seeds({21, 22})) {
    TearDown();
    SetUp();
    gMergeRuns = 0;
    Run(seed, Ops(), {false, 160, 1500, 160 * 1010 / 2});
    if (HasFailure()) break;
    uint32_t refused = faults_.refused[kOSFaultSetEOF];
    printf("growth refused %u times, leaf merge passes: %d\n", refused, gMergeRuns);
    if (refused == 0) {
      EXPECT_EQ(gMergeRuns, 0) << "seed " << seed;
    }
  }
  SetProgressHooks(nullptr);
}

}  // namespace
}  // namespace qbtree
