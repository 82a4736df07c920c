#include "qv_archive.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringDecoder>
#include <QXmlStreamReader>
#include <algorithm>
#include <cmath>

#include "support/event_sink.h"
#include "support/nq_utils.h"

namespace qv::archive {

namespace {

const QDate kEpoch(1899, 12, 30);
constexpr qint64 kMsPerDay = 86400000;

void logEvent(const QString& Text) { qv::events::report(Text); }

QString attributeText(const QXmlStreamAttributes& Attrs, QStringView Name, bool* Present) {
    for (const QXmlStreamAttribute& a : Attrs) {
        if (a.qualifiedName() == Name) {
            *Present = true;
            return a.value().toString();
        }
    }
    *Present = false;
    return QString();
}

TArchiveItem itemFromAttributes(const QXmlStreamAttributes& Attrs) {
    TArchiveItem item;
    bool present = false;
    const QString dt = attributeText(Attrs, u"DateTime", &present);
    item.DT = present ? parseDT(dt) : -1;
    const QString len = attributeText(Attrs, u"Len", &present);
    bool ok = false;
    const int l = present ? len.trimmed().toInt(&ok) : 0;
    item.Length = ok ? l : -1;
    item.Filename = attributeText(Attrs, u"FN", &present);
    return item;
}

}  // namespace

double dateTimeToDT(const QDateTime& Time) {
    const QDateTime local = Time.toLocalTime();
    const qint64 days = kEpoch.daysTo(local.date());
    return static_cast<double>(days) + static_cast<double>(local.time().msecsSinceStartOfDay()) / kMsPerDay;
}

QDateTime dtToDateTime(double DT) {
    if (!std::isfinite(DT) || std::fabs(DT) > 3.0e6) return QDateTime();
    // Before the epoch the whole part counts back and the fraction still counts forward.
    qint64 days = static_cast<qint64>(std::trunc(DT));
    qint64 ms = std::llround(std::fabs(DT - static_cast<double>(days)) * kMsPerDay);
    if (ms >= kMsPerDay) {
        ms -= kMsPerDay;
        days += DT < 0 ? -1 : 1;
    }
    return QDateTime(kEpoch.addDays(days), QTime::fromMSecsSinceStartOfDay(static_cast<int>(ms)));
}

QString formatDT(double DT) {
    if (!std::isfinite(DT)) return QStringLiteral("-1");
    if (DT == 0) return QStringLiteral("0");
    // Fifteen significant digits written out in full: the decimals left after the integer digits.
    const int exponent = static_cast<int>(std::floor(std::log10(std::fabs(DT))));
    const int decimals = std::clamp(14 - exponent, 0, 20);
    QString s = QString::number(DT, 'f', decimals);
    if (s.contains(QLatin1Char('.'))) {
        while (s.endsWith(QLatin1Char('0'))) s.chop(1);
        if (s.endsWith(QLatin1Char('.'))) s.chop(1);
    }
    if (s == QLatin1String("-0")) s = QStringLiteral("0");
    return s;
}

double parseDT(const QString& Text) {
    // Older files carry the regional separator of whoever wrote them: a point or a comma.
    QString s = Text.trimmed();
    s.replace(QLatin1Char(','), QLatin1Char('.'));
    bool ok = false;
    const double v = s.toDouble(&ok);
    return ok && std::isfinite(v) ? v : -1;
}

QString changeFileExt(const QString& Name, const QString& NewExt) {
    const qsizetype slash = Name.lastIndexOf(QLatin1Char('/'));
    const qsizetype dot = Name.lastIndexOf(QLatin1Char('.'));
    if (dot > slash) return Name.left(dot) + NewExt;
    return Name + NewExt;
}

QByteArray archiveText(const QList<TArchiveItem>& Items) {
    QString s;
    s.reserve(128 + Items.size() * 128);
    s += QStringLiteral(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
        "<TracksList xmlns=\"tracks\">\r\n"
        "<Version version=\"1\"/>\r\n");
    for (const TArchiveItem& item : Items) {
        s += QStringLiteral("<Item DateTime = \"") + formatDT(item.DT) + QStringLiteral("\" Len = \"") +
             QString::number(item.Length) + QStringLiteral("\" FN = \"") + XmlEscape(item.Filename) +
             QStringLiteral("\" />\r\n");
    }
    s += QStringLiteral("</TracksList>\r\n");
    return QByteArray("\xEF\xBB\xBF") + s.toUtf8();
}

ParsedArchive parseArchiveText(const QByteArray& Data) {
    ParsedArchive r;
    const auto bomEncoding = QStringConverter::encodingForData(Data);
    QStringDecoder decoder(bomEncoding.value_or(QStringConverter::Utf8));
    QString text = decoder.decode(Data);
    if (text.startsWith(QChar(0xFEFF))) text.remove(0, 1);

    // After damage the reader starts again at the next "<Item", inside a made-up root so that the
    // rest still parses as elements. Every round starts further on, so the loop ends. The text is
    // handed over in chunks so that a file with many damaged places is not copied once per place.
    const QString resumeRoot = QStringLiteral("<r>");
    constexpr qsizetype kChunk = 16384;
    qsizetype start = 0;
    bool resumed = false;
    for (;;) {
        QXmlStreamReader xr;
        xr.setNamespaceProcessing(false);
        const qsizetype prefixSize = resumed ? resumeRoot.size() : 0;
        if (resumed) xr.addData(resumeRoot);
        qsizetype fed = start;
        const auto feed = [&] {
            qsizetype n = std::min(kChunk, text.size() - fed);
            if (n < text.size() - fed && text.at(fed + n - 1).isHighSurrogate()) ++n;  // keep pairs whole
            xr.addData(text.mid(fed, n));
            fed += n;
        };
        feed();
        qsizetype afterLastItem = start;
        for (;;) {
            while (!xr.atEnd()) {
                if (xr.readNext() != QXmlStreamReader::StartElement) continue;
                r.readable = true;
                if (xr.qualifiedName() != u"Item") continue;
                r.items.append(itemFromAttributes(xr.attributes()));
                afterLastItem = start + xr.characterOffset() - prefixSize;
            }
            if (xr.error() != QXmlStreamReader::PrematureEndOfDocumentError || fed >= text.size()) break;
            feed();
        }
        if (!xr.hasError()) break;
        if (!r.damaged) {
            r.damaged = true;
            r.error =
                resumed ? xr.errorString() : QStringLiteral("line %1: %2").arg(xr.lineNumber()).arg(xr.errorString());
        }
        const qsizetype next = text.indexOf(QStringLiteral("<Item"), std::max(afterLastItem, start + 1));
        if (next < 0) break;
        start = next;
        resumed = true;
    }
    return r;
}

}  // namespace qv::archive

using namespace qv::archive;

QString ArchiveFileName(const QString& DataDir) { return DataDir + QStringLiteral("Log/QuorvelArchive.xml"); }

static bool readFile(const QString& Name, QByteArray* Data) {
    QFile f(Name);
    if (!f.open(QIODevice::ReadOnly)) return false;
    *Data = f.readAll();
    return true;
}

void TArchive::syncView() {
    if (!view_) return;
    view_->setRowCount(static_cast<int>(items_.size()));
    view_->invalidate();
}

bool TArchive::Load(const QString& DataDir) {
    const QString fn = ArchiveFileName(DataDir);
    try {
        RestoreFileFromBackup(fn, false);
    } catch (...) {
        // Not raised with Reraise false; the file is read as it is.
    }
    QByteArray data;
    if (!QFileInfo::exists(fn) || !readFile(fn, &data)) return false;
    if (data.isEmpty()) return false;  // an empty file without a backup: the archive starts empty
    ParsedArchive parsed = parseArchiveText(data);
    if (parsed.damaged || !parsed.readable) {
        // The backup is a copy of the last good save; it beats a file damaged since.
        QByteArray bak;
        bool fromBackup = false;
        if (readFile(fn + QStringLiteral(".bak"), &bak)) {
            ParsedArchive b = parseArchiveText(bak);
            if (b.readable && !b.damaged && b.items.size() >= parsed.items.size()) {
                parsed = std::move(b);
                fromBackup = true;
            }
        }
        if (fromBackup)
            logEvent(QStringLiteral("Error in archive index %1: damaged, read from its backup").arg(fn));
        else
            logEvent(QStringLiteral("Error in archive index %1 (%2): %3 entries read")
                         .arg(fn, parsed.error.isEmpty() ? QStringLiteral("not an index") : parsed.error)
                         .arg(parsed.items.size()));
    }
    items_.append(parsed.items);
    if (!parsed.items.isEmpty()) syncView();
    return parsed.readable || !parsed.items.isEmpty();
}

void TArchive::Save(const QString& DataDir) const {
    const QString fn = ArchiveFileName(DataDir);
    QDir().mkpath(QFileInfo(fn).absolutePath());
    const QByteArray text = archiveText(items_);
    QSaveFile f(fn);
    if (!f.open(QIODevice::WriteOnly))
        throw EArchiveSave(QStringLiteral("Cannot create file \"%1\". %2").arg(fn, f.errorString()).toStdString());
    if (f.write(text) != text.size() || !f.commit())
        throw EArchiveSave(QStringLiteral("Cannot write file \"%1\". %2").arg(fn, f.errorString()).toStdString());
    // Saved while recording: a failed copy is logged, never shown in a box that would wait for
    // someone to click it.
    QString error;
    if (!TryBackupFile(fn, &error)) logEvent(QStringLiteral("Error saving the archive index backup: ") + error);
}

void TArchive::Add(const TArchiveItem& Item, bool ReplaceLast) {
    if (ReplaceLast && !items_.isEmpty() && items_.last().Filename == Item.Filename)
        items_.last() = Item;
    else
        items_.append(Item);
    if (!view_) return;
    // Follow new entries only when the user has not scrolled away from the end.
    const int rows = view_->rowCount();
    const bool showedEnd = rows < 3 || view_->isRowVisible(rows - 2);
    const int count = static_cast<int>(items_.size());
    view_->setRowCount(count);
    view_->repaint();
    if (showedEnd && rows >= 1) view_->scrollToRow(count - 1);
}

bool TArchive::Delete(int Index, bool KeepFile) {
    if (Index < 0 || Index >= items_.size()) return false;
    const QString name = items_.at(Index).Filename;
    // Names are compared exactly: on this system two names that differ in letter case are two
    // files, and treating them as one would leave a recording on disk for ever.
    bool shared = false;
    for (qsizetype i = 0; i < items_.size() && !shared; ++i) shared = i != Index && items_.at(i).Filename == name;
    bool ok = true;
    const QFileInfo fi(name);
    if (!name.isEmpty() && (fi.exists() || fi.isSymLink()) && !KeepFile && !shared) {
        ok = QFile::remove(name);
        QFile::remove(cueSheetName(name));
        RemoveEmptyFolders(fi.path(), 0);
    }
    if (!ok) return false;
    items_.removeAt(Index);
    syncView();
    return true;
}

void RemoveEmptyFolders(const QString& Folder, int Depth) {
    QString folder = Folder;
    for (int depth = Depth; depth <= 10; ++depth) {
        while (folder.size() > 1 && folder.endsWith(QLatin1Char('/'))) folder.chop(1);
        if (folder.isEmpty() || folder == QLatin1String("/") || folder == QLatin1String(".")) return;
        // rmdir removes only an empty folder.
        if (!QDir().rmdir(folder)) return;
        const qsizetype slash = folder.lastIndexOf(QLatin1Char('/'));
        if (slash < 0) return;
        folder = slash == 0 ? QStringLiteral("/") : folder.left(slash);
    }
}
