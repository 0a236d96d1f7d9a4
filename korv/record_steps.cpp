// Stepping through a level: LocalNext reads on from the cursor's next
// offset; LocalPrev, since items can only be read forwards, scans from a
// known start up to the current item and keeps count of sub-level depth.
// Each step also keeps the cursor's trail, which ends a walk that runs in a
// circle.
#include <string.h>

#include "korv/records.h"

namespace {

// The rare end of a step's count: past 64 moves, whether the file has
// fewer blocks than the moves made.
bool TrailWithinFile(PtrSlot* slot, const StepTrail* t, int32_t to) {
  BlockBuffer* root = GetBlock(slot->file, 1);
  if (root == nullptr) return false;
  if (t->moves <= (uint32_t)root->nextBlock) return true;
  NoteDamage(to, "the level's blocks link round a circle");
  FatalEngineError(slot->file, 0, kFatalDamaged);
  return false;
}

// Counts a step from block `from` to block `to` in one direction. A sound
// level is passed through each of its blocks once in either direction, so
// a walk that goes into other blocks more often than the file has blocks,
// with no block given a new use meanwhile, follows a chain that runs in a
// circle (the links of a damaged file can agree with each other all the
// way round), and a caller stepping until the level ends would step for
// ever: that is damage. The count begins again whenever the cursor was put
// anywhere but where its last step left it, the direction changes, or a
// block was allocated (a walk may then pass blocks freed behind it and used
// again ahead of it).
inline bool TrailStep(PtrSlot* slot, int32_t from, int32_t to, int8_t direction) {
  StepTrail* t = &gKorv.stepTrails[slot - gKorv.slots];
  if (t->file != slot->file || t->block != from || t->direction != direction || t->blockUses != gKorv.blockUses) {
    t->moves = 0;
  }
  t->file = slot->file;
  t->block = to;
  t->direction = direction;
  t->blockUses = gKorv.blockUses;
  if (to == from || ++t->moves < 64) return true;
  return TrailWithinFile(slot, t, to);
}

// The commonest step, taken where the item lies: the next item is a plain or
// compact record lying wholly in the cursor's leaf (the rule ReadItem's own
// shortcut follows). Delivers it and moves the cursor exactly as the step
// through a scan record would: LocalNext's answer, or -1 with nothing
// changed for any other item or when the leaf is used up.
int StepToRecordInLeaf(PtrSlot* slot, const BlockBuffer* b, uint8_t* key, uint8_t* data, uint16_t* length) {
  const uint8_t* d = b->data - 1;  // d[o] is the byte at 1-based offset o
  const uint32_t end = (uint32_t)b->dataLength;
  const uint32_t o = (uint32_t)slot->nextOffset;
  if (o < 1 || o > end) return -1;
  const uint8_t h = d[o];
  if (h >= kHeaderKeyOnly) return -1;  // key-only records, markers, long records
  uint32_t p, next;
  if (!RecordInBlock(d, o, h, end, &p, &next)) return -1;
  const uint32_t size = d[p];
  if (!TrailStep(slot, slot->currentBlock, slot->currentBlock, 1)) return 0;
  if (!DeliverRecordData(d + p + 1, (uint16_t)size, false, data, length)) return 0;
  RecordKeyFromHeader(h, d + o + 1, key + 1);  // a one-component key path
  key[0] = (uint8_t)(key[1] + 1);
  slot->currentOffset = (int16_t)o;
  slot->nextOffset = (int16_t)next;
  slot->itemKind = kItemRecord;
  ForgetCachedKey(slot);
  return 1;
}

}  // namespace

extern "C" uint8_t LocalNext(int16_t id, uint8_t* key, uint8_t* data, uint16_t* length) {
  PtrSlot* slot = AttachedSlot(id);
  if (slot == nullptr || key == nullptr) return 0;
  // The cursor's leaf is nearly always cached: it is looked for before
  // GetBlock's checks, which a miss then makes (AttachedSlot has seen the
  // engine running).
  BlockBuffer* b = FindCachedBlock(slot->file, slot->currentBlock);
  if (b == nullptr) b = GetBlock(slot->file, slot->currentBlock);
  if (b == nullptr) return 0;
  if (slot->itemKind != kItemSubLevel && b->level == 0 && BlockHeaderInRange(b)) {
    int answer = StepToRecordInLeaf(slot, b, key, data, length);
    if (answer >= 0) return (uint8_t)answer;
  }
  ScanRecord scan;
  if (!Ok(TreeOpenScanOn(&scan, slot->file, b, slot->currentBlock, slot->nextOffset))) return 0;
  if (scan.buffer->level != 0) return 0;  // a cursor's items lie in the leaves
  scan.kind = slot->itemKind == kItemSubLevel ? kKindDown : kKindNone;
  if (!Ok(NextSibling(&scan)) || scan.kind == kKindUp) return 0;
  if (!TrailStep(slot, slot->currentBlock, scan.block, 1)) return 0;
  if (!DeliverData(&scan, data, length)) return 0;
  DeliverKey(&scan, key);
  SaveScanWithKey(slot, &scan, nullptr);
  return 1;
}

namespace {

// One block's part of a backward step: the items from `from` up to `to`
// (exclusive), with d falling by one at each down marker and rising by one
// at each up marker, as the step's depth count goes.
struct BackScan {
  int depth = 0;        // d at the end of the range
  int best = -1;        // the highest d at which a down marker was read
  int16_t lastItem = 0; // offset of the last item read, 0 when none
  uint8_t lastKind = kKindNone;
};

bool ScanBack(const BlockBuffer* b, int16_t from, int16_t to, BackScan* out) {
  *out = BackScan();
  for (uint16_t o = (uint16_t)from; o < (uint16_t)to;) {
    ItemInfo info;
    if (!DecodeItem(b->data, (uint16_t)b->dataLength, o, &info)) return false;
    if (info.kind == kKindDown) {
      if (out->best <= out->depth) out->best = out->depth;
      --out->depth;
    } else if (info.kind == kKindUp) {
      ++out->depth;
    }
    out->lastItem = (int16_t)o;
    out->lastKind = info.kind;
    o = info.nextOffset;
  }
  return true;
}

// The last down marker in [from, to) read at depth count d = want.
int16_t MarkerAtDepth(const BlockBuffer* b, int16_t from, int16_t to, int want) {
  int d = 0;
  int16_t answer = 0;
  for (uint16_t o = (uint16_t)from; o < (uint16_t)to;) {
    ItemInfo info;
    if (!DecodeItem(b->data, (uint16_t)b->dataLength, o, &info)) return 0;
    if (info.kind == kKindDown) {
      if (d == want) answer = (int16_t)o;
      --d;
    } else if (info.kind == kKindUp) {
      ++d;
    }
    o = info.nextOffset;
  }
  return answer;
}

// Where a backward scan of block b begins: the level's base when the level
// begins in it, else the block's first own item.
int16_t ScanStart(const PtrSlot* slot, int32_t block, const BlockBuffer* b) {
  if (block == slot->baseBlock && slot->baseOffset >= b->firstRecord) return slot->baseOffset;
  return b->firstRecord;
}

}  // namespace

// Finds the item before the cursor's current position in its level: kBefore
// with (block, offset) of that item, kAtStart at the start of the level.
BeforeResult ItemBefore(const PtrSlot* slot, int32_t* outBlock, int16_t* outOffset) {
  FileRec* file = slot->file;
  int32_t block = slot->currentBlock;
  int16_t t = slot->currentOffset;
  BlockBuffer* b = GetBlock(file, block);
  if (b == nullptr || !BlockHeaderInRange(b) || b->level != 0) return kBeforeFailed;
  if (t <= b->firstRecord) {
    int32_t prev = b->prevBlock;
    if (prev <= 1) return kAtStart;  // no item before the leaf stream's first block
    block = prev;
    b = GetBlock(file, block);
    if (b == nullptr || !BlockHeaderInRange(b) || b->level != 0) return kBeforeFailed;
    t = (int16_t)(b->dataLength + 1);
  }
  if (block == slot->baseBlock && t == slot->baseOffset) return kAtStart;
  int16_t from = ScanStart(slot, block, b);
  if (from > t) return kAtStart;
  BackScan scan;
  if (!ScanBack(b, from, t, &scan)) return kBeforeFailed;
  if (scan.lastItem == 0) return kAtStart;
  if (scan.lastKind == kKindDown) return kAtStart;  // t is the first place inside the level
  if (scan.lastKind == kKindRecord) {
    *outBlock = block;
    *outOffset = scan.lastItem;
    return kBefore;
  }
  // An up marker: the answer is the down marker that opens its sub-level,
  // the last one read at the depth of the current item, which may lie in
  // an earlier block.
  int want = scan.depth;
  int32_t at = block;
  int16_t end = t;
  // Bounded by the blocks of the file: a damaged chain cannot loop for ever.
  for (int32_t guard = 0; scan.best < want; ++guard) {
    int32_t prev = b->prevBlock;
    if (prev <= 1 || guard > kMaxBlockNumber) return kBeforeFailed;
    at = prev;
    b = GetBlock(file, at);
    if (b == nullptr || !BlockHeaderInRange(b) || b->level != 0) return kBeforeFailed;
    end = (int16_t)(b->dataLength + 1);
    if (!ScanBack(b, ScanStart(slot, at, b), end, &scan)) return kBeforeFailed;
    want += scan.depth;
  }
  int16_t marker = MarkerAtDepth(b, ScanStart(slot, at, b), end, want);
  if (marker == 0) return kBeforeFailed;
  *outBlock = at;
  *outOffset = marker;
  return kBefore;
}

extern "C" uint8_t LocalPrev(int16_t id, uint8_t* key, uint8_t* data, uint16_t* length) {
  PtrSlot* slot = AttachedSlot(id);
  if (slot == nullptr || key == nullptr) return 0;
  int32_t block = 0;
  int16_t offset = 0;
  if (ItemBefore(slot, &block, &offset) != kBefore) return 0;
  ScanRecord scan;
  if (!Ok(TreeOpenScan(&scan, slot->file, block, offset)) || !Ok(ReadItem(&scan))) return 0;
  if (scan.block != block || scan.kind == kKindUp) return 0;
  if (!TrailStep(slot, slot->currentBlock, block, -1)) return 0;
  if (!DeliverData(&scan, data, length)) return 0;
  DeliverKey(&scan, key);
  SaveScanWithKey(slot, &scan, nullptr);
  return 1;
}

bool AtLevelStart(const PtrSlot* slot) {
  int32_t block = 0;
  int16_t offset = 0;
  PtrSlot probe = *slot;
  probe.currentOffset = slot->nextOffset;
  return ItemBefore(&probe, &block, &offset) == kAtStart;
}
