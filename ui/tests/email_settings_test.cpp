// The e-mail settings window: the service cards, every field between the settings and the
// window, OK and Cancel, the test mail over a real SMTP server and the web mail service (success,
// refusals, a window closed while the send hangs), the address prompt, and every text fitting its
// place in English and German.
#include <gtest/gtest.h>

#include <QApplication>
#include <QHelpEvent>
#include <QPointer>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QToolTip>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "alerts/nq_email.h"
#include "mail_servers.h"
#include "settings/qv_settings.h"
#include "support/nq_utils.h"
#include "testsupport/qv_require.h"
#include "ui/frm_emailsettings.h"
#include "ui/frm_myinputquery.h"
#include "ui/qv_translate.h"

namespace {

using namespace qv::alerts::testing;

QString S(const char* Text) { return QString::fromUtf8(Text); }

const QString kLangDir = S(QV_SOURCE_DIR "/Lang/");

// The system settings file of a station that never set up the web mail service.
const QString kSystemIni = S("/home/station/.config/Brindlework/system.ini");

// Each test gets its own settings with no language file (the designed texts) and system settings
// with a web mail service address (both transports on offer).
class EmailSettingsScope : public ::testing::Test {
protected:
    void SetUp() override { WithMailService(); }

    void WithMailService() { settings_.SetSystem({.MailServiceUrl = "https://mail.test.invalid"}); }
    void WithoutMailService() { settings_.SetSystem({.IniPath = kSystemIni.toStdString()}); }

    TLoggerSettings settings_{TLoggerFolders{}};
    TLoggerIni& ini_ = settings_.Ini();
};

// Settings that differ from the defaults in every field the window shows.
TLoggerIni NonDefaultSettings() {
    TLoggerIni ini{QString()};
    ini.EmailService = esSMTP;
    ini.EmailTo = S("desk@test.invalid");
    ini.EmailFromName = S("Studio Nord");
    ini.EmailSubj = S("Stille auf Sendung");
    ini.EmailServiceKey = S("key-123");
    ini.SMTPServer = S("mail.test.invalid");
    ini.SMTPUsername = S("logger");
    ini.SMTPPort = 2525;
    ini.EmailFrom = S("station@test.invalid");
    ini.SMTPPassword = S("geheim");
    ini.SMTPTLS = false;
    return ini;
}

// Runs Action on the e-mail settings window once the modal loop of ShowEmailSettings runs.
void WhenShown(std::function<void(TfrmEmailSettings&)> Action) {
    QTimer::singleShot(0, [Action] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* frm = qobject_cast<TfrmEmailSettings*>(w); frm && frm->isVisible()) return Action(*frm);
        ADD_FAILURE() << "the e-mail settings window is not shown";
    });
}

// ---- the window and its settings ---------------------------------------------------------------

using EmailSettingsWindow = EmailSettingsScope;

TEST_F(EmailSettingsWindow, ServiceChoiceSwitchesTheCards) {
    struct Case {
        TEmailServiceType stored;
        QWidget* TfrmEmailSettings::*card;
        QRadioButton* TfrmEmailSettings::*other;
        QWidget* TfrmEmailSettings::*otherCard;
    };
    const Case cases[] = {
        {esZelm, &TfrmEmailSettings::cService, &TfrmEmailSettings::rbEmailSmtp, &TfrmEmailSettings::cSmtp},
        {esSMTP, &TfrmEmailSettings::cSmtp, &TfrmEmailSettings::rbEmailZelm, &TfrmEmailSettings::cService},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        TfrmEmailSettings frm(settings_);
        TLoggerIni ini{QString()};
        ini.EmailService = c.stored;
        frm.LoadSettings(ini);
        frm.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&frm));
        EXPECT_EQ(frm.CardPanel1->currentWidget(), frm.*c.card);
        EXPECT_EQ(frm.rbEmailZelm->isChecked(), c.stored == esZelm);
        EXPECT_EQ(frm.rbEmailSmtp->isChecked(), c.stored == esSMTP);
        EXPECT_TRUE(frm.rbEmailZelm->isEnabled());
        EXPECT_TRUE(frm.rbEmailZelm->toolTip().isEmpty());

        QTest::mouseClick(frm.*c.other, Qt::LeftButton, {}, QPoint(8, (frm.*c.other)->height() / 2));
        EXPECT_EQ(frm.CardPanel1->currentWidget(), frm.*c.otherCard);
        EXPECT_NE(frm.Service(), c.stored);
        TLoggerIni stored{QString()};
        frm.StoreSettings(stored);
        EXPECT_EQ(stored.EmailService, frm.Service());
    }
}

// Without the web mail service's address the window offers SMTP only: the service's choice is
// disabled and its tooltip (shown also on the disabled button) says how to set it up; a stored
// esZelm is shown as SMTP to be filled in. Cancel leaves the stored value as it is, OK stores SMTP.
TEST_F(EmailSettingsWindow, WithoutTheServiceAddressOnlySmtpIsOffered) {
    WithoutMailService();
    TfrmEmailSettings fresh(settings_);
    EXPECT_TRUE(fresh.rbEmailSmtp->isChecked()) << "a new window starts on what can send";

    struct Case {
        const char* how;
        bool ok;
        TEmailServiceType stored;
    };
    for (const Case c : {Case{"Cancel", false, esZelm}, Case{"OK", true, esSMTP}}) {
        SCOPED_TRACE(c.how);
        ini_ = TLoggerIni();
        ini_.EmailService = esZelm;
        ini_.EmailServiceKey = S("key-123");
        bool shown = false;
        WhenShown([&](TfrmEmailSettings& f) {
            shown = true;
            EXPECT_FALSE(f.rbEmailZelm->isEnabled());
            EXPECT_TRUE(f.rbEmailSmtp->isEnabled());
            EXPECT_TRUE(f.rbEmailSmtp->isChecked());
            EXPECT_EQ(f.Service(), esSMTP);
            EXPECT_EQ(f.CardPanel1->currentWidget(), f.cSmtp);
            const QString hint = f.rbEmailZelm->toolTip();
            for (const char* part : {"MailServiceURL", "[System]", "start Quorvel again"})
                EXPECT_TRUE(hint.contains(S(part))) << hint.toStdString();
            EXPECT_TRUE(hint.contains(kSystemIni)) << hint.toStdString();

            // A click on the disabled choice changes nothing; a pointer resting on it shows the hint.
            const QPoint on(8, f.rbEmailZelm->height() / 2);
            QTest::mouseClick(f.rbEmailZelm, Qt::LeftButton, {}, on);
            EXPECT_EQ(f.Service(), esSMTP);
            QHelpEvent help(QEvent::ToolTip, on, f.rbEmailZelm->mapToGlobal(on));
            QApplication::sendEvent(f.rbEmailZelm, &help);
            EXPECT_TRUE(QToolTip::isVisible());
            EXPECT_EQ(QToolTip::text(), hint);
            QToolTip::hideText();
            // The key stays as it was stored, for the day the service has its address.
            EXPECT_EQ(f.edEmailKey->text(), S("key-123"));
            QTest::mouseClick(c.ok ? f.Button1 : f.Button2, Qt::LeftButton);
        });
        EXPECT_EQ(ShowEmailSettings(nullptr, settings_), c.ok);
        EXPECT_TRUE(shown);
        EXPECT_EQ(ini_.EmailService, c.stored);
        EXPECT_EQ(ini_.EmailServiceKey, S("key-123"));
    }
}

// Each field: what the window shows for the setting, and what OK stores after the user edits it.
TEST_F(EmailSettingsWindow, EveryFieldLoadsAndStores) {
    struct Field {
        const char* name;
        std::function<QString(const TLoggerIni&)> setting;
        std::function<QString(const TfrmEmailSettings&)> shown;
        std::function<void(TfrmEmailSettings&)> edit;
    };
    auto number = [](int v) { return QString::number(v); };
    auto flag = [](bool v) { return v ? S("true") : S("false"); };
    const std::vector<Field> fields = {
        {"EmailFromName", [](const TLoggerIni& i) { return i.EmailFromName; },
         [](const TfrmEmailSettings& f) { return f.edFromName->text(); },
         [](TfrmEmailSettings& f) { f.edFromName->setText(S("Radio Süd")); }},
        {"EmailSubj", [](const TLoggerIni& i) { return i.EmailSubj; },
         [](const TfrmEmailSettings& f) { return f.edSubject->text(); },
         [](TfrmEmailSettings& f) { f.edSubject->setText(S("Silence & more")); }},
        {"EmailService", [&](const TLoggerIni& i) { return number(i.EmailService); },
         [&](const TfrmEmailSettings& f) { return number(f.rbEmailZelm->isChecked() ? esZelm : esSMTP); },
         [](TfrmEmailSettings& f) { f.rbEmailZelm->setChecked(true); }},
        {"EmailServiceKey", [](const TLoggerIni& i) { return i.EmailServiceKey; },
         [](const TfrmEmailSettings& f) { return f.edEmailKey->text(); },
         [](TfrmEmailSettings& f) { f.edEmailKey->setText(S("other-key")); }},
        {"SMTPServer", [](const TLoggerIni& i) { return i.SMTPServer; },
         [](const TfrmEmailSettings& f) { return f.edServer->text(); },
         [](TfrmEmailSettings& f) { f.edServer->setText(S("10.0.0.1")); }},
        {"SMTPUsername", [](const TLoggerIni& i) { return i.SMTPUsername; },
         [](const TfrmEmailSettings& f) { return f.edUsername->text(); },
         [](TfrmEmailSettings& f) { f.edUsername->setText(S("nacht")); }},
        {"SMTPPort", [&](const TLoggerIni& i) { return number(i.SMTPPort); },
         [&](const TfrmEmailSettings& f) { return number(f.nbPort->value()); },
         [](TfrmEmailSettings& f) { f.nbPort->setValue(587); }},
        {"EmailFrom", [](const TLoggerIni& i) { return i.EmailFrom; },
         [](const TfrmEmailSettings& f) { return f.edFromEmail->text(); },
         [](TfrmEmailSettings& f) { f.edFromEmail->setText(S("night@test.invalid")); }},
        {"SMTPPassword", [](const TLoggerIni& i) { return i.SMTPPassword; },
         [](const TfrmEmailSettings& f) { return f.edPassword->text(); },
         [](TfrmEmailSettings& f) { f.edPassword->setText(S("p@ss wört")); }},
        {"SMTPTLS", [&](const TLoggerIni& i) { return flag(i.SMTPTLS); },
         [&](const TfrmEmailSettings& f) { return flag(f.chUseTLS->isChecked()); },
         [](TfrmEmailSettings& f) { f.chUseTLS->setChecked(true); }},
    };

    const TLoggerIni before = NonDefaultSettings();
    const TLoggerIni defaults{QString()};
    TfrmEmailSettings frm(settings_);
    frm.LoadSettings(before);
    for (const Field& f : fields) {
        SCOPED_TRACE(f.name);
        EXPECT_NE(f.setting(before), f.setting(defaults)) << "the case proves nothing";
        EXPECT_EQ(f.shown(frm), f.setting(before));
        f.edit(frm);
    }
    EXPECT_EQ(frm.edPassword->echoMode(), QLineEdit::Password);

    TLoggerIni after = before;
    frm.StoreSettings(after);
    for (const Field& f : fields) {
        SCOPED_TRACE(f.name);
        EXPECT_NE(f.setting(after), f.setting(before));
        EXPECT_EQ(f.setting(after), f.shown(frm));
    }
    // The recipients belong to the settings window: the store leaves them.
    EXPECT_EQ(after.EmailTo, before.EmailTo);
}

TEST_F(EmailSettingsWindow, PortBoxTakesOnlyPortNumbers) {
    struct Case {
        int stored, shown;
    };
    for (const Case c : {Case{1, 1}, Case{465, 465}, Case{65535, 65535}, Case{65536, 65535}, Case{0, 1}}) {
        TfrmEmailSettings frm(settings_);
        TLoggerIni ini{QString()};
        ini.SMTPPort = c.stored;
        frm.LoadSettings(ini);
        EXPECT_EQ(frm.nbPort->value(), c.shown) << c.stored;
    }
    // A new window starts with the defaults of the settings.
    TfrmEmailSettings fresh(settings_);
    EXPECT_EQ(fresh.nbPort->value(), 465);
    EXPECT_TRUE(fresh.chUseTLS->isChecked());
    EXPECT_TRUE(fresh.rbEmailZelm->isChecked());
}

// OK stores the edits into the stored settings; Cancel, Escape and the close box leave it as it was.
TEST_F(EmailSettingsWindow, OkStoresAndEveryOtherWayOutStoresNothing) {
    struct Case {
        const char* how;
        std::function<void(TfrmEmailSettings&)> close;
        bool stored;
    };
    const Case cases[] = {
        {"OK", [](TfrmEmailSettings& f) { QTest::mouseClick(f.Button1, Qt::LeftButton); }, true},
        {"Return", [](TfrmEmailSettings& f) { QTest::keyClick(f.edSubject, Qt::Key_Return); }, true},
        {"Cancel", [](TfrmEmailSettings& f) { QTest::mouseClick(f.Button2, Qt::LeftButton); }, false},
        {"Escape", [](TfrmEmailSettings& f) { QTest::keyClick(f.edSubject, Qt::Key_Escape); }, false},
        {"close box", [](TfrmEmailSettings& f) { f.close(); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        ini_ = NonDefaultSettings();
        const TLoggerIni before = ini_;
        WhenShown([&](TfrmEmailSettings& f) {
            EXPECT_EQ(f.EmailTo, S("someone@test.invalid"));
            f.edSubject->setText(S("Edited"));
            f.rbEmailZelm->setChecked(true);
            f.nbPort->setValue(25);
            c.close(f);
        });
        EXPECT_EQ(ShowEmailSettings(nullptr, settings_, S("someone@test.invalid")), c.stored);
        if (c.stored) {
            EXPECT_EQ(ini_.EmailSubj, S("Edited"));
            EXPECT_EQ(ini_.EmailService, esZelm);
            EXPECT_EQ(ini_.SMTPPort, 25);
            EXPECT_EQ(ini_.SMTPServer, before.SMTPServer);
        } else {
            EXPECT_TRUE(ini_ == before);
        }
    }
}

// ---- the address prompt --------------------------------------------------------------------------

TEST(InputQuery, OkGivesTheEditedTextAndCancelKeepsTheValue) {
    const TLoggerSettings settings{TLoggerFolders{}};
    struct Case {
        const char* how;
        std::function<void(TRenameFrm&)> close;
        bool result;
        const char* value;
    };
    const Case cases[] = {
        {"OK", [](TRenameFrm& f) { QTest::mouseClick(f.btOK, Qt::LeftButton); }, true, "b@test.invalid"},
        {"Return", [](TRenameFrm& f) { QTest::keyClick(f.edString, Qt::Key_Return); }, true, "b@test.invalid"},
        {"Cancel", [](TRenameFrm& f) { QTest::mouseClick(f.Button7, Qt::LeftButton); }, false, "a@test.invalid"},
        {"Escape", [](TRenameFrm& f) { QTest::keyClick(f.edString, Qt::Key_Escape); }, false, "a@test.invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        QString value = S("a@test.invalid");
        QTimer::singleShot(0, [&] {
            auto* frm = qobject_cast<TRenameFrm*>(QApplication::activeModalWidget());
            if (!frm) return ADD_FAILURE() << "no prompt";
            EXPECT_EQ(frm->windowTitle(), S("Test Email"));
            EXPECT_EQ(frm->lbPrompt->text(), S("Email:"));
            EXPECT_EQ(frm->edString->text(), S("a@test.invalid"));
            // Only the width can change.
            EXPECT_EQ(frm->minimumHeight(), frm->maximumHeight());
            EXPECT_GT(frm->maximumWidth(), frm->minimumWidth());
            frm->edString->setText(S("b@test.invalid"));
            c.close(*frm);
        });
        EXPECT_EQ(InputQueryDlg(settings, S("Test Email"), S("Email:"), value), c.result);
        EXPECT_EQ(value, S(c.value));
    }
}

// ---- texts in both languages --------------------------------------------------------------------

// Every caption of both windows is shown whole, in English and in German, on both cards, and the
// hint of a service choice that cannot be used is in the window's language. With
// QV_SCREENSHOT_DIR set the windows are also saved there as email_<lang>_<card>.png (the one with
// the hint showing as email_<lang>_no_service.png).
TEST_F(EmailSettingsWindow, EveryTextFitsInBothLanguages) {
    const QString shots = qEnvironmentVariable("QV_SCREENSHOT_DIR");
    for (const char* lang : {"En", "De"}) {
        const QString file = kLangDir + S(lang) + S("/logger.ini");
        for (TEmailServiceType service : {esZelm, esSMTP}) {
            SCOPED_TRACE(std::string(lang) + (service == esZelm ? " service" : " SMTP"));
            TfrmEmailSettings frm(settings_);
            TranslateForm(&frm, file, S("Email"));
            TLoggerIni ini{QString()};
            ini.EmailService = service;
            frm.LoadSettings(ini);
            frm.show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&frm));
            if (std::string(lang) == "De") {
                EXPECT_EQ(frm.windowTitle(), S("E-Mail-Einstellungen"));
                EXPECT_EQ(frm.Button2->text(), S("Abbrechen"));
            }
            for (QWidget* w : frm.CardPanel1->currentWidget()->findChildren<QWidget*>() +
                                  QList<QWidget*>{frm.lbEmailFrom, frm.lbSubject, frm.rbEmailZelm, frm.rbEmailSmtp,
                                                  frm.Button5, frm.Button1, frm.Button2}) {
                if (!qobject_cast<QLabel*>(w) && !qobject_cast<QAbstractButton*>(w)) continue;
                const auto* label = qobject_cast<QLabel*>(w);
                const QSize need =
                    label && label->wordWrap() ? QSize(0, label->heightForWidth(label->width())) : w->sizeHint();
                EXPECT_GE(w->width(), need.width()) << w->objectName().toStdString();
                EXPECT_GE(w->height(), need.height()) << w->objectName().toStdString();
            }
            if (!shots.isEmpty())
                frm.grab().save(shots + S("/email_") + S(lang) + (service == esZelm ? S("_service") : S("_smtp")) +
                                S(".png"));
        }

        // The hint of the disabled service choice, in the language of the file, shown as the user
        // sees it.
        {
            WithoutMailService();
            settings_.SetLanguageFile(file);
            TfrmEmailSettings frm(settings_);
            TranslateForm(&frm, file, S("Email"));
            frm.LoadSettings(TLoggerIni());
            frm.show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&frm));
            const QString hint = frm.rbEmailZelm->toolTip();
            EXPECT_TRUE(hint.contains(S("MailServiceURL")) && hint.contains(kSystemIni)) << hint.toStdString();
            EXPECT_EQ(hint.contains(S("Abschnitt")), std::string(lang) == "De") << hint.toStdString();
            const QPoint on(8, frm.rbEmailZelm->height() / 2);
            QHelpEvent help(QEvent::ToolTip, on, frm.rbEmailZelm->mapToGlobal(on));
            QApplication::sendEvent(frm.rbEmailZelm, &help);
            EXPECT_TRUE(QToolTip::isVisible());
            if (!shots.isEmpty()) {
                QTest::qWait(300);  // the tip's window drawn
                QRect area = frm.frameGeometry();
                for (QWidget* w : QApplication::topLevelWidgets())
                    if (w->isVisible() && w->inherits("QTipLabel")) area |= w->frameGeometry();
                frm.screen()
                    ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
                    .save(shots + S("/email_") + S(lang) + S("_no_service.png"));
            }
            QToolTip::hideText();
            WithMailService();
        }

        TRenameFrm prompt(settings_);
        settings_.SetLanguageFile(file);  // the prompt translates itself when shown
        prompt.Prepare(S("Test Email"), S("Email:"), S("a@test.invalid"));
        prompt.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&prompt));
        if (std::string(lang) == "De") {
            EXPECT_EQ(prompt.Button7->text(), S("Abbrechen"));
        }
        for (QPushButton* b : {prompt.btOK, prompt.Button7}) EXPECT_GE(b->width(), b->sizeHint().width());
        if (!shots.isEmpty()) prompt.grab().save(shots + S("/email_") + S(lang) + S("_prompt.png"));
    }
}

// ---- the test mail -------------------------------------------------------------------------------

struct Box {
    QString text, caption;
    int flags;
};

// The message boxes are caught; the window is filled for the test's server.
class TestMailFixture : public EmailSettingsScope {
protected:
    void SetUp() override {
        EmailSettingsScope::SetUp();
        SetMessageBoxHandler([this](const QString& Text, const QString& Caption, int Flags) {
            boxes_.push_back({Text, Caption, Flags});
            return IDOK;
        });
    }
    void TearDown() override {
        SetMessageBoxHandler({});
        EmailSettingsScope::TearDown();
    }
    void Trust(const std::string& ServiceUrl = {}) {
        settings_.SetSystem({.MailServiceUrl = ServiceUrl, .MailCAFile = cert_.cert().string()});
    }
    void Open(TEmailServiceType Service, int Port) {
        TLoggerIni ini{QString()};
        ini.EmailService = Service;
        ini.SMTPServer = S("127.0.0.1");
        ini.SMTPPort = Port;
        ini.SMTPUsername = S("logger");
        ini.SMTPPassword = S("secret");
        ini.EmailFrom = S("station@test.invalid");
        ini.EmailFromName = S("Quorvel");
        ini.EmailServiceKey = S("k1");
        frm_ = std::make_unique<TfrmEmailSettings>(settings_);
        frm_->EmailTo = S("desk@test.invalid");
        frm_->LoadSettings(ini);
        frm_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(frm_.get()));
    }
    // Clicks Test and answers the address prompt: with Recipients and Return, or Cancel when empty.
    void RunTest(const std::optional<QString>& Recipients) {
        QTest::mouseClick(frm_->Button5, Qt::LeftButton);
        TRenameFrm* prompt = frm_->findChild<TRenameFrm*>();
        ASSERT_NE(prompt, nullptr);
        ASSERT_TRUE(prompt->isVisible());
        EXPECT_EQ(prompt->windowTitle(), S("Test Email"));
        EXPECT_EQ(prompt->edString->text(), frm_->EmailTo);
        if (Recipients) {
            prompt->edString->setText(*Recipients);
            QTest::keyClick(prompt->edString, Qt::Key_Return);
        } else {
            QTest::mouseClick(prompt->Button7, Qt::LeftButton);
        }
    }
    bool WaitForBox() {
        return QTest::qWaitFor([this] { return !boxes_.empty(); }, 40000);
    }

    TestCertificate cert_;
    std::unique_ptr<TfrmEmailSettings> frm_;
    std::vector<Box> boxes_;
};

const QString kErrorPrefix = S("Error sending email: ");

class EmailSettingsSmtp : public TestMailFixture {
protected:
    void StartServer() {
        QV_REQUIRE_OR_SKIP(mailServersAvailable(), kMailServersMissing);
        ASSERT_TRUE(cert_.make());
        ASSERT_TRUE(server_.start("logger", "secret", &cert_)) << readFile(server_.dir() / "server.log");
        Trust();
        Open(esSMTP, server_.port());
    }

    SmtpServer server_;
};

// The mail carries the fixed subject and body, the window's sender (also a From name not yet
// stored), and goes to every address typed into the prompt.
TEST_F(EmailSettingsSmtp, TestMailReachesTheServer) {
    StartServer();
    if (IsSkipped() || HasFatalFailure()) return;
    frm_->edFromName->setText(S("Studio Zwölf"));
    RunTest(S("first@test.invalid, second@test.invalid"));
    ASSERT_TRUE(WaitForBox());
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].text, S("A test email was sent successfully!"));
    EXPECT_EQ(boxes_[0].caption, S("Email test"));
    EXPECT_EQ(boxes_[0].flags, MB_OK | MB_ICONINFORMATION);

    const auto files = server_.messages();
    ASSERT_EQ(files.size(), 2u);
    const char* recipients[] = {"first@test.invalid", "second@test.invalid"};
    for (size_t i = 0; i < files.size(); ++i) {
        const ParsedMail mail = parseMail(files[i]);
        ASSERT_TRUE(mail.ok) << mail.error;
        EXPECT_EQ(mail.header(S("To")), QStringList{S(recipients[i])});
        EXPECT_EQ(mail.header(S("Subject")), QStringList{S("Quorvel Test Email")});
        EXPECT_EQ(mail.body(), S("Quorvel notification - test message\r\n"));
        EXPECT_EQ(mail.json.value(S("fromName")).toString(), S("Studio Zwölf"));
        EXPECT_EQ(mail.json.value(S("fromAddress")).toString(), S("station@test.invalid"));
    }
    // The test stores nothing.
    EXPECT_EQ(ini_.EmailFromName, S("Quorvel"));
}

TEST_F(EmailSettingsSmtp, FailuresEndInTheErrorBox) {
    StartServer();
    if (IsSkipped() || HasFatalFailure()) return;
    struct Case {
        const char* what;
        std::function<void(TfrmEmailSettings&)> change;
        const char* message;  // after the prefix; null: any non-empty message
    };
    const int closedPort = freePort();
    const Case cases[] = {
        {"wrong password", [](TfrmEmailSettings& f) { f.edPassword->setText(S("wrong")); },
         "E-mail authentication error."},
        {"empty user name", [](TfrmEmailSettings& f) { f.edUsername->clear(); }, "E-mail authentication error."},
        {"nothing listens", [closedPort](TfrmEmailSettings& f) { f.nbPort->setValue(closedPort); }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        boxes_.clear();
        Open(esSMTP, server_.port());
        c.change(*frm_);
        RunTest(S("desk@test.invalid"));
        ASSERT_TRUE(WaitForBox());
        ASSERT_EQ(boxes_.size(), 1u);
        EXPECT_EQ(boxes_[0].caption, S("Email test"));
        EXPECT_EQ(boxes_[0].flags, MB_OK | MB_ICONERROR);
        if (c.message) {
            EXPECT_EQ(boxes_[0].text, kErrorPrefix + S(c.message));
        } else {
            EXPECT_TRUE(boxes_[0].text.startsWith(kErrorPrefix)) << boxes_[0].text.toStdString();
            EXPECT_GT(boxes_[0].text.size(), kErrorPrefix.size());
        }
    }
    EXPECT_TRUE(server_.messages().empty());
}

TEST_F(EmailSettingsSmtp, CancelledPromptSendsNothing) {
    StartServer();
    if (IsSkipped() || HasFatalFailure()) return;
    RunTest(std::nullopt);
    // A send to the loopback server would be over well within this time.
    QTest::qWait(1500);
    EXPECT_TRUE(boxes_.empty());
    EXPECT_EQ(server_.commands().find("EHLO"), std::string::npos) << server_.commands();
    EXPECT_TRUE(server_.messages().empty());
}

// The window goes away while the send hangs on a server that never answers; when the server goes
// too, the worker still reports to the user, and nothing touched the destroyed window.
TEST_F(EmailSettingsSmtp, ClosingTheWindowWhileTheTestRuns) {
    auto silent = std::make_unique<SilentServer>();
    ASSERT_TRUE(silent->start());
    Open(esSMTP, silent->port());
    RunTest(S("desk@test.invalid"));
    QTest::qWait(300);
    EXPECT_TRUE(boxes_.empty());
    QPointer<TfrmEmailSettings> window = frm_.get();
    frm_->close();
    frm_.reset();
    EXPECT_TRUE(window.isNull());
    QTest::qWait(100);
    silent.reset();  // the kernel resets the waiting connection
    ASSERT_TRUE(WaitForBox());
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_TRUE(boxes_[0].text.startsWith(kErrorPrefix)) << boxes_[0].text.toStdString();
    EXPECT_EQ(boxes_[0].flags, MB_OK | MB_ICONERROR);
}

class EmailSettingsService : public TestMailFixture {
protected:
    void StartService() {
        QV_REQUIRE_OR_SKIP(mailServersAvailable(), kMailServersMissing);
        ASSERT_TRUE(cert_.make());
        ASSERT_TRUE(service_.start(cert_)) << readFile(service_.dir() / "server.log");
        Trust("https://127.0.0.1:" + std::to_string(service_.port()));
    }

    HttpsService service_;
};

// The web mail service gets the key from the window; its refusal ends in the error box.
TEST_F(EmailSettingsService, TestMailGoesToTheServiceWithTheKeyOfTheWindow) {
    StartService();
    if (IsSkipped() || HasFatalFailure()) return;
    struct Case {
        const char* key;
        bool sent;
    };
    for (const Case c : {Case{"k2", true}, Case{"bad", false}}) {
        SCOPED_TRACE(c.key);
        boxes_.clear();
        Open(esZelm, 1);
        frm_->edEmailKey->setText(S(c.key));
        RunTest(S("desk@test.invalid"));
        ASSERT_TRUE(WaitForBox());
        ASSERT_EQ(boxes_.size(), 1u);
        if (c.sent) {
            EXPECT_EQ(boxes_[0].text, S("A test email was sent successfully!"));
        } else {
            EXPECT_TRUE(boxes_[0].text.startsWith(kErrorPrefix)) << boxes_[0].text.toStdString();
            EXPECT_TRUE(boxes_[0].text.contains(S("403"))) << boxes_[0].text.toStdString();
            EXPECT_EQ(boxes_[0].flags, MB_OK | MB_ICONERROR);
        }
    }
    const auto lines = service_.requestLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "GET /emailservice?key=k2&to=desk@test.invalid&subject=Quorvel+Test+Email"
              "&body=Quorvel+notification+-+test+message&fromname=Quorvel HTTP/1.1");
}

}  // namespace
