#pragma once

// What a signed register must be besides signed: not older than the newest one this
// game folder accepted (rollback) and not past its own expiry (freeze).

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace brantock {

// The newest signed register accepted in this game folder.
struct AcceptedRegister {
    int64_t serial = 0;
    std::string sha256; // of the register's exact bytes
};

// "Data/accepted_register.json" in the application directory.
std::string acceptedRegisterFile();

// The record; nullopt when there is none yet. An unreadable record is reported in
// `error` and also answers nullopt.
std::optional<AcceptedRegister> loadAcceptedRegister(std::string* error = nullptr);
// Replaces the record in one step; false (and why in `error`) when it could not.
bool saveAcceptedRegister(const AcceptedRegister& accepted, std::string* error = nullptr);

// "YYYY-MM-DDTHH:MM:SSZ" as seconds since 1970 (UTC); nullopt for any other text or
// an impossible date.
std::optional<std::time_t> parseUtcTime(std::string_view text);

// Why a signed register with the given "register_serial", "expires" and bytes `sha256`
// may not be used, for the log ("rollback: ...", "expired: ..."); empty text when it may.
std::string freshnessProblem(int64_t serial, const std::string& expires, const std::string& sha256,
                             const std::optional<AcceptedRegister>& accepted, std::time_t now);

} // namespace brantock
