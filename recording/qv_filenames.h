#pragma once
// Names of recording files: the folder and template of the settings with their placeholders
// (%sn %hh %mm %ss %y %m %d %wd, any letter case) filled from one reading of the local clock, the
// serial number that advances with every file, and the " (n)" suffix that keeps an existing file
// from being overwritten.
//
// Main thread only (reads and writes the settings it is given). ExpandFileName without preview
// saves the settings file; MakeRecordFileName also creates folders. Both block only for these small file operations.

#include <QDateTime>
#include <QString>
#include <functional>

class TLoggerIni;

namespace qv::recording {

// The local clock names are made from; an empty one is QDateTime::currentDateTime (tests give
// their own).
using Clock = std::function<QDateTime()>;
// One reading of Now, or of the local clock when Now is empty.
QDateTime readClock(const Clock& Now);

// The serial number that follows Value, at least as wide as Value: "0099" -> "0100",
// "9" -> "10"; a Value that is not a number restarts at 1 ("abc" -> "001").
QString nextSerialNumber(const QString& Value);

}  // namespace qv::recording

// Full path of a file name: Folder (a "/" added when missing) + Template with every placeholder
// replaced, + "." + Ext when Ext is not empty. %sn is Ini's SerNumValue (empty without Ini);
// unless Preview, advances SerNumValue (when SerNumAutoIncrement) and saves Ini silently. NUL characters are dropped,
// and a "/" inside a replaced value becomes "_" so that it cannot split a name into folders. The clock Now
// (empty: the local clock) is read once for every call unless At is given.
QString ExpandFileName(TLoggerIni* Ini, const QString& Folder, const QString& Template, const QString& Ext,
                       bool Preview, const QDateTime& At = QDateTime(), const qv::recording::Clock& Now = {});

// Name of the next recording file from Ini's SaveFolder, SaveFilename and curencext; creates its folder
// and never returns the name of an existing file (" (1)", " (2)", ... added to the template).
// Named after At when given (the instant the file starts), else after a reading of Now (empty: the
// local clock) for each name tried.
QString MakeRecordFileName(TLoggerIni& Ini, const QDateTime& At = QDateTime(), const qv::recording::Clock& Now = {});
