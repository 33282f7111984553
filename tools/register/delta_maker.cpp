#include "delta_maker.h"

#include "core/support/text.h"
#include "platform/platform.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

// The compressor's stable input buffer is in zstd's advanced API; the library is linked
// statically, so its values match this code.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

namespace brantock::registerbuilder {

namespace {

// Matches, not entropy, make a delta small: a middle level keeps a 2 GB build within minutes.
constexpr int compressionLevel = 9;
constexpr size_t outputChunk = 1u << 20;

struct CctxFree {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

// The smallest window that reaches from the end of the new version back to the start
// of the old one, within what zstd allows.
int windowLogFor(uint64_t reach) {
    int log = ZSTD_WINDOWLOG_MIN;
    while (log < ZSTD_WINDOWLOG_MAX && (uint64_t(1) << log) < reach)
        ++log;
    return std::max(log, 27);
}

std::optional<platform::MappedFile> mapForReading(const std::string& path, std::string& error) {
    auto file = platform::File::open(path, platform::File::Mode::Read, 0, &error);
    if (!file)
        return std::nullopt;
    return platform::MappedFile::map(*file, &error);
}

} // namespace

MadeDelta makeDelta(const std::string& oldPath, const std::string& newPath, const std::string& outPath, uint64_t limit,
                    const std::function<void(double done)>& progress) {
    MadeDelta made;
    std::string& error = made.error;
    auto oldFile = mapForReading(oldPath, error);
    auto newFile = oldFile ? mapForReading(newPath, error) : std::nullopt;
    if (!newFile)
        return made;
    std::unique_ptr<ZSTD_CCtx, CctxFree> cctx(ZSTD_createCCtx());
    if (!cctx) {
        error = "not enough memory for the compressor";
        return made;
    }
    auto set = [&](ZSTD_cParameter p, int value) {
        size_t rc = ZSTD_CCtx_setParameter(cctx.get(), p, value);
        if (ZSTD_isError(rc) && error.empty())
            error = strf("compressor setting %d: %s", static_cast<int>(p), ZSTD_getErrorName(rc));
    };
    set(ZSTD_c_compressionLevel, compressionLevel);
    set(ZSTD_c_windowLog, windowLogFor(oldFile->size() + newFile->size()));
    set(ZSTD_c_enableLongDistanceMatching, 1);
    set(ZSTD_c_checksumFlag, 1);
    set(ZSTD_c_contentSizeFlag, 1);
    // The whole new version is handed over at once: the compressor keeps no copy of it.
    set(ZSTD_c_stableInBuffer, 1);
    if (size_t rc = ZSTD_CCtx_setPledgedSrcSize(cctx.get(), newFile->size()); ZSTD_isError(rc) && error.empty())
        error = ZSTD_getErrorName(rc);
    if (size_t rc = ZSTD_CCtx_refPrefix(cctx.get(), oldFile->data(), static_cast<size_t>(oldFile->size()));
        ZSTD_isError(rc) && error.empty())
        error = ZSTD_getErrorName(rc);
    if (!error.empty())
        return made;

    std::string temp = outPath + ".tmp";
    auto out = platform::File::open(temp, platform::File::Mode::Truncate, 0644, &error);
    if (!out)
        return made;
    auto abandon = [&] {
        out.reset();
        std::error_code ec;
        std::filesystem::remove(platform::toPath(temp), ec);
        return made;
    };
    static const unsigned char empty = 0;
    ZSTD_inBuffer input{newFile->size() ? static_cast<const void*>(newFile->data()) : &empty,
                        static_cast<size_t>(newFile->size()), 0};
    std::vector<unsigned char> chunk(outputChunk);
    size_t left = 0;
    double shown = 0;
    do {
        ZSTD_outBuffer output{chunk.data(), chunk.size(), 0};
        left = ZSTD_compressStream2(cctx.get(), &output, &input, ZSTD_e_end);
        if (ZSTD_isError(left)) {
            error = ZSTD_getErrorName(left);
            return abandon();
        }
        made.size += output.pos;
        if (made.size >= limit) {
            made.tooLarge = true;
            return abandon();
        }
        if (!out->writeAll(chunk.data(), output.pos, &error))
            return abandon();
        double done = input.size ? double(input.pos) / double(input.size) : 1.0;
        if (progress && done - shown >= 0.1) {
            shown = done;
            progress(done);
        }
    } while (left != 0);
    if (!out->sync(&error) || !out->close(&error) || !platform::replaceFile(temp, outPath, &error))
        return abandon();
    made.written = true;
    return made;
}

} // namespace brantock::registerbuilder
