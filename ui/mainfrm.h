#pragma once
// The main window: source and codec lines, recorded time, the event list, Rec/Stop and the
// automatic-recording switch. It drives the controller: Init at creation, the one-time start-up
// once shown (event log, audio chain, automatic recording), the orderly end when it closes.
//
// Main thread only.

#include "app/qv_log.h"

#include <QCheckBox>
#include <QLabel>
#include <QListWidget>
#include <QMainWindow>
#include <QPushButton>
#include <QTimer>

#include <memory>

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
    explicit TMainForm(QWidget* parent = nullptr);
    ~TMainForm() override;

    void UpdateCaption();
    void UpdateStatusLamp();
    void SetAutoRecord(bool Value);
    bool AutoRecord() const { return FAutoRecord; }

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
    void SaveWindowPosition();
    void LabelsUpdateTimer();
    void btRecClick();
    void btStopClick();
    void chAutoRecClick();
    // The orderly end: everything stopped, saved and written before the window goes.
    void CloseSequence();

    std::unique_ptr<TLogListAdapter> logList_;
    QTimer LabelsUpdate;
    bool FInitizlized = false;
    bool FAutoRecord = false;
    bool closed_ = false;
};
