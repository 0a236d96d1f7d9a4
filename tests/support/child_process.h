// Shared by the tests of the command-line programs: runs a program with
// arguments, a given standard input and changes to the environment it
// inherits, and collects its exit code and output. Works on both targets
// (CreateProcess under Wine, fork and exec on POSIX); arguments are passed as
// they are, without a shell.
#ifndef QB_TESTS_SUPPORT_CHILD_PROCESS_H
#define QB_TESTS_SUPPORT_CHILD_PROCESS_H

#include <map>
#include <string>
#include <vector>

#include "tests/support/scratch_dir.h"

#ifdef QB_WIN32
#include <string.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace qbtest {

struct ChildRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// What the child's environment holds beside the inherited one.
struct ChildEnvironment {
  std::vector<std::string> removed;          // variables taken out
  std::map<std::string, std::string> added;  // variables set to these values
};

#ifdef QB_WIN32
// The environment block CreateProcess takes: the inherited variables with
// the changes made (names compared as Windows compares them, ignoring case).
inline std::string EnvironmentBlock(const ChildEnvironment& environment) {
  auto changed = [&](const std::string& name) {
    for (const std::string& r : environment.removed)
      if (_stricmp(name.c_str(), r.c_str()) == 0) return true;
    for (const auto& added : environment.added)
      if (_stricmp(name.c_str(), added.first.c_str()) == 0) return true;
    return false;
  };
  std::string block;
  char* inherited = GetEnvironmentStringsA();
  for (char* p = inherited; *p; p += strlen(p) + 1) {
    std::string entry = p;
    if (!changed(entry.substr(0, entry.find('=')))) block += entry + '\0';
  }
  FreeEnvironmentStringsA(inherited);
  for (const auto& [name, value] : environment.added) block += name + "=" + value + '\0';
  block += '\0';
  return block;
}
#endif

// The path of a program built beside the running test program (Windows),
// or the path given at build time.
inline std::string ProgramBesideTest(const std::string& windowsName, const std::string& posixPath) {
#ifdef QB_WIN32
  (void)posixPath;
  char self[MAX_PATH];
  DWORD length = GetModuleFileNameA(nullptr, self, sizeof self);
  std::string path(self, length);
  return path.substr(0, path.find_last_of('\\') + 1) + windowsName;
#else
  (void)windowsName;
  return posixPath;
#endif
}

// Runs program with arguments; `input` is its standard input. The files
// that carry input and output live in `folder` (ending in the separator).
inline ChildRun RunChild(const std::string& program, const std::vector<std::string>& arguments,
                         const std::string& input, const std::string& folder,
                         const ChildEnvironment& environment = {}) {
  ChildRun run;
  const std::string inPath = folder + "child.in", outPath = folder + "child.out",
                    errPath = folder + "child.err";
  WriteAll(inPath, input);
#ifdef QB_WIN32
  std::string command = "\"" + program + "\"";
  for (const std::string& a : arguments) command += " \"" + a + "\"";
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE in = CreateFileA(inPath.c_str(), GENERIC_READ, share, &inherit, OPEN_EXISTING, 0, nullptr);
  HANDLE out = CreateFileA(outPath.c_str(), GENERIC_WRITE, share, &inherit, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  HANDLE err = CreateFileA(errPath.c_str(), GENERIC_WRITE, share, &inherit, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION process = {};
  std::vector<char> line(command.begin(), command.end());
  line.push_back(0);
  const bool changed = !environment.removed.empty() || !environment.added.empty();
  std::string block = changed ? EnvironmentBlock(environment) : std::string();
  if (CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0,
                     changed ? &block[0] : nullptr, nullptr, &startup, &process)) {
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    run.exitCode = static_cast<int>(code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  CloseHandle(in);
  CloseHandle(out);
  CloseHandle(err);
#else
  pid_t child = fork();
  if (child == 0) {
    int in = open(inPath.c_str(), O_RDONLY);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    for (const std::string& name : environment.removed) unsetenv(name.c_str());
    for (const auto& [name, value] : environment.added) setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
  run.out = ReadAll(outPath);
  run.err = ReadAll(errPath);
#ifdef QB_WIN32
  // Text written to a console program's standard output has CR LF line ends.
  for (std::string* s : {&run.out, &run.err}) {
    std::string plain;
    for (size_t i = 0; i < s->size(); ++i) {
      if ((*s)[i] == '\r' && i + 1 < s->size() && (*s)[i + 1] == '\n') continue;
      plain += (*s)[i];
    }
    *s = plain;
  }
#endif
  return run;
}

}  // namespace qbtest

#endif
