// The deep structural check of a database file: every block accounted for
// once, level chains, context prefixes, separators, item encodings and the
// order of the leaf stream. Reads through the cache; changes nothing.
//
// Every problem is reported and the check goes on: a block whose header is
// out of range is skipped (its chain link still followed), the rest of a
// block after a malformed item is skipped, a block whose context prefix does
// not match is read with the sub-levels its prefix names, a chain that leaves
// the file or comes back to a block stops there. Blocks past the end of the
// file are never read.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "korv/tree/tree.h"

namespace {

using Path = std::vector<std::string>;  // one string per component

// Order of positions in the hierarchy: component by component, a proper
// prefix first.
int ComparePaths(const Path& a, const Path& b) {
  size_t m = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < m; ++i) {
    int c = CompareKeyBytes(reinterpret_cast<const uint8_t*>(a[i].data()), (uint32_t)a[i].size(),
                            reinterpret_cast<const uint8_t*>(b[i].data()), (uint32_t)b[i].size());
    if (c) return c;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

std::string Show(const Path& p) {
  std::string out;
  for (const std::string& c : p) {
    out += '[';
    for (size_t i = 0; i < c.size(); ++i) {
      char hex[4];
      snprintf(hex, sizeof hex, i ? " %02X" : "%02X", (unsigned char)c[i]);
      out += hex;
    }
    out += ']';
  }
  return out;
}

struct Checker {
  FileRec* file;
  const TreeCheckReport* report;
  int32_t readable = 0;  // blocks 1..readable lie inside the file
  int32_t visited = 0;
  int32_t problems = 0;

  void Problem(int32_t block, const char* format, ...) {
    ++problems;
    if (!report || !report->problem) return;
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    report->problem(report->context, block, text);
  }
  void Visit() {
    ++visited;
    if (report && report->progress && (visited % 256 == 0 || visited == readable)) {
      report->progress(report->context, visited, readable);
    }
  }
};

struct BlockFacts {
  int32_t number;
  bool hasItems;   // false when its items could not be read
  Path firstPath;  // where the first own item's content begins
  Path lastPath;   // path of the last own item
};

struct Separator {
  Path path;
  int32_t child;
  int32_t in;  // the index block holding it
};

// The end key of an up marker at a tree level (see TreeSeparatorPath).
std::string EndKey(int16_t level) {
  int n = level + 2;
  if (n > kMaxComponentLength) n = kMaxComponentLength;
  return std::string((size_t)n, '\xFF');
}

// The keys of the down markers in a block's context prefix; false when the
// prefix holds anything else.
bool PrefixKeys(const BlockBuffer* b, Path* keys) {
  keys->clear();
  for (uint16_t o = 1; o < (uint16_t)b->firstRecord;) {
    ItemInfo info;
    if (!DecodeItem(b->data, (uint16_t)b->dataLength, o, &info) || info.kind != kKindDown) return false;
    uint8_t key[kKeyBufferSize];
    ItemKey(b->data, &info, key);
    keys->push_back(std::string(reinterpret_cast<const char*>(key + 1), key[0]));
    o = info.nextOffset;
  }
  return true;
}

// The stream of one tree level as it is read: the open sub-levels and, per
// depth, the last key seen.
struct LevelStream {
  Path open;
  std::vector<std::string> lastKey;
  std::vector<bool> haveKey;
  bool ended = false;
  LevelStream() : lastKey(1), haveKey(1, false) {}
  void Reopen(const Path& keys) {
    open = keys;
    lastKey.assign(keys.size() + 1, std::string());
    haveKey.assign(keys.size() + 1, !keys.empty());  // the order before is unknown
    if (!keys.empty()) haveKey[keys.size()] = false;
  }
};

// Reads the own items of block n (header in range), checking their encoding
// and order, collecting the index items of an index level.
void CheckItems(Checker& c, const BlockBuffer* b, int32_t n, int16_t level, LevelStream& st,
                BlockFacts& facts, std::vector<Separator>& separators) {
  const std::string kEnd = EndKey(level);
  bool first = true;
  for (uint16_t o = (uint16_t)b->firstRecord; o <= b->dataLength;) {
    if (st.ended) {
      c.Problem(n, "items after the final up marker of level %d", level);
      return;
    }
    ItemInfo info;
    if (!DecodeItem(b->data, (uint16_t)b->dataLength, o, &info)) {
      c.Problem(n, "malformed item at offset %u; the rest of the block is skipped", o);
      return;
    }
    Path path = st.open;
    if (info.kind == kKindUp) {
      path.push_back(kEnd);
      if (st.open.empty()) {
        st.ended = true;
      } else {
        st.open.pop_back();
        st.lastKey.pop_back();
        st.haveKey.pop_back();
      }
    } else {
      uint8_t key[kKeyBufferSize];
      ItemKey(b->data, &info, key);
      std::string k(reinterpret_cast<const char*>(key + 1), key[0]);
      path.push_back(k);
      if (info.kind == kKindDown && info.keyLength > kMaxMarkerKeyLength) {
        c.Problem(n, "down marker at offset %u with a key of %u bytes", o, info.keyLength);
      }
      if (info.longData && info.dataSize <= 255) {
        c.Problem(n, "long-length prefix on %u data bytes at offset %u", info.dataSize, o);
      }
      if (st.haveKey.back() &&
          CompareKeyBytes(reinterpret_cast<const uint8_t*>(st.lastKey.back().data()),
                          (uint32_t)st.lastKey.back().size(), key + 1, key[0]) >= 0) {
        c.Problem(n, "key %s at offset %u not above the one before", Show(path).c_str(), o);
      }
      if (!st.haveKey.back() && st.open.empty() && key[0] != 0) {
        c.Problem(n, "level %d does not begin with the empty key", level);
      }
      if (key[0] == 0 && !(st.open.empty() && !st.haveKey.back())) {
        c.Problem(n, "empty key at offset %u inside the stream", o);
      }
      st.lastKey.back() = k;
      st.haveKey.back() = true;
      if (level > 0 && info.kind == kKindRecord) {
        if (info.dataSize != 4 || info.longData) {
          c.Problem(n, "index item at offset %u with %u data bytes", o, info.dataSize);
        } else {
          separators.push_back({path, (int32_t)GetBE32(b->data + info.dataStart - 1), n});
        }
      }
      if (info.kind == kKindDown) {
        st.open.push_back(k);
        st.lastKey.push_back(std::string());
        st.haveKey.push_back(false);
      }
    }
    if (first) facts.firstPath = path;
    first = false;
    facts.lastPath = path;
    facts.hasItems = true;
    o = info.nextOffset;
  }
}

// Walks one tree level's chain from `head`, checking each block and the
// stream they hold together. Fills the blocks in chain order and, for an
// index level, the index items in stream order. False only when a block
// cannot be read (the engine is halted).
bool CheckLevel(Checker& c, int32_t head, int16_t level, std::vector<uint8_t>& seen,
                std::vector<BlockFacts>& blocks, std::vector<Separator>& separators) {
  LevelStream st;
  int32_t prev = 0;
  for (int32_t n = head; n != 0;) {
    if (n < 1 || n > c.readable) {
      c.Problem(prev, "level %d: link to block %d, outside the file", level, n);
      break;
    }
    if (seen[n]) {
      c.Problem(n, "reached a second time (level %d, from block %d)", level, prev);
      break;
    }
    seen[n] = 1;
    c.Visit();
    BlockBuffer* b = GetBlock(c.file, n);
    if (b == nullptr) {
      c.Problem(n, "cannot be read");
      return false;
    }
    if (b->level != level) c.Problem(n, "level %d, expected %d", b->level, level);
    if (n != 1 && b->prevBlock != prev) c.Problem(n, "prevBlock %d, expected %d", b->prevBlock, prev);
    if (st.ended) c.Problem(n, "follows the final up marker of level %d", level);
    BlockFacts facts{n, false, Path(), Path()};
    if (!BlockHeaderInRange(b)) {
      c.Problem(n, "header out of range (firstRecord %d, dataLength %d)", b->firstRecord, b->dataLength);
    } else {
      // Context prefix: the down markers of the sub-levels open here.
      std::string prefix;
      for (const std::string& k : st.open) {
        prefix += (char)(kHeaderMarker + k.size());
        prefix += k;
      }
      if ((size_t)(b->firstRecord - 1) != prefix.size() ||
          memcmp(b->data, prefix.data(), prefix.size()) != 0) {
        c.Problem(n, "context prefix does not match the %zu open sub-levels %s", st.open.size(),
                  Show(st.open).c_str());
        Path keys;
        if (PrefixKeys(b, &keys)) st.Reopen(keys);
        else c.Problem(n, "context prefix holds items other than down markers");
      }
      if (b->dataLength < b->firstRecord) c.Problem(n, "no own item");
      CheckItems(c, b, n, level, st, facts, separators);
    }
    blocks.push_back(facts);
    prev = n;
    if (n == 1) break;
    n = b->nextBlock;
  }
  if (!st.ended) c.Problem(prev, "level %d does not end with its final up marker", level);
  return true;
}

// The index items of the level above against the chain of this level: one
// for each block, in chain order, each filed between the block before and
// the block's first item.
void CheckSeparators(Checker& c, int16_t level, const std::vector<Separator>& separators,
                     const std::vector<BlockFacts>& blocks) {
  std::map<int32_t, size_t> position;  // block -> place in the chain
  for (size_t i = 0; i < blocks.size(); ++i) position[blocks[i].number] = i;
  std::vector<long> naming(blocks.size(), -1);  // block's place -> its index item
  for (size_t j = 0; j < separators.size(); ++j) {
    auto at = position.find(separators[j].child);
    if (at == position.end()) {
      c.Problem(separators[j].in, "index item %s names block %d, which is not on level %d",
                Show(separators[j].path).c_str(), separators[j].child, level);
    } else if (naming[at->second] >= 0) {
      c.Problem(separators[j].in, "a second index item %s names block %d",
                Show(separators[j].path).c_str(), separators[j].child);
    } else {
      naming[at->second] = (long)j;
    }
  }
  long before = -1;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (naming[i] < 0) {
      c.Problem(blocks[i].number, "no index item on level %d names it", level + 1);
      continue;
    }
    const Separator& s = separators[(size_t)naming[i]];
    if (naming[i] < before) {
      c.Problem(blocks[i].number, "its index item %s is out of chain order", Show(s.path).c_str());
    }
    before = naming[i];
    if (i == 0 || !blocks[i].hasItems || !blocks[i - 1].hasItems || naming[i - 1] < 0) continue;
    if (ComparePaths(blocks[i - 1].lastPath, s.path) >= 0) {
      c.Problem(blocks[i].number, "separator %s not after %s at the end of block %d",
                Show(s.path).c_str(), Show(blocks[i - 1].lastPath).c_str(), blocks[i - 1].number);
    }
    // Not after the first own item: for a sub-level, anywhere inside it.
    Path cut = s.path;
    if (cut.size() > blocks[i].firstPath.size()) cut.resize(blocks[i].firstPath.size());
    if (ComparePaths(cut, blocks[i].firstPath) > 0) {
      c.Problem(blocks[i].number, "separator %s after its first item %s", Show(s.path).c_str(),
                Show(blocks[i].firstPath).c_str());
    }
  }
}

// How many whole blocks the file holds, and a problem when its length is
// not that of its last block number.
int32_t BlocksInFile(Checker& c, int32_t last) {
  uint32_t length = 0;
  if (FileLengthWithAppends(&c.file->cache, &length) != 0) {
    c.Problem(0, "the file's length cannot be read");
    return 0;
  }
  if (c.file->cache.flags & kFileFormat2) return (int32_t)(length / kOldBlockSize);
  int32_t blocks = length >= 2 * kBlockSize ? (int32_t)(length / kBlockSize) - 2 : 0;
  if (length != (uint32_t)(last + 2) * kBlockSize) {
    c.Problem(0, "the file is %lu bytes long; with %d blocks it would be %lu", (unsigned long)length,
              last, (unsigned long)(last + 2) * kBlockSize);
  }
  return blocks;
}

}  // namespace

int32_t TreeCheckFully(FileRec* file, const TreeCheckReport* report) {
  Checker c{file, report};
  BlockBuffer* root = GetBlock(file, 1);
  if (root == nullptr) {
    c.Problem(1, "cannot be read");
    return c.problems;
  }
  int32_t last = root->nextBlock;
  int32_t freeHead = root->prevBlock;
  int16_t height = root->level;
  if (last < 2 || last > kMaxBlockNumber) {
    c.Problem(1, "last block number %d", last);
    return c.problems;
  }
  if (height < 1) {
    c.Problem(1, "root level %d", height);
    return c.problems;
  }
  int32_t inFile = BlocksInFile(c, last);
  c.readable = inFile < last ? inFile : last;
  std::vector<uint8_t> seen((size_t)last + 1, 0);

  std::vector<Separator> separators;
  int32_t head = 1;
  for (int16_t level = height; level >= 0; --level) {
    std::vector<BlockFacts> blocks;
    std::vector<Separator> next;
    if (!CheckLevel(c, head, level, seen, blocks, next)) return c.problems;
    if (level < height) CheckSeparators(c, level, separators, blocks);
    if (level == 0) {
      if (blocks.empty() || blocks[0].number != 2) c.Problem(2, "is not the first leaf");
      break;
    }
    if (next.empty()) {
      c.Problem(0, "index level %d holds no index item; the levels below are not read", level);
      break;
    }
    head = next[0].child;
    separators.swap(next);
  }

  int32_t prev = 1;
  for (int32_t n = freeHead; n != 0;) {
    if (n < 1 || n > c.readable) {
      c.Problem(prev, "free chain: link to block %d, outside the file", n);
      break;
    }
    if (seen[n]) {
      c.Problem(n, "on the free chain and also in the tree or earlier on the chain");
      break;
    }
    seen[n] = 1;
    c.Visit();
    BlockBuffer* b = GetBlock(file, n);
    if (b == nullptr) {
      c.Problem(n, "cannot be read");
      return c.problems;
    }
    prev = n;
    n = b->prevBlock;
  }
  for (int32_t n = 1; n <= c.readable; ++n) {
    if (!seen[n]) c.Problem(n, "neither in the tree nor on the free chain");
  }
  if (report && report->progress) report->progress(report->context, c.readable, c.readable);
  return c.problems;
}

namespace {
struct FirstProblem {
  char* message;
  uint32_t size;
  bool have;
};
void KeepFirst(void* context, int32_t block, const char* what) {
  FirstProblem* first = static_cast<FirstProblem*>(context);
  if (first->have || !first->message || !first->size) return;
  first->have = true;
  if (block) snprintf(first->message, first->size, "block %d: %s", block, what);
  else snprintf(first->message, first->size, "%s", what);
}
}  // namespace

TreeResult TreeCheck(FileRec* file, char* message, uint32_t size) {
  if (message && size) message[0] = 0;
  FirstProblem first = {message, size, false};
  TreeCheckReport report = {&KeepFirst, nullptr, &first};
  if (TreeCheckFully(file, &report) == 0) return TreeResult::kOk;
  return FatalErrorNumber() ? TreeResult::kHalted : TreeResult::kDamaged;
}
