// The part of the http unit that needs no libcurl, so that the Windows check, which
// is built without it, can place and name files as the launcher does.

#include "core/net/http.h"

#include <cstring>

namespace brantock::http {

std::string escapePath(const std::string& path) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                     std::strchr("-._~!$&'()*+,;=:@/", c) != nullptr;
        if (plain && c != 0) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

} // namespace brantock::http
