/*
 * Serves the archive list to a Qt table view, building each cell's text only when asked, from the
 * archive's items and the system locale's short date and time formats. rows_ is the row count the
 * view has been told, kept apart from the archive's size: setRowCount moves it with insert and
 * remove notifications, while data and cellText check rows against the archive list itself.
 * refreshRow and refreshAll emit dataChanged only for rows already announced. DeleteArchiveRows
 * removes chosen rows highest first, skipping played and recorded entries.
 */
#include "archive/archive_model.h"

#include <algorithm>
#include <cstdlib>

namespace qv::archive {

QString lengthText(int64_t Seconds) {
    // Hours are not capped and get no padding. For example, 3725 gives 1:02:05 and 59 gives 00:59.
    const int64_t hours = Seconds / 3600;
    const int minutes = static_cast<int>((Seconds / 60) % 60);
    const int seconds = static_cast<int>(Seconds % 60);
    return hours > 0 ? QString::asprintf("%lld:%.2d:%.2d", static_cast<long long>(hours), minutes, seconds)
                     : QString::asprintf("%.2d:%.2d", minutes, seconds);
}

TArchiveModel::TArchiveModel(const TArchive& Archive, QObject* Parent)
    : QAbstractTableModel(Parent),
      archive_(Archive),
      captions_{QStringLiteral("Date"), QStringLiteral("Time"), QStringLiteral("Length"), QStringLiteral("File"),
                QStringLiteral("Path")} {
    // rows_ is still 0 here, so the refreshAll inside sends no signal.
    refreshLocale();
}

void TArchiveModel::refreshLocale() {
    locale_ = QLocale::system();
    dateFormat_ = locale_.dateFormat(QLocale::ShortFormat);
    timeFormat_ = locale_.timeFormat(QLocale::ShortFormat);
    refreshAll();
}

void TArchiveModel::setCaptions(const QStringList& Captions) {
    // Surplus captions are ignored; missing ones keep their earlier text.
    for (int i = 0; i < ColumnCount && i < Captions.size(); ++i) captions_[i] = Captions[i];
    Q_EMIT headerDataChanged(Qt::Horizontal, 0, ColumnCount - 1);
}

int TArchiveModel::rowCount(const QModelIndex& Parent) const { return Parent.isValid() ? 0 : rows_; }

int TArchiveModel::columnCount(const QModelIndex& Parent) const { return Parent.isValid() ? 0 : ColumnCount; }

QString TArchiveModel::cellText(int Row, int Column) const {
    if (Row < 0 || Row >= archive_.Items().size()) return {};
    const TArchiveItem& item = archive_.Items().at(Row);
    switch (Column) {
        case ColDate:
            return locale_.toString(dtToDateTime(item.DT).date(), dateFormat_);
        case ColTime:
            return locale_.toString(dtToDateTime(item.DT).time(), timeFormat_);
        case ColLength: {
            // -1 is what the index holds when the stored length was not a number: not known.
            if (!item.Pending && item.Length == -1) return QStringLiteral("--:--");
            // A Pending entry shows the live count, or 0 without a RecordedSec callback. The clamp
            // stops a negative count from printing minus signs.
            const int64_t s = item.Pending ? (RecordedSec ? RecordedSec() : 0) : std::abs(int64_t{item.Length});
            return lengthText(std::max<int64_t>(s, 0));
        }
        case ColFile:
            // With no slash, lastIndexOf gives -1, so File is the whole name and Path below is
            // empty.
            return item.Filename.mid(item.Filename.lastIndexOf(QLatin1Char('/')) + 1);
        case ColPath:
            return item.Filename.left(item.Filename.lastIndexOf(QLatin1Char('/')) + 1);
        default:
            return {};
    }
}

QVariant TArchiveModel::data(const QModelIndex& Index, int Role) const {
    const int row = Index.row();
    // An invalid index is checked before its row is used, and an invalid index's row is -1.
    if (!Index.isValid() || row >= archive_.Items().size()) return {};
    switch (Role) {
        case Qt::DisplayRole:
            return cellText(row, Index.column());
        case PlayingRole:
            return archive_.Items().at(row).Playing;
        case ImageRole:
            return archive_.Items().at(row).Pending ? kImageRecord : kImageAudio;
        default:
            return {};
    }
}

QVariant TArchiveModel::headerData(int Section, Qt::Orientation Orientation, int Role) const {
    if (Orientation != Qt::Horizontal || Role != Qt::DisplayRole || Section < 0 || Section >= ColumnCount) return {};
    return captions_.at(Section);
}

void TArchiveModel::refreshRow(int Row) {
    if (Row < 0 || Row >= rows_) return;
    Q_EMIT dataChanged(index(Row, 0), index(Row, ColumnCount - 1));
}

void TArchiveModel::refreshAll() {
    if (rows_ > 0) Q_EMIT dataChanged(index(0, 0), index(rows_ - 1, ColumnCount - 1));
}

void TArchiveModel::setRowCount(int Count) {
    Count = std::max(Count, 0);
    if (Count > rows_) {
        // Views need the begin/end pair around the change of rows_, or they keep stale row counts.
        beginInsertRows({}, rows_, Count - 1);
        rows_ = Count;
        endInsertRows();
    } else if (Count < rows_) {
        beginRemoveRows({}, Count, rows_ - 1);
        rows_ = Count;
        endRemoveRows();
    }
}

QList<int> DeleteArchiveRows(TArchive& Archive, QList<int> Rows, bool KeepFile) {
    // Deleting from the highest row down keeps the rows still to come at their positions.
    std::sort(Rows.begin(), Rows.end(), std::greater<int>());
    // unique only drops neighbours, so it works because of the sort: {2, 5, 2} becomes {5, 2}.
    Rows.erase(std::unique(Rows.begin(), Rows.end()), Rows.end());
    QList<int> deleted;
    for (int row : Rows) {
        if (row < 0 || row >= Archive.Items().size()) continue;
        const TArchiveItem& item = Archive.Items().at(row);
        if (item.Playing || item.Pending) continue;
        if (Archive.Delete(row, KeepFile)) deleted << row;
    }
    return deleted;
}

}  // namespace qv::archive
