// libFuzzer target for the minisign parsers: the input is read as a public key and as
// a signature file of a fixed register under a fixed key. corpus/signature_fuzz/ holds
// that key's signature of the register (register.minisig) and the key (key.pub).
// Built by fuzz/CMakeLists.txt; scripts/fuzz.sh runs it on corpus/signature_fuzz/.

#include "core/register/signature.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

constexpr std::string_view fixedRegister = "{\"patches\": {}}\n";
constexpr std::string_view fixedKey = "RWRRiLfWsWCFbteR6BUuDxly4n97UluETWmXGJDo+TBPFgKlhcXRCtBi";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace brantock;
    static const std::vector<PublicKey> trusted = {*parsePublicKey(fixedKey)};
    std::string_view input(reinterpret_cast<const char*>(data), size);

    // A refusal always says why; a refused signature has no trusted comment by its type.
    auto key = parsePublicKey(input);
    if (key.ok() == !key.error().empty())
        __builtin_trap();

    auto check = verifySignature(fixedRegister, input, trusted);
    if (check.ok() == !check.error().empty())
        __builtin_trap();
    return 0;
}
