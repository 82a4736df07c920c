#pragma once
// TCueSheet collects the titles announced by an Internet stream while one recording file is
// written, and saves them beside it as <recording>.cue (UTF-8 with byte-order mark, CR LF) when
// the file is finished.
//
// Main thread only. Save and the destructor write the file (blocking, small); nothing else does I/O.

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <cstdint>

class TCueSheet {
public:
    // Writes the REM DATE (year of Created), REM COMMENT and FILE lines at once.
    TCueSheet(const QString& ARecordFN, const QString& AComment,
              const QDateTime& Created = QDateTime::currentDateTime());
    // Saves when at least one track was added.
    ~TCueSheet();
    TCueSheet(const TCueSheet&) = delete;
    TCueSheet& operator=(const TCueSheet&) = delete;

    // ATimeMS is, despite its name, the start of the track in whole seconds from the start of the
    // file (every caller passes seconds); the TITLE line is left out when ATitle repeats the
    // previous track's title.
    void AddTrack(const QString& ATitle, int64_t ATimeMS);
    // Writes the cue file, replacing an existing one; a failure leaves the cue sheet missing and is
    // not reported.
    void Save();

    const QStringList& Lines() const { return FCueSheet; }
    int TrackCount() const { return FTrackIdx; }
    QString CueFileName() const;

private:
    void AddLine(const QString& Text);

    QStringList FCueSheet;
    QString FRecordFN;
    int FTrackIdx = 0;
    QString FPrevTitle;
};
