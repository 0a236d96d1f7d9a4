// The portable half of the Bind command's checks: cleaning the solution
// name, the reserved extensions and the characters no file name may hold.
// The platform's registration look-up lives in validate_registry_win32.cpp
// and validate_mime_posix.cpp.
#include "app/validate.h"

#include <string.h>

#include "app/validate_platform.h"

namespace {

// Characters a file name cannot hold, replaced in the solution name. "<",
// ">" and "|" are left as typed: the runtime has always accepted them.
const char kNameReplaced[] = "\"*,/:;=?[\\]";

const char* const kReservedExtensions[] = {"EXE", "COM", "BAT", "DLL", "INI", "QB3",
                                           "NET", "IMP", "FLT", "MSP", "USP"};

// Characters that would make the extension change what the new paths name.
// A full stop too: the files would end in an extension other than the one
// typed (Windows drops a trailing one), and a second bind would rename them
// again.
const char kExtensionForbidden[] = "\\/:*?\"<>|.";

}  // namespace

extern "C" void SanitizeSolutionName(char* name, int shortNames) {
  size_t length = 0;
  for (char* c = name; *c != '\0'; ++c, ++length) {
    // Control characters have no place in a Windows file name either.
    bool control = static_cast<unsigned char>(*c) < 0x20 || *c == 0x7F;
    if (control || strchr(kNameReplaced, *c) != nullptr || (shortNames && *c == ' ')) *c = '_';
  }
  if (shortNames && length > kShortNameLength) name[kShortNameLength] = '\0';
}

extern "C" int IsExtensionReserved(const char* extension) {
  for (const char* reserved : kReservedExtensions) {
    if (strcmp(extension, reserved) == 0) return 1;
  }
  return 0;
}

extern "C" int ExtensionHasBadCharacter(const char* extension) {
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(extension); *c != 0; ++c) {
    if (*c < 0x20 || *c == 0x7F || strchr(kExtensionForbidden, *c) != nullptr) return 1;
  }
  return 0;
}

extern "C" int IsExtensionTaken(const char* extension, int shortNames) {
  if (IsExtensionReserved(extension)) return 1;
  if (ExtensionHasBadCharacter(extension)) return 1;
  return IsExtensionRegisteredElsewhere(extension, shortNames);
}
