/*
 * Keeps process-wide copies of one TLoggerSettings' folders and language values, filled by
 * BindWindowSettings; until that runs, LangString finds nothing and returns empty.
 */
#include "qv_window_settings.h"

#include "settings/qv_settings.h"

QString ProgramDir;
QString InstanceUID;
QString DataDir;
TLoggerIni* LoggerIni = nullptr;
QString LanguageFile;
QList<QPair<QString, QString>> LangStrings;

void BindWindowSettings(TLoggerSettings& Settings) {
    ProgramDir = Settings.ProgramDir();
    InstanceUID = Settings.InstanceUID();
    DataDir = Settings.DataDir();
    LoggerIni = &Settings.Ini();
    LanguageFile = Settings.LanguageFile();
    LangStrings = Settings.LangStrings();
}

QString LangString(const QString& Name) {
    // A linear scan, so with duplicate names the first entry in list order wins.
    for (const auto& p : std::as_const(LangStrings))
        if (p.first.compare(Name, Qt::CaseInsensitive) == 0) return p.second;
    return QString();
}
