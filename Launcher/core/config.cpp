/*
 * Works out the patch server's addresses once and hands them out by reference. Each accessor reads
 * the same static struct, so the references stay valid for the run and a later change of the
 * environment variable has no effect.
 */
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
        // A variable that is set but empty counts as unset. A value "abc" becomes "abc/", which
        // makes the MPQ folder "abc/MPQ/".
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
    // The empty test must come first, because back() on an empty string is undefined.
    if (url.empty() || url.back() != '/')
        url += '/';
    return url;
}

const std::string& baseURL() {
    return urls().base;
}
const std::string& patchRegisterURL() {
    return urls().reg;
}
const std::string& mpqDownloadURL() {
    return urls().mpq;
}
const std::string& exeDownloadURL() {
    return urls().exe;
}
const std::string& exe64DownloadURL() {
    return urls().exe64;
}
const std::string& kzrDownloadURL() {
    return urls().kzr;
}
const std::string& launcherURL() {
    return urls().launcher;
}

} // namespace brantock
