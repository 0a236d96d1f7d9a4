// korv load FILE: reads dump lines from standard input ("PATH = VALUE",
// "PATH := VALUE" for a value stored in chunks, "PATH/") and stores them, so
// that korv dump A | korv load B copies A's content into B. The input is
// streamed: each line is checked and stored as it is read, in memory that
// does not grow with the input, and the whole load is one unit of change. A
// line that cannot be stored ends the load with the file as it was before
// (the journal undoes what was written). A sub-level that exists is kept
// with what it holds.
#include <stdio.h>

#include <string>
#include <vector>

#include "tools/korv/large_values.h"

namespace {

struct LoadLine {
  KeyPath path;
  ByteString value;
  bool chunked;  // a "PATH := VALUE" line
};

// One dump line; false with the reason.
bool ParseDumpLine(const std::string& line, LoadLine* out, std::string* error) {
  // A path holds no space (it is escaped), so the first separator is the one.
  size_t eq = line.find(" = ");
  size_t chunked = line.find(" := ");
  out->chunked = chunked < eq;
  if (out->chunked) eq = chunked;
  size_t valueStart = eq + (out->chunked ? 4 : 3);
  if (eq == std::string::npos) {
    if (line.empty() || line.back() != '/') {
      *error = "neither 'PATH = VALUE' nor 'PATH/'";
      return false;
    }
    if (!ParseKeyPath(line, &out->path, error)) return false;
  } else {
    if (!ParseKeyPath(line.substr(0, eq), &out->path, error)) return false;
    if (out->path.subLevel) {
      *error = "a sub-level path with a value";
      return false;
    }
    if (!ParseValue(line.substr(valueStart), &out->value, error)) return false;
  }
  if (out->chunked) return CheckValuePut(out->path, out->value, false, error);
  return CheckPut(out->path, out->value, error);
}

}  // namespace

int RunLoad(int argc, char** argv) {
  if (argc != 1) return CommandUsage("load");
  Database db;
  int code = OpenDatabase(argv[0], true, &db);
  if (code != kExitOK) return code;
  std::string line;
  std::string failure;
  for (unsigned long number = 1; ReadInputLine(&line) && FatalErrorNumber() == 0; ++number) {
    if (line.empty()) continue;
    LoadLine item;
    std::string error;
    bool written = ParseDumpLine(line, &item, &error);
    if (written) {
      written = item.chunked ? WriteValueAt(&db, item.path, item.value, false, &error)
                             : WriteItemAt(&db, item.path, item.value, true, &error);
    }
    if (!written) {
      failure = "line " + std::to_string(number) + ": " + error;
      code = kExitBadInput;
      break;
    }
  }
  if (code == kExitOK && FatalErrorNumber() == 0) return CloseDatabase(&db, code);
  // A bad line or a fatal error: nothing of this load stays.
  int16_t undone = LocalDiscardChanges(db.id);
  if (undone != 0) {
    ToolError("%s%sthe load could not be undone now (%s); the next open for writing does it",
              failure.c_str(), failure.empty() ? "" : "; ", ResultText(undone));
  } else if (!failure.empty()) {
    ToolError("%s; nothing was loaded", failure.c_str());
  }
  return CloseDatabase(&db, code);
}
