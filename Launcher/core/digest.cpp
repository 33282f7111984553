/*
 * Wraps an OpenSSL EVP context that takes bytes as they come and ends in hexadecimal text. The
 * context pointer doubles as the state: it is null after a failed set-up, after hex() and after a
 * move, and then update() does nothing and hex() returns empty text.
 */
#include "core/digest.h"

#include <openssl/evp.h>

namespace brantock {

struct Digest::Context {
    EVP_MD_CTX* md = nullptr;
    ~Context() { EVP_MD_CTX_free(md); }
};

Digest::Digest(Kind kind) : ctx(std::make_unique<Context>()) {
    ctx->md = EVP_MD_CTX_new();
    // EVP picks the processor's SHA instructions where there are any.
    if (!ctx->md || EVP_DigestInit_ex(ctx->md, kind == Kind::Md5 ? EVP_md5() : EVP_sha256(), nullptr) != 1)
        ctx.reset();
}

// Defined here, where Context is complete, because unique_ptr needs the full type to delete it.
Digest::~Digest() = default;
Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;

void Digest::update(const void* data, size_t size) {
    if (ctx && size > 0)
        EVP_DigestUpdate(ctx->md, data, size);
}

std::string Digest::hex() {
    if (!ctx)
        return "";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx->md, digest, &len);
    ctx.reset();
    static const char hexDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        // High half first: the byte 0xA7 gives "a", then "7".
        out += hexDigits[digest[i] >> 4];
        out += hexDigits[digest[i] & 15];
    }
    return out;
}

std::string sha256Hex(std::string_view data) {
    Digest d(Digest::Kind::Sha256);
    d.update(data.data(), data.size());
    return d.hex();
}

bool isSha256Text(std::string_view text) {
    if (text.size() != 64)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

} // namespace brantock
