/*
 * The archive dialog shows the index through a proxy that adds bold and symbols, and plays the
 * chosen recording on the configured output device. The constructor hands the model its
 * visibility, scroll and recorded-seconds callbacks, sizes the columns, and wires the menu,
 * buttons, seek bar and two timers. Init must run once afterwards to load texts and rows.
 * PlaySelected takes the device and opens a FileChannel; the 50 ms tick turns the channel's byte
 * counts into the time label and bar position. The seek bar's press and release switch
 * FollowPlayback off and on, and the release seeks. StopPlayback, also run when the dialog is
 * rejected, gives the device back.
 */
#include "frm_archive.h"

#include <QDesktopServices>
#include <QFontDatabase>
#include <QHeaderView>
#include <QIdentityProxyModel>
#include <QKeyEvent>
#include <QLocale>
#include <QPushButton>
#include <QUrl>

#include "audio/output.h"
#include "settings/qv_settings.h"
#include "support/nq_utils.h"
#include "ui/frm_archive_widgets.h"
#include "ui/frm_export.h"
#include "ui/qv_translate.h"
#include "ui_frm_archive.h"

namespace {

using qv::archive::TArchiveModel;

// Bold for the entry being played, the record or audio symbol in the first column.
class TArchiveRowStyle : public QIdentityProxyModel {
public:
    // The icons are loaded once here, so data() returns the same two QIcon objects on every call.
    explicit TArchiveRowStyle(QObject* Parent) : QIdentityProxyModel(Parent) {
        record_ = QIcon(QStringLiteral(":/icons/record.svg"));
        audio_ = QIcon(QStringLiteral(":/icons/audio.svg"));
    }
    QVariant data(const QModelIndex& Index, int Role) const override {
        if (Role == Qt::FontRole) {
            // Only rows whose source reports PlayingRole true get a font; the empty variant leaves
            // the view's default font on all others.
            if (!QIdentityProxyModel::data(Index, TArchiveModel::PlayingRole).toBool()) return {};
            QFont bold;
            bold.setBold(true);
            return bold;
        }
        if (Role == Qt::DecorationRole) {
            // Only column 0 gets a symbol; any ImageRole value other than kImageRecord shows the
            // audio icon.
            if (Index.column() != 0) return {};
            return QIdentityProxyModel::data(Index, TArchiveModel::ImageRole).toInt() == TArchiveModel::kImageRecord
                       ? record_
                       : audio_;
        }
        // All other roles pass through unchanged.
        return QIdentityProxyModel::data(Index, Role);
    }

private:
    QIcon record_;
    QIcon audio_;
};

// "%d:%.2d:%.2d" from an hour on, "%.2d:%.2d" below, and "––:––" for nothing yet.
QString timeText(int64_t Ms) {
    // Zero or negative means no length or position yet; otherwise milliseconds are cut to whole
    // seconds, e.g. 3725999 ms becomes 3725 s.
    if (Ms <= 0) return QStringLiteral("\u2013\u2013:\u2013\u2013");
    return qv::archive::lengthText(Ms / 1000);
}

// Widths for Date, Time, Length and File; Path, the fifth caption, gets none and takes the rest as
// the stretched last section.
const int kColumnWidths[] = {100, 70, 60, 175};

}  // namespace

TArchiveFrm::TArchiveFrm(qv::archive::TArchive& Archive, const TLoggerSettings& Settings, QWidget* parent,
                         std::function<int64_t()> RecordedSec)
    : QDialog(parent),
      archive_(Archive),
      settings_(Settings),
      ui_(std::make_unique<Ui::ArchiveFrm>()),
      model_(Archive) {
    ui_->setupUi(this);
    setWindowFlags(windowFlags() | Qt::WindowMaximizeButtonHint | Qt::WindowMinimizeButtonHint);
    lvHistory = ui_->lvHistory;
    btPlay = ui_->btPlay;
    btPause = ui_->btPause;
    btStop = ui_->btStop;
    TBar1 = ui_->TBar1;
    lbTime = ui_->lbTime;
    // A fixed-width font keeps the digits the same width as the time ticks.
    lbTime->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    // Room for "h:mm:ss/h:mm:ss" so the bar does not jump when an hour is reached.
    lbTime->setMinimumWidth(lbTime->fontMetrics().horizontalAdvance(QStringLiteral("00:00:00/00:00:00")));

    // An empty function is replaced by one returning 0, so RecordedSec is never empty once the
    // constructor has run.
    if (RecordedSec)
        model_.RecordedSec = std::move(RecordedSec);
    else
        model_.RecordedSec = [] { return int64_t{0}; };
    // A row counts as visible only if its rect is valid and overlaps the viewport. This and
    // ScrollTo read rowStyle_ when called, which is assigned only below, so neither may run before
    // then.
    model_.RowVisible = [this](int Row) {
        const QRect r = lvHistory->visualRect(rowStyle_->index(Row, 0));
        return r.isValid() && lvHistory->viewport()->rect().intersects(r);
    };
    model_.ScrollTo = [this](int Row) { lvHistory->scrollTo(rowStyle_->index(Row, 0)); };
    // Parented to the dialog, so Qt deletes the proxy with it.
    rowStyle_ = new TArchiveRowStyle(this);
    rowStyle_->setSourceModel(&model_);
    lvHistory->setModel(rowStyle_);
    // Every row the same height, nothing measured per row: a year of minute files scrolls as
    // lightly as a day.
    QHeaderView* rows = lvHistory->verticalHeader();
    rows->hide();
    rows->setSectionResizeMode(QHeaderView::Fixed);
    rows->setDefaultSectionSize(lvHistory->fontMetrics().height() + 6);
    QHeaderView* cols = lvHistory->horizontalHeader();
    cols->setSectionResizeMode(QHeaderView::Interactive);
    // At least the designed widths; wider where the regional date and time (bold when playing)
    // need it, with room for the row's symbol.
    QFont bold = lvHistory->font();
    bold.setBold(true);
    const QFontMetrics fm(bold);
    const QLocale loc = QLocale::system();
    // A sample with two-digit day, month, hour, minute and second, measured in the bold font so a
    // playing row still fits.
    const QDateTime sample(QDate(2026, 12, 28), QTime(23, 59, 59));
    // The extra 40 leaves room for the symbol in column 0; the 16 in the other columns is padding.
    const int dateWidth = fm.horizontalAdvance(loc.toString(sample.date(), QLocale::ShortFormat)) + 40;
    const int timeWidth = fm.horizontalAdvance(loc.toString(sample.time(), QLocale::ShortFormat)) + 16;
    const int widths[] = {std::max(kColumnWidths[0], dateWidth), std::max(kColumnWidths[1], timeWidth),
                          std::max(kColumnWidths[2], fm.horizontalAdvance(QStringLiteral("00:00:00")) + 16),
                          kColumnWidths[3]};
    // Only the first four sections are sized; the Path section stretches.
    for (int i = 0; i < 4; ++i) cols->resizeSection(i, widths[i]);
    cols->setStretchLastSection(true);
    cols->setHighlightSections(false);
    // The filter catches Return and Enter on the table; see eventFilter.
    lvHistory->installEventFilter(this);
    // Registered only once the model is fully set up; the destructor unregisters with nullptr
    // before anything else.
    archive_.RegisterView(&model_);

    pmHsLst = new QMenu(this);
    pmHsLst->setObjectName(QStringLiteral("pmHsLst"));
    pmHsLst->addAction(ui_->Play1);
    pmHsLst->setDefaultAction(ui_->Play1);
    pmHsLst->addSeparator();
    pmHsLst->addAction(ui_->Delete1);
    pmHsLst->addAction(ui_->Deletefromlistbutkeepthefile1);
    pmHsLst->addSeparator();
    pmHsLst->addAction(ui_->OpenContainingFolder1);
    pmHsLst->addAction(ui_->ExportRange1);
    // The position arrives in viewport coordinates, so it is mapped from the viewport, not the
    // table.
    connect(lvHistory, &QWidget::customContextMenuRequested, this,
            [this](QPoint Pos) { pmHsLst->popup(lvHistory->viewport()->mapToGlobal(Pos)); });
    connect(ui_->Play1, &QAction::triggered, this, &TArchiveFrm::PlaySelected);
    connect(ui_->Delete1, &QAction::triggered, this, [this] { DeleteSelected(false); });
    connect(ui_->Deletefromlistbutkeepthefile1, &QAction::triggered, this, [this] { DeleteSelected(true); });
    connect(ui_->OpenContainingFolder1, &QAction::triggered, this, &TArchiveFrm::OpenContainingFolder);
    connect(ui_->ExportRange1, &QAction::triggered, this, &TArchiveFrm::ExportSelected);
    connect(ui_->btExportRange, &QPushButton::clicked, this, &TArchiveFrm::ExportSelected);
    connect(lvHistory, &QAbstractItemView::doubleClicked, this, &TArchiveFrm::PlaySelected);
    connect(btPlay, &QToolButton::clicked, this, &TArchiveFrm::PlaySelected);
    connect(btPause, &QToolButton::clicked, this, &TArchiveFrm::PauseClick);
    connect(btStop, &QToolButton::clicked, this, &TArchiveFrm::StopPlayback);
    connect(TBar1, &TTBar::Pressed, this, &TArchiveFrm::SeekPressed);
    connect(TBar1, &TTBar::Released, this, &TArchiveFrm::SeekReleased);
    // Public member: the default opens the folder through the desktop services.
    OpenFolder = [](const QString& Folder) { QDesktopServices::openUrl(QUrl::fromLocalFile(Folder)); };

    PlayerTimer = new QTimer(this);
    PlayerTimer->setObjectName(QStringLiteral("PlayerTimer"));
    // The label and bar refresh every 50 ms; the pending row below refreshes every second.
    PlayerTimer->setInterval(50);
    connect(PlayerTimer, &QTimer::timeout, this, &TArchiveFrm::PlayerTimerTimer);
    PlayerTimer->start();
    PendingTimer = new QTimer(this);
    PendingTimer->setObjectName(QStringLiteral("PendingTimer"));
    PendingTimer->setInterval(1000);
    connect(PendingTimer, &QTimer::timeout, this, &TArchiveFrm::PendingTimerTimer);
    PendingTimer->start();
}

// Unregistering first keeps the archive from reaching the model during teardown; then the output
// of any playing channel is stopped.
TArchiveFrm::~TArchiveFrm() {
    archive_.RegisterView(nullptr);
    if (player_) qv::audio::channelStopOutput(player_->handle());
}

void TArchiveFrm::Init() {
    Translate();
    // The row count is set from the items before the full refresh; scrolling is skipped when the
    // list is empty.
    model_.setRowCount(static_cast<int>(archive_.Items().size()));
    model_.refreshAll();
    if (!archive_.Items().isEmpty()) lvHistory->scrollToBottom();
}

void TArchiveFrm::Translate() {
    TranslateForm(this, settings_.LanguageFile(), QStringLiteral("Archive"));
    // Captions default to English; keys c0 to c4 match case-insensitively, empty values are
    // ignored, and a later matching entry overrides an earlier one.
    const TLangPairs columns = TLanguageFile(settings_.LanguageFile()).Section(QStringLiteral("Archive.Columns"));
    QStringList captions{QStringLiteral("Date"), QStringLiteral("Time"), QStringLiteral("Length"),
                         QStringLiteral("File"), QStringLiteral("Path")};
    for (int i = 0; i < captions.size(); ++i) {
        const QString key = QStringLiteral("c%1").arg(i);
        for (const auto& [name, value] : columns)
            if (name.compare(key, Qt::CaseInsensitive) == 0 && !value.isEmpty()) captions[i] = UnquoteValue(value);
    }
    model_.setCaptions(captions);
    // Only when the export window has already been made.
    if (ExportFrm) ExportFrm->Translate();
}

// The lowest selected row, or -1 when nothing is selected; the order of selectedRows() is not
// relied on.
int TArchiveFrm::FirstSelectedRow() const {
    int first = -1;
    for (const QModelIndex& i : lvHistory->selectionModel()->selectedRows())
        if (first < 0 || i.row() < first) first = i.row();
    return first;
}

void TArchiveFrm::ClearPlaying() {
    for (TArchiveItem& item : archive_.Items()) item.Playing = false;
}

void TArchiveFrm::PlaySelected() {
    // One use of the device for as long as the player runs (shared with prelisten); a device
    // chosen anew in the settings is taken instead of the old one.
    if (deviceTaken_ && playDev_ != settings_.Ini().PlayDev) {
        if (player_) qv::audio::channelStopOutput(player_->handle());
        qv::audio::FreePlaybackDevice(playDev_);
        deviceTaken_ = false;
    }
    if (!deviceTaken_) {
        playDev_ = settings_.Ini().PlayDev;
        // deviceTaken_ stays false if initialisation fails, so the next play tries again.
        deviceTaken_ = qv::audio::InitPlaybackDevice(playDev_);
    } else {
        qv::audio::outputSetDevice(playDev_);  // prelisten may have made another device current
    }
    const int row = FirstSelectedRow();
    // The device is handled before this check, so with no selection it stays taken until
    // StopPlayback.
    if (row < 0 || row >= archive_.Items().size()) return;
    // Reset here so a seek still held from before does not freeze the bar.
    FollowPlayback = true;
    // The old channel is stopped and the playing marks cleared before the new file is opened.
    if (player_) {
        qv::audio::channelStopOutput(player_->handle());
        player_.reset();
        ClearPlaying();
        model_.refreshAll();
    }
    int code = 0;
    // A file that does not open leaves player_ null with code set; one that opens but will not
    // play gets the audio error code and is dropped, so both reach the same error box.
    player_ = qv::stream::FileChannel::open(archive_.Items().at(row).Filename.toStdString(), &code);
    if (player_ && !qv::audio::channelPlay(player_->handle())) {
        code = qv::audio::errorGetCode();
        player_.reset();
    }
    if (!player_) {
        MyMessageBox(QStringLiteral("Unable to play! Error code: %1 (%2)")
                         .arg(code)
                         .arg(QString::fromUtf8(qv::audio::errorText(code))),
                     QStringLiteral("Playback Error"), MB_ICONERROR);
        return;
    }
    // Only after a successful start is the row marked playing.
    ClearPlaying();
    archive_.Items()[row].Playing = true;
    model_.refreshAll();
}

void TArchiveFrm::StopPlayback() {
    if (player_) {
        qv::audio::channelStopOutput(player_->handle());
        player_.reset();
        ClearPlaying();
        model_.refreshAll();
    }
    // The device is freed only if taken; the flag is cleared either way.
    if (deviceTaken_) qv::audio::FreePlaybackDevice(playDev_);
    deviceTaken_ = false;
}

void TArchiveFrm::PauseClick() {
    if (!player_) return;
    // Toggles between paused and playing; in any other state nothing happens.
    const int state = qv::audio::channelPlayState(player_->handle());
    if (state == qv::audio::kActivePaused)
        qv::audio::channelPlay(player_->handle());
    else if (state == qv::audio::kActivePlaying)
        qv::audio::channelPause(player_->handle());
}

void TArchiveFrm::PlayerTimerTimer() {
    int64_t lenMs = 0;
    int64_t posMs = 0;
    int state = qv::audio::kActiveStopped;
    if (player_) {
        state = qv::audio::channelPlayState(player_->handle());
        // Sample rate times channels times 4 bytes per sample, per millisecond: 48000 × 2 × 4 /
        // 1000 = 384.
        const double bytesPerMs = player_->sampleRate() * player_->channels() * 4 / 1000.0;
        lenMs = static_cast<int64_t>(static_cast<double>(player_->lengthBytes()) / bytesPerMs);
        // What is heard: what the output pulled less what the sink still holds.
        const int64_t heard =
            player_->positionBytes() - qv::audio::channelOutputPending(player_->handle()) * player_->channels() * 4;
        // Clamped at zero, and at the length on the next line.
        posMs = static_cast<int64_t>(static_cast<double>(std::max<int64_t>(heard, 0)) / bytesPerMs);
        posMs = std::min(posMs, lenMs);
    }
    // With no length or a stopped channel the label and bar reset.
    if (lenMs == 0 || state == qv::audio::kActiveStopped) {
        lbTime->setText(QStringLiteral("00:00/00:00"));
        TBar1->setValue(0);
        return;
    }
    lbTime->setText(timeText(posMs) + QLatin1Char('/') + timeText(lenMs));
    // The bar holds thousandths of the length, as SeekReleased reads it: 900 ms of 3600 ms gives
    // 250. Skipped while the user holds the bar.
    if (FollowPlayback) TBar1->setValue(static_cast<int>(posMs * 1000 / lenMs));
}

void TArchiveFrm::PendingTimerTimer() {
    // Only the last item, and only while it is pending, is refreshed, so its Length grows each
    // second.
    if (!archive_.Items().isEmpty() && archive_.Items().last().Pending)
        model_.refreshRow(static_cast<int>(archive_.Items().size()) - 1);
}

void TArchiveFrm::SeekPressed() { FollowPlayback = false; }

void TArchiveFrm::SeekReleased() {
    if (player_) {
        // Thousandths back to bytes: 250 of a 1382400-byte file gives 345600. The channel is
        // flushed only when the new position was accepted.
        const auto to = static_cast<int64_t>(static_cast<double>(TBar1->value()) / 1000.0 *
                                             static_cast<double>(player_->lengthBytes()));
        if (player_->setPositionBytes(to)) qv::audio::channelFlush(player_->handle());
    }
    // Following resumes even when nothing is playing.
    FollowPlayback = true;
}

void TArchiveFrm::DeleteSelected(bool KeepFile) {
    const QString confirm = LangStringOr(settings_, QStringLiteral("confirm"), QStringLiteral("Are you sure?"));
    // The question comes before the selection is checked; any answer but Yes returns.
    if (MyMessageBox(confirm, QStringLiteral("Delete"), MB_YESNO | MB_ICONQUESTION) != IDYES) return;
    QList<int> rows;
    for (const QModelIndex& i : lvHistory->selectionModel()->selectedRows()) rows << i.row();
    if (rows.isEmpty()) return;
    // The lowest deleted row decides what is selected afterwards.
    const int first = *std::min_element(rows.begin(), rows.end());
    // Repaints are held while the archive removes the rows.
    lvHistory->setUpdatesEnabled(false);
    qv::archive::DeleteArchiveRows(archive_, rows, KeepFile);
    lvHistory->clearSelection();
    // If the model still has a row at that index, it becomes current and selected: deleting rows 4
    // and 5 of 10 selects the new row 4, formerly row 6.
    if (first < model_.rowCount()) {
        const QModelIndex at = rowStyle_->index(first, 0);
        lvHistory->selectionModel()->setCurrentIndex(at,
                                                     QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
    lvHistory->setUpdatesEnabled(true);
    model_.refreshAll();
}

void TArchiveFrm::OpenContainingFolder() {
    const int row = FirstSelectedRow();
    if (row < 0 || row >= archive_.Items().size()) return;
    // The Path column text of the lowest selected row goes to OpenFolder.
    OpenFolder(model_.cellText(row, TArchiveModel::ColPath));
}

void TArchiveFrm::ExportSelected() {
    // Made on first use, parented to this dialog, and translated then.
    if (!ExportFrm) {
        ExportFrm = new TExportFrm(archive_, settings_, this);
        ExportFrm->Translate();
    }
    // While an export runs its range is left as it is and the window is only shown; otherwise the
    // range is taken from the selected rows and the current time.
    if (!ExportFrm->Running()) {
        QList<int> rows;
        for (const QModelIndex& i : lvHistory->selectionModel()->selectedRows()) rows << i.row();
        const auto [from, to] = TExportFrm::RangeOfRows(archive_.Items(), rows, QDateTime::currentDateTime());
        ExportFrm->SetRange(from, to);
    }
    // Show, raise and activate bring the export window to the front even when it is already open.
    ExportFrm->show();
    ExportFrm->raise();
    ExportFrm->activateWindow();
}

void TArchiveFrm::reject() {
    // Playback stops and the device is freed before the dialog hides.
    StopPlayback();
    QDialog::reject();
}

bool TArchiveFrm::eventFilter(QObject* Watched, QEvent* Event) {
    if (Watched == lvHistory && Event->type() == QEvent::KeyPress) {
        const auto* k = static_cast<QKeyEvent*>(Event);
        // Return and Enter play the selection and are consumed, so the table does not handle them
        // further.
        if (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) {
            PlaySelected();
            return true;
        }
    }
    // All other events go to the base filter.
    return QDialog::eventFilter(Watched, Event);
}
