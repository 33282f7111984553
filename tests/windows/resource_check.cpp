// Built exactly as the launcher executable is on Windows (brantock_windows_executable)
// and run under Wine by scripts/wine-check.sh: a window program with the icon, the
// manifest and version information that agrees with appVersion. Exit status 1 on a
// failed check.

#include "core/support/config.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

int failures = 0;

// A failed check is counted and printed but does not end the run, so one run reports every failure
// it reaches. The flush gets the line out even if a later step crashes on bad data.
void check(bool ok, const char* what) {
    if (ok)
        return;
    ++failures;
    std::printf("FAIL: %s\n", what);
    std::fflush(stdout);
}
#define CHECK(cond) check((cond), #cond)

// Reads resource number 1 of the given type from the running executable itself. A failure at any
// step gives an empty string, in which a search finds nothing, so the caller's check fails. The
// bytes carry no terminator, hence the explicit size.
std::string resourceText(const wchar_t* type) {
    HRSRC res = ::FindResourceW(nullptr, MAKEINTRESOURCEW(1), type);
    HGLOBAL data = res ? ::LoadResource(nullptr, res) : nullptr;
    const void* bytes = data ? ::LockResource(data) : nullptr;
    return bytes ? std::string(static_cast<const char*>(bytes), ::SizeofResource(nullptr, res)) : std::string();
}

std::string narrow(std::wstring_view w) {
    std::string out;
    for (wchar_t c : w)
        out += static_cast<char>(c < 0x80 ? c : '?');
    return out;
}

} // namespace

int main() {
    // The module handle is the address at which the executable is mapped, so its headers are read
    // from memory and not from the file.
    auto* base = reinterpret_cast<const unsigned char*>(::GetModuleHandleW(nullptr));
    auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    CHECK(nt->OptionalHeader.Subsystem == IMAGE_SUBSYSTEM_WINDOWS_GUI);
    CHECK(nt->FileHeader.Machine == IMAGE_FILE_MACHINE_AMD64);

    CHECK(::FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(14)) != nullptr);      // RT_GROUP_ICON
    CHECK(resourceText(MAKEINTRESOURCEW(24)).find("level=\"asInvoker\"") != std::string::npos); // RT_MANIFEST

    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    DWORD ignored = 0;
    // No version resource gives size 0: the next check fails and the block below is skipped.
    // Pointers fetched there point into this buffer, which must outlive them.
    std::vector<char> info(::GetFileVersionInfoSizeW(self, &ignored));
    CHECK(!info.empty() && ::GetFileVersionInfoW(self, 0, static_cast<DWORD>(info.size()), info.data()));
    if (!info.empty()) {
        VS_FIXEDFILEINFO* fixed = nullptr;
        UINT len = 0;
        CHECK(::VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &len) && fixed);
        wchar_t* text = nullptr;
        CHECK(::VerQueryValueW(info.data(), L"\\StringFileInfo\\040904B0\\ProductVersion",
                               reinterpret_cast<void**>(&text), &len) &&
              text);
        std::string product = text ? narrow(text) : "";
        CHECK(product == brantock::appVersion);
        if (fixed) {
            char numbers[64];
            // Each 32-bit half holds two 16-bit parts: 0x00010004 and 0x00020000 print as 1.4.2.
            // The fourth part is left out of the comparison.
            std::snprintf(numbers, sizeof numbers, "%lu.%lu.%lu", fixed->dwFileVersionMS >> 16,
                          fixed->dwFileVersionMS & 0xffff, fixed->dwFileVersionLS >> 16);
            CHECK(numbers == brantock::appVersion);
        }
    }
    std::printf("resource check: %d failed\n", failures);
    return failures ? 1 : 0;
}
