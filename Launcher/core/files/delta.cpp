#include "core/files/delta.h"

#include "core/support/digest.h"
#include "core/support/text.h"
#include "platform/platform.h"

#include <algorithm>
#include <memory>
#include <vector>

// The decoder's stable output buffer is in zstd's advanced API, which asks for this;
// the library is linked statically, so its values always match the code that uses them.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

namespace brantock {

namespace {

constexpr size_t inputChunk = 1u << 20;
constexpr size_t inputSlice = 512;
// Memory is handed back after this much output: the launcher's footprint does not grow
// with the file.
constexpr uint64_t releaseEvery = 8ull << 20;

struct DctxFree {
    void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

} // namespace

Result<uint64_t> deltaContentSize(const std::string& deltaPath) {
    std::string error;
    auto file = platform::File::open(deltaPath, platform::File::Mode::Read, 0, &error);
    if (!file)
        return Error{error};
    unsigned char head[ZSTD_FRAMEHEADERSIZE_MAX];
    auto got = file->readAt(0, head, sizeof head, &error);
    if (!got)
        return Error{error};
    unsigned long long size = ZSTD_getFrameContentSize(head, *got);
    if (size == ZSTD_CONTENTSIZE_ERROR)
        return Error{"it is no zstd frame"};
    if (size == ZSTD_CONTENTSIZE_UNKNOWN)
        return Error{"its frame does not state the size it makes"};
    return static_cast<uint64_t>(size);
}

DeltaApplication applyDelta(const std::string& referencePath, const std::string& deltaPath, const std::string& outPath,
                            uint64_t expectedSize, const std::function<bool()>& cancelled, bool md5) {
    DeltaApplication result;
    std::string& error = result.error;
    auto fail = [&](const std::string& why) {
        error = why;
        return result;
    };
    auto makes = deltaContentSize(deltaPath);
    if (!makes)
        return fail(makes.error());
    if (*makes != expectedSize)
        return fail(strf("it makes %llu bytes where %llu are expected", static_cast<unsigned long long>(*makes),
                         static_cast<unsigned long long>(expectedSize)));

    auto refFile = platform::File::open(referencePath, platform::File::Mode::Read, 0, &error);
    if (!refFile)
        return result;
    auto reference = platform::MappedFile::map(*refFile, &error);
    if (!reference)
        return fail("the installed file cannot be mapped: " + error);
    refFile.reset();

    auto outFile = platform::File::open(outPath, platform::File::Mode::ReadWriteTruncate, 0666, &error);
    if (!outFile)
        return result;
    if (!outFile->reserve(expectedSize, &error))
        return result;
    auto out = platform::MappedFile::map(*outFile, &error);
    if (!out)
        return fail("the new file cannot be mapped: " + error);
    if (expectedSize > 0 && !out->writableData())
        return fail("the new file cannot be mapped for writing");

    auto delta = platform::File::open(deltaPath, platform::File::Mode::Read, 0, &error);
    if (!delta)
        return result;
    std::unique_ptr<ZSTD_DCtx, DctxFree> dctx(ZSTD_createDCtx());
    if (!dctx)
        return fail("not enough memory for the decoder");
    // The window reaches back over the whole reference; the output buffer is the mapped
    // file itself, so the decoder keeps no window of its own.
    size_t rc = ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, ZSTD_WINDOWLOG_MAX);
    if (!ZSTD_isError(rc))
        rc = ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_stableOutBuffer, 1);
    if (!ZSTD_isError(rc))
        rc = ZSTD_DCtx_refPrefix(dctx.get(), reference->data(), static_cast<size_t>(reference->size()));
    if (ZSTD_isError(rc))
        return fail(std::string("the decoder cannot be set up: ") + ZSTD_getErrorName(rc));

    StreamHasher hasher(md5, true, static_cast<int64_t>(expectedSize));
    ZSTD_outBuffer output{out->writableData(), static_cast<size_t>(expectedSize), 0};
    std::vector<char> chunk(inputChunk);
    size_t remaining = 1; // what the decoder still wants; 0 once the frame is complete
    uint64_t hashed = 0, released = 0;
    for (;;) {
        auto got = delta->read(chunk.data(), chunk.size(), &error);
        if (!got)
            return result;
        if (*got == 0)
            break;
        // A few hundred bytes of a delta can stand for megabytes of the file: the decoder
        // gets small pieces, so that it returns (and pages are handed back) often.
        for (size_t at = 0; at < *got; at += inputSlice) {
            ZSTD_inBuffer input{chunk.data() + at, std::min(inputSlice, *got - at), 0};
            while (input.pos < input.size) {
                if (cancelled && cancelled()) {
                    result.cancelled = true;
                    return fail("cancelled");
                }
                if (remaining == 0)
                    return fail("it holds more than one frame");
                remaining = ZSTD_decompressStream(dctx.get(), &output, &input);
                if (ZSTD_isError(remaining))
                    return fail(std::string("zstd: ") + ZSTD_getErrorName(remaining));
                hasher.feed(static_cast<const char*>(output.dst) + hashed, output.pos - hashed);
                hashed = output.pos;
                if (hashed - released >= releaseEvery) {
                    out->release(released, hashed - released);
                    reference->release(0, reference->size());
                    released = hashed;
                }
            }
        }
    }
    if (remaining != 0)
        return fail("it ends before its frame does");
    if (output.pos != expectedSize)
        return fail(strf("it made %llu bytes where %llu are expected", static_cast<unsigned long long>(output.pos),
                         static_cast<unsigned long long>(expectedSize)));
    if (!out->flush(&error) || !outFile->sync(&error) || !outFile->close(&error))
        return result;
    result.size = output.pos;
    StreamHasher::Digests digests = hasher.finish();
    result.sha256 = std::move(digests.sha256);
    result.md5 = std::move(digests.md5);
    return result;
}

} // namespace brantock
