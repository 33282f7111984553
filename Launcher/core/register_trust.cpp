/*
 * Stores the newest accepted register as one JSON file in the application directory and decides
 * whether another register is too old or expired. loadAcceptedRegister supplies the optional
 * record that freshnessProblem compares against; saveAcceptedRegister replaces it and makes no
 * comparison of its own, so the check has to come first. Failures are reported through return
 * values and optional error texts, and the current time is passed in by the caller.
 */
#include "core/register_trust.h"

#include "core/paths.h"
#include "core/text.h"
#include "platform/platform.h"

#include <nlohmann/json.hpp>

#include <charconv>

namespace brantock {

namespace {

constexpr size_t maxRecordBytes = 4096;

// from_chars stops at the first character that does not fit, so the end pointer is compared as
// well to refuse trailing text.
bool readNumber(std::string_view text, int& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

bool leapYear(int y) {
    // Century years are leap years only when divisible by 400: 2000 is one, 2100 is not.
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian calendar).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    // The year starts in March here, which puts the leap day at its very end.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // (153 * n + 2) / 5 gives the days before month n counted from March: 0, 31, 61, 92 and so on.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 2000-03-01 the era is 5 and doe is 0, so the result is 730485 - 719468 = 11017.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

} // namespace

std::string acceptedRegisterFile() {
    return joinPath(getAppDirectory(), "Data", "accepted_register.json");
}

// Both a missing file and an unreadable one give nullopt, and only the second sets `error`. It is
// not cleared on success, so the caller should pass in an empty string to tell the cases apart.
std::optional<AcceptedRegister> loadAcceptedRegister(std::string* error) {
    const std::string path = acceptedRegisterFile();
    if (!fileExists(path))
        return std::nullopt;
    std::string readError;
    auto text = platform::readWholeFile(path, maxRecordBytes, &readError);
    if (!text) {
        if (error)
            *error = path + ": " + readError;
        return std::nullopt;
    }
    // Parsing does not throw; text that is not JSON gives a value that is no object, which ends in
    // the "not a record" error below.
    auto root = nlohmann::json::parse(*text, nullptr, false);
    const auto serial = root.is_object() ? root.find("register_serial") : root.end();
    const auto digest = root.is_object() ? root.find("sha256") : root.end();
    if (serial == root.end() || digest == root.end() || !serial->is_number_integer() || !digest->is_string()) {
        if (error)
            *error = path + ": not a record of an accepted register";
        return std::nullopt;
    }
    return AcceptedRegister{serial->get<int64_t>(), digest->get<std::string>()};
}

bool saveAcceptedRegister(const AcceptedRegister& accepted, std::string* error) {
    const std::string path = acceptedRegisterFile();
    // Checked before any folder is made, so that a refused path leaves nothing behind.
    if (!staysInGameFolder(path)) {
        if (error)
            *error = path + " leads out of the game folder";
        return false;
    }
    if (!makeDirs(parentPath(path))) {
        if (error)
            *error = "cannot create " + parentPath(path);
        return false;
    }
    nlohmann::json root = {{"register_serial", accepted.serial}, {"sha256", accepted.sha256}};
    return platform::writeFileAtomically(path, root.dump(2) + "\n", 0644, error);
}

std::optional<std::time_t> parseUtcTime(std::string_view t) {
    // 2026-12-15T19:41:41Z
    if (t.size() != 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' || t[19] != 'Z')
        return std::nullopt;
    // Rules out signs, which readNumber would accept, and makes the unchecked calls below certain
    // to succeed.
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
    if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59 || day < 1)
        return std::nullopt;
    // February gets its 29th day only in a leap year: 2024-02-29 passes, 2026-02-29 does not. The
    // month was checked above, so the index stays within the table.
    if (day > monthDays[month - 1] + (month == 2 && leapYear(year) ? 1 : 0))
        return std::nullopt;
    const int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    // `days` is 64-bit, so the sum is computed in 64 bits. 2026-12-15T19:41:41Z is 20802 * 86400 +
    // 70901 = 1797363701.
    return static_cast<std::time_t>(days * 86400 + hour * 3600 + minute * 60 + second);
}

// An empty result means the register may be used, so callers must test for empty text, not for
// success. Expiry is checked first and is the problem reported when both apply.
std::string freshnessProblem(int64_t serial, const std::string& expires, const std::string& sha256,
                             const std::optional<AcceptedRegister>& accepted, std::time_t now) {
    if (!expires.empty()) {
        auto until = parseUtcTime(expires);
        if (!until)
            return strf("expired: \"expires\" is \"%s\", not a UTC time as YYYY-MM-DDTHH:MM:SSZ", expires.c_str());
        if (now > *until)
            return strf("expired: the register expired at %s", expires.c_str());
    }
    // Without a record there is nothing to compare with, and any serial passes.
    if (accepted) {
        if (serial < accepted->serial)
            return strf("rollback: register_serial %lld is below %lld, which this folder already accepted",
                        static_cast<long long>(serial), static_cast<long long>(accepted->serial));
        // Reusing a serial is fine only for the same contents; a higher serial passes whatever its
        // digest.
        if (serial == accepted->serial && !equalsNoCase(sha256, accepted->sha256))
            return strf("rollback: register_serial %lld was already accepted with other contents",
                        static_cast<long long>(serial));
    }
    return {};
}

} // namespace brantock
