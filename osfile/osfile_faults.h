// Fault injection for tests: a record a test installs in the file layer to
// make reads, writes, size changes and flushes fail, as a full or failing
// disk would. Installing it installs a method table (osfile.h, OSMethods)
// that wraps the platform's and consults the record in OSRead, OSReadPieces,
// OSWrite, OSSetEOF and OSFlush before the platform touches the file; a
// refused call fails with that call's ordinary code (OSErrIO for a read or
// write, OSErrBusy for a size change or a flush), does nothing and, for a
// read, reports 0 bytes. Nothing above the file layer knows the record
// exists. The wrapper is the library qb_osfile_faults, which only tests and
// test programs link: the shipped file layer holds no fault code.
//
// Every consulted call is counted per kind in `calls`, refused or not, so a
// test can first run an operation cleanly to learn how many calls it makes,
// then run it again failing the Nth for every N it reached.
//
// A crash is played the other way round: from a chosen change on, every
// change (a write, size change, flush, create, delete or rename, on any
// handle and any name) is dropped: it reports success and leaves the disk as
// it was, as if the machine had stopped at that moment while the program
// went on. Reads still see the disk. The files as they are then are what a
// crash at that point leaves behind.
#ifndef QB_OSFILE_OSFILE_FAULTS_H
#define QB_OSFILE_OSFILE_FAULTS_H

#include <stdint.h>

#include "osfile/osfile.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum OSFaultKind {
  kOSFaultRead = 0,
  kOSFaultWrite = 1,
  kOSFaultSetEOF = 2,
  kOSFaultFlush = 3,
  kOSFaultKinds = 4
} OSFaultKind;

typedef struct OSFaults {
  // Only calls on this handle are counted and refused; kOSNoFile: every handle.
  OSHandle handle;
  // Per kind: the call with this number (counting from 1 since the record was
  // installed) is refused; 0: none.
  uint32_t failNth[kOSFaultKinds];
  // With failNth: every later call of that kind is refused as well (a disk
  // that stays broken), not only the Nth.
  uint8_t failOnward;
  // Per kind: a size in bytes. A read or write that would reach past it, or
  // a size change to more than it, is refused; 0: no limit. Set for
  // kOSFaultSetEOF it plays a disk on which the file cannot grow past it.
  uint32_t limit[kOSFaultKinds];
  // Out: calls seen and calls refused, per kind.
  uint32_t calls[kOSFaultKinds];
  uint32_t refused[kOSFaultKinds];
  // The crash: the change with this number (counting every change from 1
  // since the record was installed) and every later one is dropped; 0: none.
  uint32_t crashAt;
  // With crashAt: that change, when it is a write, writes only its first
  // half before the rest is dropped (a torn sector).
  uint8_t tearLast;
  // Out: changes seen, and how many of them were dropped.
  uint32_t changes;
  uint32_t dropped;
} OSFaults;

// Installs the record (not copied: the counters are written into it; the
// caller keeps it in place until it installs null, which removes it).
void OSSetFaults(OSFaults* faults);
// The record installed, or null.
OSFaults* OSGetFaults(void);

#ifdef __cplusplus
}
#endif

#endif
