#pragma once
// The archive index: ArchiveList, the in-memory list of our own recordings (newest last), and its
// file DataDir/Log/QuorvelArchive.xml with the ".bak" copy beside it. Deleting an entry deletes its
// recording (unless another entry names the same file), the cue sheet beside it and the folders
// that became empty.
//
// Everything here is main thread only and never blocks beyond small file operations.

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

extern QList<TArchiveItem> ArchiveList;

// Raised by SaveArchive when the index file cannot be written.
class EArchiveSave : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace qv::archive {

// What the archive window's list control offers so that the list operations can keep its row
// count in line with ArchiveList. Called on the main thread only.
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

// The exact text SaveArchive writes for Items (byte-order mark, CR LF line ends).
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

// Reads the index file of the data folder DataDir into ArchiveList (appending). A missing or empty file is first
// restored from its backup; a damaged file whose backup reads cleanly is read from the backup. Returns false when there
// is no file or nothing of it could be read. Never raises.
bool LoadArchive(const QString& DataDir);
// Writes ArchiveList through a temporary file and a rename, then refreshes the backup.
// Raises EArchiveSave when the file cannot be written.
void SaveArchive(const QString& DataDir);
// Appends Item, or overwrites the last entry when ReplaceLast and it names the same file.
void AddArchiveItem(const TArchiveItem& Item, bool ReplaceLast);
// Removes entry Index and, unless KeepFile or another entry names the same file, deletes the
// recording, its cue sheet and the folders that became empty. When the recording exists but cannot
// be deleted the entry stays. Returns whether the entry was removed; an Index out of range does
// nothing and returns false.
bool DeleteArchiveItem(int Index, bool KeepFile);
// Removes Folder and then its parents while they are empty, at most 11 levels (Depth 0..10).
void RemoveEmptyFolders(const QString& Folder, int Depth);
// At most one view; nullptr unregisters. The view must outlive its registration.
void RegisterArchiveView(qv::archive::ArchiveView* View);
