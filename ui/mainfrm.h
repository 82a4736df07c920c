#pragma once
// The main window. For now a plain window: the event list and the caption; the status lines,
// meter and buttons join it with the recording machinery.
//
// Main thread only.

#include "app/qv_log.h"

#include <QListWidget>
#include <QMainWindow>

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
    QListWidget* lvLog = nullptr;

protected:
    void showEvent(QShowEvent* e) override;
    void closeEvent(QCloseEvent* e) override;

private:
    // The one-time start-up that runs once the window has been shown.
    void DeferredInit();
    // The orderly end: everything stopped, saved and written before the window goes.
    void CloseSequence();

    std::unique_ptr<TLogListAdapter> logList_;
    bool deferredInitDone_ = false;
    bool closed_ = false;
};
