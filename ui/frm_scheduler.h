#pragma once
// The scheduler window TSchedulerFrm: the weekly grid of hours to record. Every change goes at
// once into the schedule string it was given (the stored settings' Schedule in the program), where the hour
// check sees it at its next tick; the settings file gets it with the next save of the settings.
// There is nothing to confirm: Escape or the window's close button closes it.
//
// Main thread only.

#include <QAction>
#include <QDialog>
#include <QLabel>
#include <QMenu>
#include <QTimer>
#include <functional>
#include <memory>

#include "ui/schedule_grid.h"

namespace Ui {
class SchedulerFrm;
}
class TLoggerIni;

class TSchedulerFrm : public QDialog {
    Q_OBJECT
public:
    // Schedule is edited in place and must outlive the window. MondayFirst: the columns start with
    // Monday, else with Sunday (the controller's TdmMain::DayOfWeekFirst).
    TSchedulerFrm(QString& Schedule, bool MondayFirst, QWidget* parent = nullptr);
    ~TSchedulerFrm() override;

    // Components, by the names the language file's "Scheduler" section uses.
    QLabel* Label1 = nullptr;  // heading
    QLabel* Label2 = nullptr;  // how to mark hours
    TScheduleGrid* StringGrid1 = nullptr;
    QLabel* lbActiveCell = nullptr;  // the selected cell's day and hour, for a second
    QMenu* PopupMenu1 = nullptr;
    QAction* Check1 = nullptr;
    QAction* Uncheck1 = nullptr;
    QAction* Checkall1 = nullptr;
    QTimer* Timer3 = nullptr;

    // The cell under the mouse when the context menu last opened ((-1, -1): outside the cells).
    QPoint MenuCell() const { return menuCell_; }

protected:
    void showEvent(QShowEvent* e) override;

private:
    void ShowActiveCell();
    void OpenPopupMenu(QPoint Pos);

    std::unique_ptr<Ui::SchedulerFrm> ui_;
    QPoint menuCell_{-1, -1};
};

// Shows the scheduler window modally over Parent for Ini.Schedule, its columns in the order
// MondayFirst gives. Prepare, when given, runs before the window shows (the language file's
// "Scheduler" section). Returns whether the schedule differs from what it was when the window
// opened.
bool ShowSchedulerWindow(QWidget* Parent, TLoggerIni& Ini, bool MondayFirst,
                         const std::function<void(TSchedulerFrm&)>& Prepare = {});
