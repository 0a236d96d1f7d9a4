// The pool's memory and size: the two-stage start-up, the configured size
// and its settings hook, shrinking on memory pressure and growing back, and
// the host hooks of the cache.
#include <string.h>

#include "cache/cache_internal.h"

CachePool gCache = {};

namespace {
CacheHooks gCacheHooks = {};

// The setting is named by string resources 129 and 130, which this system
// does not have; the lookup ignores the names.
const char kSettingSection[] = "";
const char kSettingKey[] = "";

const uint16_t kDefaultSettingKB = 32;
const uint16_t kLargestSettingKB = 16384;
const uint16_t kSmallestSettingKB = 16;
const uint16_t kFallbackSettingKB = 512;
const uint32_t kDefaultFreeMemory = 0xFF00;

uint16_t LookupSetting(uint16_t defaultValue) {
  return gCacheHooks.settingsLookup ? gCacheHooks.settingsLookup(kSettingSection, kSettingKey, defaultValue)
                               : kDefaultSettingKB;
}

void WriteSetting(uint16_t value) {
  if (gCacheHooks.settingsWriter) gCacheHooks.settingsWriter(kSettingSection, kSettingKey, value);
}

uint32_t FreeMemory() { return gCacheHooks.freeMemory ? gCacheHooks.freeMemory() : kDefaultFreeMemory; }

void RegisterPressure(int32_t (*callback)(int32_t)) {
  if (gCacheHooks.registerMemoryPressure) gCacheHooks.registerMemoryPressure(callback);
}

int32_t ShrinkCallback(int32_t bytesWanted) { return ShrinkCache(bytesWanted); }

// Forgets every buffer: used when the records or the block memory go away.
void ForgetBuffers() {
  while (FreeListTake()) {
  }  // lifts the poisoning of the free buffers
  gCache.freeList = gCache.freeTail = gCache.lruHead = gCache.lruTail = nullptr;
  gCache.freeCount = 0;
  gCache.dirtyHead = gCache.dirtyTail = nullptr;
  if (gCache.hashTable) memset(gCache.hashTable, 0, gCache.hashChains * sizeof(BlockBuffer*));
}

// Gives the pool at least twice as many hash chains as it may have buffers,
// so that a chain holds one buffer or two on average. The start-up table is
// kept when it is large enough, or when no larger one can be had (it works,
// with longer chains). Only while no buffer is in a chain.
void SizeHashTable(int32_t buffers) {
  uint32_t chains = kHashChains;
  while (chains < 2 * (uint32_t)buffers) chains *= 2;
  if (chains <= gCache.hashChains) return;
  BlockBuffer** table = static_cast<BlockBuffer**>(MemAlloc(chains * sizeof(BlockBuffer*)));
  if (!table) return;
  MemFree(gCache.hashTable);
  gCache.hashTable = table;
  gCache.hashChains = chains;
}
}  // namespace

extern "C" void SetCacheHooks(const CacheHooks* hooks) { gCacheHooks = hooks ? *hooks : CacheHooks{}; }

namespace {
void SetFree(BlockBuffer* b, uint8_t* memory, int32_t i) {
  memset(b, 0, sizeof *b);
  b->dirtyPrev = kBufferClean;
  b->data = BufferMemory(memory, i) + kBlockHeaderSize;
  FreeListPut(b);
}
}  // namespace

void ResetCache(int16_t n) {
  ForgetBuffers();
  for (int16_t i = 0; i < n; i++) SetFree(&gCache.records[i], gCache.blockMemory, i);
  if (gCache.spareRecords && gCache.spareMemory) {
    for (int32_t i = 0; i < kSpareBuffers; i++) SetFree(&gCache.spareRecords[i], gCache.spareMemory, i);
  }
}

extern "C" uint8_t InitCachePart1(void) {
  if (gCache.hashTable || gCache.records || gCache.blockMemory || gCache.spareRecords) DisposeCache();
  gCache.hashTable = static_cast<BlockBuffer**>(MemAlloc(kHashChains * sizeof(BlockBuffer*)));
  gCache.hashChains = gCache.hashTable ? kHashChains : 0;
  gCache.records = static_cast<BlockBuffer*>(MemAlloc(kMinBuffers * sizeof(BlockBuffer)));
  gCache.blockMemory = static_cast<uint8_t*>(MemAlloc((uint32_t)(kMinBuffers * kBufferStride)));
  if (kSpareBuffers > 0) {
    gCache.spareRecords = static_cast<BlockBuffer*>(MemAlloc((uint32_t)(kSpareBuffers * sizeof(BlockBuffer))));
    gCache.spareMemory = static_cast<uint8_t*>(MemAlloc((uint32_t)(kSpareBuffers * kBufferStride)));
    if (!gCache.spareRecords || !gCache.spareMemory) return 0;
  }
  if (!gCache.hashTable || !gCache.records || !gCache.blockMemory) return 0;
  ResetCache(kMinBuffers);  // the counters stay as they were
  return 1;
}

extern "C" int32_t CacheSizeSetting(void* previous) {
  if (previous) MemFree(previous);
  uint16_t kilobytes = LookupSetting(0);
  if (kilobytes > kLargestSettingKB) {
    kilobytes = kLargestSettingKB;
  } else if (kilobytes < kSmallestSettingKB) {
    kilobytes = kFallbackSettingKB;
    WriteSetting(kilobytes);
  }
  return (int32_t)kilobytes * 1024;
}

extern "C" uint8_t InitCachePart2(void) {
  FlushAllBlocks();
  // The buffers go with their memory; nothing may point into it afterwards.
  ForgetBuffers();
  gCache.count = 0;
  CacheSizeSetting(gCache.records);
  gCache.records = nullptr;
  int32_t budget = CacheSizeSetting(gCache.blockMemory);
  gCache.blockMemory = nullptr;
  int32_t max = budget / kBufferBudget;
  if (max > kMaxBuffers) max = kMaxBuffers;
  gCache.max = (int16_t)max;
  if (max < kMinBuffers || !gCache.hashTable) return 0;
  SizeHashTable(max + kSpareBuffers);
  gCache.records = static_cast<BlockBuffer*>(MemAlloc((uint32_t)max * sizeof(BlockBuffer)));
  gCache.blockMemory = static_cast<uint8_t*>(MemAlloc((uint32_t)max * kBufferStride));
  if (!gCache.records || !gCache.blockMemory) return 0;
  gCache.count = (int16_t)max;
  ResetCache(gCache.count);
  RegisterPressure(ShrinkCallback);
  return 1;
}

extern "C" void DisposeCache(void) {
  ForgetBuffers();
  gCache.count = 0;
  MemFree(gCache.records);
  MemFree(gCache.blockMemory);
  MemFree(gCache.hashTable);
  MemFree(gCache.spareRecords);
  MemFree(gCache.spareMemory);
  gCache.records = nullptr;
  gCache.blockMemory = nullptr;
  gCache.hashTable = nullptr;
  gCache.spareRecords = nullptr;
  gCache.spareMemory = nullptr;
  gCache.hashChains = 0;
  gCache.max = 0;
}

extern "C" int32_t ShrinkCache(int32_t bytesWanted) {
  if (bytesWanted <= 0 || gCache.count <= kMinBuffers || !gCache.records) return 0;
  FlushAllBlocks();
  if (FatalErrorNumber() != 0) return 0;  // dirty buffers left: evicting them would lose changes
  int32_t given = 0;
  while (gCache.count > kMinBuffers && given < bytesWanted) {
    BlockBuffer* b = &gCache.records[gCache.count - 1];
    if (b->file) DropBuffer(b);  // clean after the flush; DropBuffer puts it on the free list
    FreeListRemove(b);
    gCache.count--;
    given += kBlockSize;
  }
  MemResize(gCache.blockMemory, (uint32_t)gCache.count * kBufferStride);
  return given;
}

extern "C" void KVRegrowCache(void) {
  if (gCache.count >= gCache.max || !gCache.records) return;
  RegisterPressure(nullptr);
  int32_t missingBuffers = gCache.max - gCache.count;
  int64_t missingBytes = (int64_t)missingBuffers * kBlockSize;
  int64_t freeBytes = FreeMemory();
  int32_t growth = freeBytes - kBlockSize > missingBytes ? missingBuffers
                                                          : (int32_t)(freeBytes / 2 / kBlockSize);
  if (growth > missingBuffers) growth = missingBuffers;
  if (growth > 0 &&
      MemResize(gCache.blockMemory, (uint32_t)(gCache.count + growth) * kBufferStride) == 0) {
    for (int32_t i = gCache.count; i < gCache.count + growth; i++) {
      BlockBuffer* b = &gCache.records[i];
      b->data = BufferMemory(gCache.blockMemory, i) + kBlockHeaderSize;
      FreeListPut(b);
    }
    gCache.count = (int16_t)(gCache.count + growth);
  }
  RegisterPressure(ShrinkCallback);
}

extern "C" int32_t KVGetCurCacheSize(void) { return (int32_t)gCache.count * kBufferBudget; }

extern "C" void KVDumpAllSegments(void) {}

extern "C" int16_t CacheBufferCount(void) { return gCache.count; }

extern "C" int16_t CacheBufferMax(void) { return gCache.max; }
