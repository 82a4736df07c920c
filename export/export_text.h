#pragma once
// The language of an export's messages. The engine writes its texts (refusals, gap causes, the
// receipt beside the export) in English and asks the front end's translation for each template
// before it fills in the values; the command line leaves it empty and gets English.

#include <QString>
#include <functional>

namespace qv::exporting {

// English template ("%1 cannot be written: %2") -> the same template in the front end's language.
using Translate = std::function<QString(const QString& english)>;

// Every template the engine asks for; a front end translates these (the shipped language files
// hold each), on its own thread before an export starts.
inline constexpr const char* kExportTexts[] = {
    "missing",
    "the decoder module cannot be loaded: %1",
    "no decoder for its format",
    "cannot be opened",
    "damaged or not audio",
    "no recording",
    "cannot be converted: %1",
    "%1: %2 (%3 Hz, %4 channels) converted to %5 Hz, %6 channels",
    "The range is not a valid time.",
    "The end of the range (%1) is not after its start (%2).",
    "The range is longer than %1 hours; a longer one must be asked for.",
    "Unknown export format: %1",
    "Unknown export format",
    "The export would overwrite the recording %1.",
    "Nothing was recorded between %1 and %2.",
    "No recording of the range could be read: %1",
    "Unreadable: %1",
    "Some recordings of the range could not be read: %1",
    "Export of %1 to %2 (local time)",
    "File: %1, %2, %3 Hz, %4 channels, %5 frames (%6 s)",
    "Gaps filled with silence:",
    "Gaps left out (the file is shorter by their length):",
    "none",
    "%1  %2 s  %3 frames  (%4)",
    "Files that could not be read:",
    "Format changes:",
    "Recordings used:",
    "%1 cannot be written: %2",
    "No pipe for the encoder: %1",
    "%1 cannot be started: %2",
    "%1 stopped taking audio",
    "%1 ended with exit status %2",
    "%1 was ended by signal %2",
    "No FLAC encoder",
    "The encoder cannot be started: %1",
    "The export was cancelled.",
};

inline QString textOf(const Translate& translate, const char* english) {
    const QString t = QString::fromUtf8(english);
    if (!translate) return t;
    const QString out = translate(t);
    return out.isEmpty() ? t : out;
}

}  // namespace qv::exporting
