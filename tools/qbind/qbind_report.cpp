// The JSON report of a bind, written with nlohmann::json. Text in the report
// is UTF-8: names from the database files are Mac Roman, paths and typed
// text the platform's (UTF-8 on POSIX, Windows ANSI on Windows).
#include "tools/qbind/qbind_report.h"

#include <stdio.h>

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "common/version.h"
#include "tools/qbind/sha256.h"

#ifdef QB_WIN32
#include <windows.h>
#endif

namespace {

// Keys stay in the order written, so the report reads top down.
using json = nlohmann::ordered_json;

// Text of the platform's character set as UTF-8.
std::string PlatformText(const std::string& text) {
#ifdef QB_WIN32
  if (text.empty()) return text;
  int wide = MultiByteToWideChar(1252, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring utf16(static_cast<size_t>(wide), L'\0');
  MultiByteToWideChar(1252, 0, text.data(), static_cast<int>(text.size()), &utf16[0], wide);
  int bytes = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), wide, nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), wide, &utf8[0], bytes, nullptr, nullptr);
  return utf8;
#else
  return text;
#endif
}

// Windows ANSI text (code page 1252: the solution's name and extension on
// every platform) as UTF-8.
std::string AnsiAsUtf8(const std::string& text) {
#ifdef QB_WIN32
  return PlatformText(text);
#else
  // 80..9F of code page 1252; 0 where it has no character (kept as U+FFFD).
  static const uint16_t kHigh[32] = {
      0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
  std::string out;
  for (unsigned char c : text) {
    uint32_t code = c < 0x80 ? c : c < 0xA0 ? kHigh[c - 0x80] : c;
    if (code == 0) code = 0xFFFD;
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return out;
#endif
}

json Reference(const RecordedReference& r, bool planned) {
  json entry = {{"entry", r.entry}, {"name", MacRomanAsUtf8(r.storedName)},
                {"newName", MacRomanAsUtf8(r.newName)}};
  if (!planned) {
    entry["summaryWritten"] = r.summaryWritten;
    if (r.summaryWritten) {
      entry["oldCheckSum"] = r.oldSum;
      entry["newCheckSum"] = r.newSum;
    }
  }
  return entry;
}

json Failure(const RecordedFailure& f) {
  json failure = {{"file", PlatformText(f.file)}, {"step", f.step}, {"message", f.message}};
  failure["entry"] = f.entry.empty() ? json(nullptr) : json(f.entry);
  failure["record"] = f.record.empty() ? json(nullptr) : json(f.record);
  failure["referencedFile"] = f.referenced.empty() ? json(nullptr) : json(MacRomanAsUtf8(f.referenced));
  return failure;
}

// Size and SHA-256 of a file as it is on disk; false when it cannot be read.
bool Digest(const std::string& path, uint64_t* size, std::string* sha256) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  Sha256 hash;
  Sha256Start(&hash);
  char chunk[8192];
  *size = 0;
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    Sha256Add(&hash, chunk, static_cast<size_t>(in.gcount()));
    *size += static_cast<uint64_t>(in.gcount());
  }
  *sha256 = Sha256Hex(&hash);
  return true;
}

}  // namespace

std::string BindReportText(const ReportHeader& header, const BindRecord& record) {
  json report;
  report["tool"] = "qbind";
  report["version"] = QB_VERSION;
  report["schemaVersion"] = kReportSchemaVersion;
  report["solution"] = AnsiAsUtf8(header.solution);
  report["extension"] = AnsiAsUtf8(header.extension);
  report["primaryFile"] = PlatformText(header.primary);
  report["kiosk"] = header.kiosk;
  report["dryRun"] = header.dryRun;
  report["result"] = header.result;
  report["exitCode"] = header.exitCode;

  json files = json::array();
  for (const RecordedFile& f : record.files) {
    json file = {{"path", PlatformText(f.path)}, {"name", MacRomanAsUtf8(f.name)}};
    file["newName"] = f.newName.empty() ? json(nullptr) : json(MacRomanAsUtf8(f.newName));
    if (!header.dryRun) {
      file["opened"] = f.opened;
      file["optionsRecordStored"] = f.optionsStored;
      file["renamed"] = f.renamed;
    }
    json references = json::array();
    for (const RecordedReference& r : header.dryRun ? f.planned : f.rewritten) {
      references.push_back(Reference(r, header.dryRun));
    }
    file[header.dryRun ? "referencesToRewrite" : "referencesRewritten"] = references;
    json failures = json::array();
    for (const RecordedFailure& failure : f.failures) failures.push_back(Failure(failure));
    file["failedReferenceSteps"] = failures;
    json notes = json::array();
    for (const std::string& note : f.notes) notes.push_back(note);
    file["notes"] = notes;
    files.push_back(file);
  }
  report["files"] = files;

  json runtime = json::array();
  for (const RecordedRuntime& r : record.runtime) {
    json file = {{"name", MacRomanAsUtf8(r.name)}, {"path", PlatformText(r.path)},
                 {"action", r.replaces ? "replace" : "create"}};
    if (!header.dryRun) {
      file["written"] = r.written;
      uint64_t size = 0;
      std::string sha256;
      if (r.written && Digest(r.path, &size, &sha256)) {
        file["size"] = size;
        file["sha256"] = sha256;
      }
    }
    runtime.push_back(file);
  }
  report["runtimeFiles"] = runtime;
  report["failedReferenceStepCount"] = record.failures.size();
  // Bytes that are no UTF-8 (a path of another character set) are replaced,
  // never a reason to lose the report.
  return report.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

bool WriteBindReport(const std::string& path, const ReportHeader& header, const BindRecord& record,
                     std::string* error) {
  std::string text = BindReportText(header, record);
  FILE* out = fopen(path.c_str(), "wb");
  if (out == nullptr) {
    *error = path + ": the report cannot be written";
    return false;
  }
  bool written = fwrite(text.data(), 1, text.size(), out) == text.size();
  written = fclose(out) == 0 && written;
  if (!written) *error = path + ": the report cannot be written";
  return written;
}
