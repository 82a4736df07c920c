/*
 * Keeps the last error code of each thread and maps codes to fixed description texts. errorSet
 * writes a thread-local slot that errorGetCode reads back, so a thread sees only the codes it set
 * itself; errorText looks a code up in a static table.
 */
#include "engine.h"

namespace qv::audio {

namespace {
// Each thread starts at kOk and keeps its value until that thread calls errorSet again.
thread_local int tLastError = kOk;

struct ErrorEntry {
    int code;
    const char* text;
};

// The lookup is a linear scan, so the order of entries does not matter; with a duplicate code, the
// first entry would win.
constexpr ErrorEntry kErrorTexts[] = {
    {2, "unable to open the file/invalid server address"},
    {3, "unable to find a free sound driver"},
    {5, "invalid handle"},
    {6, "unsupported sample format"},
    {10, "SSL support is not available"},
    {17, "no audio track present"},
    {19, "illegal type"},
    {20, "illegal parameter, please check settings"},
    {23, "wrong device selected, please check settings"},
    {25, "illegal sample rate"},
    {27, "the stream is not a file stream"},
    {37, "data not available"},
    {39, "a sufficient DirectX version is not installed"},
    {40, "network timeout"},
    {41, "unsupported file format"},
    {42, "unavailable speaker"},
    {44, "codec is not available/supported"},
    {46, "the device is busy"},
    {48, "unsupported protocol"},
    {49, "access is denied"},
    {900, "teaser error"},
    {901, "teaser syntax invalid"},
    {902, "too few upcoming tracks"},
    {1002, "invalid user name/password"},
    {2100, "invalid password"},
    {2101, "missing or invalid SSL certificate"},
    {3002, "hour file not found"},
    {3003, "minute file not found"},
    {4001, "unable to load video playback plugin"},
    {4002, "unable to initialize video playback"},
    {4003, "unable to initialize video media"},
    {4004, "unable to initialize video player"},
};
}  // namespace

int errorGetCode() { return tLastError; }

void errorSet(int code) { tLastError = code; }

const char* errorText(int code) {
    for (const auto& e : kErrorTexts) {
        if (e.code == code) return e.text;
    }
    // Any code not in the table gets this text, so the result is never null.
    return "No description";
}

}  // namespace qv::audio
