#pragma once

// Keys and signatures made with the real minisign program, as an operator makes them.

#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

class Minisign {
public:
    // Keeps its key files in `folder`, which must exist.
    explicit Minisign(std::string folder);

    // Makes a key pair without a password; returns the public key file's text.
    std::string generate(const std::string& name);
    // The base64 line of a public key made by generate(): what goes into BRANTOCK_REGISTER_KEYS.
    std::string publicKeyLine(const std::string& name) const;
    // The .minisig text for `data`, signed with the secret key `name`; `legacy` signs
    // the bytes themselves ("-l"), otherwise their BLAKE2b-512 hash.
    std::string sign(const std::string& name, std::string_view data, bool legacy = false);

private:
    int run(const std::vector<std::string>& args) const;
    std::string folder;
};

} // namespace testsupport
