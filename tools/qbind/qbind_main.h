// qbind's whole run, callable from a program's main: the shipped qbind's
// main does nothing else; a test build calls it after setting up its own
// conditions.
#ifndef QB_TOOLS_QBIND_QBIND_MAIN_H
#define QB_TOOLS_QBIND_QBIND_MAIN_H

// Parses the command line, binds and reports; answers the exit code
// (kQbindExit..., tools/qbind/qbind_args.h).
int QbindMain(int argc, char** argv);

#endif
