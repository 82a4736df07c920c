#include "qv_unfinished.h"

#include <QFile>
#include <QFileInfo>
#include <cmath>

#include "archive/qv_archive.h"
#include "stream/av_util.h"
#include "support/event_sink.h"

namespace qv::recording {

QStringList UnfinishedRecordings() {
    QStringList out;
    const qsizetype first = std::max<qsizetype>(0, ArchiveList.size() - kUnfinishedLookBack);
    for (qsizetype i = first; i < ArchiveList.size(); ++i) {
        const TArchiveItem& item = ArchiveList[i];
        if (item.Length == 0 && !item.Pending && QFileInfo::exists(item.Filename)) out << item.Filename;
    }
    return out;
}

std::optional<double> MeasureRecordingSeconds(const QString& File) {
    AVFormatContext* raw = nullptr;
    const QByteArray name = QFile::encodeName(File);
    if (avformat_open_input(&raw, name.constData(), nullptr, nullptr) < 0) return std::nullopt;
    qv::stream::AvFormat format(raw);
    if (avformat_find_stream_info(format.get(), nullptr) < 0) return std::nullopt;
    const int index = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (index < 0) return std::nullopt;
    const AVStream* stream = format->streams[index];
    if (stream->duration > 0 && stream->duration != AV_NOPTS_VALUE) return stream->duration * av_q2d(stream->time_base);
    // A header without the total (a file cut short): the packets say how long it is.
    av_seek_frame(format.get(), index, 0, AVSEEK_FLAG_BACKWARD);
    qv::stream::AvPacket packet(av_packet_alloc());
    if (!packet) return std::nullopt;
    int64_t end = 0;
    while (av_read_frame(format.get(), packet.get()) >= 0) {
        if (packet->stream_index == index && packet->pts != AV_NOPTS_VALUE)
            end = std::max<int64_t>(end, packet->pts + packet->duration);
        av_packet_unref(packet.get());
    }
    if (end <= 0) return std::nullopt;
    return (end - (stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0)) * av_q2d(stream->time_base);
}

int CompleteUnfinishedRecordings(const QStringList& Files) {
    int done = 0;
    for (const QString& file : Files) {
        const std::optional<double> seconds = MeasureRecordingSeconds(file);
        if (!seconds || *seconds <= 0) continue;
        for (qsizetype i = ArchiveList.size() - 1; i >= 0; --i) {
            TArchiveItem& item = ArchiveList[i];
            if (item.Filename != file || item.Length != 0 || item.Pending) continue;
            item.Length = std::max<int32_t>(1, static_cast<int32_t>(std::nearbyint(*seconds)));
            ++done;
            break;
        }
    }
    if (done == 0) return 0;
    try {
        SaveArchive();
    } catch (const EArchiveSave& e) {
        qv::events::report(QStringLiteral("Error saving the archive index: ") + QString::fromUtf8(e.what()));
    }
    return done;
}

}  // namespace qv::recording
