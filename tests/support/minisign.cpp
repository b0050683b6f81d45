/*
 * Drives the installed minisign program to make a key pair and signatures inside a test folder,
 * and converts the resulting files to and from standard base64 with libsodium. Each MinisignKey
 * call runs minisign through process::run with paths under the key's folder, then reads the
 * produced file back. A failed run throws with minisign's error output.
 */
#include "support/minisign.h"

#include "core/process.h"

#include <sodium.h>

#include <stdexcept>

namespace nolu::test {
namespace {

// Looks the program up on PATH with find_program, which yields the folder rather than the file, so
// the name is joined back on. Throws when no PATH entry holds it.
std::string minisign_program() {
    auto dir = find_program("minisign");
    if (!dir) throw std::runtime_error("minisign is not installed (scripts/install-deps.sh)");
    return (*dir / "minisign").string();
}

void run_minisign(std::vector<std::string> args) {
    process::Command command;
    command.program = minisign_program();
    command.args = std::move(args);
    auto const outcome = process::run(command);
    // A run counts as failed in two cases: it could not be started at all, in which case failure
    // carries the message, or minisign ended unsuccessfully, in which case its stderr is reported.
    if (!outcome.finished || !outcome.finished->success())
        throw std::runtime_error("minisign failed: " + (outcome.finished ? outcome.finished->error_output : outcome.failure->message));
}

}

std::string base64_encode(std::string const& bytes) {
    // ENCODED_LEN includes the trailing zero that sodium_bin2base64 writes, so the string is one
    // byte too long until it is resized below. For example, 3 input bytes give 4 characters plus
    // the zero.
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size(),
        sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1);  // the terminating zero
    return text;
}

std::string base64_decode(std::string const& text) {
    // Decoded data is never longer than its base64 text, so text.size() is enough room. Newlines
    // are skipped as ignorable characters, and length reports the real decoded size.
    std::string bytes(text.size(), '\0');
    std::size_t length = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(), "\n",
            &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        throw std::runtime_error("not base64");
    bytes.resize(length);
    return bytes;
}

MinisignKey::MinisignKey(fs::path dir) : m_dir(std::move(dir)) {
    fs::create_directories(m_dir);
    // -W gives the key no password, as the header states. -f lets an existing pair in the folder
    // be overwritten.
    run_minisign({ "-G", "-W", "-f", "-p", (m_dir / "key.pub").string(), "-s", (m_dir / "key.sec").string() });
}

std::string MinisignKey::public_key_base64() const { return base64_encode(read_file(m_dir / "key.pub")); }

std::string MinisignKey::sign(fs::path const& file, std::string const& trusted_comment, bool legacy) const {
    // Every signature is written to this same file, so each call overwrites the last. The file's
    // content is returned, not its path.
    fs::path const signature = m_dir / "last.minisig";
    std::vector<std::string> args { "-S", "-s", (m_dir / "key.sec").string(), "-m", file.string(), "-x",
        signature.string(), "-t", trusted_comment };
    if (legacy) args.push_back("-l");
    run_minisign(args);
    return base64_encode(read_file(signature));
}

}
