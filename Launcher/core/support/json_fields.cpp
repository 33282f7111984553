/*
 * Reads typed fields from parsed JSON and refuses values of the wrong type. parseDocument() checks
 * the nesting of the raw text before it parses. The read() overloads look their key up through
 * member() and leave `out` untouched when it is missing or null, so the caller's initial value
 * serves as the default. Other mismatches end in a TypeError that names the place, the key and
 * both types.
 */
#include "core/support/json_fields.h"

#include "core/support/text.h"

#include <limits>

namespace brantock::jsonfields {

namespace {

std::string typeName(const json& v) {
    if (v.is_number_float())
        return "number with a fraction or exponent";
    if (v.is_number_unsigned())
        return "number out of range";
    return v.type_name();
}

// For text in an integer field the message reads "cannot read string as integer in entry.size",
// with `where` "entry" and `key` "size".
[[noreturn]] void wrongType(const std::string& where, std::string_view key, const char* want, const json& got) {
    throw TypeError("cannot read " + typeName(got) + " as " + want + " in " + where + "." + std::string(key));
}

} // namespace

json parseDocument(std::string_view text, int maxDepth) {
    checkNesting(text, maxDepth);
    return json::parse(text.begin(), text.end());
}

// Counts open brackets outside strings. With `maxDepth` 2, "[[1]]" passes and "[[[" throws at the
// third bracket. Whether brackets match is left to the parser.
void checkNesting(std::string_view text, int maxDepth) {
    // The parser itself copes with deep nesting, but the tree it builds is freed
    // recursively; refuse pathological documents before they are built.
    int depth = 0;
    bool inString = false, escaped = false;
    for (char c : text) {
        if (inString) {
            // The character after a backslash is skipped, so an escaped quote does not end the
            // string and expose brackets inside it to the count.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > maxDepth)
                throw TypeError("document nested deeper than " + std::to_string(maxDepth) + " levels");
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
}

// Ignores letter case. Of several matching keys the last in iteration order wins, and if that one
// is null the result is null even when an earlier one held a value. `object` must be a JSON
// object, as array elements have no key. The pointer leads into `object` and is valid only while
// that stays unchanged.
const json* member(const json& object, std::string_view key) {
    const json* found = nullptr;
    for (auto it = object.begin(); it != object.end(); ++it)
        if (equalsNoCase(it.key(), key))
            found = &it.value();
    return (found && !found->is_null()) ? found : nullptr;
}

void requireObject(const json& value, const std::string& where) {
    if (!value.is_object())
        throw TypeError("cannot read " + typeName(value) + " as object in " + where);
}

void read(const json& object, std::string_view key, std::string& out, const std::string& where) {
    if (const json* v = member(object, key)) {
        if (!v->is_string())
            wrongType(where, key, "text", *v);
        out = v->get<std::string>();
    }
}

void read(const json& object, std::string_view key, int64_t& out, const std::string& where) {
    if (const json* v = member(object, key)) {
        // The parser stores a plain 5 as unsigned, so ordinary sizes take the branch below.
        // 9223372036854775808 is one too large for int64_t and is refused, and so is 5.0, which
        // counts as a fraction number.
        if (!v->is_number_integer() || v->is_number_unsigned()) {
            // Unsigned values that still fit are ordinary integers.
            if (v->is_number_unsigned() && v->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
                out = static_cast<int64_t>(v->get<uint64_t>());
                return;
            }
            wrongType(where, key, "integer", *v);
        }
        out = v->get<int64_t>();
    }
}

void read(const json& object, std::string_view key, double& out, const std::string& where) {
    if (const json* v = member(object, key)) {
        // Integers are accepted too: 3 is read as 3.0.
        if (!v->is_number())
            wrongType(where, key, "number", *v);
        out = v->get<double>();
    }
}

void read(const json& object, std::string_view key, std::vector<std::string>& out, const std::string& where) {
    if (const json* v = member(object, key)) {
        if (!v->is_array())
            wrongType(where, key, "list of texts", *v);
        // Cleared only after the type check, so a value that is no list leaves the old contents
        // alone. A wrong item further on throws with the items before it already stored.
        out.clear();
        for (const json& item : *v) {
            if (item.is_null()) {
                // A null item becomes "" instead of being dropped, so the items after it keep
                // their positions.
                out.emplace_back();
                continue;
            }
            if (!item.is_string())
                wrongType(where, key, "text", item);
            out.push_back(item.get<std::string>());
        }
    }
}

void read(const json& object, std::string_view key, std::map<std::string, std::string>& out, const std::string& where) {
    if (const json* v = member(object, key)) {
        if (!v->is_object())
            wrongType(where, key, "object", *v);
        out.clear();
        for (auto it = v->begin(); it != v->end(); ++it) {
            if (it.value().is_null()) {
                // The key is kept with an empty text, so a null entry still shows up in the map.
                out[it.key()] = "";
                continue;
            }
            if (!it.value().is_string())
                wrongType(where + "." + std::string(key), it.key(), "text", it.value());
            out[it.key()] = it.value().get<std::string>();
        }
    }
}

} // namespace brantock::jsonfields
