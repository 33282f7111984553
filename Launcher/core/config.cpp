#include "core/config.h"

#include <cstdlib>

#ifndef BRANTOCK_DEFAULT_BASE_URL
#define BRANTOCK_DEFAULT_BASE_URL "http://127.0.0.1:8787/"
#endif

namespace brantock {

namespace {

struct Urls {
    std::string base, reg, mpq, exe, exe64, kzr, launcher;
};

const Urls& urls() {
    // Built on first use, which is during start-up, and read-only afterwards.
    static const Urls u = [] {
        const char* env = std::getenv("BRANTOCK_BASE_URL");
        std::string base = normalizeBaseURL(env && *env ? env : BRANTOCK_DEFAULT_BASE_URL);
        return Urls{base,
                    base + "patch_register.json",
                    base + "MPQ/",
                    base + "EXE/",
                    base + "EXE64/",
                    base + "KZR/",
                    base + "LAUNCHER/"};
    }();
    return u;
}

} // namespace

std::string normalizeBaseURL(std::string url) {
    if (url.empty() || url.back() != '/')
        url += '/';
    return url;
}

const std::string& BaseURL() {
    return urls().base;
}
const std::string& PatchRegisterURL() {
    return urls().reg;
}
const std::string& MPQDownloadURL() {
    return urls().mpq;
}
const std::string& EXEDownloadURL() {
    return urls().exe;
}
const std::string& EXE64DownloadURL() {
    return urls().exe64;
}
const std::string& KZRDownloadURL() {
    return urls().kzr;
}
const std::string& LauncherURL() {
    return urls().launcher;
}

} // namespace brantock
