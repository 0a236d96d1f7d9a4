// QB_ASSERT: the invariants the system's own code keeps, checked where they
// are relied on. On in builds without NDEBUG (Debug, and the sanitizer build
// with it), where a broken invariant stops the program at once with the
// file, line and condition; compiled out otherwise, the condition then not
// evaluated.
//
// Only what the code itself guarantees is asserted. Whatever comes from a
// file (block headers, item bytes, block numbers, the free chain) is checked
// by the damage path and never by an assertion, so that a damaged file still
// ends in the damage report and not in an abort.
#ifndef QB_COMMON_QB_ASSERT_H
#define QB_COMMON_QB_ASSERT_H

#ifdef NDEBUG
#define QB_ASSERT(condition) ((void)sizeof(!(condition)))
#else
#include <stdio.h>
#include <stdlib.h>

[[noreturn]] inline void QbAssertFailed(const char* condition, const char* file, int line) {
  fprintf(stderr, "%s:%d: assertion failed: %s\n", file, line, condition);
  fflush(stderr);
  abort();
}

#define QB_ASSERT(condition) \
  ((condition) ? (void)0 : QbAssertFailed(#condition, __FILE__, __LINE__))
#endif

#endif
