#pragma once

// The patch register: its document, how it is read, and the client that fetches it.

#include "core/register/news.h"
#include "core/support/result.h"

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
    std::map<std::string, PatchEntry> patches;
    std::optional<LauncherRelease> launcher;
    // "mirrors": further base URLs serving the same folders, tried in order when the
    // base URL fails; each ends in "/". Entries that are no safe http(s) URL are left out.
    std::vector<std::string> mirrors;
    // "news": what the window's news panel shows; items that cannot be shown are left out.
    std::vector<NewsItem> news;

    // A file named inside an entry: a bundle member or a delta.
    struct Place {
        const std::string* key; // the entry's
        const PatchEntry* entry;
        const BundleMember* member; // nullptr for a delta
        const DeltaRef* delta; // nullptr for a member
    };
    // Every bundle member and delta named `name`, in key order and, within an entry,
    // members before deltas as listed. Needs indexNames() after the last change of
    // `patches`; without it, finds nothing.
    std::vector<Place> placesOf(std::string_view name) const;
    // Builds the look-up of placesOf: once per document, so that asking for a member
    // costs a look-up, not a walk over every entry. PatchRegisterClient::install calls it.
    void indexNames();

private:
    // Positions in `patches`, valid while the map is not changed. A copied or moved
    // document starts without one (placesOf then walks the entries).
    struct NameIndex {
        NameIndex() = default;
        NameIndex(const NameIndex&) {}
        NameIndex& operator=(const NameIndex&) {
            places.clear();
            of = nullptr;
            return *this;
        }
        std::map<std::string, std::vector<Place>, std::less<>> places;
        const std::map<std::string, PatchEntry>* of = nullptr; // the map it points into
    };
    NameIndex index;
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
    // Trusts the build's register keys (registerKeys()). Its requests go through
    // `network` when given: the launcher's close ends them.
    explicit PatchRegisterClient(const http::Network* network = nullptr);
    ~PatchRegisterClient();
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

    const http::Network* net;
    std::unique_ptr<Trust> trust;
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
