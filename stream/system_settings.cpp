/*
 * Reads a small ini file once into a map of lower-cased keys, keeping only the [System] section.
 * The getters look keys up in that map, and defaultPath builds the file's usual location.
 */
#include "stream/system_settings.h"

#include <cstdlib>
#include <fstream>

#include "stream/curl_util.h"

namespace qv::stream {

namespace {
std::string trim(const std::string& s) {
    // CR is stripped too, so files with CR LF line ends give the same keys and values.
    const size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    const size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}
}  // namespace

IniSystemSettings::IniSystemSettings(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    bool inSystem = false;
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line.front() == '[') {
            // The whole trimmed line is compared, so "[SYSTEM]" matches but "[ System ]" does not;
            // any other section ends [System].
            inSystem = toLower(line) == "[system]";
            continue;
        }
        const size_t eq = line.find('=');
        if (!inSystem || eq == std::string::npos) continue;
        // A key given twice keeps its last value.
        values_[toLower(trim(line.substr(0, eq)))] = trim(line.substr(eq + 1));
    }
}

std::string IniSystemSettings::streamUserAgent() const {
    const auto it = values_.find("streamuseragent");
    // An empty value falls back to the default, as a missing key does.
    return it == values_.end() || it->second.empty() ? kDefaultStreamUserAgent : it->second;
}

std::string IniSystemSettings::value(const std::string& key) const {
    const auto it = values_.find(toLower(key));
    return it == values_.end() ? std::string() : it->second;
}

std::string IniSystemSettings::defaultPath() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    std::string base;
    if (xdg && *xdg) {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        base = std::string(home ? home : "") + "/.config";
    }
    return base + "/Brindlework/system.ini";
}

}  // namespace qv::stream
