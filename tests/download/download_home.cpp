/*
 * Supports the download tests with three things. A home whose environment points HOME and TMPDIR
 * at temporary folders of its own. Zip archives built by a Python child process. A hex SHA-256
 * helper. make_zip passes its entries to the script as JSON on standard input and returns whatever
 * the script writes to standard output.
 */
#include "download_home.h"

#include "core/process.h"

#include <nlohmann/json.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <stdexcept>

namespace nolu::test {

DownloadHome::DownloadHome() {
    m_env.set("HOME", m_home.path().string());
    // USERPROFILE and NOLU_API_BASE are removed so values from the outer environment do not reach
    // the code under test; EngineSite sets NOLU_API_BASE itself.
    m_env.unset("USERPROFILE");
    m_env.set("TMPDIR", m_tmp.path().string());
    m_env.unset("NOLU_API_BASE");
}

namespace {

// The script fixes every timestamp to the earliest zip date and stores a Unix file type and
// permission bits in the high half of external_attr; folders also get the DOS directory flag.
constexpr char MAKE_ZIP[] = R"PY(
import io, json, sys, zipfile
out = io.BytesIO()
with zipfile.ZipFile(out, "w", compression=zipfile.ZIP_DEFLATED) as z:
    for e in json.load(sys.stdin):
        info = zipfile.ZipInfo(e["name"], date_time=(1980, 1, 1, 0, 0, 0))
        info.create_system = 3
        kind = {"file": 0o100000, "folder": 0o040000, "link": 0o120000}[e["kind"]]
        info.external_attr = (kind | e["mode"]) << 16
        if e["kind"] == "folder":
            info.external_attr |= 0x10
        z.writestr(info, e["data"].encode("latin-1"))
sys.stdout.buffer.write(out.getvalue())
)PY";

}

std::string make_zip(std::vector<ZipEntry> const& entries) {
    nlohmann::json list = nlohmann::json::array();
    for (auto const& entry : entries) {
        std::string latin1;  // bytes carried through JSON one character each
        // Each byte becomes the UTF-8 form of the code point with the same value, and the script's
        // latin-1 encode restores it: 0xE3 becomes 0xC3 0xA3.
        for (unsigned char c : entry.data) {
            if (c < 0x80) latin1 += static_cast<char>(c);
            else { latin1 += static_cast<char>(0xc0 | (c >> 6)); latin1 += static_cast<char>(0x80 | (c & 0x3f)); }
        }
        char const* kind = entry.kind == ZipEntry::Kind::File ? "file" : entry.kind == ZipEntry::Kind::Folder ? "folder" : "link";
        list.push_back({ { "name", entry.name }, { "data", latin1 }, { "mode", entry.mode }, { "kind", kind } });
    }
    process::Command command;
    // Prefers the system python3 and otherwise falls back to the bare program name.
    command.program = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    command.args = { "-c", MAKE_ZIP };
    command.input = process::Input::Pipe;
    command.input_bytes = list.dump();
    auto const outcome = process::run(command);
    // A failed start or an unsuccessful exit throws, carrying the script's stderr or the launch
    // failure message.
    if (!outcome.finished || !outcome.finished->success())
        throw std::runtime_error("zipfile failed: " + (outcome.finished ? outcome.finished->error_output : outcome.failure->message));
    return outcome.finished->output;
}

process::Command command(std::string program, std::vector<std::string> args) {
    process::Command result;
    result.program = std::move(program);
    result.args = std::move(args);
    return result;
}

std::string sha256_hex(std::string const& bytes) {
    // EVP_MAX_MD_SIZE fits any digest; for SHA-256 length receives 32, giving 64 lowercase hex
    // characters.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string text;
    for (unsigned int i = 0; i < length; ++i) text += fmt::format("{:02x}", digest[i]);
    return text;
}

}
