// The checks the Bind command makes before a bind job is built: the solution
// name cleaned into a file name, and the extension tested against the
// reserved list, against characters no file name may hold, and against the
// platform's record of extensions other applications use (the classes root
// of the Windows registry; the shared MIME database's globs on Linux).
// Shared by the Binding Options dialog and the command-line binder.
#ifndef QB_APP_VALIDATE_H
#define QB_APP_VALIDATE_H

#ifdef __cplusplus
extern "C" {
#endif

enum {
  kSolutionNameMax = 259, // characters the dialog takes from the name field
  kShortNameLength = 8    // short-names mode: the runtime gets an 8.3 name
};

// The registry file class (and on Linux the prefix of the MIME type) under
// which the runtime registers the extensions of its solutions. An extension
// registered under it belongs to an earlier bound solution and is free.
#define kRuntimeFileClass "QBZiv30Run"
#define kRuntimeMimeType "application/x-qbziv30run"

// Replaces  " * , / : ; = ? [ \ ]  and control characters by '_' in place.
// With shortNames, spaces become '_' as well and the name is cut to its first
// 8 characters.
void SanitizeSolutionName(char* name, int shortNames);

// True when the extension must be refused: one of the reserved extensions
// (exact letter case), a character a file name cannot hold (\ / : * ? " < >
// | or a control character) or a full stop, or registered by another application. Failing
// to read the platform's registration counts as not registered. Lengths are
// not tested here. shortNames selects the registry calls of old Windows
// hosts; it is ignored elsewhere.
int IsExtensionTaken(const char* extension, int shortNames);

// The reserved list and the character test alone, no platform look-up.
int IsExtensionReserved(const char* extension);
int ExtensionHasBadCharacter(const char* extension);

#ifndef _WIN32
// Linux: true when a glob of the given globs2 (or globs) file claims files
// with this extension for a MIME type other than the runtime's. A file that
// cannot be read claims nothing. IsExtensionTaken reads the file named by the
// environment variable QB_MIME_GLOBS, else /usr/share/mime/globs2.
int IsExtensionInMimeGlobs(const char* extension, const char* globsPath);
#endif

#ifdef __cplusplus
}
#endif

#endif
