// The korv tool's notation for key paths and values, read from command
// lines and dump files and written by get and dump.
//
// A path is components separated by '/'. A component is 0x and an even
// number of hex digits (0x alone: the empty component, the version
// record's key), or text converted to Mac Roman (from UTF-8 on POSIX, from
// the ANSI code page on Windows) in which %XX stands for any byte (%2F a
// slash, %25 a percent sign). A value is 0x and hex digits, @FILE for a
// file's bytes, or text converted the same way (no % escapes).
//
// Written forms: a component or value is text when every byte is printable
// ASCII and the text cannot be read as another form, else hex; in a
// component the space, '/' and '%' are escaped, so a dump line
// "PATH = VALUE" splits at its first " = ".
#ifndef QB_TOOLS_KORV_KEY_NOTATION_H
#define QB_TOOLS_KORV_KEY_NOTATION_H

#include <stdint.h>

#include <string>
#include <vector>

using ByteString = std::vector<uint8_t>;

// A key path as components (each 0 to 255 bytes as read; the limits are
// checked by CheckKeyPath).
struct KeyPath {
  std::vector<ByteString> components;
  bool subLevel = false;  // written with a trailing slash
};

// Reads a path; false with the reason in *error.
bool ParseKeyPath(const std::string& text, KeyPath* path, std::string* error);
// Reads a value (reading @FILE); false with the reason in *error.
bool ParseValue(const std::string& text, ByteString* value, std::string* error);

// The engine's limits on a path below the top level: components of 1 to 63
// bytes (sub-levels up to 62), none beginning FF FF, at most 127 bytes in
// all. The version record's empty key passes when allowVersion is set.
bool CheckKeyPath(const KeyPath& path, bool allowVersion, std::string* error);
// Whether the path is the version record's key (one empty component).
bool IsVersionKey(const KeyPath& path);
// Whether a record of n bytes under the path fits a block: the item and
// the down markers of the sub-levels around it.
bool ValueFits(const KeyPath& path, uint32_t n);

// The engine's length-prefixed form of a path (its buffer of 128 bytes).
ByteString EncodeKeyPath(const KeyPath& path);
// The path of the first `count` components, as written.
KeyPath Prefix(const KeyPath& path, size_t count);

std::string FormatComponent(const ByteString& component);
std::string FormatKeyPath(const KeyPath& path);
std::string FormatHex(const ByteString& value);
// Text when every byte is printable and it reads back as text, else hex.
std::string FormatValue(const ByteString& value);

#endif
