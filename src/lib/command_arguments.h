#pragma once
// Internal to lib: the named arguments of one command invocation, decoded by the types of
// the command table. A failed decoding answers the shell's argument error naming the
// command and the key, and gives nothing; the caller then stops.
#include "config/settings.h"
#include "report/report.h"
#include "shell/shell.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nolu::app {

class Arguments {
public:
    explicit Arguments(shell::Invocation& invocation) : m_invocation(invocation) {}

    std::optional<std::string> text(std::string_view key);
    std::optional<bool> boolean(std::string_view key);
    // A JSON integer within the signed 64-bit range; no fraction, no exponent, no text.
    std::optional<std::int64_t> integer(std::string_view key);
    // The same, where a missing key or null means "not given" (the outer value is then set
    // and the inner one empty).
    std::optional<std::optional<std::int64_t>> optional_integer(std::string_view key);
    // Missing fields take their defaults.
    std::optional<Settings> settings(std::string_view key);
    std::optional<report::Report> report(std::string_view key);

private:
    shell::Json const* find(std::string_view key) const;
    void refuse(std::string_view key, std::string_view reason = {});

    shell::Invocation& m_invocation;
};

// A JSON value that is an integer within the signed 64-bit range.
std::optional<std::int64_t> signed_64(shell::Json const& value);

}
