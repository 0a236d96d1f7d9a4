// qbind's command line, its binding key sources and the conversion of typed
// text to the Windows character set the bind job expects.
//
//   qbind [--name NAME] [--ext EXT] [--primary FILE] [--kiosk]
//         [--key-file FILE] [--dry-run] [--report FILE] [--images DIR]
//         [--cache-kb N] FILE...
//   qbind --recover FOLDER
//   qbind --help | --version
//
// The binding key is never an argument: it comes from --key-file, else the
// environment variable QBIND_KEY, else a prompt without echo on a terminal.
#ifndef QB_TOOLS_QBIND_QBIND_ARGS_H
#define QB_TOOLS_QBIND_QBIND_ARGS_H

#include <string>
#include <vector>

enum { kQbindExitDone = 0, kQbindExitBindError = 1, kQbindExitRefused = 2 };

enum { kBindingKeyMin = 6, kBindingKeyMax = 31, kExtensionLength = 3 };

// The block cache's size in kilobytes that --cache-kb takes; without it the
// cache has the dialog's 32.
enum { kCacheKilobytesMin = 16, kCacheKilobytesMax = 16384 };

#define kQbindKeyVariable "QBIND_KEY"

struct QbindArgs {
  bool help = false;
  bool version = false;
  bool haveName = false;
  std::string name;
  bool haveExtension = false;
  std::string extension;
  bool havePrimary = false;
  std::string primary;
  bool kiosk = false;
  bool haveKeyFile = false;
  std::string keyFile;
  bool dryRun = false;      // the preflight and the plan; nothing is changed
  bool haveReport = false;  // a JSON report of the bind into `report`
  std::string report;
  bool haveRecover = false; // roll back an interrupted bind in the folder `recover`
  std::string recover;
  bool haveImages = false;  // the runtime images from this folder, not the carried ones
  std::string images;
  bool haveCacheKilobytes = false;
  std::string cacheKilobytesText;
  unsigned cacheKilobytes = 0;  // from --cache-kb; 0: not given
  std::vector<std::string> files;
};

// Parses argv[1..argc-1]. False with a message for the user in *error.
bool ParseQbindArgs(int argc, const char* const* argv, QbindArgs* args, std::string* error);

// The key held by a key file's bytes: the text up to a final line end (LF or
// CR LF). False with a message when the text holds any other line break or a
// NUL.
bool KeyFromFileText(const std::string& text, std::string* key, std::string* error);

// Reads the binding key: from args.keyFile, else from `environmentKey` (the
// value of QBIND_KEY, null when unset), else from the terminal when
// `interactive`, asked twice: two answers that differ are refused. False
// with a message when there is none or it cannot be read. The key is not
// checked here.
bool ReadBindingKey(const QbindArgs& args, const char* environmentKey, bool interactive,
                    std::string* key, std::string* error);

// Typed text (UTF-8 on POSIX; the ANSI code page already on Windows) in
// Windows ANSI, code page 1252. False when a character has no ANSI form.
bool ToWindowsText(const std::string& text, std::string* ansi);

// Checks a binding key, in ANSI: 6 to 31 characters.
bool BindingKeyLengthOk(const std::string& ansiKey);

// The name and extension the dialog proposes from a listed file name (ANSI):
// the name up to its first full stop followed by " Solution"; the text after
// that full stop unless it is "qb3" (letter case ignored), else "USR".
void ProposeSolution(const std::string& fileName, std::string* name, std::string* extension);

// Overwrites the bytes of a secret before it is dropped.
void WipeSecret(std::string* secret);

// Platform: true when standard input is a terminal; reads one line from it
// with echo off after printing `prompt` on standard error.
bool StandardInputIsTerminal();
bool ReadHiddenLine(const char* prompt, std::string* line);

#endif
