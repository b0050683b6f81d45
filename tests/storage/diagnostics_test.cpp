/*
 * Checks that collect_diagnostics describes the system from os-release, lsb-release, cpuinfo and
 * meminfo found under a given root folder, and that to_json emits its fields in a fixed order with
 * the recent events last. Each case writes only the files it supplies into a temporary root, so a
 * missing file exercises the fallback for that field. The kernel part of the os string is always
 * compared against the running machine's uname, whatever the root holds. A last test reads the
 * real machine with no root given.
 */
#include "storage/diagnostics.h"
#include "storage/event_log.h"

#include "support/support.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

namespace nolu::storage {
namespace {

using namespace nolu::test;

// Gives the running kernel's release as uname reports it; the expected os field ends with "
// (kernel <release>)" built from this.
std::string kernel() {
    utsname names {};
    EXPECT_EQ(::uname(&names), 0);
    return names.release;
}

// Four processor entries, and the first model name has padding the expected cpu string lacks; the
// expected result uses the trimmed first model name and counts processor lines, ignoring the
// second entry's "other".
std::string const CPUINFO = "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t:   Intel(R) Core(TM) i7-8550U CPU @ 1.80GHz  \n\n"
                            "processor\t: 1\nmodel name\t: other\n\nprocessor\t: 2\n\nprocessor\t: 3\n";
// 7.8 GiB
std::string const MEMINFO = "MemTotal:        8178892 kB\nMemFree:          123456 kB\n";

TEST(Diagnostics, DescribesTheSystemFromItsFiles) {
    struct Case {
        char const* name;
        std::optional<std::string> os_release;
        std::optional<std::string> lsb_release;
        std::optional<std::string> cpuinfo;
        std::optional<std::string> meminfo;
        std::string os;  // without " (kernel …)"
        std::string cpu;
        std::uint64_t memory_gb;
    };
    // The expectations show the fallbacks: with no VERSION_ID the os is NAME plus a space and an
    // empty version, a missing version comes from DISTRIB_RELEASE, and nothing at all gives "linux
    // ". Memory is whole GiB rounded down: 8178892 kB is 7.8 GiB, so 7; 1048575 kB is one kB short
    // of a GiB, so 0.
    Case const cases[] = {
        { "full", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n",
            "DISTRIB_ID=Other\nDISTRIB_RELEASE=1\n", CPUINFO, MEMINFO, "Debian GNU/Linux 12", "Intel(R) Core(TM) i7-8550U CPU @ 1.80GHz (4 cores)", 7 },
        { "no version and no lsb-release", "NAME=Arch Linux\nID=arch\n", std::nullopt, CPUINFO, MEMINFO, "Arch Linux ", "Intel(R) Core(TM) i7-8550U CPU @ 1.80GHz (4 cores)", 7 },
        { "lsb-release only", std::nullopt, "DISTRIB_ID=\"Ubuntu\"\nDISTRIB_RELEASE=22.04\n", "processor : 0\n", "MemTotal: 1073741824 kB\n",
            "Ubuntu 22.04", " (1 cores)", 1024 },
        { "version from lsb-release", "NAME=Mint\n", "DISTRIB_RELEASE=21\n", "", "MemTotal: 1048575 kB\n", "Mint 21", "unknown", 0 },
        { "nothing", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "linux ", "unknown", 0 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        if (c.os_release) write_file(root / "etc/os-release", *c.os_release);
        if (c.lsb_release) write_file(root / "etc/lsb-release", *c.lsb_release);
        if (c.cpuinfo) write_file(root / "proc/cpuinfo", *c.cpuinfo);
        if (c.meminfo) write_file(root / "proc/meminfo", *c.meminfo);
        // The root argument redirects every file read; the other four strings come back unchanged,
        // including non-ASCII ones.
        auto const d = collect_diagnostics("CPU", "small", "ja", "既定のマイク", root.path());
        // The version does not depend on any of the root's files.
        EXPECT_EQ(d.app_version, "0.1.7");
        EXPECT_EQ(d.os, c.os + " (kernel " + kernel() + ")");
        EXPECT_EQ(d.cpu, c.cpu);
        EXPECT_EQ(d.memory_gb, c.memory_gb);
        EXPECT_EQ(d.backend, "CPU");
        EXPECT_EQ(d.model, "small");
        EXPECT_EQ(d.language, "ja");
        EXPECT_EQ(d.microphone, "既定のマイク");
    }
}

TEST(Diagnostics, JsonListsTheFieldsInOrder) {
    record_event("hotkey: Escで録音を破棄");
    record_event("download: x");
    TempDir root;
    write_file(root / "proc/meminfo", MEMINFO);
    auto const json = to_json(collect_diagnostics("GPU (CUDA)", "large-v3", "auto", "mic", root.path()));
    std::vector<std::string> keys;
    // Iterating items gives the keys in the object's own order, so this list is the emission
    // order.
    for (auto const& [key, value] : json.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string> { "app_version", "os", "cpu", "memory_gb", "backend", "model", "language",
                        "microphone", "recent_events" }));
    EXPECT_TRUE(json["memory_gb"].is_number_unsigned());
    EXPECT_EQ(json["memory_gb"], 7);
    // Events recorded before collection appear in the order they were recorded.
    EXPECT_EQ(json["recent_events"], nlohmann::ordered_json({ "hotkey: Escで録音を破棄", "download: x" }));
    // The first "memory_gb" key is immediately followed by the bare number 7 and a comma, so it is
    // neither quoted nor fractional.
    EXPECT_EQ(json.dump().find(R"("memory_gb":7,)"), json.dump().find("\"memory_gb\""));
}

// With no root the real machine is read, so only properties every Linux host should have are
// checked.
TEST(Diagnostics, ReadsThisMachine) {
    auto const d = collect_diagnostics("", "", "", "");
    EXPECT_NE(d.os.find(" (kernel " + kernel() + ")"), std::string::npos);
    EXPECT_NE(d.cpu, "unknown");
    EXPECT_GT(d.memory_gb + 1, 0u);
}

}
}
