/*
 * Builds the capture device lists of ALSA, PulseAudio and JACK from the audio layer's
 * enumerations, turning each name into a QString and each entry into a TCaptureDevice with its
 * flags. Every call enumerates anew and keeps no state between calls; PulseDevices alone opens a
 * server connection, and only for the length of the call.
 */
#include "capture_devices.h"

#include <algorithm>

#include "audio/capture_alsa.h"
#include "audio/capture_jack.h"
#include "audio/capture_pulse.h"

namespace qv::input {

namespace {
QString q(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

std::vector<TCaptureDevice> RecordDevices() {
    std::vector<TCaptureDevice> out;
    // An ALSA PCM without a description shows its PCM name instead.
    for (const auto& d : qv::audio::listAlsaCaptureDevices())
        out.push_back(
            {q(d.description.empty() ? d.name : d.description), q(d.name), kDeviceEnabled | kDeviceInput, 0, 0});
    return out;
}

std::vector<TCaptureDevice> PulseDevices() {
    std::vector<TCaptureDevice> out;
    qv::audio::PulseConnection c;
    if (!c.connect("Quorvel devices")) return out;
    const auto server = c.serverInfo();
    const auto sinks = c.sinks();
    auto sources = c.sources();
    // listed marks sources already placed right after their sink, so the final pass adds each
    // source only once.
    std::vector<bool> listed(sources.size(), false);
    auto addSource = [&](std::size_t i, unsigned flags) {
        const auto& s = sources[i];
        if (s.name == server.defaultSource) flags |= kDeviceDefault;
        out.push_back({q(s.description), q(s.name), flags, static_cast<int>(s.rate), static_cast<int>(s.channels)});
        listed[i] = true;
    };
    // Sinks carry no kDeviceInput and zero rate and channels. Example: sink S with monitor M and
    // sources Mic and M give the list S, M (loop-back), Mic.
    for (const auto& sink : sinks) {
        out.push_back({q(sink.description), q(sink.name),
                       kDeviceEnabled | (sink.name == server.defaultSink ? kDeviceDefault : 0u), 0, 0});
        for (std::size_t i = 0; i < sources.size(); ++i)
            if (!listed[i] && sources[i].name == sink.monitorSource) {
                addSource(i, kDeviceEnabled | kDeviceInput | kDeviceLoopback);
                break;
            }
    }
    // A monitor whose sink was not listed still gets kDeviceLoopback here, through isMonitor.
    for (std::size_t i = 0; i < sources.size(); ++i)
        if (!listed[i]) addSource(i, kDeviceEnabled | kDeviceInput | (sources[i].isMonitor() ? kDeviceLoopback : 0u));
    return out;
}

std::vector<TCaptureDevice> JackDevices() {
    std::vector<TCaptureDevice> out;
    // A JACK server's name serves as both display name and stored identity.
    for (const auto& s : qv::audio::listJackServers()) out.push_back({q(s), q(s), kDeviceEnabled | kDeviceInput, 0, 0});
    return out;
}

QStringList JackCapturePorts(const QString& Server) {
    QStringList out;
    for (const auto& p : qv::audio::listJackCapturePorts(Server.toStdString())) out << q(p);
    return out;
}

}  // namespace qv::input
