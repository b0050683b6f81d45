/*
 * Turns a caller's stamp into a report file-name part, so "a b/../c" becomes "abc", and names the
 * reports folder under the config directory.
 */
#include "report/report.h"

#include "config/config.h"

namespace nolu::report {

std::string safe_stamp(std::string_view stamp) {
    constexpr std::size_t MAX_STAMP = 32;
    std::string safe;
    for (char const c : stamp) {
        if (safe.size() == MAX_STAMP) break;
        bool const keeps = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
        if (keeps) safe += c;
    }
    return safe.empty() ? std::string("report") : safe;
}

std::filesystem::path reports_dir() { return config::config_dir() / "reports"; }

}
