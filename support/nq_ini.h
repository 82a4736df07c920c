#pragma once
// A small reader for ini files (uid.ini, setup.ini, translation files): "[Section]" headers,
// "Name=Value" lines, ";" comments. UTF-8 (with or without BOM) or UTF-16 with BOM. Values are
// taken as written (no quoting rules, commas are plain text). Any thread.

#include <QList>
#include <QPair>
#include <QString>

using TIniPairs = QList<QPair<QString, QString>>;

// All name=value pairs of the section (case-insensitive name), in file order; empty when the file
// or the section is missing or unreadable.
TIniPairs ReadIniSection(const QString& FileName, const QString& Section);
// The value of Key (case-insensitive) in Section, or Default.
QString ReadIniValue(const QString& FileName, const QString& Section, const QString& Key, const QString& Default);
