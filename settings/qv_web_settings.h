#pragma once
// The web access settings: their own file web.ini in the data folder (beside logger.xml, whose
// format they stay out of). The settings window's "Web access" page writes it (WriteWebSettings),
// and an operator may edit it by hand: it holds the users' password hashes, so it should be mode
// 0600, which is the mode it is written with. Read when the web server starts.
//
//   [web]
//   enabled=true              off unless true
//   address=127.0.0.1         numeric IPv4 or IPv6 address to listen on
//   port=8470
//   tls_certificate=/path     both set: HTTPS
//   tls_key=/path
//   trusted_proxy=127.0.0.1   the numeric address of a reverse proxy in front of the server: its
//                             requests count as from the last X-Forwarded-For address (needs users)
//   [users]
//   anna=pbkdf2-sha256$200000$…$…   one line per user: name = the stored form of the password
//                                   (`quorvel --web-password-hash anna` prints it)
//
// Any thread (reads and writes only the file it is given).

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

struct TWebSettings {
    bool Enabled = false;
    QString Address = QStringLiteral("127.0.0.1");
    int Port = 8470;
    QList<QPair<QString, QByteArray>> Users;  // name, stored password hash
    QString TlsCertificate;
    QString TlsKey;
    QString TrustedProxy;
    // What a person should know about the file: values that could not be read (the defaults were
    // kept for them), a file others may read. One line each.
    QStringList Problems;

    // The same settings (Problems aside).
    bool SameAs(const TWebSettings& Other) const {
        return Enabled == Other.Enabled && Address == Other.Address && Port == Other.Port && Users == Other.Users &&
               TlsCertificate == Other.TlsCertificate && TlsKey == Other.TlsKey;
    }
};

// DataDir (ending in "/") + "web.ini".
QString WebSettingsFileName(const QString& DataDir);
// The settings of FileName; the defaults (off) when it does not exist.
TWebSettings ReadWebSettings(const QString& FileName);

// Writes Settings (not Problems) to FileName so that ReadWebSettings gives them back. What the file
// holds besides them stays as it was: comments, other sections and other keys of [web] keep their
// lines; a user keeps its line's place, a user no longer in Settings loses it, a new one is added at
// the end of [users]. The new text goes to a temporary file of mode 0600 in the same folder, which
// then replaces FileName in one rename: FileName is either the old file or the new one, never part
// of it. False with *Error set (the file name and the system's reason) when the old file cannot be
// read, a value cannot be written (a user name that is no IsWebUserName, a line break in a value) or
// the folder refuses the new file; FileName is then untouched. Blocks on the disk.
bool WriteWebSettings(const QString& FileName, const TWebSettings& Settings, QString* Error);

// A name a web user may have: 1 to 64 letters, digits, '.', '_', '@' or '-' (it stands in web.ini as
// typed).
bool IsWebUserName(const QString& Name);
// Whether Address is a numeric IPv4 or IPv6 address, and whether it is one of this computer's
// loop-back addresses (127.0.0.0/8, ::1, ::ffff:127.x.y.z), which no other computer reaches.
bool IsNumericAddress(const QString& Address);
bool IsLoopbackAddress(const QString& Address);
// Where the server of Settings serves: "http://127.0.0.1:8470/", "https://[::1]:8470/" with both TLS
// files; Port 0 (a free port, chosen when it starts) stands as FreePort.
QString WebSettingsUrl(const TWebSettings& Settings, const QString& FreePort = QStringLiteral("0"));
