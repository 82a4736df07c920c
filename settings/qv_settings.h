#pragma once
// The settings object TLoggerIni and its file logger.xml, the folders of a logger instance
// (TLoggerFolders), the machine's system settings (TSystemSettings) and TLoggerSettings, which
// holds them together with the language values.
// The process object's set-up owns the one TLoggerSettings of a run and hands it down by reference.
//
// Main thread only: the settings are written there; workers read single fields.

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <memory>
#include <string>

enum TEmailServiceType { esZelm = 0, esSMTP = 1 };

class TLoggerIni {
public:
    // Defaults; SaveFolder is DataDir + "Log". DataDir is the data folder (ending in "/") that
    // holds logger.xml; empty means the working folder.
    TLoggerIni() = default;
    explicit TLoggerIni(const QString& DataDir);

    // Restores logger.xml from its backup when needed, loads it and settles LangDir (from
    // ProgramDir's setup.ini and Lang folder when none is stored). Never raises.
    // A logger.xml that is there but does not parse is read from logger.xml.bak if that parses;
    // every damaged file is renamed aside (name + ".damaged-<yyyyMMdd-hhmmss>") before anything
    // can save over it, and what happened goes to ReadReport.
    void Read(const QString& ProgramDir);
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
    QString SaveFolder = QStringLiteral("Log");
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

    // Name of the settings file in the data folder.
    QString FileName() const;
    // The data folder this object was made for.
    const QString& DataDir() const { return dataDir_; }

private:
    QString dataDir_;
};

// The folders of one logger instance, settled at start. Folders end in "/".
struct TLoggerFolders {
    QString ProgramDir;   // the executable's folder (languages, styles, Plugins, the guard)
    QString InstanceUID;  // the station's identifier, empty for the program folder's instance
    QString DataDir;      // settings, event log, archive index, lock file
};

// The system settings: values shared by every logger instance on the machine that no window edits,
// from the [System] section of system.ini (stream/system_settings.h reads the file). The process
// set-up reads them once at start; whoever needs one gets it handed down with the run's settings.
// Empty values are the defaults of the parts that use them.
struct TSystemSettings {
    std::string StreamUserAgent{};  // User-Agent of stream, playlist and feed requests (empty: the stream default)
    std::string MailServiceUrl{};   // base URL of the web mail service (empty: none, SMTP only)
    std::string MailCAFile{};       // extra CA certificates (PEM) for the mail server and service
    std::string IniPath{};          // where the file is, for messages (empty: "system.ini")
};

// Folder of the running executable, with a trailing "/".
QString ExecutableDir();
// ProgramDir (AProgramDir, else the executable's folder), InstanceUID from the environment
// variable QUORVEL_UID (a service instance's station) or else ProgramDir/uid.ini, and DataDir by
// the instance rule; creates the instance folder and its Log subfolder when the folder is missing.
TLoggerFolders ResolveFolders(const QString& AProgramDir = QString());

// What a run of the logger is set up with: its folders, the stored settings, the system settings
// and the language.
class TLoggerSettings {
public:
    // The folders as given, default settings (TLoggerIni for Folders.DataDir), no language
    // values: nothing is read.
    explicit TLoggerSettings(TLoggerFolders Folders);
    TLoggerSettings(const TLoggerSettings&) = delete;
    TLoggerSettings& operator=(const TLoggerSettings&) = delete;

    // The start of a run: logger.xml read (TLoggerIni::Read), LanguageFile and LangStrings from
    // the language of LangDir (the four English defaults when the file has no [Strings]).
    void Read();

    const TLoggerFolders& Folders() const { return folders_; }
    const QString& ProgramDir() const { return folders_.ProgramDir; }
    const QString& InstanceUID() const { return folders_.InstanceUID; }
    const QString& DataDir() const { return folders_.DataDir; }

    TLoggerIni& Ini() { return ini_; }
    const TLoggerIni& Ini() const { return ini_; }

    // The language file in use (ProgramDir/Lang/<LangDir>/logger.ini); the language menu changes it.
    const QString& LanguageFile() const { return languageFile_; }
    void SetLanguageFile(const QString& FileName) { languageFile_ = FileName; }
    // The machine's system settings, set by the process set-up once at start (none read here:
    // empty until then, which gives every default).
    const TSystemSettings& System() const { return system_; }
    void SetSystem(TSystemSettings System) { system_ = std::move(System); }
    // The [Strings] of the language file as read by Read.
    const QList<QPair<QString, QString>>& LangStrings() const { return langStrings_; }
    void SetLangStrings(QList<QPair<QString, QString>> Strings) { langStrings_ = std::move(Strings); }
    // The value of a LangStrings entry (name without letter case), or empty.
    QString LangString(const QString& Name) const;

private:
    TLoggerFolders folders_;
    TLoggerIni ini_;
    TSystemSettings system_;
    QString languageFile_;
    QList<QPair<QString, QString>> langStrings_;
};

// ResolveFolders(AProgramDir) and a TLoggerSettings for them that has been read.
std::unique_ptr<TLoggerSettings> LoadSettings(const QString& AProgramDir = QString());
