// Windows: an extension is registered by another application when the key
// ".EXT" below HKEY_CLASSES_ROOT has a default value that does not begin with
// the runtime's file class.
#include <windows.h>

#include <stdlib.h>
#include <string.h>

#include "app/validate.h"
#include "app/validate_platform.h"

namespace {

enum {
  kValueBufferSize = 64,
  kKeyNameMax = 255  // the registry's limit for one key name
};

// Reads the key's default value into a 64-byte buffer, or, when it is longer,
// into a block of its full size. Returns the value (caller frees it when it
// is not `small`), or nullptr when there is none.
char* ReadDefaultValue(HKEY key, int shortNames, char* small) {
  memset(small, 0, kValueBufferSize);  // a stored value need not end in a zero byte
  DWORD size = kValueBufferSize;
  LONG rc;
  if (shortNames) {
    LONG lsize = kValueBufferSize;
    rc = RegQueryValueA(key, nullptr, small, &lsize);
    size = static_cast<DWORD>(lsize);
  } else {
    rc = RegQueryValueExA(key, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(small), &size);
  }
  if (rc == ERROR_SUCCESS) {
    small[kValueBufferSize - 1] = '\0';
    return small;
  }
  if (rc != ERROR_MORE_DATA) return nullptr;
  // Longer than the buffer: still a value. Read it whole so that its start
  // can be compared; if that fails, what counts is that a value exists.
  char* big = static_cast<char*>(calloc(1, size + 1));
  if (big == nullptr) return nullptr;
  DWORD bigSize = size;
  if (shortNames) {
    LONG lsize = static_cast<LONG>(size);
    rc = RegQueryValueA(key, nullptr, big, &lsize);
  } else {
    rc = RegQueryValueExA(key, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(big), &bigSize);
  }
  if (rc != ERROR_SUCCESS) {
    // The value changed or vanished between the two reads; it existed and
    // was long, so it is no registration of the runtime's (whose value is
    // the class, a full stop and three characters).
    strcpy(big, "?");
  }
  return big;
}

}  // namespace

int IsExtensionRegisteredElsewhere(const char* extension, int shortNames) {
  char keyName[kKeyNameMax + 1];
  size_t length = strlen(extension);
  if (length + 1 > kKeyNameMax) return 0;  // no such key can exist
  keyName[0] = '.';
  memcpy(keyName + 1, extension, length + 1);

  HKEY key;
  LONG rc = shortNames ? RegOpenKeyA(HKEY_CLASSES_ROOT, keyName, &key)
                       : RegOpenKeyExA(HKEY_CLASSES_ROOT, keyName, 0, KEY_QUERY_VALUE, &key);
  if (rc != ERROR_SUCCESS) return 0;

  char small[kValueBufferSize];
  char* value = ReadDefaultValue(key, shortNames, small);
  RegCloseKey(key);
  if (value == nullptr) return 0;
  // An empty default value names no class: the same as none.
  int taken = value[0] != '\0' &&
              strncmp(value, kRuntimeFileClass, strlen(kRuntimeFileClass)) != 0;
  if (value != small) free(value);
  return taken;
}
