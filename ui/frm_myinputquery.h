#pragma once
// The one-line input dialog TRenameFrm and InputQueryDlg, which asks for one text with it.
//
// Main thread only.

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <memory>

class TLoggerSettings;

namespace Ui {
class RenameFrm;
}

// Caption set by the caller; resizable in width only. Translates its buttons with the language
// file's "RenameForm.Captions" section whenever it is shown.
class TRenameFrm : public QDialog {
    Q_OBJECT
public:
    // Settings give the language file in use when it is shown; they outlive the window.
    explicit TRenameFrm(const TLoggerSettings& Settings, QWidget* parent = nullptr);
    ~TRenameFrm() override;

    // Caption, the prompt before the edit line (hidden when empty) and the text to edit.
    void Prepare(const QString& Caption, const QString& Prompt, const QString& Value);

    // Components, by the names the language file uses.
    QLabel* lbPrompt = nullptr;
    QLineEdit* edString = nullptr;
    QPushButton* btOK = nullptr;     // default button, accepts
    QPushButton* Button7 = nullptr;  // rejects

protected:
    void showEvent(QShowEvent* e) override;

private:
    const TLoggerSettings& settings_;
    std::unique_ptr<Ui::RenameFrm> ui_;
};

// Asks for a text in a modal TRenameFrm over Parent (the active window when null), pre-filled
// with Value. On OK Value becomes the edited text and the result is true; otherwise Value stays
// and the result is false. Blocks in a nested event loop until the dialog closes.
bool InputQueryDlg(const TLoggerSettings& Settings, const QString& Caption, const QString& Prompt, QString& Value,
                   QWidget* Parent = nullptr);
