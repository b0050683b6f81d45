// How many processors the engine may use: the CPU affinity, reduced to the cgroup quota.
#include "engine.h"

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sched.h>
#include <sstream>

namespace nolu::engine {
namespace {

namespace fs = std::filesystem;

// The processor count assumed when neither the affinity mask nor a cgroup quota gives one.
constexpr unsigned UNKNOWN_PROCESSORS = 4;

std::optional<std::string> read_text(fs::path const& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Always returns at least one part and keeps empty parts: "a  b" gives "a", "", "b". A trailing
// newline stays on the last part, which parse_number strips.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    while (true) {
        std::size_t const at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

// Only trailing newlines and spaces are stripped. from_chars must consume the rest, so a leading
// space, "+" or "max" yields nothing.
std::optional<long long> parse_number(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    long long value = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Integer division rounds down: 150000 / 100000 gives 1, and 50000 / 100000 gives 0, raised to 1.
// A quota of -1 or 0 means no limit.
std::optional<unsigned> whole_processors(long long quota, long long period) {
    if (quota <= 0 || period <= 0) return std::nullopt;
    long long const count = quota / period;
    return static_cast<unsigned>(count < 1 ? 1 : count);
}

// cgroup v2: "max 100000" or "150000 100000".
std::optional<unsigned> limit_v2(fs::path const& group) {
    auto text = read_text(group / "cpu.max");
    if (!text) return std::nullopt;
    auto const fields = split(*text, ' ');
    // "150000 100000\n" splits into two fields, with the newline left on the period.
    if (fields.size() != 2) return std::nullopt;
    auto quota = parse_number(fields[0]);
    auto period = parse_number(fields[1]);
    if (!quota || !period) return std::nullopt;
    return whole_processors(*quota, *period);
}

// cgroup v1: a quota of -1 means none.
std::optional<unsigned> limit_v1(fs::path const& group) {
    auto quota_text = read_text(group / "cpu.cfs_quota_us");
    auto period_text = read_text(group / "cpu.cfs_period_us");
    if (!quota_text || !period_text) return std::nullopt;
    auto quota = parse_number(*quota_text);
    auto period = parse_number(*period_text);
    if (!quota || !period) return std::nullopt;
    return whole_processors(*quota, *period);
}

struct Mount {
    std::string root;         // the part of the hierarchy the mount shows
    std::string mount_point;
};

// The mount of the cgroup2 hierarchy (`controller` empty) or of the v1 hierarchy that
// carries `controller`, from /proc/self/mountinfo.
std::optional<Mount> find_mount(std::string const& mountinfo, std::string_view controller) {
    std::istringstream lines(mountinfo);
    std::string line;
    while (std::getline(lines, line)) {
        // In a mountinfo line, " - " ends the optional fields. Before it, field 3 is the root and
        // field 4 the mount point. After it come the file-system type and, in field 2, the super
        // options, where v1 lists its controllers, as in "rw,cpu,cpuacct".
        std::size_t const dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        auto const before = split(std::string_view(line).substr(0, dash), ' ');
        auto const after = split(std::string_view(line).substr(dash + 3), ' ');
        if (before.size() < 5 || after.size() < 3) continue;
        if (controller.empty()) {
            if (after[0] != "cgroup2") continue;
        } else {
            if (after[0] != "cgroup") continue;
            bool carries = false;
            for (auto option : split(after[2], ','))
                if (option == controller) carries = true;
            if (!carries) continue;
        }
        // The first matching mount wins.
        return Mount { std::string(before[3]), std::string(before[4]) };
    }
    return std::nullopt;
}

// The tightest limit from the group up to the top of the mounted hierarchy.
std::optional<unsigned> walk_up(fs::path const& root, Mount const& mount, std::string_view group_path,
    std::optional<unsigned> (*limit)(fs::path const&)) {
    // The group path is relative to the hierarchy's root. The mount's root is cut off so the rest
    // lies under the mount point: root "/kubepods" and group "/kubepods/pod1" give top and
    // top/pod1. The prefix test compares text, not path components.
    std::string_view relative = group_path;
    if (mount.root != "/") {
        if (!relative.starts_with(mount.root)) return std::nullopt;
        relative.remove_prefix(mount.root.size());
    }
    fs::path const top = root / fs::path(mount.mount_point).relative_path();
    std::vector<fs::path> levels { top };
    for (auto const& component : fs::path(relative).relative_path()) {
        if (component.empty() || component == ".") continue;
        if (component == "..") return std::nullopt;  // a group outside this mount's view
        levels.push_back(levels.back() / component);
    }
    std::optional<unsigned> tightest;
    // Each level from the mount point down is asked. Levels without a readable or valid limit are
    // ignored, and the smallest remaining one wins.
    for (auto const& level : levels)
        if (auto found = limit(level); found && (!tightest || *found < *tightest)) tightest = found;
    return tightest;
}

}

std::optional<unsigned> cgroup_cpu_limit(fs::path const& root) {
    auto cgroups = read_text(root / "proc/self/cgroup");
    auto mountinfo = read_text(root / "proc/self/mountinfo");
    if (!cgroups || !mountinfo) return std::nullopt;

    std::optional<unsigned> tightest;
    auto take = [&](std::optional<unsigned> found) {
        if (found && (!tightest || *found < *tightest)) tightest = found;
    };
    std::istringstream lines(*cgroups);
    std::string line;
    while (std::getline(lines, line)) {
        auto const fields = split(line, ':');
        if (fields.size() < 3) continue;
        // The path is cut from the line after the second colon, so any colons inside it are kept.
        std::string_view const path = std::string_view(line).substr(fields[0].size() + fields[1].size() + 2);
        // The "0::" line is the cgroup v2 group. v1 lines list their controllers, e.g.
        // "4:cpu,cpuacct:/user.slice".
        if (fields[0] == "0" && fields[1].empty()) {
            if (auto mount = find_mount(*mountinfo, "")) take(walk_up(root, *mount, path, limit_v2));
            continue;
        }
        for (auto controller : split(fields[1], ','))
            if (controller == "cpu")
                if (auto mount = find_mount(*mountinfo, "cpu")) take(walk_up(root, *mount, path, limit_v1));
    }
    return tightest;
}

std::optional<unsigned> available_processors() {
    std::optional<unsigned> processors;
    // The mask is grown for 1024, 4096, 16384 and 65536 processors while sched_getaffinity fails
    // with EINVAL, its answer when the mask is too small. Any other failure stops the search.
    for (int count = 1024; count <= 65536 && !processors; count *= 4) {
        cpu_set_t* set = CPU_ALLOC(count);
        if (!set) break;
        std::size_t const size = CPU_ALLOC_SIZE(count);
        if (::sched_getaffinity(0, size, set) == 0) processors = static_cast<unsigned>(CPU_COUNT_S(size, set));
        CPU_FREE(set);
        if (!processors && errno != EINVAL) break;
    }
    // A count of zero is treated as unknown.
    if (processors && *processors == 0) processors.reset();
    // The cgroup limit can only lower the count, or supply one when affinity gave none.
    if (auto limit = cgroup_cpu_limit(); limit && (!processors || *limit < *processors)) processors = limit;
    return processors;
}

unsigned engine_thread_count(std::optional<unsigned> processors) {
    unsigned const usable = processors.value_or(UNKNOWN_PROCESSORS);
    // For example, 8 processors give 6 threads, 4 give 2, and 3 or fewer give 1. Unknown means 4,
    // which gives 2.
    return usable > 3 ? usable - 2 : 1;
}

}
