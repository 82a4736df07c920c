/*
 * Translates windows from INI-style language files and keeps the language and style choices.
 * TLanguageFile parses the file into ordered sections of name/value pairs. TranslateForm first
 * restores each object's designed texts, then applies [TranslationStrings] by matching current
 * texts, and then applies the form's own section by object name. The designed and last-translated
 * texts are kept as dynamic properties on each object, so a later restore knows what to put back
 * and leaves alone any text the code has set since. The language and style menus are rebuilt from
 * the Lang and Style folders under the program directory, and a choice is stored in the settings.
 */
#include "qv_translate.h"

#include <QAbstractButton>
#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QComboBox>
#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QHash>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QStringDecoder>
#include <QTabWidget>
#include <QUrl>
#include <optional>

#include "settings/qv_settings.h"
#include "support/event_sink.h"

namespace {

// Language files and style sheets are small; anything far beyond this is not one of them.
constexpr qint64 kMaxTextFile = 4 * 1024 * 1024;

// Returns empty bytes when the file cannot be opened; anything past Max is dropped, so an
// oversized file is read cut short rather than refused.
QByteArray readCapped(const QString& FileName, qint64 Max) {
    QFile f(FileName);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.read(Max);
}

// A byte-order mark selects UTF-16 LE/BE or UTF-8; without one the text is UTF-8, and bytes that
// are not UTF-8 (a file saved in an 8-bit code page) are read as Latin-1 rather than lost.
QString decodeText(const QByteArray& Raw) {
    if (Raw.startsWith("\xFF\xFE")) return QStringDecoder(QStringConverter::Utf16LE).decode(Raw.mid(2));
    if (Raw.startsWith("\xFE\xFF")) return QStringDecoder(QStringConverter::Utf16BE).decode(Raw.mid(2));
    if (Raw.startsWith("\xEF\xBB\xBF")) return QString::fromUtf8(Raw.mid(3));
    QStringDecoder utf8(QStringConverter::Utf8);
    QString text = utf8.decode(Raw);
    // The fallback decodes the whole buffer again; Latin-1 maps every byte to a character, so
    // nothing is dropped.
    if (utf8.hasError()) return QString::fromLatin1(Raw);
    return text;
}

// --- Translatable properties of components -----------------------------------------------------

// Accessible: the name a screen reader speaks, translated through [TranslationStrings] only.
enum class Prop { Caption, Hint, Items, Accessible };

// Where a component keeps the text it had before the first translation, and the text the last
// translation gave it (so a text the code set since is not overwritten by a restore).
const char* designedKey(Prop P) {
    switch (P) {
        case Prop::Caption:
            return "_qv_designed_caption";
        case Prop::Hint:
            return "_qv_designed_hint";
        case Prop::Items:
            return "_qv_designed_items";
        case Prop::Accessible:
            return "_qv_designed_accessible";
    }
    return "";
}
const char* translatedKey(Prop P) {
    switch (P) {
        case Prop::Caption:
            return "_qv_translated_caption";
        case Prop::Hint:
            return "_qv_translated_hint";
        case Prop::Items:
            return "_qv_translated_items";
        case Prop::Accessible:
            return "_qv_translated_accessible";
    }
    return "";
}

// A page of a QTabWidget: its caption is the tab's text.
QTabWidget* tabOwner(QWidget* W, int* Index) {
    // A QTabWidget keeps its pages inside an internal QStackedWidget, hence the two parent steps;
    // indexOf gives -1 for a widget that is not one of its pages.
    auto* stack = qobject_cast<QStackedWidget*>(W->parentWidget());
    if (!stack) return nullptr;
    auto* tabs = qobject_cast<QTabWidget*>(stack->parentWidget());
    if (!tabs) return nullptr;
    *Index = tabs->indexOf(W);
    return *Index >= 0 ? tabs : nullptr;
}

// nullopt means the object has no such property, which makes translateProp skip it. The casts run
// in a fixed order that setProp repeats, so both always read and write the same text.
std::optional<QVariant> getProp(QObject* O, Prop P, bool IsForm) {
    auto* w = qobject_cast<QWidget*>(O);
    switch (P) {
        case Prop::Caption: {
            if (IsForm) return w ? std::optional<QVariant>(w->windowTitle()) : std::nullopt;
            if (auto* m = qobject_cast<QMenu*>(O)) return m->title();
            if (auto* a = qobject_cast<QAction*>(O)) return a->text();
            if (auto* b = qobject_cast<QAbstractButton*>(O)) return b->text();
            if (auto* l = qobject_cast<QLabel*>(O)) return l->text();
            if (auto* g = qobject_cast<QGroupBox*>(O)) return g->title();
            int index = -1;
            if (w)
                if (QTabWidget* tabs = tabOwner(w, &index)) return tabs->tabText(index);
            return std::nullopt;
        }
        case Prop::Hint:
            if (auto* a = qobject_cast<QAction*>(O)) return a->toolTip();
            if (w) return w->toolTip();
            return std::nullopt;
        case Prop::Items: {
            QStringList items;
            if (auto* c = qobject_cast<QComboBox*>(O)) {
                for (int i = 0; i < c->count(); ++i) items.append(c->itemText(i));
            } else if (auto* t = qobject_cast<QTabWidget*>(O)) {
                for (int i = 0; i < t->count(); ++i) items.append(t->tabText(i));
            } else if (auto* l = qobject_cast<QListWidget*>(O)) {
                for (int i = 0; i < l->count(); ++i) items.append(l->item(i)->text());
            } else {
                return std::nullopt;
            }
            return items;
        }
        case Prop::Accessible:
            // An empty accessible name counts as absent, so such a widget is never translated by
            // it and gets no designed value.
            if (w && !w->accessibleName().isEmpty()) return w->accessibleName();
            return std::nullopt;
    }
    return std::nullopt;
}

// Writes what getProp reads, with the same cast order and the same tab-page step.
void setProp(QObject* O, Prop P, bool IsForm, const QVariant& V) {
    auto* w = qobject_cast<QWidget*>(O);
    switch (P) {
        case Prop::Caption: {
            const QString text = V.toString();
            if (IsForm) {
                if (w) w->setWindowTitle(text);
            } else if (auto* m = qobject_cast<QMenu*>(O)) {
                m->setTitle(text);
            } else if (auto* a = qobject_cast<QAction*>(O)) {
                a->setText(text);
            } else if (auto* b = qobject_cast<QAbstractButton*>(O)) {
                b->setText(text);
            } else if (auto* l = qobject_cast<QLabel*>(O)) {
                l->setText(text);
            } else if (auto* g = qobject_cast<QGroupBox*>(O)) {
                g->setTitle(text);
            } else if (int index = -1; w) {
                if (QTabWidget* tabs = tabOwner(w, &index)) tabs->setTabText(index, text);
            }
            return;
        }
        case Prop::Hint:
            if (auto* a = qobject_cast<QAction*>(O))
                a->setToolTip(V.toString());
            else if (w)
                w->setToolTip(V.toString());
            return;
        case Prop::Items: {
            const QStringList items = V.toStringList();
            // Only the items that are there are renamed: their data and order stay the code's.
            if (auto* c = qobject_cast<QComboBox*>(O)) {
                for (int i = 0; i < c->count() && i < items.size(); ++i) c->setItemText(i, items[i]);
            } else if (auto* t = qobject_cast<QTabWidget*>(O)) {
                for (int i = 0; i < t->count() && i < items.size(); ++i) t->setTabText(i, items[i]);
            } else if (auto* l = qobject_cast<QListWidget*>(O)) {
                for (int i = 0; i < l->count() && i < items.size(); ++i) l->item(i)->setText(items[i]);
            }
            return;
        }
        case Prop::Accessible:
            if (w) w->setAccessibleName(V.toString());
            return;
    }
}

// The designed text is recorded only on the first translation, so switching languages several
// times still keeps the original. Example: a label "Start" translated to "Begin" stores designed
// "Start" and translated "Begin". The translated text is read back from the object so restoreProp
// compares like with like.
void translateProp(QObject* O, Prop P, bool IsForm, const QVariant& V) {
    const std::optional<QVariant> current = getProp(O, P, IsForm);
    if (!current) return;  // a component without such a property (a list view's caption)
    if (!O->property(designedKey(P)).isValid()) O->setProperty(designedKey(P), *current);
    setProp(O, P, IsForm, V);
    O->setProperty(translatedKey(P), getProp(O, P, IsForm).value_or(QVariant()));
}

void restoreProp(QObject* O, Prop P, bool IsForm) {
    const QVariant designed = O->property(designedKey(P));
    if (!designed.isValid()) return;
    // A text the code changed after the translation no longer equals the stored translation and is
    // kept; both keys are cleared either way, so the next translation records the text now shown
    // as the designed one.
    if (getProp(O, P, IsForm) == std::optional<QVariant>(O->property(translatedKey(P))))
        setProp(O, P, IsForm, designed);
    O->setProperty(designedKey(P), QVariant());
    O->setProperty(translatedKey(P), QVariant());
}

// Everything Form owns: child widgets, actions and menus, depth first in creation order. Other
// windows parented to Form (dialogs) have their own sections and are left out.
void collectOwned(QObject* Parent, QList<QObject*>& Out) {
    for (QObject* child : Parent->children()) {
        if (auto* w = qobject_cast<QWidget*>(child); w && w->isWindow() && !qobject_cast<QMenu*>(w)) continue;
        Out.append(child);
        collectOwned(child, Out);
    }
}

// [TranslationStrings] as a caption map: later duplicates replace earlier ones, an empty value
// removes the key.
QHash<QString, QString> captionMap(const TLanguageFile& File) {
    QHash<QString, QString> map;
    for (const auto& [key, value] : File.Section(QStringLiteral("TranslationStrings"))) {
        if (value.isEmpty())
            map.remove(key.toCaseFolded());
        else
            map.insert(key.toCaseFolded(), value);
    }
    return map;
}

}  // namespace

// --- Language file -------------------------------------------------------------------------------

TLanguageFile::TLanguageFile(const QString& FileName) {
    // trimmed also drops the '\r' of CRLF line ends, and ';' starts a comment line.
    const QString text = decodeText(readCapped(FileName, kMaxTextFile));
    TLangPairs* current = nullptr;
    for (QStringView line : QStringView(text).split(QLatin1Char('\n'))) {
        line = line.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char(';'))) continue;
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
            // "[ General ]" names the section "General"; a repeated header starts a separate
            // entry, which Section merges.
            sections_.append({line.mid(1, line.size() - 2).trimmed().toString(), {}});
            current = &sections_.last().second;
            continue;
        }
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        // eq <= 0 also skips a line that starts with '=', which has no name.
        if (!current || eq <= 0) continue;  // lines before the first section, lines without a name
        current->append({line.left(eq).trimmed().toString(), line.mid(eq + 1).trimmed().toString()});
    }
}

// Every section with this name, ignoring letter case, contributes in file order, so pairs from a
// later duplicate come after and are applied last.
TLangPairs TLanguageFile::Section(const QString& Name) const {
    TLangPairs out;
    for (const auto& [name, pairs] : sections_)
        if (name.compare(Name, Qt::CaseInsensitive) == 0) out += pairs;
    return out;
}

QStringList TLanguageFile::SectionNames() const {
    QStringList names;
    for (const auto& section : sections_) names.append(section.first);
    return names;
}

// Example: 'It''s' becomes It's. A lone "'" is returned as it is, because of the size test.
QString UnquoteValue(const QString& Value) {
    if (Value.size() > 1 && Value.startsWith(QLatin1Char('\'')) && Value.endsWith(QLatin1Char('\'')))
        return Value.mid(1, Value.size() - 2).replace(QStringLiteral("''"), QStringLiteral("'"));
    return Value;
}

// --- Languages -----------------------------------------------------------------------------------

QList<TLanguage> LanguageList(const QString& ProgramDir) {
    // ProgramDir is joined without a separator, so it must end in '/'. Folders are sorted by name;
    // a folder whose name file is missing or has an empty first line is left out.
    QList<TLanguage> out;
    const QDir dir(ProgramDir + QStringLiteral("Lang"));
    for (const QString& code : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        const QString text = decodeText(readCapped(dir.filePath(code + QStringLiteral("/name")), 4096));
        const QString name = text.section(QLatin1Char('\n'), 0, 0).trimmed();
        if (!name.isEmpty()) out.append({code, name});
    }
    return out;
}

QString LanguageFileOf(const QString& ProgramDir, const QString& Code) {
    return ProgramDir + QStringLiteral("Lang/") + Code + QStringLiteral("/logger.ini");
}

// A code with '/' or a dot name could point outside Lang/, so it is refused and the settings stay
// unchanged.
bool SetLanguage(TLoggerSettings& Settings, const QString& Code) {
    if (Code.isEmpty() || Code.contains(QLatin1Char('/')) || Code == QLatin1String(".") || Code == QLatin1String(".."))
        return false;
    Settings.Ini().LangDir = Code;
    Settings.SetLanguageFile(LanguageFileOf(Settings.ProgramDir(), Code));
    return true;
}

void TranslateForm(QObject* Form, const QString& FileName, const QString& Section) {
    if (!Form) return;
    QList<QObject*> owned;
    collectOwned(Form, owned);

    // Back to the designed texts first, so that what the new file does not name is not left in
    // the previous language.
    for (Prop p : {Prop::Caption, Prop::Hint, Prop::Items, Prop::Accessible}) {
        restoreProp(Form, p, true);
        for (QObject* o : std::as_const(owned)) restoreProp(o, p, false);
    }

    const TLanguageFile file(FileName);
    const QHash<QString, QString> map = captionMap(file);
    // Only captions and accessible names are matched by text here; hints and items come only from
    // the form's own section.
    if (!map.isEmpty()) {
        for (QObject* o : std::as_const(owned)) {
            for (Prop p : {Prop::Caption, Prop::Accessible}) {
                const std::optional<QVariant> text = getProp(o, p, false);
                if (!text) continue;
                // The restore above has already run, so the text looked up is the designed one,
                // not a translation from the previous language.
                const QString translated = map.value(text->toString().toCaseFolded());
                if (!translated.isEmpty()) translateProp(o, p, false, translated);
            }
        }
    }

    // A multi-hash, so every owned object that shares a name gets the value.
    QMultiHash<QString, QObject*> byName;
    for (QObject* o : std::as_const(owned))
        if (!o->objectName().isEmpty()) byName.insert(o->objectName().toCaseFolded(), o);
    for (const auto& [key, value] : file.Section(Section)) {
        // "@" names the form itself: its window title.
        if (key == QLatin1String("@")) {
            translateProp(Form, Prop::Caption, true, value);
            continue;
        }
        QString name = key;
        Prop prop = Prop::Caption;
        // Example: "btnStart.Hint" targets btnStart's tooltip. A key with any other suffix, such
        // as "a.b", is kept whole as an object name with the Caption property. dot > 0 makes
        // ".Hint" a plain name.
        const qsizetype dot = key.lastIndexOf(QLatin1Char('.'));
        if (dot > 0) {
            const QStringView suffix = QStringView(key).mid(dot + 1);
            if (suffix.compare(QLatin1String("Hint"), Qt::CaseInsensitive) == 0) prop = Prop::Hint;
            if (suffix.compare(QLatin1String("Items"), Qt::CaseInsensitive) == 0) prop = Prop::Items;
            if (prop != Prop::Caption) name = key.left(dot);
        }
        const QString text = UnquoteValue(value);
        // Example: "One|Two|Three" renames the first three items.
        const QVariant v = prop == Prop::Items ? QVariant(text.split(QLatin1Char('|'))) : QVariant(text);
        for (QObject* o : byName.values(name.toCaseFolded())) translateProp(o, prop, false, v);
    }
}

// A single cache shared by every caller. It reloads when the language file's path, modification
// time or size changes, so an edited file is picked up without a restart.
QString TranslationString(const TLoggerSettings& Settings, const QString& Key, const QString& Default) {
    struct Cache {
        QString file;
        QDateTime modified;
        qint64 size = -1;
        QHash<QString, QString> map;
    };
    static Cache cache;
    const QString& languageFile = Settings.LanguageFile();
    const QFileInfo info(languageFile);
    if (cache.file != languageFile || cache.modified != info.lastModified() || cache.size != info.size()) {
        cache.file = languageFile;
        cache.modified = info.lastModified();
        cache.size = info.size();
        cache.map = captionMap(TLanguageFile(languageFile));
    }
    return cache.map.value(Key.toCaseFolded(), Default);
}

// The first pair whose name matches without regard to letter case wins.
QString LangStringOr(const TLoggerSettings& Settings, const QString& Name, const QString& Default) {
    for (const auto& p : Settings.LangStrings())
        if (p.first.compare(Name, Qt::CaseInsensitive) == 0) return p.second;
    return Default;
}

// The group from the previous build is deleted before a new one is made, so rebuilding does not
// pile up groups. Settings is captured by reference and must outlive the menu. Changed runs only
// when SetLanguage accepted the code.
void BuildLanguageMenu(QMenu* Menu, TLoggerSettings& Settings, std::function<void(const QString& Code)> Changed) {
    if (!Menu) return;
    Menu->clear();
    qDeleteAll(Menu->findChildren<QActionGroup*>(Qt::FindDirectChildrenOnly));
    auto* group = new QActionGroup(Menu);
    const QString current = Settings.Ini().LangDir;
    for (const TLanguage& lang : LanguageList(Settings.ProgramDir())) {
        QAction* item = Menu->addAction(lang.Name);
        item->setCheckable(true);
        item->setData(lang.Code);
        item->setChecked(lang.Code.compare(current, Qt::CaseInsensitive) == 0);
        group->addAction(item);
        QObject::connect(item, &QAction::triggered, Menu, [&Settings, code = lang.Code, Changed] {
            if (SetLanguage(Settings, code) && Changed) Changed(code);
        });
    }
}

// The chosen language is tried first, then En. A stored code containing '/' is skipped, and a
// topic with '/' is refused, so the path stays within Lang/<code>/help/.
QString HelpFile(const TLoggerSettings& Settings, const QString& Topic) {
    if (Topic.isEmpty() || Topic.contains(QLatin1Char('/'))) return QString();
    const QString lang = Settings.Ini().LangDir;
    for (const QString& code : {lang, QStringLiteral("En")}) {
        const QString fn = Settings.ProgramDir() + QStringLiteral("Lang/") + code + QStringLiteral("/help/") + Topic;
        if (!code.contains(QLatin1Char('/')) && QFileInfo(fn).isFile()) return fn;
    }
    return QString();
}

bool ShowHelp(const TLoggerSettings& Settings, const QString& Topic) {
    const QString fn = HelpFile(Settings, Topic);
    if (fn.isEmpty()) {
        qv::events::report(QStringLiteral("Error: the help page %1 is missing").arg(Topic));
        return false;
    }
    // The result is whether the desktop could open the page.
    return QDesktopServices::openUrl(QUrl::fromLocalFile(fn));
}

// --- Styles --------------------------------------------------------------------------------------

QString StyleNameOf(const QString& FileName) {
    static const QRegularExpression marker(QStringLiteral(R"(^/\*\s*Quorvel style:\s*(.*?)\s*\*/$)"));
    QFile f(FileName);
    if (!QFileInfo(FileName).isFile() || !f.open(QIODevice::ReadOnly)) return QString();
    QByteArray first = f.readLine(512);
    if (first.startsWith("\xEF\xBB\xBF")) first.remove(0, 3);
    const QRegularExpressionMatch m = marker.match(QString::fromUtf8(first).trimmed());
    return m.hasMatch() ? m.captured(1) : QString();
}

QList<TStyle> StyleList(const QString& ProgramDir) {
    // The System entry always comes first and has an empty file name; BuildStyleMenu relies on
    // this.
    QList<TStyle> out{{QStringLiteral("System"), QString()}};
    const QDir dir(ProgramDir + QStringLiteral("Style"));
    for (const QString& entry : dir.entryList({QStringLiteral("*.qss")}, QDir::Files, QDir::Name)) {
        const QString fn = dir.filePath(entry);
        const QString name = StyleNameOf(fn);
        if (!name.isEmpty()) out.append({name, fn});
    }
    return out;
}

bool ApplyStyle(TLoggerSettings& Settings, const QString& FileName) {
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (FileName.isEmpty()) {
        if (app) app->setStyleSheet(QString());
        Settings.Ini().StyleName.clear();
        return true;
    }
    // The file is checked before the application is touched, so a bad file leaves the current
    // style sheet in place.
    if (StyleNameOf(FileName).isEmpty() || QFileInfo(FileName).size() > kMaxTextFile) {
        qv::events::report(QStringLiteral("Error: %1 is not a style file; the style stays as it is").arg(FileName));
        return false;
    }
    if (!app) return false;
    app->setStyleSheet(decodeText(readCapped(FileName, kMaxTextFile)));
    // The full path is stored, so the menu can find the same file again.
    Settings.Ini().StyleName = FileName;
    return true;
}

void ApplyStoredStyle(TLoggerSettings& Settings) {
    QString fn = Settings.Ini().StyleName;
    if (fn.isEmpty()) {
        // An empty stored name still goes through ApplyStyle, which clears any style sheet already
        // set.
        ApplyStyle(Settings, QString());
        return;
    }
    // A bare file name is one of the styles that come with the program.
    if (QFileInfo(fn).isRelative()) fn = Settings.ProgramDir() + QStringLiteral("Style/") + fn;
    if (StyleNameOf(fn).isEmpty()) {
        qv::events::report(QStringLiteral("The style %1 is missing or damaged; the System style is used")
                               .arg(Settings.Ini().StyleName));
        // Falling back also clears the stored name, so the damaged style is not tried again on the
        // next start.
        ApplyStyle(Settings, QString());
        return;
    }
    ApplyStyle(Settings, fn);
}

void BuildStyleMenu(QMenu* Menu, TLoggerSettings& Settings, std::function<void(const QString& FileName)> Changed) {
    if (!Menu) return;
    Menu->clear();
    qDeleteAll(Menu->findChildren<QActionGroup*>(Qt::FindDirectChildrenOnly));
    auto* group = new QActionGroup(Menu);
    const QList<TStyle> styles = StyleList(Settings.ProgramDir());
    const QString stored = Settings.Ini().StyleName;
    QAction* system = nullptr;
    bool anyChecked = false;
    for (const TStyle& style : styles) {
        QAction* item = Menu->addAction(style.Name);
        if (!system) {
            system = item;
            Menu->addSeparator();
        }
        item->setCheckable(true);
        item->setData(style.FileName);
        // QFileInfo equality compares the resolved paths, so differently written paths to the same
        // file still match.
        if (!style.FileName.isEmpty() && QFileInfo(style.FileName) == QFileInfo(stored)) {
            item->setChecked(true);
            anyChecked = true;
        }
        group->addAction(item);
        QObject::connect(item, &QAction::triggered, Menu, [&Settings, group, fn = style.FileName, Changed] {
            if (ApplyStyle(Settings, fn)) {
                if (Changed) Changed(fn);
                return;
            }
            // The file went away since the menu was built: the check goes back to the style in use.
            const QString inUse = Settings.Ini().StyleName;
            // The group is exclusive, so checking the entry in use unchecks the one just clicked.
            for (QAction* a : group->actions()) a->setChecked(a->data().toString() == inUse);
        });
    }
    // system is never null, because StyleList always returns System first; it is checked when the
    // stored style matches no file in the list.
    if (!anyChecked) system->setChecked(true);
}
