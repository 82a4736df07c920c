/*
 * Builds, reads back and prepares for running the encoder command lines of the recording formats.
 * BuildEncoderCommandLine writes a per-format template holding the placeholders ::s, %SRh and %SR,
 * and parseCommandLine recovers format, bitrate and channels from such a line by reading fixed
 * offsets after option keys. For a recording, prepareEncoderCommand splits the stored line into
 * words, resolves the program with findEncoderProgram, fills the placeholders word by word and,
 * for ffmpeg, lets applyAacFallback rewrite a libfdk_aac request. The fallback and
 * ffmpegAudioEncoders share a mutex-guarded cache of ffmpeg encoder listings, filled once per path
 * until resetEncoderProbeCache empties it.
 */
#include "qv_formats.h"

#include <QFileInfo>
#include <QProcess>
#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include "qv_settings.h"
#include "support/event_sink.h"

// The tables are indexed by TFormatIdx, so their order must follow the enum; parseCommandLine
// clamps FormatIdx and Channels before indexing them.
const QString FormatNames[kFormatCount] = {QStringLiteral("MP3"), QStringLiteral("OGG"), QStringLiteral("AAC+"),
                                           QStringLiteral("FLAC"), QStringLiteral("OPUS")};
const QString FormatExtensions[kFormatCount] = {QStringLiteral("mp3"), QStringLiteral("ogg"), QStringLiteral("aac"),
                                                QStringLiteral("flac"), QStringLiteral("opus")};
const QString ChannelNames[3] = {QString(), QStringLiteral("Mono"), QStringLiteral("Stereo")};

namespace {

// Options appended to the ffmpeg line: libfdk_aac with HE profiles below 128 kbit/s (HE-AAC v2
// needs stereo), ffmpeg's own AAC from 128 kbit/s up.
QString aacOptions(int bitrate, int channels) {
    if (bitrate >= 128) return QStringLiteral(" -c:a aac");
    QString o = QStringLiteral(" -c:a libfdk_aac");
    if (bitrate >= 80) o += QStringLiteral(" -cutoff 18000");
    // Example: 48 kbit/s stereo gives " -c:a libfdk_aac -profile:a aac_he_v2", 48 mono gives
    // aac_he instead, 80 adds -cutoff 18000 before aac_he, and 112 gives only the cutoff with no
    // profile option.
    if (bitrate <= 56 && channels == 2)
        o += QStringLiteral(" -profile:a aac_he_v2");
    else if (bitrate <= 96)
        o += QStringLiteral(" -profile:a aac_he");
    return o;
}

// The result goes at the front of the opusenc line; an empty one only leaves a double blank there,
// which splitCommandLine skips.
QString opusOptions(int bitrate, int channels) {
    QString o;
    if (channels == 1) o += QStringLiteral("--downmix-mono ");
    if (bitrate <= 32) o += QStringLiteral("--framesize 60");
    return o;
}

// The reading helpers work on 1-based positions, so that a missing key (position 0) reads the
// same few characters near the start of the line as it always has.
int pos1(const QString& s, const QString& x) { return s.indexOf(x) + 1; }
// The key's 1-based position plus its length lands on the value: for "-b 64" with "-b" at index k,
// pos1 gives k+1, plus 3 is k+4, and mid(k+3, 3) reads "64 ", trimmed to "64".
QString field(const QString& s, int p, int n) { return s.mid(p - 1, n).trimmed(); }
// An empty field or anything that is not a whole decimal number gives d.
int intOr(const QString& t, int d) {
    bool ok = false;
    const int v = t.toInt(&ok, 10);
    return ok ? v : d;
}

// ok is whether the dashed separator of the listing was reached; encoders holds the name column of
// each audio row; fallbackReported limits the fallback report to one per ffmpeg path.
struct ProbeEntry {
    bool ok = false;
    std::vector<QString> encoders;
    bool fallbackReported = false;
};

// The probe runs with this mutex held, so a first probe of one path also holds up callers asking
// about any other path.
std::mutex gProbeMutex;
std::map<QString, ProbeEntry> gProbeCache;  // by ffmpeg path

bool isExecutableFile(const QString& path) {
    const QFileInfo fi(path);
    return fi.isFile() && fi.isExecutable();
}

// Runs ffmpeg -encoders; the listing has a legend, a line of dashes, then one line per encoder:
// " A....D aac                  AAC (Advanced Audio Coding)".
ProbeEntry probeFfmpeg(const QString& ffmpegPath) {
    ProbeEntry e;
    QProcess p;
    p.setProcessChannelMode(QProcess::SeparateChannels);
    p.setStandardInputFile(QProcess::nullDevice());
    p.start(ffmpegPath, {QStringLiteral("-hide_banner"), QStringLiteral("-encoders")});
    // Failure to start within 5 s, a run over 10 s (killed, then given 1 s to exit) or an abnormal
    // or nonzero exit all return ok false with no encoders.
    if (!p.waitForStarted(5000)) return e;
    if (!p.waitForFinished(10000)) {
        p.kill();
        p.waitForFinished(1000);
        return e;
    }
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) return e;
    const QStringList lines = QString::fromUtf8(p.readAllStandardOutput()).split(QLatin1Char('\n'));
    bool inList = false;
    for (const QString& line : lines) {
        const QString t = line.trimmed();
        if (!inList) {
            // Every line up to and including the first that starts with three dashes is legend;
            // once inList is true it stays so, which is what ok reports.
            inList = t.startsWith(QStringLiteral("---"));
            continue;
        }
        const QStringList cols = t.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        // Only rows whose flag column starts with 'A' are audio encoders; the name is the second
        // column, so " A....D aac ..." yields "aac".
        if (cols.size() >= 2 && cols[0].startsWith(QLatin1Char('A'))) e.encoders.push_back(cols[1]);
    }
    e.ok = inList;
    return e;
}

ProbeEntry& probeEntryLocked(const QString& ffmpegPath) {
    auto it = gProbeCache.find(ffmpegPath);
    // Callers hold gProbeMutex. A failed probe is cached as well, so a broken ffmpeg is asked once
    // per path until the cache is reset.
    if (it == gProbeCache.end()) it = gProbeCache.emplace(ffmpegPath, probeFfmpeg(ffmpegPath)).first;
    return it->second;
}

QString programBaseName(const QString& path) {
    QString name = QFileInfo(path).fileName().toLower();
    // "/usr/bin/FFmpeg.EXE" gives "ffmpeg", so the ffmpeg test in prepareEncoderCommand ignores
    // folder, case and the Windows ending.
    if (name.endsWith(QStringLiteral(".exe"))) name.chop(4);
    return name;
}

}  // namespace

// Consecutive files join without a gap for a decoder that trims what each file declares: lame
// writes its LAME tag (encoder delay and padding) only when it writes to a file it can seek in, so
// its output is the path, never stdout, and the line has no -t; Vorbis and Opus declare theirs in
// granule positions and pre-skip. ADTS has no place for the AAC encoder's priming and padding: with
// ffmpeg's own AAC-LC encoder each file decodes with 1024 extra samples before its audio and up to
// 1023 after it.
QString BuildEncoderCommandLine(int FormatIdx, int Bitrate, int Channels) {
    switch (FormatIdx) {
        case fmtMP3:
            // The doubled %% leaves a literal %, so MP3 at 64 kbit/s mono gives "lame -r -s %SR -b
            // 64 -a -m m - ::s".
            return QString::asprintf("lame -r -s %%SR -b %d -a -m %s - ::s", Bitrate, Channels == 1 ? "m" : "s");
        case fmtOGG:
            // oggenc always reads two raw channels and downmixes itself for mono, matching
            // inputChannels.
            return QString::asprintf("oggenc -Q --raw --raw-rate=%%SRh --raw-chan=2 --raw-bits=16 %s-b %d - -o ::s",
                                     Channels == 1 ? "--downmix " : "", Bitrate);
        case fmtAACPlus:
            // Here -ac is the channel count of the raw input, so mono AAC+ is fed one channel.
            return QString::asprintf("ffmpeg -loglevel -8 -f s16le -ac %d -ar %%SRh -i pipe: -f adts -b:a %dk %s ::s",
                                     Channels, Bitrate, qUtf8Printable(aacOptions(Bitrate, Channels)));
        case fmtFLAC:
            return QString::asprintf(
                "flac -s -f --channels=%d --bps=16 --sample-rate=%%SRh --force-raw-format "
                "--sign=signed --endian=little -o ::s -",
                Channels);
        case fmtOPUS:
            return QString::asprintf(
                "opusenc %s --bitrate %d --raw --raw-bits=16 --raw-rate=%%SRh --raw-chan=2 "
                "--ignorelength --raw-endianness 0 - ::s",
                qUtf8Printable(opusOptions(Bitrate, Channels)), Bitrate);
        default:
            return QString();
    }
}

// curencext is written only when the line was recognised; an unrecognised line leaves the stored
// extension as it was.
void ParseEncoderCommandLine(const QString& CommandLine, TCodecParams& Params, TLoggerIni* Ini) {
    const QString ext = qv::formats::parseCommandLine(CommandLine, Params);
    if (!ext.isEmpty() && Ini) Ini->curencext = ext;
}

TCodecParams ParseEncoderCommandLine(const QString& CommandLine, TLoggerIni* Ini) {
    TCodecParams p;
    ParseEncoderCommandLine(CommandLine, p, Ini);
    return p;
}

namespace qv::formats {

QString parseCommandLine(const QString& commandLine, TCodecParams& params) {
    // Lower-casing lets keys and program names match in any letter case; the offsets below rely on
    // the exact key lengths.
    const QString s = commandLine.toLower();
    int recognised = -1;
    auto starts = [&s](const char* prefix) { return s.startsWith(QLatin1String(prefix)); };
    // "oggenc" also takes the Windows "oggenc2", "ffmpeg" the Windows "ffmpeg.exe".
    if (starts("lame")) {
        params.FormatIdx = recognised = fmtMP3;
        params.Bitrate = intOr(field(s, pos1(s, QStringLiteral("-b")) + 3, 3), 0);
        // The character after "-m " decides: "s" is stereo, anything else, a missing key included,
        // is mono.
        params.Channels = field(s, pos1(s, QStringLiteral("-m")) + 3, 1) == QLatin1String("s") ? 2 : 1;
    } else if (starts("oggenc")) {
        params.FormatIdx = recognised = fmtOGG;
        // The key includes the blank so that "--raw-bits" cannot match; 60 is used when no number
        // follows.
        params.Bitrate = intOr(field(s, pos1(s, QStringLiteral("-b ")) + 3, 3), 60);
        params.Channels = s.contains(QStringLiteral("--downmix")) ? 1 : 2;
    } else if (starts("ffmpeg")) {
        params.FormatIdx = recognised = fmtAACPlus;
        // Three characters after " -b:a " read "64k" or "128"; the trailing k is dropped so both
        // parse.
        QString t = field(s, pos1(s, QStringLiteral(" -b:a ")) + 6, 3);
        if (t.endsWith(QLatin1Char('k'))) t.chop(1);
        params.Bitrate = intOr(t, 64);
        params.Channels = field(s, pos1(s, QStringLiteral(" -ac ")) + 5, 1) == QLatin1String("1") ? 1 : 2;
    } else if (starts("flac")) {
        params.FormatIdx = recognised = fmtFLAC;
        // FLAC bitrate is fixed at 64 and left out of its friendly name.
        params.Bitrate = 64;
        params.Channels = s.contains(QStringLiteral("--channels=1")) ? 1 : 2;
    } else if (starts("opusenc")) {
        params.FormatIdx = recognised = fmtOPUS;
        params.Bitrate = intOr(field(s, pos1(s, QStringLiteral("--bitrate ")) + 10, 3), 0);
        params.Channels =
            s.contains(QStringLiteral("--downmix-mono")) || s.contains(QStringLiteral("--raw-chan=1")) ? 1 : 2;
    }
    // Zeroed params from an unrecognised line end up as MP3, bitrate 0, mono here.
    if (params.Channels != 1 && params.Channels != 2) params.Channels = 1;
    if (params.FormatIdx < 0 || params.FormatIdx >= kFormatCount) params.FormatIdx = fmtMP3;
    const int f = params.FormatIdx;
    // Examples: "FLAC Mono", "OPUS 32 kbps Stereo".
    if (f == fmtFLAC)
        params.FriendlyName = FormatNames[f] + QLatin1Char(' ') + ChannelNames[params.Channels];
    else
        params.FriendlyName = FormatNames[f] + QLatin1Char(' ') + QString::number(params.Bitrate) +
                              QStringLiteral(" kbps ") + ChannelNames[params.Channels];
    // The extension comes from the recognised format, not the clamped FormatIdx, so an
    // unrecognised line returns empty.
    return recognised >= 0 ? FormatExtensions[recognised] : QString();
}

int inputChannels(const TCodecParams& params) {
    // OGG mono gives 2, because oggenc is told --raw-chan=2 and downmixes; AAC+ mono gives 1.
    return (params.FormatIdx == fmtAACPlus || params.FormatIdx == fmtFLAC) && params.Channels == 1 ? 1 : 2;
}

QString sampleRateKHz(int sampleRateHz) {
    // Widening to long long keeps the negation of the smallest int from overflowing.
    const long long hz = sampleRateHz;
    const long long a = hz < 0 ? -hz : hz;
    // The remainder is padded to three digits and trailing zeros trimmed to one: 22050 gives
    // "050", then "05", so "22.05"; 8000 gives "000", then "0", so "8.0"; -1500 gives "-1.5".
    QString frac = QStringLiteral("%1").arg(a % 1000, 3, 10, QLatin1Char('0'));
    while (frac.size() > 1 && frac.endsWith(QLatin1Char('0'))) frac.chop(1);
    return (hz < 0 ? QStringLiteral("-") : QString()) + QString::number(a / 1000) + QLatin1Char('.') + frac;
}

QString fillPlaceholders(const QString& text, const QString& pathReplacement, int sampleRateHz) {
    static const QString kPath = QStringLiteral("::s");
    static const QString kHz = QStringLiteral("%SRh");
    static const QString kKHz = QStringLiteral("%SR");
    QString out;
    out.reserve(text.size() + pathReplacement.size());
    // %SRh is tested before %SR; otherwise "%SRh" would become the kHz value followed by "h".
    for (qsizetype i = 0; i < text.size();) {
        const QStringView rest = QStringView(text).mid(i);
        if (rest.startsWith(kPath)) {
            out += pathReplacement;
            i += kPath.size();
        } else if (rest.startsWith(kHz)) {
            out += QString::number(sampleRateHz);
            i += kHz.size();
        } else if (rest.startsWith(kKHz)) {
            out += sampleRateKHz(sampleRateHz);
            i += kKHz.size();
        } else {
            out += text[i];
            ++i;
        }
    }
    return out;
}

QString fillCommandLineText(const QString& commandLine, const QString& outputPath, int sampleRateHz) {
    QString quoted = outputPath;
    // Backslashes are doubled before quotes are escaped; the other order would double the
    // backslashes just added, so a"b becomes a\"b, not a\\"b.
    quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char('"'), QStringLiteral("\\\""));
    return fillPlaceholders(commandLine, QLatin1Char('"') + quoted + QLatin1Char('"'), sampleRateHz);
}

bool splitCommandLine(const QString& commandLine, std::vector<QString>& words) {
    words.clear();
    QString word;
    bool inWord = false;  // a word has begun (also an empty "" word)
    bool inQuotes = false;
    const qsizetype n = commandLine.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = commandLine[i];
        if (c == QLatin1Char('\\') && i + 1 < n &&
            (commandLine[i + 1] == QLatin1Char('"') || commandLine[i + 1] == QLatin1Char('\\'))) {
            word += commandLine[++i];
            inWord = true;
        } else if (c == QLatin1Char('"')) {
            // A quote marks a word begun, so "" yields an empty word and a"b c"d yields the single
            // word "ab cd".
            inQuotes = !inQuotes;
            inWord = true;
        } else if (!inQuotes && (c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n') ||
                                 c == QLatin1Char('\r'))) {
            // Runs of blanks push nothing, because a word is pushed only once something has begun
            // it.
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    // Any partial words are discarded so a caller cannot act on half a line.
    if (inQuotes) {
        words.clear();
        return false;
    }
    if (inWord) words.push_back(word);
    return true;
}

QString findEncoderProgram(const QString& programWord, const QString& programDir) {
    if (programWord.isEmpty()) return QString();
    // A word with a slash, relative or absolute, is checked as given and never searched for.
    if (programWord.contains(QLatin1Char('/'))) return isExecutableFile(programWord) ? programWord : QString();

    QString name = programWord;
    if (name.endsWith(QStringLiteral(".exe"), Qt::CaseInsensitive)) name.chop(4);
    QStringList names{name};
    // "OggEnc2.exe" is tried as "OggEnc2", then "oggenc2", then "oggenc".
    if (name.toLower() != name) names << name.toLower();
    // The Windows build of oggenc was called oggenc2; it takes the same options.
    if (name.toLower() == QLatin1String("oggenc2")) names << QStringLiteral("oggenc");

    // Without a program folder (before start-up) a Plugins folder relative to the working folder
    // is not ours.
    QStringList dirs;
    // programDir is joined as is, so it must end in '/'.
    if (!programDir.isEmpty()) dirs << programDir + QStringLiteral("Plugins/");
    const QString path = QString::fromLocal8Bit(qgetenv("PATH"));
    // Names form the outer loop: the name as written anywhere on PATH wins over its lower-case
    // form in Plugins.
    for (const QString& d : path.split(QLatin1Char(':'), Qt::SkipEmptyParts))
        dirs << (d.endsWith(QLatin1Char('/')) ? d : d + QLatin1Char('/'));

    for (const QString& n : names)
        for (const QString& d : dirs)
            if (isExecutableFile(d + n)) return d + n;
    return QString();
}

std::vector<QString> ffmpegAudioEncoders(const QString& ffmpegPath, bool* ok) {
    // The encoder list is copied out while the lock is held.
    std::lock_guard lock(gProbeMutex);
    const ProbeEntry& e = probeEntryLocked(ffmpegPath);
    if (ok) *ok = e.ok;
    return e.encoders;
}

bool applyAacFallback(const QString& ffmpegPath, std::vector<QString>& words) {
    static const std::set<QString> kCodecOptions = {QStringLiteral("-c:a"), QStringLiteral("-acodec"),
                                                    QStringLiteral("-codec:a")};
    static const QString kFdk = QStringLiteral("libfdk_aac");

    bool asksFdk = false;
    // The option and "libfdk_aac" must be adjacent words and match exactly in case.
    for (size_t i = 0; i + 1 < words.size(); ++i)
        if (kCodecOptions.count(words[i]) && words[i + 1] == kFdk) asksFdk = true;
    if (!asksFdk) return false;

    bool report = false;
    {
        std::lock_guard lock(gProbeMutex);
        ProbeEntry& e = probeEntryLocked(ffmpegPath);
        // A program that cannot tell its encoders is left alone: it fails on its own terms.
        if (!e.ok || std::find(e.encoders.begin(), e.encoders.end(), kFdk) != e.encoders.end()) return false;
        // Whether to report is decided under the lock but the report is sent after it is released,
        // so the event sink never runs with gProbeMutex held.
        if (!e.fallbackReported) {
            e.fallbackReported = true;
            report = true;
        }
    }

    std::vector<QString> out;
    out.reserve(words.size());
    for (size_t i = 0; i < words.size(); ++i) {
        const bool hasValue = i + 1 < words.size();
        // "-c:a libfdk_aac -cutoff 18000 -profile:a aac_he" becomes "-c:a aac"; "-profile:a
        // aac_low" would be kept.
        if (hasValue && kCodecOptions.count(words[i]) && words[i + 1] == kFdk) {
            out.push_back(words[i]);
            out.push_back(QStringLiteral("aac"));
            ++i;
        } else if (hasValue && words[i] == QLatin1String("-cutoff")) {
            ++i;
        } else if (hasValue && (words[i] == QLatin1String("-profile:a") || words[i] == QLatin1String("-profile")) &&
                   words[i + 1] != QLatin1String("aac_low")) {
            ++i;
        } else {
            out.push_back(words[i]);
        }
    }
    words = std::move(out);

    if (report)
        qv::events::report(
            QStringLiteral("AAC: this ffmpeg (%1) has no libfdk_aac encoder; recording AAC-LC with ffmpeg's "
                           "own aac encoder at the same bitrate instead")
                .arg(ffmpegPath));
    // True whenever libfdk_aac was asked for and this ffmpeg lists no such encoder, reported or
    // not.
    return true;
}

EncoderCommand prepareEncoderCommand(const QString& commandLine, const QString& outputPath, int sampleRateHz,
                                     const QString& programDir) {
    EncoderCommand cmd;
    std::vector<QString> words;
    // Every error return leaves argv empty, which callers take as failure.
    if (!splitCommandLine(commandLine, words)) {
        cmd.error = QStringLiteral("Encoder command line has an unterminated double quote: %1").arg(commandLine);
        return cmd;
    }
    if (words.empty()) {
        cmd.error = QStringLiteral("Encoder command line is empty");
        return cmd;
    }
    // The program word is resolved before any filling and never has placeholders filled, as the
    // loop below starts at 1.
    const QString program = findEncoderProgram(words[0], programDir);
    if (program.isEmpty()) {
        cmd.error =
            QStringLiteral("Encoder program \"%1\" not found in %2Plugins/ or on PATH").arg(words[0], programDir);
        return cmd;
    }

    QString path = outputPath;
    // "-x.mp3" becomes "./-x.mp3"; paths starting with '/' are unchanged.
    if (path.startsWith(QLatin1Char('-'))) path.prepend(QStringLiteral("./"));
    words[0] = program;
    // Filling happens after splitting, so a path containing blanks or quotes stays one argument
    // and is not quoted.
    for (size_t i = 1; i < words.size(); ++i) words[i] = fillPlaceholders(words[i], path, sampleRateHz);

    // The probe cache is keyed by the resolved path, so two ffmpeg copies are each probed once.
    if (programBaseName(program) == QLatin1String("ffmpeg")) cmd.aacFallback = applyAacFallback(program, words);

    cmd.argv.reserve(words.size());
    // toStdString converts to UTF-8.
    for (const QString& w : words) cmd.argv.push_back(w.toStdString());
    return cmd;
}

void resetEncoderProbeCache() {
    std::lock_guard lock(gProbeMutex);
    // Clearing also forgets fallbackReported, so the next fallback for a path is reported again.
    gProbeCache.clear();
}

}  // namespace qv::formats
