#include "qv_web_settings.h"

#include <QFileInfo>
#include <QSettings>

QString WebSettingsFileName(const QString& DataDir) { return DataDir + QStringLiteral("web.ini"); }

TWebSettings ReadWebSettings(const QString& FileName) {
    TWebSettings s;
    const QFileInfo info(FileName);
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
    for (const QString& name : ini.childKeys()) s.Users.append({name, text(name).trimmed().toLatin1()});
    ini.endGroup();
    if (!s.Users.isEmpty() && (info.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther)))
        s.Problems << QStringLiteral("%1 holds password hashes and others may read it: chmod 600 it").arg(FileName);
    return s;
}
