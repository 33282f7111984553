#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brantock {

// File names in one buffer: 100,000 names waiting their turn cost their bytes and an
// offset each, not a string object and an allocation each.
class NameList {
public:
    NameList() = default;
    explicit NameList(const std::vector<std::string>& names) { append(names); }

    void append(const std::vector<std::string>& names) {
        for (const auto& name : names) {
            text += name;
            ends.push_back(text.size());
        }
    }
    size_t size() const { return ends.size(); }
    bool empty() const { return ends.empty(); }
    std::string_view operator[](size_t index) const {
        const size_t begin = index == 0 ? 0 : ends[index - 1];
        return std::string_view(text).substr(begin, ends[index] - begin);
    }
    // Gives the memory back, not only the names.
    void clear() { *this = NameList(); }

private:
    std::string text;
    std::vector<size_t> ends; // where each name ends in `text`
};

} // namespace brantock
