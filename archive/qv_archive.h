#pragma once
// The archive index: TArchive, the in-memory list of our own recordings (newest last), and its
// file DataDir/Log/QuorvelArchive.xml with the ".bak" copy beside it. Deleting an entry deletes its
// recording (unless another entry names the same file), the cue sheet beside it and the folders
// that became empty.
//
// One TArchive per logger: the process object owns it (app/qv_process.h), started before the
// controller, and hands it by reference to the controller and its recorder; the windows reach it
// through the controller (TdmMain::Archive).
//
// Threading: everything here is main thread only and never blocks beyond small file operations.
// The list is read and written on the main thread alone: the recorder enters files there, the
// controller loads it at the session's start and saves it at the close, the retention clean-up
// and the archive window delete there, and the lengths measured on a worker thread for files a
// logger left unfinished are handed to the main thread before they are entered. Whoever needs the
// list on another thread takes a copy on the main thread (the export window).

#include <QDateTime>
#include <QList>
#include <QString>
#include <cstdint>
#include <functional>
#include <stdexcept>

struct TArchiveItem {
    // Start of the recording in local time as days since 1899-12-30 00:00 (fraction = time of
    // day); -1 when the stored value was unreadable.
    double DT = -1;
    // Whole seconds; 0 while recording; -1 when the stored value was unreadable.
    int32_t Length = 0;
    QString Filename;
    bool Pending = false;  // being recorded right now; never stored
    bool Playing = false;  // played by the archive window; never stored

    bool operator==(const TArchiveItem&) const = default;
};

// Raised by TArchive::Save when the index file cannot be written.
class EArchiveSave : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace qv::archive {

// What the archive window's list control offers so that the list operations can keep its row
// count in line with the archive's list. Called on the main thread only.
class ArchiveView {
public:
    virtual ~ArchiveView() = default;
    virtual int rowCount() const = 0;
    virtual void setRowCount(int Count) = 0;
    // Whether the row is currently (at least partly) visible in the control.
    virtual bool isRowVisible(int Row) const = 0;
    virtual void scrollToRow(int Row) = 0;
    // Repaint now (after an addition) / schedule a repaint (after a removal).
    virtual void repaint() = 0;
    virtual void invalidate() = 0;
};

// Local date and time <-> the day number stored in TArchiveItem::DT.
double dateTimeToDT(const QDateTime& Time);
QDateTime dtToDateTime(double DT);
// DT as written to the index: up to 15 significant digits, always a point, no exponent.
QString formatDT(double DT);
// Reads a DT written with a point or a comma; -1 when Text is not a number.
double parseDT(const QString& Text);

// Name with the extension of its last path element replaced by NewExt (".cue"); a name without
// extension gets NewExt appended.
QString changeFileExt(const QString& Name, const QString& NewExt);
// The cue sheet that belongs to a recording file.
inline QString cueSheetName(const QString& RecordFN) { return changeFileExt(RecordFN, QStringLiteral(".cue")); }

// The exact text TArchive::Save writes for Items (byte-order mark, CR LF line ends).
QByteArray archiveText(const QList<TArchiveItem>& Items);

struct ParsedArchive {
    QList<TArchiveItem> items;
    bool readable = false;  // something that looks like XML was found
    bool damaged = false;   // the text stopped being well-formed somewhere
    QString error;          // the first damage, with its line
};
// Reads every <Item> element of an index text; tolerant: entries in front of damage are kept,
// and reading resumes at the next <Item after it.
ParsedArchive parseArchiveText(const QByteArray& Data);

}  // namespace qv::archive

// DataDir (the data folder, ending in "/") + "Log/QuorvelArchive.xml".
QString ArchiveFileName(const QString& DataDir);

// Removes Folder and then its parents while they are empty, at most 11 levels (Depth 0..10).
void RemoveEmptyFolders(const QString& Folder, int Depth);
namespace qv::archive {

class TArchive {
public:
    TArchive() = default;
    TArchive(const TArchive&) = delete;
    TArchive& operator=(const TArchive&) = delete;

    // The entries, oldest first.
    QList<TArchiveItem>& Items() { return items_; }
    const QList<TArchiveItem>& Items() const { return items_; }

    // Reads the index file of the data folder DataDir into the list (appending). A missing or
    // empty file is first restored from its backup; a damaged file whose backup reads cleanly is
    // read from the backup. Returns false when there is no file or nothing of it could be read.
    // Never raises.
    bool Load(const QString& DataDir);
    // Writes the list to DataDir's index file through a temporary file and a rename, then
    // refreshes the backup.
    // Raises EArchiveSave when the file cannot be written.
    void Save(const QString& DataDir) const;
    // Appends Item, or overwrites the last entry when ReplaceLast and it names the same file.
    void Add(const TArchiveItem& Item, bool ReplaceLast);
    // Removes entry Index and, unless KeepFile or another entry names the same file, deletes the
    // recording, its cue sheet and the folders that became empty. When the recording exists but
    // cannot be deleted the entry stays. Returns whether the entry was removed; an Index out of
    // range does nothing and returns false.
    bool Delete(int Index, bool KeepFile);
    // At most one view; nullptr unregisters. The view must outlive its registration.
    void RegisterView(ArchiveView* View) { view_ = View; }

private:
    void syncView();

    QList<TArchiveItem> items_;
    ArchiveView* view_ = nullptr;
};

}  // namespace qv::archive
