/*
 * Decides from the text alone whether a link may be opened, checking length, characters, scheme
 * and host in turn and returning the error of the first check that fails.
 */
#include "core/register/news.h"

#include "core/support/text.h"

#include <cctype>
#include <string>

namespace brantock {

Status checkNewsLink(std::string_view url) {
    if (url.size() > 2000)
        return Error{"the link is longer than 2000 characters"};
    for (char c : url)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
            return Error{"the link holds blanks or control characters"};
    std::string lower = toLower(url.substr(0, 8));
    size_t rest;
    if (lower.rfind("http://", 0) == 0)
        rest = 7;
    else if (lower.rfind("https://", 0) == 0)
        rest = 8;
    else
        return Error{"only http and https links are opened"};
    std::string_view tail = url.substr(rest);
    // Ends at the first slash, question mark or hash, so an @ later on, as in host/@name, does not
    // count as a user name.
    std::string_view authority = tail.substr(0, tail.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos)
        return Error{"the link carries a user name or password"};
    if (authority.empty())
        return Error{"the link has no host"};
    // A bracketed IPv6 address holds colons itself, so it is cut after the bracket: [::1]:80 gives
    // [::1]. Without a closing bracket, npos + 1 wraps to 0 and the empty host is refused below.
    std::string_view host = authority.substr(0, authority.front() == '[' ? authority.find(']') + 1 : authority.find(':'));
    if (host.empty() || host == "[" || host.front() == '.' || host.front() == '-')
        return Error{"the link has no host"};
    for (char c : host)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '[' && c != ']' && c != ':')
            return Error{"the link's host is not a host name or address"};
    return {};
}

} // namespace brantock
