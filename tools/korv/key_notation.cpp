// Reading and writing key paths and values in the korv tool's notation.
#include "tools/korv/key_notation.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "cache/movable_memory.h"
#include "osfile/osfile.h"
#include "osfile/osfile_internal.h"

namespace {

// The largest value: what one memory block of a large record holds; the
// format's chunks and 32-bit total allow as much.
const size_t kMaxValueFile = kMovableMaxSize;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ParseHex(const std::string& digits, ByteString* out, std::string* error) {
  if (digits.size() % 2 != 0) {
    *error = "an odd number of hex digits in '0x" + digits + "'";
    return false;
  }
  out->clear();
  for (size_t i = 0; i < digits.size(); i += 2) {
    int hi = HexDigit(digits[i]), lo = HexDigit(digits[i + 1]);
    if (hi < 0 || lo < 0) {
      *error = "not a hex digit in '0x" + digits + "'";
      return false;
    }
    out->push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return true;
}

// Text as typed into Mac Roman bytes.
bool ToDatabaseText(const std::string& text, ByteString* out, std::string* error) {
  out->clear();
  if (text.empty()) return true;
#ifdef QB_WIN32
  (void)error;  // every byte has a Mac Roman counterpart
  out->resize(text.size());
  ToMacRoman(text.data(), out->data(), static_cast<uint32_t>(text.size()));
  return true;
#else
  std::vector<uint8_t> buffer(text.size() + 1);
  int n = Utf8ToMacRoman(text.c_str(), buffer.data(), buffer.size());
  if (n < 0) {
    *error = "'" + text + "' is not UTF-8 text that Mac Roman can hold";
    return false;
  }
  out->assign(buffer.begin(), buffer.begin() + n);
  return true;
#endif
}

// A byte shown as text: printable ASCII, and the Mac Roman letters and signs
// above 7F but for the no-break space CA and the maker's logo F0, which a
// terminal shows as a blank or not at all.
bool IsPrintable(uint8_t b) { return (b >= 0x20 && b <= 0x7E) || (b >= 0x80 && b != 0xCA && b != 0xF0); }

// Bytes shown as text: every one printable, and at least one an ASCII
// letter or digit, so that binary keys and values above 7F (a serial key, a
// total's FF) stay in hex.
bool ShownAsText(const uint8_t* bytes, size_t n) {
  bool word = false;
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = bytes[i];
    if (!IsPrintable(b)) return false;
    word = word || (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
  }
  return word;
}

// Mac Roman text as the terminal shows it: UTF-8 on POSIX, the Windows
// character set on Windows (where typed text came from).
std::string AsTerminalText(const std::string& macRoman) {
#ifdef QB_WIN32
  std::string out(macRoman.size(), '\0');
  ToAnsi(macRoman.data(), &out[0], static_cast<uint32_t>(macRoman.size()));
  return out;
#else
  std::string out(macRoman.size() * 3 + 1, '\0');
  size_t length = 0;
  if (!MacRomanToUtf8(reinterpret_cast<const uint8_t*>(macRoman.data()), macRoman.size(), &out[0], &length,
                      out.size())) {
    return macRoman;  // cannot happen: no NUL is printable, and the room is enough
  }
  out.resize(length);
  return out;
#endif
}

}  // namespace

bool ParseKeyPath(const std::string& text, KeyPath* path, std::string* error) {
  *path = KeyPath();
  std::string body = text;
  if (!body.empty() && body.back() == '/') {
    path->subLevel = true;
    body.pop_back();
  }
  if (body.empty()) {
    *error = "an empty key path";
    return false;
  }
  size_t start = 0;
  for (;;) {
    size_t slash = body.find('/', start);
    std::string part = body.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    ByteString component;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
      if (!ParseHex(part.substr(2), &component, error)) return false;
    } else {
      if (part.empty()) {
        *error = "an empty component in '" + text + "' (0x names the empty key)";
        return false;
      }
      // %XX escapes first, then the text between them converted.
      std::string run;
      for (size_t i = 0; i <= part.size(); ++i) {
        if (i == part.size() || part[i] == '%') {
          ByteString converted;
          if (!ToDatabaseText(run, &converted, error)) return false;
          component.insert(component.end(), converted.begin(), converted.end());
          run.clear();
          if (i == part.size()) break;
          int hi = i + 2 < part.size() ? HexDigit(part[i + 1]) : -1;
          int lo = i + 2 < part.size() ? HexDigit(part[i + 2]) : -1;
          if (hi < 0 || lo < 0) {
            *error = "'%' not followed by two hex digits in '" + part + "'";
            return false;
          }
          component.push_back(static_cast<uint8_t>(hi * 16 + lo));
          i += 2;
        } else {
          run += part[i];
        }
      }
    }
    path->components.push_back(component);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return true;
}

bool ParseValue(const std::string& text, ByteString* value, std::string* error) {
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    return ParseHex(text.substr(2), value, error);
  }
  if (!text.empty() && text[0] == '@') {
    std::string name = text.substr(1);
    // A pipe, a folder or a device is no value file (a pipe would be waited on).
    struct stat info;
    if (stat(name.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
      *error = "the value file '" + name + "' is " +
               (S_ISDIR(info.st_mode) ? "a folder" : "not an ordinary file (a pipe or a device)") +
               "; give a file";
      return false;
    }
    FILE* f = fopen(name.c_str(), "rb");
    if (f == nullptr) {
      *error = "cannot read the value file '" + name + "'";
      return false;
    }
    value->clear();
    uint8_t chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0 && value->size() <= kMaxValueFile) {
      value->insert(value->end(), chunk, chunk + n);
    }
    bool failed = ferror(f) != 0;
    fclose(f);
    if (failed || value->size() > kMaxValueFile) {
      *error = failed ? "cannot read the value file '" + name + "'"
                      : "the value file '" + name + "' is larger than " + std::to_string(kMaxValueFile) +
                            " bytes, the most a value can hold";
      return false;
    }
    return true;
  }
  return ToDatabaseText(text, value, error);
}

bool IsVersionKey(const KeyPath& path) {
  return path.components.size() == 1 && path.components[0].empty() && !path.subLevel;
}

bool CheckKeyPath(const KeyPath& path, bool allowVersion, std::string* error) {
  if (allowVersion && IsVersionKey(path)) return true;
  size_t total = 0;
  for (size_t i = 0; i < path.components.size(); ++i) {
    const ByteString& c = path.components[i];
    std::string shown = FormatComponent(c);
    bool marker = i + 1 < path.components.size() || path.subLevel;
    if (c.empty()) {
      *error = "the empty key 0x names only the version record";
      return false;
    }
    if (c.size() > 63 || (marker && c.size() > 62)) {
      *error = "component " + shown + " is " + std::to_string(c.size()) + " bytes long (at most " +
               (marker ? "62 for a sub-level" : "63") + ")";
      return false;
    }
    if (c.size() >= 2 && c[0] == 0xFF && c[1] == 0xFF) {
      *error = "component " + shown + " begins with FF FF, which the engine keeps for itself";
      return false;
    }
    total += c.size() + 1;
  }
  // A sub-level's path leaves room for the empty component that makes one.
  size_t limit = path.subLevel ? 126 : 127;
  if (total > limit) {
    *error = "the key path is " + std::to_string(total) + " bytes long (at most " + std::to_string(limit) +
             (path.subLevel ? " for a sub-level or a value in chunks)" : ")");
    return false;
  }
  return true;
}

bool ValueFits(const KeyPath& path, uint32_t n) {
  size_t context = 0;
  for (size_t i = 0; i + 1 < path.components.size(); ++i) context += path.components[i].size() + 1;
  const ByteString& last = path.components.back();
  size_t head = last.size() == 1 && last[0] <= 0x3F && n > 0 ? 1 : 1 + last.size();
  size_t part = n == 0 ? 0 : (n > 255 ? n + 3 : n + 1);
  return context + head + part <= 1010;
}

ByteString EncodeKeyPath(const KeyPath& path) {
  ByteString out(1, 0);
  for (const ByteString& c : path.components) {
    out.push_back(static_cast<uint8_t>(c.size()));
    out.insert(out.end(), c.begin(), c.end());
  }
  out[0] = static_cast<uint8_t>(out.size() - 1);
  out.resize(128, 0);
  return out;
}

KeyPath Prefix(const KeyPath& path, size_t count) {
  KeyPath p;
  p.components.assign(path.components.begin(), path.components.begin() + count);
  return p;
}

std::string FormatHex(const ByteString& value) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out = "0x";
  for (uint8_t b : value) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string FormatComponent(const ByteString& c) {
  if (c.empty()) return "0x";
  bool ascii = true;
  for (uint8_t b : c) ascii = ascii && b >= 0x20 && b <= 0x7E;
  if (!ascii && !ShownAsText(c.data(), c.size())) return FormatHex(c);
  std::string out;
  for (size_t i = 0; i < c.size(); ++i) {
    uint8_t b = c[i];
    // A text beginning 0x would read back as hex.
    bool escape = b == ' ' || b == '/' || b == '%' || (i == 0 && b == '0' && c.size() > 1 && (c[1] == 'x' || c[1] == 'X'));
    if (escape) {
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", b);
      out += hex;
    } else {
      out += static_cast<char>(b);
    }
  }
  return AsTerminalText(out);
}

std::string FormatKeyPath(const KeyPath& path) {
  std::string out;
  for (size_t i = 0; i < path.components.size(); ++i) {
    if (i) out += '/';
    out += FormatComponent(path.components[i]);
  }
  if (path.subLevel) out += '/';
  return out;
}

std::string FormatValue(const ByteString& value) {
  if (value.empty()) return "0x";
  if (value[0] == '@' || (value.size() >= 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X'))) {
    return FormatHex(value);
  }
  bool ascii = true;
  for (uint8_t b : value) ascii = ascii && b >= 0x20 && b <= 0x7E;
  if (!ascii && !ShownAsText(value.data(), value.size())) return FormatHex(value);
  return AsTerminalText(std::string(value.begin(), value.end()));
}
