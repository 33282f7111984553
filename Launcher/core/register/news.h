#pragma once

// The register's "news": short items the window shows in its news panel. They are for
// the player's eyes only, so an item that cannot be shown costs that item, never the
// register.

#include "core/support/result.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brantock {

struct NewsItem {
    std::string title;
    std::string date; // "YYYY-MM-DD"
    std::string text; // plain text; never read as markup
    std::string link; // an http or https URL; empty: none

    bool operator==(const NewsItem&) const = default;
};

// More would not be read by anyone, and the list is the server's to bound.
inline constexpr size_t maxNewsItems = 20;
inline constexpr size_t maxNewsTitleBytes = 300;
inline constexpr size_t maxNewsTextBytes = 8000;

// Whether `url` may be opened from a news item: http or https with a host name or
// address, no user name or password, no blanks or control characters. The error says why not.
Status checkNewsLink(std::string_view url);

} // namespace brantock
