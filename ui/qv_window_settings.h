#pragma once
// The run's settings as the windows and the free functions of ui/ read them today: the folders,
// the stored settings and the language values of the TLoggerSettings the main window is made
// with (BindWindowSettings, from its constructor). What a window changes here (the stored
// settings, the language) is the run's own: LoggerIni points into the TLoggerSettings.
//
// Main thread only. The one process-wide piece left of the settings: the windows are to get the
// session's settings (TLoggerSession::Settings) handed down instead.

#include <QList>
#include <QPair>
#include <QString>

class TLoggerIni;
class TLoggerSettings;

// Folders end in "/".
extern QString ProgramDir;
extern QString InstanceUID;
extern QString DataDir;
extern TLoggerIni* LoggerIni;
extern QString LanguageFile;
extern QList<QPair<QString, QString>> LangStrings;

// Copies the folders and the language values of Settings and points LoggerIni at its stored
// settings. Settings outlive every window.
void BindWindowSettings(TLoggerSettings& Settings);
// The value of a LangStrings entry (name without letter case), or empty.
QString LangString(const QString& Name);
