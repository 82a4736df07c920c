#pragma once
// The archive window's list as a table model over an archive's list (TArchive): the rows are the
// entries, their texts made when the view asks for them (nothing is copied per row, so a year of
// one-minute files, 525 600 rows, costs the view only the rows it shows). The model is the archive
// index's view (ArchiveView, registered by the window): the list operations tell it the new row
// count and it tells the table.
//
// Main thread only. Links Qt Core only: the window (ui/frm_archive) adds the bold font and the
// row images from PlayingRole and ImageRole.

#include <QAbstractTableModel>
#include <QList>
#include <QLocale>
#include <QStringList>
#include <functional>

#include "archive/qv_archive.h"

namespace qv::archive {

// The length column: "h:mm:ss" from one whole hour on, else "mm:ss". An entry whose length is not
// known (-1 in the index) shows "--:--".
QString lengthText(int64_t Seconds);

class TArchiveModel : public QAbstractTableModel, public ArchiveView {
    Q_OBJECT
public:
    enum Columns { ColDate, ColTime, ColLength, ColFile, ColPath, ColumnCount };
    enum Roles {
        PlayingRole = Qt::UserRole + 1,  // bool: the entry is being played
        ImageRole,                       // int: 3 record symbol (Pending), 4 audio symbol
    };
    // Images of the window's image list.
    static constexpr int kImageRecord = 3;
    static constexpr int kImageAudio = 4;

    // Archive outlives the model.
    explicit TArchiveModel(const TArchive& Archive, QObject* Parent = nullptr);

    // Whole seconds recorded into the current file: the Length shown for the Pending entry.
    std::function<int64_t()> RecordedSec;
    // What the view shows: the window hands in its table's answers.
    std::function<bool(int Row)> RowVisible;
    std::function<void(int Row)> ScrollTo;

    // The five column captions, in order ("Date", "Time", "Length", "File", "Path").
    void setCaptions(const QStringList& Captions);
    QStringList captions() const { return captions_; }
    // Takes the regional formats anew (after a change of the system locale).
    void refreshLocale();

    int rowCount(const QModelIndex& Parent) const override;
    int columnCount(const QModelIndex& Parent) const override;
    QVariant data(const QModelIndex& Index, int Role) const override;
    QVariant headerData(int Section, Qt::Orientation Orientation, int Role) const override;

    // The text of one cell; empty beyond the list.
    QString cellText(int Row, int Column) const;
    // Tells the view that a row's texts changed (the Pending row's growing length).
    void refreshRow(int Row);
    // Tells the view that every row may have changed (the Playing marks).
    void refreshAll();

    // ArchiveView
    int rowCount() const override { return rows_; }
    void setRowCount(int Count) override;
    bool isRowVisible(int Row) const override { return RowVisible ? RowVisible(Row) : false; }
    void scrollToRow(int Row) override {
        if (ScrollTo) ScrollTo(Row);
    }
    void repaint() override { refreshAll(); }
    void invalidate() override { refreshAll(); }

private:
    const TArchive& archive_;
    int rows_ = 0;
    QStringList captions_;
    QLocale locale_;
    QString dateFormat_;
    QString timeFormat_;
};

// Deletes the entries of Rows (any order; duplicates and rows beyond the list are ignored) from
// the last to the first with Archive.Delete(row, KeepFile). Never the entry being played, and
// never the entry being recorded (Pending): its file is open in the encoder, and unlinking it
// would lose the recording. Returns the rows deleted, highest first.
QList<int> DeleteArchiveRows(TArchive& Archive, QList<int> Rows, bool KeepFile);

}  // namespace qv::archive
