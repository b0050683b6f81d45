// The asset table: its index, lookup, decoding and MIME types.
#include "shell.h"

#include <brotli/decode.h>

#include <array>

namespace nolu::shell {
namespace {

// Returns the smallest power of two, at least 2, that is not below twice the entry count. For 5
// entries this is 2, 4, 8, 16, so 16; for 0 entries it is 2. Being a power of two lets lookups
// mask with count - 1.
std::size_t slot_count_for(std::size_t entries) {
    std::size_t count = 2;
    while (count < entries * 2) count *= 2;
    return count;
}

// AssetTable holds only spans, so this object keeps the entries, the slot bytes and the caller's
// storage alive together.
struct OwnedIndex {
    std::vector<Asset> entries;
    std::vector<std::uint8_t> slots;
    std::shared_ptr<void const> storage;
};

}

std::uint64_t asset_hash(std::uint64_t seed, std::string_view path) {
    // FNV-1a over the bytes, then the splitmix64 finaliser so the low bits mix well.
    std::uint64_t hash = 0xcbf29ce484222325ULL ^ seed;
    // The seed is XORed into the start value, so each seed gives the paths a different placement.
    for (unsigned char c : path) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    hash ^= hash >> 30;
    hash *= 0xbf58476d1ce4e5b9ULL;
    hash ^= hash >> 27;
    hash *= 0x94d049bb133111ebULL;
    hash ^= hash >> 31;
    return hash;
}

std::pair<std::uint64_t, std::vector<std::uint8_t>> build_asset_index(std::span<Asset const> entries) {
    // A few seeds per size, then twice the slots: a collision-free seed soon turns up.
    for (std::size_t count = slot_count_for(entries.size());; count *= 2) {
        for (std::uint64_t seed = 0; seed < 64; ++seed) {
            std::vector<std::uint8_t> slots(count, 0);
            bool fits = true;
            // Each slot stores index + 1, so 0 means empty. The first collision abandons the seed,
            // and after 64 seeds the slot count doubles.
            for (std::size_t i = 0; i < entries.size() && fits; ++i) {
                auto& slot = slots[asset_hash(seed, entries[i].path) & (count - 1)];
                if (slot != 0) fits = false;
                slot = static_cast<std::uint8_t>(i + 1);
            }
            if (fits) return { seed, std::move(slots) };
        }
    }
}

AssetTable::AssetTable(std::span<Asset const> entries, std::span<std::uint8_t const> slots, std::uint64_t seed)
    : m_entries(entries), m_slots(slots), m_seed(seed) {}

AssetTable AssetTable::indexed(std::vector<Asset> entries, std::shared_ptr<void const> storage) {
    // The slots hold an entry's index + 1 in one byte.
    if (entries.size() > 254) entries.resize(254);
    auto owned = std::make_shared<OwnedIndex>();
    owned->entries = std::move(entries);
    auto [seed, slots] = build_asset_index(owned->entries);
    owned->slots = std::move(slots);
    owned->storage = std::move(storage);
    // The spans point into the shared OwnedIndex. m_storage keeps it alive as long as any copy of
    // the table exists.
    AssetTable table(owned->entries, owned->slots, seed);
    table.m_storage = owned;
    return table;
}

// Drops any query or fragment and maps "/" or an empty path to "/index.html", so "/app.js?v=2"
// looks up "/app.js". Only one slot is probed, because the index has no collisions. A path missing
// from the table is caught by comparing it with the stored path.
Asset const* AssetTable::find(std::string_view path) const {
    if (auto end = path.find_first_of("?#"); end != std::string_view::npos) path = path.substr(0, end);
    if (path == "/" || path.empty()) path = "/index.html";
    if (m_slots.empty()) return nullptr;
    std::uint8_t const slot = m_slots[asset_hash(m_seed, path) & (m_slots.size() - 1)];
    // Also refuses slot values past the entries, for a slot table that does not match the entry
    // list.
    if (slot == 0 || slot > m_entries.size()) return nullptr;
    Asset const& asset = m_entries[slot - 1];
    return asset.path == path ? &asset : nullptr;
}

// The buffer is exactly plain_size bytes. A stream that fails, or decodes to a different size, is
// an error naming the asset path.
Result<std::string> decode_asset(Asset const& asset) {
    std::string plain(asset.plain_size, '\0');
    std::size_t size = plain.size();
    auto const status = BrotliDecoderDecompress(asset.compressed.size(),
        reinterpret_cast<std::uint8_t const*>(asset.compressed.data()), &size,
        reinterpret_cast<std::uint8_t*>(plain.data()));
    if (status != BROTLI_DECODER_RESULT_SUCCESS || size != asset.plain_size)
        return Error { "埋め込みファイルを展開できません: " + std::string(asset.path) };
    return plain;
}

std::string_view mime_type_for(std::string_view path) {
    struct Type {
        std::string_view extension;
        std::string_view mime;
    };
    static constexpr std::array<Type, 14> types { {
        { ".html", "text/html" }, { ".js", "text/javascript" }, { ".mjs", "text/javascript" },
        { ".css", "text/css" }, { ".png", "image/png" }, { ".svg", "image/svg+xml" },
        { ".ico", "image/x-icon" }, { ".json", "application/json" }, { ".woff2", "font/woff2" },
        { ".woff", "font/woff" }, { ".wasm", "application/wasm" }, { ".txt", "text/plain" },
        { ".jpg", "image/jpeg" }, { ".webp", "image/webp" },
    } };
    // The suffix test is case-sensitive and the first match wins, so "A.PNG" falls through to
    // application/octet-stream.
    for (auto const& type : types)
        if (path.ends_with(type.extension)) return type.mime;
    return "application/octet-stream";
}

}
