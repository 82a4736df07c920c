/*
 * Provides a one-line text query. The dialog copies its widget pointers from the form, and its OK
 * button accepts while Button7 rejects. Prepare sets the texts before exec, and showEvent
 * translates the dialog and fixes its height each time it is shown. InputQueryDlg writes Value
 * back only when the dialog is accepted.
 */
#include "frm_myinputquery.h"

#include <QApplication>

#include "settings/qv_settings.h"
#include "ui/qv_translate.h"
#include "ui_frm_myinputquery.h"

TRenameFrm::TRenameFrm(const TLoggerSettings& Settings, QWidget* parent)
    : QDialog(parent), settings_(Settings), ui_(std::make_unique<Ui::RenameFrm>()) {
    ui_->setupUi(this);
    lbPrompt = ui_->lbPrompt;
    edString = ui_->edString;
    btOK = ui_->btOK;
    Button7 = ui_->Button7;
    connect(btOK, &QPushButton::clicked, this, &QDialog::accept);
    connect(Button7, &QPushButton::clicked, this, &QDialog::reject);
    // Gives a title bar with only a close button, with no minimize, maximize or help buttons.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
}

TRenameFrm::~TRenameFrm() = default;

void TRenameFrm::Prepare(const QString& Caption, const QString& Prompt, const QString& Value) {
    setWindowTitle(Caption);
    lbPrompt->setText(Prompt);
    // A hidden prompt takes no room, because the height taken from sizeHint on show leaves it out.
    lbPrompt->setVisible(!Prompt.isEmpty());
    edString->setText(Value);
    edString->selectAll();
}

void TRenameFrm::showEvent(QShowEvent* e) {
    // Translating on each show picks up a language changed since the dialog was built.
    TranslateForm(this, settings_.LanguageFile(), QStringLiteral("RenameForm.Captions"));
    // Only the width follows the user; the height stays what the texts need.
    setFixedHeight(sizeHint().height());
    edString->setFocus();
    QDialog::showEvent(e);
}

bool InputQueryDlg(const TLoggerSettings& Settings, const QString& Caption, const QString& Prompt, QString& Value,
                   QWidget* Parent) {
    // Lives on the stack, so it is destroyed when the function returns, whatever the outcome.
    TRenameFrm frm(Settings, Parent ? Parent : QApplication::activeWindow());
    frm.Prepare(Caption, Prompt, Value);
    if (frm.exec() != QDialog::Accepted) return false;
    Value = frm.edString->text();
    return true;
}
