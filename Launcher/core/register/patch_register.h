#pragma once

// The patch register: its document, how it is read, and the client that fetches it.

#include "core/register/news.h"
#include "core/register/patch_table.h"
#include "core/support/game_folder.h"
#include "core/support/result.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brantock {

namespace http {
class Network;
}

struct ServerMetadata {
    int64_t buildNumber = 0;
    std::string lastBuildTimestamp;
    int64_t dbcVersion = 0;
    std::string patchBuilderVersion;
};

struct LauncherAsset {
    std::string file;
    std::string checksum;
    double sizeMB = 0;
    std::string sha256;
};

struct LauncherRelease {
    std::string version;
    std::optional<LauncherAsset> windowsAsset;
    std::optional<LauncherAsset> linuxAsset;
    // The build for the platform this launcher was built for.
    std::optional<LauncherAsset> asset() const;
};

struct PatchRegister {
    std::string formatVersion;
    std::string lastUpdated;
    int64_t serial = 0;  // "register_serial": raised with every published register
    std::string expires; // "YYYY-MM-DDTHH:MM:SSZ"; empty: never
    ServerMetadata serverMetadata;
    PatchTable patches;
    std::optional<LauncherRelease> launcher;
    // "mirrors": further base URLs serving the same folders, tried in order when the
    // base URL fails; each ends in "/". Entries that are no safe http(s) URL are left out.
    std::vector<std::string> mirrors;
    // "news": what the window's news panel shows; items that cannot be shown are left out.
    std::vector<NewsItem> news;

    // A file named inside an entry: a bundle member or a delta.
    struct Place {
        std::string key;   // the entry's
        int64_t version;   // the entry's
        std::optional<BundleMember> member; // empty for a delta
        std::optional<DeltaRef> delta;      // empty for a member
    };
    // Every bundle member and delta named `name`, in key order and, within an entry,
    // members before deltas as listed.
    std::vector<Place> placesOf(std::string_view name) const;
};

// Whether `url` can serve as a mirror; the error says why not (not http or https,
// credentials, a host that is no host name or address, a query, control characters).
Status checkMirror(std::string_view url);

// The entries a launcher works with, key to decimal version. Source-client mode hides
// the legacy entries and every entry the retired extension's clean-up would delete
// again (a bundle when one of its members would be).
std::map<std::string, std::string> listedFiles(const PatchRegister& document, bool sourceClient);
bool isListed(const std::string& key, const PatchEntry& entry, bool sourceClient);

// A register document that could be read.
struct ParsedRegister {
    PatchRegister document;
    std::vector<std::string> unsafeWarnings; // what was left out (entries, mirrors, news items), and why
};
// The error says why the document is unreadable. `isProtected`, when given, names files
// no entry may write (the launcher's own); an entry that would is left out with a
// warning like an unsafe name.
Result<ParsedRegister> parseRegister(std::string_view body,
                                     const std::function<bool(std::string_view name)>& isProtected = nullptr);

// Why a register the server sent was not used.
enum class RegisterRefusal { Signature, Rollback, Expired, Unreadable };

// How a fetch ended: whether a server answered, and whether its register was refused.
struct FetchOutcome {
    bool reached = false;
    std::optional<RegisterRefusal> refused;
};

// The server's catalogue, fetched over HTTP. The last good document answers every
// question; a reader always sees one whole document.
class PatchRegisterClient {
public:
    // The register of one game folder, which keeps the record of the registers it
    // accepted and where the register's names are placed. Trusts the build's register
    // keys (registerKeys()). Its requests go through `network` when given: the
    // launcher's close ends them.
    explicit PatchRegisterClient(GameFolder folder, const http::Network* network = nullptr);
    ~PatchRegisterClient();
    const GameFolder& folder() const { return gameFolder; }
    // The network its requests go through; nullptr when none was given.
    const http::Network* network() const { return net; }

    // Fetches and parses the register; on failure the previous document stays. With
    // trusted keys the register must be signed by one of them, must not go back
    // behind the newest register this folder accepted and must not have expired.
    // A call while another fetch runs waits for that one and answers with its result.
    bool fetch();
    // How the last completed fetch ended; nothing reached before the first.
    FetchOutcome lastFetchOutcome() const;

    // The operator's public keys in minisign's text; none: signatures are not checked.
    // A key that cannot be read still counts as configured, so nothing unsigned passes.
    void setTrustedKeys(const std::vector<std::string>& keys);
    // Whether registers must be signed (keys are configured).
    bool signaturesChecked() const;

    // listedFiles of the current document in the current mode.
    std::map<std::string, std::string> allFiles() const;
    // One entry of allFiles(): the decimal version of `filename`; nullopt when it is no
    // entry (or a legacy entry in source-client mode).
    std::optional<std::string> versionOf(std::string_view filename) const;
    int64_t buildNumber() const;
    // The members of a bundle; nullopt when `filename` is no entry with members.
    std::optional<std::vector<BundleMember>> bundleFiles(std::string_view filename) const;
    std::optional<PatchEntry> patchInfo(std::string_view filename) const;
    std::string displayName(std::string_view filename) const;
    // The expected MD5 of an application binary that a bundle lists, lower case; empty when none.
    std::string memberChecksum(std::string_view name) const;
    // The SHA-256 the register gives for the file `name`: of the entry of that name, else
    // of a bundle member of that name; empty when none. Not checked for its form here.
    std::string expectedSha256(std::string_view name) const;

    // The current document as one snapshot (an empty one before the first fetch).
    std::shared_ptr<const PatchRegister> document() const;
    bool fetched() const;
    // Source-client mode: the register distributes "WowClient64.exe". Follows every
    // document put in place.
    bool sourceClientMode() const { return sourceClient.load(); }

    // Puts a parsed document in place as a successful fetch would.
    void install(PatchRegister document);

private:
    struct Trust;
    // One fetch from one place; the error (unreachable, and why) when another place
    // may do better.
    Result<FetchOutcome> fetchFrom(const std::string& url);
    // Signature, rollback and expiry: whether the document may be used; the error is
    // the whole log line.
    Status checkTrust(const std::string& registerURL, const std::string& body);

    // Logs the warnings of a document once, not again for every fetch of the same one.
    void logWarnings(const std::string& digest, const std::vector<std::string>& warnings);

    FetchOutcome fetchAll();

    const GameFolder gameFolder;
    const http::Network* net;
    std::unique_ptr<Trust> trust;
    std::atomic<bool> sourceClient{false};
    // One fetch at a time: the start-up's refresh and pending install both ask, and a
    // large register read twice at once costs twice the memory and time.
    mutable std::mutex flightMu;
    std::condition_variable flightDone;
    bool inFlight = false;
    uint64_t flights = 0; // fetches completed
    FetchOutcome lastOutcome;
    mutable std::mutex mu;
    std::shared_ptr<const PatchRegister> doc = std::make_shared<const PatchRegister>();
    bool fetchedFlag = false;
    bool modeLogged = false;
    std::string warnedDocument;           // SHA-256 of the last document whose warnings were logged
    std::string installedDigest;          // SHA-256 of the document in use
    std::vector<std::string> lastSkipped; // entries source-client mode leaves alone, as last logged
    // The validators of the response that gave the document in use, and where it came
    // from: the next fetch from there asks only whether it changed.
    std::string validatedURL, lastETag, lastModified;
};

// A decimal version as upper-case hexadecimal for display ("26" gives "1A");
// anything else is returned unchanged.
std::string hexVersion(std::string_view version);

} // namespace brantock
