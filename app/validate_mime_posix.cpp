// Linux: an extension is registered by another application when the shared
// MIME database claims files ending in ".EXT" for a type other than the
// runtime's. The database's globs2 file holds one glob a line:
//
//   weight:type:glob[:flags]     (globs2; flags "cs" = case-sensitive)
//   type:glob                    (the older globs file)
//
// Lines starting with '#' are comments. Only globs of the form "*.TAIL"
// speak about extensions; TAIL may use *, ? and [...] classes.
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "app/validate.h"
#include "app/validate_platform.h"

namespace {

const char kDefaultGlobs[] = "/usr/share/mime/globs2";

bool SameChar(char a, char b, bool caseSensitive) {
  if (caseSensitive) return a == b;
  return tolower(static_cast<unsigned char>(a)) == tolower(static_cast<unsigned char>(b));
}

// Matches one [...] class at *pattern against c; advances *pattern past it.
// An unterminated class matches a literal '['.
bool MatchClass(const char** pattern, char c, bool caseSensitive) {
  const char* p = *pattern + 1;
  bool negate = *p == '!' || *p == '^';
  if (negate) ++p;
  bool matched = false;
  const char* start = p;
  while (*p != '\0' && (*p != ']' || p == start)) {
    if (p[1] == '-' && p[2] != '\0' && p[2] != ']') {
      unsigned char lo = static_cast<unsigned char>(p[0]), hi = static_cast<unsigned char>(p[2]);
      unsigned char x = static_cast<unsigned char>(c);
      if ((x >= lo && x <= hi) ||
          (!caseSensitive && ((tolower(x) >= lo && tolower(x) <= hi) ||
                              (toupper(x) >= lo && toupper(x) <= hi)))) {
        matched = true;
      }
      p += 3;
    } else {
      if (SameChar(*p, c, caseSensitive)) matched = true;
      ++p;
    }
  }
  if (*p != ']') {  // not a class
    ++*pattern;
    return c == '[';
  }
  *pattern = p + 1;
  return matched != negate;
}

bool GlobMatch(const char* pattern, const char* text, bool caseSensitive) {
  while (*pattern != '\0') {
    if (*pattern == '*') {
      while (*pattern == '*') ++pattern;
      if (*pattern == '\0') return true;
      for (const char* t = text; *t != '\0'; ++t) {
        if (GlobMatch(pattern, t, caseSensitive)) return true;
      }
      return false;
    }
    if (*text == '\0') return false;
    if (*pattern == '?') {
      ++pattern;
    } else if (*pattern == '[') {
      if (!MatchClass(&pattern, *text, caseSensitive)) return false;
    } else {
      if (!SameChar(*pattern, *text, caseSensitive)) return false;
      ++pattern;
    }
    ++text;
  }
  return *text == '\0';
}

bool IsRuntimeType(const char* type, size_t length) {
  size_t prefix = strlen(kRuntimeMimeType);
  if (length < prefix) return false;
  for (size_t i = 0; i < prefix; ++i) {
    if (!SameChar(type[i], kRuntimeMimeType[i], false)) return false;
  }
  return true;
}

// True when the line is a glob of another type that claims the extension.
bool LineClaims(char* line, const char* extension) {
  line[strcspn(line, "\r\n")] = '\0';
  if (line[0] == '#' || line[0] == '\0') return false;
  char* fields[4] = {};
  int count = 0;
  for (char* p = line; count < 4;) {
    fields[count++] = p;
    char* colon = strchr(p, ':');
    if (colon == nullptr) break;
    *colon = '\0';
    p = colon + 1;
  }
  bool weighted = count >= 3 && fields[0][0] != '\0' &&
                  strspn(fields[0], "0123456789") == strlen(fields[0]);
  const char* type = weighted ? fields[1] : fields[0];
  const char* glob = weighted ? fields[2] : (count >= 2 ? fields[1] : nullptr);
  const char* flags = weighted && count >= 4 ? fields[3] : "";
  if (glob == nullptr || glob[0] != '*' || glob[1] != '.') return false;
  if (IsRuntimeType(type, strlen(type))) return false;
  bool caseSensitive = strstr(flags, "cs") != nullptr;
  return GlobMatch(glob + 2, extension, caseSensitive);
}

}  // namespace

extern "C" int IsExtensionInMimeGlobs(const char* extension, const char* globsPath) {
  FILE* file = fopen(globsPath, "r");
  if (file == nullptr) return 0;
  char line[1024];
  int claimed = 0;
  while (!claimed && fgets(line, sizeof line, file) != nullptr) {
    size_t length = strlen(line);
    if (length == sizeof line - 1 && line[length - 1] != '\n') {
      // A line longer than the buffer: skip the rest of it.
      int c;
      while ((c = fgetc(file)) != EOF && c != '\n') {
      }
      continue;
    }
    claimed = LineClaims(line, extension);
  }
  fclose(file);
  return claimed;
}

int IsExtensionRegisteredElsewhere(const char* extension, int /*shortNames*/) {
  const char* path = getenv("QB_MIME_GLOBS");
  if (path == nullptr || path[0] == '\0') path = kDefaultGlobs;
  return IsExtensionInMimeGlobs(extension, path);
}
