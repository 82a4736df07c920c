#pragma once
// Component text: the plain-text listing of an object's properties that the settings file uses.
//
//   object TLoggerIni
//     DevType = 1
//     DevID = ':defloopback'
//   end
//
// Strings are runs in apostrophes and "#<code>" pieces for code units below 32, the apostrophe and
// above 127; lines carry at most 64 units of a string and continue after " +". Any thread.

#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>

struct TComponentValue {
    enum Kind { Int, Ident, String };
    Kind kind = Int;
    qint64 i = 0;
    QString s;  // identifier or string

    static TComponentValue integer(qint64 v) { return {Int, v, {}}; }
    static TComponentValue ident(const QString& v) { return {Ident, 0, v}; }
    static TComponentValue string(const QString& v) { return {String, 0, v}; }
};

struct TComponentProperty {
    QString name;
    TComponentValue value;
    // Written as '' when empty, for a property whose reader would otherwise put a non-empty
    // default in its place.
    bool storeEmpty = false;
};

// The whole text, CR LF line ends. String properties with an empty value are left out unless
// they say storeEmpty.
QByteArray WriteComponentText(const QString& ClassName, const QList<TComponentProperty>& Props);
// Properties in file order, or nothing (with *Error set) when the text does not parse as a whole.
std::optional<QList<TComponentProperty>> ParseComponentText(const QByteArray& Text, QString* Error = nullptr);
