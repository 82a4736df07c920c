/*
 * Tests the UI translation layer against files written into a temporary program folder:
 * TranslateForm on a test window, key lookups, the language list and menu with help pages, and
 * style sheets listed, applied and stored through the run settings. The Translate fixture gives
 * each test a fresh folder, settings that use it with En as the language, and a receiver that
 * collects event lines into events_. Styles adds style files on top of that. TestForm builds the
 * widgets, and its texts() reads them in a fixed order so whole-window states can be compared. A
 * last test checks the shipped De and En files against each other.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSet>
#include <QStringEncoder>
#include <QTemporaryDir>
#include <memory>

#include "export/export_text.h"
#include "settings/qv_settings.h"
#include "support/event_sink.h"
#include "ui/qv_translate.h"

namespace {

// Creates the parent folders first, so callers can write straight into paths such as
// Lang/De/help/. Truncate keeps no tail of a longer earlier write under a reused name such as
// bad.ini. ASSERT_TRUE in a void helper returns only from this function, so a failed open skips
// the write but the calling test goes on.
void writeFile(const QString& FileName, const QByteArray& Data) {
    QDir().mkpath(QFileInfo(FileName).absolutePath());
    QFile f(FileName);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(Data);
}

// A window shaped like the main window's translatable parts: named labels, buttons, a check box,
// a combo box, a list without a caption, a named menu and menu items, an unnamed tray-style copy
// of a menu item, and a dialog the window owns whose label shares a name with the window's.
struct TestForm {
    // Every widget is a Qt child of w, directly or through the central widget, menu or dialog, so
    // destroying w deletes them all. The raw pointers below are valid only while the form lives.
    TestForm() {
        w = std::make_unique<QMainWindow>();
        w->setWindowTitle(QStringLiteral("Quorvel"));
        auto* c = new QWidget(w.get());
        w->setCentralWidget(c);
        lbSource = named<QLabel>(QStringLiteral("Source:"), c, "lbSource");
        lbSource2 = named<QLabel>(QStringLiteral("..."), c, "lbSource2");
        btArchive = named<QPushButton>(QStringLiteral("Archive"), c, "btArchive");
        // The button has no text, so only its tooltip can be translated, through the
        // btPrelisten.Hint key.
        btPrelisten = named<QPushButton>(QString(), c, "btPrelisten");
        btPrelisten->setToolTip(QStringLiteral("Prelisten input"));
        chAutoRec = named<QCheckBox>(QStringLiteral("Auto"), c, "chAutoRec");
        // The item data 0 and 1 let a test check that renaming the items leaves their data in
        // place.
        cbKind = new QComboBox(c);
        cbKind->setObjectName(QStringLiteral("cbKind"));
        cbKind->addItem(QStringLiteral("Sound card"), 0);
        cbKind->addItem(QStringLiteral("Stream"), 1);
        // The list has no caption, so a form-section line naming it must change nothing and add no
        // items.
        lvLog = new QListWidget(c);
        lvLog->setObjectName(QStringLiteral("lvLog"));
        QvMenuMain = w->menuBar()->addMenu(QStringLiteral("Quorvel"));
        QvMenuMain->setObjectName(QStringLiteral("QvMenuMain"));
        Archive1 = QvMenuMain->addAction(QStringLiteral("Archive"));
        Archive1->setObjectName(QStringLiteral("Archive1"));
        Exit1 = QvMenuMain->addAction(QStringLiteral("Exit"));
        Exit1->setObjectName(QStringLiteral("Exit1"));
        // The tray actions get no object name, so only caption-text entries from
        // TranslationStrings can reach them.
        TrayMenu = new QMenu(w.get());
        TrayMenu->setObjectName(QStringLiteral("TrayMenu"));
        trayArchive = TrayMenu->addAction(QStringLiteral("Archive"));
        trayExit = TrayMenu->addAction(QStringLiteral("Exit"));
        auto* dialog = new QDialog(w.get());
        // The label has the same object name as the main window's lbSource. The tests expect it to
        // stay "Source:", which shows whether translating w's section reaches into the owned
        // dialog.
        dialogLabel = named<QLabel>(QStringLiteral("Source:"), dialog, "lbSource");
    }

    // T needs a (QString, QWidget*) constructor, which QLabel, QPushButton and QCheckBox all have.
    template <class T>
    static T* named(const QString& Text, QWidget* Parent, const char* Name) {
        auto* t = new T(Text, Parent);
        t->setObjectName(QString::fromLatin1(Name));
        return t;
    }

    // Every text a translation could touch, in a fixed order.
    QStringList texts() const {
        // Fixed positions: 0 title, 1 lbSource, 2 lbSource2, 3 btArchive, 4 the tooltip, 5
        // chAutoRec, 6 the menu title, 7 Archive1, 8 Exit1, 9 and 10 the tray actions, 11
        // dialogLabel. The combo items follow from 12, so the list has 14 entries.
        QStringList out{w->windowTitle(),       lbSource->text(),    lbSource2->text(),   btArchive->text(),
                        btPrelisten->toolTip(), chAutoRec->text(),   QvMenuMain->title(), Archive1->text(),
                        Exit1->text(),          trayArchive->text(), trayExit->text(),    dialogLabel->text()};
        for (int i = 0; i < cbKind->count(); ++i) out << cbKind->itemText(i);
        return out;
    }

    std::unique_ptr<QMainWindow> w;
    QLabel *lbSource, *lbSource2, *dialogLabel;
    QPushButton *btArchive, *btPrelisten;
    QCheckBox* chAutoRec;
    QComboBox* cbKind;
    QListWidget* lvLog;
    QMenu *QvMenuMain, *TrayMenu;
    QAction *Archive1, *Exit1, *trayArchive, *trayExit;
};

// A program folder of its own, with run settings whose program and data folder it is.
class Translate : public ::testing::Test {
protected:
    // prog_ ends with a slash, so file() can simply append a relative path. The same folder is
    // passed as the first and third folder of the settings. The language starts as En. A fatal
    // failure here keeps the test body from running.
    void SetUp() override {
        ASSERT_TRUE(tmp_.isValid());
        prog_ = tmp_.path() + QLatin1Char('/');
        settings_ = std::make_unique<TLoggerSettings>(TLoggerFolders{prog_, QString(), prog_});
        settings_->Ini().LangDir = QStringLiteral("En");
        settings_->SetLanguageFile(LanguageFileOf(prog_, QStringLiteral("En")));
        // The receiver is registered under this fixture's address, which TearDown uses to
        // disconnect it. The style tests count the lines collected here.
        qv::events::connectReceiver(this, [this](const QString& Line) { events_ << Line; });
        events_.clear();  // lines other tests left before a receiver was there
    }
    // Disconnecting first means no late event is appended to a fixture being torn down. The
    // application style sheet is process-wide, so it is cleared here to keep it from reaching the
    // next test.
    void TearDown() override {
        qv::events::disconnectReceiver(this);
        settings_.reset();
        qApp->setStyleSheet(QString());
    }
    QString file(const QString& Name) const { return prog_ + Name; }
    // A language file written as UTF-8 without a byte-order mark.
    QString langFile(const QString& Name, const QString& Text) {
        writeFile(file(Name), Text.toUtf8());
        return file(Name);
    }

    // The temporary folder and everything written into it are removed when the fixture is
    // destroyed.
    QTemporaryDir tmp_;
    QString prog_;
    std::unique_ptr<TLoggerSettings> settings_;
    QStringList events_;
};

// Each case writes a one-line [Main] section into q.ini and uses a fresh form, so a caption from
// an earlier case cannot carry over. Taken together, the cases show the rules: name and value are
// trimmed, the name matches in any case, and the value starts after the first "=". A value counts
// as quoted only when it is at least two characters long and has a quote at both ends; inside it,
// a doubled quote becomes one. For example, 'It''s' gives It's, while It''s stays as written.
TEST_F(Translate, ComponentValuesFollowTheQuotingRules) {
    struct Case {
        const char* line;
        const char* caption;
    };
    const Case cases[] = {
        {"lbSource='Archiv'", "Archiv"},
        {"lbSource='", "'"},                      // a lone quote is the text itself
        {"lbSource='It''s'", "It's"},             // doubled quotes inside a quoted value
        {"lbSource=It''s", "It''s"},              // not quoted: stands as written
        {"lbSource='Quelle", "'Quelle"},          // quoted at one end only
        {"lbSource=''", ""},                      // two quotes: the empty text
        {"lbSource=", ""},                        // an empty value empties the caption
        {"  LBSOURCE  =  Quelle:  ", "Quelle:"},  // blanks around, name in another case
        {"lbSource = ' Quelle '", " Quelle "},    // quotes keep the blanks inside
        {"lbSource=a=b", "a=b"},                  // the first "=" separates
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        TestForm form;
        TranslateForm(form.w.get(),
                      langFile(QStringLiteral("q.ini"), QStringLiteral("[Main]\n") + QString::fromUtf8(c.line)),
                      QStringLiteral("Main"));
        EXPECT_EQ(form.lbSource->text(), QString::fromUtf8(c.caption));
        EXPECT_EQ(form.dialogLabel->text(), QStringLiteral("Source:"));  // the owned dialog has its own section
    }
}

// Section names match in any case: [main] serves "Main", and [Other] is ignored. The expectations
// show that TranslationStrings entries rename any item by its caption text, named or not. A
// form-section entry for a name wins over the caption entry. "@" is the only way to reach the
// window title, so the TranslationStrings entry that matches the title text leaves it alone.
TEST_F(Translate, NamesWinOverCaptionTextsWhichReachUnnamedItems) {
    TestForm form;
    const QString fn =
        langFile(QStringLiteral("de.ini"), QStringLiteral("; comment\n"
                                                          "[TranslationStrings]\n"
                                                          "Archive=Archivio\n"
                                                          "ARCHIVE=Archiv\n"  // later duplicate wins
                                                          "exit=Beenden\n"
                                                          "Auto=\n"  // empty: no change
                                                          "Quorvel=Not the title\n"
                                                          "[Other]\n"
                                                          "btArchive=Wrong section\n"
                                                          "[main]\n"
                                                          "@=Hauptfenster\n"
                                                          "btArchive='Archiv-Knopf'\n"
                                                          "Exit1=Schließen\n"
                                                          "NoSuchComponent=x\n"
                                                          "lvLog=has no caption\n"
                                                          "btPrelisten.Hint=Eingang vorhören\n"
                                                          "cbKind.Items=Soundkarte|Internet-Stream|Extra\n"
                                                          "QvMenuMain=Programm\n"));
    TranslateForm(form.w.get(), fn, QStringLiteral("Main"));

    EXPECT_EQ(form.w->windowTitle(), QStringLiteral("Hauptfenster"));
    EXPECT_EQ(form.btArchive->text(), QStringLiteral("Archiv-Knopf"));  // the name wins over the caption text
    // Archive1 gets the later of the two duplicate entries, Archiv, not Archivio.
    EXPECT_EQ(form.Archive1->text(), QStringLiteral("Archiv"));         // caption text only
    EXPECT_EQ(form.trayArchive->text(), QStringLiteral("Archiv"));      // unnamed items by caption text
    EXPECT_EQ(form.trayExit->text(), QStringLiteral("Beenden"));
    EXPECT_EQ(form.Exit1->text(), QStringLiteral("Schließen"));
    EXPECT_EQ(form.chAutoRec->text(), QStringLiteral("Auto"));
    EXPECT_EQ(form.QvMenuMain->title(), QStringLiteral("Programm"));
    EXPECT_EQ(form.btPrelisten->toolTip(), QStringLiteral("Eingang vorhören"));
    // The file gives three items for two entries; the third, Extra, is dropped.
    ASSERT_EQ(form.cbKind->count(), 2);  // items are renamed, never added
    EXPECT_EQ(form.cbKind->itemText(1), QStringLiteral("Internet-Stream"));
    EXPECT_EQ(form.cbKind->itemData(1), QVariant(1));
    EXPECT_EQ(form.lvLog->count(), 0);
    EXPECT_EQ(form.dialogLabel->text(), QStringLiteral("Source:"));
}

// The en file names only btArchive, yet switching to it brings every text back. So the designed
// texts must be kept from the first translation and restored wherever the new file is silent.
TEST_F(Translate, SwitchingBackRestoresEveryDesignedText) {
    TestForm form;
    const QStringList english = form.texts();
    const QString en = langFile(QStringLiteral("Lang/En/logger.ini"), QStringLiteral("[Main]\nbtArchive=Archive\n"));
    const QString de = langFile(QStringLiteral("Lang/De/logger.ini"),
                                QStringLiteral("[TranslationStrings]\nArchive=Archiv\nExit=Beenden\n"
                                               "[Main]\n@=Logger\nlbSource=Quelle:\nchAutoRec=Automatisch\n"
                                               "btPrelisten.Hint=Vorhören\ncbKind.Items=Soundkarte|Strom\n"
                                               "QvMenuMain=Programm\nExit1=Ende\nlbSource2=Platzhalter\n"));
    TranslateForm(form.w.get(), de, QStringLiteral("Main"));
    const QStringList german = form.texts();
    // The loop runs over all 14 positions, the combo items included.
    for (int i = 0; i < english.size(); ++i) {
        // Index 11 is dialogLabel in texts().
        if (i == 11) continue;  // the dialog's label: that window has its own section
        EXPECT_NE(german[i], english[i]) << i;
    }

    // The code sets a value label while German is shown: that text is the code's, not the file's.
    form.lbSource2->setText(QStringLiteral("(Input) Line 1"));
    TranslateForm(form.w.get(), en, QStringLiteral("Main"));
    QStringList expected = english;
    // Position 2 is lbSource2. The code changed it after the German translation, and switching
    // back keeps the code's text rather than the designed "...".
    expected[2] = QStringLiteral("(Input) Line 1");
    EXPECT_EQ(form.texts(), expected);

    // A third round: German again and then a language whose file is missing.
    TranslateForm(form.w.get(), de, QStringLiteral("Main"));
    EXPECT_EQ(form.trayArchive->text(), QStringLiteral("Archiv"));
    // No Fr file exists. A missing file acts like one without entries: the designed texts return,
    // and lbSource2 keeps the code's text.
    TranslateForm(form.w.get(), file(QStringLiteral("Lang/Fr/logger.ini")), QStringLiteral("Main"));
    EXPECT_EQ(form.texts(), expected);
}

TEST_F(Translate, EncodingsAndDamagedFiles) {
    // CRLF line ends and non-ASCII characters in both an unquoted and a quoted value check line
    // splitting and decoding together.
    const QString text = QStringLiteral("[Main]\r\nlbSource=Größe – „Quelle“\r\nbtArchive='Ärchiv'\r\n");
    const QByteArray utf8 = text.toUtf8();
    auto utf16 = [&](QStringConverter::Encoding E) { return QByteArray(QStringEncoder(E).encode(text)); };
    struct Case {
        const char* what;
        QByteArray bytes;
    };
    // The cases prepend each byte-order mark by hand in front of the encoded text.
    const Case readable[] = {
        {"UTF-8", utf8},
        {"UTF-8 with BOM", "\xEF\xBB\xBF" + utf8},
        {"UTF-16 LE with BOM", "\xFF\xFE" + utf16(QStringConverter::Utf16LE)},
        {"UTF-16 BE with BOM", "\xFE\xFF" + utf16(QStringConverter::Utf16BE)},
    };
    for (const Case& c : readable) {
        SCOPED_TRACE(c.what);
        writeFile(file(QStringLiteral("enc.ini")), c.bytes);
        TestForm form;
        TranslateForm(form.w.get(), file(QStringLiteral("enc.ini")), QStringLiteral("Main"));
        EXPECT_EQ(form.lbSource->text(), QStringLiteral("Größe – „Quelle“"));
        EXPECT_EQ(form.btArchive->text(), QStringLiteral("Ärchiv"));
    }

    // This is a fixed-seed linear congruential sequence whose top byte is taken at each step. It
    // yields 64 × 1024 = 65536 bytes that are the same on every run.
    QByteArray junk;
    quint32 x = 12345;
    for (int i = 0; i < 64 * 1024; ++i) {
        x = x * 1664525u + 1013904223u;
        junk.append(char(x >> 24));
    }
    // Each damaged file must leave the form in its designed English state. A file that cannot be
    // read, or has no Main section, counts as having no entries. It does not leave the earlier
    // translation standing.
    const Case damaged[] = {
        {"binary junk", junk},
        {"UTF-16 BOM, odd length, junk", "\xFF\xFE" + junk.left(1001)},
        {"UTF-8 BOM then NUL bytes", "\xEF\xBB\xBF[Main]\n" + QByteArray(3, '\0') + "lbSource=x\n"},
        {"no section", "lbSource=Quelle\n=\n[\n]\n[Main\nbtArchive\n"},
        {"Latin-1 without BOM, other section", "[Strings]\nconfirm=S\xFC\xDF\n"},
        {"empty", ""},
    };
    TestForm form;
    const QStringList english = form.texts();
    for (const Case& c : damaged) {
        SCOPED_TRACE(c.what);
        TranslateForm(form.w.get(), langFile(QStringLiteral("de.ini"), QStringLiteral("[Main]\nlbSource=Quelle\n")),
                      QStringLiteral("Main"));
        // Without this check, a case where the good file had not applied would pass the later
        // comparison for the wrong reason, since the texts would already be English.
        ASSERT_EQ(form.lbSource->text(), QStringLiteral("Quelle"));
        writeFile(file(QStringLiteral("bad.ini")), c.bytes);
        TranslateForm(form.w.get(), file(QStringLiteral("bad.ini")), QStringLiteral("Main"));
        EXPECT_EQ(form.texts(), english);
    }
    // Text that is not UTF-8 is read as Latin-1 instead of being lost.
    writeFile(file(QStringLiteral("latin1.ini")), "[Strings]\nconfirm=S\xFC\xDF\n");
    // Asking for "STRINGS" finds the [Strings] section, so section lookup here also ignores case.
    const TLangPairs strings = TLanguageFile(file(QStringLiteral("latin1.ini"))).Section(QStringLiteral("STRINGS"));
    ASSERT_EQ(strings.size(), 1);
    EXPECT_EQ(strings[0].second, QStringLiteral("Süß"));
}

// TranslationString reads the TranslationStrings section of the current language file. The key
// matches in any case, an empty value falls back to the default, and keys from other sections are
// not found.
TEST_F(Translate, StringsTheCodeAsksByKey) {
    settings_->SetLanguageFile(
        langFile(QStringLiteral("Lang/De/logger.ini"), QStringLiteral("[TranslationStrings]\n"
                                                                      "Check all=Alle markieren\n"
                                                                      "Blank=\n"
                                                                      "[Main]\n"
                                                                      "btArchive=Archiv\n")));
    EXPECT_EQ(TranslationString(*settings_, QStringLiteral("check ALL"), QStringLiteral("x")),
              QStringLiteral("Alle markieren"));
    EXPECT_EQ(TranslationString(*settings_, QStringLiteral("Blank"), QStringLiteral("Blank")), QStringLiteral("Blank"));
    // Component names are not caption texts.
    EXPECT_EQ(TranslationString(*settings_, QStringLiteral("btArchive"), QStringLiteral("Archive")),
              QStringLiteral("Archive"));

    // Another language file is read anew.
    settings_->SetLanguageFile(
        langFile(QStringLiteral("Lang/Fr/logger.ini"), QStringLiteral("[TranslationStrings]\n"
                                                                      "Check all=Tout cocher\n")));
    // The value changes with the new file, so the lookup follows SetLanguageFile and does not keep
    // the earlier file's strings.
    EXPECT_EQ(TranslationString(*settings_, QStringLiteral("Check all"), QString()), QStringLiteral("Tout cocher"));
    settings_->SetLanguageFile(file(QStringLiteral("missing.ini")));
    EXPECT_EQ(TranslationString(*settings_, QStringLiteral("Check all"), QStringLiteral("Check all")),
              QStringLiteral("Check all"));

    // A key that is there gives its text, also an empty one; only a missing key takes the default.
    settings_->SetLangStrings(
        {{QStringLiteral("confirm"), QStringLiteral("Sicher?")}, {QStringLiteral("days"), QString()}});
    EXPECT_EQ(LangStringOr(*settings_, QStringLiteral("CONFIRM"), QStringLiteral("Are you sure?")),
              QStringLiteral("Sicher?"));
    EXPECT_EQ(LangStringOr(*settings_, QStringLiteral("days"), QStringLiteral("days")), QString());
    EXPECT_EQ(LangStringOr(*settings_, QStringLiteral("low"), QStringLiteral("* LOW! * ")),
              QStringLiteral("* LOW! * "));
}

// A language is offered for a Lang subfolder whose name file has a non-empty first line. The
// byte-order mark and CRLF of De's file are stripped, and only its first line is used. En has
// quickstart.html where De lacks it, so the help fallback can be tested.
TEST_F(Translate, LanguageListMenuAndHelpPages) {
    writeFile(file(QStringLiteral("Lang/En/name")), "English\n");
    writeFile(file(QStringLiteral("Lang/De/name")),
              "\xEF\xBB\xBF"
              "Deutsch\r\nsecond line\r\n");
    writeFile(file(QStringLiteral("Lang/Xx/name")), "\n");  // empty first line: not offered
    QDir().mkpath(file(QStringLiteral("Lang/Yy")));         // no name file: not offered
    writeFile(file(QStringLiteral("Lang/En/help/index.html")), "<p>en</p>");
    writeFile(file(QStringLiteral("Lang/En/help/quickstart.html")), "<p>en</p>");
    writeFile(file(QStringLiteral("Lang/De/help/index.html")), "<p>de</p>");

    const QList<TLanguage> list = LanguageList(prog_);
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list[0].Code, QStringLiteral("De"));
    EXPECT_EQ(list[0].Name, QStringLiteral("Deutsch"));
    EXPECT_EQ(list[1].Name, QStringLiteral("English"));

    QMenu menu;
    QStringList changes;
    // The items follow the list order, De then En, and En is checked because it is the fixture's
    // language. Triggering an item passes its code to the callback, stores the code and the
    // matching logger.ini path in the settings, and moves the check mark.
    BuildLanguageMenu(&menu, *settings_, [&](const QString& Code) { changes << Code; });
    ASSERT_EQ(menu.actions().size(), 2);
    EXPECT_FALSE(menu.actions()[0]->isChecked());
    EXPECT_TRUE(menu.actions()[1]->isChecked());
    EXPECT_TRUE(menu.actions()[0]->objectName().isEmpty());
    menu.actions()[0]->trigger();
    EXPECT_EQ(changes, QStringList{QStringLiteral("De")});
    EXPECT_EQ(settings_->Ini().LangDir, QStringLiteral("De"));
    EXPECT_EQ(settings_->LanguageFile(), file(QStringLiteral("Lang/De/logger.ini")));
    EXPECT_TRUE(menu.actions()[0]->isChecked());
    EXPECT_FALSE(menu.actions()[1]->isChecked());
    // The empty callback shows the menu also works without one.
    BuildLanguageMenu(&menu, *settings_, {});  // built again: the items are replaced, not added
    EXPECT_EQ(menu.actions().size(), 2);

    // An empty code, "..", or a code with a slash is refused with false and no change, so a code
    // cannot lead outside the Lang folder.
    for (const QString& bad : {QString(), QStringLiteral(".."), QStringLiteral("../De"), QStringLiteral("a/b")})
        EXPECT_FALSE(SetLanguage(*settings_, bad)) << bad.toStdString();
    EXPECT_EQ(settings_->Ini().LangDir, QStringLiteral("De"));

    // De's own page, En's page where De has none, nothing where neither has one.
    EXPECT_EQ(HelpFile(*settings_, QStringLiteral("index.html")), file(QStringLiteral("Lang/De/help/index.html")));
    EXPECT_EQ(HelpFile(*settings_, QStringLiteral("quickstart.html")),
              file(QStringLiteral("Lang/En/help/quickstart.html")));
    EXPECT_EQ(HelpFile(*settings_, QStringLiteral("settings-window.html")), QString());
    EXPECT_EQ(HelpFile(*settings_, QStringLiteral("../name")), QString());
}

// Dark and Light are copied from the source tree. Plain has no marker. Late has its marker after a
// blank line, and Junk has its marker after binary bytes. The first test expects neither Late nor
// Junk in the list.
class Styles : public Translate {
protected:
    void SetUp() override {
        Translate::SetUp();
        for (const char* name : {"Dark.qss", "Light.qss"}) {
            QFile shipped(QStringLiteral(QV_SOURCE_DIR "/Style/") + QString::fromLatin1(name));
            ASSERT_TRUE(shipped.open(QIODevice::ReadOnly)) << name;
            writeFile(file(QStringLiteral("Style/")) + QString::fromLatin1(name), shipped.readAll());
        }
        writeFile(file(QStringLiteral("Style/Plain.qss")), "QLabel { color: red; }\n");
        writeFile(file(QStringLiteral("Style/Late.qss")), "\n/* Quorvel style: Late */\n");
        // The explicit length of 3 is needed because the literal begins with a NUL byte; without
        // it the array would be empty.
        writeFile(file(QStringLiteral("Style/Junk.qss")), QByteArray("\0\xFF\x01", 3) + "/* Quorvel style: J */\n");
    }
    QString dark() const { return file(QStringLiteral("Style/Dark.qss")); }
};

// The list opens with a System entry that has no file. ApplyStyle stores the file path in
// StyleName. An empty path means System: it clears the sheet and the stored name.
TEST_F(Styles, OnlyMarkedFilesAreListedAndApplied) {
    QStringList names;
    for (const TStyle& s : StyleList(prog_)) names << s.Name;
    EXPECT_EQ(names, (QStringList{QStringLiteral("System"), QStringLiteral("Dark"), QStringLiteral("Light")}));

    EXPECT_TRUE(ApplyStyle(*settings_, dark()));
    EXPECT_FALSE(qApp->styleSheet().isEmpty());
    EXPECT_EQ(settings_->Ini().StyleName, dark());
    const QString darkSheet = qApp->styleSheet();

    // A file without the marker changes nothing and says why.
    EXPECT_FALSE(ApplyStyle(*settings_, file(QStringLiteral("Style/Plain.qss"))));
    // A refused file leaves both the sheet and the stored name as they were, and it reports
    // exactly one event line naming the file.
    EXPECT_EQ(qApp->styleSheet(), darkSheet);
    EXPECT_EQ(settings_->Ini().StyleName, dark());
    ASSERT_EQ(events_.size(), 1);
    EXPECT_TRUE(events_[0].contains(QStringLiteral("Plain.qss")));

    EXPECT_TRUE(ApplyStyle(*settings_, QString()));
    EXPECT_TRUE(qApp->styleSheet().isEmpty());
    EXPECT_TRUE(settings_->Ini().StyleName.isEmpty());
}

// Qt parses a style sheet when it styles a widget and only warns about what it cannot parse.
QStringList sheetWarnings;
// qInstallMessageHandler takes a plain function pointer, so the collected lines live in a global.
// Messages are not passed on to the previous handler while this one is installed.
void collectSheetWarnings(QtMsgType, const QMessageLogContext&, const QString& Message) {
    if (Message.contains(QStringLiteral("style"), Qt::CaseInsensitive)) sheetWarnings << Message;
}

// Broken has the marker, so ApplyStyle accepts it despite the unclosed brace. Parse warnings
// appear only when a widget is polished. Expecting warnings for Broken shows the collector really
// catches them, so the empty result for Dark and Light means something.
TEST_F(Styles, ShippedStylesParse) {
    writeFile(file(QStringLiteral("Style/Broken.qss")), "/* Quorvel style: Broken */\nQLabel { color: red; \n");
    for (const char* name : {"Dark.qss", "Light.qss", "Broken.qss"}) {
        SCOPED_TRACE(name);
        sheetWarnings.clear();
        const QtMessageHandler previous = qInstallMessageHandler(collectSheetWarnings);
        ASSERT_TRUE(ApplyStyle(*settings_, file(QStringLiteral("Style/")) + QString::fromLatin1(name)));
        QPushButton button(QStringLiteral("OK"));
        button.ensurePolished();
        // The previous handler is restored before the EXPECT, so gtest's own output is not
        // swallowed.
        qInstallMessageHandler(previous);
        EXPECT_EQ(sheetWarnings.isEmpty(), QByteArray(name) != "Broken.qss") << sheetWarnings.join(u'\n').toStdString();
    }
}

// The menu reads System, a separator, Dark, Light. Light at index 3 is checked because StyleName
// names its file.
TEST_F(Styles, MenuChecksTheStoredStyleAndApplies) {
    settings_->Ini().StyleName = file(QStringLiteral("Style/Light.qss"));
    QMenu menu;
    QStringList chosen;
    BuildStyleMenu(&menu, *settings_, [&](const QString& Fn) { chosen << Fn; });
    const QList<QAction*> items = menu.actions();
    ASSERT_EQ(items.size(), 4);
    EXPECT_EQ(items[0]->text(), QStringLiteral("System"));
    EXPECT_TRUE(items[1]->isSeparator());
    EXPECT_TRUE(items[3]->isChecked());
    EXPECT_FALSE(items[0]->isChecked());

    items[2]->trigger();
    EXPECT_EQ(chosen, QStringList{dark()});
    EXPECT_EQ(settings_->Ini().StyleName, dark());
    EXPECT_TRUE(items[2]->isChecked());

    // Light was deleted after the menu was built: choosing it keeps Dark, checked.
    QFile::remove(file(QStringLiteral("Style/Light.qss")));
    // Choosing a file that has disappeared keeps the stored Dark and moves the check mark back to
    // it, so the menu never shows a style that was not applied.
    items[3]->trigger();
    EXPECT_EQ(settings_->Ini().StyleName, dark());
    EXPECT_TRUE(items[2]->isChecked());
    EXPECT_FALSE(items[3]->isChecked());

    items[0]->trigger();
    EXPECT_TRUE(settings_->Ini().StyleName.isEmpty());
    EXPECT_TRUE(qApp->styleSheet().isEmpty());
}

// With the file present, the stored style applies silently. Once the file is gone, the sheet and
// StyleName are cleared, and a single event line names both the missing file and System. The menu
// then checks System.
TEST_F(Styles, StoredStyleWhoseFileIsGoneFallsBackToSystem) {
    settings_->Ini().StyleName = dark();
    ApplyStoredStyle(*settings_);
    EXPECT_FALSE(qApp->styleSheet().isEmpty());
    EXPECT_TRUE(events_.isEmpty());

    QFile::remove(dark());
    ApplyStoredStyle(*settings_);
    EXPECT_TRUE(qApp->styleSheet().isEmpty());
    EXPECT_TRUE(settings_->Ini().StyleName.isEmpty());
    ASSERT_EQ(events_.size(), 1);
    EXPECT_TRUE(events_[0].contains(QStringLiteral("Dark.qss")));
    EXPECT_TRUE(events_[0].contains(QStringLiteral("System")));

    QMenu menu;
    BuildStyleMenu(&menu, *settings_);
    EXPECT_TRUE(menu.actions()[0]->isChecked());
}

// The shipped translations stay complete: every section and key of one is in the other.
TEST(ShippedLanguages, GermanAndEnglishHaveTheSameKeys) {
    // The files are read from the source tree, not the temporary folder. Sections and keys are
    // compared case-folded, and the lambda also flags any key repeated within one file's section.
    const QString dir = QStringLiteral(QV_SOURCE_DIR "/Lang/");
    const TLanguageFile en(dir + QStringLiteral("En/logger.ini"));
    const TLanguageFile de(dir + QStringLiteral("De/logger.ini"));
    auto keys = [](const TLanguageFile& F, const QString& Section) {
        QSet<QString> out;
        for (const auto& [key, value] : F.Section(Section)) {
            EXPECT_FALSE(out.contains(key.toCaseFolded())) << "duplicate " << key.toStdString();
            out.insert(key.toCaseFolded());
        }
        return out;
    };
    QSet<QString> sections;
    for (const QString& s : en.SectionNames() + de.SectionNames()) sections.insert(s.toCaseFolded());
    for (const QString& s : {QStringLiteral("strings"), QStringLiteral("translationstrings"), QStringLiteral("main"),
                             QStringLiteral("scheduler"), QStringLiteral("about")})
        EXPECT_TRUE(sections.contains(s)) << s.toStdString();
    for (const QString& s : sections) {
        SCOPED_TRACE(s.toStdString());
        const QSet<QString> enKeys = keys(en, s), deKeys = keys(de, s);
        // A section found only in De gives an empty En set and fails here. Any De-only keys are
        // then reported by the loop that checks En against De.
        EXPECT_FALSE(enKeys.isEmpty());
        for (const QString& k : enKeys) EXPECT_TRUE(deKeys.contains(k)) << "De lacks " << k.toStdString();
        for (const QString& k : deKeys) EXPECT_TRUE(enKeys.contains(k)) << "En lacks " << k.toStdString();
    }
    // The export engine's messages, which the export window translates before it starts the worker.
    const QSet<QString> strings = keys(de, QStringLiteral("translationstrings"));
    // Each export text must be a key of De's TranslationStrings section, matched case-folded like
    // the keys above.
    for (const char* t : qv::exporting::kExportTexts)
        EXPECT_TRUE(strings.contains(QString::fromUtf8(t).toCaseFolded())) << "De lacks " << t;
    // Each shipped language needs a non-empty name file and three non-empty help pages.
    for (const char* code : {"En", "De"})
        for (const char* f : {"/name", "/help/index.html", "/help/quickstart.html", "/help/settings-window.html"})
            EXPECT_GT(QFileInfo(dir + QString::fromLatin1(code) + QString::fromLatin1(f)).size(), 0) << code << f;
}

}  // namespace
