// A database file's references as they stand: each entry of the reference
// table with its name, paths, stored summary, the summary its records give,
// and the index buckets that list it. Read only; for the sample tool's
// listing and for tests that check a bind's result.
#ifndef QB_TOOLS_QBSAMPLE_REFERENCE_VIEW_H
#define QB_TOOLS_QBSAMPLE_REFERENCE_VIEW_H

#include <stdint.h>

#include <string>
#include <vector>

struct ReferenceView {
  std::string key;         // the entry's key component
  bool isEntry = true;     // false: the table holds a record under this key
  bool hasName = false;
  std::string name;        // "NAME" without its length byte
  std::string nameValue;   // "NAME" as stored
  bool hasFullPath = false;
  std::string fullPath;    // "FPTH"
  bool hasRelPath = false;
  std::string relPath;     // "RPTH"
  std::vector<std::string> records;  // key components of the records after the summary
  bool hasSummary = false;
  std::string summary;     // the summary value as stored
  uint32_t storedSum = 0;
  uint16_t storedCount = 0;
  std::string listed;      // the summary value the entry's records give (sum, count, items)
  uint32_t sum = 0;        // the check sum they give
  uint32_t count = 0;
  std::vector<uint32_t> buckets;  // index buckets holding the entry's key
};

struct ReferenceTable {
  std::vector<ReferenceView> entries;  // in key order
  std::vector<std::string> strays;     // "sum/key" of index records no entry has
};

// The reference table of the file open on root. False when the file has no
// reference table.
bool ReadReferenceTable(int16_t root, ReferenceTable* table);

// Whether the entry is as a rewrite leaves it: a summary whose sum, count and
// items are what its records give, and exactly one bucket, that of the sum.
// The reason when not, else "".
std::string ReferenceProblem(const ReferenceView& entry);

#endif
