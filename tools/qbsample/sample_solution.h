// The bundled sample solution: three database files (Sales.qb3, Items.qb3,
// Orders.qb3) whose reference tables name one another and themselves, laid
// out as the product writes them: per entry a summary, "NAME", "FPTH",
// "RPTH", the four location records, two further records, and the entry's
// key in the index bucket of its sum. Sales.qb3 also refers to a file
// outside the solution (Archive.qb3); Orders.qb3 names Sales.qb3 twice, once
// as SALES.QB3.
#ifndef QB_TOOLS_QBSAMPLE_SAMPLE_SOLUTION_H
#define QB_TOOLS_QBSAMPLE_SAMPLE_SOLUTION_H

#include <stdint.h>

#include <string>
#include <vector>

#include "osfile/osfile.h"

// One reference entry to write: its key component and the file it names.
struct SampleReference {
  std::string key;
  std::string name;  // Mac Roman
};

// The entries of each sample file, by file name.
std::vector<SampleReference> SampleReferences(const std::string& fileName);
extern const char* const kSampleFiles[3];

// Creates a database file (replacing one) at spec and writes the given
// reference entries into it, with summaries and index. 0, or the engine's
// create result. The engine must be started.
int16_t WriteReferenceFile(FileSpec* spec, const std::vector<SampleReference>& references);

// Writes one entry into the file open on root.
void WriteReferenceEntry(int16_t root, const SampleReference& reference);

#endif
