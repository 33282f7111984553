#pragma once

// Checks minisign signatures (Ed25519, legacy or BLAKE2b-prehashed) against the
// public keys built into the launcher, so that only a register signed by the
// operator is accepted.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brantock {

using KeyId = std::array<unsigned char, 8>;

// A minisign public key: the key id names it in signatures, the 32 bytes check them.
struct PublicKey {
    KeyId keyId{};
    std::array<unsigned char, 32> key{};
    bool operator==(const PublicKey&) const = default;
};

// Reads a public key as minisign writes it: its base64 line alone, or the whole file
// ("untrusted comment: ..." and the base64 line), with "\n" or "\r\n" line ends.
// nullopt (and the reason in `error`) for anything else.
std::optional<PublicKey> parsePublicKey(std::string_view text, std::string* error = nullptr);

// The key id as minisign prints it: upper-case hexadecimal digits, without leading zeros.
std::string keyIdHex(const KeyId& id);

struct SignatureCheck {
    bool ok = false;
    // Why the signature was refused, in one line for the log; empty when ok.
    std::string reason;
    // The text after "trusted comment: ", set only when ok: only then is it the signer's.
    std::string trustedComment;
};

// Checks the contents of a .minisig file against `data` and the trusted keys. The
// signature and the trusted comment's signature must both verify with the trusted
// key of the signature's key id.
SignatureCheck verifySignature(std::string_view data, std::string_view minisig, const std::vector<PublicKey>& trusted);

} // namespace brantock
