// korv load FILE: reads dump lines from standard input ("PATH = VALUE",
// "PATH := VALUE" for a value stored in chunks, "PATH/") and stores them, so
// that korv dump A | korv load B copies A's content into B. Every line is
// read and checked before anything is written; a sub-level that exists is
// kept with what it holds.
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
  std::vector<LoadLine> items;
  std::vector<std::string> lines = ReadInputLines();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].empty()) continue;
    LoadLine item;
    std::string error;
    if (!ParseDumpLine(lines[i], &item, &error)) {
      ToolError("line %lu: %s", (unsigned long)(i + 1), error.c_str());
      return kExitBadInput;
    }
    items.push_back(item);
  }
  Database db;
  int code = OpenDatabase(argv[0], true, &db);
  if (code != kExitOK) return code;
  for (const LoadLine& item : items) {
    std::string error;
    bool written = item.chunked ? WriteValueAt(&db, item.path, item.value, false, &error)
                                : WriteItemAt(&db, item.path, item.value, true, &error);
    if (!written) {
      ToolError("%s", error.c_str());
      code = kExitBadInput;
      break;
    }
    if (FatalErrorNumber() != 0) break;
  }
  return CloseDatabase(&db, code);
}
