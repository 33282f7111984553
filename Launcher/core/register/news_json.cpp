#include "core/register/news_json.h"

#include "core/support/text.h"

#include <nlohmann/json.hpp>

#include <cctype>

namespace brantock {

namespace {

using nlohmann::json;

// The member named `key` in any letter case, as the rest of the register is read; the
// last one wins.
const json* member(const json& object, std::string_view key) {
    const json* found = nullptr;
    for (auto it = object.begin(); it != object.end(); ++it)
        if (equalsNoCase(it.key(), key))
            found = it->is_null() ? nullptr : &*it;
    return found;
}

bool isCalendarDay(std::string_view date) {
    if (date.size() != 10 || date[4] != '-' || date[7] != '-')
        return false;
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (!std::isdigit(static_cast<unsigned char>(date[i])))
            return false;
    auto number = [&](size_t at, size_t n) {
        int v = 0;
        for (size_t i = at; i < at + n; ++i)
            v = v * 10 + (date[i] - '0');
        return v;
    };
    const int year = number(0, 4), month = number(5, 2), day = number(8, 2);
    if (year < 1970 || month < 1 || month > 12 || day < 1)
        return false;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int days[] = {31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return day <= days[month - 1];
}

} // namespace

Result<NewsItem> readNewsItem(const json& item) {
    if (!item.is_object())
        return Error{"not an object"};
    NewsItem out;
    struct Field {
        const char* key;
        std::string* into;
        bool required;
        size_t maxBytes;
    } fields[] = {
        {"title", &out.title, true, maxNewsTitleBytes},
        {"date", &out.date, true, 10},
        {"text", &out.text, true, maxNewsTextBytes},
        {"link", &out.link, false, 2000},
    };
    for (const Field& f : fields) {
        const json* value = member(item, f.key);
        if (!value) {
            if (f.required)
                return Error{strf("it has no \"%s\"", f.key)};
            continue;
        }
        if (!value->is_string())
            return Error{strf("its \"%s\" is not a text", f.key)};
        *f.into = value->get<std::string>();
        if (f.into->size() > f.maxBytes)
            return Error{strf("its \"%s\" is longer than %zu bytes", f.key, f.maxBytes)};
    }
    if (out.title.find_first_not_of(" \t\r\n") == std::string::npos)
        return Error{"its \"title\" is empty"};
    if (!isCalendarDay(out.date))
        return Error{strf("its \"date\" %s is not a day written YYYY-MM-DD", out.date.c_str())};
    if (!out.link.empty())
        if (Status usable = checkNewsLink(out.link); !usable)
            return Error{strf("%s (%s)", usable.error().c_str(), out.link.c_str())};
    return out;
}

std::vector<NewsItem> readNews(const json& list, std::vector<std::string>& warnings) {
    std::vector<NewsItem> out;
    if (list.is_null())
        return out;
    if (!list.is_array()) {
        warnings.push_back("Ignoring news: not a list of items");
        return out;
    }
    size_t number = 0, beyond = 0;
    for (const json& item : list) {
        ++number;
        Result<NewsItem> read = readNewsItem(item);
        if (!read) {
            warnings.push_back(strf("Ignoring news item %zu: %s", number, read.error().c_str()));
            continue;
        }
        if (out.size() == maxNewsItems) {
            ++beyond;
            continue;
        }
        out.push_back(std::move(read).value());
    }
    if (beyond > 0)
        warnings.push_back(strf("Ignoring %zu news items beyond the first %zu", beyond, maxNewsItems));
    return out;
}

json newsJson(const NewsItem& item) {
    json out = {{"title", item.title}, {"date", item.date}, {"text", item.text}};
    if (!item.link.empty())
        out["link"] = item.link;
    return out;
}

} // namespace brantock
