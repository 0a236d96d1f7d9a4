// Marking memory a caller must not touch, for AddressSanitizer: room kept
// behind an allocation's size is poisoned, so an access past the size is
// caught as one past the end would be. Without the sanitizer the marks cost
// nothing.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define QB_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define QB_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define QB_POISON(p, n) ((void)(p), (void)(n))
#define QB_UNPOISON(p, n) ((void)(p), (void)(n))
#endif
