// Image 1, the runtime executable: it reads the solution's values from its
// resource library, loads the storage engine (QBENGINE.DLL) from its own
// folder, opens the primary file (or the file named on its command line)
// read-only, checks that it belongs to this solution, follows its references
// to the other files, registers the extension for the current user and shows
// the files in a window titled with the solution name.
//
//   RUNTIME.EXE [FILE]                  FILE: a database file ("%1" of a double-click)
//   RUNTIME.EXE --report REPORT [FILE]  writes what it read and did to REPORT and
//                                       exits (for tests; runtime_report.cpp)
//
// Exit codes: 0 shown (or reported), 1 the runtime cannot start (resource
// library, engine), 2 no window, 3 the report cannot be written, 4 the file
// does not belong to this solution, 5 the file cannot be opened or the engine
// failed on a file.
#include <objbase.h>
#include <stdio.h>
#include <string.h>

#include "bind/runtime/runtime.h"

namespace {

enum {
  kExitShown = 0,
  kExitNoStart = 1,
  kExitNoWindow = 2,
  kExitRefused = 4,
  kExitFileFailed = 5
};

// The next argument of the command line, quotes removed; false at its end.
bool NextArgument(const char** cursor, char* out, size_t size) {
  const char* p = *cursor;
  while (*p == ' ' || *p == '\t') ++p;
  if (*p == 0) return false;
  size_t n = 0;
  bool quoted = false;
  for (; *p != 0 && (quoted || (*p != ' ' && *p != '\t')); ++p) {
    if (*p == '"') {
      quoted = !quoted;
    } else if (n + 1 < size) {
      out[n++] = *p;
    }
  }
  out[n] = 0;
  *cursor = p;
  return true;
}

struct Arguments {
  char report[MAX_PATH];
  char file[MAX_PATH];
  char error[MAX_PATH + 64];
};

bool ParseArguments(const char* commandLine, Arguments* args) {
  memset(args, 0, sizeof *args);
  char word[MAX_PATH];
  const char* p = commandLine;
  while (NextArgument(&p, word, sizeof word)) {
    if (strcmp(word, "--report") == 0 && args->report[0] == 0) {
      if (!NextArgument(&p, args->report, sizeof args->report)) {
        snprintf(args->error, sizeof args->error, "--report needs the name of a file.");
        return false;
      }
    } else if (args->file[0] == 0) {
      snprintf(args->file, sizeof args->file, "%s", word);
    } else {
      snprintf(args->error, sizeof args->error, "The runtime opens one database file at a time (%s).", word);
      return false;
    }
  }
  return true;
}

// The FileSpec of the file to open (`named`, or the primary file in the
// runtime's folder) and its ANSI name; false with a message.
bool PrimarySpec(const char* named, FileSpec* spec, char* name, size_t nameSize, char* error,
                 size_t errorSize) {
  memset(spec, 0, sizeof *spec);
  char path[MAX_PATH + 40];
  if (named[0] != 0) {
    DWORD length = GetFullPathNameA(named, sizeof path, path, nullptr);
    if (length == 0 || length >= sizeof path) {
      snprintf(error, errorSize, "The database file %s cannot be found.", named);
      return false;
    }
  } else {
    snprintf(path, sizeof path, "%s%s", gValues.folder, gValues.primaryName);
  }
  char* slash = strrchr(path, '\\');
  const char* file = slash ? slash + 1 : path;
  size_t folder = static_cast<size_t>(file - path);
  size_t length = strlen(file);
  if (length == 0 || length > 255 || folder >= sizeof spec->directory ||
      folder + length > kOSMaxPathLength) {
    snprintf(error, errorSize, "The database file %s cannot be opened: its name or path is too long.", path);
    return false;
  }
  memcpy(spec->directory, path, folder);
  spec->directory[folder] = 0;
  spec->name[0] = static_cast<uint8_t>(length);
  gEngine.toMacRoman(file, spec->name + 1, static_cast<uint32_t>(length));
  snprintf(name, nameSize, "%s", file);
  return true;
}

int Fail(const char* report, const char* text, int status) {
  if (report[0] != 0) {
    snprintf(gValues.error, sizeof gValues.error, "%s", text);
    return WriteReport(report, nullptr, false, nullptr, nullptr, status);
  }
  MessageBoxA(nullptr, text, gValues.title[0] ? gValues.title : "Runtime", MB_OK | MB_ICONWARNING);
  return status;
}

SolutionView gView;

int Run(HINSTANCE instance, const char* commandLine, int show) {
  Arguments args;
  bool parsed = ParseArguments(commandLine, &args);
  if (!LoadValues()) {
    if (args.report[0] != 0) return WriteReport(args.report, nullptr, false, nullptr, nullptr, kExitNoStart);
    MessageBoxA(nullptr, gValues.error, gValues.heading, MB_OK | MB_ICONWARNING);
    return kExitNoStart;
  }
  if (!parsed) return Fail(args.report, args.error, kExitNoStart);

  char error[600];
  if (!StartEngine(error, sizeof error)) return Fail(args.report, error, kExitNoStart);
  FileSpec spec;
  char name[kOSNameSize];
  if (!PrimarySpec(args.file, &spec, name, sizeof name, error, sizeof error)) {
    StopEngine();
    return Fail(args.report, error, kExitFileFailed);
  }
  ReadSolution(&spec, name, &gView);
  StopEngine();  // every file is closed again; the window shows what was read

  if (gView.message[0] != 0) {
    int status = gView.fatalError == 0 && gView.files[0].open == kFileOpened ? kExitRefused : kExitFileFailed;
    if (args.report[0] != 0) {
      status = WriteReport(args.report, nullptr, true, &gView, nullptr, status);
    } else {
      MessageBoxA(nullptr, gView.message, gValues.title,
                  MB_OK | (status == kExitRefused ? MB_ICONWARNING : MB_ICONSTOP));
    }
    FreeSolution(&gView);
    return status;
  }

  Registration registration;
  RegisterExtension(gValues.texts[kQbResExtension], gValues.program, &registration);
  HWND window = CreateRuntimeWindow(instance, &gView, &registration);
  if (window != nullptr) ShowWindow(window, gValues.kiosk ? SW_SHOW : show);
  int status = window != nullptr ? kExitShown : kExitNoWindow;
  if (args.report[0] != 0) {
    status = WriteReport(args.report, window, true, &gView, &registration, status);
    if (window != nullptr) DestroyWindow(window);
  } else if (window != nullptr) {
    RunRuntimeWindow(window);
  } else {
    MessageBoxA(nullptr, "The runtime's window could not be made.", gValues.title, MB_OK | MB_ICONSTOP);
  }
  FreeSolution(&gView);
  return status;
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR commandLine, int show) {
  // Shortcuts to database files are followed through the shell's link object.
  bool com = SUCCEEDED(CoInitialize(nullptr));
  int status = Run(instance, commandLine != nullptr ? commandLine : "", show);
  if (com) CoUninitialize();
  return status;
}
