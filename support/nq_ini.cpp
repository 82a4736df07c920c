/*
 * Reads the name=value pairs of one section of an ini file: decode turns the raw bytes into text
 * by their BOM, ReadIniSection scans the lines, and ReadIniValue searches its result.
 */
#include "nq_ini.h"

#include <QFile>
#include <QStringDecoder>

namespace {

QString decode(const QByteArray& raw) {
    if (raw.startsWith("\xFF\xFE")) return QStringDecoder(QStringConverter::Utf16LE).decode(raw.mid(2));
    if (raw.startsWith("\xFE\xFF")) return QStringDecoder(QStringConverter::Utf16BE).decode(raw.mid(2));
    if (raw.startsWith("\xEF\xBB\xBF")) return QString::fromUtf8(raw.mid(3));
    return QString::fromUtf8(raw);
}

}  // namespace

TIniPairs ReadIniSection(const QString& FileName, const QString& Section) {
    TIniPairs out;
    QFile f(FileName);
    if (!f.open(QIODevice::ReadOnly)) return out;
    // At most 16 MiB of the file are read; the rest is ignored.
    const QString text = decode(f.read(16 * 1024 * 1024));
    bool inSection = false;
    for (QStringView line : QStringView(text).split(QLatin1Char('\n'))) {
        line = line.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char(';'))) continue;
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
            // Every header with the section's name switches reading on again, so the pairs of
            // repeated sections are all returned.
            inSection = line.mid(1, line.size() - 2).trimmed().compare(Section, Qt::CaseInsensitive) == 0;
            continue;
        }
        if (!inSection) continue;
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        // A line with no = or with = at its start is skipped; the value keeps any later =, so
        // a=b=c gives a and b=c.
        if (eq <= 0) continue;
        out.append({line.left(eq).trimmed().toString(), line.mid(eq + 1).trimmed().toString()});
    }
    return out;
}

QString ReadIniValue(const QString& FileName, const QString& Section, const QString& Key, const QString& Default) {
    const TIniPairs pairs = ReadIniSection(FileName, Section);
    // The first matching pair wins; later duplicates are never seen.
    for (const auto& p : pairs)
        if (p.first.compare(Key, Qt::CaseInsensitive) == 0) return p.second;
    return Default;
}
