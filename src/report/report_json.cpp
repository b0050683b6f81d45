// The report's JSON forms: the decoder of the command argument, the saved file, the body.
#include "report/report.h"

#include <fmt/format.h>

#include <array>

namespace nolu::report {
namespace {

using Json = nlohmann::ordered_json;

// This order sets the indexes of report_field_index and the element order of the array form.
constexpr std::array<std::string_view, 4> FIELD_NAMES { "message", "steps", "email", "include_diagnostics" };

// Gives the kind names used in type errors: an array is reported as "sequence" and an object as
// "map".
std::string_view describe(Json const& value) {
    if (value.is_null()) return "null";
    if (value.is_boolean()) return "boolean";
    if (value.is_number()) return "number";
    if (value.is_string()) return "string";
    if (value.is_array()) return "sequence";
    if (value.is_object()) return "map";
    return "value";
}

Error invalid_type(Json const& value, std::string_view expected) {
    return Error { fmt::format("invalid type: {}, expected {}", describe(value), expected) };
}

// Reads field `index` of the record from `value`; nothing means it was read.
std::optional<Error> read_field(Report& report, std::size_t index, Json const& value) {
    // Index 3 needs a boolean. Every other index needs a string, filled into message for 0, steps
    // for 1 and email otherwise. A number where text is expected gives "invalid type: number,
    // expected a string".
    if (index == 3) {
        if (!value.is_boolean()) return invalid_type(value, "a boolean");
        report.include_diagnostics = value.get<bool>();
        return std::nullopt;
    }
    if (!value.is_string()) return invalid_type(value, "a string");
    std::string text = value.get<std::string>();
    if (index == 0) report.message = std::move(text);
    else if (index == 1) report.steps = std::move(text);
    else report.email = std::move(text);
    return std::nullopt;
}

Json report_object(Report const& report) {
    return Json { { "message", report.message }, { "steps", report.steps }, { "email", report.email },
        { "include_diagnostics", report.include_diagnostics } };
}

// An indent of -1 gives compact text. Invalid UTF-8 in strings is replaced instead of making dump
// throw.
std::string dump(auto const& json, int indent) {
    return json.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}

// Linear search over the four names. "email" gives 2, and an unknown key gives the size, 4, which
// callers test with index >= size.
std::size_t report_field_index(std::string_view key) {
    for (std::size_t i = 0; i < FIELD_NAMES.size(); ++i)
        if (FIELD_NAMES[i] == key) return i;
    return FIELD_NAMES.size();
}

Result<Report> report_from_json(Json const& value) {
    Report report;
    // The array form is read by position and must have exactly four items: ["m","","",true]
    // passes, while a three-item array fails on its length.
    if (value.is_array()) {
        if (value.size() != FIELD_NAMES.size())
            return Error { fmt::format("invalid length {}, expected struct Report with 4 elements", value.size()) };
        for (std::size_t i = 0; i < FIELD_NAMES.size(); ++i)
            if (auto error = read_field(report, i, value[i])) return *error;
        return report;
    }
    if (!value.is_object()) return invalid_type(value, "struct Report");
    // In the object form, unknown keys are skipped and a known key seen twice fails. Afterwards
    // each of the four must have appeared. The first bad field stops decoding.
    std::array<bool, 4> seen {};
    for (auto const& [key, member] : value.items()) {
        std::size_t const index = report_field_index(key);
        if (index >= FIELD_NAMES.size()) continue;
        if (seen[index]) return Error { fmt::format("duplicate field `{}`", key) };
        seen[index] = true;
        if (auto error = read_field(report, index, member)) return *error;
    }
    for (std::size_t i = 0; i < FIELD_NAMES.size(); ++i)
        if (!seen[i]) return Error { fmt::format("missing field `{}`", FIELD_NAMES[i]) };
    return report;
}

std::string report_file_text(Report const& report, std::string const& created_at,
    std::optional<storage::Diagnostics> const& diagnostics) {
    // Json is ordered_json, so the keys keep insertion order: kind, created_at, report,
    // diagnostics. Absent diagnostics are written as null.
    Json file = Json::object();
    file["kind"] = "bug_report";
    file["created_at"] = created_at;
    file["report"] = report_object(report);
    file["diagnostics"] = diagnostics ? storage::to_json(*diagnostics) : Json(nullptr);
    return dump(file, 2);
}

// Replaces any earlier recent_events with a fresh array, then appends each line as a JSON string.
void serialize_recent_events(nlohmann::json& diagnostics, std::vector<std::string> const& events) {
    diagnostics["recent_events"] = nlohmann::json::array();
    for (auto const& line : events) diagnostics["recent_events"].push_back(line);
}

std::string report_request_body(Report const& report, std::string const& created_at,
    std::optional<storage::Diagnostics> const& diagnostics) {
    // nlohmann::json keeps object keys in a std::map: every level comes out sorted.
    nlohmann::json body;
    body["created_at"] = created_at;
    if (diagnostics) {
        // The snapshot is built from these fields plus recent_events, and not from
        // storage::to_json, so it follows the body's sorted key order.
        nlohmann::json snapshot { { "app_version", diagnostics->app_version }, { "os", diagnostics->os },
            { "cpu", diagnostics->cpu }, { "memory_gb", diagnostics->memory_gb }, { "backend", diagnostics->backend },
            { "model", diagnostics->model }, { "language", diagnostics->language },
            { "microphone", diagnostics->microphone } };
        serialize_recent_events(snapshot, diagnostics->recent_events);
        body["diagnostics"] = std::move(snapshot);
    } else {
        body["diagnostics"] = nullptr;
    }
    body["report"] = nlohmann::json { { "message", report.message }, { "steps", report.steps },
        { "email", report.email }, { "include_diagnostics", report.include_diagnostics } };
    // -1 makes the body compact.
    return dump(body, -1);
}

}
