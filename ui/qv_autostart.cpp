/*
 * Manages the per-instance XDG autostart entry. The folder comes from XDG_CONFIG_HOME or
 * ~/.config, and the Exec text from quoting the executable path. SetAutostart first deletes every
 * other .desktop file in the folder whose Exec matches that text, then writes or removes the
 * instance's own entry. The write goes through QSaveFile, so a failed write leaves any earlier
 * entry untouched.
 */
#include "qv_autostart.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "settings/qv_settings.h"

namespace {

// The Exec value of a desktop entry file, as written (empty when there is none).
QString execOf(const QString& FileName) {
    // Only keys inside the [Desktop Entry] group count, and the first Exec found wins; any other
    // group header ends the search within that group.
    QFile f(FileName);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) return {};
    bool inEntry = false;
    while (!f.atEnd()) {
        const QString line = QString::fromUtf8(f.readLine()).trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            inEntry = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        if (!inEntry || !line.startsWith(QLatin1String("Exec"))) continue;
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        // "ExecStart=x" passes the prefix test but fails here; "Exec = x" is accepted because both
        // sides are trimmed.
        if (eq < 0 || line.left(eq).trimmed() != QLatin1String("Exec")) continue;
        return line.mid(eq + 1).trimmed();
    }
    return {};
}

}  // namespace

QString AutostartFolder() {
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored, as the XDG base directory rules require.
    if (base.isEmpty() || !QDir::isAbsolutePath(base)) base = QDir::homePath() + QStringLiteral("/.config");
    if (!base.endsWith(QLatin1Char('/'))) base += QLatin1Char('/');
    return base + QStringLiteral("autostart/");
}

QString AutostartFileName(const QString& InstanceUID) {
    return AutostartFolder() + QStringLiteral("Quorvel_") + InstanceUID + QStringLiteral(".desktop");
}

QString AutostartExec(const QString& ExePath) {
    // Example: /opt/a$b becomes "/opt/a\$b", including the surrounding double quotes.
    QString out = QStringLiteral("\"");
    for (const QChar c : ExePath) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            out += QLatin1Char('\\');
        out += c;
    }
    return out + QLatin1Char('"');
}

bool AutostartEnabled(const QString& InstanceUID) { return QFileInfo::exists(AutostartFileName(InstanceUID)); }

bool SetAutostart(const QString& InstanceUID, bool Enabled, const QString& ExePath, QString* Error) {
    const QString folder = AutostartFolder();
    const QString own = AutostartFileName(InstanceUID);
    const QString exec = AutostartExec(ExePath);
    auto fail = [Error](const QString& Why) {
        if (Error) *Error = Why;
        return false;
    };

    const QDir dir(folder);
    if (dir.exists()) {
        // QDir::Hidden also picks up entries whose names start with a dot.
        const QStringList entries = dir.entryList({QStringLiteral("*.desktop")}, QDir::Files | QDir::Hidden);
        for (const QString& name : entries) {
            const QString path = folder + name;
            // The own entry is kept while enabling because the QSaveFile below replaces it in
            // place.
            if (path == own && Enabled) continue;  // rewritten below
            // A file without an Exec gives an empty string, which never equals exec, since exec
            // always holds at least the two quotes.
            if (execOf(path).compare(exec, Qt::CaseInsensitive) != 0) continue;
            // The scan stops at the first failure; files already removed stay removed.
            if (!QFile::remove(path)) return fail(QStringLiteral("Cannot remove the autostart entry ") + path);
        }
    }

    if (!Enabled) {
        // The loop may already have deleted the own entry, hence the existence check.
        if (QFileInfo::exists(own) && !QFile::remove(own))
            return fail(QStringLiteral("Cannot remove the autostart entry ") + own);
        return true;
    }

    // mkpath also succeeds when the folder already exists.
    if (!QDir().mkpath(folder)) return fail(QStringLiteral("Cannot create the folder ") + folder);
    QSaveFile f(own);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Text))
        return fail(QStringLiteral("Cannot write the autostart entry ") + own + QStringLiteral(": ") + f.errorString());
    const QString text = QStringLiteral("[Desktop Entry]\nType=Application\nName=Quorvel\nExec=") + exec +
                         QStringLiteral("\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
    f.write(text.toUtf8());
    // A failed write makes commit return false and discards the temporary file.
    if (!f.commit())
        return fail(QStringLiteral("Cannot write the autostart entry ") + own + QStringLiteral(": ") + f.errorString());
    return true;
}
