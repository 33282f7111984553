#pragma once

// Message digests over OpenSSL's EVP: the one place that includes its headers for
// them. A Digest takes the bytes as they stream and gives the hexadecimal text at the end.

#include <cstddef>
#include <cstdint>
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

// Hashes the bytes of one transfer as they arrive, in the same pass that writes them,
// so the file is never read a second time. A large transfer is hashed on a thread of
// its own, so neither the transfer nor the hashing waits for the other: the bytes are
// copied into a few blocks that the hashing thread takes in turn.
class StreamHasher {
public:
    struct Digests {
        std::string md5, sha256; // empty when not asked for
    };
    // `expectedSize` (-1: unknown) decides whether a second thread pays off.
    StreamHasher(bool md5, bool sha256, int64_t expectedSize);
    ~StreamHasher();
    StreamHasher(const StreamHasher&) = delete;
    StreamHasher& operator=(const StreamHasher&) = delete;

    bool active() const { return md5 || sha256; }
    void feed(const char* data, size_t size);
    // Waits for the hashing to catch up and gives the digests.
    Digests finish();

private:
    struct Worker;
    void hash(const char* data, size_t size);

    std::unique_ptr<Digest> md5, sha256;
    std::unique_ptr<Worker> worker;
};

// SHA-256 of `data` as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view data);

// Whether `text` is 64 hexadecimal digits (either letter case).
bool isSha256Text(std::string_view text);

} // namespace brantock
