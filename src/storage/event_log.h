#pragma once
// The recent-event log: the last 60 lines worth a problem report, in memory only.
// Lines are made by the callers ("hotkey: Escで録音を破棄"); the log adds no time stamp.
#include <string>
#include <string_view>
#include <vector>

namespace nolu::storage {

inline constexpr std::size_t RECENT_EVENT_CAPACITY = 60;

// Adds a line from any thread, dropping the oldest past 60 lines. The log's lock is held
// only for the append, so callers may hold locks of their own.
void record_event(std::string&& line);       // takes over the caller's text
void record_event(std::string_view line);    // copies a lent text
void record_event(char const* line);

// A copy of the log, oldest first; empty when the log's lock was poisoned.
std::vector<std::string> recent_events();

}
