#include "qv_filenames.h"

#include <QDir>
#include <QFileInfo>
#include <QLocale>

#include "settings/qv_settings.h"

namespace qv::recording {

namespace {

// A value put into the path stays inside its name part.
QString pathSafe(QString Value) {
    Value.replace(QLatin1Char('/'), QLatin1Char('_'));
    Value.remove(QChar(0));
    return Value;
}

QString twoDigits(int Value) { return QStringLiteral("%1").arg(Value, 2, 10, QLatin1Char('0')); }

}  // namespace

QDateTime readClock(const Clock& Now) { return Now ? Now() : QDateTime::currentDateTime(); }

QString nextSerialNumber(const QString& Value) {
    const qsizetype width = Value.size();
    bool digits = !Value.isEmpty();
    for (QChar c : Value) digits = digits && c >= QLatin1Char('0') && c <= QLatin1Char('9');
    if (!digits) return QStringLiteral("%1").arg(1, static_cast<int>(width), 10, QLatin1Char('0'));
    // Counted on the digits themselves, so that no width overflows a machine integer.
    QString next = Value;
    qsizetype i = next.size() - 1;
    for (; i >= 0; --i) {
        if (next[i] != QLatin1Char('9')) {
            next[i] = QChar(next[i].unicode() + 1);
            break;
        }
        next[i] = QLatin1Char('0');
    }
    if (i < 0) next.prepend(QLatin1Char('1'));
    return next;
}

}  // namespace qv::recording

using namespace qv::recording;

QString ExpandFileName(TLoggerIni* Ini, const QString& Folder, const QString& Template, const QString& Ext,
                       bool Preview, const QDateTime& At, const Clock& Now) {
    QString s = Folder;
    if (!s.endsWith(QLatin1Char('/'))) s += QLatin1Char('/');
    s += Template;
    s.remove(QChar(0));

    const QDateTime now = At.isValid() ? At : readClock(Now);
    const QString serial = Ini ? Ini->SerNumValue : QString();
    s.replace(QStringLiteral("%sn"), pathSafe(serial), Qt::CaseInsensitive);

    if (!Preview && Ini && Ini->SerNumAutoIncrement) {
        // Saved at once, so that a number is never handed out twice, even after a crash.
        Ini->SerNumValue = nextSerialNumber(serial);
        Ini->Save(true);
    }

    // Hours, minutes and seconds go before %m, so that minutes are not taken for months.
    const QDate date = now.date();
    const QTime time = now.time();
    s.replace(QStringLiteral("%hh"), twoDigits(time.hour()), Qt::CaseInsensitive);
    s.replace(QStringLiteral("%mm"), twoDigits(time.minute()), Qt::CaseInsensitive);
    s.replace(QStringLiteral("%ss"), twoDigits(time.second()), Qt::CaseInsensitive);
    s.replace(QStringLiteral("%y"), QStringLiteral("%1").arg(date.year(), 4, 10, QLatin1Char('0')),
              Qt::CaseInsensitive);
    s.replace(QStringLiteral("%m"), twoDigits(date.month()), Qt::CaseInsensitive);
    s.replace(QStringLiteral("%d"), twoDigits(date.day()), Qt::CaseInsensitive);
    s.replace(QStringLiteral("%wd"), pathSafe(QLocale::system().dayName(date.dayOfWeek(), QLocale::ShortFormat)),
              Qt::CaseInsensitive);

    if (!Ext.isEmpty()) s += QLatin1Char('.') + pathSafe(Ext);
    return s;
}

QString MakeRecordFileName(TLoggerIni& Ini, const QDateTime& At, const Clock& Now) {
    const QString folder = Ini.SaveFolder;
    const QString tmpl = Ini.SaveFilename;
    const QString ext = Ini.curencext;
    QString name = ExpandFileName(&Ini, folder, tmpl, ext, false, At, Now);
    // A folder that cannot be created is reported later, by the encoder that cannot create the file.
    QDir().mkpath(QFileInfo(name).absolutePath());
    const auto taken = [](const QString& Name) {
        const QFileInfo fi(Name);
        return fi.exists() || fi.isSymLink();
    };
    for (int k = 1; taken(name); ++k)
        name = ExpandFileName(&Ini, folder, tmpl + QStringLiteral(" (%1)").arg(k), ext, false, At, Now);
    // A retry reads the clock again and may have moved into a folder of the next day or hour.
    QDir().mkpath(QFileInfo(name).absolutePath());
    return name;
}
