#pragma once

// What a signed register must be besides signed: not older than the newest one this
// game folder accepted (rollback) and not past its own expiry (freeze).

#include "core/support/result.h"

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace brantock {

class GameFolder;

// The newest signed register accepted in this game folder.
struct AcceptedRegister {
    int64_t serial = 0;
    std::string sha256; // of the register's exact bytes
};

// "Data/accepted_register.json" in the game folder.
std::string acceptedRegisterFile(const GameFolder& folder);
// "Data/accepted_register.prev.json": a second copy of the record, written with it, so
// that one damaged file does not forget what this folder accepted.
std::string acceptedRegisterCopyFile(const GameFolder& folder);

// What the two files of the record hold.
struct AcceptedRecord {
    // The highest serial among the readable files; nullopt when none is readable.
    std::optional<AcceptedRegister> newest;
    // Both files are real files that hold `newest`: nothing to write again.
    bool bothCurrent = false;
    // Why a file that is there could not be read (junk, another type, a link, a
    // folder, a FIFO); empty when none is damaged. Such a file is never opened.
    std::string damage;
};
AcceptedRecord readAcceptedRecord(const GameFolder& folder);

// The record; nullopt when there is none yet or none of its files can be read
// (readAcceptedRecord says why).
std::optional<AcceptedRegister> loadAcceptedRegister(const GameFolder& folder);
// Replaces both files of the record, each in one step, whatever stood in their place
// (a link is replaced, never followed).
Status saveAcceptedRegister(const GameFolder& folder, const AcceptedRegister& accepted);

// "YYYY-MM-DDTHH:MM:SSZ" as seconds since 1970 (UTC); nullopt for any other text or
// an impossible date.
std::optional<std::time_t> parseUtcTime(std::string_view text);

// Whether a signed register with the given "register_serial", "expires" and bytes
// `sha256` may be used; the error says why not, for the log ("rollback: ...",
// "expired: ...").
Status checkFreshness(int64_t serial, const std::string& expires, const std::string& sha256,
                      const std::optional<AcceptedRegister>& accepted, std::time_t now);

} // namespace brantock
