#pragma once
// The system snapshot shown on the Report screen and carried by problem reports.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace nolu::storage {

struct Diagnostics {
    std::string app_version;
    std::string os;      // "{name} {version} (kernel {release})"
    std::string cpu;     // "{brand} ({n} cores)", or "unknown"
    std::uint64_t memory_gb = 0;  // whole GiB, rounded down
    std::string backend;
    std::string model;
    std::string language;
    std::string microphone;
    std::vector<std::string> recent_events;  // oldest first
    bool operator==(Diagnostics const&) const = default;
};

// Reads "etc/os-release", "etc/lsb-release", "proc/cpuinfo" and "proc/meminfo" under
// `root` (tests point it at fixture files) and the kernel release from uname. Never fails.
Diagnostics collect_diagnostics(std::string backend, std::string model, std::string language,
    std::string microphone, std::filesystem::path const& root = "/");

// The JSON object, keys in field order.
nlohmann::ordered_json to_json(Diagnostics const& diagnostics);

}
