// libFuzzer target for the PE test that decides whether a d3d9.dll is the retired
// extension's: the input is the file. The answer must be the one the headers give:
// "MZ", e_lfanew at 0x3C, "PE\0\0" there, then COFF Machine 0x014C; a file too short
// for any of them is not a 32-bit image.
// Built by fuzz/CMakeLists.txt; scripts/fuzz.sh runs it on corpus/pe_fuzz/.

#include "core/launcher/legacy_removal.h"
#include "fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

uint32_t little(const uint8_t* p, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v |= uint32_t(p[i]) << (8 * i);
    return v;
}

bool headersSay32Bit(const uint8_t* data, size_t size) {
    if (size < 0x40 || data[0] != 'M' || data[1] != 'Z')
        return false;
    uint64_t pe = little(data + 0x3C, 4);
    if (pe + 24 > size)
        return false;
    const uint8_t* h = data + pe;
    return h[0] == 'P' && h[1] == 'E' && h[2] == 0 && h[3] == 0 && little(h + 4, 2) == 0x014C;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string image = fuzzsupport::scratchFolder() + "/d3d9.dll";
    fuzzsupport::writeFile(image, std::string_view(reinterpret_cast<const char*>(data), size));
    fuzzsupport::require(brantock::is32BitPE(image) == headersSay32Bit(data, size),
                         "the PE test answers what the headers say");
    return 0;
}
