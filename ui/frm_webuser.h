#pragma once
// The web user dialog TfrmWebUser: a web user's name and password, the password asked twice and
// never shown. OK checks the name and the two passwords (a line in the window says what is wrong,
// and it stays open) and keeps only the stored form of the password (web/web_auth.h): the clear
// password leaves the window's edit boxes empty once it is hashed.
//
// Main thread only; modal. The hash takes some 0.1 s of CPU on OK.

#include <QByteArray>
#include <QDialog>
#include <QStringList>
#include <memory>

class QLabel;
class QLineEdit;
class QPushButton;
class TLoggerSettings;

namespace Ui {
class frmWebUser;
}

class TfrmWebUser : public QDialog {
    Q_OBJECT
public:
    // Taken: the names of the other users. Name empty: a new user (the name is asked); else that
    // user's new password (the name is shown, not edited). Settings give the translated problem
    // texts; they outlive the window.
    TfrmWebUser(const TLoggerSettings& Settings, const QStringList& Taken, const QString& Name = {},
                QWidget* parent = nullptr);
    ~TfrmWebUser() override;

    // After OK: the name and the stored form of the password.
    QString Name() const;
    QByteArray Hash() const { return hash_; }

    // Components, by the names the language file's "WebUser" section uses.
    QLineEdit *edWebUserName, *edWebPassword, *edWebPassword2;
    QLabel* lbWebUserProblem;
    QPushButton *Button1, *Button2;

private:
    void Button1Click();

    const TLoggerSettings& settings_;
    std::unique_ptr<Ui::frmWebUser> ui_;
    QStringList taken_;
    QByteArray hash_;
};
