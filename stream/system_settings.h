#pragma once
// System settings: values the program uses but no window edits, shared by every instance of the
// logger on the machine. They live in one small ini file, by default
//
//     $XDG_CONFIG_HOME/Brindlework/system.ini   (else ~/.config/Brindlework/system.ini)
//
//     [System]
//     StreamUserAgent=Tidewell     ; User-Agent of stream, playlist and feed requests
//     MailServiceURL=              ; base URL of the web mail service (none by default)
//     MailCAFile=                  ; extra CA certificates (PEM) for the mail server and service
//
// A missing file or key gives the default. The process set-up (app/) reads the file once at
// start-up (IniSystemSettings) into the run's settings (TSystemSettings, settings/), which hand
// each value down to what uses it: the user agent to the stream connection's configuration, the
// mail values to the mail channel. This library keeps none of them.

#include <map>
#include <string>

namespace qv::stream {

class SystemSettings {
public:
    virtual ~SystemSettings() = default;
    // StreamUserAgent, else kDefaultStreamUserAgent (curl_util.h).
    virtual std::string streamUserAgent() const = 0;
};

// The ini file above. Reads the file in the constructor; a line "key=value" in section [System]
// (keys without case, values trimmed, ';' or '#' starts a comment line).
class IniSystemSettings : public SystemSettings {
public:
    explicit IniSystemSettings(const std::string& path = defaultPath());
    std::string streamUserAgent() const override;
    // Any key of [System] ("" when missing).
    std::string value(const std::string& key) const;
    static std::string defaultPath();

private:
    std::map<std::string, std::string> values_;  // lower-case key → value
};

}  // namespace qv::stream
