#pragma once
// Recording formats and the encoder command lines that go with them: the format tables, building a
// command line from a format choice, reading a command line back into a format choice, and turning
// a stored command line into the argument vector of an encoder process (placeholders filled,
// program looked up, no shell involved).
//
// Threads: everything here is pure and callable from any thread, except where a function says it
// writes the settings it is given (main thread) or blocks on a child process.

#include <QString>
#include <functional>
#include <string>
#include <vector>

class TLoggerIni;

// Recording formats, the values of TCodecParams::FormatIdx and the indexes of the tables below.
enum TFormatIdx : int {
    fmtMP3 = 0,
    fmtOGG = 1,
    fmtAACPlus = 2,
    fmtFLAC = 3,
    fmtOPUS = 4,
};

// A recording format with bitrate and channels, as read from an encoder command line.
struct TCodecParams {
    QString FriendlyName;    // for the user, e.g. "MP3 64 kbps Mono", "FLAC Stereo"
    int FormatIdx = fmtMP3;  // a TFormatIdx
    int Bitrate = 0;         // kbit/s
    int Channels = 0;        // 1 mono, 2 stereo

    bool operator==(const TCodecParams&) const = default;
};

inline constexpr int kFormatCount = fmtOPUS + 1;
// Indexed by FormatIdx.
extern const QString FormatNames[kFormatCount];       // "MP3", "OGG", "AAC+", "FLAC", "OPUS"
extern const QString FormatExtensions[kFormatCount];  // "mp3", "ogg", "aac", "flac", "opus"
// Indexed by channel count: [1] "Mono", [2] "Stereo"; [0] is empty.
extern const QString ChannelNames[3];

// The command line stored in curencprs for a format choice; empty for an unknown FormatIdx.
// The result contains the placeholders ::s, %SRh and %SR. Any thread.
QString BuildEncoderCommandLine(int FormatIdx, int Bitrate, int Channels);

// Reads format, bitrate and channels from a command line (Linux or Windows program words, any
// letter case). Params must come in zeroed; an unrecognised line leaves the zeros, which then
// describe "MP3 0 kbps Mono". For a recognised line sets Ini->curencext (when Ini is given), so:
// main thread. qv::formats::parseCommandLine is the same without the side effect.
void ParseEncoderCommandLine(const QString& CommandLine, TCodecParams& Params, TLoggerIni* Ini = nullptr);
TCodecParams ParseEncoderCommandLine(const QString& CommandLine, TLoggerIni* Ini = nullptr);

namespace qv::formats {

// The choices of the settings window: sample rates in Hz and bitrates in kbit/s.
inline constexpr int kSampleRates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
inline constexpr int kBitrates[] = {10, 12, 16, 20,  24,  28,  32,  40,  48,  56,
                                    64, 80, 96, 112, 128, 160, 192, 224, 256, 320};

// ParseEncoderCommandLine without touching the settings. Returns the file extension of the
// recognised format, or an empty string when the line is not recognised. Any thread.
QString parseCommandLine(const QString& commandLine, TCodecParams& params);

// Channels of the raw PCM the encoder must be fed for a format choice: the encoders of MP3, OGG
// and OPUS always get stereo and downmix themselves (their command lines say --raw-chan=2 or read
// stereo), AAC+ and FLAC get what their command line's channel count says. Any thread.
int inputChannels(const TCodecParams& params);

// The sample rate in kHz for %SR: exact, with a point, at least one decimal and no trailing
// zeros beyond it (8000 -> "8.0", 11025 -> "11.025", 22050 -> "22.05"). A rounded value would
// make lame resample (22.1 kHz for 22050 Hz input plays 0.23 % fast). Any thread.
QString sampleRateKHz(int sampleRateHz);

// Fills the placeholders of one piece of text in a single left-to-right pass, so that text put in
// (a file name containing "%SR" or "::s") is never itself replaced: "::s" -> replacement,
// "%SRh" -> rate in Hz, "%SR" -> sampleRateKHz. Case-sensitive. Any thread.
QString fillPlaceholders(const QString& text, const QString& pathReplacement, int sampleRateHz);

// The filled command line as text, for logs and display: ::s becomes the path in double quotes
// (with " and \ escaped, so splitCommandLine gives the path back as one word). Never executed.
QString fillCommandLineText(const QString& commandLine, const QString& outputPath, int sampleRateHz);

// Splits a command line into words the way a POSIX shell splits double-quoted words: blanks, tabs
// and line ends separate words outside double quotes; inside them they are kept; the quotes are
// removed ("" is an empty word); a backslash before " or \ stands for that character, any other
// backslash is literal. Single quotes and $ ` ; | & have no meaning. Returns false (words empty)
// for an unterminated double quote. Any thread.
bool splitCommandLine(const QString& commandLine, std::vector<QString>& words);

// Where the encoder program named by a command line's first word is: a word with "/" is taken as
// a path; otherwise a ".exe" ending is dropped and programDir + "Plugins/" (the program's folder,
// when not empty) is tried before every folder of PATH (the name as written, then in lower case,
// and oggenc for the Windows oggenc2). Only executable regular files count. Empty when not found.
// Reads the file system; any thread.
QString findEncoderProgram(const QString& programWord, const QString& programDir);

// The result of prepareEncoderCommand.
struct EncoderCommand {
    std::vector<std::string> argv;  // UTF-8; argv[0] is the resolved program path; empty on failure
    QString error;                  // why argv is empty (for the event log)
    bool aacFallback = false;       // libfdk_aac was replaced by ffmpeg's own AAC encoder
};

// Turns a stored command line into the argument vector of the encoder for one recording file:
// splits the template into words, fills the placeholders inside each word (the path exactly as
// given, without quotes: one argument whatever characters it has; a relative path starting with
// "-" gets "./" in front so that it cannot read as an option), resolves the program with
// findEncoderProgram (with programDir) and, for ffmpeg, applies the AAC fallback (below). Blocks the first time an
// ffmpeg program is seen (it is asked for its encoders, at most a few seconds); main thread.
EncoderCommand prepareEncoderCommand(const QString& commandLine, const QString& outputPath, int sampleRateHz,
                                     const QString& programDir);

// AAC fallback: when the ffmpeg at ffmpegPath lacks libfdk_aac and the words ask for it with
// -c:a (or -acodec / -codec:a), the codec becomes ffmpeg's "aac" and the options only libfdk_aac
// understands are dropped: -cutoff, and every -profile:a other than aac_low (AAC-LC at the same
// bitrate). The first fallback for each ffmpeg program is reported once to the event sink.
// Returns true when the words were changed. Blocks like prepareEncoderCommand.
bool applyAacFallback(const QString& ffmpegPath, std::vector<QString>& words);

// The audio encoders of an ffmpeg program ("ffmpeg -hide_banner -encoders"), asked once per path
// and remembered. ok is false when the program could not be asked. Any thread; blocks on first use.
std::vector<QString> ffmpegAudioEncoders(const QString& ffmpegPath, bool* ok = nullptr);

// Forgets the remembered ffmpeg encoder lists and the fact that a fallback was reported (tests).
void resetEncoderProbeCache();

}  // namespace qv::formats
