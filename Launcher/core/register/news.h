#pragma once

// The register's "news": short items the window shows in its news panel. They are for
// the player's eyes only, so an item that cannot be shown costs that item, never the
// register.

#include "core/support/result.h"

#include <nlohmann/json_fwd.hpp>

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

// One item of the list: an object with a "title" (not empty), a "date" (a calendar day as
// YYYY-MM-DD), a "text" and optionally a "link" (see checkNewsLink). The error says why
// it cannot be shown.
Result<NewsItem> readNewsItem(const nlohmann::json& item);

// The items of a register's "news" that can be shown, at most maxNewsItems; one warning
// for each item left out (or one for a value that is no list).
std::vector<NewsItem> readNews(const nlohmann::json& list, std::vector<std::string>& warnings);

// The item as the register writes it.
nlohmann::json newsJson(const NewsItem& item);

} // namespace brantock
