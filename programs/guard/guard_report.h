#pragma once
// How the guard tells a person that it could not bring the logger back: the text on standard
// error (a terminal, or the journal of a unit), a desktop notification when a session bus is
// there (org.freedesktop.Notifications), and a line in the data folder's report file, which the
// logger reads at its next start, writes to its event log and removes (app/qv_guard_link.h).
//
// Single-threaded like the rest of the guard; each call blocks for at most about the D-Bus
// time-out.

#include <QString>

namespace qv::guard {

// In the logger's data folder; the logger reads the same name.
inline constexpr char kRestartReportFile[] = "guard_report.txt";
// The report file is not made longer than this: a guard failing for weeks adds nothing more.
inline constexpr int kMaxRestartReportBytes = 16384;

// Sends Summary and Body to the desktop's notification service on the session bus, urgent and
// without expiry (it stays until the person closes it). False when there is no session bus, no
// service, or no reply within TimeoutMs.
bool NotifyDesktop(const QString& Summary, const QString& Body, int TimeoutMs = 3000);

// Appends "<local time yyyy-MM-dd hh:mm:ss> <Text>" as one line (line breaks become blanks) to
// DataDir's report file. False when DataDir is empty or the file cannot be written.
bool AppendRestartReport(const QString& DataDir, const QString& Text);

// All three ways: standard error as "<Caption>: <Text>", the notification, the report file.
void ReportRestartFailure(const QString& Text, const QString& Caption, const QString& DataDir);

}  // namespace qv::guard
