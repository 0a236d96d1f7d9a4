// One fuzz case: a database file and a short list of operations, run through
// the engine on a scratch file. Shared by the fuzz target (korv_fuzz.cpp) and
// the replay of the seed corpus in every test suite.
//
// Input bytes:
//   0       bits 0-2 the pool: 0 the default, 1 to 4 the small pools of 14,
//           15, 16 and 20 buffers (other values: the default); bit 3: the
//           disk lets the file grow by four blocks only
//   1, 2    L, the length of the operation list, big-endian
//   3 ..    the operations, L bytes (fewer when the input ends first); the
//           first 64 of them are run
//   rest    the database file; empty: a new file made by LocalCreate
//
// Operations, an opcode byte (taken modulo the number of opcodes) and its
// arguments, run through the record calls on the open-file identifier; an
// argument missing at the end of the list reads as 0:
//   open-rw, open-ro       close what is open, open the file (read-only:
//                          format-2 fallback included)
//   get P, delete P        P: a key path, see ReadPath in fuzz_case.cpp
//   put P n, put-sub P     a record of n data bytes (see DataLength), or an
//                          empty sub-level
//   step n                 LocalNext (n even) or LocalPrev (n odd), n / 2 + 1
//                          times two steps at most
//   check                  the deep structural check
//   close
// The case ends at the first fatal error, as the engine halts there.
//
// Faults the case reports (beside what the sanitizers see): a put or delete
// that a file opened read-only did not refuse; and on a file that passed the
// deep check when it was opened and while the engine runs, a record just
// stored that cannot be read back as stored, a deleted entry still found, or
// a file that fails the deep check afterwards.
#ifndef QB_TESTS_KORV_FUZZ_CASE_H
#define QB_TESTS_KORV_FUZZ_CASE_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "osfile/osfile.h"

namespace qbfuzz {

struct FuzzOutcome {
  bool fault = false;     // a fault as above
  std::string what;       // its description
  int16_t fatal = 0;      // the fatal error that halted the engine, 0 none
  int operations = 0;     // operations run
};

// Runs the case on the file `spec` names (replaced). The engine must not be
// started; it is started and disposed of here.
FuzzOutcome RunFuzzCase(const uint8_t* data, size_t size, FileSpec spec);

}  // namespace qbfuzz

#endif
