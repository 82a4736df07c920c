#pragma once
// A private icecast2 on a free port of 127.0.0.1, run as nobody (it refuses root), with the mount
// /live.mp3 sending ICY metadata every 8192 bytes, fed by ffmpeg with a lavfi signal; titles are
// changed through its admin interface. Shared by the stream tests and the recorder's stream tests.

#include <filesystem>
#include <string>
#include <vector>

#include "testsupport/qv_services.h"

namespace qv::stream::testing {

class IcecastServer {
public:
    // icecast2 and ffmpeg are installed and we are root (to run icecast as nobody).
    static bool available();
    static constexpr const char* kMissing = "icecast2, ffmpeg and root (to run icecast as nobody) are needed";

    ~IcecastServer() { stop(); }

    // Starts the server with its files in dir (which it makes reachable for nobody); true once it answers.
    bool start(const std::filesystem::path& dir);
    void stop();
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }

    // Feeds mount with ffmpeg (-re, stereo, name "Test Radio"); true once the mount answers 200.
    bool startSource(const std::string& mount, const std::string& signal, const std::vector<std::string>& codec);
    // Feeds mount with the bytes of a file as a source client (curl, HTTP PUT) sends them, at most
    // bytesPerSecond; true once the mount answers 200. Needs curl.
    bool startFileSource(const std::string& mount, const std::filesystem::path& file, const std::string& contentType,
                         size_t bytesPerSecond);
    // The MP3 mount /live.mp3 at 128 kbit/s with the given lavfi signal.
    bool startMp3Source(const std::string& signal = "sine=f=440:r=44100");
    void stopSource() { source_.stop(); }
    bool setTitle(const std::string& mount, const std::string& song) const;

private:
    std::filesystem::path dir_;
    int port_ = 0;
    qv::testing::Child icecast_;
    qv::testing::Child source_;
};

}  // namespace qv::stream::testing
