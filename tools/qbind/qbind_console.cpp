// Reading the binding key from a terminal without echo: termios on POSIX,
// the console mode on Windows.
#include <stdio.h>
#include <string.h>

#include "tools/qbind/qbind_args.h"

#ifdef QB_WIN32
#include <windows.h>
#else
#include <termios.h>
#include <unistd.h>
#endif

namespace {

// One line from standard input, without its line end; false at end of input.
bool ReadLine(std::string* line) {
  line->clear();
  line->reserve(256);  // a key typed in one piece leaves no copies in freed memory
  int c;
  bool any = false;
  while ((c = getchar()) != EOF) {
    any = true;
    if (c == '\n') break;
    line->push_back(static_cast<char>(c));
  }
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return any;
}

}  // namespace

#ifdef QB_WIN32

bool StandardInputIsTerminal() {
  DWORD mode;
  return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

bool ReadHiddenLine(const char* prompt, std::string* line) {
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (!GetConsoleMode(input, &mode)) return false;
  SetConsoleMode(input, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  fputs(prompt, stderr);
  fflush(stderr);
  bool ok = ReadLine(line);
  SetConsoleMode(input, mode);
  fputs("\n", stderr);
  return ok;
}

#else

bool StandardInputIsTerminal() { return isatty(STDIN_FILENO) != 0; }

bool ReadHiddenLine(const char* prompt, std::string* line) {
  struct termios saved;
  if (tcgetattr(STDIN_FILENO, &saved) != 0) return false;
  struct termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;
  // Echo goes off before the prompt shows: the flush drops only what was
  // typed before it, never a key typed in answer to it.
  if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) return false;
  fputs(prompt, stderr);
  fflush(stderr);
  bool ok = ReadLine(line);
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  return ok;
}

#endif
