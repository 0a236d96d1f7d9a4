// qbind's argument parsing, binding key sources and text conversion.
#include "tools/qbind/qbind_args.h"

#include <stdio.h>
#include <string.h>

#ifdef QB_POSIX
#include <errno.h>
#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>
#else
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif

namespace {

// Opens a key file for reading when it is an ordinary file. A pipe or a
// device would block the read or never end; they are refused without
// waiting (the open does not block either). False with *notAFile set when
// the name is there but is no ordinary file.
FILE* OpenKeyFile(const std::string& path, bool* notAFile) {
  *notAFile = false;
#ifdef QB_POSIX
  // O_NOCTTY keeps a terminal named here from becoming the controlling one; O_CLOEXEC keeps the
  // descriptor from programs started later.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat info;
  // Asks the open descriptor and not the path, so the file checked is the very file that is read,
  // even if the name is replaced meanwhile.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    *notAFile = true;
    close(fd);
    return nullptr;
  }
  (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  FILE* file = fdopen(fd, "rb");
  // On success the stream owns the descriptor and fclose closes it; only a failed fdopen leaves it
  // to be closed here.
  if (file == nullptr) close(fd);
  return file;
#else
  HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  // Pipes and character devices have other types and are refused before anything is read from
  // them.
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    *notAFile = true;
    CloseHandle(handle);
    return nullptr;
  }
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    // The descriptor takes over the handle only on success. From then on _close releases both, so
    // CloseHandle must not be called after this point.
    CloseHandle(handle);
    return nullptr;
  }
  FILE* file = _fdopen(fd, "rb");
  if (file == nullptr) _close(fd);
  return file;
#endif
}

// Options that take a value, and where it goes.
struct ValueOption {
  const char* name;
  // Pointers to members let the parser fill any row's fields with the same two assignments; a new
  // option with a value needs its two fields and a row in the table.
  bool QbindArgs::*present;
  std::string QbindArgs::*value;
};

const ValueOption kValueOptions[] = {
    {"--name", &QbindArgs::haveName, &QbindArgs::name},
    {"--ext", &QbindArgs::haveExtension, &QbindArgs::extension},
    {"--primary", &QbindArgs::havePrimary, &QbindArgs::primary},
    {"--key-file", &QbindArgs::haveKeyFile, &QbindArgs::keyFile},
    {"--report", &QbindArgs::haveReport, &QbindArgs::report},
    {"--recover", &QbindArgs::haveRecover, &QbindArgs::recover},
    {"--images", &QbindArgs::haveImages, &QbindArgs::images},
    {"--cache-kb", &QbindArgs::haveCacheKilobytes, &QbindArgs::cacheKilobytesText},
};

// The number of --cache-kb: decimal digits only, within the cache's limits;
// 0 when it is not.
unsigned CacheKilobytes(const std::string& text) {
  // Since 0 lies below the smallest size allowed, it can stand for every refusal: empty text, a
  // sign, a space or a number out of range.
  unsigned n = 0;
  if (text.empty()) return 0;
  for (char c : text) {
    // The size test comes before the multiplication, so n cannot overflow however many digits
    // follow: "99999999" stops at the sixth digit, when n is 99999. "163841" gets through the loop
    // and is refused by the range test at the end.
    if (c < '0' || c > '9' || n > kCacheKilobytesMax) return 0;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n >= kCacheKilobytesMin && n <= kCacheKilobytesMax ? n : 0;
}

bool StartsWith(const char* text, const char* prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

}  // namespace

bool ParseQbindArgs(int argc, const char* const* argv, QbindArgs* args, std::string* error) {
  *args = QbindArgs();
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    // A lone "-" and an empty argument are taken as files, as is everything after "--".
    if (optionsEnded || arg[0] != '-' || arg[1] == 0) {
      args->files.push_back(arg);
      continue;
    }
    if (strcmp(arg, "--") == 0) {
      optionsEnded = true;
      continue;
    }
    if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
      args->help = true;
      continue;
    }
    if (strcmp(arg, "--version") == 0) {
      args->version = true;
      continue;
    }
    if (strcmp(arg, "--kiosk") == 0) {
      args->kiosk = true;
      continue;
    }
    if (strcmp(arg, "--dry-run") == 0) {
      args->dryRun = true;
      continue;
    }
    // A key on the command line would show in process lists and shell
    // histories: refuse it without echoing it back.
    if (StartsWith(arg, "--key") && !StartsWith(arg, "--key-file")) {
      *error = "the binding key is not taken on the command line; give --key-file FILE or set " kQbindKeyVariable;
      // The prefix test also catches --key=abc and --keyfile, which would otherwise reach the
      // unknown option message, and that repeats the argument.
      return false;
    }
    const ValueOption* option = nullptr;
    const char* value = nullptr;
    for (const ValueOption& o : kValueOptions) {
      size_t length = strlen(o.name);
      if (strncmp(arg, o.name, length) != 0) continue;
      // The name must end here or be followed by "=". "--names" matches --name in its first six
      // characters but fits neither case, so the search goes on and it ends as unknown.
      if (arg[length] == 0) {
        option = &o;
        if (i + 1 >= argc) {
          *error = std::string(o.name) + " needs a value";
          return false;
        }
        // The next argument is taken whatever it looks like, even with a leading "-", and the
        // raised i keeps the main loop from reading it again.
        value = argv[++i];
      } else if (arg[length] == '=') {
        option = &o;
        // "--name=" gives an empty value; the present flag still tells it from an option not
        // given.
        value = arg + length + 1;
      }
      if (option != nullptr) break;
    }
    if (option == nullptr) {
      *error = std::string("unknown option ") + arg;
      return false;
    }
    // Both spellings share the flag, so --ext ABC --ext=DEF is refused rather than the last one
    // winning.
    if (args->*(option->present)) {
      *error = std::string(option->name) + " given twice";
      return false;
    }
    args->*(option->present) = true;
    args->*(option->value) = value;
  }
  if (args->haveCacheKilobytes) {
    args->cacheKilobytes = CacheKilobytes(args->cacheKilobytesText);
    if (args->cacheKilobytes == 0) {
      *error = "--cache-kb takes a number of kilobytes from 16 to 16384";
      return false;
    }
  }
  // Help, version and recovery work without files; a bind needs at least one.
  if (!args->help && !args->version && !args->haveRecover && args->files.empty()) {
    *error = "no database file given";
    return false;
  }
  return true;
}

bool KeyFromFileText(const std::string& text, std::string* key, std::string* error) {
  size_t length = text.size();
  // Takes off one line end only: "abc123\r\n" goes from 8 to 6 characters. A second line end, or a
  // CR without LF, stays and is refused by the loop below.
  if (length > 0 && text[length - 1] == '\n') {
    --length;
    if (length > 0 && text[length - 1] == '\r') --length;
  }
  for (size_t k = 0; k < length; ++k) {
    char c = text[k];
    // The key is later handed on as a C string, which a NUL would cut short.
    if (c == '\n' || c == '\r' || c == 0) {
      *error = "the key file must hold the key on one line";
      return false;
    }
  }
  // An empty file gives an empty key and true; BindingKeyLengthOk is what refuses it.
  key->assign(text, 0, length);
  return true;
}

bool ReadBindingKey(const QbindArgs& args, const char* environmentKey, bool interactive,
                    std::string* key, std::string* error) {
  // A key file that was named is the only source tried: when it fails, neither the environment nor
  // the terminal is asked.
  if (args.haveKeyFile) {
    bool notAFile = false;
    FILE* file = OpenKeyFile(args.keyFile, &notAFile);
    if (file == nullptr) {
      *error = notAFile ? "the key file " + args.keyFile + " is not an ordinary file"
                        : "cannot read the key file " + args.keyFile;
      return false;
    }
    char buffer[256];
    std::string text;
    // The text holds at most 4096 bytes before an append of at most 256, so 4352 bytes of room are
    // enough.
    text.reserve(4096 + sizeof buffer);  // grown in place: no copies of the key in freed memory
    size_t got;
    bool tooLong = false;
    while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) {
      text.append(buffer, got);
      if (text.size() > 4096) {  // no key is this long; do not read a whole disk
        tooLong = true;
        break;
      }
    }
    // Must be asked before fclose, after which the stream may not be used. fread gives 0 for an
    // error as well as for the end, and a key cut short must not pass.
    bool failed = ferror(file) != 0;
    fclose(file);
    memset(buffer, 0, sizeof buffer);
    bool ok = false;
    if (failed) {
      *error = "cannot read the key file " + args.keyFile;
    } else if (tooLong) {
      *error = "the key file " + args.keyFile + " is too long to hold a binding key";
    } else {
      ok = KeyFromFileText(text, key, error);
    }
    // Reached by the failed, too long and good cases alike, so the file's text is wiped whichever
    // way the read went.
    WipeSecret(&text);
    return ok;
  }
  // A variable that is set but empty still counts as the source: the key is empty and no prompt
  // follows.
  if (environmentKey != nullptr) {
    *key = environmentKey;
    return true;
  }
  if (interactive) {
    if (!ReadHiddenLine("Binding key: ", key)) {
      *error = "cannot read the binding key from the terminal";
      return false;
    }
    // A typing slip would bind the solution with a key nobody knows.
    std::string again;
    bool read = ReadHiddenLine("Binding key again: ", &again);
    // Compared before the second answer is wiped; a failed second read counts as different.
    bool same = read && again == *key;
    WipeSecret(&again);
    if (!same) {
      // The first answer is wiped too, so a refusal leaves no key with the caller.
      WipeSecret(key);
      *error = read ? "the two keys typed differ; nothing was bound"
                    : "cannot read the binding key from the terminal";
      return false;
    }
    return true;
  }
  *error = "no binding key: give --key-file FILE or set " kQbindKeyVariable
           " (the key is asked for only on a terminal)";
  return false;
}

bool ToWindowsText(const std::string& text, std::string* ansi) {
#ifdef QB_POSIX
  iconv_t converter = iconv_open("CP1252", "UTF-8");
  // A missing converter gives the same false as a character without an ANSI form.
  if (converter == reinterpret_cast<iconv_t>(-1)) return false;
  // The extra byte also gives iconv a real buffer when the text is empty.
  std::string out(text.size() + 1, '\0');  // never longer than its UTF-8 form
  char* in = const_cast<char*>(text.data());
  size_t inLeft = text.size();
  char* to = &out[0];
  size_t outLeft = out.size();
  size_t done = iconv(converter, &in, &inLeft, &to, &outLeft);
  iconv_close(converter);
  // iconv stops at the first character it cannot convert, so out may already hold part of a key
  // and is wiped.
  if (done == static_cast<size_t>(-1) || inLeft != 0) {
    WipeSecret(&out);
    return false;
  }
  // What iconv left unused is cut off: a two-byte "é" starts with 3 bytes of room, leaves 2 and
  // ends as one byte.
  out.resize(out.size() - outLeft);
  ansi->swap(out);
  // After the swap, out holds what *ansi held before, so this wipes the old text and not the
  // result.
  WipeSecret(&out);
  return true;
#else
  *ansi = text;
  return true;
#endif
}

bool BindingKeyLengthOk(const std::string& ansiKey) {
  // Counts bytes, which are characters only after ToWindowsText: an "é" is two bytes in UTF-8 and
  // one in ANSI.
  return ansiKey.size() >= kBindingKeyMin && ansiKey.size() <= kBindingKeyMax;
}

void ProposeSolution(const std::string& fileName, std::string* name, std::string* extension) {
  // The first full stop divides, not the last: "data.v2.abc" proposes "data Solution" and the
  // extension "v2.abc", which is not three characters long. "Sales.qb3" gives "Sales Solution" and
  // USR.
  size_t stop = fileName.find('.');
  *extension = "USR";
  std::string stem = fileName;
  if (stop != std::string::npos) {
    std::string after = fileName.substr(stop + 1);
    bool isQb3 = after.size() == 3 && (after[0] == 'q' || after[0] == 'Q') &&
                 (after[1] == 'b' || after[1] == 'B') && after[2] == '3';
    // A name that ends in its full stop gives an empty extension; USR stays only for qb3 or no
    // full stop at all.
    if (!isQb3) *extension = after;
    stem = fileName.substr(0, stop);
  }
  *name = stem + " Solution";
}

void WipeSecret(std::string* secret) {
  // volatile keeps the compiler from dropping writes to memory that is not read again. Only the
  // string's present bytes are reached, so code that gathers a key reserves room first.
  volatile char* p = secret->empty() ? nullptr : &(*secret)[0];
  for (size_t k = 0; k < secret->size(); ++k) p[k] = 0;
  secret->clear();
}
