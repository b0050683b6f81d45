/*
 * Exercises the process-wide recent event log: it starts empty, keeps at most
 * RECENT_EVENT_CAPACITY lines and drops the oldest first, accepts moved strings, copies, literals
 * and string views, and its contents also appear in collect_diagnostics. A threaded test checks
 * that concurrent writers never make the visible size exceed capacity and that the surviving lines
 * of each writer stay in the order that writer recorded them.
 */
#include "storage/diagnostics.h"
#include "storage/event_log.h"

#include <gtest/gtest.h>
#include <map>
#include <thread>

namespace nolu::storage {
namespace {

// Each test runs in its own process, so each starts with a fresh log.
TEST(EventLog, FreshProcessHasNoEvents) {
    EXPECT_TRUE(recent_events().empty());
    EXPECT_TRUE(collect_diagnostics("", "", "", "").recent_events.empty());
}

// The expectations show a capacity of sixty: all sixty lines are kept, and the sixty-first evicts
// only "test: 1".
TEST(EventLog, KeepsTheLastSixtyLinesOldestFirst) {
    std::vector<std::string> expected;
    for (int i = 1; i <= 60; ++i) {
        record_event("test: " + std::to_string(i));
        expected.push_back("test: " + std::to_string(i));
    }
    EXPECT_EQ(recent_events(), expected);
    record_event(std::string_view("test: 61"));
    expected.erase(expected.begin());
    expected.push_back("test: 61");
    EXPECT_EQ(recent_events(), expected);
    EXPECT_EQ(collect_diagnostics("", "", "", "").recent_events, expected);
}

TEST(EventLog, TakesOverCopiesOrBorrowsTheLine) {
    std::string owned = "a: owned";
    std::string const lent = "b: lent";
    record_event(std::move(owned));
    record_event(lent);
    record_event("c: literal");
    // The stored line is exactly the two characters the view covers, "b:", not the whole string
    // behind it.
    record_event(std::string_view(lent).substr(0, 2));
    EXPECT_EQ(recent_events(), (std::vector<std::string> { "a: owned", "b: lent", "c: literal", "b:" }));
}

TEST(EventLog, ManyThreadsNeverOverfillOrReorderAThreadsLines) {
    constexpr int THREADS = 8;
    constexpr int LINES = 500;
    std::atomic<bool> done = false;
    std::atomic<bool> overfull = false;
    // The reader polls while the writers run, so a snapshot taken in the middle of an eviction
    // would be caught as overfull.
    std::thread reader([&] {
        while (!done)
            if (recent_events().size() > RECENT_EVENT_CAPACITY) overfull = true;
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; ++t)
        writers.emplace_back([t] {
            for (int i = 0; i < LINES; ++i) record_event(std::to_string(t) + ": " + std::to_string(i));
        });
    for (auto& writer : writers) writer.join();
    done = true;
    reader.join();
    EXPECT_FALSE(overfull);

    auto const lines = recent_events();
    // Eight writers of 500 lines each record 4000 lines, far more than the capacity, so the log
    // must be full at the end.
    ASSERT_EQ(lines.size(), RECENT_EVENT_CAPACITY);
    std::map<int, int> last_seen;
    // Each thread records sequentially, so its indexes must strictly rise from the oldest line to
    // the newest.
    for (auto const& line : lines) {
        auto const colon = line.find(": ");
        ASSERT_NE(colon, std::string::npos) << line;
        int const thread = std::stoi(line.substr(0, colon));
        int const index = std::stoi(line.substr(colon + 2));
        if (last_seen.count(thread)) {
            EXPECT_GT(index, last_seen[thread]) << line;
        }
        last_seen[thread] = index;
    }
    // The very last line of some writer is always among the newest.
    bool has_a_final_line = false;
    // The line written last overall is some writer's index 499, so at least one thread's last kept
    // line must be LINES - 1.
    for (auto const& [thread, index] : last_seen) has_a_final_line |= index == LINES - 1;
    EXPECT_TRUE(has_a_final_line);
}

}
}
