/*
 * Settles the patch server's addresses and the register's public keys once per run. The first call
 * of any URL getter builds one shared set of strings from the environment or the build's default,
 * and the getters hand out references into that set. The key list is built in the same way, on its
 * own first use. A change to the environment after that first use has no effect.
 */
#include "core/support/config.h"

#include "core/support/register_keys.h"

#include <cctype>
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
        // A variable that is set but empty counts as unset. The base is normalized first because
        // the folder names are appended without a separator: "host/p" becomes "host/p/" and then
        // "host/p/MPQ/".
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

std::vector<std::string> splitKeyList(std::string_view text) {
    std::vector<std::string> keys;
    while (!text.empty()) {
        size_t end = text.find(';');
        std::string_view part = text.substr(0, end);
        // Without a further ";" the rest becomes empty, which ends the loop. " a; ;b" gives "a"
        // and "b".
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // isspace() is undefined for negative values, hence the cast.
        while (!part.empty() && std::isspace(static_cast<unsigned char>(part.front())))
            part.remove_prefix(1);
        while (!part.empty() && std::isspace(static_cast<unsigned char>(part.back())))
            part.remove_suffix(1);
        if (!part.empty())
            keys.emplace_back(part);
    }
    return keys;
}

const std::vector<std::string>& registerKeys() {
    static const std::vector<std::string> keys = [] {
        const char* env = std::getenv("BRANTOCK_REGISTER_KEYS");
        return splitKeyList(env && *env ? env : BRANTOCK_DEFAULT_REGISTER_KEYS);
    }();
    return keys;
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
