// One download through download_file, as the program does it; prints what it cost:
// "seconds=... events=... peak_rss_kb=... bytes=...".
#include "download/download.h"

#include <chrono>
#include <cstdio>
#include <sys/resource.h>

namespace {

class CountingAppHandle : public nolu::AppHandle {
public:
    // Counts every event the download emits and ignores its payload.
    void emit_json(std::string_view, std::string) override { ++events; }
    std::size_t events = 0;
};

}

int main(int argc, char** argv) {
    // Exit code 2 means a usage error and exit code 1 means a failed download.
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s URL DEST\n", argv[0]);
        return 2;
    }
    CountingAppHandle app;
    auto const start = std::chrono::steady_clock::now();
    // DEST (argv[2]) is the first field of the request and URL (argv[1]) the last. The elapsed
    // time covers only this call.
    auto const digest = nolu::download::download_file({ argv[2], "model", "bench", argv[1] }, app);
    std::chrono::duration<double> const took = std::chrono::steady_clock::now() - start;
    if (!digest) {
        std::fprintf(stderr, "%s\n", digest.error().message.c_str());
        return 1;
    }
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    // On Linux, ru_maxrss is the peak resident set of the whole process, in kilobytes.
    std::printf("seconds=%.3f events=%zu peak_rss_kb=%ld\n", took.count(), app.events, usage.ru_maxrss);
    return 0;
}
