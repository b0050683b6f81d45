/*
 * Checks the processor arithmetic behind the engine's thread count. engine_thread_count maps a
 * processor count to threads, cgroup_cpu_limit reads a quota from proc and cgroup files, and
 * available_processors reports the count on the real machine. cgroup_cpu_limit takes a root
 * folder, so each case lays out its own proc/self and sys/fs/cgroup files under a TempDir instead
 * of reading the host's.
 */
#include "engine/engine.h"

#include "support/support.h"

#include <gtest/gtest.h>

namespace nolu::engine {
namespace {

using test::write_file;

// Two fewer than the processors, but at least one: 8 gives 6, 4 gives 2 and 3 gives 1. An unknown
// count gives 2.
TEST(EngineThreads, ProcessorsMinusTwoAtLeastOne) {
    struct Case { std::optional<unsigned> processors; unsigned threads; };
    Case const cases[] = { { 1, 1 }, { 2, 1 }, { 3, 1 }, { 4, 2 }, { 8, 6 }, { 16, 14 }, { std::nullopt, 2 } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.processors.value_or(0));
        EXPECT_EQ(engine_thread_count(c.processors), c.threads);
    }
}

// A v2 cpu.max holds "quota period", and the limit is quota divided by period, rounded down but
// never below one: 250000/100000 = 2.5 gives 2, and 50000/100000 = 0.5 gives 1. The text "max"
// means no quota. Every level up to the root is read and the smallest wins: /a/b allows 4 and /a
// allows 1, so the result is 1. For v1, cfs_quota_us divided by cfs_period_us gives 300000/100000
// = 3, and a quota of -1 means none.
TEST(CgroupQuota, TightestLevelInWholeProcessors) {
    struct File { std::string path; std::string text; };
    struct Case { char const* name; std::vector<File> files; std::optional<unsigned> limit; };
    // The mountinfo lines tell the reader where the hierarchy is mounted: cgroup2 at
    // /sys/fs/cgroup, or for v1 the cpu,cpuacct controller in its own sub-folder.
    std::string const v2_mounts = "30 1 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";
    std::string const v1_mounts = "31 22 0:28 / /sys/fs/cgroup rw - tmpfs tmpfs rw\n"
                                  "32 31 0:29 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n";
    Case const cases[] = {
        { "v2 quota of 2.5 processors",
            { { "proc/self/cgroup", "0::/app\n" }, { "proc/self/mountinfo", v2_mounts },
                { "sys/fs/cgroup/app/cpu.max", "250000 100000\n" } },
            2 },
        { "v2 without a quota", { { "proc/self/cgroup", "0::/app\n" }, { "proc/self/mountinfo", v2_mounts },
                                    { "sys/fs/cgroup/app/cpu.max", "max 100000\n" } },
            std::nullopt },
        { "v2 parent tighter than the group",
            { { "proc/self/cgroup", "0::/a/b\n" }, { "proc/self/mountinfo", v2_mounts },
                { "sys/fs/cgroup/a/b/cpu.max", "400000 100000\n" }, { "sys/fs/cgroup/a/cpu.max", "100000 100000\n" } },
            1 },
        { "v2 quota under one processor counts as one",
            { { "proc/self/cgroup", "0::/\n" }, { "proc/self/mountinfo", v2_mounts },
                { "sys/fs/cgroup/cpu.max", "50000 100000\n" } },
            1 },
        { "v1 CFS quota", { { "proc/self/cgroup", "4:cpu,cpuacct:/job\n0::/\n" }, { "proc/self/mountinfo", v1_mounts },
                              { "sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "300000\n" },
                              { "sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n" } },
            3 },
        { "v1 quota -1 is none", { { "proc/self/cgroup", "4:cpu,cpuacct:/\n" }, { "proc/self/mountinfo", v1_mounts },
                                     { "sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n" },
                                     { "sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n" } },
            std::nullopt },
        { "no proc files", {}, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir root;
        for (auto const& file : c.files) write_file(root / file.path, file.text);
        EXPECT_EQ(cgroup_cpu_limit(root.path()), c.limit);
    }
}

// On the host only a plausible count is checked, since the real number depends on the machine.
TEST(CgroupQuota, ThisMachineGivesAProcessorCount) {
    auto const processors = available_processors();
    ASSERT_TRUE(processors);
    EXPECT_GE(*processors, 1u);
}

}
}
