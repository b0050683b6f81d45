#pragma once
// A minisign key pair made by the real `minisign` for one test, and signatures made with it.
#include "support/support.h"

#include <string>

namespace nolu::test {

class MinisignKey {
public:
    // Runs `minisign -G` (no password) into `dir`.
    explicit MinisignKey(fs::path dir);
    // The public-key file as one line of base64, the form the configuration carries.
    std::string public_key_base64() const;
    // The .minisig file of `file` as base64; `legacy` signs the file itself instead of its hash.
    std::string sign(fs::path const& file, std::string const& trusted_comment, bool legacy = false) const;

private:
    fs::path m_dir;
};

std::string base64_encode(std::string const& bytes);
std::string base64_decode(std::string const& text);

}
