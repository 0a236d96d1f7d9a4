// korv stat FILE: the shape of a database file: blocks, free blocks, tree
// levels and the blocks on each, records and sub-levels, mean leaf fill.
// Walks the level chains and the free chain through the cache, each walk
// bounded by the file's block count, so a damaged file ends the walk with
// a message instead of a loop.
#include <stdio.h>

#include <vector>

#include "cache/cache.h"
#include "korv/tree/keys.h"
#include "tools/korv/korv_tool.h"

namespace {

struct Shape {
  int32_t blocks = 0;
  int32_t freeBlocks = 0;
  std::vector<int32_t> perLevel;  // from the root down
  uint64_t records = 0;           // the version record not counted
  uint64_t subLevels = 0;
  uint64_t leafBytes = 0;
};

// The child of a block's first index item (the first block one level down).
int32_t FirstChild(const BlockBuffer* b) {
  ItemInfo info;
  if (!BlockHeaderInRange(b) || !DecodeItem(b->data, (uint16_t)b->dataLength, 1, &info)) return 0;
  if (info.kind != kKindRecord || info.dataSize != 4) return 0;
  return (int32_t)GetBE32(b->data + info.dataStart - 1);
}

bool Measure(FileRec* file, Shape* shape, const char** problem) {
  BlockBuffer* root = GetBlock(&file->cache, 1);
  if (root == nullptr || !BlockHeaderInRange(root) || root->level < 1) {
    *problem = "block 1 is not a root";
    return false;
  }
  shape->blocks = root->nextBlock;
  int16_t height = root->level;
  for (int32_t n = root->prevBlock; n != 0;) {
    BlockBuffer* f = n >= 1 && n <= shape->blocks && shape->freeBlocks < shape->blocks ? GetBlock(&file->cache, n) : nullptr;
    if (f == nullptr) {
      *problem = "the free chain is damaged";
      return false;
    }
    ++shape->freeBlocks;
    n = f->prevBlock;
  }
  int32_t head = 1;
  for (int16_t level = height; level >= 0; --level) {
    int32_t count = 0;
    int32_t next = 0;
    for (int32_t n = head; n != 0; ++count) {
      BlockBuffer* b = n >= 1 && n <= shape->blocks && count < shape->blocks ? GetBlock(&file->cache, n) : nullptr;
      if (b == nullptr || !BlockHeaderInRange(b) || b->level != level) {
        *problem = "a level chain is damaged";
        return false;
      }
      if (count == 0 && level > 0) next = FirstChild(b);
      if (level == 0) {
        shape->leafBytes += (uint64_t)b->dataLength;
        for (uint16_t o = (uint16_t)b->firstRecord; o <= b->dataLength;) {
          ItemInfo info;
          if (!DecodeItem(b->data, (uint16_t)b->dataLength, o, &info)) {
            *problem = "a leaf holds a damaged item";
            return false;
          }
          if (info.kind == kKindRecord) ++shape->records;
          if (info.kind == kKindDown) ++shape->subLevels;
          o = info.nextOffset;
        }
      }
      n = n == 1 ? 0 : b->nextBlock;
    }
    shape->perLevel.push_back(count);
    head = next;
    if (level > 0 && head == 0) {
      *problem = "an index level names no first child";
      return false;
    }
  }
  if (shape->records > 0) --shape->records;  // the version record
  return true;
}

}  // namespace

int RunStat(int argc, char** argv) {
  if (argc != 1) return CommandUsage("stat");
  Database db;
  int code = OpenDatabase(argv[0], false, &db);
  if (code != kExitOK) return code;
  Shape shape;
  const char* problem = "";
  if (!Measure(&db.file, &shape, &problem)) {
    if (FatalErrorNumber() == 0) ToolError("%s: %s", argv[0], problem);
    return CloseDatabase(&db, kExitBadInput);
  }
  int32_t leaves = shape.perLevel.back();
  printf("blocks: %ld\n", (long)shape.blocks);
  printf("free-blocks: %ld\n", (long)shape.freeBlocks);
  printf("tree-levels: %lu\n", (unsigned long)shape.perLevel.size());
  printf("blocks-per-level:");
  for (int32_t n : shape.perLevel) printf(" %ld", (long)n);
  printf(" (root first)\n");
  printf("records: %llu\n", (unsigned long long)shape.records);
  printf("sub-levels: %llu\n", (unsigned long long)shape.subLevels);
  printf("mean-leaf-fill: %.1f%%\n", leaves ? 100.0 * (double)shape.leafBytes / ((double)leaves * 1010) : 0.0);
  return CloseDatabase(&db, code);
}
