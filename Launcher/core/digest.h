#pragma once

// Message digests over OpenSSL's EVP: the one place that includes its headers for
// them. A Digest takes the bytes as they stream and gives the hexadecimal text at the end.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace brantock {

class Digest {
public:
    enum class Kind { Md5, Sha256 };
    explicit Digest(Kind kind);
    ~Digest();
    Digest(Digest&&) noexcept;
    Digest& operator=(Digest&&) noexcept;

    void update(const void* data, size_t size);
    // Lower-case hexadecimal digits of everything given so far; the digest is done then.
    std::string hex();
    // False when the library could not make the digest (then hex() is empty).
    bool valid() const { return ctx != nullptr; }

private:
    struct Context;
    std::unique_ptr<Context> ctx;
};

// SHA-256 of `data` as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view data);

// Whether `text` is 64 hexadecimal digits (either letter case).
bool isSha256Text(std::string_view text);

} // namespace brantock
