#pragma once
// The service's crash filter: a fault anywhere in the process writes the crash text to the report
// file beside the library ("liblivepeer.RPT"), has a reporter thread post it to the crash host,
// and then ends as it would have ended without the filter.
//
// The signal handler only writes the file and wakes the reporter, which it waits for at most
// 5000 ms; the reporter posts with C_crash_log_report and waits at most 4000 ms for the answer. A
// fault while a report is under way goes straight to the previous action.
#include <string>

namespace livepeer {

constexpr int kCrashWaitMs = 5000;
constexpr int kCrashPostMs = 4000;

// Installs the filter (again: keeps the saved actions, starts a reporter in a forked child) and
// gives the calling thread an alternate stack. `report_path` replaces the report file's path.
bool install_crash_filter(const std::string& report_path = "");
// Puts the previous actions back, then stops and joins the reporter.
void restore_crash_filter();

// The report file of a library: its path with the extension replaced by "RPT".
std::string crash_report_path(const std::string& library_path);

}  // namespace livepeer
