// The permission table consulted for every shell command from a page.
#include "shell.h"

#include <fnmatch.h>

namespace nolu::shell {

// Replaces the grants of an existing key in place, keeping its position; only a new key is
// appended, so keys stay unique and in first-insertion order.
void PermissionTable::add(std::string key, std::vector<PermissionGrant> grants) {
    for (auto& entry : m_entries) {
        if (entry.first == key) {
            entry.second = std::move(grants);
            return;
        }
    }
    m_entries.emplace_back(std::move(key), std::move(grants));
}

std::vector<PermissionGrant> const* PermissionTable::find(std::string_view key) const {
    for (auto const& entry : m_entries)
        if (entry.first == key) return &entry.second;
    return nullptr;
}

// Allows when any window pattern of any grant matches the label under fnmatch with no flags; an
// unknown key or empty grants refuse, and webview patterns are not consulted.
bool PermissionTable::allows(std::string_view key, std::string_view window) const {
    auto const* grants = find(key);
    if (!grants) return false;
    std::string const label(window);
    for (auto const& grant : *grants)
        for (auto const& pattern : grant.windows)
            if (::fnmatch(pattern.c_str(), label.c_str(), 0) == 0) return true;
    return false;
}

}
