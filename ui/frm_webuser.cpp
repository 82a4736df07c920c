/*
 * Asks for a web user's name and a password typed twice, and keeps only its hash. A non-empty Name
 * fixes the name box read-only for a password change. Button1Click checks the name's form, a clash
 * with Taken (new users only), an empty password and a mismatch, in that order. It shows the first
 * problem in the red line and keeps the window open. Only when all pass does it hash, clear both
 * password boxes and accept.
 */
#include "frm_webuser.h"

#include "settings/qv_web_settings.h"
#include "ui/qv_translate.h"
#include "ui_frm_webuser.h"
#include "web/web_auth.h"

TfrmWebUser::TfrmWebUser(const TLoggerSettings& Settings, const QStringList& Taken, const QString& Name,
                         QWidget* parent)
    : QDialog(parent), settings_(Settings), ui_(std::make_unique<Ui::frmWebUser>()), taken_(Taken) {
    ui_->setupUi(this);
    edWebUserName = ui_->edWebUserName;
    edWebPassword = ui_->edWebPassword;
    edWebPassword2 = ui_->edWebPassword2;
    lbWebUserProblem = ui_->lbWebUserProblem;
    Button1 = ui_->Button1;
    Button2 = ui_->Button2;
    lbWebUserProblem->setStyleSheet(QStringLiteral("color: red;"));
    lbWebUserProblem->hide();
    if (!Name.isEmpty()) {
        edWebUserName->setText(Name);
        // The read-only state is also what Button1Click reads to skip the name-clash check for an
        // existing user.
        edWebUserName->setReadOnly(true);
        edWebPassword->setFocus();
    }
    connect(Button1, &QPushButton::clicked, this, &TfrmWebUser::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &QDialog::reject);
}

TfrmWebUser::~TfrmWebUser() = default;

QString TfrmWebUser::Name() const { return edWebUserName->text().trimmed(); }

void TfrmWebUser::Button1Click() {
    auto say = [this](const QString& Key) {
        lbWebUserProblem->setText(TranslationString(settings_, Key, Key));
        lbWebUserProblem->show();
    };
    if (!IsWebUserName(Name())) return say(QStringLiteral("A name is 1 to 64 letters, digits, '.', '_', '@' or '-'."));
    if (!edWebUserName->isReadOnly() && taken_.contains(Name()))
        return say(QStringLiteral("There is a user of that name already."));
    if (edWebPassword->text().isEmpty()) return say(QStringLiteral("Please enter a password."));
    if (edWebPassword->text() != edWebPassword2->text()) return say(QStringLiteral("The two passwords differ."));
    // The hash is taken before the boxes are cleared, and hash_ stays empty on every path that
    // refuses.
    hash_ = qv::web::hashPassword(edWebPassword->text());
    edWebPassword->clear();
    edWebPassword2->clear();
    accept();
}
