/*
 * Parses minisign public keys and signature files and verifies them with OpenSSL's Ed25519.
 * verifySignature first checks the shape of all four lines, then picks the message (the data
 * itself or its BLAKE2b-512 digest), then tries the trusted keys that carry the signature's key
 * id. The data's signature is verified before the one over the trusted comment, and the comment is
 * returned only when both hold. Lines are views into the caller's text, while decoded bytes are
 * owned locally. No state is kept between calls.
 */
#include "core/register/signature.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace brantock {

namespace {

constexpr std::string_view untrustedPrefix = "untrusted comment: ";
constexpr std::string_view trustedPrefix = "trusted comment: ";
// Algorithm (2 bytes), key id (8) and signature (64): 74 bytes in all. A key line has the same
// layout with a 32-byte key at the end, 42 bytes.
constexpr size_t signatureLineBytes = 2 + 8 + 64;
constexpr size_t keyLineBytes = 2 + 8 + 32;
constexpr size_t ed25519SignatureBytes = 64;

// Deleters for unique_ptr, so that every return path in ed25519Verify releases its OpenSSL
// objects.
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

using Bytes = std::vector<unsigned char>;

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Standard base64 with its padding, as minisign writes it; anything else, including
// unused bits that are not zero, is refused so that one signature has one spelling.
std::optional<Bytes> decodeBase64(std::string_view in) {
    if (in.size() % 4 != 0)
        return std::nullopt;
    Bytes out;
    out.reserve(in.size() / 4 * 3);
    // `acc` holds the bits not yet written out and `bits` their number. "RWQ=" gives 17, 22, 16:
    // after two characters acc is 1110 with 12 bits, which yields 69 ('E') and leaves 6; the third
    // makes 400 with 10 bits, which yields 100 ('d') and leaves 0.
    uint32_t acc = 0;
    int bits = 0;
    size_t padding = 0;
    for (char c : in) {
        if (c == '=') {
            ++padding;
            continue;
        }
        int v = base64Value(c);
        // Refuses characters outside the alphabet, line ends included, and anything that follows a
        // "=".
        if (v < 0 || padding > 0)
            return std::nullopt;
        acc = (acc << 6) | uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<unsigned char>(acc >> bits));
            acc &= (1u << bits) - 1;
        }
    }
    // Leftover bits must be zero: "RWR=" would decode to the same two bytes as "RWQ=", but leaves
    // acc at 1 and is refused. Empty input passes with no bytes, so callers must check the size.
    if (padding > 2 || acc != 0)
        return std::nullopt;
    return out;
}

// Lines ended by "\n" or "\r\n"; the last line may lack its end.
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A "\r" is dropped only in front of a "\n". On a last line without an end it stays, and
        // decodeBase64 then refuses it.
        if (end != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return lines;
}

bool startsWith(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

// The bytes of `s`; never null, which OpenSSL's one-shot calls ask for even when empty.
const unsigned char* bytesOf(std::string_view s) {
    static const unsigned char none = 0;
    return s.empty() ? &none : reinterpret_cast<const unsigned char*>(s.data());
}

// 1 when the signature holds, 0 when it does not, -1 when OpenSSL cannot check it.
int ed25519Verify(const PublicKey& key, const unsigned char* signature, std::string_view message) {
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    // The digest argument is null because Ed25519 does its own hashing; OpenSSL accepts it only
    // through the one-shot EVP_DigestVerify, not in update steps.
    if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
        ERR_clear_error();
        return -1;
    }
    // Reads 64 bytes from `signature` whatever the caller has there, so both callers check the
    // decoded length first.
    int rc = EVP_DigestVerify(ctx.get(), signature, ed25519SignatureBytes, bytesOf(message), message.size());
    // A refused signature leaves its reason in the thread's error queue; nobody reads it.
    ERR_clear_error();
    return rc == 1 ? 1 : 0;
}

// The result is the raw digest, not hex. It may contain zero bytes, hence the explicit length.
Result<std::string> blake2b512(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(bytesOf(data), data.size(), digest, &len, EVP_blake2b512(), nullptr) != 1) {
        ERR_clear_error();
        return Error{"BLAKE2b-512 is not available"};
    }
    return std::string(reinterpret_cast<const char*>(digest), len);
}

Error refused(std::string reason) {
    return Error{std::move(reason)};
}

Error malformed(const std::string& what) {
    return refused("the signature file is malformed: " + what);
}

} // namespace

Result<PublicKey> parsePublicKey(std::string_view text) {
    auto fail = [](std::string reason) { return Error{std::move(reason)}; };
    if (text.empty())
        return fail("the public key is empty");
    auto lines = splitLines(text);
    if (lines.size() > 2)
        return fail("the public key is malformed: expected 1 or 2 lines, found " + std::to_string(lines.size()));
    if (lines.size() == 2 && !startsWith(lines[0], untrustedPrefix))
        return fail("the public key is malformed: line 1 does not start with \"untrusted comment: \"");
    // Text that is not empty has at least one line, so back() is valid; it is the key line with or
    // without a comment before it.
    auto bytes = decodeBase64(lines.back());
    if (!bytes)
        return fail("the public key is malformed: the key line is not base64");
    if (bytes->size() != keyLineBytes)
        return fail("the public key is malformed: the key line has " + std::to_string(bytes->size()) +
                    " bytes instead of " + std::to_string(keyLineBytes));
    // The size check above makes these two reads valid. Only "Ed" names a key; "ED" occurs in
    // signatures alone, where it marks a prehashed message.
    if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd')
        return fail("unsupported public key algorithm");
    PublicKey key;
    std::copy_n(bytes->begin() + 2, key.keyId.size(), key.keyId.begin());
    std::copy_n(bytes->begin() + 2 + key.keyId.size(), key.key.size(), key.key.begin());
    return key;
}

std::string keyIdHex(const KeyId& id) {
    // minisign prints the id as a little-endian 64-bit number, without leading zeros.
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // Walks from the last byte to the first, as the last is the most significant. Bytes 01 02
    // followed by six 00 give "0000000000000201", printed as "201".
    for (auto it = id.rbegin(); it != id.rend(); ++it) {
        out += hex[*it >> 4];
        out += hex[*it & 15];
    }
    size_t first = out.find_first_not_of('0');
    return first == std::string::npos ? "0" : out.substr(first);
}

Result<VerifiedSignature> verifySignature(std::string_view data, std::string_view minisig,
                                          const std::vector<PublicKey>& trusted) {
    if (minisig.empty())
        return refused("the signature file is empty");
    auto lines = splitLines(minisig);
    if (lines.size() != 4)
        return malformed("expected 4 lines, found " + std::to_string(lines.size()));
    if (!startsWith(lines[0], untrustedPrefix))
        return malformed("line 1 does not start with \"untrusted comment: \"");
    auto sigLine = decodeBase64(lines[1]);
    if (!sigLine)
        return malformed("line 2 is not base64");
    // The algorithm is looked at before the length, so that a signature of another kind is
    // reported as unsupported and not as malformed. Fewer than two bytes fall through to the
    // length error.
    if (sigLine->size() >= 2) {
        bool knownAlgorithm = (*sigLine)[0] == 'E' && ((*sigLine)[1] == 'd' || (*sigLine)[1] == 'D');
        if (!knownAlgorithm)
            return refused("unsupported signature algorithm");
    }
    if (sigLine->size() != signatureLineBytes)
        return malformed("line 2 has " + std::to_string(sigLine->size()) + " bytes instead of " +
                         std::to_string(signatureLineBytes));
    if (!startsWith(lines[2], trustedPrefix))
        return malformed("line 3 does not start with \"trusted comment: \"");
    std::string_view comment = lines[2].substr(trustedPrefix.size());
    auto globalSig = decodeBase64(lines[3]);
    if (!globalSig)
        return malformed("line 4 is not base64");
    if (globalSig->size() != ed25519SignatureBytes)
        return malformed("line 4 has " + std::to_string(globalSig->size()) + " bytes instead of " +
                         std::to_string(ed25519SignatureBytes));

    const bool prehashed = (*sigLine)[1] == 'D';
    KeyId keyId;
    std::copy_n(sigLine->begin() + 2, keyId.size(), keyId.begin());
    // Points into sigLine at offset 10, with exactly 64 bytes left there, so sigLine must stay
    // alive and unchanged until the loop ends.
    const unsigned char* signature = sigLine->data() + 2 + keyId.size();

    // Declared outside the block because `message` is a view of it when the data is prehashed.
    std::string digest;
    if (prehashed) {
        Result<std::string> hashed = blake2b512(data);
        if (!hashed)
            return refused(hashed.error());
        digest = std::move(*hashed);
    }
    const std::string_view message = prehashed ? std::string_view(digest) : data;

    // Tells the two final errors apart: no trusted key has this id, or one has it but the
    // signature does not hold.
    bool known = false;
    for (const auto& key : trusted) {
        if (key.keyId != keyId)
            continue;
        known = true;
        int rc = ed25519Verify(key, signature, message);
        if (rc < 0)
            return refused("Ed25519 is not available");
        // Another trusted key may carry the same id, so a mismatch moves on to the next one
        // instead of ending the search.
        if (rc == 0)
            continue;
        // The second signature covers the 64 raw signature bytes followed by the comment without
        // its prefix. This ties the comment to this one signature: a comment line taken from
        // another file does not verify here.
        std::string signedComment(reinterpret_cast<const char*>(signature), ed25519SignatureBytes);
        signedComment += comment;
        if (ed25519Verify(key, globalSig->data(), signedComment) != 1)
            return refused("the trusted comment's signature does not match");
        // Copies the comment, which until now is a view into `minisig`.
        return VerifiedSignature{std::string(comment)};
    }
    if (!known)
        return refused("the signature was made by key " + keyIdHex(keyId) + ", which is not trusted");
    return refused("the signature does not match the register");
}

} // namespace brantock
