// Writing the sample solution's reference entries: each entry's records,
// its summary computed from them in key order, and its index bucket.
#include "tools/qbsample/sample_solution.h"

#include <string.h>

#include <map>

#include "bind/references.h"
#include "korv/korv.h"

// Builds reference entries in memory and writes them through the engine's Local and Big calls.
// WriteReferenceFile creates the file on a fresh id, then passes that id as the root to
// WriteReferenceEntry for each reference. An entry's records go out in key order while a running
// summary takes in the same keys and values. The summary's sum then becomes part of the index key,
// so the index is written last.
const char* const kSampleFiles[3] = {"Sales.qb3", "Items.qb3", "Orders.qb3"};

namespace {

// Puts a length byte in front, so text must be at most 255 bytes. Applied twice, "NAME" becomes 05
// 04 4E 41 4D 45: the outer byte counts the whole path, the inner one its component.
std::string Pascal(const std::string& text) {
  return std::string(1, static_cast<char>(text.size())) + text;
}

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

const char kFolder[] = "Disk:Solutions:Sample:";

// The records of an entry naming `name`, by key component.
std::map<std::string, std::string> EntryRecords(const std::string& name) {
  std::map<std::string, std::string> records;
  records["NAME"] = Pascal(name);
  records["FPTH"] = kFolder + name;
  records["RPTH"] = "Sample:" + name;
  // The explicit size keeps the zero bytes; built from the bare literal, the string would end at
  // the first one.
  records["Fali"] = std::string("\x00\x02\x00\x00\x01\x9A\x2B\x7C", 8);
  records["alis"] = std::string("\x00\x00\x00\x1C\x00\x02", 6) + name;
  records["SPAT"] = kFolder;
  records["SRPT"] = "Sample:";
  records["VERS"] = std::string("\x00\x03\x00\x00", 4);
  records[std::string("\x10", 1)] = "\x01";  // a one-byte key: tagged by that byte
  return records;
}

// A value written as a large record through d (its cursor set): chunked,
// or as one record when `plain`.
void PutBig(BigRecord* d, const std::string& component, const std::string& value, bool plain) {
  std::string key = Pascal(Pascal(component));
  // Points into a local string, so d->key is stale once this returns; each call sets it again.
  d->key = reinterpret_cast<uint8_t*>(&key[0]);
  d->alwaysChunk = plain ? 0 : 1;
  BigEnsureMemory(d);
  if (!BigResizeMemory(d, static_cast<uint32_t>(value.size()))) return;
  if (!value.empty()) {
    memcpy(BigLockMemory(d), value.data(), value.size());
    BigUnlockMemory(d);
  }
  d->length = static_cast<int32_t>(value.size());
  LocalBigPut(d);
}

}  // namespace

std::vector<SampleReference> SampleReferences(const std::string& fileName) {
  // Keys are one byte and unique within a file, so two spellings of one name still get separate
  // entries.
  std::vector<SampleReference> references = {
      {"\x01", "Sales.qb3"}, {"\x02", "Items.qb3"}, {"\x03", "Orders.qb3"}};
  if (fileName == "Sales.qb3") references.push_back({"\x04", "Archive.qb3"});
  if (fileName == "Orders.qb3") references.push_back({"\x05", "SALES.QB3"});
  return references;
}

void WriteReferenceEntry(int16_t root, const SampleReference& reference) {
  int16_t entry = 0;
  LocalGetNewId(&entry);
  if (entry == 0) return;
  std::string path = std::string(reinterpret_cast<const char*>(kReferenceTablePath + 1), 4) +
                     Pascal(reference.key);
  std::string entryPath = Pascal(path);
  // Ties the entry id to its path under root, which lets the puts below use keys holding just the
  // component.
  LocalPutPtr(root, Bytes(entryPath), entry);

  std::map<std::string, std::string> records = EntryRecords(reference.name);
  BigRecord d;
  memset(&d, 0, sizeof d);
  d.memoryKind = kBigMemoryGlobal;
  d.lookUp = d.exactSize = 1;
  d.cursor = entry;
  ReferenceSummary summary;
  SummaryStart(&summary);
  // The map sorts by byte value, so 0x10 comes first, "FPTH" precedes "Fali", and "alis" is last.
  for (const auto& [component, value] : records) {
    std::string key = Pascal(Pascal(component));
    if (component == "NAME" || component == "RPTH") {
      PutBig(&d, component, value, false);
    } else if (component == "FPTH") {
      PutBig(&d, component, value, true);
    } else {
      uint16_t length = static_cast<uint16_t>(value.size());
      LocalPut(entry, Bytes(key), Bytes(value), &length);
    }
    SummaryAdd(&summary, Bytes(key), Bytes(value), static_cast<uint32_t>(value.size()));
  }
  // One buffer serves all the large records, so it is released once, after the loop.
  if (d.memory != nullptr) BigFreeMemory(&d);

  // Byte 0 and bytes 5..14 are the product's own; the rewrite keeps them.
  std::string old = Pascal(std::string("\x02\0\0\0\0QBREF\0\x01\0\0\0", 15));
  // Zero-pads the 16 bytes to 256, the size of the value buffer.
  old.resize(256, '\0');
  uint8_t value[256];
  SummaryEncode(&summary, Bytes(old), value);
  const uint8_t summaryKey[3] = {2, 1, 0x01};
  LocalPut(entry, summaryKey, value, nullptr);
  LocalFreeId(entry);

  // High byte first: 0x01020304 gives 01 02 03 04.
  std::string sum = {static_cast<char>(summary.sum >> 24), static_cast<char>(summary.sum >> 16),
                     static_cast<char>(summary.sum >> 8), static_cast<char>(summary.sum)};
  std::string indexPath = Pascal(std::string(reinterpret_cast<const char*>(kReferenceIndexPath + 1), 4) +
                                 Pascal(sum) + Pascal(reference.key));
  // The key carries sum and reference key, so no value is needed.
  LocalPut(root, Bytes(indexPath), nullptr, nullptr);
}

int16_t WriteReferenceFile(FileSpec* spec, const std::vector<SampleReference>& references) {
  int16_t id = 0;
  LocalGetNewId(&id);
  if (id == 0) return kKorvErrHalted;
  FileRec file;
  memset(&file, 0, sizeof file);
  int16_t result = LocalCreate(id, spec, &file);
  if (result == 0) {
    for (const SampleReference& reference : references) WriteReferenceEntry(id, reference);
  }
  LocalFreeId(id);  // closes the file: its blocks reach the disk
  return result;
}
