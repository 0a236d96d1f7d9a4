// The solution's values as the binder left them: the executable's own
// placeholder fields (the name of its resource library and, twice, the
// solution name) and the fields of the resource library, loaded from the
// executable's own folder by the name written into it.
//
// The placeholder fields below are overwritten by the binder in the file.
// Each is 64-byte aligned and at most 64 bytes, so none straddles a multiple
// of 8000 (the writer's chunk size) in the file; they are writable, volatile
// and externally visible so the compiler keeps them as they are and reads
// them at run time.
#include <stdio.h>
#include <string.h>

#include "bind/runtime/runtime.h"
#include "common/byte_order.h"

extern "C" {
alignas(64) volatile char gResourceLibraryName[16] = "QBRSRC.DLL";
// The solution name, twice: the window title and the heading of the window.
alignas(64) volatile char gSolutionTitle[32] = "UFSN567890abcdefghijklmnopqrstu";
alignas(64) volatile char gSolutionHeading[32] = "UFSN567890ABCDEFGHIJKLMNOPQRSTU";
}

RuntimeValues gValues;

namespace {

void CopyText(const volatile char* field, size_t fieldSize, char* out, size_t outSize) {
  size_t i = 0;
  while (i + 1 < outSize && i < fieldSize && field[i] != 0) {
    out[i] = field[i];
    ++i;
  }
  out[i] = 0;
}

void CopyWideText(const volatile wchar_t* field, size_t fieldSize, char* out, size_t outSize) {
  size_t i = 0;
  while (i + 1 < outSize && i < fieldSize && field[i] != 0) {
    out[i] = field[i] < 0x80 ? static_cast<char>(field[i]) : '?';
    ++i;
  }
  out[i] = 0;
}

}  // namespace

bool LoadValues() {
  RuntimeValues& v = gValues;
  CopyText(gResourceLibraryName, sizeof gResourceLibraryName, v.libraryFile, sizeof v.libraryFile);
  CopyText(gSolutionTitle, sizeof gSolutionTitle, v.title, sizeof v.title);
  CopyText(gSolutionHeading, sizeof gSolutionHeading, v.heading, sizeof v.heading);

  // Only from the executable's own folder, never from the search path.
  DWORD length = GetModuleFileNameA(nullptr, v.program, sizeof v.program);
  if (length == 0 || length >= sizeof v.program) {
    snprintf(v.error, sizeof v.error, "The runtime cannot find its own folder.");
    return false;
  }
  memcpy(v.folder, v.program, length + 1);
  char* slash = strrchr(v.folder, '\\');
  if (slash == nullptr) {
    snprintf(v.error, sizeof v.error, "The runtime cannot find its own folder.");
    return false;
  }
  slash[1] = 0;
  char path[MAX_PATH + 16];
  if (strlen(v.folder) + strlen(v.libraryFile) >= sizeof path) {
    snprintf(v.error, sizeof v.error, "The path of %s is too long.", v.libraryFile);
    return false;
  }
  snprintf(path, sizeof path, "%s%s", v.folder, v.libraryFile);
  HMODULE library = LoadLibraryA(path);
  if (library == nullptr) {
    snprintf(v.error, sizeof v.error, "The resource library %s could not be loaded (error %lu).",
             v.libraryFile, static_cast<unsigned long>(GetLastError()));
    return false;
  }
  // Through a generic function pointer type: GetProcAddress knows no signatures.
  QbResFieldFunction field = reinterpret_cast<QbResFieldFunction>(
      reinterpret_cast<void (*)(void)>(GetProcAddress(library, QB_RES_FIELD_EXPORT)));
  if (field == nullptr) {
    snprintf(v.error, sizeof v.error, "%s is not a resource library of this runtime.", v.libraryFile);
    return false;
  }
  for (int id = 0; id < kQbResFieldCount; ++id) {
    if (field(id) == nullptr) {
      snprintf(v.error, sizeof v.error, "%s lacks field %d.", v.libraryFile, id);
      return false;
    }
  }

  CopyText(static_cast<const volatile char*>(field(kQbResLibraryName)), 16, v.libraryName,
           sizeof v.libraryName);
  const volatile uint8_t* primary = static_cast<const volatile uint8_t*>(field(kQbResPrimaryName));
  size_t primaryLength = primary[0] > 31 ? 31 : primary[0];
  for (size_t i = 0; i < primaryLength; ++i) v.primaryName[i] = static_cast<char>(primary[1 + i]);
  v.primaryName[primaryLength] = 0;
  for (int id = kQbResExtension; id <= kQbResExtensionNote; ++id)
    CopyText(static_cast<const volatile char*>(field(id)), 64, v.texts[id], sizeof v.texts[id]);
  for (int id = kQbResWideExtension; id <= kQbResWideFilter; ++id)
    CopyWideText(static_cast<const volatile wchar_t*>(field(id)), 8, v.texts[id], sizeof v.texts[id]);

  const volatile uint8_t* options = static_cast<const volatile uint8_t*>(field(kQbResOptions));
  for (size_t i = 0; i < sizeof v.options; ++i) v.options[i] = options[i];
  // The key itself stays scrambled and is never shown; only its length and
  // whether the check value (length + sum of the stored bytes) matches.
  v.keyLength = v.options[2] > 31 ? 31 : v.options[2];
  uint32_t sum = static_cast<uint32_t>(v.options[2]);
  for (int i = 0; i < v.keyLength; ++i) sum += v.options[3 + i];
  uint32_t stored = GetBE32(v.options + 34);
  v.checkValid = v.options[0] == 39 && v.options[2] <= 31 && sum == stored;
  v.kiosk = v.options[39] == 1;
  return true;
}
