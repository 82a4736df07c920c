// The settings window's "Web access" page and its user dialog: the page shows web.ini, OK writes
// what was changed (and only then), Cancel writes nothing, the warnings say before OK what keeps the
// server from starting, a web.ini that cannot be written keeps the window open and the old file, and
// the user dialog keeps nothing but the password's stored form.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <ostream>

#include "settings/qv_settings.h"
#include "settings/qv_web_settings.h"
#include "ui/frm_qvsettings.h"
#include "ui/frm_webuser.h"
#include "ui/nq_numberbox.h"
#include "web/web_auth.h"

namespace {

// Quick hashes: the page stores whatever stored form the dialog gives.
QByteArray quickHash(const char* Password) {
    // Uses the fewest iterations the hashing code allows, so each hash is quick to make. The page
    // stores whatever hash the dialog hands it, so the hash's strength is of no concern in these
    // tests.
    return qv::web::hashPassword(QString::fromUtf8(Password), qv::web::kMinPasswordIterations);
}

// Gives an empty array when the file cannot be opened, so a missing web.ini compares as empty
// instead of stopping the test.
QByteArray readAll(const QString& Name) {
    QFile f(Name);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Each test gets its own temporary folder. The settings, their data folder and web.ini all live
// inside it, so nothing outside the folder is read or written.
class WebPage : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp_.isValid());
        // Remembers both whether XDG_CONFIG_HOME was set and its value, so TearDown can restore it
        // or unset it again. Pointing it into the temporary folder keeps anything found through
        // that variable inside the test's folder.
        hadXdg_ = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
        savedXdg_ = qEnvironmentVariable("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", (tmp_.path() + QStringLiteral("/config")).toUtf8());
        // The data folder ends in a slash because later checks append "logger.xml" or "probe" to
        // DataDir() directly.
        settings_ = std::make_unique<TLoggerSettings>(
            TLoggerFolders{QString(), QStringLiteral("T1"), tmp_.path() + QStringLiteral("/data/")});
        // web.ini is written into the data folder, so the folder must exist before writeWebIni or
        // OK.
        QDir().mkpath(settings_->DataDir());
        settings_->Ini().SaveFolder = tmp_.path() + QStringLiteral("/rec/");
        webIni_ = WebSettingsFileName(settings_->DataDir());
    }
    void TearDown() override {
        // The window is destroyed first because it was built around a reference to *settings_ in
        // open().
        frm_.reset();
        settings_.reset();
        if (hadXdg_)
            qputenv("XDG_CONFIG_HOME", savedXdg_.toUtf8());
        else
            qunsetenv("XDG_CONFIG_HOME");
    }
    // Replaces web.ini with exactly Text and leaves it readable and writable by the owner only. A
    // failed ASSERT here returns from this helper only.
    void writeWebIni(const QByteArray& Text) {
        QFile f(webIni_);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(Text);
        f.close();
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
    // The window on screen with its web page showing; the user dialog answers with asked_.
    TfrmSettings& open() {
        // Assigning a new window destroys the previous one, so a reference returned by an earlier
        // open() must not be used after this.
        frm_ = std::make_unique<TfrmSettings>(*settings_);
        // These stubs stand in for the sound device list and the program path, so the window does
        // not depend on the machine it runs on.
        frm_->OutputDevices = [] { return QStringList{QStringLiteral("No sound")}; };
        frm_->ExecutablePath = QStringLiteral("/opt/quorvel/quorvel");
        // Only Critical messages are kept, so errors_ counts errors alone; warnings and
        // information shown by the window are dropped.
        frm_->ShowMessage = [this](QMessageBox::Icon Icon, const QString&, const QString& Text) {
            if (Icon == QMessageBox::Critical) errors_ << Text;
        };
        // Stands in for the user dialog. It records whom it was asked for, with "(new)" for an
        // empty Name, and records the names already taken. It then answers with the next queued
        // pair; an empty queue acts as Cancel. For an existing user the queued name is ignored and
        // Name is kept, so {QString(), hash} sets a new password for the selected user.
        frm_->AskWebUser = [this](QWidget*, const QStringList& Taken, const QString& Name, QString* NewName,
                                  QByteArray* Hash) {
            askedFor_ << (Name.isEmpty() ? QStringLiteral("(new)") : Name);
            taken_ = Taken;
            if (answers_.isEmpty()) return false;
            const auto [name, hash] = answers_.takeFirst();
            *NewName = Name.isEmpty() ? name : Name;
            *Hash = hash;
            return true;
        };
        frm_->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(frm_.get()));
        // Index 1 is the web page, as the first test checks through the objectName "tsWeb".
        frm_->PageControl1->setCurrentIndex(1);
        return *frm_;
    }
    static QStringList listed(const TfrmSettings& f) {
        QStringList out;
        for (int i = 0; i < f.lvWebUsers->count(); ++i) out << f.lvWebUsers->item(i)->text();
        return out;
    }
    // Asserts that exactly one item matches, so a duplicated or missing user stops the test here.
    static void select(TfrmSettings& f, const QString& Name) {
        const QList<QListWidgetItem*> items = f.lvWebUsers->findItems(Name, Qt::MatchExactly);
        ASSERT_EQ(items.size(), 1);
        f.lvWebUsers->setCurrentItem(items[0]);
    }

    QTemporaryDir tmp_;
    bool hadXdg_ = false;
    QString savedXdg_;
    std::unique_ptr<TLoggerSettings> settings_;
    QString webIni_;
    std::unique_ptr<TfrmSettings> frm_;
    QStringList errors_, askedFor_, taken_;
    // Consumed from the front, one pair for each dialog answered with OK.
    QList<QPair<QString, QByteArray>> answers_;
};

// What web.ini holds shows on the page; the page's edits reach web.ini on OK (with what the page does
// not know kept), and the window says the file was written.
TEST_F(WebPage, ShowsWebIniAndOkWritesTheChanges) {
    // The comment line, the unknown key language and the [other] section are there to show that
    // saving keeps what the page does not edit.
    const QByteArray anna = quickHash("anna's old");
    writeWebIni("; by hand\n[web]\nenabled=true\naddress=127.0.0.1\nport=8470\nlanguage=de\n[users]\nanna=" + anna +
                "\n[other]\nx=1\n");
    TfrmSettings& f = open();
    EXPECT_EQ(f.PageControl1->currentWidget()->objectName(), QStringLiteral("tsWeb"));
    EXPECT_TRUE(f.chWebEnabled->isChecked());
    EXPECT_EQ(f.edWebAddress->text(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(f.nbWebPort->ValueInt(), 8470);
    EXPECT_EQ(listed(f), QStringList{QStringLiteral("anna")});
    EXPECT_EQ(f.lbWebUrl->text(), QStringLiteral("http://127.0.0.1:8470/"));
    EXPECT_EQ(f.lbWebFile->text(), webIni_);
    // isVisibleTo(&f) checks the warning against the window itself, so the result does not depend
    // on whether the window is on screen.
    EXPECT_FALSE(f.lbWebWarning->isVisibleTo(&f)) << f.lbWebWarning->text().toStdString();
    EXPECT_FALSE(f.btWebRemoveUser->isEnabled()) << "nothing selected";

    f.edWebAddress->setText(QStringLiteral("0.0.0.0"));
    f.nbWebPort->SetValue(9001);
    f.edWebCertificate->setText(tmp_.path() + QStringLiteral("/web.crt"));
    f.edWebKey->setText(tmp_.path() + QStringLiteral("/web.key"));
    // The three answers are used in click order: ben for the first Add, anna's new hash for
    // Password, and carl for the second Add.
    const QByteArray ben = quickHash("ben's"), anna2 = quickHash("anna's new"), carl = quickHash("carl's");
    answers_ = {{QStringLiteral("ben"), ben}, {QString(), anna2}, {QStringLiteral("carl"), carl}};
    QTest::mouseClick(f.btWebAddUser, Qt::LeftButton);
    // Taken is captured at the last dialog shown, which is the first Add here, so only anna is in
    // it.
    EXPECT_EQ(taken_, QStringList{QStringLiteral("anna")}) << "a new user may not take anna's name";
    select(f, QStringLiteral("anna"));
    QTest::mouseClick(f.btWebPassword, Qt::LeftButton);
    QTest::mouseClick(f.btWebAddUser, Qt::LeftButton);
    select(f, QStringLiteral("carl"));
    // Removing a user asks no dialog, so askedFor_ still has exactly three entries.
    QTest::mouseClick(f.btWebRemoveUser, Qt::LeftButton);
    EXPECT_EQ(askedFor_, (QStringList{QStringLiteral("(new)"), QStringLiteral("anna"), QStringLiteral("(new)")}));
    EXPECT_EQ(listed(f), (QStringList{QStringLiteral("anna"), QStringLiteral("ben")}));
    // The scheme turns to https once both a certificate and a key are filled in.
    EXPECT_EQ(f.lbWebUrl->text(), QStringLiteral("https://0.0.0.0:9001/"));
    // The file still holds the old address until OK is clicked.
    EXPECT_EQ(readAll(webIni_).count("0.0.0.0"), 0) << "nothing is written before OK";

    QTest::mouseClick(f.Button1, Qt::LeftButton);
    EXPECT_EQ(f.result(), QDialog::Accepted);
    EXPECT_TRUE(f.WebChanged);
    EXPECT_TRUE(errors_.isEmpty()) << errors_.join(u'\n').toStdString();
    const TWebSettings s = ReadWebSettings(webIni_);
    EXPECT_TRUE(s.Enabled);
    EXPECT_EQ(s.Address, QStringLiteral("0.0.0.0"));
    EXPECT_EQ(s.Port, 9001);
    EXPECT_EQ(s.TlsCertificate, tmp_.path() + QStringLiteral("/web.crt"));
    EXPECT_EQ(s.TlsKey, tmp_.path() + QStringLiteral("/web.key"));
    // The users come back in list order, anna before ben, with anna carrying the new hash rather
    // than the old one.
    EXPECT_EQ(s.Users,
              (QList<QPair<QString, QByteArray>>{{QStringLiteral("anna"), anna2}, {QStringLiteral("ben"), ben}}));
    EXPECT_TRUE(qv::web::verifyPassword(QStringLiteral("anna's new"), s.Users[0].second));
    const QByteArray text = readAll(webIni_);
    for (const char* kept : {"; by hand", "language=de", "[other]", "x=1"}) EXPECT_TRUE(text.contains(kept)) << kept;
    // After OK, web.ini must not be readable by the group or by others.
    EXPECT_EQ(QFile(webIni_).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), 0);
}

// Cancel writes nothing, and OK without a change to the page leaves web.ini alone (the server is
// then not restarted either).
TEST_F(WebPage, CancelOrNoChangeWritesNothing) {
    // Written with spaces and "yes", so leaving the file untouched also keeps a form the page
    // would write differently.
    writeWebIni("[web]\nenabled = yes\n");
    const QByteArray before = readAll(webIni_);
    TfrmSettings& f = open();
    f.chWebEnabled->setChecked(false);
    QTest::mouseClick(f.Button2, Qt::LeftButton);
    EXPECT_EQ(readAll(webIni_), before);
    EXPECT_FALSE(f.WebChanged);

    // This open() destroys f's window, so only g is used from here on.
    TfrmSettings& g = open();
    g.edWebAddress->setText(QStringLiteral("::1"));
    // WebChanged compares values, not edits: an address typed and then put back counts as no
    // change.
    g.edWebAddress->setText(QStringLiteral("127.0.0.1"));  // back to what it was
    QTest::mouseClick(g.Button1, Qt::LeftButton);
    EXPECT_EQ(g.result(), QDialog::Accepted);
    EXPECT_FALSE(g.WebChanged);
    EXPECT_EQ(readAll(webIni_), before);
    // OK still stores the other settings even when web.ini is left alone.
    EXPECT_TRUE(QFile::exists(settings_->DataDir() + QStringLiteral("logger.xml"))) << "the rest is stored";
}

struct WarningCase {
    const char* name;
    bool enabled;
    const char* address;
    bool user;
    const char* certificate;
    const char* key;
    // "(switched off)" when the server is off, and empty when the address is not numeric.
    const char* url;      // what the page says the pages' address is
    const char* warning;  // a part of the warning, "" for none
};

// Makes gtest print only the case's name in failure messages instead of the struct's bytes.
void PrintTo(const WarningCase& c, std::ostream* os) { *os << c.name; }

class WebPageWarning : public WebPage, public ::testing::WithParamInterface<WarningCase> {};

TEST_P(WebPageWarning, SaysWhatKeepsTheServerFromStarting) {
    const WarningCase& c = GetParam();
    TfrmSettings& f = open();
    // No web.ini was written in this fixture, so the page starts from its defaults.
    EXPECT_FALSE(f.chWebEnabled->isChecked()) << "off without web.ini";
    EXPECT_EQ(f.edWebAddress->text(), QStringLiteral("127.0.0.1")) << "loop-back by default";
    if (c.user) {
        answers_ = {{QStringLiteral("anna"), quickHash("x")}};
        QTest::mouseClick(f.btWebAddUser, Qt::LeftButton);
    }
    f.chWebEnabled->setChecked(c.enabled);
    f.edWebAddress->setText(QString::fromLatin1(c.address));
    f.edWebCertificate->setText(QString::fromLatin1(c.certificate));
    f.edWebKey->setText(QString::fromLatin1(c.key));
    EXPECT_EQ(f.lbWebUrl->text(), QString::fromLatin1(c.url));
    // An empty warning means the warning label must stay hidden.
    if (*c.warning) {
        EXPECT_TRUE(f.lbWebWarning->isVisibleTo(&f));
        EXPECT_TRUE(f.lbWebWarning->text().contains(QLatin1String(c.warning))) << f.lbWebWarning->text().toStdString();
    } else {
        EXPECT_FALSE(f.lbWebWarning->isVisibleTo(&f)) << f.lbWebWarning->text().toStdString();
    }
}

// The cases show that a reachable address warns only when there are no users, that a single TLS
// file always warns, and that a switched-off server warns about nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, WebPageWarning,
    ::testing::Values(WarningCase{"LoopbackWithoutUsers", true, "127.0.0.1", false, "", "", "http://127.0.0.1:8470/",
                                  ""},
                      WarningCase{"Ipv6LoopbackWithoutUsers", true, "::1", false, "", "", "http://[::1]:8470/", ""},
                      WarningCase{"ReachableWithoutUsers", true, "0.0.0.0", false, "", "", "http://0.0.0.0:8470/",
                                  "Other computers can reach 0.0.0.0, and there is no user"},
                      WarningCase{"ReachableWithAUser", true, "192.0.2.1", true, "", "", "http://192.0.2.1:8470/", ""},
                      WarningCase{"CertificateWithoutKey", true, "127.0.0.1", false, "/etc/web.crt", "",
                                  "http://127.0.0.1:8470/", "HTTPS needs both"},
                      WarningCase{"KeyWithoutCertificate", true, "127.0.0.1", false, "", "/etc/web.key",
                                  "http://127.0.0.1:8470/", "HTTPS needs both"},
                      WarningCase{"BothTlsFiles", true, "127.0.0.1", false, "/etc/web.crt", "/etc/web.key",
                                  "https://127.0.0.1:8470/", ""},
                      WarningCase{"NameInsteadOfAddress", true, "localhost", false, "", "", "", "numeric"},
                      WarningCase{"OffSaysNothing", false, "0.0.0.0", false, "/etc/web.crt", "", "(switched off)", ""}),
    [](const auto& Info) { return std::string(Info.param.name); });

// Takes away, on this thread only and until it goes, the capabilities with which root writes where
// the permissions say no (the tests run as root in CI; another user has none to lose).
class NoOverride {
public:
    // If reading the capabilities fails, nothing is dropped and the destructor restores nothing.
    // Version 3 uses two data structures; these three capabilities are numbered below 32, so they
    // sit in the first one.
    NoOverride() {
        if (::syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct less[2] = {saved_[0], saved_[1]};
        // Only the effective set is cleared. The permitted set stays, which is what lets the
        // destructor put the saved capabilities back.
        less[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER));
        dropped_ = ::syscall(SYS_capset, &header_, less) == 0;
    }
    ~NoOverride() {
        if (dropped_) ::syscall(SYS_capset, &header_, saved_);
    }
    // Not copyable, so the saved capabilities are restored exactly once.
    NoOverride(const NoOverride&) = delete;
    NoOverride& operator=(const NoOverride&) = delete;

private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool dropped_ = false;
};

// web.ini that cannot be written: the error is shown, the window stays open with the page as edited,
// web.ini and the other settings stay as they were.
TEST_F(WebPage, AFailedWriteIsShownAndKeepsTheWindowAndTheOldFile) {
    writeWebIni("[web]\nenabled=true\n");
    const QByteArray before = readAll(webIni_);
    TfrmSettings& f = open();
    f.edWebAddress->setText(QStringLiteral("::1"));
    // Owner read and search only: with no write permission on the folder, nothing can be created
    // or replaced in it.
    QFile(settings_->DataDir()).setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    {
        NoOverride noOverride;
        // Stops the test if the folder is still writable, for example when the capabilities could
        // not be dropped, instead of passing without having exercised a failed write.
        ASSERT_FALSE(QFile(settings_->DataDir() + QStringLiteral("probe")).open(QIODevice::WriteOnly))
            << "the data folder is writable to this test";
        // OK is clicked while the capabilities are dropped; they come back when this block ends.
        QTest::mouseClick(f.Button1, Qt::LeftButton);
    }
    // Write permission is restored before any ASSERT can return, so the temporary folder can still
    // be removed.
    QFile(settings_->DataDir())
        .setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    ASSERT_EQ(errors_.size(), 1);
    EXPECT_TRUE(errors_[0].contains(QStringLiteral("The web access settings could not be saved.")))
        << errors_[0].toStdString();
    EXPECT_TRUE(errors_[0].contains(webIni_)) << errors_[0].toStdString();
    EXPECT_TRUE(f.isVisible()) << "the window stays open";
    EXPECT_FALSE(f.WebChanged);
    EXPECT_EQ(f.edWebAddress->text(), QStringLiteral("::1"));
    EXPECT_EQ(readAll(webIni_), before);
    // A failed web.ini write also stops the other settings from being stored.
    EXPECT_FALSE(QFile::exists(settings_->DataDir() + QStringLiteral("logger.xml"))) << "nothing else was stored";

    // With the folder writable again, OK goes through.
    QTest::mouseClick(f.Button1, Qt::LeftButton);
    // The same window, still open, saves on a second OK.
    EXPECT_EQ(f.result(), QDialog::Accepted);
    EXPECT_TRUE(f.WebChanged);
    EXPECT_EQ(ReadWebSettings(webIni_).Address, QStringLiteral("::1"));
}

// --- The user dialog --------------------------------------------------------------------------

struct UserCase {
    const char* name;
    // A non-empty fixedName means editing an existing user, whose name field must be read-only.
    const char* fixedName;  // "" for a new user
    const char* typedName;
    const char* password;
    const char* again;
    bool accepted;
    const char* problem;  // a part of the line shown when not accepted
};

void PrintTo(const UserCase& c, std::ostream* os) { *os << c.name; }

class WebUserDialog : public ::testing::TestWithParam<UserCase> {};

TEST_P(WebUserDialog, KeepsOnlyTheHashOfTheSamePasswordTwice) {
    const UserCase& c = GetParam();
    // The dialog needs only settings, not the page fixture, so a plain TLoggerSettings on the
    // system temporary folder is enough.
    const TLoggerSettings settings(TLoggerFolders{QString(), QString(), QDir::tempPath() + QLatin1Char('/')});
    // anna is the only name taken, which the NameTaken case relies on.
    TfrmWebUser d(settings, {QStringLiteral("anna")}, QString::fromLatin1(c.fixedName));
    d.show();
    EXPECT_EQ(d.edWebPassword->echoMode(), QLineEdit::Password);
    EXPECT_EQ(d.edWebPassword2->echoMode(), QLineEdit::Password);
    if (*c.fixedName) {
        EXPECT_TRUE(d.edWebUserName->isReadOnly());
        EXPECT_EQ(d.edWebUserName->text(), QString::fromLatin1(c.fixedName));
    } else {
        d.edWebUserName->setText(QString::fromLatin1(c.typedName));
    }
    d.edWebPassword->insert(QString::fromUtf8(c.password));
    d.edWebPassword2->insert(QString::fromUtf8(c.again));
    QTest::mouseClick(d.Button1, Qt::LeftButton);
    EXPECT_EQ(d.result() == QDialog::Accepted, c.accepted);
    if (c.accepted) {
        EXPECT_EQ(d.Name(), QString::fromLatin1(*c.fixedName ? c.fixedName : c.typedName));
        EXPECT_TRUE(qv::web::isPasswordHash(d.Hash()));
        EXPECT_TRUE(qv::web::verifyPassword(QString::fromUtf8(c.password), d.Hash()));
        // The stored form must not contain the password as typed.
        EXPECT_FALSE(d.Hash().contains(QByteArray(c.password)));
        // After acceptance both password fields are emptied, so the typed password does not stay
        // in the dialog.
        EXPECT_TRUE(d.edWebPassword->text().isEmpty() && d.edWebPassword2->text().isEmpty());
    } else {
        EXPECT_TRUE(d.Hash().isEmpty());
        EXPECT_TRUE(d.lbWebUserProblem->isVisibleTo(&d));
        EXPECT_TRUE(d.lbWebUserProblem->text().contains(QLatin1String(c.problem)))
            << d.lbWebUserProblem->text().toStdString();
    }
}

// Names with dots and @ are accepted, while a blank or an empty name is refused. The non-ASCII
// password goes through fromUtf8 both when typed and when verified.
INSTANTIATE_TEST_SUITE_P(Cases, WebUserDialog,
                         ::testing::Values(UserCase{"NewUser", "", "ben.k@studio", "s3cret wörd", "s3cret wörd", true,
                                                    ""},
                                           UserCase{"NewPasswordOfAnna", "anna", "", "n3w", "n3w", true, ""},
                                           UserCase{"PasswordsDiffer", "", "ben", "one", "two", false, "differ"},
                                           UserCase{"EmptyPassword", "", "ben", "", "", false, "password"},
                                           UserCase{"NameTaken", "", "anna", "x", "x", false, "already"},
                                           UserCase{"NameWithABlank", "", "ben k", "x", "x", false, "1 to 64"},
                                           UserCase{"NoName", "", "", "x", "x", false, "1 to 64"}),
                         [](const auto& Info) { return std::string(Info.param.name); });

}  // namespace
