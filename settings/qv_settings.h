#pragma once
// The settings object TLoggerIni and its file logger.xml, plus the process-wide folders that the
// settings module settles at start: ProgramDir, InstanceUID, DataDir, LanguageFile, LangStrings.
//
// Main thread only: LoggerIni is written there; workers read single fields.

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

enum TEmailServiceType { esZelm = 0, esSMTP = 1 };

class TLoggerIni {
public:
    // Defaults; SaveFolder is computed from DataDir, so DataDir must be known first.
    TLoggerIni();

    // Restores logger.xml from its backup when needed, loads it and settles LangDir. Never raises.
    // A logger.xml that is there but does not parse is read from logger.xml.bak if that parses;
    // every damaged file is renamed aside (name + ".damaged-<yyyyMMdd-hhmmss>") before anything
    // can save over it, and what happened goes to ReadReport.
    void Read();
    // Writes logger.xml (through a temporary file and a rename, mode 0600) and its backup.
    // On failure sets LastSaveError and, unless ASilent, shows it. Returns true on success.
    bool Save(bool ASilent);

    QString LastSaveError;
    // What the last Read had to report (a damaged file, where it went), one line each; lines
    // about an error contain the word "Error". Read runs before the event log exists, so the
    // controller moves these lines into it once it does.
    QStringList ReadReport;

    // The component text of this object (what Save writes).
    QByteArray ToComponentText() const;
    // Applies a component text on top of the current values; false if it does not parse as a
    // whole (then nothing changes, and *Error says why). Unknown properties and values of the
    // wrong kind are skipped.
    bool ApplyComponentText(const QByteArray& Text, QString* Error = nullptr);

    // Compares the stored properties only: LastSaveError and ReadReport are not settings.
    bool operator==(const TLoggerIni& Other) const;

    // Stored properties, in file order.
    bool FirstRun = true;
    // The capture device as stored: its back-end's device type (TDevType of the input layer;
    // 1 is PulseAudio), identity and display name. The input layer looks the device up.
    QString DevID = QStringLiteral(":defloopback");
    QString DevName;
    int DevType = 1;
    int AsioChan0 = 0;
    int AsioChan1 = 0;
    bool EventDriven = false;
    int SourceType = 0;
    QString SourceURL;
    int PlayDev = 1;
    int SampleRate = 44100;
    QString curencprs = QStringLiteral("lame -r -s %SR -b 64 -a -m m - ::s");
    QString curencext;
    QString SaveFolder;
    QString SaveFilename = QStringLiteral("%y%m%d-%hh%mm%ss");
    int RecLifetime = 365;
    int iSplitMin = 60;
    bool SplitRecords = true;
    QString SerNumValue = QStringLiteral("0001");
    bool SerNumAutoIncrement = true;
    bool ShowButtonOnTaskbar = true;
    bool RecDeleteOld = true;
    bool LimitStreamRate = true;
    QString Schedule = QString(168, QLatin1Char('0'));
    bool SchedulerEnabled = true;
    bool AskOnClose = true;
    int BottomdB = -24;
    QString LangDir = QStringLiteral("/");
    int State2 = -1;
    int X = 0;
    int Y = 0;
    int W2 = 0;
    int H2 = 0;
    bool IsWatchdog = false;
    QString StyleName;
    bool AutoCheckUpdates = true;
    QString InstanceName;
    bool PreventSleep = true;
    bool UseNotifications = false;
    bool NotificationsRecordingOnly = true;
    QString EmailTo;
    QString EmailSubj = QStringLiteral("Quorvel - Silence");
    QString EmailFrom;
    QString EmailFromName = QStringLiteral("Quorvel");
    TEmailServiceType EmailService = esZelm;
    QString EmailServiceKey;
    QString SMTPServer;
    int SMTPPort = 465;
    QString SMTPUsername;
    QString SMTPPassword;
    bool SMTPTLS = true;
    int SilenceSec = 10;
    int SilenceThreshold = -60;

    // Name of the settings file in DataDir.
    static QString FileName();
};

// Process-wide values, set once at start (main thread), read everywhere. Folders end in "/".
extern QString ProgramDir;
extern QString InstanceUID;
extern QString DataDir;
extern TLoggerIni* LoggerIni;
extern QString LanguageFile;
extern QList<QPair<QString, QString>> LangStrings;

// Folder of the running executable, with a trailing "/".
QString ExecutableDir();
// Sets InstanceUID from the environment variable QUORVEL_UID (a service instance's station) or
// else ProgramDir/uid.ini, and DataDir by the instance rule; creates the instance
// folder and its Log subfolder when the folder is missing.
void ResolveDataDir();
// The settings module's start: ProgramDir, ResolveDataDir, LoggerIni read, LanguageFile, LangStrings.
// AProgramDir overrides the executable's folder (tests).
void InitSettingsModule(const QString& AProgramDir = QString());
void FinalizeSettingsModule();
// The value of a LangStrings entry, or empty.
QString LangString(const QString& Name);
