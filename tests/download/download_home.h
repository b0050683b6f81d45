#pragma once
// A data directory (HOME) and a temporary folder (TMPDIR) of the test's own, engine archives
// made by Python's zipfile, and the digest the downloads compare.
#include "core/process.h"
#include "support/http_server.h"
#include "support/support.h"

#include <string>
#include <vector>

namespace nolu::test {

namespace fs = std::filesystem;

class DownloadHome {
public:
    DownloadHome();
    fs::path data() const { return m_home / ".nolu"; }
    fs::path tmp() const { return m_tmp.path(); }
    fs::path home() const { return m_home.path(); }
    ScopedEnv& env() { return m_env; }

private:
    TempDir m_home;
    TempDir m_tmp;
    ScopedEnv m_env;
};

struct ZipEntry {
    enum class Kind { File, Folder, Link };
    std::string name;
    std::string data;        // a file's bytes, or a link's target
    unsigned mode = 0644;
    Kind kind = Kind::File;
};

// The archive's bytes, written by Python's zipfile with Unix attributes.
std::string make_zip(std::vector<ZipEntry> const& entries);
std::string sha256_hex(std::string const& bytes);

// Builds a scripted answer of the loopback server one property at a time.
class Route {
public:
    explicit Route(std::string body = "") { m_route.body = std::move(body); }
    Route& path(std::string path) { m_route.path = std::move(path); return *this; }
    Route& status(int status) { m_route.status = status; return *this; }
    Route& header(std::string name, std::string value) { m_route.headers.emplace_back(std::move(name), std::move(value)); return *this; }
    Route& chunks(std::size_t size, double delay_seconds) {
        m_route.chunk_size = size;
        m_route.chunk_delay_seconds = delay_seconds;
        return *this;
    }
    // The body in pieces of these sizes (the rest in one more), each after the delay.
    Route& pieces(std::vector<std::size_t> sizes, double delay_seconds) {
        m_route.chunk_sizes = std::move(sizes);
        m_route.chunk_delay_seconds = delay_seconds;
        return *this;
    }
    Route& no_length() { m_route.send_length = false; return *this; }
    Route& cut_after(std::size_t bytes) { m_route.cut_after = bytes; return *this; }
    operator HttpRoute() const { return m_route; }

private:
    HttpRoute m_route;
};

// A program and its arguments, nothing else set.
process::Command command(std::string program, std::vector<std::string> args = {});

// A stand-in whisper-cli (a shell script).
inline constexpr char STAND_IN_ENGINE[] = "#!/bin/sh\necho stand-in engine\n";

}
