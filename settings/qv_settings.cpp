#include "qv_settings.h"

#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <cstring>
#include <variant>

#include "support/nq_component.h"
#include "support/nq_ini.h"
#include "support/nq_utils.h"

namespace {

// One stored property: its name and where it lives in the object.
using Member =
    std::variant<bool TLoggerIni::*, int TLoggerIni::*, QString TLoggerIni::*, TEmailServiceType TLoggerIni::*>;
struct PropDesc {
    const char* name;
    Member member;
};

#define QV_PROP(n) \
    PropDesc { #n, &TLoggerIni::n }
const PropDesc kProps[] = {
    QV_PROP(FirstRun),
    QV_PROP(DevID),
    QV_PROP(DevName),
    QV_PROP(DevType),
    QV_PROP(AsioChan0),
    QV_PROP(AsioChan1),
    QV_PROP(EventDriven),
    QV_PROP(SourceType),
    QV_PROP(SourceURL),
    QV_PROP(PlayDev),
    QV_PROP(SampleRate),
    QV_PROP(curencprs),
    QV_PROP(curencext),
    QV_PROP(SaveFolder),
    QV_PROP(SaveFilename),
    QV_PROP(RecLifetime),
    QV_PROP(iSplitMin),
    QV_PROP(SplitRecords),
    QV_PROP(SerNumValue),
    QV_PROP(SerNumAutoIncrement),
    QV_PROP(ShowButtonOnTaskbar),
    QV_PROP(RecDeleteOld),
    QV_PROP(LimitStreamRate),
    QV_PROP(Schedule),
    QV_PROP(SchedulerEnabled),
    QV_PROP(AskOnClose),
    QV_PROP(BottomdB),
    QV_PROP(LangDir),
    QV_PROP(State2),
    QV_PROP(X),
    QV_PROP(Y),
    QV_PROP(W2),
    QV_PROP(H2),
    QV_PROP(IsWatchdog),
    QV_PROP(StyleName),
    QV_PROP(AutoCheckUpdates),
    QV_PROP(InstanceName),
    QV_PROP(PreventSleep),
    QV_PROP(UseNotifications),
    QV_PROP(NotificationsRecordingOnly),
    QV_PROP(EmailTo),
    QV_PROP(EmailSubj),
    QV_PROP(EmailFrom),
    QV_PROP(EmailFromName),
    QV_PROP(EmailService),
    QV_PROP(EmailServiceKey),
    QV_PROP(SMTPServer),
    QV_PROP(SMTPPort),
    QV_PROP(SMTPUsername),
    QV_PROP(SMTPPassword),
    QV_PROP(SMTPTLS),
    QV_PROP(SilenceSec),
    QV_PROP(SilenceThreshold),
};
#undef QV_PROP
static_assert(std::size(kProps) == 53);

template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// What Read found in one settings file.
struct TSettingsText {
    enum State { Missing, Empty, Unreadable, Loaded };
    State state = Missing;
    QByteArray text;
    QString error;  // Unreadable: why
};

TSettingsText readSettingsText(const QString& Name) {
    TSettingsText r;
    const QFileInfo fi(Name);
    if (!fi.exists()) return r;
    // An empty file is what a crash between creating and writing leaves: not damage, the
    // backup simply takes its place as it always has.
    r.state = TSettingsText::Empty;
    if (fi.isFile() && fi.size() == 0) return r;
    QFile f(Name);
    if (f.open(QIODevice::ReadOnly)) {
        // A settings file is a few kilobytes; anything far larger is not ours (and fails to parse).
        r.text = f.read(4 * 1024 * 1024);
        if (f.error() == QFileDevice::NoError) {
            if (!r.text.isEmpty()) r.state = TSettingsText::Loaded;
            return r;
        }
    }
    r.state = TSettingsText::Unreadable;
    r.error = f.errorString();
    return r;
}

// How a file that is there but gave no settings is described in the report.
QString damageText(const TSettingsText& Text, const QString& ParseError) {
    if (Text.state == TSettingsText::Unreadable) return QStringLiteral("cannot be read (%1)").arg(Text.error);
    return QStringLiteral("damaged (%1)").arg(ParseError);
}

// Moves a damaged settings file out of the way before any Save can write over it: the user may
// want what a hand edit put there. Never replaces an earlier aside file. Returns the report's
// words on where it went.
QString keepAside(const QString& Name) {
    const QString base =
        Name + QStringLiteral(".damaged-") + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-hhmmss"));
    QString aside = base;
    for (int n = 2; QFileInfo::exists(aside) || QFileInfo(aside).isSymLink(); ++n)
        aside = base + QLatin1Char('-') + QString::number(n);
    QFile f(Name);
    // A copy still saves the text where the file cannot be moved.
    if (f.rename(aside) || QFile::copy(Name, aside)) return QStringLiteral("damaged file kept as %1").arg(aside);
    return QStringLiteral("damaged file could not be kept aside: %1").arg(f.errorString());
}

// Loads logger.xml, or its backup when logger.xml is damaged, empty or missing. Whenever the
// values do not come from a file that parsed, every non-empty file that failed is moved aside
// first: otherwise the next Save would write the defaults over it and over its backup.
void loadSettingsFiles(TLoggerIni& Ini) {
    const QString fn = Ini.FileName();
    const QString bak = fn + QStringLiteral(".bak");
    const TSettingsText main = readSettingsText(fn);
    QString mainError;
    if (main.state == TSettingsText::Loaded && Ini.ApplyComponentText(main.text, &mainError)) return;

    const TSettingsText backup = readSettingsText(bak);
    QString bakError;
    const bool bakGood = backup.state == TSettingsText::Loaded && Ini.ApplyComponentText(backup.text, &bakError);
    const bool mainDamaged = main.state == TSettingsText::Loaded || main.state == TSettingsText::Unreadable;
    const bool bakDamaged =
        !bakGood && (backup.state == TSettingsText::Loaded || backup.state == TSettingsText::Unreadable);

    if (mainDamaged) {
        const QString kept = keepAside(fn);
        if (bakGood)
            Ini.ReadReport << QStringLiteral("Error in settings file %1: %2; settings read from its backup %3 (%4)")
                                  .arg(fn, damageText(main, mainError), bak, kept);
        else
            Ini.ReadReport << QStringLiteral(
                                  "Error in settings file %1: %2 and no usable backup; "
                                  "default settings in use (%3)")
                                  .arg(fn, damageText(main, mainError), kept);
    }
    if (bakGood) {
        // Puts the backup in place of the missing, empty or (now) moved file, as a start after a
        // crash always has; the values are in force whether or not that works.
        try {
            RestoreFileFromBackup(fn, true);
        } catch (const EFileRestore& e) {
            Ini.ReadReport << QStringLiteral("Error restoring settings file %1 from its backup: %2")
                                  .arg(fn, QString::fromLocal8Bit(e.what()));
        }
    }
    if (bakDamaged) {
        const QString kept = keepAside(bak);
        if (mainDamaged)
            Ini.ReadReport << QStringLiteral("Error in settings backup %1: %2, not used (%3)")
                                  .arg(bak, damageText(backup, bakError), kept);
        else
            Ini.ReadReport << QStringLiteral("Error in settings backup %1: %2; default settings in use (%3)")
                                  .arg(bak, damageText(backup, bakError), kept);
    }
}

}  // namespace

TLoggerIni::TLoggerIni(const QString& DataDir) : SaveFolder(DataDir + QStringLiteral("Log")), dataDir_(DataDir) {}

QString TLoggerIni::FileName() const { return dataDir_ + QStringLiteral("logger.xml"); }

QByteArray TLoggerIni::ToComponentText() const {
    QList<TComponentProperty> props;
    for (const PropDesc& d : kProps) {
        TComponentValue v = std::visit(
            Overload{
                [this](bool TLoggerIni::*m) {
                    return TComponentValue::ident(this->*m ? QStringLiteral("True") : QStringLiteral("False"));
                },
                [this](int TLoggerIni::*m) { return TComponentValue::integer(this->*m); },
                [this](QString TLoggerIni::*m) { return TComponentValue::string(this->*m); },
                [this](TEmailServiceType TLoggerIni::*m) {
                    return TComponentValue::ident(this->*m == esSMTP ? QStringLiteral("esSMTP")
                                                                     : QStringLiteral("esZelm"));
                },
            },
            d.member);
        // "No device" is an empty DevID, which must not turn back into the default loopback
        // device at the next start.
        const bool storeEmpty = std::strcmp(d.name, "DevID") == 0;
        props.append({QString::fromLatin1(d.name), v, storeEmpty});
    }
    return WriteComponentText(QStringLiteral("TLoggerIni"), props);
}

bool TLoggerIni::operator==(const TLoggerIni& Other) const {
    for (const PropDesc& d : kProps)
        if (!std::visit([&](auto m) { return this->*m == Other.*m; }, d.member)) return false;
    return true;
}

bool TLoggerIni::ApplyComponentText(const QByteArray& Text, QString* Error) {
    const auto parsed = ParseComponentText(Text, Error);
    if (!parsed) return false;
    for (const TComponentProperty& p : *parsed) {
        const PropDesc* desc = nullptr;
        for (const PropDesc& d : kProps)
            if (p.name == QLatin1String(d.name)) desc = &d;
        if (!desc) continue;  // a property this version does not know
        const TComponentValue& v = p.value;
        // A value of the wrong kind (hand-edited file) leaves the property as it was.
        std::visit(Overload{
                       [&](bool TLoggerIni::*m) {
                           if (v.kind != TComponentValue::Ident) return;
                           if (v.s.compare(QLatin1String("True"), Qt::CaseInsensitive) == 0) this->*m = true;
                           if (v.s.compare(QLatin1String("False"), Qt::CaseInsensitive) == 0) this->*m = false;
                       },
                       [&](int TLoggerIni::*m) {
                           if (v.kind == TComponentValue::Int && v.i >= INT32_MIN && v.i <= INT32_MAX)
                               this->*m = static_cast<int>(v.i);
                       },
                       [&](QString TLoggerIni::*m) {
                           if (v.kind == TComponentValue::String) this->*m = v.s;
                       },
                       [&](TEmailServiceType TLoggerIni::*m) {
                           if (v.kind != TComponentValue::Ident) return;
                           if (v.s.compare(QLatin1String("esZelm"), Qt::CaseInsensitive) == 0) this->*m = esZelm;
                           if (v.s.compare(QLatin1String("esSMTP"), Qt::CaseInsensitive) == 0) this->*m = esSMTP;
                       },
                   },
                   desc->member);
    }
    return true;
}

void TLoggerIni::Read(const QString& ProgramDir) {
    ReadReport.clear();
    loadSettingsFiles(*this);
    if (LangDir == QLatin1String("/")) {
        LangDir = QStringLiteral("En");
        const QString lang = ReadIniValue(ProgramDir + QStringLiteral("setup.ini"), QStringLiteral("Setup"),
                                          QStringLiteral("Language"), QStringLiteral("En"));
        if (!lang.isEmpty() && !lang.contains(QLatin1Char('/')) && lang != QLatin1String("..") &&
            QFileInfo(ProgramDir + QStringLiteral("Lang/") + lang).isDir())
            LangDir = lang;
    }
}

bool TLoggerIni::Save(bool ASilent) {
    LastSaveError.clear();
    const QString fn = FileName();
    QString error;
    {
        // Through a temporary file and a rename: a crash in the middle never leaves a cut file.
        QSaveFile f(fn);
        if (!f.open(QIODevice::WriteOnly)) {
            error = f.errorString();
        } else {
            f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);  // holds the SMTP password
            f.write(ToComponentText());
            if (!f.commit()) error = f.errorString();
        }
    }
    if (error.isEmpty()) {
        // A silent save (the serial number, while recording) must never wait for a click.
        QString backupError;
        if (!TryBackupFile(fn, &backupError) && !ASilent) MyMessageBox(backupError, QString(), MB_ICONERROR);
        QFile::setPermissions(fn + QStringLiteral(".bak"), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        return true;
    }
    LastSaveError = QStringLiteral("Error saving settings (logger.xml): %1.").arg(error);
    if (!ASilent) MyMessageBox(LastSaveError, QStringLiteral("Error"), MB_ICONERROR);
    return false;
}

QString ExecutableDir() {
    QString dir = QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/self/exe"))).absolutePath();
    if (!dir.endsWith(QLatin1Char('/'))) dir += QLatin1Char('/');
    return dir;
}

namespace {
// The identifier becomes a folder name: nothing that could leave the Brindlework folder.
bool usableUid(const QString& Uid) {
    return !Uid.isEmpty() && !Uid.contains(QLatin1Char('/')) && Uid != QLatin1String("..") && Uid != QLatin1String(".");
}
}  // namespace

TLoggerFolders ResolveFolders(const QString& AProgramDir) {
    TLoggerFolders f;
    f.ProgramDir = AProgramDir.isEmpty() ? ExecutableDir() : AProgramDir;
    if (!f.ProgramDir.endsWith(QLatin1Char('/'))) f.ProgramDir += QLatin1Char('/');
    // A service instance names its station (quorvel@<UID>); one installation serves several.
    f.InstanceUID = qEnvironmentVariable("QUORVEL_UID");
    if (!usableUid(f.InstanceUID))
        f.InstanceUID = ReadIniValue(f.ProgramDir + QStringLiteral("uid.ini"), QStringLiteral("Settings"),
                                     QStringLiteral("UID"), QString());
    if (!usableUid(f.InstanceUID)) f.InstanceUID.clear();
    if (f.InstanceUID.isEmpty()) {
        f.DataDir = f.ProgramDir;
        return f;
    }
    f.DataDir =
        GetSpecialFolder(CSIDL_APPDATA) + QStringLiteral("Brindlework/Quorvel_") + f.InstanceUID + QLatin1Char('/');
    if (!QFileInfo(f.DataDir).isDir()) {
        QDir().mkpath(f.DataDir);
        QDir().mkpath(f.DataDir + QStringLiteral("Log"));
    }
    return f;
}

TLoggerSettings::TLoggerSettings(TLoggerFolders Folders) : folders_(std::move(Folders)), ini_(folders_.DataDir) {}

void TLoggerSettings::Read() {
    ini_.Read(folders_.ProgramDir);
    languageFile_ = folders_.ProgramDir + QStringLiteral("Lang/") + ini_.LangDir + QStringLiteral("/logger.ini");
    langStrings_ = ReadIniSection(languageFile_, QStringLiteral("Strings"));
    if (langStrings_.isEmpty()) {
        langStrings_ = {
            {QStringLiteral("confirm"), QStringLiteral("Are you sure?")},
            {QStringLiteral("days"), QStringLiteral("days")},
            {QStringLiteral("hours"), QStringLiteral("hours")},
            {QStringLiteral("firstrun"),
             QStringLiteral("This is the first time that you have run this program. Do you want to view the "
                            "Quick Start guide?")},
        };
    }
}

QString TLoggerSettings::LangString(const QString& Name) const {
    for (const auto& p : langStrings_)
        if (p.first.compare(Name, Qt::CaseInsensitive) == 0) return p.second;
    return QString();
}

std::unique_ptr<TLoggerSettings> LoadSettings(const QString& AProgramDir) {
    auto settings = std::make_unique<TLoggerSettings>(ResolveFolders(AProgramDir));
    settings->Read();
    return settings;
}
