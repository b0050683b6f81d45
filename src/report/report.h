#pragma once
// Problem reports: the form the Report screen sends, saved first as a JSON file in
// config_dir/"reports", then posted to the maker's server.
#include "core/result.h"
#include "state/app_state.h"
#include "storage/diagnostics.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nolu::report {

struct Report {
    std::string message;  // must not be blank
    std::string steps;
    std::string email;    // sent unchanged
    bool include_diagnostics = false;
    bool operator==(Report const&) const = default;
};

inline constexpr char const SENT_TEXT[] = "送信しました。ありがとうございます。";
inline constexpr std::chrono::seconds REQUEST_TIMEOUT { 20 };
// An error answer's body is looked at only up to this size.
inline constexpr std::size_t MAX_ERROR_BODY_BYTES = 64 * 1024;

// 0 "message", 1 "steps", 2 "email", 3 "include_diagnostics", 4 for any other key.
std::size_t report_field_index(std::string_view key);
// The `report` argument: an object with the four fields (other keys skipped) or an array of
// the four values in field order. The error is the JSON reader's text.
Result<Report> report_from_json(nlohmann::ordered_json const& value);

// The stamp's ASCII letters, digits, "_" and "-", the first 32 of them; "report" when none.
std::string safe_stamp(std::string_view stamp);
// config_dir/"reports".
std::filesystem::path reports_dir();

// The saved file: kind, created_at, report, diagnostics (or null); two-space indent, no
// newline at the end.
std::string report_file_text(Report const& report, std::string const& created_at,
    std::optional<storage::Diagnostics> const& diagnostics);
// The request body: compact, every object's keys in sorted byte order, no `kind`.
std::string report_request_body(Report const& report, std::string const& created_at,
    std::optional<storage::Diagnostics> const& diagnostics);
// Puts `recent_events` (the lines as JSON texts) into a body's diagnostics object.
void serialize_recent_events(nlohmann::json& diagnostics, std::vector<std::string> const& events);

// The standard reason phrase of an HTTP status ("Not Found"), "<unknown status code>" else.
std::string_view reason_phrase(long status);

// Where one report goes.
struct Destination {
    std::filesystem::path folder;  // the reports folder
    std::string api_base;          // the server's base; "/api/report" is appended
    std::chrono::milliseconds timeout = REQUEST_TIMEOUT;
};

// Checks, saves and sends one report whose diagnostics were already taken; answers
// SENT_TEXT or the user's error text. Blocks for the exchange.
Result<std::string> save_and_send(Report const& report, std::string_view stamp, std::string const& created_at,
    std::optional<storage::Diagnostics> const& diagnostics, Destination const& destination);

// The `submit_report` command: the diagnostics when asked (the settings copied under their
// lock), then save_and_send to config_dir/"reports" and api_base.
Result<std::string> submit_report(AppState const& state, Report const& report, std::string_view stamp,
    std::string const& created_at);

}
