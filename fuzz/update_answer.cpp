// The update check's answer reader and the minisign readers: no crash; an offer is always a
// newer version; random signatures and keys never verify.
#include "fuzz_support.h"
#include "shell/updater/updater.h"

#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

using namespace nolu;
namespace updater = nolu::shell::updater;

namespace {

std::string base64(std::string_view bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size(),
        sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

// A key nobody holds the secret of: made afresh when the fuzzer starts.
updater::PublicKey const& fresh_key() {
    static updater::PublicKey const key = [] {
        if (sodium_init() < 0) fuzz::fail("sodium_init");
        unsigned char secret[crypto_sign_SECRETKEYBYTES];
        updater::PublicKey made;
        crypto_sign_keypair(made.key, secret);
        randombytes_buf(made.key_id, sizeof made.key_id);
        return made;
    }();
    return key;
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto const parts = fuzz::split_input(data, size, 3);

    // The check's answer, for a few statuses.
    for (long const status : { 200L, 204L, 404L }) {
        auto const answer = updater::read_answer(status, parts[0], "0.1.7");
        if (answer && *answer) {
            auto const order = updater::compare_versions((*answer)->version, "0.1.7");
            fuzz::check(order && *order > 0, "an offer that is not newer than the running version");
        }
    }

    // Signatures: the bytes as the signature file, raw and as base64, against a fresh key.
    for (std::string const& signature : { std::string(parts[1]), base64(parts[1]) }) {
        auto const verified = updater::verify_signature(parts[2], signature, fresh_key());
        fuzz::check(!verified, "a signature made without the secret key verified");
    }
    // Public keys: any text; a key read from it still verifies nothing random.
    for (std::string const& file : { std::string(parts[2]), base64(parts[2]) }) {
        if (auto const key = updater::parse_public_key(file)) {
            auto const verified = updater::verify_signature(parts[0], base64(parts[1]), *key);
            fuzz::check(!verified, "a signature verified against a key read from fuzz input");
        }
    }
    return 0;
}
