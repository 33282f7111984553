#pragma once

// Checks minisign signatures (Ed25519, legacy or BLAKE2b-prehashed) against the
// public keys built into the launcher, so that only a register signed by the
// operator is accepted.

#include "core/support/result.h"

#include <array>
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
// The error says why anything else is not a key.
Result<PublicKey> parsePublicKey(std::string_view text);

// The key id as minisign prints it: upper-case hexadecimal digits, without leading zeros.
std::string keyIdHex(const KeyId& id);

// What a signature that holds vouches for besides the data.
struct VerifiedSignature {
    // The text after "trusted comment: ": only a verified one is the signer's.
    std::string trustedComment;
};

// Checks the contents of a .minisig file against `data` and the trusted keys. The
// signature and the trusted comment's signature must both verify with the trusted
// key of the signature's key id; the error says why the signature was refused, in one
// line for the log.
Result<VerifiedSignature> verifySignature(std::string_view data, std::string_view minisig,
                                          const std::vector<PublicKey>& trusted);

} // namespace brantock
