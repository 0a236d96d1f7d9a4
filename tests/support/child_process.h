// Shared by the tests of the command-line programs: runs a program with
// arguments and a given standard input, and collects its exit code and
// output. Works on both targets (CreateProcess under Wine, fork and exec on
// POSIX); arguments are passed as they are, without a shell.
#ifndef QB_TESTS_SUPPORT_CHILD_PROCESS_H
#define QB_TESTS_SUPPORT_CHILD_PROCESS_H

#include <string>
#include <vector>

#include "tests/support/scratch_dir.h"

#ifdef QB_WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace qbtest {

struct ChildRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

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
                         const std::string& input, const std::string& folder) {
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
  if (CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                     &startup, &process)) {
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
