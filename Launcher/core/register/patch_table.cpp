/*
 * Packs register entries into one byte string and rebuilds them on demand. A Builder appends keys
 * and records to the buffer and notes an event for each put or removal; finish() sorts the events,
 * keeps the last of each key, hands the buffer to the table and has the name index built. Keys and
 * names are then found by binary search over 32-bit offsets into that buffer. putEntry, unpack and
 * memberNames walk the same layout field by field with no tags between, so a change to one must be
 * made in all three.
 */
#include "core/register/patch_table.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace brantock {

namespace {

// An entry is packed as: version, size, name, description, build source, last
// modified, MD5, SHA-256, "requires", "required_for", members, deltas. Numbers are
// variable-length, texts carry their length, and checksums written in hexadecimal of
// one letter case keep half their bytes.
enum HexForm : char { NoText = 0, LowerHex = 1, UpperHex = 2, PlainText = 3 };

// Seven bits a byte, lowest first; the top bit says that more follow. 300 becomes AC 02: the low
// seven bits 2C with the top bit set, then 300 >> 7 = 2.
void putNumber(std::string& out, uint64_t value) {
    while (value >= 0x80) {
        out += static_cast<char>(value | 0x80);
        value >>= 7;
    }
    out += static_cast<char>(value);
}

// Folds the sign into the lowest bit so that small negative numbers stay short: 0, -1, 1, -2
// become 0, 1, 2, 3. A plain cast would make -1 take ten bytes.
void putSigned(std::string& out, int64_t value) {
    putNumber(out, (static_cast<uint64_t>(value) << 1) ^ static_cast<uint64_t>(value >> 63));
}

void putText(std::string& out, std::string_view text) {
    putNumber(out, text.size());
    out.append(text);
}

// The raw bytes in the machine's own order, so the buffer is meant for memory only and not for a
// file shared between platforms. memcpy because nothing in the buffer is aligned.
void putDouble(std::string& out, double value) {
    char raw[sizeof value];
    std::memcpy(raw, &value, sizeof value);
    out.append(raw, sizeof raw);
}

int hexDigit(char c, bool upper) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (!upper && c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (upper && c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Whether `text` is hexadecimal of an even length written in one letter case (digits
// alone count as lower case), and which.
std::optional<HexForm> hexForm(std::string_view text) {
    // Two digits share a byte, so an odd count could not be restored.
    if (text.size() % 2)
        return std::nullopt;
    // Lower case is tried first, which is why digits alone land there. "0a1B" fails both rounds
    // and gives nullopt.
    for (bool upper : {false, true})
        if (std::all_of(text.begin(), text.end(), [upper](char c) { return hexDigit(c, upper) >= 0; }))
            return upper ? UpperHex : LowerHex;
    return std::nullopt;
}

// Writes a form byte, then what that form needs, so that the exact text comes back. "1aff" becomes
// LowerHex, the count 2 and the bytes 1A FF; a SHA-256 of 64 digits takes 34 bytes. Mixed case or
// other text is kept as it is.
void putChecksum(std::string& out, std::string_view text) {
    if (text.empty()) {
        out += NoText;
        return;
    }
    std::optional<HexForm> form = hexForm(text);
    if (!form) {
        out += PlainText;
        putText(out, text);
        return;
    }
    out += *form;
    // The count is of packed bytes, not digits; both checksum readers rely on that.
    putNumber(out, text.size() / 2);
    const bool upper = *form == UpperHex;
    for (size_t i = 0; i < text.size(); i += 2)
        out += static_cast<char>(hexDigit(text[i], upper) << 4 | hexDigit(text[i + 1], upper));
}

void putEntry(std::string& out, const PatchEntry& e) {
    putSigned(out, e.version);
    putDouble(out, e.sizeMB);
    putText(out, e.name);
    putText(out, e.description);
    putText(out, e.buildSource);
    putText(out, e.lastModified);
    putChecksum(out, e.checksum);
    putChecksum(out, e.sha256);
    for (const auto* list : {&e.prerequisites, &e.requiredFor}) {
        putNumber(out, list->size());
        for (const auto& text : *list)
            putText(out, text);
    }
    putNumber(out, e.files.size());
    for (const auto& m : e.files) {
        putText(out, m.name);
        putChecksum(out, m.checksum);
        putDouble(out, m.sizeMB);
        putChecksum(out, m.sha256);
    }
    putNumber(out, e.deltas.size());
    for (const auto& d : e.deltas) {
        putChecksum(out, d.fromSha256);
        putText(out, d.file);
        putSigned(out, d.size);
        putChecksum(out, d.sha256);
    }
}

// Reads what putEntry wrote; the bytes are the table's own, so they are trusted.
struct Unpacker {
    std::string_view bytes;
    // The next byte to read. Each call moves it past one field, so calls must follow the order of
    // writing, and a field that isn't wanted must still be skipped.
    size_t at;

    uint64_t number() {
        uint64_t value = 0;
        for (int shift = 0;; shift += 7) {
            const auto byte = static_cast<unsigned char>(bytes[at++]);
            value |= static_cast<uint64_t>(byte & 0x7f) << shift;
            if (byte < 0x80)
                return value;
        }
    }
    int64_t signedNumber() {
        const uint64_t raw = number();
        // Undoes putSigned: raw 3 gives 1 ^ -1 = -2.
        return static_cast<int64_t>(raw >> 1) ^ -static_cast<int64_t>(raw & 1);
    }
    double real() {
        double value;
        std::memcpy(&value, bytes.data() + at, sizeof value);
        at += sizeof value;
        return value;
    }
    // A view into the buffer, without a copy; it holds only as long as the buffer is neither
    // changed nor moved.
    std::string_view textView() {
        const size_t length = number();
        std::string_view text = bytes.substr(at, length);
        at += length;
        return text;
    }
    std::string text() { return std::string(textView()); }
    // Must step over exactly what checksum() would read. In the hexadecimal case number() itself
    // moves `at`; the right side of += is evaluated first, so the count is added to the position
    // behind it.
    void skipChecksum() {
        const char form = bytes[at++];
        if (form == PlainText)
            textView();
        else if (form != NoText)
            at += number();
    }
    std::string checksum() {
        const char form = bytes[at++];
        if (form == NoText)
            return {};
        if (form == PlainText)
            return text();
        const char* digits = form == UpperHex ? "0123456789ABCDEF" : "0123456789abcdef";
        const size_t length = number();
        std::string out(length * 2, '0');
        for (size_t i = 0; i < length; ++i) {
            const auto byte = static_cast<unsigned char>(bytes[at + i]);
            out[2 * i] = digits[byte >> 4];
            out[2 * i + 1] = digits[byte & 15];
        }
        at += length;
        return out;
    }
};

// Throws rather than cutting the value down, since a shortened offset would silently point into
// another record.
uint32_t offset(size_t value) {
    // The register's text is bounded far below 4 GiB, and so is its packed form.
    if (value > UINT32_MAX)
        throw std::length_error("the register's entries take more than 4 GiB");
    return static_cast<uint32_t>(value);
}

} // namespace

PatchEntry PatchTable::unpack(uint32_t record) const {
    Unpacker in{bytes, record};
    PatchEntry e;
    e.version = in.signedNumber();
    e.sizeMB = in.real();
    e.name = in.text();
    e.description = in.text();
    e.buildSource = in.text();
    e.lastModified = in.text();
    e.checksum = in.checksum();
    e.sha256 = in.checksum();
    for (auto* list : {&e.prerequisites, &e.requiredFor}) {
        list->resize(in.number());
        for (auto& text : *list)
            text = in.text();
    }
    e.files.resize(in.number());
    for (auto& m : e.files) {
        m.name = in.text();
        m.checksum = in.checksum();
        m.sizeMB = in.real();
        m.sha256 = in.checksum();
    }
    e.deltas.resize(in.number());
    for (auto& d : e.deltas) {
        d.fromSha256 = in.checksum();
        d.file = in.text();
        d.size = in.signedNumber();
        d.sha256 = in.checksum();
    }
    return e;
}

// Walks a record without building any strings. The names are views into `bytes`; the vectors are
// cleared first, so a caller can reuse them from entry to entry.
void PatchTable::memberNames(uint32_t record, std::vector<std::string_view>& out,
                             std::vector<std::string_view>* deltas) const {
    out.clear();
    Unpacker in{bytes, record};
    in.signedNumber();
    in.real();
    // Name, description, build source and last modified.
    for (int text = 0; text < 4; ++text)
        in.textView();
    in.skipChecksum();
    in.skipChecksum();
    for (int list = 0; list < 2; ++list)
        for (uint64_t n = in.number(); n > 0; --n)
            in.textView();
    for (uint64_t n = in.number(); n > 0; --n) {
        out.push_back(in.textView());
        in.skipChecksum();
        in.real();
        in.skipChecksum();
    }
    // Deltas come last in a record, so a caller that doesn't want them can stop here.
    if (!deltas)
        return;
    deltas->clear();
    for (uint64_t n = in.number(); n > 0; --n) {
        in.skipChecksum();
        deltas->push_back(in.textView());
        in.signedNumber();
        in.skipChecksum();
    }
}

PatchTable::PatchTable(const std::map<std::string, PatchEntry>& entries) {
    Builder builder;
    for (const auto& [key, entry] : entries)
        builder.put(key, entry);
    *this = std::move(builder).finish();
}

// Rebuilds the index from `keyed` and `bytes`. Its slots hold positions in `keyed`, so it must run
// again whenever entries are left out.
void PatchTable::indexNames() {
    names.clear();
    std::vector<std::string_view> members, deltas;
    for (size_t i = 0; i < keyed.size(); ++i) {
        memberNames(keyed[i].record, members, &deltas);
        // Runs on from members into deltas: with two members and one delta, the delta gets 2.
        uint32_t ordinal = 0;
        for (const auto* list : {&members, &deltas})
            for (std::string_view name : *list)
                names.push_back({offset(static_cast<size_t>(name.data() - bytes.data())), offset(name.size()),
                                 offset(i), ordinal++, list == &members});
    }
    // Stable: within one name, the walk's order (key, then as listed) stays.
    std::stable_sort(names.begin(), names.end(),
                     [&](const NameSlot& a, const NameSlot& b) { return nameOf(a) < nameOf(b); });
    names.shrink_to_fit();
}

// Equal names lie side by side in the sorted index, so the matches are one run from the lower
// bound; an unknown name gives an empty list.
std::vector<PatchTable::Named> PatchTable::named(std::string_view name) const {
    auto first = std::lower_bound(names.begin(), names.end(), name,
                                  [&](const NameSlot& n, std::string_view wanted) { return nameOf(n) < wanted; });
    std::vector<Named> out;
    for (auto it = first; it != names.end() && nameOf(*it) == name; ++it)
        out.push_back({it->entry, it->ordinal, it->member});
    return out;
}

PatchTable::value_type PatchTable::entryAt(size_t position) const {
    const Slot& slot = keyed.at(position);
    return {std::string(keyOf(slot)), unpack(slot.record)};
}

PatchTable::const_iterator PatchTable::find(std::string_view key) const {
    auto it = std::lower_bound(keyed.begin(), keyed.end(), key,
                               [this](const Slot& s, std::string_view wanted) { return keyOf(s) < wanted; });
    if (it == keyed.end() || keyOf(*it) != key)
        return end();
    return {this, static_cast<size_t>(it - keyed.begin())};
}

// Returns a copy, because the unpacked entry lives inside the local iterator.
PatchEntry PatchTable::at(std::string_view key) const {
    auto it = find(key);
    if (it == end())
        throw std::out_of_range("no register entry " + std::string(key));
    return it->second;
}

std::map<std::string, PatchEntry> PatchTable::toMap() const {
    std::map<std::string, PatchEntry> out;
    // Keys come in ascending order, so the end is always the right hint and no insertion has to
    // search.
    for (const auto& [key, entry] : *this)
        out.emplace_hint(out.end(), key, entry);
    return out;
}

// The entry is cached in the iterator itself, so the reference ends when the iterator is moved or
// destroyed.
const PatchTable::value_type& PatchTable::const_iterator::operator*() const {
    if (!unpacked)
        unpacked.emplace(table->entryAt(at));
    return *unpacked;
}

PatchTable::const_iterator& PatchTable::const_iterator::operator++() {
    ++at;
    // Drops the old entry, so that the next look unpacks the new one; stepping past entries
    // unpacks nothing.
    unpacked.reset();
    return *this;
}

PatchTable::const_iterator PatchTable::const_iterator::operator++(int) {
    const_iterator before = *this;
    ++*this;
    return before;
}

// Points into the table's buffer and not the iterator's cache, so it outlasts a step of the
// iterator.
std::string_view PatchTable::const_iterator::key() const {
    return table->keyOf(table->keyed[at]);
}

uint32_t PatchTable::Builder::appendKey(std::string_view key) {
    const uint32_t at = offset(bytes.size());
    bytes.append(key);
    return at;
}

// Putting a key again appends a second record; the earlier one stays in the buffer, but no slot
// will point to it.
void PatchTable::Builder::put(std::string_view key, const PatchEntry& entry) {
    const uint32_t keyAt = appendKey(key);
    const uint32_t record = offset(bytes.size());
    putEntry(bytes, entry);
    offset(bytes.size()); // every offset into the buffer must fit its 32 bits
    events.push_back({keyAt, offset(key.size()), record, false});
}

// The key is written even for a removal, since finish() compares keys through the buffer. The
// record 0 is a filler that isn't read.
void PatchTable::Builder::remove(std::string_view key) {
    events.push_back({appendKey(key), offset(key.size()), 0, true});
}

PatchTable PatchTable::Builder::finish() && {
    std::string_view all = bytes;
    auto keyOf = [all](const Event& e) { return all.substr(e.keyAt, e.keyLength); };
    // Stable: of one key, the events stay in the order they came, and the last counts.
    std::stable_sort(events.begin(), events.end(), [&](const Event& a, const Event& b) { return keyOf(a) < keyOf(b); });
    PatchTable table;
    for (size_t i = 0; i < events.size(); ++i) {
        // Equal keys are neighbours now, so the last of a run decides: put, remove, put keeps the
        // final put, while put, remove keeps nothing.
        const bool lastOfKey = i + 1 == events.size() || keyOf(events[i + 1]) != keyOf(events[i]);
        if (lastOfKey && !events[i].removed)
            table.keyed.push_back({events[i].keyAt, events[i].keyLength, events[i].record});
    }
    events = {};
    // Shrinking or moving the string may relocate its text, so `all` and keyOf must not be used
    // from here on. The slots stay right because they hold offsets.
    bytes.shrink_to_fit();
    table.bytes = std::move(bytes);
    table.keyed.shrink_to_fit();
    // Needs both `bytes` and `keyed` in their final place.
    table.indexNames();
    return table;
}

} // namespace brantock
