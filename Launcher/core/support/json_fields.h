#pragma once

// Reading the server's and our own JSON documents by one set of rules: keys match
// without regard to letter case, a missing key or null leaves the empty value,
// unknown keys are ignored, and a value of the wrong type makes the whole document
// unreadable. Only the units that read documents include this.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace brantock::jsonfields {

using nlohmann::json;

struct TypeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Parses a document, refusing nesting deeper than `maxDepth` before the parser
// sees it. Throws TypeError or nlohmann's parse_error.
json parseDocument(std::string_view text, int maxDepth = 64);
// The same refusal alone, for a reader that parses with events of its own.
void checkNesting(std::string_view text, int maxDepth = 64);

// The member named `key` (any letter case; the last one wins), or nullptr when it is
// missing or null.
const json* member(const json& object, std::string_view key);

void requireObject(const json& value, const std::string& where);

void read(const json& object, std::string_view key, std::string& out, const std::string& where);
void read(const json& object, std::string_view key, int64_t& out, const std::string& where);
void read(const json& object, std::string_view key, double& out, const std::string& where);
void read(const json& object, std::string_view key, std::vector<std::string>& out, const std::string& where);
// An object of text values, keys kept exactly.
void read(const json& object, std::string_view key, std::map<std::string, std::string>& out, const std::string& where);

} // namespace brantock::jsonfields
