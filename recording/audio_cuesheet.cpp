/*
 * Builds a cue sheet as a list of lines in memory: the constructor adds the header lines, each
 * AddTrack appends a track, and Save joins them with CR LF behind a UTF-8 byte-order mark and
 * writes them atomically through QSaveFile.
 */
#include "audio_cuesheet.h"

#include <QSaveFile>

#include "archive/qv_archive.h"
#include "support/nq_utils.h"

namespace {

// A line break inside a title would end the TITLE line early and break the sheet for every player.
QString oneLine(QString Text) {
    for (QChar& c : Text) {
        if (c == QLatin1Char('\r') || c == QLatin1Char('\n') || c.unicode() == 0) c = QLatin1Char(' ');
    }
    return Text;
}

}  // namespace

TCueSheet::TCueSheet(const QString& ARecordFN, const QString& AComment, const QDateTime& Created)
    : FRecordFN(ARecordFN) {
    // With no '/' lastIndexOf gives -1, so the whole path is the name; "rec.mp3" gives type "MP3",
    // and a name without a dot gives an empty type.
    const QString name = FRecordFN.mid(FRecordFN.lastIndexOf(QLatin1Char('/')) + 1);
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString type = dot >= 0 ? name.mid(dot + 1).toUpper() : QString();
    AddLine(QStringLiteral("REM DATE %1").arg(Created.date().year()));
    AddLine(QStringLiteral("REM COMMENT  \"%1\"").arg(oneLine(AComment)));
    AddLine(QStringLiteral("FILE \"%1\" %2").arg(oneLine(name), type));
}

TCueSheet::~TCueSheet() {
    // A sheet without tracks writes no file.
    if (FTrackIdx > 0) Save();
}

void TCueSheet::AddLine(const QString& Text) { FCueSheet.append(Text); }

void TCueSheet::AddTrack(const QString& ATitle, int64_t ATimeMS) {
    ++FTrackIdx;
    AddLine(QStringLiteral("  TRACK %1 AUDIO").arg(FTrackIdx, 2, 10, QLatin1Char('0')));
    if (ATitle != FPrevTitle) AddLine(QStringLiteral("    TITLE \"%1\"").arg(oneLine(ATitle)));
    FPrevTitle = ATitle;
    // Seconds times 1000 give the milliseconds MsToCueTime takes.
    AddLine(QStringLiteral("    INDEX 01 %1").arg(MsToCueTime(ATimeMS * 1000)));
}

QString TCueSheet::CueFileName() const { return qv::archive::cueSheetName(FRecordFN); }

void TCueSheet::Save() {
    QString text;
    for (const QString& line : FCueSheet) text += line + QStringLiteral("\r\n");
    const QByteArray data = QByteArray("\xEF\xBB\xBF") + text.toUtf8();
    QSaveFile f(CueFileName());
    if (!f.open(QIODevice::WriteOnly)) return;
    if (f.write(data) != data.size()) {
        // Cancelling discards the temporary file, so an existing cue file stays unchanged.
        f.cancelWriting();
        return;
    }
    f.commit();
}
