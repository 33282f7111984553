/*
 * Computes MD5 and SHA-256 over bytes that arrive in pieces, on the caller's thread or on a helper
 * thread. In a large transfer, feed() copies the bytes into a fixed set of blocks, which travel
 * through a queue to the helper and come back to a free list, all under one mutex and one
 * condition variable. finish() hands over the last, partly filled block, joins the helper and only
 * then reads the digests.
 */
#include "core/support/digest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace brantock {

struct Digest::Context {
    EVP_MD_CTX* md = nullptr;
    ~Context() { EVP_MD_CTX_free(md); }
};

Digest::Digest(Kind kind) : ctx(std::make_unique<Context>()) {
    // If either step fails the context is dropped, and that null `ctx` turns update() into a no-op
    // and makes hex() return "".
    ctx->md = EVP_MD_CTX_new();
    // EVP picks the processor's SHA instructions where there are any.
    if (!ctx->md || EVP_DigestInit_ex(ctx->md, kind == Kind::Md5 ? EVP_md5() : EVP_sha256(), nullptr) != 1)
        ctx.reset();
}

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
    // A finalized context takes no more data, so it is released here: later updates do nothing and
    // a second hex() returns "".
    ctx.reset();
    static const char hexDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        // High half first: the byte 0x3f gives "3" and then "f".
        out += hexDigits[digest[i] >> 4];
        out += hexDigits[digest[i] & 15];
    }
    return out;
}

namespace {

// Together these bound the memory of one threaded transfer to about 8 MiB of blocks.
constexpr size_t blockSize = 1 << 20;
constexpr size_t blockCount = 8;
// Below this, starting a thread costs more than hashing beside the transfer saves.
constexpr int64_t threadFrom = 4 << 20;

} // namespace

// Blocks filled by the transfer and emptied by the hashing thread, in order.
struct StreamHasher::Worker {
    // Guards `full`, `free` and `done`. `filling` belongs to the feeding thread, which can
    // therefore copy into it without the lock.
    std::mutex mu;
    std::condition_variable changed;
    std::deque<std::vector<char>> full;  // waiting to be hashed
    std::vector<std::vector<char>> free; // ready to be filled
    std::vector<char> filling;
    bool done = false;
    std::thread thread;
};

StreamHasher::StreamHasher(bool wantMd5, bool wantSha256, int64_t expectedSize) {
    if (wantMd5)
        md5 = std::make_unique<Digest>(Digest::Kind::Md5);
    if (wantSha256)
        sha256 = std::make_unique<Digest>(Digest::Kind::Sha256);
    // An unknown size (-1) also falls below the limit, so such a transfer is hashed inside feed().
    if (!active() || expectedSize < threadFrom)
        return;
    worker = std::make_unique<Worker>();
    for (size_t i = 0; i < blockCount; ++i) {
        worker->free.emplace_back();
        worker->free.back().reserve(blockSize);
    }
    // Started last, when the blocks are in place. The thread uses `this`, so the object must
    // outlive it; finish() and the destructor both join.
    worker->thread = std::thread([this] {
        for (;;) {
            std::vector<char> block;
            {
                std::unique_lock lock(worker->mu);
                worker->changed.wait(lock, [&] { return worker->done || !worker->full.empty(); });
                // Reached with an empty queue only when `done` is set, so blocks still queued at
                // that moment are hashed before the thread ends.
                if (worker->full.empty())
                    return;
                block = std::move(worker->full.front());
                worker->full.pop_front();
            }
            // Runs without the lock, so feed() can queue further blocks meanwhile.
            hash(block.data(), block.size());
            // clear() keeps the capacity, so the block is reused without a new allocation.
            block.clear();
            {
                std::lock_guard lock(worker->mu);
                worker->free.push_back(std::move(block));
            }
            worker->changed.notify_all();
        }
    });
}

StreamHasher::~StreamHasher() {
    // Covers a transfer given up before finish(): destroying a std::thread that is still joinable
    // would terminate the process. After finish() there is nothing left to join.
    if (worker && worker->thread.joinable()) {
        {
            std::lock_guard lock(worker->mu);
            worker->done = true;
        }
        worker->changed.notify_all();
        worker->thread.join();
    }
}

void StreamHasher::hash(const char* data, size_t size) {
    if (md5)
        md5->update(data, size);
    if (sha256)
        sha256->update(data, size);
}

void StreamHasher::feed(const char* data, size_t size) {
    if (!active() || size == 0)
        return;
    if (!worker) {
        hash(data, size);
        return;
    }
    while (size > 0) {
        // No capacity means no block in hand. If the helper has not given one back yet, the
        // transfer waits here, which keeps the queue from growing.
        if (worker->filling.capacity() == 0) {
            std::unique_lock lock(worker->mu);
            worker->changed.wait(lock, [&] { return !worker->free.empty(); });
            worker->filling = std::move(worker->free.back());
            worker->free.pop_back();
        }
        // With an empty block in hand, 1.5 MiB is split: 1 MiB fills and queues this block, and
        // the remaining 0.5 MiB starts the next one.
        size_t take = std::min(size, blockSize - worker->filling.size());
        worker->filling.insert(worker->filling.end(), data, data + take);
        data += take;
        size -= take;
        if (worker->filling.size() == blockSize) {
            {
                std::lock_guard lock(worker->mu);
                worker->full.push_back(std::move(worker->filling));
            }
            // A moved-from vector has no guaranteed state; a fresh one surely has capacity 0,
            // which the test above relies on.
            worker->filling = std::vector<char>();
            worker->changed.notify_all();
        }
    }
}

// Ends the stream: call it after the last feed(). Once the helper is joined, no other thread
// touches the digests, so they are read without the lock.
StreamHasher::Digests StreamHasher::finish() {
    if (worker && worker->thread.joinable()) {
        {
            std::lock_guard lock(worker->mu);
            if (!worker->filling.empty())
                worker->full.push_back(std::move(worker->filling));
            worker->done = true;
        }
        worker->changed.notify_all();
        worker->thread.join();
    }
    Digests out;
    if (md5)
        out.md5 = md5->hex();
    if (sha256)
        out.sha256 = sha256->hex();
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
