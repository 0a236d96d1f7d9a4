// qbind's main: the run lives in qbind_main.cpp.
#include "tools/qbind/qbind_main.h"

int main(int argc, char** argv) { return QbindMain(argc, argv); }
