// What every command-line tool prints for --version.
#ifndef QB_TOOLS_COMMON_TOOL_VERSION_H
#define QB_TOOLS_COMMON_TOOL_VERSION_H

// Prints "TOOL VERSION", the database file formats the engine reads and
// writes, and the copyright line on standard output.
void PrintToolVersion(const char* tool);

#endif
