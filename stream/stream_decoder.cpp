#include "stream/stream_decoder.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace qv::stream {

namespace {

using CreateFn = StreamDecoder* (*)(const std::atomic<bool>*);

// The module stays loaded for the life of the process (decoders of it may exist until the end),
// so its handle is never closed.
struct Module {
    CreateFn create = nullptr;
    std::string error;
};

std::atomic<bool> gLoaded{false};

std::string programDir() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return {};
    std::string p(path, static_cast<size_t>(n));
    const size_t slash = p.rfind('/');
    return slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
}

Module& module() {
    static Module m;
    static std::once_flag once;
    std::call_once(once, [] {
        const std::string file = programDir() + "libqv_ffmpeg.so";
        void* h = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (h == nullptr) {
            const char* e = dlerror();
            m.error = e != nullptr ? e : "cannot load " + file;
        } else if (auto* f = reinterpret_cast<CreateFn>(dlsym(h, "qv_ffmpeg_create_stream_decoder")); f == nullptr) {
            m.error = file + ": no decoder entry point";
        } else {
            m.create = f;
            gLoaded = true;
            return;
        }
        // A broken installation: said once on stderr; each stream then fails with code 44.
        std::fprintf(stderr, "Quorvel: stream decoder not available: %s\n", m.error.c_str());
    });
    return m;
}

}  // namespace

std::unique_ptr<StreamDecoder> CreateStreamDecoder(const std::atomic<bool>& stop, std::string* why) {
    Module& m = module();
    if (m.create == nullptr) {
        if (why != nullptr) *why = m.error;
        return nullptr;
    }
    std::unique_ptr<StreamDecoder> d(m.create(&stop));
    if (!d && why != nullptr) *why = "out of memory";
    return d;
}

bool DecoderModuleLoaded() { return gLoaded.load(); }

}  // namespace qv::stream
