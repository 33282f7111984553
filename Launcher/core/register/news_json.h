#pragma once

// The register's "news" as JSON: read from the register, written by the register tool.
// Apart from news.h so that what includes the register's records needs no JSON headers.

#include "core/register/news.h"
#include "core/support/result.h"

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <vector>

namespace brantock {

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
