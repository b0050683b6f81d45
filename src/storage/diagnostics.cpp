/*
 * Builds a diagnostics report from the app version, OS, CPU and memory details, the caller's
 * backend, model, language and microphone, and the recent events. Every system file is read under
 * `root`, so a different tree can stand in for "/". Unreadable files give no lines, and each field
 * then falls back: the OS name to "linux", the CPU to "unknown", and memory to 0. to_json writes
 * the fields under fixed keys, in the order they are listed there.
 */
#include "storage/diagnostics.h"

#include "core/utf8.h"
#include "storage/event_log.h"

#include "nolu/version.h"

#include <charconv>
#include <fmt/format.h>
#include <fstream>
#include <optional>
#include <sstream>
#include <sys/utsname.h>

namespace nolu::storage {
namespace {

namespace fs = std::filesystem;

// The file's lines as UTF-8 text; none when it cannot be read.
std::vector<std::string> read_lines(fs::path const& path) {
    // Read as raw bytes and decoded lossily, so invalid UTF-8 still yields lines.
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream bytes;
    bytes << in.rdbuf();
    std::vector<std::string> lines;
    std::istringstream text(utf8::decode_lossy(bytes.str()));
    for (std::string line; std::getline(text, line);) lines.push_back(std::move(line));
    return lines;
}

// The rest of the first line that starts with `key`, double quotes removed.
std::optional<std::string> release_value(std::vector<std::string> const& lines, std::string_view key) {
    for (auto const& line : lines) {
        // A prefix match, so the key "NAME=" does not match "PRETTY_NAME=...". Quotes are removed
        // anywhere in the value: NAME="Foo OS" gives Foo OS.
        if (!line.starts_with(key)) continue;
        std::string value;
        for (char c : std::string_view(line).substr(key.size()))
            if (c != '"') value.push_back(c);
        return value;
    }
    return std::nullopt;
}

std::string kernel_release() {
    utsname names {};
    if (::uname(&names) != 0) return "";
    std::string release;
    // The release field is a fixed char array, so copying stops at its first NUL.
    for (char c : names.release) {
        if (c == '\0') break;
        release.push_back(c);
    }
    return utf8::decode_lossy(release);
}

std::string os_text(fs::path const& root) {
    auto const os_release = read_lines(root / "etc/os-release");
    auto const lsb_release = read_lines(root / "etc/lsb-release");
    auto name = release_value(os_release, "NAME=");
    if (!name) name = release_value(lsb_release, "DISTRIB_ID=");
    auto version = release_value(os_release, "VERSION_ID=");
    if (!version) version = release_value(lsb_release, "DISTRIB_RELEASE=");
    // Each field falls back to lsb-release on its own. With neither file present, this gives
    // "linux  (kernel …)", with an empty version.
    return fmt::format("{} {} (kernel {})", name.value_or("linux"), version.value_or(""), kernel_release());
}

// "key<blanks>: value" lines of /proc/cpuinfo and /proc/meminfo.
struct InfoLine {
    std::string_view key;
    std::string_view value;
};

std::optional<InfoLine> split_info_line(std::string_view line) {
    auto const colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto key = line.substr(0, colon);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
    return InfoLine { key, line.substr(colon + 1) };
}

std::string cpu_text(fs::path const& root) {
    std::size_t processors = 0;
    std::optional<std::string> brand;
    for (auto const& line : read_lines(root / "proc/cpuinfo")) {
        auto const info = split_info_line(line);
        if (!info) continue;
        // Each "processor" line counts one logical processor. The brand comes from the first
        // "model name" line only.
        if (info->key == "processor") ++processors;
        else if (info->key == "model name" && !brand) brand = std::string(info->value);
    }
    if (processors == 0) return "unknown";
    return fmt::format("{} ({} cores)", utf8::trim(brand.value_or("")), processors);
}

std::uint64_t memory_bytes(fs::path const& root) {
    for (auto const& line : read_lines(root / "proc/meminfo")) {
        auto const info = split_info_line(line);
        if (!info || info->key != "MemTotal") continue;
        auto const digits = utf8::trim(info->value);
        std::uint64_t kibibytes = 0;
        // Parsing stops at the first non-digit, so "16318452 kB" gives 16318452 KiB. A failed
        // parse leaves 0.
        std::from_chars(digits.data(), digits.data() + digits.size(), kibibytes);
        return kibibytes * 1024;
    }
    return 0;
}

}

Diagnostics collect_diagnostics(std::string backend, std::string model, std::string language,
    std::string microphone, fs::path const& root) {
    Diagnostics diagnostics;
    diagnostics.app_version = APP_VERSION;
    diagnostics.os = os_text(root);
    diagnostics.cpu = cpu_text(root);
    // Whole GiB, rounded down: 16318452 KiB is 16709894848 bytes, and shifting right by 30 gives
    // 15.
    diagnostics.memory_gb = memory_bytes(root) >> 30;
    diagnostics.backend = std::move(backend);
    diagnostics.model = std::move(model);
    diagnostics.language = std::move(language);
    diagnostics.microphone = std::move(microphone);
    diagnostics.recent_events = recent_events();
    return diagnostics;
}

// ordered_json keeps the keys in the order listed here.
nlohmann::ordered_json to_json(Diagnostics const& diagnostics) {
    return {
        { "app_version", diagnostics.app_version },
        { "os", diagnostics.os },
        { "cpu", diagnostics.cpu },
        { "memory_gb", diagnostics.memory_gb },
        { "backend", diagnostics.backend },
        { "model", diagnostics.model },
        { "language", diagnostics.language },
        { "microphone", diagnostics.microphone },
        { "recent_events", diagnostics.recent_events },
    };
}

}
