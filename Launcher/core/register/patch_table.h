#pragma once

// The register's entries, kept packed: a register of 100,000 entries must fit in a few
// dozen MiB, where one std::string per field and a tree node per entry cost three times
// the register's own text. An entry is unpacked into a PatchEntry when it is asked for.

#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brantock {

// One member of a bundle.
struct BundleMember {
    std::string name;
    std::string checksum; // MD5, any letter case; empty means not verified
    double sizeMB = 0;
    std::string sha256; // 64 hexadecimal digits; empty means not verified
};

// A delta that makes the entry's current file from an earlier version of it.
struct DeltaRef {
    std::string fromSha256; // of the version it applies to, lower case
    std::string file;       // where it lies below the base URL ("DELTA/...")
    int64_t size = 0;       // bytes of the delta
    std::string sha256;     // of the delta itself, lower case
};

struct PatchEntry {
    std::string name; // display name; the key is shown when empty
    std::string description;
    std::vector<std::string> prerequisites; // "requires"
    std::vector<std::string> requiredFor;
    std::string buildSource;
    int64_t version = 0;
    double sizeMB = 0;
    std::string checksum;
    std::string sha256; // of the entry's own file; empty means not verified by it
    std::string lastModified;
    std::vector<BundleMember> files; // an entry with members is a bundle
    // "deltas": only on an entry with its own file and SHA-256; usable ones only.
    std::vector<DeltaRef> deltas;
};

// Entries by key, in ascending byte order of their keys, read like a const std::map.
// Unchanged once built, except that entries can be left out (keepIfNamed).
class PatchTable {
public:
    using value_type = std::pair<const std::string, PatchEntry>;

    PatchTable() = default;
    // From entries built in place (tools and tests).
    PatchTable(const std::map<std::string, PatchEntry>& entries);

    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = PatchTable::value_type;
        using difference_type = std::ptrdiff_t;
        using pointer = const value_type*;
        using reference = const value_type&;

        const_iterator() = default;
        // The entry, unpacked on the first look; valid until the iterator moves.
        const value_type& operator*() const;
        const value_type* operator->() const { return &**this; }
        const_iterator& operator++();
        const_iterator operator++(int);
        bool operator==(const const_iterator& other) const { return at == other.at; }
        // The key alone, without unpacking the entry.
        std::string_view key() const;

    private:
        friend class PatchTable;
        const_iterator(const PatchTable* table, size_t at) : table(table), at(at) {}
        const PatchTable* table = nullptr;
        size_t at = 0;
        mutable std::optional<value_type> unpacked;
    };
    using iterator = const_iterator;

    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, keyed.size()}; }
    const_iterator find(std::string_view key) const;
    size_t count(std::string_view key) const { return find(key) == end() ? 0 : 1; }
    // Throws std::out_of_range when there is no such entry.
    PatchEntry at(std::string_view key) const;
    size_t size() const { return keyed.size(); }
    bool empty() const { return keyed.empty(); }
    std::map<std::string, PatchEntry> toMap() const;

    // Leaves out every entry for which `keep` says no. It sees only the key and the
    // members' names (keep(std::string_view key, const std::vector<std::string_view>&
    // members)): the rest of each entry is not unpacked, which at 100,000 entries saves
    // most of the walk.
    template <class Keep> void keepIfNamed(Keep&& keep) {
        std::vector<Slot> kept;
        std::vector<std::string_view> members;
        for (const Slot& slot : keyed) {
            memberNames(slot.record, members);
            if (keep(keyOf(slot), members))
                kept.push_back(slot);
        }
        keyed = std::move(kept);
        indexNames();
    }
    // Visits each entry's key and members' names, in key order.
    template <class Visit> void forEachNamed(Visit&& visit) const {
        std::vector<std::string_view> members;
        for (const Slot& slot : keyed) {
            memberNames(slot.record, members);
            visit(keyOf(slot), members);
        }
    }

    // A bundle member or delta named inside an entry.
    struct Named {
        size_t entry;   // position in key order (as begin() counts)
        size_t ordinal; // within the entry: members first, then deltas, as listed
        bool member;
    };
    // Every member and delta named `name`, in key order and, within an entry, as listed.
    std::vector<Named> named(std::string_view name) const;
    // The entry at a position in key order.
    value_type entryAt(size_t position) const;

    // Entries put one by one in any order; of one key, the last put counts unless a
    // removal came after it.
    class Builder {
    public:
        void put(std::string_view key, const PatchEntry& entry);
        void remove(std::string_view key);
        PatchTable finish() &&;

    private:
        struct Event {
            uint32_t keyAt, keyLength, record;
            bool removed;
        };
        std::string bytes;
        std::vector<Event> events;
        uint32_t appendKey(std::string_view key);
    };

private:
    struct Slot {
        uint32_t keyAt, keyLength, record; // offsets into `bytes`
    };
    struct NameSlot {
        uint32_t nameAt, nameLength; // a member's name or a delta's file, in `bytes`
        uint32_t entry, ordinal;
        bool member;
    };
    std::string_view keyOf(const Slot& slot) const { return std::string_view(bytes).substr(slot.keyAt, slot.keyLength); }
    std::string_view nameOf(const NameSlot& n) const { return std::string_view(bytes).substr(n.nameAt, n.nameLength); }
    PatchEntry unpack(uint32_t record) const;
    void indexNames();
    // The names of an entry's members and, when asked, of its deltas, as listed.
    void memberNames(uint32_t record, std::vector<std::string_view>& members,
                     std::vector<std::string_view>* deltas = nullptr) const;

    std::string bytes;         // every key and packed entry
    std::vector<Slot> keyed;   // by key
    std::vector<NameSlot> names; // by name, then entry and ordinal
};

} // namespace brantock
