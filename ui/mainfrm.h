#pragma once
// The main window: source and codec lines, recorded time, the event list, Rec/Stop and the
// automatic-recording switch. The session does the work: its one-time start-up once the window is
// shown, its orderly close (with the window's placement) when the window closes. The window reads
// the controller's status and switches automatic recording through it.
//
// Main thread only.

#include <QCheckBox>
#include <QLabel>
#include <QListWidget>
#include <QMainWindow>
#include <QPushButton>
#include <QTimer>
#include <memory>

#include "app/qv_session.h"
#include "eventlog/qv_log.h"

// The event list as the event log sees it.
class TLogListAdapter : public TLogListControl {
public:
    explicit TLogListAdapter(QListWidget* list) : list_(list) {}
    void BeginUpdate() override { list_->setUpdatesEnabled(false); }
    void EndUpdate() override {
        list_->setUpdatesEnabled(true);
        list_->update();
    }
    void AppendEntry(const QString& Text) override;
    int Count() const override { return list_->count(); }
    void DeleteFirst() override { delete list_->takeItem(0); }

private:
    QListWidget* list_;
};

class TMainForm : public QMainWindow {
    Q_OBJECT
public:
    // Session is not owned and outlives the window.
    explicit TMainForm(TLoggerSession& Session, QWidget* parent = nullptr);
    ~TMainForm() override;

    void UpdateCaption();
    void UpdateStatusLamp();
    void SetAutoRecord(bool Value);
    bool AutoRecord() const;

    QListWidget* lvLog = nullptr;
    QLabel* lbSource2 = nullptr;
    QLabel* Label3 = nullptr;
    QLabel* lbRecorded = nullptr;
    QLabel* pStatus = nullptr;
    QPushButton* btRec = nullptr;
    QPushButton* btStop = nullptr;
    QCheckBox* chAutoRec = nullptr;

protected:
    void showEvent(QShowEvent* e) override;
    void closeEvent(QCloseEvent* e) override;

private:
    void InitializeOnce();
    void PrepareWindow();
    // The switch and the buttons as automatic recording is (on: no Rec/Stop).
    void ShowAutoRecord(bool Value);
    void LabelsUpdateTimer();
    void btRecClick();
    void btStopClick();
    void chAutoRecClick();
    // The orderly end: everything stopped, saved and written before the window goes.
    void CloseSequence();

    TLoggerSession& session_;
    TdmMain& dm_;
    std::unique_ptr<TLogListAdapter> logList_;
    QTimer LabelsUpdate;
};
