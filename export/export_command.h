#pragma once
// `quorvel --export FROM TO OUTFILE [--format NAME] [--bitrate KBITS] [--fill-gaps] [--max-hours H]`:
// exports a range of this installation's archive (the data folder the instance rule gives, as for
// `--status`) while a logger may be recording into it. The index is only read, never written.
//
// FROM and TO are local times "yyyy-MM-dd HH:mm:ss" (or with "T"; milliseconds ".zzz" accepted).
// Exit status: 0 done, 1 a bad range or nothing recorded in it, 2 a recording of the range could
// not be read (named on standard error; the export is made without it), 4 the output could not be
// written (3 stays the launcher's: the module could not be loaded). A progress line goes to standard error when it is a
// terminal.
//
// Main thread of a program without windows; blocks until the export is done.

#include <QDateTime>
#include <QString>
#include <QStringList>

namespace qv::exporting {

// Reads a local time of the command line; invalid when the text is none.
QDateTime parseLocalTime(const QString& text);

// args: the words after the program name, "--export" among them. The index is the one of the data
// folder dataDir; the encoders are looked up in programDir's Plugins/ before PATH. Prints to
// standard output and standard error; returns the exit status.
int runExportCommand(const QStringList& args, const QString& programDir, const QString& dataDir);

}  // namespace qv::exporting
