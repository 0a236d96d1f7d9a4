// korv get [--hex | --raw] FILE PATH: the value at PATH, of any length (a
// record, or a large value stored in chunks), as text when it is all
// printable, else hex; "/" for a sub-level; exit 1 when not found.
#include <stdio.h>
#include <string.h>

#include <string>

#include "tools/korv/large_values.h"

#ifdef QB_WIN32
#include <fcntl.h>
#include <io.h>
#endif

int RunGet(int argc, char** argv) {
  bool hex = false, raw = false;
  const char* operands[2] = {nullptr, nullptr};
  int count = 0;
  for (int i = 0; i < argc; i++) {
    if (strcmp(argv[i], "--hex") == 0) {
      hex = true;
    } else if (strcmp(argv[i], "--raw") == 0) {
      raw = true;
    } else if (argv[i][0] == '-' && argv[i][1] == '-') {
      ToolError("get: unknown option '%s'", argv[i]);
      return CommandUsage("get");
    } else if (count < 2) {
      operands[count++] = argv[i];
    } else {
      return CommandUsage("get");
    }
  }
  if (count != 2 || (hex && raw)) return CommandUsage("get");
  KeyPath path;
  std::string error;
  bool parsed = ParseKeyPath(operands[1], &path, &error);
  path.subLevel = false;  // a trailing slash names the same item
  if (!parsed || !CheckKeyPath(path, true, &error)) {
    ToolError("%s: %s", operands[1], error.c_str());
    return kExitBadInput;
  }
  Database db;
  int code = OpenDatabase(operands[0], false, &db);
  if (code != kExitOK) return code;
  ByteString value;
  ItemFound found = ReadValueAt(&db, path, &value);
  if (FatalErrorNumber() != 0) return CloseDatabase(&db, kExitFatal);
  if (found == kItemMissing) {
    std::string why;
    if (CheckEnclosingLevels(&db, path, &why)) why = "not found";
    ToolError("%s: %s", FormatKeyPath(path).c_str(), why.c_str());
    code = kExitNotFound;
  } else if (found == kItemIsSubLevel) {
    printf("/\n");
  } else if (raw) {
#ifdef QB_WIN32
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    fwrite(value.data(), 1, value.size(), stdout);
  } else {
    printf("%s\n", hex ? FormatHex(value).c_str() : FormatValue(value).c_str());
  }
  return CloseDatabase(&db, code);
}
