// korv batch FILE: commands on standard input, one per line, the file kept
// open across them: "put PATH VALUE" (or "put PATH/") prints nothing, "get
// PATH" prints the value in hex, "/" for a sub-level or "-" when not found,
// "del PATH" prints 1 or 0. put and get see the stored forms: records, and
// a large value's sub-level of chunks; "bigput PATH VALUE" and "bigget
// PATH" (answering as get) move values of any length as large records.
// Blank lines and lines beginning with '#' are skipped. Every line is
// checked before the first runs.
#include <stdio.h>

#include <string>
#include <vector>

#include "tools/korv/large_values.h"

namespace {

enum BatchVerb { kBatchPut, kBatchGet, kBatchDel, kBatchBigPut, kBatchBigGet };

struct BatchLine {
  BatchVerb verb;
  KeyPath path;
  ByteString value;
};

bool ParseBatchLine(const std::string& line, BatchLine* out, std::string* error) {
  size_t space = line.find(' ');
  std::string verb = line.substr(0, space);
  std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
  std::string pathText = rest.substr(0, rest.find(' '));
  std::string valueText = rest.find(' ') == std::string::npos ? std::string() : rest.substr(rest.find(' ') + 1);
  bool hasValue = rest.find(' ') != std::string::npos;
  if (verb == "put") {
    out->verb = kBatchPut;
  } else if (verb == "get") {
    out->verb = kBatchGet;
  } else if (verb == "del") {
    out->verb = kBatchDel;
  } else if (verb == "bigput") {
    out->verb = kBatchBigPut;
  } else if (verb == "bigget") {
    out->verb = kBatchBigGet;
  } else {
    *error = "unknown command '" + verb + "' (put, get, del, bigput, bigget)";
    return false;
  }
  if (!ParseKeyPath(pathText, &out->path, error)) return false;
  if (out->verb == kBatchBigPut) {
    if (out->path.subLevel || !hasValue) {
      *error = "bigput takes PATH VALUE";
      return false;
    }
    return ParseValue(valueText, &out->value, error) &&
           CheckValuePut(out->path, out->value, false, error);
  }
  if (out->verb == kBatchPut) {
    if (out->path.subLevel == hasValue) {
      *error = "put takes PATH VALUE, or PATH/ for a sub-level";
      return false;
    }
    if (hasValue && !ParseValue(valueText, &out->value, error)) return false;
    return CheckPut(out->path, out->value, error);
  }
  if (hasValue) {
    *error = verb + " takes one path";
    return false;
  }
  out->path.subLevel = false;
  return CheckKeyPath(out->path, out->verb != kBatchDel, error);
}

}  // namespace

int RunBatch(int argc, char** argv) {
  if (argc != 1) return CommandUsage("batch");
  std::vector<BatchLine> commands;
  std::vector<std::string> lines = ReadInputLines();
  for (size_t i = 0; i < lines.size(); ++i) {
    size_t first = lines[i].find_first_not_of(" \t\r");
    if (first == std::string::npos || lines[i][first] == '#') continue;
    BatchLine command;
    std::string error;
    if (!ParseBatchLine(lines[i], &command, &error)) {
      ToolError("line %lu: %s", (unsigned long)(i + 1), error.c_str());
      return kExitBadInput;
    }
    commands.push_back(command);
  }
  Database db;
  int code = OpenDatabase(argv[0], true, &db);
  if (code != kExitOK) return code;
  for (const BatchLine& c : commands) {
    std::string error;
    ByteString value;
    if (c.verb == kBatchPut) {
      if (!WriteItemAt(&db, c.path, c.value, false, &error)) {
        ToolError("%s", error.c_str());
        code = kExitBadInput;
        break;
      }
    } else if (c.verb == kBatchBigPut) {
      if (!WriteValueAt(&db, c.path, c.value, false, &error)) {
        ToolError("%s", error.c_str());
        code = kExitBadInput;
        break;
      }
    } else if (c.verb == kBatchGet || c.verb == kBatchBigGet) {
      ItemFound found = c.verb == kBatchGet ? ReadItemAt(&db, c.path, &value)
                                            : ReadValueAt(&db, c.path, &value);
      if (FatalErrorNumber() != 0) break;
      printf("%s\n", found == kItemMissing ? "-" : found == kItemIsSubLevel ? "/" : FormatHex(value).c_str());
    } else {
      bool deleted = DeleteItemAt(&db, c.path);
      if (FatalErrorNumber() != 0) break;
      printf("%d\n", deleted ? 1 : 0);
    }
    fflush(stdout);
    if (FatalErrorNumber() != 0) break;
  }
  return CloseDatabase(&db, code);
}
