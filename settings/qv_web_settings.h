#pragma once
// The web access settings: their own file web.ini in the data folder (beside logger.xml, whose
// format they stay out of), written by the operator (it holds the users' password hashes, so it
// should be mode 0600). Read once when the web server starts; the program never writes it.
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
// Any thread (reads only the file it is given).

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
};

// DataDir (ending in "/") + "web.ini".
QString WebSettingsFileName(const QString& DataDir);
// The settings of FileName; the defaults (off) when it does not exist.
TWebSettings ReadWebSettings(const QString& FileName);
