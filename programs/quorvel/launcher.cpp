// quorvel: picks the part of the logger this run needs and hands over to it. The desktop program
// (windows, Qt Widgets) and the headless one (service, `--status`) are two modules beside this
// executable; only the one chosen is loaded, so a server never maps the widget libraries.
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

using EntryPoint = int (*)(int, char**);

// The folder of this executable (through /proc/self/exe, so a link to it finds the real one).
std::string programFolder() {
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "./";
    std::string p(path, static_cast<size_t>(n));
    return p.substr(0, p.rfind('/') + 1);
}

bool wantsHeadless(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--headless") == 0 || std::strcmp(argv[i], "--status") == 0 ||
            std::strcmp(argv[i], "--export") == 0 || std::strcmp(argv[i], "--web-password-hash") == 0)
            return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0) {
            std::printf(
                "Usage: quorvel [--headless | --status [--json] | --export FROM TO OUTFILE [options] |\n"
                "               --web-password-hash NAME]\n"
                "  (none)      the logger with its main window\n"
                "  --headless  the logger without windows (a service); event-log lines on standard output\n"
                "  --status    asks the running logger of this installation; exit status 0 recording as\n"
                "              scheduled, 1 should record and does not, 2 no logger answers\n"
                "  --json      the status as one JSON line\n"
                "  --export    writes the archive's recordings from FROM to TO (local time \"yyyy-MM-dd\n"
                "              HH:mm:ss[.zzz]\") into OUTFILE, cut at the exact sample; options --format NAME\n"
                "              (wav flac mp3 ogg opus aac), --bitrate KBITS, --fill-gaps, --max-hours H;\n"
                "              exit status 0 done, 1 bad range or nothing recorded, 2 a recording could\n"
                "              not be read, 4 the output could not be written\n"
                "  --web-password-hash  reads a password from standard input (without echo) and prints\n"
                "              the line NAME=HASH for the [users] section of the data folder's web.ini\n");
            return 0;
        }
    const std::string module =
        programFolder() + (wantsHeadless(argc, argv) ? "libquorvel_headless.so" : "libquorvel_desktop.so");
    void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::fprintf(stderr, "quorvel: cannot load %s: %s\n", module.c_str(), ::dlerror());
        // The status command's "no answer" code would claim too much; 3 is a monitoring check's
        // "unknown".
        return 3;
    }
    auto entry = reinterpret_cast<EntryPoint>(::dlsym(handle, "QuorvelMain"));
    if (!entry) {
        std::fprintf(stderr, "quorvel: %s has no entry point: %s\n", module.c_str(), ::dlerror());
        return 3;
    }
    // The module stays loaded until the process ends: its threads and static objects live on
    // until exit.
    return entry(argc, argv);
}
