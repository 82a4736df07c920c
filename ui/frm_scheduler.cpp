#include "frm_scheduler.h"

#include <QLayout>

#include "scheduler/qv_schedule_grid.h"
#include "settings/qv_settings.h"
#include "ui_frm_scheduler.h"

namespace {

constexpr int kActiveCellShowMs = 1000;

}  // namespace

TSchedulerFrm::TSchedulerFrm(QString& Schedule, bool MondayFirst, QWidget* parent)
    : QDialog(parent), ui_(std::make_unique<Ui::SchedulerFrm>()) {
    ui_->setupUi(this);
    setWindowFlags(windowFlags() | Qt::WindowMaximizeButtonHint);
    Label1 = ui_->Label1;
    Label2 = ui_->Label2;
    StringGrid1 = ui_->StringGrid1;
    lbActiveCell = ui_->lbActiveCell;
    StringGrid1->SetSchedule(&Schedule);
    StringGrid1->SetMondayFirst(MondayFirst);

    // The label comes and goes; its line keeps its height so the grid does not jump.
    QSizePolicy keep = lbActiveCell->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    lbActiveCell->setSizePolicy(keep);
    lbActiveCell->setMinimumHeight(lbActiveCell->fontMetrics().height());
    lbActiveCell->hide();

    Timer3 = new QTimer(this);
    Timer3->setObjectName(QStringLiteral("Timer3"));
    Timer3->setSingleShot(true);
    Timer3->setInterval(kActiveCellShowMs);
    connect(Timer3, &QTimer::timeout, lbActiveCell, &QLabel::hide);

    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
    Check1 = PopupMenu1->addAction(tr("Check"));
    Check1->setObjectName(QStringLiteral("Check1"));
    Uncheck1 = PopupMenu1->addAction(tr("Uncheck"));
    Uncheck1->setObjectName(QStringLiteral("Uncheck1"));
    PopupMenu1->addSeparator();
    Checkall1 = PopupMenu1->addAction(tr("Check all"));
    Checkall1->setObjectName(QStringLiteral("Checkall1"));
    connect(Check1, &QAction::triggered, this, [this] { StringGrid1->CheckFromMenu(true, menuCell_); });
    connect(Uncheck1, &QAction::triggered, this, [this] { StringGrid1->CheckFromMenu(false, menuCell_); });
    connect(Checkall1, &QAction::triggered, StringGrid1, &TScheduleGrid::CheckAll);

    connect(StringGrid1, &TScheduleGrid::SelectionChanged, this, &TSchedulerFrm::ShowActiveCell);
    connect(StringGrid1, &QWidget::customContextMenuRequested, this, &TSchedulerFrm::OpenPopupMenu);
    StringGrid1->setFocus();
}

TSchedulerFrm::~TSchedulerFrm() = default;

void TSchedulerFrm::showEvent(QShowEvent* e) {
    // The day names follow the locale, which may have changed since the window was made.
    StringGrid1->update();
    // A translated heading may wrap onto more lines than the English one: the window grows so
    // that every hour of the grid stays visible.
    if (layout() && layout()->hasHeightForWidth()) {
        const int needed = layout()->totalHeightForWidth(width());
        if (needed > height()) resize(width(), needed);
    }
    QDialog::showEvent(e);
}

void TSchedulerFrm::ShowActiveCell() {
    const QPoint cell = StringGrid1->CurrentCell();
    lbActiveCell->setText(ScheduleGridDayHeader(cell.x(), StringGrid1->MondayFirst()) + QLatin1Char(' ') +
                          ScheduleGridHourHeader(cell.y()));
    lbActiveCell->show();
    Timer3->start();
}

void TSchedulerFrm::OpenPopupMenu(QPoint Pos) {
    menuCell_ = StringGrid1->CellAt(Pos);
    // Not exec(): the menu must not hold a nested event loop while the window can be closed.
    PopupMenu1->popup(StringGrid1->mapToGlobal(Pos));
}

bool ShowSchedulerWindow(QWidget* Parent, TLoggerIni& Ini, bool MondayFirst,
                         const std::function<void(TSchedulerFrm&)>& Prepare) {
    const QString before = Ini.Schedule;
    TSchedulerFrm frm(Ini.Schedule, MondayFirst, Parent);
    if (Prepare) Prepare(frm);
    frm.exec();
    return Ini.Schedule != before;
}
