/*
 * Carries a restart failure to a person in three ways. ReportRestartFailure writes the caption and
 * text to standard error and appends a timestamped one-line entry through AppendRestartReport.
 * When that append fails for a folder that was given, it says so on standard error. It then sends
 * the desktop notification through NotifyDesktop, whose blocking D-Bus call waits at most its
 * time-out.
 */
#include "guard_report.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QVariantMap>
#include <cstdio>

namespace qv::guard {

namespace {

// Control characters, line breaks and tabs among them, become blanks, so each report takes exactly
// one line of the file.
QString oneLine(QString text) {
    for (QChar& c : text)
        if (c.category() == QChar::Other_Control) c = QLatin1Char(' ');
    return text.trimmed();
}

}  // namespace

bool NotifyDesktop(const QString& Summary, const QString& Body, int TimeoutMs) {
    const QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    QVariantMap hints;
    // The hint is sent as uchar because the notification protocol types urgency as a byte.
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue(static_cast<uchar>(2)));  // critical
    // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout)
    call << QStringLiteral("Quorvel") << 0u << QStringLiteral("dialog-error") << Summary << Body << QStringList()
         << hints << 0;
    const QDBusMessage reply = bus.call(call, QDBus::Block, TimeoutMs);
    // An error reply, such as when no service owns the name, or a time-out gives a type other than
    // ReplyMessage.
    return reply.type() == QDBusMessage::ReplyMessage;
}

bool AppendRestartReport(const QString& DataDir, const QString& Text) {
    if (DataDir.isEmpty()) return false;
    QFile file(QDir(DataDir).filePath(QString::fromLatin1(kRestartReportFile)));
    // size() is 0 for a file that does not exist yet. The limit is checked before writing, so the
    // last line appended may take the file past it.
    if (file.size() >= kMaxRestartReportBytes) return false;
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) return false;
    const QString line =
        QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")) + QLatin1Char(' ') + oneLine(Text);
    const QByteArray bytes = line.toUtf8() + '\n';
    return file.write(bytes) == bytes.size() && file.flush();
}

void ReportRestartFailure(const QString& Text, const QString& Caption, const QString& DataDir) {
    std::fprintf(stderr, "%s: %s\n", Caption.toLocal8Bit().constData(), Text.toLocal8Bit().constData());
    std::fflush(stderr);
    if (!AppendRestartReport(DataDir, Text) && !DataDir.isEmpty())
        std::fprintf(stderr, "quorvel_guard: the report could not be written to %s\n",
                     QFile::encodeName(DataDir).constData());
    // Sent after the other two, so standard error and the report file are written even when the
    // D-Bus call blocks.
    NotifyDesktop(Caption, Text);
}

}  // namespace qv::guard
