// qbind's main: the run lives in qbind_main.cpp.
#include <signal.h>

#include "tools/qbind/qbind_main.h"

int main(int argc, char** argv) {
#ifdef SIGXFSZ
  // Past the file size limit a write fails and the bind says so, rather
  // than the signal ending the process in the middle of it.
  signal(SIGXFSZ, SIG_IGN);
#endif
  return QbindMain(argc, argv);
}
