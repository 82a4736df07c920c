#pragma once
// Languages and visual styles of the user interface.
//
// A language is a folder <program folder>/Lang/<code>/ holding "name" (its first line is the name shown
// in the Language menu), logger.ini (the language file) and help/*.html. The language file is an
// ini text (UTF-8, or UTF-16 / UTF-8 with a byte-order mark); its sections:
//   [Strings]            texts the code asks by key (the settings' LangStrings, read once at start-up)
//   [TranslationStrings] designed caption text = translated text, for every translated window
//   [Main], [Scheduler], [About], ... one per window: objectName = caption, "@" = window title,
//                        objectName.Hint = tooltip, objectName.Items = item texts split by "|"
// A style is a Qt style sheet <program folder>/Style/*.qss whose first line is
// "/* Quorvel style: <Name> */"; "System" is the platform's own look (no style sheet).
//
// Main thread only. Nothing here raises: a missing or damaged file leaves the designed texts.
// Whatever reads or changes the current language or style is handed the run's TLoggerSettings.

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <functional>

class QMenu;
class QObject;
class TLoggerSettings;

// --- Language file ---------------------------------------------------------------------------

// One section of a language file: name=value pairs in file order (names as written).
using TLangPairs = QList<QPair<QString, QString>>;

// The whole language file held in memory. A missing or unreadable file reads as an empty one.
class TLanguageFile {
public:
    explicit TLanguageFile(const QString& FileName);
    // The section's pairs (section name matched without regard to letter case; a section that
    // appears twice gives the pairs of both); empty when there is no such section.
    TLangPairs Section(const QString& Name) const;
    QStringList SectionNames() const;

private:
    QList<QPair<QString, TLangPairs>> sections_;
};

// A component-name value with the quoting rule: 'text' loses its outer quotes and '' inside
// becomes '; anything else (a lone ', text not quoted at both ends) stands as written.
QString UnquoteValue(const QString& Value);

// --- Languages ---------------------------------------------------------------------------------

struct TLanguage {
    QString Code;  // the folder name below Lang/, as stored in LangDir
    QString Name;  // the first line of its "name" file
};

// Every folder of ProgramDir/Lang/ with a non-empty "name" file, sorted by code.
QList<TLanguage> LanguageList(const QString& ProgramDir);
// ProgramDir + "Lang/" + Code + "/logger.ini" (ProgramDir ends in "/").
QString LanguageFileOf(const QString& ProgramDir, const QString& Code);
// Makes Code the current language of Settings: its LangDir and LanguageFile. False (and nothing
// changes) for a code that could leave the Lang folder (empty, ".", "..", containing "/").
// LangStrings stay as loaded at start-up.
bool SetLanguage(TLoggerSettings& Settings, const QString& Code);

// Applies one section of the language file FileName to Form and everything it owns (its child
// widgets, actions and menus; not child windows other than menus, which translate themselves).
// Before that, every text an earlier call translated goes back to its designed text (unless the
// code changed the text since), so En -> De -> En ends with the designed English texts.
// Then: captions found as keys in [TranslationStrings] (matched without letter case) get the
// value; then each key of Section names a component by objectName (without letter case) and
// gives its caption, so a name wins over a caption text. Names of no component are skipped.
void TranslateForm(QObject* Form, const QString& FileName, const QString& Section);

// The [TranslationStrings] value for Key in Settings' current LanguageFile, or Default when the
// key is missing or its value empty. The file is read again only when it (or its name) changes.
QString TranslationString(const TLoggerSettings& Settings, const QString& Key, const QString& Default);
// Settings' LangStrings entry Name: its value when the key is there (even an empty one), else Default.
QString LangStringOr(const TLoggerSettings& Settings, const QString& Name, const QString& Default);

// Fills Menu with one checkable item per language (one checked: the current LangDir). Choosing an
// item runs SetLanguage and then Changed(code); the main window passes a callback that translates
// its windows again. The items carry no objectName.
void BuildLanguageMenu(QMenu* Menu, TLoggerSettings& Settings, std::function<void(const QString& Code)> Changed);

// The help page Topic ("index.html", "quickstart.html", "settings-window.html") of the current
// language, or of En when that language has none; empty when neither exists.
QString HelpFile(const TLoggerSettings& Settings, const QString& Topic);
// Opens HelpFile(Topic) in the desktop's browser. A missing page is reported to the event log.
bool ShowHelp(const TLoggerSettings& Settings, const QString& Topic);

// --- Styles ------------------------------------------------------------------------------------

struct TStyle {
    QString Name;      // from the file's first line; "System" for the platform style
    QString FileName;  // full path; empty for "System"
};

// The style's name when FileName is a readable style file with the marker line, else empty.
QString StyleNameOf(const QString& FileName);
// "System" first, then every valid ProgramDir/Style/*.qss, sorted by file name.
QList<TStyle> StyleList(const QString& ProgramDir);
// Applies a style: an empty FileName gives the system style and stores an empty StyleName; a
// valid style file becomes the application's style sheet and StyleName. A file that is not a
// valid style changes nothing, is reported to the event log, and gives false.
bool ApplyStyle(TLoggerSettings& Settings, const QString& FileName);
// The start-up's style: applies the stored StyleName. When its file is gone or no longer a style,
// the system style is used, StyleName is cleared, and one event-log line says so.
void ApplyStoredStyle(TLoggerSettings& Settings);
// Fills Menu with "System", a separator and the styles of StyleList as checkable items (one
// checked: the stored style, else System). Choosing one runs ApplyStyle and then Changed(file).
void BuildStyleMenu(QMenu* Menu, TLoggerSettings& Settings, std::function<void(const QString& FileName)> Changed = {});
