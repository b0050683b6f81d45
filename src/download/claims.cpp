// One download per destination at a time.
#include "internal.h"

#include <mutex>
#include <set>

namespace nolu::download::detail {

namespace {

// Shared by take and the destructor, so claims made on different threads see one set of busy
// paths.
std::mutex claims_mutex;
std::set<std::filesystem::path> claimed;

}

Result<DestinationClaim> DestinationClaim::take(std::filesystem::path key, std::string_view label) {
    std::lock_guard lock(claims_mutex);
    // insert reports false for a key already present, so a second download of the same path fails
    // at once while the first claim lives.
    if (!claimed.insert(key).second)
        return Error { "すでにダウンロード中です: " + std::string(label) };
    return DestinationClaim(std::move(key));
}

DestinationClaim::DestinationClaim(DestinationClaim&& other) noexcept
    : m_key(std::move(other.m_key)), m_owned(std::exchange(other.m_owned, false)) {}

DestinationClaim::~DestinationClaim() {
    // A moved-from claim has m_owned false, so only the final owner erases the key, on success and
    // on every error return alike.
    if (!m_owned) return;
    std::lock_guard lock(claims_mutex);
    claimed.erase(m_key);
}

}
