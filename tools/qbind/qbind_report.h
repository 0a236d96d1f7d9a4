// qbind --report FILE: a JSON account of a bind for build pipelines: the
// solution, each database file with its old and new name, whether it got the
// options record, the reference entries rewritten in it with their check
// sums before and after, the reference steps that failed, and each runtime
// file written with its size and SHA-256. It never holds the binding key or
// the options block.
#ifndef QB_TOOLS_QBIND_QBIND_REPORT_H
#define QB_TOOLS_QBIND_QBIND_REPORT_H

#include <string>

#include "tools/qbind/qbind_record.h"

// The report's layout, as docs/report.schema.json describes it; raised when a
// field changes meaning or goes away (new fields keep the number).
enum { kReportSchemaVersion = 1 };

struct ReportHeader {
  std::string solution;   // ANSI, as bound
  std::string extension;  // ANSI
  std::string primary;    // the primary file's path
  bool kiosk = false;
  bool dryRun = false;
  std::string result;     // "bound", "bound with failed reference steps", "would bind",
                          // "refused", "failed", "halted"
  int exitCode = 0;
};

// The report's text.
std::string BindReportText(const ReportHeader& header, const BindRecord& record);
// Writes the report to path. False with a message when it cannot be written.
bool WriteBindReport(const std::string& path, const ReportHeader& header, const BindRecord& record,
                     std::string* error);

#endif
