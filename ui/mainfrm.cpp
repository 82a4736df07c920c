#include "mainfrm.h"

#include "app/dm_main.h"
#include "app/qv_init.h"
#include "settings/qv_settings.h"
#include "support/nq_utils.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QMessageBox>
#include <QTimer>

void TLogListAdapter::AppendEntry(const QString& Text) {
    auto* item = new QListWidgetItem(Text);
    if (Text.contains(QStringLiteral("error"), Qt::CaseInsensitive)) item->setForeground(Qt::red);
    list_->addItem(item);
    list_->setCurrentItem(item);
    list_->scrollToItem(item);
}

TMainForm::TMainForm(QWidget* parent) : QMainWindow(parent) {
    setObjectName(QStringLiteral("MainForm"));
    resize(534, 211);
    setMinimumSize(450, 230);
    lvLog = new QListWidget(this);
    lvLog->setObjectName(QStringLiteral("lvLog"));
    setCentralWidget(lvLog);
    logList_ = std::make_unique<TLogListAdapter>(lvLog);
    UpdateCaption();
    if (dmMain) dmMain->Init();
}

TMainForm::~TMainForm() {
    // The event log lives as long as the main window; its writer drains what is queued.
    delete EventLog;
    EventLog = nullptr;
}

void TMainForm::UpdateCaption() {
    const QString name = LoggerIni ? LoggerIni->InstanceName : QString();
    setWindowTitle(QStringLiteral("%1 (%2) %3").arg(QStringLiteral("Quorvel"), GetFileVersionString(QString()), name));
}

void TMainForm::showEvent(QShowEvent* e) {
    QMainWindow::showEvent(e);
    if (!deferredInitDone_) {
        deferredInitDone_ = true;
        QTimer::singleShot(0, this, [this] { DeferredInit(); });
    }
}

void TMainForm::DeferredInit() {
    if (dmMain) dmMain->Start(logList_.get());
}

void TMainForm::closeEvent(QCloseEvent* e) {
    if (closed_) {
        e->accept();
        return;
    }
    if (!CloseWithoutConfirm.load() && LoggerIni && LoggerIni->AskOnClose) {
        const auto answer = QMessageBox::question(this, QStringLiteral("Quorvel"), LangString(QStringLiteral("confirm")));
        if (answer != QMessageBox::Yes) {
            e->ignore();
            return;
        }
    }
    CloseSequence();
    e->accept();
}

void TMainForm::CloseSequence() {
    closed_ = true;
    AppClosing.store(true);
    if (EventLog) EventLog->Add(QStringLiteral("Exit"));
    if (dmMain) {
        dmMain->HourChecker.stop();
        dmMain->SplitChecker.stop();
        dmMain->Stop();
    }
    if (LoggerIni) {
        if (isMaximized()) {
            LoggerIni->State2 = 1;
        } else {
            LoggerIni->State2 = 0;
            LoggerIni->X = geometry().x();
            LoggerIni->Y = geometry().y();
            LoggerIni->W2 = geometry().width();
            LoggerIni->H2 = geometry().height();
        }
        LoggerIni->Save(false);
    }
}
