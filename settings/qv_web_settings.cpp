/*
 * Reads and writes web.ini, the web server's settings in the data folder, and checks the names and
 * addresses that go into it. ReadWebSettings parses the [web] and [users] sections with QSettings.
 * Each value it rejects leaves the field as it was and adds a line to Problems. WriteWebSettings
 * first checks the settings, then merges them into the file's existing text line by line, so
 * comments, other keys and sections and their order survive. It replaces the file through a 0600
 * temporary file, fsync and rename. The address helpers classify numeric and loopback addresses,
 * and WebSettingsUrl builds the server's URL from the settings.
 */
#include "qv_web_settings.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "support/unique_fd.h"

QString WebSettingsFileName(const QString& DataDir) { return DataDir + QStringLiteral("web.ini"); }

TWebSettings ReadWebSettings(const QString& FileName) {
    TWebSettings s;
    const QFileInfo info(FileName);
    // A missing file is not a problem: the defaults come back with no Problems.
    if (!info.exists()) return s;
    QSettings ini(FileName, QSettings::IniFormat);
    if (ini.status() != QSettings::NoError) {
        s.Problems << QStringLiteral("%1 cannot be read; the web server stays off").arg(FileName);
        return s;
    }
    // A value with a comma reads as a list: joined again, so it is reported as it stands.
    auto text = [&ini](const QString& key) {
        const QVariant v = ini.value(key);
        return v.typeId() == QMetaType::QStringList ? v.toStringList().join(QLatin1Char(',')) : v.toString();
    };
    ini.beginGroup(QStringLiteral("web"));
    // Only "true", "1" or "yes" (any case, blanks trimmed) turns the server on; "false", "0" or
    // "no" leaves Enabled as it was, and any other word is reported.
    if (ini.contains(QStringLiteral("enabled"))) {
        const QString value = text(QStringLiteral("enabled")).trimmed().toLower();
        if (value == u"true" || value == u"1" || value == u"yes")
            s.Enabled = true;
        else if (!(value == u"false" || value == u"0" || value == u"no"))
            s.Problems << QStringLiteral("%1: enabled=%2 is neither true nor false; the web server stays off")
                              .arg(FileName, value);
    }
    if (ini.contains(QStringLiteral("address"))) s.Address = text(QStringLiteral("address")).trimmed();
    if (ini.contains(QStringLiteral("port"))) {
        bool ok = false;
        // 0 passes the range check (WebSettingsUrl then shows the caller's free port); "8080x" or
        // "70000" is reported and the port already in s is kept.
        const int port = text(QStringLiteral("port")).trimmed().toInt(&ok);
        if (ok && port >= 0 && port <= 65535)
            s.Port = port;
        else
            s.Problems << QStringLiteral("%1: port=%2 is no port number; %3 is used")
                              .arg(FileName, text(QStringLiteral("port")))
                              .arg(s.Port);
    }
    s.TlsCertificate = text(QStringLiteral("tls_certificate")).trimmed();
    s.TlsKey = text(QStringLiteral("tls_key")).trimmed();
    s.TrustedProxy = text(QStringLiteral("trusted_proxy")).trimmed();
    ini.endGroup();
    ini.beginGroup(QStringLiteral("users"));
    // Every key of [users] is taken as a user name with its hash as Latin-1 bytes; names are not
    // checked on reading.
    for (const QString& name : ini.childKeys()) s.Users.append({name, text(name).trimmed().toLatin1()});
    ini.endGroup();
    // Only a warning: the users still load when the group or others have read permission.
    if (!s.Users.isEmpty() && (info.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther)))
        s.Problems << QStringLiteral("%1 holds password hashes and others may read it: chmod 600 it").arg(FileName);
    return s;
}

namespace {

// A value as QSettings' ini reader gives it back: '\' and '"' escaped, quoted when it holds ',' (a
// list) or ';' (a comment) or begins or ends with a blank, a leading '@' doubled (QSettings' mark
// of its own types). UTF-8 as it is.
QByteArray iniValue(const QString& Value) {
    // Doubling a leading '@' keeps QSettings from reading the value as one of its typed values.
    const QString v = Value.startsWith(u'@') ? u'@' + Value : Value;
    QByteArray out;
    for (const char c : v.toUtf8()) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    // Unquoted, a ',' would read back as a list, a ';' would start a comment and outer blanks
    // would be trimmed.
    const bool quote = v.startsWith(u' ') || v.endsWith(u' ') || v.contains(u',') || v.contains(u';');
    return quote ? '"' + out + '"' : out;
}

// A key as QSettings' ini reader reads it: %XX and %UXXXX unescaped ('\' stands for '/').
QString iniKey(const QByteArray& Raw) {
    QString key;
    for (qsizetype i = 0; i < Raw.size(); ++i) {
        bool ok = false;
        // "%U" needs four more bytes after it, so i + 5 must still be inside Raw; "%U00E9" becomes
        // 'é' and i skips past the five escape bytes.
        if (Raw[i] == '%' && i + 5 < Raw.size() && Raw[i + 1] == 'U') {
            const uint code = Raw.mid(i + 2, 4).toUInt(&ok, 16);
            if (ok) {
                key += QChar(char16_t(code));
                i += 5;
                continue;
            }
        }
        // Two hex digits after '%': "%20" becomes a blank; a '%' without valid hex falls through
        // and is kept literally.
        if (Raw[i] == '%' && i + 2 < Raw.size()) {
            const uint code = Raw.mid(i + 1, 2).toUInt(&ok, 16);
            if (ok) {
                key += QChar(char16_t(code));
                i += 2;
                continue;
            }
        }
        key += Raw[i] == '\\' ? QChar(u'/') : QChar(QLatin1Char(Raw[i]));
    }
    return key;
}

bool hasControlCharacter(const QString& Text) {
    return std::any_of(Text.begin(), Text.end(), [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; });
}

// The new text of the file: Old with the settings' lines put in (see WriteWebSettings).
QByteArray mergedText(const QByteArray& Old, const TWebSettings& s) {
    // The keys rewritten in [web]; trusted_proxy is not among them, so its line passes through
    // unchanged.
    const QList<QPair<QByteArray, QString>> web{
        {"enabled", s.Enabled ? QStringLiteral("true") : QStringLiteral("false")},
        {"address", s.Address},
        {"port", QString::number(s.Port)},
        {"tls_certificate", s.TlsCertificate},
        {"tls_key", s.TlsKey}};
    auto webValue = [&web](const QString& key) -> const QString* {
        for (const auto& [name, value] : web)
            if (key == QLatin1String(name)) return &value;
        return nullptr;
    };
    auto userHash = [&s](const QString& name) -> const QByteArray* {
        for (const auto& [user, hash] : s.Users)
            if (user == name) return &hash;
        return nullptr;
    };

    QList<QByteArray> out;
    QList<QString> webWritten, usersWritten;
    QByteArray section;
    // Indices into out where added lines are inserted; -1 means the section is not in the file.
    qsizetype webEnd = -1, usersEnd = -1;  // after the last line that is not blank of that section
    QList<QByteArray> lines = Old.split('\n');
    // A final newline would split into an empty last line, which would otherwise come back as an
    // extra blank line.
    if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    for (const QByteArray& raw : lines) {
        // Lines passed through keep their raw form, '\r' included; rewritten lines lose it.
        const QByteArray line = raw.endsWith('\r') ? raw.chopped(1) : raw;
        const QByteArray t = line.trimmed();
        if (t.startsWith('[')) {
            const qsizetype close = t.indexOf(']');
            section = t.mid(1, close < 0 ? -1 : close - 1).trimmed();
            out << raw;
            // A section header sets the insertion point just after itself, so an empty section
            // still receives its added lines.
            if (section == "web") webEnd = out.size();
            if (section == "users") usersEnd = out.size();
            continue;
        }
        const qsizetype eq = t.indexOf('=');
        const bool keyed = eq > 0 && !t.startsWith(';') && !t.startsWith('#');
        const QString key = keyed ? iniKey(t.left(eq).trimmed()) : QString();
        if (keyed && section == "web" && webValue(key)) {
            // Only the first line of a key is rewritten; later duplicates are dropped, so the file
            // ends with one value per key.
            if (webWritten.contains(key)) continue;  // a second line of it: the first one holds it
            webWritten << key;
            out << key.toLatin1() + '=' + iniValue(*webValue(key));
        } else if (keyed && section == "users") {
            const QByteArray* hash = userHash(key);
            // Users no longer in Settings.Users lose their line; the remaining users keep their
            // place in the file.
            if (!hash || usersWritten.contains(key)) continue;  // removed, or a second line of it
            usersWritten << key;
            out << key.toUtf8() + '=' + iniValue(QString::fromLatin1(*hash));
        } else {
            out << raw;
        }
        // Blank lines do not move the insertion point, so added keys land before the blank lines
        // that separate sections.
        if (!t.isEmpty() && section == "web") webEnd = out.size();
        if (!t.isEmpty() && section == "users") usersEnd = out.size();
    }

    QList<QByteArray> webAdded, usersAdded;
    for (const auto& [name, value] : web)
        if (!webWritten.contains(QLatin1String(name)) && !value.isEmpty()) webAdded << name + '=' + iniValue(value);
    for (const auto& [user, hash] : s.Users)
        if (!usersWritten.contains(user)) usersAdded << user.toUtf8() + '=' + iniValue(QString::fromLatin1(hash));
    QList<QByteArray> result;
    // Without a [web] section, a new one goes at the top, followed by a blank line when the old
    // text had any lines.
    if (webEnd < 0) {
        // A new [web] section goes first, where a reader of the file looks.
        result << "[web]" << webAdded;
        if (!out.isEmpty()) result << QByteArray();
        webAdded.clear();
    }
    // i runs up to out.size(), so an insertion point at the very end is still reached; at the same
    // index [web] additions come before [users] additions.
    for (qsizetype i = 0; i <= out.size(); ++i) {
        if (i == webEnd) result << webAdded;
        if (i == usersEnd) result << usersAdded;
        if (i < out.size()) result << out[i];
    }
    // A [users] section that did not exist is appended at the end, after a blank line unless the
    // text already ends in one.
    if (usersEnd < 0 && !usersAdded.isEmpty()) {
        if (!result.isEmpty() && !result.last().trimmed().isEmpty()) result << QByteArray();
        result << "[users]" << usersAdded;
    }
    QByteArray text = result.join('\n');
    if (!text.isEmpty()) text += '\n';
    return text;
}

QString errnoText(int Error) { return QString::fromLocal8Bit(std::strerror(Error)); }

}  // namespace

bool WriteWebSettings(const QString& FileName, const TWebSettings& Settings, QString* Error) {
    auto fail = [Error, &FileName](const QString& Why) {
        if (Error) *Error = FileName + QStringLiteral(": ") + Why;
        return false;
    };
    for (const auto& [name, hash] : Settings.Users) {
        // Only the plain characters IsWebUserName accepts, so a name can be written as a key just
        // as it is.
        if (!IsWebUserName(name)) return fail(QStringLiteral("\"%1\" cannot be the name of a web user").arg(name));
        // A control character in a hash, such as a line break, would split its line and change the
        // file's meaning.
        if (hash.isEmpty() || hasControlCharacter(QString::fromLatin1(hash)))
            return fail(QStringLiteral("the password of web user \"%1\" is not stored properly").arg(name));
    }
    for (const QString& value : {Settings.Address, Settings.TlsCertificate, Settings.TlsKey})
        if (hasControlCharacter(value))
            return fail(QStringLiteral("a value holds a line break or a control character"));

    QByteArray old;
    QFile oldFile(FileName);
    if (oldFile.exists()) {
        // An existing file that cannot be read aborts the write, so its other content is not lost
        // by writing over it.
        if (!oldFile.open(QIODevice::ReadOnly)) return fail(oldFile.errorString());
        old = oldFile.readAll();
        if (oldFile.error() != QFileDevice::NoError) return fail(oldFile.errorString());
        oldFile.close();
    }
    const QByteArray text = mergedText(old, Settings);

    const QString folder = QFileInfo(FileName).absolutePath();
    // The temporary file sits in the same folder, so the rename stays on one file system and
    // replaces the file in one step.
    QByteArray temp = QFile::encodeName(folder + QStringLiteral("/.web.ini.XXXXXX"));
    qv::UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd) return fail(errnoText(errno));
    auto failRemoving = [&](int Errno) {
        ::unlink(temp.constData());
        return fail(errnoText(Errno));
    };
    // The mode is set before any byte is written, so the hashes are never readable by others.
    if (::fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0) return failRemoving(errno);
    // Short writes continue from where they stopped, and EINTR retries; a write of zero bytes
    // counts as EIO.
    for (qsizetype done = 0; done < text.size();) {
        const ssize_t n = ::write(fd.get(), text.constData() + done, size_t(text.size() - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return failRemoving(n < 0 ? errno : EIO);
        done += n;
    }
    if (::fsync(fd.get()) != 0) return failRemoving(errno);
    // release() hands the descriptor over so UniqueFd does not close it a second time; an error
    // from close can mean lost data.
    if (::close(fd.release()) != 0) return failRemoving(errno);
    // On any failure up to and including the rename, the temporary file is removed and the old
    // file stays as it was.
    if (::rename(temp.constData(), QFile::encodeName(FileName).constData()) != 0) return failRemoving(errno);
    // The rename itself reaches the disk with the folder.
    const qv::UniqueFd dir(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A failing folder fsync is ignored, since the new file is already in place.
    if (dir) ::fsync(dir.get());
    return true;
}

bool IsWebUserName(const QString& Name) {
    // One to 64 letters, digits or ". _ @ -".
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9._@-]{1,64}$"));
    return plain.match(Name).hasMatch();
}

bool IsNumericAddress(const QString& Address) {
    // in6_addr is large enough for what either family writes, so one buffer serves both tests.
    in6_addr any{};
    const QByteArray a = Address.toLatin1();
    return !Address.isEmpty() &&
           (::inet_pton(AF_INET, a.constData(), &any) == 1 || ::inet_pton(AF_INET6, a.constData(), &any) == 1);
}

bool IsLoopbackAddress(const QString& Address) {
    const QByteArray a = Address.toLatin1();
    in_addr v4{};
    if (::inet_pton(AF_INET, a.constData(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, a.constData(), &v6) != 1) return false;
    return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
}

QString WebSettingsUrl(const TWebSettings& Settings, const QString& FreePort) {
    // https only when both a certificate and a key are set; one alone gives http.
    const bool tls = !Settings.TlsCertificate.isEmpty() && !Settings.TlsKey.isEmpty();
    const bool v6 = Settings.Address.contains(u':');
    return QStringLiteral("%1://%2:%3/")
        .arg(tls ? QStringLiteral("https") : QStringLiteral("http"),
             v6 ? u'[' + Settings.Address + u']' : Settings.Address,
             Settings.Port == 0 ? FreePort : QString::number(Settings.Port));
}
