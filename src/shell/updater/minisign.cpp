// minisign public keys and signatures, checked with libsodium's Ed25519 and BLAKE2b.
#include "updater.h"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace nolu::shell::updater {
namespace {

constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment:";
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";
// A key line decodes to a two-byte algorithm tag, an eight-byte key id and the 32-byte Ed25519
// key: 42 bytes.
constexpr std::size_t KEY_LINE_BYTES = 2 + 8 + crypto_sign_PUBLICKEYBYTES;
// A signature line holds the tag, the key id, then the 64-byte Ed25519 signature: 74 bytes.
constexpr std::size_t SIGNATURE_LINE_BYTES = 2 + 8 + crypto_sign_BYTES;

// sodium_init runs once, on first use; a failed init stays failed for the process.
bool sodium_ready() {
    static bool const ready = sodium_init() >= 0;
    return ready;
}

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
    // Room for the largest result of this many characters plus slack; for example 56 characters
    // give 45 bytes before the resize to the decoded length.
    std::vector<std::uint8_t> bytes(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    char const* end = nullptr;
    // The end check rejects input with trailing characters that are not base64, since the decoder
    // stops at the first one it cannot use.
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &end,
            sodium_base64_VARIANT_ORIGINAL) != 0
        || end != text.data() + text.size())
        return std::nullopt;
    bytes.resize(length);
    return bytes;
}

std::optional<std::string> decode_base64_text(std::string_view text) {
    auto bytes = decode_base64(text);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

// The lines of a minisign file, without line ends ("\n" or "\r\n"); empty lines are dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto const end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A trailing carriage return is cut before the empty test, so "a\r\n\r\nb" gives "a" and
        // "b".
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Ed25519 detached check of `signature` over exactly `length` bytes of `message`.
bool verify(std::uint8_t const* signature, std::uint8_t const* message, std::size_t length, PublicKey const& key) {
    return crypto_sign_verify_detached(signature, message, length, key.key) == 0;
}

Error signature_error(std::string cause) { return Error { "アップデートの署名を確認できません: " + std::move(cause) }; }

}

Result<PublicKey> parse_public_key(std::string_view base64_file) {
    auto const file = decode_base64_text(base64_file);
    if (!file) return Error { "アップデートの公開鍵を読めません: base64 ではありません" };
    auto const lines = lines_of(*file);
    // Empty lines are already dropped, so the file must be exactly a comment line and a key line.
    if (lines.size() != 2 || !lines[0].starts_with(UNTRUSTED_PREFIX))
        return Error { "アップデートの公開鍵を読めません: minisign の公開鍵ファイルではありません" };
    auto const line = decode_base64(lines[1]);
    // Only the "Ed" tag is accepted for keys.
    if (!line || line->size() != KEY_LINE_BYTES || (*line)[0] != 'E' || (*line)[1] != 'd')
        return Error { "アップデートの公開鍵を読めません: Ed25519 の鍵ではありません" };
    PublicKey key;
    // The key id sits at bytes 2 to 9 and the key from byte 10 on, as KEY_LINE_BYTES lays out.
    std::memcpy(key.key_id, line->data() + 2, sizeof key.key_id);
    std::memcpy(key.key, line->data() + 10, sizeof key.key);
    return key;
}

Result<std::string> verify_signature(std::string_view data, std::string_view signature_base64, PublicKey const& key) {
    // Checked here because verifying uses libsodium's signing and hashing.
    if (!sodium_ready()) return signature_error("libsodium を初期化できません");
    auto const file = decode_base64_text(signature_base64);
    if (!file) return signature_error("署名が base64 ではありません");
    auto const lines = lines_of(*file);
    // Exactly four non-empty lines: untrusted comment, signature, trusted comment, global
    // signature.
    if (lines.size() != 4 || !lines[0].starts_with(UNTRUSTED_PREFIX) || !lines[2].starts_with(TRUSTED_PREFIX))
        return signature_error("minisign の署名ファイルではありません");
    auto const signature_line = decode_base64(lines[1]);
    auto const global_signature = decode_base64(lines[3]);
    if (!signature_line || signature_line->size() != SIGNATURE_LINE_BYTES || !global_signature
        || global_signature->size() != crypto_sign_BYTES)
        return signature_error("署名の長さが正しくありません");

    std::uint8_t const* const algorithm = signature_line->data();
    // "ED" means the signature covers a BLAKE2b hash of the data, "Ed" the data itself; the tag
    // bytes are compared case-sensitively.
    bool const prehashed = algorithm[0] == 'E' && algorithm[1] == 'D';
    bool const legacy = algorithm[0] == 'E' && algorithm[1] == 'd';
    if (!prehashed && !legacy) return signature_error("未知の署名方式です");
    // A signature made with another key id is refused before any signature check.
    if (std::memcmp(signature_line->data() + 2, key.key_id, sizeof key.key_id) != 0)
        return signature_error("別の鍵による署名です");

    std::uint8_t const* const signature = signature_line->data() + 10;
    bool valid = false;
    if (prehashed) {
        // crypto_generichash_BYTES_MAX is 64, so the 64-byte BLAKE2b digest of the data is what
        // gets verified.
        std::uint8_t digest[crypto_generichash_BYTES_MAX];
        crypto_generichash(digest, sizeof digest, reinterpret_cast<std::uint8_t const*>(data.data()), data.size(), nullptr, 0);
        valid = verify(signature, digest, sizeof digest, key);
    } else {
        valid = verify(signature, reinterpret_cast<std::uint8_t const*>(data.data()), data.size(), key);
    }
    if (!valid) return signature_error("署名がファイルと一致しません");

    // The global signature covers the file's signature followed by the trusted comment.
    std::string_view const comment = lines[2].substr(TRUSTED_PREFIX.size());
    // The 64 signature bytes come first and the comment text after, without its "trusted comment:
    // " prefix.
    std::vector<std::uint8_t> signed_comment(signature, signature + crypto_sign_BYTES);
    signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
    if (!verify(global_signature->data(), signed_comment.data(), signed_comment.size(), key))
        return signature_error("信頼済みコメントの署名が一致しません");
    // The comment is given back for the caller to match; this function does not check what it
    // says.
    return std::string(comment);
}

}
