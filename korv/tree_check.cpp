// The deep structural check of a database file: every block accounted for
// once, level chains, context prefixes, separators, item encodings and the
// order of the leaf stream. Reads through the cache; changes nothing.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "korv/tree.h"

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
  // All shared components are equal here, so length decides: [41] sorts before [41][00], which
  // puts a down marker ahead of everything inside its sub-level.
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// Writes each component as hex bytes in brackets, so the keys 41 and 01 02 give "[41][01 02]" and
// the empty key gives "[]". The unsigned char cast keeps bytes from 80 up from being sign-extended
// past two digits.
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
  char* message;
  uint32_t size;
  bool failed = false;

  // Returns false so that a caller can leave with the result directly. The first failure keeps the
  // message; the text is cut to the buffer's size, and a null or zero-sized buffer is allowed.
  bool Fail(const char* format, ...) {
    if (!failed && message && size) {
      va_list args;
      va_start(args, format);
      vsnprintf(message, size, format, args);
      va_end(args);
    }
    failed = true;
    return false;
  }
};

struct BlockFacts {
  int32_t number;
  // An index, not a pointer, because the entries vector may move its storage while it grows;
  // firstPath is filled from it once the whole level is read.
  size_t first;    // index of the first own item in the level's entries
  Path firstPath;  // where the first own item's content begins (see below)
  Path lastPath;   // path of the last own item
};

struct Entry {
  Path path;
  uint8_t kind;
};

struct Separator {
  Path path;
  int32_t child;
};

// The end key of an up marker at a tree level (see TreeSeparatorPath).
std::string EndKey(int16_t level) {
  int n = level + 2;
  if (n > kMaxComponentLength) n = kMaxComponentLength;
  return std::string((size_t)n, '\xFF');
}

// Walks one tree level's chain from `head`, checking each block and the
// stream they hold together. Fills the blocks in chain order and, for an
// index level, the index items in stream order.
bool CheckLevel(Checker& c, int32_t head, int16_t level, std::vector<uint8_t>& seen,
                std::vector<BlockFacts>& blocks, std::vector<Separator>& separators) {
  std::vector<Entry> entries;
  const std::string kEnd = EndKey(level);
  // seen has an unused slot 0, so its size less one is the highest block number.
  int32_t last = (int32_t)seen.size() - 1;
  // These three live across blocks because a sub-level may go on in the next block. lastKey and
  // haveKey hold one slot more than open: the extra one, at the bottom, is for the level's
  // outermost keys.
  Path open;                        // keys of the open sub-levels
  std::vector<std::string> lastKey; // per depth: the last key seen ("" before any)
  std::vector<bool> haveKey;
  lastKey.push_back(std::string());
  haveKey.push_back(false);
  bool ended = false;
  int32_t prev = 0;
  for (int32_t n = head; n != 0;) {
    if (n < 1 || n > last) return c.Fail("level %d: block number %d out of range", level, n);
    // The marks are shared by all levels and the free chain. Testing before following the link
    // also ends the walk when a chain runs in a circle.
    if (seen[n]) return c.Fail("block %d reached twice", n);
    seen[n] = 1;
    BlockBuffer* b = GetBlock(c.file, n);
    if (b == nullptr) return c.Fail("block %d cannot be read", n);
    if (b->level != level) return c.Fail("block %d: level %d, expected %d", n, b->level, level);
    if (!BlockHeaderInRange(b)) return c.Fail("block %d: header out of range", n);
    // Block 1 is exempt because its prevBlock holds the head of the free chain.
    if (n != 1 && b->prevBlock != prev) {
      return c.Fail("block %d: prevBlock %d, expected %d", n, b->prevBlock, prev);
    }
    if (ended) return c.Fail("block %d follows the level's final up marker", n);
    // Context prefix: the down markers of the sub-levels open here.
    std::string prefix;
    // With 41 and 42 43 open, the prefix is marker+1, 41, marker+2, 42, 43: five bytes, so
    // firstRecord must be 6, offsets being counted from 1.
    for (const std::string& k : open) {
      prefix += (char)(kHeaderMarker + k.size());
      prefix += k;
    }
    if ((size_t)(b->firstRecord - 1) != prefix.size() ||
        memcmp(b->data, prefix.data(), prefix.size()) != 0) {
      return c.Fail("block %d: context prefix does not match the %zu open sub-levels %s", n,
                    open.size(), Show(open).c_str());
    }
    // This also makes sure that the block adds at least one entry, which the lookup of firstPath
    // after the loop depends on.
    if (b->dataLength < b->firstRecord) return c.Fail("block %d has no own item", n);
    BlockFacts facts;
    facts.number = n;
    facts.first = entries.size();
    uint16_t o = (uint16_t)b->firstRecord;
    while (o <= b->dataLength) {
      if (ended) return c.Fail("block %d: items after the level's final up marker", n);
      ItemInfo info;
      if (!DecodeItem(b->data, (uint16_t)b->dataLength, o, &info)) {
        return c.Fail("block %d: malformed item at offset %u", n, o);
      }
      uint8_t key[kKeyBufferSize];
      Path path = open;
      // An up marker closes the innermost open sub-level, or ends the level when none is open. Its
      // path is taken before the pop: on a leaf level with 41 open it is [41][FF FF], behind the
      // keys inside 41.
      if (info.kind == kKindUp) {
        if (open.empty()) {
          ended = true;
          path.push_back(kEnd);
        } else {
          path.push_back(kEnd);
          open.pop_back();
          lastKey.pop_back();
          haveKey.pop_back();
        }
      } else {
        if (info.kind == kKindDown && info.keyLength > kMaxMarkerKeyLength) {
          return c.Fail("block %d: down marker key of %u bytes", n, info.keyLength);
        }
        if (info.longData && info.dataSize <= 255) {
          return c.Fail("block %d: long-length prefix on %u data bytes", n, info.dataSize);
        }
        ItemKey(b->data, &info, key);
        std::string k(reinterpret_cast<const char*>(key + 1), key[0]);
        // Keys must rise strictly at each depth, so a record and a down marker cannot share a key.
        // After a sub-level closes, the slot on top again holds its down marker's key, and the
        // next sibling must lie above that.
        if (haveKey.back() &&
            CompareKeyBytes(reinterpret_cast<const uint8_t*>(lastKey.back().data()),
                            (uint32_t)lastKey.back().size(), key + 1, key[0]) >= 0) {
          path.push_back(k);
          return c.Fail("level %d block %d offset %u: key %s not above the one before", level, n, o,
                        Show(path).c_str());
        }
        // No key seen and nothing open is true just at the start of the level, where the empty key
        // is required; the next test refuses it anywhere else, the start of a sub-level included.
        if (!haveKey.back() && open.empty() && key[0] != 0) {
          return c.Fail("level %d: stream does not begin with the empty key", level);
        }
        if (key[0] == 0 && !(open.empty() && !haveKey.back())) {
          return c.Fail("level %d block %d: empty key inside the stream", level, n);
        }
        lastKey.back() = k;
        haveKey.back() = true;
        path.push_back(k);
        if (level > 0 && info.kind == kKindRecord) {
          if (info.dataSize != 4 || info.longData) {
            return c.Fail("index block %d: index item with %u data bytes", n, info.dataSize);
          }
          separators.push_back({path, (int32_t)GetBE32(b->data + info.dataStart - 1)});
        }
        if (info.kind == kKindDown) {
          // The marker's own key is already stored at the parent's depth. The new sub-level starts
          // with no last key, so its first key is compared with nothing.
          open.push_back(k);
          lastKey.push_back(std::string());
          haveKey.push_back(false);
        }
      }
      entries.push_back({path, info.kind});
      facts.lastPath = path;
      o = info.nextOffset;
    }
    blocks.push_back(facts);
    prev = n;
    // The nextBlock of block 1 holds the file's last block number, not a chain link, so the root
    // level ends here.
    if (n == 1) break;
    n = b->nextBlock;
  }
  // A chain that stops with sub-levels still open fails here too, since ended is set by an up
  // marker met with none open.
  if (!ended) return c.Fail("level %d: stream does not end with the final up marker", level);
  for (BlockFacts& f : blocks) f.firstPath = entries[f.first].path;
  return true;
}

bool CheckWholeTree(FileRec* file, char* message, uint32_t size) {
  Checker c{file, message, size};
  if (message && size) message[0] = 0;
  BlockBuffer* root = GetBlock(file, 1);
  if (root == nullptr) return c.Fail("block 1 cannot be read");
  int32_t last = root->nextBlock;
  int32_t freeHead = root->prevBlock;
  int16_t height = root->level;
  if (last < 2 || last > kMaxBlockNumber) return c.Fail("last block number %d", last);
  if (height < 1) return c.Fail("root level %d", height);
  std::vector<uint8_t> seen((size_t)last + 1, 0);

  std::vector<BlockFacts> above;
  std::vector<Separator> separators;
  int32_t head = 1;
  // Goes from the root down, because the head of a level's chain is known from the first index
  // item of the level above. The root level has no separators to compare with.
  for (int16_t level = height; level >= 0; --level) {
    std::vector<BlockFacts> blocks;
    std::vector<Separator> next;
    if (!CheckLevel(c, head, level, seen, blocks, next)) return false;
    if (level < height) {
      // The separators of the level above name this level's blocks in order.
      if (separators.size() != blocks.size()) {
        // Finds the first place where the two lists part, for the message; block -1 there means
        // that the chain ended first.
        size_t i = 0;
        while (i < blocks.size() && i < separators.size() && separators[i].child == blocks[i].number) ++i;
        return c.Fail("level %d has %zu blocks but %zu separators above; first difference at %zu: block %d%s%s",
                      level, blocks.size(), separators.size(), i,
                      i < blocks.size() ? blocks[i].number : -1, i < blocks.size() ? " first item " : "",
                      i < blocks.size() ? Show(blocks[i].firstPath).c_str() : "");
      }
      for (size_t i = 0; i < blocks.size(); ++i) {
        if (separators[i].child != blocks[i].number) {
          return c.Fail("level %d: separator %zu %s names block %d, chain has block %d", level, i,
                        Show(separators[i].path).c_str(), separators[i].child, blocks[i].number);
        }
        if (i == 0) continue;
        const Path& p = separators[i].path;
        // The separator must lie strictly above the block before: if that one ends at [41] and
        // this one begins with record [43], then [42] and [43] pass, while [41] fails here and
        // [44] fails below.
        if (ComparePaths(blocks[i - 1].lastPath, p) >= 0) {
          return c.Fail("level %d block %d: separator %s not after %s at the end of block %d", level,
                        blocks[i].number, Show(p).c_str(), Show(blocks[i - 1].lastPath).c_str(),
                        blocks[i - 1].number);
        }
        // Not after the first own item: for a sub-level, anywhere inside it.
        Path cut = p;
        // A block beginning with down marker 41 has the first path [41] but may be filed under
        // [41][05]; cut to one component the two are equal, and the separator passes.
        if (cut.size() > blocks[i].firstPath.size()) cut.resize(blocks[i].firstPath.size());
        if (ComparePaths(cut, blocks[i].firstPath) > 0) {
          return c.Fail("level %d block %d: separator %s after its first item %s", level,
                        blocks[i].number, Show(p).c_str(), Show(blocks[i].firstPath).c_str());
        }
      }
    }
    if (level == 0) {
      if (blocks.empty() || blocks[0].number != 2) return c.Fail("the first leaf is not block 2");
      break;
    }
    if (next.empty()) return c.Fail("index level %d holds no index item", level);
    // The child number is not tested here; CheckLevel checks its range before reading the block.
    head = next[0].child;
    separators.swap(next);
    above.swap(blocks);
  }

  int32_t steps = 0;
  // Free blocks are linked through prevBlock, and 0 ends the chain.
  for (int32_t n = freeHead; n != 0; ++steps) {
    if (n < 1 || n > last) return c.Fail("free chain: block number %d out of range", n);
    if (seen[n]) return c.Fail("free chain: block %d is also in use or listed twice", n);
    seen[n] = 1;
    BlockBuffer* b = GetBlock(file, n);
    if (b == nullptr) return c.Fail("free block %d cannot be read", n);
    n = b->prevBlock;
  }
  (void)steps;
  // The walks above refuse a block met twice; this finds those met by none, so together they
  // account for each number exactly once.
  for (int32_t n = 1; n <= last; ++n) {
    if (!seen[n]) return c.Fail("block %d is neither in the tree nor on the free chain", n);
  }
  return true;
}

}  // namespace

TreeResult TreeCheck(FileRec* file, char* message, uint32_t size) {
  if (CheckWholeTree(file, message, size)) return TreeResult::kOk;
  // A block that could not be read also fails the check, so a pending fatal error is answered as
  // kHalted and not as damage to the tree.
  return FatalErrorNumber() ? TreeResult::kHalted : TreeResult::kDamaged;
}
