#pragma once
// Where an export's samples go (their error texts through `translate`, see export_text.h): a WAV or FLAC file written
// here (FLAC through libFLAC), or an encoder program of the format table fed 16-bit PCM on its standard input as the
// recorder feeds it.
//
// Threads: one object is used by one thread (the export's); every call blocks on file or pipe I/O.

#include <QString>
#include <cstdint>
#include <memory>
#include <vector>

#include "export/export_text.h"

namespace qv::exporting {

class PcmSink {
public:
    virtual ~PcmSink() = default;
    // Interleaved float frames at the rate and channel count the sink was made for; false when
    // writing failed (error() says why).
    virtual bool write(const float* data, size_t frames) = 0;
    // Completes the file (WAV header, encoder's end); false on failure.
    virtual bool finish() = 0;
    virtual QString error() const = 0;
};

// The 16-bit value of a float sample as the recorder's encoder feed makes it (x 32768, rounded,
// clipped): a 16-bit sample that went through the float decoder comes back unchanged.
int16_t toPcm16(float v);

// A 16-bit PCM WAV file at `path`; null with *error set when it cannot be created.
std::unique_ptr<PcmSink> makeWavSink(const QString& path, int rate, int channels, QString* error,
                                     const Translate& translate = {});

// A 16-bit FLAC file at `path` written through libFLAC; null with *error set when it cannot be
// created.
std::unique_ptr<PcmSink> makeFlacSink(const QString& path, int rate, int channels, QString* error,
                                      const Translate& translate = {});

// The encoder of format `formatIdx` (a TFormatIdx) at `bitrate` kbit/s writing `path`, its command
// line built and resolved as the recorder's (programDir: the program's folder, whose Plugins/ is
// searched first; empty: PATH only); null with *error set when it cannot be started.
std::unique_ptr<PcmSink> makeEncoderSink(int formatIdx, int bitrate, const QString& path, int rate, int channels,
                                         const QString& programDir, QString* error, const Translate& translate = {});

}  // namespace qv::exporting
