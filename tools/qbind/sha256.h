// SHA-256 of a byte string, for the check sums qbind reports of the files
// it wrote.
#ifndef QB_TOOLS_QBIND_SHA256_H
#define QB_TOOLS_QBIND_SHA256_H

#include <stddef.h>
#include <stdint.h>

#include <string>

struct Sha256 {
  uint32_t state[8];
  uint64_t length;     // bytes taken so far
  uint8_t block[64];
  size_t filled;       // bytes waiting in block
};

void Sha256Start(Sha256* hash);
void Sha256Add(Sha256* hash, const void* bytes, size_t count);
// The digest as 64 lower-case hexadecimal digits; the hash is used up.
std::string Sha256Hex(Sha256* hash);

#endif
