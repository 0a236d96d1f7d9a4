// The interpreter of one fuzz case (the input layout is in fuzz_case.h).
#include "tests/korv/fuzz_case.h"

#include <stdio.h>
#include <string.h>

#include "cache/cache.h"
#include "cache/fatal.h"
#include "korv/korv.h"
#include "korv/records.h"
#include "korv/tree/tree.h"
#include "osfile/osfile_faults.h"
#include "tests/korv/tree_ops.h"  // MakePath

namespace qbfuzz {
namespace {

using qbtree::Bytes;
using qbtree::Path;

// Cache-size settings in kilobytes: the default pool and pools of 14, 15, 16
// and 20 buffers (1124 bytes a buffer).
const uint16_t kPoolKilobytes[] = {32, 16, 17, 18, 23};
uint16_t gPoolKilobytes = 32;

uint16_t PoolSetting(const char*, const char*, uint16_t) { return gPoolKilobytes; }

// Operations run at most: enough for what a damaged file does to a few
// calls, few enough that the fuzzer tries many files.
const int kMaxOperations = 64;

enum Opcode {
  kOpOpenReadWrite,
  kOpOpenReadOnly,
  kOpGet,
  kOpPut,
  kOpDelete,
  kOpPutSubLevel,
  kOpStep,
  kOpCheck,
  kOpClose,
  kOpcodeCount
};

// Reads the operation list; past its end every byte is 0.
struct Reader {
  const uint8_t* at;
  const uint8_t* end;
  bool done() const { return at >= end; }
  uint8_t Byte() { return at < end ? *at++ : 0; }
};

// A key path of one to three components. Each component is chosen by one
// byte b: below 80, the one-byte key b mod 16 (so that paths meet often);
// below C0, the one-byte key given by the next byte; otherwise a key of
// b - C0 bytes (1 to 63) counting up from the next byte. A component that
// would make the path longer than a path buffer holds is left out. (An
// empty component would end the path: the record calls refuse such paths.)
Path ReadPath(Reader* r) {
  Path path;
  int count = 1 + r->Byte() % 3;
  size_t used = 1;
  for (int i = 0; i < count; ++i) {
    uint8_t b = r->Byte();
    Bytes key;
    if (b < 0x80) {
      key.push_back(static_cast<uint8_t>(b % 16));
    } else if (b < 0xC0) {
      key.push_back(r->Byte());
    } else {
      uint8_t first = r->Byte();
      int length = b > 0xC0 ? b - 0xC0 : 1;
      for (int k = 0; k < length; ++k) key.push_back(static_cast<uint8_t>(first + k));
    }
    if (used + key.size() + 1 >= kPathBufferSize) break;
    used += key.size() + 1;
    path.push_back(key);
  }
  return path;
}

// Data lengths: bytes below F0 as they are, F0 to FF 70 to 1120 bytes in
// steps of 70 (records too large for a block among them).
size_t DataLength(uint8_t n) { return n < 0xF0 ? n : static_cast<size_t>(n - 0xF0 + 1) * 70; }

Bytes Pattern(size_t n, int seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed * 31 + i * 7);
  return b;
}

// Room for any record's data in counted form.
uint8_t gData[4096];

// The key path of the record calls; with subLevel, an empty component ends
// it, which makes the put store an empty sub-level.
void KeyPath(const Path& path, bool subLevel, uint8_t* out) {
  qbtree::MakePath(path, out);
  if (subLevel && out[0] < kMaxPathLength) out[++out[0]] = 0;
}

std::string Show(const Path& path) {
  std::string text;
  for (const Bytes& c : path) {
    text += "[";
    for (size_t i = 0; i < c.size(); ++i) {
      char hex[4];
      snprintf(hex, sizeof hex, "%s%02X", i ? " " : "", c[i]);
      text += hex;
    }
    text += "]";
  }
  return text;
}

bool WriteImage(const FileSpec& spec, const uint8_t* data, size_t size) {
  char path[kOSPathSize];
  if (!OSMakePath(&spec, path)) return false;
  FILE* out = fopen(path, "wb");
  if (out == nullptr) return false;
  bool ok = fwrite(data, 1, size, out) == size;
  return fclose(out) == 0 && ok;
}

bool Sound(FileRec* file, std::string* message) {
  char text[256];
  bool sound = TreeCheck(file, text, sizeof text) == TreeResult::kOk;
  if (message) *message = text;
  return sound;
}

}  // namespace

FuzzOutcome RunFuzzCase(const uint8_t* data, size_t size, FileSpec spec) {
  FuzzOutcome outcome;
  uint8_t pool = size > 0 ? data[0] : 0;
  size_t listLength = size >= 3 ? (static_cast<size_t>(data[1]) << 8 | data[2]) : 0;
  size_t listStart = size < 3 ? size : 3;
  if (listLength > size - listStart) listLength = size - listStart;
  Reader ops = {data + listStart, data + listStart + listLength};
  const uint8_t* image = ops.end;
  size_t imageSize = static_cast<size_t>(data + size - image);

  gPoolKilobytes = kPoolKilobytes[(pool & 7) < 5 ? (pool & 7) : 0];
  // With bit 3, the disk lets the file grow by four blocks only, so that
  // insertions fall back on merging leaves.
  OSFaults full{};
  full.handle = kOSNoFile;
  full.limit[kOSFaultSetEOF] = static_cast<uint32_t>((imageSize ? imageSize : 4096) + 4 * 1024);
  CacheHooks hooks = {PoolSetting, nullptr, nullptr, nullptr};
  SetCacheHooks(&hooks);
  SetFatalHooks(nullptr);
  ClearFatalError();
  if (!InitCachePart1() || !InitKORV(kKorvIdCount) || !InitCachePart2()) {
    outcome.fault = true;
    outcome.what = "the engine does not start";
    DisposeKORV();
    DisposeCache();
    SetCacheHooks(nullptr);
    return outcome;
  }
  int16_t id = 0;
  LocalGetNewId(&id);
  FileRec file;
  memset(&file, 0, sizeof file);
  bool open = false;
  bool writable = false;
  bool sound = false;  // the file passed the deep check when opened and no fault was seen since
  auto fault = [&](const std::string& what) {
    if (!outcome.fault) {
      outcome.fault = true;
      outcome.what = what;
    }
    sound = false;
  };

  if (imageSize == 0) {
    open = writable = sound = LocalCreate(id, &spec, &file) == 0;
    if (!open) fault("a new file cannot be made");
  } else if (!WriteImage(spec, image, imageSize)) {
    fault("the file cannot be written");
  }

  if (pool & 8) OSSetFaults(&full);
  for (int seed = 0; seed < kMaxOperations && !ops.done() && !EngineHalted() && !outcome.fault; ++seed) {
    ++outcome.operations;
    uint8_t op = ops.Byte() % kOpcodeCount;
    switch (op) {
      case kOpOpenReadWrite:
      case kOpOpenReadOnly: {
        if (open) LocalClose(id);
        open = writable = false;
        if (EngineHalted()) break;
        memset(&file, 0, sizeof file);
        bool readWrite = op == kOpOpenReadWrite;
        open = LocalOpen(id, &spec, &file, readWrite ? 0 : 1) == 0;
        writable = open && readWrite;
        sound = open && Sound(&file, nullptr);
        break;
      }
      case kOpGet: {
        Path path = ReadPath(&ops);
        uint8_t key[kPathBufferSize];
        KeyPath(path, false, key);
        uint16_t length = 0;
        if (open) LocalGet(id, key, gData, &length);
        break;
      }
      case kOpPut:
      case kOpPutSubLevel: {
        Path path = ReadPath(&ops);
        bool subLevel = op == kOpPutSubLevel;
        Bytes value = Pattern(subLevel ? 0 : DataLength(ops.Byte()), seed);
        if (!open) break;
        uint8_t key[kPathBufferSize];
        KeyPath(path, subLevel, key);
        uint16_t length = static_cast<uint16_t>(value.size());
        bool stored = PutRecord(id, key, value.empty() ? nullptr : value.data(), &length);
        if (stored && !writable) fault("stored at " + Show(path) + " in a file opened read-only");
        if (!stored || EngineHalted() || !sound) break;
        KeyPath(path, false, key);
        length = 0;
        if (!LocalGet(id, key, gData, &length)) {
          if (!EngineHalted()) fault("stored at " + Show(path) + " and not found again");
        } else if (!subLevel && (length != value.size() || (length > 0 && memcmp(gData, value.data(), length) != 0))) {
          fault("stored at " + Show(path) + " and read back otherwise");
        }
        break;
      }
      case kOpDelete: {
        Path path = ReadPath(&ops);
        if (!open) break;
        uint8_t key[kPathBufferSize];
        KeyPath(path, false, key);
        bool deleted = LocalDelete(id, key) != 0;
        if (deleted && !writable) fault("deleted at " + Show(path) + " in a file opened read-only");
        uint16_t length = 0;
        if (deleted && !EngineHalted() && sound && LocalGet(id, key, gData, &length) && !EngineHalted())
          fault("deleted at " + Show(path) + " and still found");
        break;
      }
      case kOpStep: {
        uint8_t n = ops.Byte();
        if (!open) break;
        // Odd counts step backwards, even ones forwards, along the top level.
        uint8_t key[kKeyBufferSize + 1];
        uint16_t length = 0;
        for (int i = 0; i < 2 * (n / 2 + 1) && !EngineHalted(); ++i) {
          uint8_t stepped = n % 2 ? LocalPrev(id, key, gData, &length) : LocalNext(id, key, gData, &length);
          if (!stepped) break;
        }
        break;
      }
      case kOpCheck:
        if (open) {
          std::string message;
          if (!Sound(&file, &message) && sound && !EngineHalted()) fault("the file became unsound: " + message);
        }
        break;
      case kOpClose:
        if (open) LocalClose(id);
        open = writable = false;
        break;
    }
  }

  if (open && sound && !EngineHalted()) {
    std::string message;
    if (!Sound(&file, &message) && !EngineHalted()) fault("the file became unsound: " + message);
  }
  OSSetFaults(nullptr);
  outcome.fatal = FatalErrorNumber();
  LocalFreeId(id);
  DisposeKORV();
  DisposeCache();
  ClearFatalError();
  SetCacheHooks(nullptr);
  return outcome;
}

}  // namespace qbfuzz
