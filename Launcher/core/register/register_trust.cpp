/*
 * Keeps a record of the newest register a game folder accepted, in two JSON files, and judges a
 * candidate register against that record and a given time. readAcceptedRecord examines each file
 * on its own and merges them into the highest serial, so one good file is enough;
 * saveAcceptedRegister writes the same text to both in turn. checkFreshness touches no file: the
 * record has to be loaded before it and saved by a separate call after it. Expiry text goes
 * through parseUtcTime, which does its own calendar arithmetic and so does not depend on the
 * machine's time zone.
 */
#include "core/register/register_trust.h"

#include "core/support/game_folder.h"
#include "core/support/paths.h"
#include "core/support/text.h"
#include "platform/platform.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <filesystem>
#include <limits>

namespace brantock {

namespace {

constexpr size_t maxRecordBytes = 4096;

// Succeeds only when the number fills the whole text: "12x" parses as 12 but stops before the "x",
// so it answers false with `out` already set.
bool readNumber(std::string_view text, int& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

bool leapYear(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian calendar).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Counts years from March, so that a leap day is the last day of its year and shifts no later
    // month. January and February therefore belong to the year before.
    y -= m <= 2;
    // Division truncates towards zero, so a negative year is moved down by 399 first to land in
    // the right 400-year era: January of year 0 becomes year -1, era -1, yoe 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the March-based year. Adding -3 to an unsigned month wraps around and still gives 0
    // for March up to 9 for December; January and February give 10 and 11.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era has 146097 days, and 719468 is the count from 0000-03-01 to 1970-01-01. For
    // 2026-12-15: era 5, yoe 26, doy 289, doe 9785, so 730485 + 9785 - 719468 = 20802.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// One file of the record: absent, read, or damaged (and why).
struct RecordFile {
    bool present = false;
    std::optional<AcceptedRegister> record;
    std::string damage;
};

RecordFile readRecordFile(const std::string& path) {
    namespace fs = std::filesystem;
    RecordFile out;
    std::error_code ec;
    const auto type = fs::symlink_status(platform::toPath(path), ec).type();
    // Tested before `ec`, since looking up a missing file may set `ec` too, and a file that does
    // not exist yet is not damage.
    if (type == fs::file_type::not_found)
        return out;
    out.present = true;
    // Only a real file is opened: a FIFO would block the reader, and a link could make
    // the record any file at all.
    if (ec || type != fs::file_type::regular) {
        out.damage = path + ": not a regular file";
        return out;
    }
    std::string readError;
    auto text = platform::readWholeFile(path, maxRecordBytes, &readError);
    if (!text) {
        out.damage = path + ": " + readError;
        return out;
    }
    // With exceptions off, bad JSON yields a discarded value. That is not an object, so both
    // lookups below give end() and the file counts as damaged.
    auto root = nlohmann::json::parse(*text, nullptr, false);
    const auto serial = root.is_object() ? root.find("register_serial") : root.end();
    const auto digest = root.is_object() ? root.find("sha256") : root.end();
    // The end() tests must come first, as the later ones dereference the iterators. An unsigned
    // number above the int64_t maximum is refused because get<int64_t>() would turn it negative:
    // 9223372036854775808 would become the lowest serial there is.
    if (serial == root.end() || digest == root.end() || !serial->is_number_integer() || !digest->is_string() ||
        (serial->is_number_unsigned() && serial->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))) {
        out.damage = path + ": not a record of an accepted register";
        return out;
    }
    out.record = AcceptedRegister{serial->get<int64_t>(), digest->get<std::string>()};
    return out;
}

// Puts a real file with `text` at `path`, whatever stands there now.
Status replaceRecordFile(const std::string& path, const std::string& text) {
    // Nothing but a file may stand at either name: a rename does not replace a folder,
    // and the temporary file is opened without following a link.
    for (const std::string& p : {path, path + ".tmp"})
        (void)clearOwnFilePlace(p); // a failure shows in the write below
    std::string error;
    if (!platform::writeFileAtomically(path, text, 0644, &error))
        return Error{error};
    return {};
}

} // namespace

std::string acceptedRegisterFile(const GameFolder& folder) {
    return joinPath(folder.data(), "accepted_register.json");
}

std::string acceptedRegisterCopyFile(const GameFolder& folder) {
    return joinPath(folder.data(), "accepted_register.prev.json");
}

AcceptedRecord readAcceptedRecord(const GameFolder& folder) {
    AcceptedRecord out;
    const RecordFile files[] = {readRecordFile(acceptedRegisterFile(folder)),
                                readRecordFile(acceptedRegisterCopyFile(folder))};
    // On equal serials the first file wins, because only a strictly higher one replaces `newest`.
    // Damage in one file is noted but does not stop the other from being used.
    for (const RecordFile& f : files) {
        if (!f.damage.empty() && out.damage.empty())
            out.damage = f.damage;
        else if (!f.damage.empty())
            out.damage += "; " + f.damage;
        // The highest serial counts: a damaged or older file never lowers the bar.
        if (f.record && (!out.newest || f.record->serial > out.newest->serial))
            out.newest = f.record;
    }
    // Dereferences `newest`, so it may only be called once that is known to be set; the && chain
    // below sees to it. With serial 12 in the first file and 11 in the copy, `newest` is 12 and
    // bothCurrent is false.
    auto holdsNewest = [&out](const RecordFile& f) {
        return f.record && f.record->serial == out.newest->serial && f.record->sha256 == out.newest->sha256;
    };
    out.bothCurrent = out.newest && holdsNewest(files[0]) && holdsNewest(files[1]);
    return out;
}

std::optional<AcceptedRegister> loadAcceptedRegister(const GameFolder& folder) {
    return readAcceptedRecord(folder).newest;
}

// Writes whatever serial it is given, without looking at the stored one, so checkFreshness has to
// pass before this is called.
Status saveAcceptedRegister(const GameFolder& folder, const AcceptedRegister& accepted) {
    const std::string path = acceptedRegisterFile(folder);
    // Comes before makeDirs so that no folder is created outside the game folder.
    if (!folder.holds(path))
        return Error{path + " leads out of the game folder"};
    if (!makeDirs(parentPath(path)))
        return Error{"cannot create " + parentPath(path)};
    nlohmann::json root = {{"register_serial", accepted.serial}, {"sha256", accepted.sha256}};
    const std::string text = root.dump(2) + "\n";
    // One after the other: a crash between them leaves one file with the new serial,
    // which counts as the highest.
    if (Status written = replaceRecordFile(path, text); !written)
        return written;
    // Reached only when the first file was written. An error from here means the copy failed while
    // the first file already holds the new record.
    return replaceRecordFile(acceptedRegisterCopyFile(folder), text);
}

std::optional<std::time_t> parseUtcTime(std::string_view t) {
    // 2026-12-15T19:41:41Z
    if (t.size() != 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' || t[19] != 'Z')
        return std::nullopt;
    // Digits are checked one by one because from_chars would take a minus sign, as in "-123" for
    // the year. After this the readNumber calls cannot fail, so their results are ignored.
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})
        if (t[i] < '0' || t[i] > '9')
            return std::nullopt;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    readNumber(t.substr(0, 4), year);
    readNumber(t.substr(5, 2), month);
    readNumber(t.substr(8, 2), day);
    readNumber(t.substr(11, 2), hour);
    readNumber(t.substr(14, 2), minute);
    readNumber(t.substr(17, 2), second);
    static constexpr int monthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must be in range before it indexes monthDays below. Second 60 is refused, so a
    // leap second is not a valid time here.
    if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59 || day < 1)
        return std::nullopt;
    if (day > monthDays[month - 1] + (month == 2 && leapYear(year) ? 1 : 0))
        return std::nullopt;
    const int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    return static_cast<std::time_t>(days * 86400 + hour * 3600 + minute * 60 + second);
}

Status checkFreshness(int64_t serial, const std::string& expires, const std::string& sha256,
                      const std::optional<AcceptedRegister>& accepted, std::time_t now) {
    if (!expires.empty()) {
        auto until = parseUtcTime(expires);
        if (!until)
            return Error{
                strf("expired: \"expires\" is \"%s\", not a UTC time as YYYY-MM-DDTHH:MM:SSZ", expires.c_str())};
        // The expiry second itself still passes; only a later time is refused. An empty `expires`
        // skips this block, so such a register has no time limit.
        if (now > *until)
            return Error{strf("expired: the register expired at %s", expires.c_str())};
    }
    if (accepted) {
        if (serial < accepted->serial)
            return Error{strf("rollback: register_serial %lld is below %lld, which this folder already accepted",
                              static_cast<long long>(serial), static_cast<long long>(accepted->serial))};
        // The same serial with the same digest passes, so an accepted register can be used again.
        // With serial 12 accepted, 11 fails, 12 needs the same digest, and 13 passes with any
        // digest.
        if (serial == accepted->serial && !equalsNoCase(sha256, accepted->sha256))
            return Error{strf("rollback: register_serial %lld was already accepted with other contents",
                              static_cast<long long>(serial))};
    }
    return {};
}

} // namespace brantock
