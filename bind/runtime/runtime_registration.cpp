// The extension's registration for the current user: the key .EXT under
// HKEY_CURRENT_USER's Software\Classes names the runtime's file class "QBZiv30Run.EXT",
// whose shell\open\command starts this runtime with the file ("%1"). Nothing
// is written under HKEY_LOCAL_MACHINE, nothing when the extension is already
// registered for this runtime, and an extension that another program owns
// is left as it is.
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "bind/runtime/runtime.h"

namespace {

const char kClassPrefix[] = "QBZiv30Run";
const char kUserClasses[] = "Software\\Classes\\";

// The key's default value as text; false when the key or its value is
// absent. A value too long for `out` reads as "?" (it is no value of ours).
bool ReadDefault(HKEY root, const char* subKey, char* out, DWORD size) {
  HKEY key;
  if (RegOpenKeyExA(root, subKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
  DWORD type = 0;
  DWORD length = size - 1;
  memset(out, 0, size);
  LONG rc = RegQueryValueExA(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(out), &length);
  RegCloseKey(key);
  if (rc == ERROR_MORE_DATA) {
    strcpy(out, "?");
    return true;
  }
  if (rc != ERROR_SUCCESS) return false;
  if (type != REG_SZ && type != REG_EXPAND_SZ) strcpy(out, "?");
  return true;
}

// The value for this user, else the one the machine gives all users.
bool ReadRegistered(const char* subKey, char* out, DWORD size) {
  char userKey[300];
  snprintf(userKey, sizeof userKey, "%s%s", kUserClasses, subKey);
  return ReadDefault(HKEY_CURRENT_USER, userKey, out, size) ||
         ReadDefault(HKEY_CLASSES_ROOT, subKey, out, size);
}

bool WriteDefault(const char* subKey, const char* value) {
  HKEY key;
  if (RegCreateKeyExA(HKEY_CURRENT_USER, subKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                      nullptr) != ERROR_SUCCESS)
    return false;
  LONG rc = RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                           static_cast<DWORD>(strlen(value) + 1));
  RegCloseKey(key);
  return rc == ERROR_SUCCESS;
}

bool UsableExtension(const char* extension) {
  if (extension[0] != '.' || strlen(extension) != 4) return false;
  for (const char* p = extension + 1; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c <= 0x20 || strchr("\\/:*?\"<>|.", c) != nullptr) return false;
  }
  return true;
}

// Whether the program a command starts (its first, possibly quoted, word)
// exists as a file.
bool CommandProgramExists(const char* command) {
  char program[MAX_PATH];
  const char* p = command;
  char end = ' ';
  if (*p == '"') {
    end = '"';
    ++p;
  }
  size_t n = 0;
  while (p[n] != 0 && p[n] != end && n + 1 < sizeof program) {
    program[n] = p[n];
    ++n;
  }
  program[n] = 0;
  DWORD attributes = GetFileAttributesA(program);
  return n > 0 && attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

void RegisterExtension(const char* extension, const char* program, Registration* out) {
  memset(out, 0, sizeof *out);
  if (!UsableExtension(extension)) {
    out->state = kRegistrationNoExtension;
    snprintf(out->note, sizeof out->note, "The runtime holds no usable extension; nothing was registered.");
    return;
  }
  char fileClass[32];
  snprintf(fileClass, sizeof fileClass, "%s%s", kClassPrefix, extension);
  char command[MAX_PATH + 16];
  snprintf(command, sizeof command, "\"%s\" \"%%1\"", program);
  char commandKey[96];
  snprintf(commandKey, sizeof commandKey, "%s\\shell\\open\\command", fileClass);

  char current[MAX_PATH + 16];
  if (ReadRegistered(extension, current, sizeof current) && current[0] != 0) {
    if (lstrcmpiA(current, fileClass) != 0) {
      out->state = kRegistrationOther;
      snprintf(out->note, sizeof out->note,
               "Files ending in %s belong to another program (%s); the runtime left that as it is.",
               extension, current);
      return;
    }
    if (ReadRegistered(commandKey, current, sizeof current)) {
      if (lstrcmpiA(current, command) == 0) {
        out->state = kRegistrationPresent;
        snprintf(out->note, sizeof out->note, "Files ending in %s open with this runtime.", extension);
        return;
      }
      if (CommandProgramExists(current)) {
        out->state = kRegistrationOther;
        snprintf(out->note, sizeof out->note,
                 "Files ending in %s open with another runtime (%s); the runtime left that as it is.",
                 extension, current);
        return;
      }
    }
  }

  snprintf(out->extensionKey, sizeof out->extensionKey, "HKCU\\%s%s", kUserClasses, extension);
  snprintf(out->extensionValue, sizeof out->extensionValue, "%s", fileClass);
  snprintf(out->commandKey, sizeof out->commandKey, "HKCU\\%s%s", kUserClasses, commandKey);
  snprintf(out->commandValue, sizeof out->commandValue, "%s", command);
  char key[300];
  snprintf(key, sizeof key, "%s%s", kUserClasses, extension);
  bool written = WriteDefault(key, fileClass);
  snprintf(key, sizeof key, "%s%s", kUserClasses, commandKey);
  written = written && WriteDefault(key, command);
  if (!written) {
    out->state = kRegistrationFailed;
    snprintf(out->note, sizeof out->note, "Files ending in %s could not be registered for this runtime.",
             extension);
    return;
  }
  out->state = kRegistrationWritten;
  snprintf(out->note, sizeof out->note,
           "Files ending in %s were registered for you: a double-click opens them with this runtime.",
           extension);
}
