/*
 * Opens a file through the stream decoder as a "file:" URL and creates an engine decode stream
 * whose callback pulls float frames from it. fill() decodes one packet at a time into decoded_ and
 * copies frames out. setPositionBytes() seeks the decoder under the same mutex and sets skipTo_,
 * so fill drops decoded frames before the target. position_ counts delivered frames and is read
 * without the lock.
 */
#include "stream/file_channel.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace qv::stream {

std::unique_ptr<FileChannel> FileChannel::open(const std::string& path, int* error) {
    std::unique_ptr<FileChannel> f(new FileChannel);
    f->decoder_ = CreateStreamDecoder(f->stop_);
    if (!f->decoder_) {
        if (error) *error = audio::kErrCodec;
        return nullptr;
    }
    // "file:" keeps a name with a colon or a protocol-like start a plain file name.
    const int r = f->decoder_->openUrl("file:" + path, 5000, {});
    if (r != 0) {
        // libavformat says "cannot open" also for a readable file it cannot make sense of: that
        // is a format error here.
        int code = r < 0 ? audio::kErrFileOpen : r;
        // A readable file the decoder rejects with a negative result becomes kErrFileForm; when
        // access() fails too, kErrFileOpen stays. A positive result is passed on unchanged as the
        // engine code.
        if (code == audio::kErrFileOpen && ::access(path.c_str(), R_OK) == 0) code = audio::kErrFileForm;
        if (error) *error = code;
        return nullptr;
    }
    f->rate_ = f->decoder_->sampleRate();
    f->chans_ = f->decoder_->channels();
    f->lengthFrames_ = f->decoder_->lengthFrames();
    f->handle_ = audio::streamCreate(f->rate_, f->chans_, audio::kSampleFloat | audio::kStreamDecode,
                                     &FileChannel::proc, f.get());
    if (f->handle_ == 0) {
        if (error) *error = audio::errorGetCode();
        return nullptr;
    }
    if (error) *error = 0;
    return f;
}

FileChannel::~FileChannel() {
    // After streamFree returns no pull is running or will start, so the decoder can go.
    if (handle_ != 0) audio::streamFree(handle_);
}

uint32_t FileChannel::proc(audio::Handle, void* buf, uint32_t len, void* user) {
    auto* self = static_cast<FileChannel*>(user);
    const auto frameBytes = static_cast<uint32_t>(self->frameBytes());
    // len is in bytes and is cut to whole frames: with 2 channels (8-byte frames) a len of 4100
    // gives 512 frames.
    const uint32_t frames = self->fill(static_cast<float*>(buf), len / frameBytes);
    std::lock_guard lock(self->mutex_);
    // The end flag is set only after the decoder has ended and every decoded frame has been handed
    // out, so the last short buffer still plays.
    const bool end = self->ended_ && self->decodedAt_ * static_cast<size_t>(self->chans_) >= self->decoded_.size();
    return frames * frameBytes | (end ? audio::kStreamProcEnd : 0u);
}

uint32_t FileChannel::fill(float* out, uint32_t frames) {
    std::lock_guard lock(mutex_);
    const auto chans = static_cast<size_t>(chans_);
    uint32_t done = 0;
    const StreamDecoder::FrameSink sink = [&](const float* data, size_t n) {
        if (skipTo_ >= 0) {
            // Dropped up to the frame the seek asked for.
            const int64_t start = decoder_->frameStart() >= 0 ? decoder_->frameStart() : skipTo_;
            // Example: target 1000 and a batch of 100 frames starting at 960 drops 40 and keeps
            // 60. A batch that ends before the target drops all n and leaves skipTo_ set for the
            // next batch.
            const int64_t drop = std::clamp<int64_t>(skipTo_ - start, 0, static_cast<int64_t>(n));
            data += static_cast<size_t>(drop) * chans;
            n -= static_cast<size_t>(drop);
            if (n == 0) return true;
            skipTo_ = -1;
        }
        decoded_.insert(decoded_.end(), data, data + n * chans);
        return true;
    };
    while (done < frames) {
        const size_t have = decoded_.size() / chans - decodedAt_;
        if (have > 0) {
            const size_t take = std::min<size_t>(have, frames - done);
            std::memcpy(out + static_cast<size_t>(done) * chans, decoded_.data() + decodedAt_ * chans,
                        take * chans * sizeof(float));
            decodedAt_ += take;
            done += static_cast<uint32_t>(take);
            continue;
        }
        decoded_.clear();
        decodedAt_ = 0;
        if (ended_) break;
        // A false decodeNext is taken as the end of the file; later calls break out at once and
        // return fewer frames than asked.
        if (!decoder_->decodeNext(sink, {})) ended_ = true;
    }
    position_.fetch_add(done, std::memory_order_acq_rel);
    return done;
}

bool FileChannel::setPositionBytes(int64_t bytes) {
    int64_t frame = std::max<int64_t>(bytes, 0) / frameBytes();
    if (lengthFrames_ > 0) frame = std::min(frame, lengthFrames_);
    std::lock_guard lock(mutex_);
    if (!decoder_->seekFrame(frame)) return false;
    decoded_.clear();
    decodedAt_ = 0;
    // The decoder resumes at a packet before the frame, so the skip trims the surplus; clearing
    // ended_ lets a seek back from the end play again.
    skipTo_ = frame;
    ended_ = false;
    position_.store(frame, std::memory_order_release);
    return true;
}

}  // namespace qv::stream
