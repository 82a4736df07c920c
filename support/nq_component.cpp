/*
 * Writes and reads component text, the object, property and end listing. WriteComponentText emits
 * each property as name = value, and writeString splits strings into quoted runs, #code pieces and
 * continuation lines. ParseComponentText reads the text back with Lexer, a cursor over the raw
 * bytes that skips whitespace before every token. The parser picks each value's kind from its
 * first character and stops at end. The class name must be present but is not returned.
 */
#include "nq_component.h"

#include <cctype>

namespace {

// Code units of a string per written line; a #code piece counts as one unit.
constexpr int kUnitsPerLine = 64;

// The apostrophe is excluded because a quoted run ends at it; it is written as #39 instead.
bool isPlain(char16_t c) { return c >= 32 && c <= 127 && c != u'\''; }

void writeString(QByteArray& out, const QString& v) {
    const qsizetype n = v.size();
    if (n == 0) {
        out += "''";
        return;
    }
    // A string longer than one line starts on a new indented line: 65 units give a break, 64
    // units, ' +, a break and the last unit.
    if (n > kUnitsPerLine) out += "\r\n    ";
    int onLine = 0;
    bool inRun = false;
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = v.at(i).unicode();
        if (isPlain(c)) {
            if (!inRun) out += '\'';
            inRun = true;
            out += static_cast<char>(c);
        } else {
            if (inRun) out += '\'';
            inRun = false;
            out += '#';
            out += QByteArray::number(static_cast<int>(c));
        }
        ++onLine;
        // The i + 1 < n test keeps a trailing ' + off a string whose length is an exact multiple
        // of 64.
        if (onLine == kUnitsPerLine && i + 1 < n) {
            if (inRun) out += '\'';
            inRun = false;
            out += " +\r\n    ";
            onLine = 0;
        }
    }
    if (inRun) out += '\'';
}

class Lexer {
public:
    explicit Lexer(const QByteArray& t) : t_(t) {}

    void skipSpace() {
        while (p_ < t_.size() && static_cast<unsigned char>(t_[p_]) <= ' ') ++p_;
    }
    bool atEnd() {
        skipSpace();
        return p_ >= t_.size();
    }
    char peek() {
        skipSpace();
        return p_ < t_.size() ? t_[p_] : '\0';
    }
    bool ident(QString& out) {
        skipSpace();
        const qsizetype s = p_;
        // An identifier starts with a letter or underscore and may contain dots, so a dotted name
        // reads as one word.
        if (p_ < t_.size() && (std::isalpha(static_cast<unsigned char>(t_[p_])) || t_[p_] == '_')) {
            ++p_;
            while (p_ < t_.size() &&
                   (std::isalnum(static_cast<unsigned char>(t_[p_])) || t_[p_] == '_' || t_[p_] == '.'))
                ++p_;
        }
        if (p_ == s) return false;
        out = QString::fromLatin1(t_.mid(s, p_ - s));
        return true;
    }
    bool expect(char c) {
        if (peek() != c) return false;
        ++p_;
        return true;
    }
    bool number(qint64& out) {
        skipSpace();
        qsizetype s = p_;
        if (p_ < t_.size() && (t_[p_] == '-' || t_[p_] == '+')) ++p_;
        const qsizetype digits = p_;
        while (p_ < t_.size() && std::isdigit(static_cast<unsigned char>(t_[p_]))) ++p_;
        // A sign with no digits after it puts the position back where the number began (after the
        // spaces) and fails.
        if (p_ == digits) {
            p_ = s;
            return false;
        }
        bool ok = false;
        // toLongLong reports failure for a value outside qint64, so an overflowing number fails
        // the parse.
        out = t_.mid(s, p_ - s).toLongLong(&ok);
        return ok;
    }
    // One or more quoted runs and #codes written together, joined by "+" across pieces.
    bool string(QString& out) {
        bool any = false;
        for (;;) {
            skipSpace();
            bool piece = false;
            while (p_ < t_.size() && (t_[p_] == '\'' || t_[p_] == '#')) {
                piece = true;
                if (t_[p_] == '\'') {
                    ++p_;
                    for (;;) {
                        if (p_ >= t_.size()) return false;
                        if (t_[p_] == '\r' || t_[p_] == '\n') return false;
                        if (t_[p_] == '\'') {
                            // Two apostrophes inside a run stand for one; the writer never
                            // produces this, but 'it''s' reads as it's.
                            if (p_ + 1 < t_.size() && t_[p_ + 1] == '\'') {
                                out += QLatin1Char('\'');
                                p_ += 2;
                                continue;
                            }
                            ++p_;
                            break;
                        }
                        // Each byte becomes the code unit of the same value, so quoted text is
                        // read as Latin-1.
                        out += QChar(static_cast<char16_t>(static_cast<unsigned char>(t_[p_])));
                        ++p_;
                    }
                } else {
                    ++p_;
                    const qsizetype s = p_;
                    while (p_ < t_.size() && std::isdigit(static_cast<unsigned char>(t_[p_]))) ++p_;
                    bool ok = false;
                    const uint code = t_.mid(s, p_ - s).toUInt(&ok);
                    // A # with no digits, or a code above 0xFFFF, fails the whole string.
                    if (!ok || code > 0xFFFF) return false;
                    out += QChar(static_cast<char16_t>(code));
                }
            }
            if (!piece) return any;
            any = true;
            // Only a + carries the string on to more pieces; the + is consumed, and spaces, line
            // ends included, are skipped before the next piece.
            if (peek() != '+') return true;
            ++p_;
        }
    }

private:
    const QByteArray& t_;
    qsizetype p_ = 0;
};

}  // namespace

QByteArray WriteComponentText(const QString& ClassName, const QList<TComponentProperty>& Props) {
    // Class names, property names and identifier values go through toLatin1; every line ends in CR
    // LF.
    QByteArray out = "object " + ClassName.toLatin1() + "\r\n";
    for (const TComponentProperty& p : Props) {
        // An empty string is left out unless storeEmpty is set, in which case writeString writes
        // ''.
        if (p.value.kind == TComponentValue::String && p.value.s.isEmpty() && !p.storeEmpty) continue;
        out += "  " + p.name.toLatin1() + " = ";
        switch (p.value.kind) {
            case TComponentValue::Int:
                out += QByteArray::number(p.value.i);
                break;
            case TComponentValue::Ident:
                out += p.value.s.toLatin1();
                break;
            case TComponentValue::String:
                writeString(out, p.value.s);
                break;
        }
        out += "\r\n";
    }
    out += "end\r\n";
    return out;
}

std::optional<QList<TComponentProperty>> ParseComponentText(const QByteArray& Text, QString* Error) {
    auto fail = [Error](const char* why) -> std::optional<QList<TComponentProperty>> {
        if (Error) *Error = QString::fromLatin1(why);
        return std::nullopt;
    };
    Lexer lx(Text);
    QString word;
    if (!lx.ident(word) || word.compare(QLatin1String("object"), Qt::CaseInsensitive) != 0)
        return fail("missing 'object'");
    if (!lx.ident(word)) return fail("missing class name");
    // In the two-name form, the second name replaces the first in word; neither is kept.
    if (lx.peek() == ':') {  // "object Name: TClass"
        lx.expect(':');
        if (!lx.ident(word)) return fail("missing class name");
    }
    QList<TComponentProperty> props;
    for (;;) {
        if (lx.atEnd()) return fail("missing 'end'");
        QString name;
        if (!lx.ident(name)) return fail("property name expected");
        // end closes the list in any letter case, so no property can be named end.
        if (name.compare(QLatin1String("end"), Qt::CaseInsensitive) == 0) break;
        if (!lx.expect('=')) return fail("'=' expected");
        TComponentProperty p;
        p.name = name;
        // An apostrophe or # starts a string, a sign or digit starts a number, and anything else
        // is read as an identifier.
        const char c = lx.peek();
        if (c == '\'' || c == '#') {
            QString s;
            if (!lx.string(s)) return fail("bad string");
            p.value = TComponentValue::string(s);
        } else if (c == '-' || c == '+' || (c >= '0' && c <= '9')) {
            qint64 v = 0;
            if (!lx.number(v)) return fail("bad number");
            p.value = TComponentValue::integer(v);
        } else {
            QString id;
            if (!lx.ident(id)) return fail("value expected");
            p.value = TComponentValue::ident(id);
        }
        props.append(p);
    }
    // Anything but whitespace after end makes the whole text fail.
    if (!lx.atEnd()) return fail("text after 'end'");
    return props;
}
