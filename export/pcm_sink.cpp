/*
 * Provides three PcmSink kinds behind factory functions. WavSink writes a RIFF file itself,
 * FlacSink goes through libFLAC, and EncoderSink starts an encoder program and pipes 16-bit PCM
 * into its standard input. Each write converts interleaved float frames to clipped 16-bit samples
 * through convert and toPcm16 into a buffer reused across calls. finish completes the output and
 * reports success only when no earlier step failed, and the first failure's text is the one kept.
 * Each factory returns null with *error set when its sink cannot be opened or started.
 */
#include "export/pcm_sink.h"

#include <FLAC/stream_encoder.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <cmath>
#include <cstring>

#include "settings/qv_formats.h"
#include "support/unique_fd.h"

// The process environment, passed unchanged to the spawned encoder.
extern char** environ;

namespace qv::exporting {

int16_t toPcm16(float v) {
    // Scales to the 16-bit range and rounds to the nearest step: 0.5 gives 16384. 1.0 gives 32768,
    // which is clipped to 32767, and -1.0 gives -32768.
    const float s = std::nearbyint(v * 32768.0f);
    if (!(s > -32768.0f)) return -32768;  // also NaN
    if (s > 32767.0f) return 32767;
    return static_cast<int16_t>(s);
}

namespace {

// Converts float frames of `inChans` channels into 16-bit little-endian frames of `outChans`
// (mono is repeated into both channels; more channels than asked are averaged down to them).
void convert(const float* in, size_t frames, int inChans, int outChans, std::vector<int16_t>& out) {
    // Sizes the output to frames times outChans samples. Any channel combination other than equal
    // counts or mono input takes the average of the input channels for every output channel. For
    // example, stereo 0.2 and 0.6 into mono gives 0.4, which is 13107.
    out.resize(frames * static_cast<size_t>(outChans));
    for (size_t f = 0; f < frames; ++f) {
        const float* src = in + f * static_cast<size_t>(inChans);
        int16_t* dst = out.data() + f * static_cast<size_t>(outChans);
        if (inChans == outChans) {
            for (int c = 0; c < outChans; ++c) dst[c] = toPcm16(src[c]);
        } else if (inChans == 1) {
            for (int c = 0; c < outChans; ++c) dst[c] = toPcm16(src[0]);
        } else {
            float sum = 0;
            for (int c = 0; c < inChans; ++c) sum += src[c];
            for (int c = 0; c < outChans; ++c) dst[c] = toPcm16(sum / static_cast<float>(inChans));
        }
    }
}

// Writes least significant byte first, as RIFF requires.
void putLe32(char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
void putLe16(char* p, uint16_t v) {
    p[0] = static_cast<char>(v & 0xFF);
    p[1] = static_cast<char>(v >> 8);
}

// The header is written with a zero data size when the file opens and rewritten with the counted
// size in finish. A file left unfinished therefore claims no audio.
class WavSink final : public PcmSink {
public:
    WavSink(const QString& path, int rate, int channels, Translate tr)
        : tr_(std::move(tr)), file_(path), rate_(rate), chans_(channels) {}

    bool open(QString* error) {
        if (!file_.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            *error = textOf(tr_, "%1 cannot be written: %2").arg(file_.fileName(), file_.errorString());
            return false;
        }
        return writeHeader();
    }
    bool write(const float* data, size_t frames) override {
        convert(data, frames, chans_, chans_, pcm_);
        // Two bytes per 16-bit sample.
        const auto bytes = static_cast<qint64>(pcm_.size() * 2);
        if (file_.write(reinterpret_cast<const char*>(pcm_.data()), bytes) != bytes) return fail();
        dataBytes_ += static_cast<uint64_t>(bytes);
        return true;
    }
    bool finish() override {
        // A sink whose file is already closed reports success only if nothing failed before.
        if (!file_.isOpen()) return error_.isEmpty();
        // RIFF sizes are 32-bit: a longer export keeps the largest sizes a reader accepts.
        if (!file_.seek(0) || !writeHeader()) return fail();
        file_.close();
        return true;
    }
    QString error() const override { return error_; }

private:
    bool writeHeader() {
        char h[44];
        // Caps the data size so that the RIFF size (data + 36) cannot wrap. A 5 GB export gives
        // data 4294967259 and RIFF size 4294967295.
        const uint32_t data = dataBytes_ > 0xFFFFFFFFull - 36 ? 0xFFFFFFFFu - 36 : static_cast<uint32_t>(dataBytes_);
        std::memcpy(h, "RIFF", 4);
        putLe32(h + 4, data + 36);
        std::memcpy(h + 8, "WAVEfmt ", 8);
        // A 16-byte fmt chunk with format 1 (integer PCM). Byte rate is rate × channels × 2,
        // giving 192000 for 48000 Hz stereo, with a block align of 4 and 16 bits per sample.
        putLe32(h + 16, 16);
        putLe16(h + 20, 1);
        putLe16(h + 22, static_cast<uint16_t>(chans_));
        putLe32(h + 24, static_cast<uint32_t>(rate_));
        putLe32(h + 28, static_cast<uint32_t>(rate_ * chans_ * 2));
        putLe16(h + 32, static_cast<uint16_t>(chans_ * 2));
        putLe16(h + 34, 16);
        std::memcpy(h + 36, "data", 4);
        putLe32(h + 40, data);
        // A short write goes through fail(), which records the error and returns false.
        return file_.write(h, sizeof h) == sizeof h || fail();
    }
    bool fail() {
        // Only the first failure's text is kept.
        if (error_.isEmpty())
            error_ = textOf(tr_, "%1 cannot be written: %2").arg(file_.fileName(), file_.errorString());
        return false;
    }

    Translate tr_;
    QFile file_;
    int rate_;
    int chans_;
    uint64_t dataBytes_ = 0;
    std::vector<int16_t> pcm_;
    QString error_;
};

// Blocks SIGPIPE on the calling thread while it writes to a pipe whose reader may be gone, and
// takes a SIGPIPE that write raised meanwhile, so that neither the process ends nor a later
// unblocking delivers it.
class SigPipeBlock {
public:
    SigPipeBlock() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~SigPipeBlock() {
        const timespec zero{0, 0};
        // Drains any SIGPIPE left pending, with a zero timeout, before the old mask comes back.
        // Restoring first would deliver it and could end the process.
        while (sigtimedwait(&pipe_, nullptr, &zero) > 0) {
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigPipeBlock(const SigPipeBlock&) = delete;
    SigPipeBlock& operator=(const SigPipeBlock&) = delete;

private:
    sigset_t pipe_;
    sigset_t old_;
};

// Feeds an external encoder through a pipe. spawn must succeed before write, and finish closes the
// pipe and collects the child's exit status.
class EncoderSink final : public PcmSink {
public:
    EncoderSink(QString label, int inChans, int feedChans, Translate tr)
        : tr_(std::move(tr)), label_(std::move(label)), inChans_(inChans), feedChans_(feedChans) {}
    ~EncoderSink() override {
        // Closing the pipe first gives the encoder end of input, so the wait below can return
        // instead of blocking on a child still reading.
        pipe_.reset();
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }

    bool spawn(const std::vector<std::string>& argv, QString* error) {
        int fds[2];
        // Both ends are close-on-exec, so the child receives the read end only through the dup2
        // onto its standard input.
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            *error = textOf(tr_, "No pipe for the encoder: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        UniqueFd readEnd(fds[0]);
        pipe_.reset(fds[1]);
        // A read end numbered 0, 1 or 2 is moved to 3 or above. This keeps it clear of the three
        // standard descriptors the file actions below rewrite.
        if (readEnd.get() <= 2) readEnd.reset(::fcntl(readEnd.get(), F_DUPFD_CLOEXEC, 3));
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, readEnd.get(), 0);
        // The encoder's standard output and standard error both go to /dev/null.
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        // The child starts with no signals blocked and every disposition at its default. This
        // thread's mask and any ignored signals are not inherited.
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &all);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // posix_spawn does not search PATH, so argv's first word must already be a usable path.
        // The call returns an error number rather than setting errno.
        const int rc = ::posix_spawn(&pid_, args[0], &fa, &attr, args.data(), environ);
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) {
            // With no child, pid_ stays -1, so neither finish nor the destructor waits.
            pid_ = -1;
            *error = textOf(tr_, "%1 cannot be started: %2").arg(label_, QString::fromLocal8Bit(std::strerror(rc)));
            return false;
        }
        return true;
    }
    bool write(const float* data, size_t frames) override {
        convert(data, frames, inChans_, feedChans_, pcm_);
        const auto* p = reinterpret_cast<const char*>(pcm_.data());
        size_t left = pcm_.size() * 2;
        // SIGPIPE stays blocked for the whole write loop. An encoder that has exited then makes
        // write fail with an error instead of ending the process.
        SigPipeBlock block;
        while (left > 0) {
            const ssize_t n = ::write(pipe_.get(), p, left);
            // An interrupted write is retried, and a partial write advances through the remaining
            // bytes.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                error_ = textOf(tr_, "%1 stopped taking audio").arg(label_);
                return false;
            }
            p += n;
            left -= static_cast<size_t>(n);
        }
        return true;
    }
    bool finish() override {
        // Closing the write end signals end of input, so the encoder can flush and exit before the
        // wait.
        pipe_.reset();
        if (pid_ <= 0) return false;
        int status = 0;
        // Retries the wait when a signal interrupts it.
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        // A clean exit still fails if an earlier write had failed.
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return error_.isEmpty();
        if (error_.isEmpty())
            error_ = WIFEXITED(status)
                         ? textOf(tr_, "%1 ended with exit status %2").arg(label_).arg(WEXITSTATUS(status))
                         : textOf(tr_, "%1 was ended by signal %2").arg(label_).arg(WTERMSIG(status));
        return false;
    }
    QString error() const override { return error_; }

private:
    Translate tr_;
    QString label_;
    int inChans_;
    int feedChans_;
    UniqueFd pipe_;
    pid_t pid_ = -1;
    std::vector<int16_t> pcm_;
    QString error_;
};

class FlacSink final : public PcmSink {
public:
    FlacSink(const QString& path, int channels, Translate tr) : tr_(std::move(tr)), path_(path), chans_(channels) {}

    // Only an encoder that initialised is kept, so enc_ is non-null exactly when writing is
    // possible.
    bool open(int rate, QString* error) {
        enc_.reset(FLAC__stream_encoder_new());
        if (!enc_) {
            *error = textOf(tr_, "No FLAC encoder");
            return false;
        }
        FLAC__stream_encoder_set_channels(enc_.get(), static_cast<unsigned>(chans_));
        FLAC__stream_encoder_set_bits_per_sample(enc_.get(), 16);
        FLAC__stream_encoder_set_sample_rate(enc_.get(), static_cast<unsigned>(rate));
        FLAC__stream_encoder_set_compression_level(enc_.get(), 5);
        const FLAC__StreamEncoderInitStatus st =
            FLAC__stream_encoder_init_file(enc_.get(), QFile::encodeName(path_).constData(), nullptr, nullptr);
        if (st != FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
            *error = textOf(tr_, "%1 cannot be written: %2")
                         .arg(path_, QString::fromLatin1(st == FLAC__STREAM_ENCODER_INIT_STATUS_ENCODER_ERROR
                                                             ? stateText()
                                                             : FLAC__StreamEncoderInitStatusString[st]));
            // Dropping the encoder makes a later finish return false.
            enc_.reset();
            return false;
        }
        return true;
    }
    bool write(const float* data, size_t frames) override {
        convert(data, frames, chans_, chans_, pcm_);
        // process_interleaved takes 32-bit samples, so the 16-bit values are widened, one per
        // sample across all channels.
        wide_.assign(pcm_.begin(), pcm_.end());
        if (FLAC__stream_encoder_process_interleaved(enc_.get(), wide_.data(), static_cast<unsigned>(frames)))
            return true;
        error_ = textOf(tr_, "%1 cannot be written: %2").arg(path_, QString::fromLatin1(stateText()));
        return false;
    }
    bool finish() override {
        // A sink whose encoder never opened, or was already finished, fails.
        if (!enc_) return false;
        // Writes what is buffered and the stream information (length, MD5) at the file's start.
        const bool ok = FLAC__stream_encoder_finish(enc_.get());
        if (!ok && error_.isEmpty())
            error_ = textOf(tr_, "%1 cannot be written: %2").arg(path_, QString::fromLatin1(stateText()));
        enc_.reset();
        // An earlier failed write also fails the sink, even when finishing succeeded.
        return ok && error_.isEmpty();
    }
    QString error() const override { return error_; }

private:
    // Valid only while enc_ holds an encoder.
    const char* stateText() const { return FLAC__StreamEncoderStateString[FLAC__stream_encoder_get_state(enc_.get())]; }
    struct Deleter {
        void operator()(FLAC__StreamEncoder* e) const { FLAC__stream_encoder_delete(e); }
    };

    Translate tr_;
    QString path_;
    int chans_;
    std::unique_ptr<FLAC__StreamEncoder, Deleter> enc_;
    std::vector<int16_t> pcm_;
    std::vector<FLAC__int32> wide_;
    QString error_;
};

}  // namespace

std::unique_ptr<PcmSink> makeFlacSink(const QString& path, int rate, int channels, QString* error,
                                      const Translate& translate) {
    auto sink = std::make_unique<FlacSink>(path, channels, translate);
    if (!sink->open(rate, error)) return nullptr;
    return sink;
}

std::unique_ptr<PcmSink> makeWavSink(const QString& path, int rate, int channels, QString* error,
                                     const Translate& translate) {
    auto sink = std::make_unique<WavSink>(path, rate, channels, translate);
    if (!sink->open(error)) return nullptr;
    return sink;
}

std::unique_ptr<PcmSink> makeEncoderSink(int formatIdx, int bitrate, const QString& path, int rate, int channels,
                                         const QString& programDir, QString* error, const Translate& translate) {
    const Translate& tr_ = translate;
    // An empty command line means the format index has no encoder entry.
    const QString line = BuildEncoderCommandLine(formatIdx, bitrate, channels);
    if (line.isEmpty()) {
        *error = textOf(tr_, "Unknown export format");
        return nullptr;
    }
    const qv::formats::EncoderCommand cmd = qv::formats::prepareEncoderCommand(line, path, rate, programDir);
    // An empty argv means the command could not be resolved, and cmd.error says why.
    if (cmd.argv.empty()) {
        *error = textOf(tr_, "The encoder cannot be started: %1").arg(cmd.error);
        return nullptr;
    }
    TCodecParams params;
    params.FormatIdx = formatIdx;
    params.Bitrate = bitrate;
    params.Channels = channels;
    // The program's first argument labels its messages. The sink converts the export's channel
    // count to the count the encoder's parameters ask for its input.
    auto sink = std::make_unique<EncoderSink>(QString::fromStdString(cmd.argv.front()), channels,
                                              qv::formats::inputChannels(params), translate);
    if (!sink->spawn(cmd.argv, error)) return nullptr;
    return sink;
}

}  // namespace qv::exporting
