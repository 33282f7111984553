#include "core/register/patch_register.h"

#include "core/support/config.h"
#include "core/support/digest.h"
#include "core/game/game_layout.h"
#include "core/net/http.h"
#include "core/register/news_json.h"
#include "core/support/json_fields.h"
#include "core/support/logger.h"
#include "core/support/paths.h"
#include "core/register/register_trust.h"
#include "core/register/signature.h"
#include "core/support/text.h"
#include "platform/platform.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <ctime>

namespace brantock {

namespace jf = jsonfields;
using jf::json;

namespace {

constexpr size_t maxRegisterBytes = 64u << 20;
constexpr long fetchTimeoutSeconds = 30;
constexpr size_t maxSignatureBytes = 64u << 10;

LauncherAsset readAsset(const json& v, const std::string& where) {
    jf::requireObject(v, where);
    LauncherAsset a;
    jf::read(v, "file", a.file, where);
    jf::read(v, "checksum", a.checksum, where);
    jf::read(v, "sha256", a.sha256, where);
    jf::read(v, "size_mb", a.sizeMB, where);
    return a;
}

PatchEntry readEntry(const json& v, const std::string& where) {
    jf::requireObject(v, where);
    PatchEntry e;
    jf::read(v, "name", e.name, where);
    jf::read(v, "description", e.description, where);
    jf::read(v, "requires", e.prerequisites, where);
    jf::read(v, "required_for", e.requiredFor, where);
    jf::read(v, "build_source", e.buildSource, where);
    jf::read(v, "version", e.version, where);
    jf::read(v, "size_mb", e.sizeMB, where);
    jf::read(v, "checksum", e.checksum, where);
    jf::read(v, "sha256", e.sha256, where);
    jf::read(v, "last_modified", e.lastModified, where);
    if (const json* files = jf::member(v, "files")) {
        if (!files->is_array())
            throw jf::TypeError("cannot read " + std::string(files->type_name()) + " as list in " + where + ".files");
        for (const json& f : *files) {
            BundleMember k;
            if (!f.is_null()) {
                std::string w = where + ".files";
                jf::requireObject(f, w);
                jf::read(f, "name", k.name, w);
                jf::read(f, "checksum", k.checksum, w);
                jf::read(f, "sha256", k.sha256, w);
                jf::read(f, "size_mb", k.sizeMB, w);
            }
            e.files.push_back(std::move(k));
        }
    }
    return e;
}

// The entry's "deltas", of which only usable ones are kept: a list that names an unsafe
// file is dropped whole (the register is not what its operator meant), and so is one
// on an entry without its own file and SHA-256; a single delta that is malformed or not
// smaller than the file is left out. Never fails the register: deltas only save bytes.
void readDeltas(const json& v, const std::string& key, PatchEntry& e, std::vector<std::string>& warnings) {
    const json* list = v.is_object() ? jf::member(v, "deltas") : nullptr;
    if (!list)
        return;
    auto ignoreAll = [&](const std::string& why) {
        warnings.push_back(strf("Ignoring the deltas of %s: %s", key.c_str(), why.c_str()));
        e.deltas.clear();
    };
    if (!list->is_array())
        return ignoreAll("not a list");
    if (!e.files.empty() || !isSha256Text(e.sha256))
        return ignoreAll("the entry has no file of its own with a SHA-256 to check the result against");
    int64_t fullBytes = e.sizeMB > 0 ? static_cast<int64_t>(e.sizeMB * 1048576.0 + 0.5) : -1;
    for (const json& item : *list) {
        DeltaRef d;
        std::string where = "patches." + key + ".deltas";
        try {
            jf::requireObject(item, where);
            jf::read(item, "from_sha256", d.fromSha256, where);
            jf::read(item, "file", d.file, where);
            jf::read(item, "size", d.size, where);
            jf::read(item, "sha256", d.sha256, where);
        } catch (const std::exception& ex) {
            warnings.push_back(strf("Ignoring a delta of %s: %s", key.c_str(), ex.what()));
            continue;
        }
        if (!isSafeName(d.file))
            return ignoreAll(strf("the name \"%s\" could leave the game folder", d.file.c_str()));
        if (!isSha256Text(d.fromSha256) || !isSha256Text(d.sha256) || d.size <= 0) {
            warnings.push_back(strf("Ignoring the delta %s of %s: it needs \"from_sha256\", \"sha256\" and a "
                                    "\"size\" above 0",
                                    d.file.c_str(), key.c_str()));
            continue;
        }
        if (fullBytes >= 0 && d.size >= fullBytes) {
            warnings.push_back(
                strf("Ignoring the delta %s of %s: it is not smaller than the file", d.file.c_str(), key.c_str()));
            continue;
        }
        d.fromSha256 = toLower(d.fromSha256);
        d.sha256 = toLower(d.sha256);
        e.deltas.push_back(std::move(d));
    }
}

// Names that open one file on Windows ("Wow.exe", "WOW.EXE") are one name on every
// platform: the first of them in byte order keeps its entry, every other entry that
// uses one of them (as its key or as a bundle member) is left out.
void dropWindowsAliases(PatchTable& patches, std::vector<std::string>& warnings) {
    std::map<std::string, std::string> firstByMeaning;
    auto note = [&firstByMeaning](std::string_view name) {
        auto [it, fresh] = firstByMeaning.emplace(windowsMeaning(name), name);
        if (!fresh && name < it->second)
            it->second = name;
    };
    patches.forEachNamed([&](std::string_view key, const std::vector<std::string_view>& members) {
        note(key);
        for (std::string_view member : members)
            note(member);
    });
    patches.keepIfNamed([&](std::string_view key, const std::vector<std::string_view>& members) {
        std::string warning;
        auto check = [&](std::string_view name) {
            const std::string& first = firstByMeaning.at(windowsMeaning(name));
            if (warning.empty() && first != name)
                warning = strf("Ignoring register entry %.*s: the name \"%.*s\" names the same file on Windows as \"%s\"",
                               int(key.size()), key.data(), int(name.size()), name.data(), first.c_str());
        };
        check(key);
        for (std::string_view member : members)
            check(member);
        if (warning.empty())
            return true;
        warnings.push_back(std::move(warning));
        return false;
    });
}

// The entries of one "patches" object, each read as soon as the parser has completed
// it. What reading an entry found wrong waits here: the document's earlier parts, a
// later syntax error or a later entry of the same key decide whether it is reported.
struct PatchesRead {
    PatchTable::Builder entries;
    std::map<std::string, std::string> errors;                     // by key; the first key's is reported
    std::map<std::string, std::vector<std::string>> deltaWarnings; // by key, logged in key order
};

// Parser events into the document nlohmann's own parser would build, except that the
// members of every root-level "patches" object become PatchEntry records one by one:
// the tree of a whole large register never exists, only that of one entry at a time.
// The rest of the document (metadata, launcher, mirrors) is built as a tree, as before,
// with an empty object standing for each "patches" object.
class RegisterReader {
public:
    json root;
    std::map<std::string, PatchesRead> patchesByKey; // by the exact root-level key

    bool null() { return value(json(nullptr)); }
    bool boolean(bool v) { return value(json(v)); }
    bool number_integer(json::number_integer_t v) { return value(json(v)); }
    bool number_unsigned(json::number_unsigned_t v) { return value(json(v)); }
    bool number_float(json::number_float_t v, const json::string_t&) { return value(json(v)); }
    bool string(json::string_t& v) { return value(json(std::move(v))); }
    bool binary(json::binary_t& v) { return value(json(std::move(v))); }

    bool start_object(std::size_t) {
        if (state == State::Document && patchesNext) {
            patchesNext = false;
            main.put(json::object());
            patches = &(patchesByKey[patchesKey] = PatchesRead{});
            state = State::Patches;
            return true;
        }
        patchesNext = false;
        if (state == State::Patches)
            beginEntry();
        builder().open(json::object());
        return true;
    }
    bool start_array(std::size_t) {
        patchesNext = false;
        if (state == State::Patches)
            beginEntry();
        builder().open(json::array());
        return true;
    }
    bool key(json::string_t& k) {
        if (state == State::Patches) {
            entryKey = std::move(k);
            return true;
        }
        if (state == State::Document && main.stack.size() == 1 && equalsNoCase(k, "patches")) {
            patchesNext = true;
            patchesKey = k;
        }
        builder().element = &(*builder().stack.back())[std::move(k)];
        return true;
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    template <class Exception> bool parse_error(std::size_t, const std::string&, const Exception& ex) { throw ex; }

private:
    // nlohmann's own way of building a tree from events.
    struct Builder {
        json* target;
        std::vector<json*> stack;
        json* element = nullptr;
        json* put(json&& v) {
            if (stack.empty()) {
                *target = std::move(v);
                return target;
            }
            if (stack.back()->is_array()) {
                stack.back()->push_back(std::move(v));
                return &stack.back()->back();
            }
            *element = std::move(v);
            return element;
        }
        void open(json&& v) { stack.push_back(put(std::move(v))); }
    };
    enum class State { Document, Patches, Entry };

    Builder& builder() { return state == State::Entry ? entry : main; }

    bool value(json&& v) {
        patchesNext = false;
        if (state == State::Patches) {
            entryDoc = std::move(v);
            finishEntry();
            return true;
        }
        builder().put(std::move(v));
        return true;
    }
    void beginEntry() {
        state = State::Entry;
        entry.stack.clear();
    }
    bool close() {
        if (state == State::Patches) {
            state = State::Document;
            patches = nullptr;
            return true;
        }
        builder().stack.pop_back();
        if (state == State::Entry && entry.stack.empty()) {
            finishEntry();
            state = State::Patches;
        }
        return true;
    }
    void finishEntry() {
        json doc = std::move(entryDoc);
        entryDoc = json();
        patches->errors.erase(entryKey);
        patches->deltaWarnings.erase(entryKey);
        if (doc.is_null()) {
            patches->entries.put(entryKey, PatchEntry{});
            return;
        }
        try {
            PatchEntry e = readEntry(doc, "patches." + entryKey);
            std::vector<std::string> warnings;
            readDeltas(doc, entryKey, e, warnings);
            patches->entries.put(entryKey, e);
            if (!warnings.empty())
                patches->deltaWarnings[entryKey] = std::move(warnings);
        } catch (const std::exception& ex) {
            patches->entries.remove(entryKey);
            patches->errors[entryKey] = ex.what();
        }
    }

    State state = State::Document;
    Builder main{&root, {}};
    json entryDoc;
    Builder entry{&entryDoc, {}};
    bool patchesNext = false; // the next value is that of a root-level "patches" key
    std::string patchesKey, entryKey;
    PatchesRead* patches = nullptr;
};

} // namespace

std::optional<LauncherAsset> LauncherRelease::asset() const {
#ifdef _WIN32
    return windowsAsset;
#else
    return linuxAsset;
#endif
}

Result<ParsedRegister> parseRegister(std::string_view body,
                                     const std::function<bool(std::string_view name)>& isProtected) {
    ParsedRegister out;
    try {
        jf::checkNesting(body);
        RegisterReader reader;
        json::sax_parse(body.begin(), body.end(), &reader);
        const json& root = reader.root;
        jf::requireObject(root, "register");
        PatchRegister reg;
        jf::read(root, "format_version", reg.formatVersion, "register");
        jf::read(root, "last_updated", reg.lastUpdated, "register");
        jf::read(root, "register_serial", reg.serial, "register");
        jf::read(root, "expires", reg.expires, "register");
        if (const json* meta = jf::member(root, "server_metadata")) {
            jf::requireObject(*meta, "server_metadata");
            jf::read(*meta, "build_number", reg.serverMetadata.buildNumber, "server_metadata");
            jf::read(*meta, "last_build_timestamp", reg.serverMetadata.lastBuildTimestamp, "server_metadata");
            jf::read(*meta, "dbc_version", reg.serverMetadata.dbcVersion, "server_metadata");
            jf::read(*meta, "patch_builder_version", reg.serverMetadata.patchBuilderVersion, "server_metadata");
        }
        if (const json* patches = jf::member(root, "patches")) {
            jf::requireObject(*patches, "patches");
            std::string patchesKey; // which spelling of "patches" counts
            for (auto it = root.begin(); it != root.end(); ++it)
                if (&it.value() == patches)
                    patchesKey = it.key();
            PatchesRead& read = reader.patchesByKey.at(patchesKey);
            if (!read.errors.empty())
                throw jf::TypeError(read.errors.begin()->second);
            for (auto& [key, warnings] : read.deltaWarnings)
                for (auto& warning : warnings)
                    out.unsafeWarnings.push_back(std::move(warning));
            reg.patches = std::move(read.entries).finish();
        }
        if (const json* launcher = jf::member(root, "launcher")) {
            jf::requireObject(*launcher, "launcher");
            LauncherRelease rel;
            jf::read(*launcher, "version", rel.version, "launcher");
            if (const json* w = jf::member(*launcher, "windows"))
                rel.windowsAsset = readAsset(*w, "launcher.windows");
            if (const json* l = jf::member(*launcher, "linux"))
                rel.linuxAsset = readAsset(*l, "launcher.linux");
            reg.launcher = std::move(rel);
        }
        // An unusable mirror list costs the fallback, not the register.
        if (const json* mirrors = jf::member(root, "mirrors")) {
            if (!mirrors->is_array()) {
                out.unsafeWarnings.push_back("Ignoring mirrors: not a list of URLs");
            } else {
                for (const json& m : *mirrors) {
                    std::string url = m.is_string() ? m.get<std::string>() : m.dump();
                    Status usable = m.is_string() ? checkMirror(url) : Error{"not a text"};
                    if (!usable) {
                        out.unsafeWarnings.push_back(
                            strf("Ignoring mirror %s: %s", url.c_str(), usable.error().c_str()));
                        continue;
                    }
                    if (url.back() != '/')
                        url += '/';
                    if (std::find(reg.mirrors.begin(), reg.mirrors.end(), url) == reg.mirrors.end())
                        reg.mirrors.push_back(std::move(url));
                }
            }
        }
        // News are for the player's eyes only: a bad item costs that item.
        if (const json* news = jf::member(root, "news"))
            reg.news = readNews(*news, out.unsafeWarnings);
        // A name that could leave the game folder never reaches the disk: the whole
        // entry is left out, so nothing of it is shown, downloaded or recorded.
        reg.patches.keepIfNamed([&](std::string_view key, const std::vector<std::string_view>& members) {
            std::optional<std::string_view> bad;
            if (!isSafeName(key))
                bad = key;
            for (std::string_view member : members)
                if (!bad && !isSafeName(member))
                    bad = member;
            if (bad)
                out.unsafeWarnings.push_back(strf("Ignoring register entry %.*s: the name \"%.*s\" could leave the game folder",
                                                  int(key.size()), key.data(), int(bad->size()), bad->data()));
            return !bad;
        });
        dropWindowsAliases(reg.patches, out.unsafeWarnings);
        // Only the self-update replaces the launcher; no entry writes its files.
        if (isProtected) {
            reg.patches.keepIfNamed([&](std::string_view key, const std::vector<std::string_view>& members) {
                std::optional<std::string_view> own;
                if (isProtected(key))
                    own = key;
                for (std::string_view member : members)
                    if (!own && isProtected(member))
                        own = member;
                if (own)
                    out.unsafeWarnings.push_back(strf("Ignoring register entry %.*s: \"%.*s\" is one of the launcher's own files",
                                                      int(key.size()), key.data(), int(own->size()), own->data()));
                return !own;
            });
        }
        out.document = std::move(reg);
    } catch (const std::exception& e) {
        return Error{e.what()};
    }
    return out;
}

namespace {

FetchOutcome refusedFor(RegisterRefusal why) {
    return {true, why};
}

// checkFreshness names its reason first ("rollback: ...", "expired: ...").
RegisterRefusal freshnessRefusal(const std::string& error) {
    return error.rfind("rollback", 0) == 0 ? RegisterRefusal::Rollback : RegisterRefusal::Expired;
}

} // namespace

struct PatchRegisterClient::Trust {
    std::mutex mu; // guards the keys, and makes the rollback check and its record one step
    std::atomic<bool> configured{false};
    std::vector<PublicKey> keys;
    std::string keyError; // why a configured key could not be read
    bool uncheckedLogged = false;
    std::string damageLogged; // the record's damage as last logged: said once, not with every register
};

PatchRegisterClient::PatchRegisterClient(GameFolder folder, const http::Network* network)
    : gameFolder(std::move(folder)), net(network), trust(std::make_unique<Trust>()) {
    setTrustedKeys(registerKeys());
}

PatchRegisterClient::~PatchRegisterClient() = default;

void PatchRegisterClient::setTrustedKeys(const std::vector<std::string>& keys) {
    std::lock_guard lock(trust->mu);
    trust->configured = !keys.empty();
    trust->keys.clear();
    trust->keyError.clear();
    for (const std::string& text : keys) {
        if (auto key = parsePublicKey(text))
            trust->keys.push_back(*key);
        else if (trust->keyError.empty())
            trust->keyError = "a configured key cannot be read: " + key.error();
    }
}

bool PatchRegisterClient::signaturesChecked() const {
    return trust->configured.load();
}

Status PatchRegisterClient::checkTrust(const std::string& registerURL, const std::string& body) {
    std::vector<PublicKey> keys;
    std::string keyError;
    {
        // Copied, so that nobody waits on this lock while the signature is fetched.
        std::lock_guard lock(trust->mu);
        if (!trust->configured) {
            if (!trust->uncheckedLogged) {
                trust->uncheckedLogged = true;
                logInfo("Patch register signatures are not checked (no key configured)");
            }
            return {};
        }
        keys = trust->keys;
        keyError = trust->keyError;
    }
    auto failed = [](const std::string& why) { return Error{"Patch register signature check failed: " + why}; };
    if (keys.empty())
        return failed(keyError);
    const std::string sigURL = registerURL + ".minisig";
    http::Options sigOptions;
    sigOptions.network = net;
    sigOptions.timeoutSeconds = fetchTimeoutSeconds;
    http::Body sig = http::getAll(sigURL, sigOptions, maxSignatureBytes);
    if (!sig.result.responded)
        return failed("cannot fetch patch_register.json.minisig: " + sig.result.error);
    if (sig.tooLarge)
        return failed(strf("patch_register.json.minisig is larger than %zu KiB", maxSignatureBytes >> 10));
    if (!sig.result.ok())
        return failed("cannot fetch patch_register.json.minisig: " + sig.result.error);
    if (sig.result.response.status != 200)
        return failed("cannot fetch patch_register.json.minisig: HTTP " + sig.result.response.statusLine);
    if (auto check = verifySignature(body, sig.body, keys); !check)
        return failed(check.error());
    return {};
}

bool PatchRegisterClient::fetch() {
    std::unique_lock lock(flightMu);
    if (inFlight) {
        const uint64_t running = flights;
        flightDone.wait(lock, [&] { return flights != running; });
        return lastOutcome.reached && !lastOutcome.refused;
    }
    inFlight = true;
    lock.unlock();
    const FetchOutcome outcome = fetchAll();
    lock.lock();
    inFlight = false;
    lastOutcome = outcome;
    ++flights;
    flightDone.notify_all();
    return outcome.reached && !outcome.refused;
}

FetchOutcome PatchRegisterClient::lastFetchOutcome() const {
    std::lock_guard lock(flightMu);
    return lastOutcome;
}

FetchOutcome PatchRegisterClient::fetchAll() {
    std::vector<std::string> places{patchRegisterURL()};
    for (const std::string& mirror : document()->mirrors)
        places.push_back(mirror + "patch_register.json");
    std::string failure;
    for (size_t i = 0; i < places.size(); ++i) {
        if (i > 0)
            logWarning(strf("Fetching the patch register from mirror %s after: %s", http::hostOf(places[i]).c_str(),
                            failure.c_str()));
        Result<FetchOutcome> end = fetchFrom(places[i]);
        if (end)
            return *end;
        failure = end.error();
    }
    return {};
}

Result<FetchOutcome> PatchRegisterClient::fetchFrom(const std::string& url) {
    // Only what changed is sent: a server that knows the validators answers 304 with no
    // body, and a compressed register costs a fraction of its size.
    http::Options options;
    options.network = net;
    options.timeoutSeconds = fetchTimeoutSeconds;
    options.acceptEncoding = true;
    {
        std::lock_guard lock(mu);
        if (fetchedFlag && url == validatedURL) {
            if (!lastETag.empty())
                options.headers.push_back("If-None-Match: " + lastETag);
            if (!lastModified.empty())
                options.headers.push_back("If-Modified-Since: " + lastModified);
        }
    }
    http::Body got = http::getAll(url, options, maxRegisterBytes);
    if (!got.result.responded) {
        logError("Failed to fetch patch register: " + got.result.error);
        return Error{got.result.error};
    }
    if (got.tooLarge) {
        logError(strf("Failed to read patch register: the register is larger than %zu MiB", maxRegisterBytes >> 20));
        return refusedFor(RegisterRefusal::Unreadable);
    }
    if (!got.result.ok()) {
        logError("Failed to read patch register: " + got.result.error);
        return Error{got.result.error};
    }
    const http::Response& response = got.result.response;
    std::shared_ptr<const PatchRegister> current;
    std::string digest;
    if (response.status == 304) {
        std::lock_guard lock(mu);
        if (fetchedFlag && url == validatedURL) {
            current = doc;
            digest = installedDigest;
        }
    }
    if (!current && response.status != 200) {
        logError("Failed to fetch patch register: HTTP " + response.statusLine);
        return Error{"HTTP " + response.statusLine};
    }
    auto remember = [&] {
        std::lock_guard lock(mu);
        validatedURL = url;
        lastETag = response.etag;
        lastModified = response.lastModified;
    };
    // The same bytes as the document in use: nothing to read again. A register watch
    // of a large register then costs one hash every 20 seconds, not a parse.
    if (!current) {
        digest = sha256Hex(got.body);
        std::lock_guard lock(mu);
        if (fetchedFlag && digest == installedDigest)
            current = doc;
    }
    const bool checked = signaturesChecked();
    if (current) {
        // Already verified; only time can have made it unusable since.
        if (checked) {
            Status fresh = checkFreshness(current->serial, current->expires, digest, std::nullopt, std::time(nullptr));
            if (!fresh) {
                logError("Patch register refused: " + fresh.error());
                return refusedFor(freshnessRefusal(fresh.error()));
            }
        }
        if (response.status == 200)
            remember();
        return FetchOutcome{true, std::nullopt};
    }
    // The signature covers the exact bytes, so it is checked before anything reads them.
    if (Status trusted = checkTrust(url, got.body); !trusted) {
        logError(trusted.error());
        return refusedFor(RegisterRefusal::Signature);
    }
    LauncherOwnFiles own(gameFolder.path());
    Result<ParsedRegister> parsed =
        parseRegister(got.body, [&own](std::string_view name) { return own.covers(name); });
    std::string().swap(got.body);
    platform::releaseFreeMemory();
    if (!parsed) {
        logError("Failed to parse patch register: " + parsed.error());
        return refusedFor(RegisterRefusal::Unreadable);
    }
    if (checked) {
        std::lock_guard lock(trust->mu);
        AcceptedRecord record = readAcceptedRecord(gameFolder);
        if (!record.damage.empty() && record.damage != trust->damageLogged)
            logWarning("Cannot read the accepted register's record: " + record.damage);
        trust->damageLogged = record.damage;
        const auto& accepted = record.newest;
        Status fresh =
            checkFreshness(parsed->document.serial, parsed->document.expires, digest, accepted, std::time(nullptr));
        if (!fresh) {
            logError("Patch register refused: " + fresh.error());
            return refusedFor(freshnessRefusal(fresh.error()));
        }
        if (!record.bothCurrent || accepted->serial != parsed->document.serial || accepted->sha256 != digest) {
            if (Status saved = saveAcceptedRegister(gameFolder, {parsed->document.serial, digest}); !saved)
                logWarning("Cannot record the accepted register: " + saved.error());
        }
    }
    logWarnings(digest, parsed->unsafeWarnings);
    install(std::move(parsed->document));
    {
        std::lock_guard lock(mu);
        installedDigest = digest;
    }
    remember();
    platform::releaseFreeMemory();
    return FetchOutcome{true, std::nullopt};
}

Status checkMirror(std::string_view url) {
    for (unsigned char c : url)
        if (c < 0x21 || c == 0x7f)
            return Error{"it holds blanks or control characters"};
    std::string lower = toLower(url.substr(0, 8));
    size_t rest;
    if (lower.rfind("http://", 0) == 0)
        rest = 7;
    else if (lower.rfind("https://", 0) == 0)
        rest = 8;
    else
        return Error{"only http and https URLs can be mirrors"};
    std::string_view tail = url.substr(rest);
    size_t slash = tail.find('/');
    std::string_view authority = tail.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? std::string_view() : tail.substr(slash);
    if (authority.find('@') != std::string_view::npos)
        return Error{"a mirror URL cannot carry a user name or password"};
    if (path.find_first_of("?#\\") != std::string_view::npos)
        return Error{"a mirror URL cannot carry a query or a fragment"};
    std::string_view host = authority, port;
    if (!authority.empty() && authority.front() == '[') {
        size_t close = authority.find(']');
        if (close == std::string_view::npos)
            return Error{"its host is not a host name or address"};
        for (char c : authority.substr(1, close - 1))
            if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.')
                return Error{"its host is not a host name or address"};
        host = authority.substr(0, close + 1);
        port = authority.substr(close + 1);
    } else if (size_t colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon);
    }
    bool plainHost = !host.empty() && host.front() != '.' && host.front() != '-' && host.size() <= 253;
    if (plainHost && host.front() != '[')
        for (char c : host)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.')
                plainHost = false;
    if (!plainHost)
        return Error{"its host is not a host name or address"};
    if (!port.empty()) {
        bool digits = port.size() >= 2 && port.size() <= 6;
        for (char c : port.substr(1))
            digits = digits && std::isdigit(static_cast<unsigned char>(c));
        if (!digits)
            return Error{"its port is not a number"};
    }
    for (size_t at = 0; at < path.size();) {
        size_t next = path.find('/', at + 1);
        std::string_view segment =
            path.substr(at + 1, next == std::string_view::npos ? std::string_view::npos : next - at - 1);
        if (segment == "..")
            return Error{"its path leaves the server's folder"};
        if (next == std::string_view::npos)
            break;
        at = next;
    }
    return {};
}

void PatchRegisterClient::logWarnings(const std::string& digest, const std::vector<std::string>& warnings) {
    constexpr size_t maxWarnings = 20;
    {
        std::lock_guard lock(mu);
        if (warnings.empty() || digest == warnedDocument)
            return;
        warnedDocument = digest;
    }
    for (size_t i = 0; i < warnings.size() && i < maxWarnings; ++i)
        logWarning(warnings[i]);
    if (warnings.size() > maxWarnings)
        logWarning(strf("... and %zu more register entries ignored", warnings.size() - maxWarnings));
}

std::vector<PatchRegister::Place> PatchRegister::placesOf(std::string_view name) const {
    std::vector<Place> found;
    for (const PatchTable::Named& n : patches.named(name)) {
        auto [key, entry] = patches.entryAt(n.entry);
        Place place{std::move(key), entry.version, std::nullopt, std::nullopt};
        if (n.member)
            place.member = std::move(entry.files.at(n.ordinal));
        else
            place.delta = std::move(entry.deltas.at(n.ordinal - entry.files.size()));
        found.push_back(std::move(place));
    }
    return found;
}

void PatchRegisterClient::install(PatchRegister document) {
    bool source = document.patches.count("WowClient64") > 0;
    std::shared_ptr<const PatchRegister> next = std::make_shared<const PatchRegister>(std::move(document));
    std::lock_guard lock(mu);
    doc = std::move(next);
    fetchedFlag = true;
    installedDigest.clear(); // fetch() sets it and the validators for what it installed
    validatedURL.clear();
    bool previous = sourceClient.exchange(source);
    if (previous != source || !modeLogged) {
        modeLogged = true;
        logInfo("Client: " + gameExecutable(source));
    }
    if (!source || doc.get() == nullptr)
        return;
    // Said once per document: these entries are left alone, not fetched again and again.
    std::vector<std::string> skipped;
    for (const auto& [key, entry] : doc->patches)
        if (!legacyEntry(key) && !isListed(key, entry, true))
            skipped.push_back(key);
    if (!skipped.empty() && skipped != lastSkipped) {
        constexpr size_t shown = 20;
        std::vector<std::string> names(skipped.begin(), skipped.begin() + std::min(skipped.size(), shown));
        std::string more = skipped.size() > shown ? strf(" and %zu more", skipped.size() - shown) : "";
        logInfo("Not downloading " + listText(names) + more +
                ": the 64-bit client does not use the retired Kazrune extension");
    }
    lastSkipped = std::move(skipped);
}

std::shared_ptr<const PatchRegister> PatchRegisterClient::document() const {
    std::lock_guard lock(mu);
    return doc;
}

bool PatchRegisterClient::fetched() const {
    std::lock_guard lock(mu);
    return fetchedFlag;
}

bool isListed(const std::string& key, const PatchEntry& entry, bool sourceClient) {
    if (!sourceClient)
        return true;
    if (legacyEntry(key) || removedBySourceClientCleanup(key))
        return false;
    for (const auto& member : entry.files)
        if (removedBySourceClientCleanup(member.name))
            return false;
    return true;
}

std::map<std::string, std::string> listedFiles(const PatchRegister& document, bool sourceClient) {
    std::map<std::string, std::string> files;
    for (const auto& [key, entry] : document.patches)
        if (isListed(key, entry, sourceClient))
            files.emplace_hint(files.end(), key, std::to_string(entry.version));
    return files;
}

std::map<std::string, std::string> PatchRegisterClient::allFiles() const {
    return listedFiles(*document(), sourceClientMode());
}

std::optional<std::string> PatchRegisterClient::versionOf(std::string_view filename) const {
    auto reg = document();
    auto it = reg->patches.find(std::string(filename));
    if (it == reg->patches.end() || !isListed(it->first, it->second, sourceClientMode()))
        return std::nullopt;
    return std::to_string(it->second.version);
}

int64_t PatchRegisterClient::buildNumber() const {
    return document()->serverMetadata.buildNumber;
}

std::optional<std::vector<BundleMember>> PatchRegisterClient::bundleFiles(std::string_view filename) const {
    auto reg = document();
    auto it = reg->patches.find(std::string(filename));
    if (it == reg->patches.end() || it->second.files.empty())
        return std::nullopt;
    return it->second.files;
}

std::optional<PatchEntry> PatchRegisterClient::patchInfo(std::string_view filename) const {
    auto reg = document();
    auto it = reg->patches.find(std::string(filename));
    if (it == reg->patches.end())
        return std::nullopt;
    return it->second;
}

std::string PatchRegisterClient::displayName(std::string_view filename) const {
    auto reg = document();
    auto it = reg->patches.find(std::string(filename));
    if (it == reg->patches.end() || it->second.name.empty())
        return std::string(filename);
    return it->second.name;
}

std::string PatchRegisterClient::expectedSha256(std::string_view name) const {
    auto reg = document();
    if (auto it = reg->patches.find(std::string(name)); it != reg->patches.end() && !it->second.sha256.empty())
        return it->second.sha256;
    for (const auto& place : reg->placesOf(name))
        if (place.member && !place.member->sha256.empty())
            return place.member->sha256;
    return "";
}

std::string PatchRegisterClient::memberChecksum(std::string_view name) const {
    if (!isAppBinary(name))
        return "";
    auto reg = document();
    for (const auto& place : reg->placesOf(name))
        if (place.member)
            return toLower(place.member->checksum);
    return "";
}

std::string hexVersion(std::string_view version) {
    std::string_view digits = version;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
        return std::string(version);
    // Values beyond the 64-bit signed range are not integers the register can hold.
    if (value > uint64_t(INT64_MAX) || (negative && value != 0))
        return std::string(version);
    return strf("%llX", static_cast<unsigned long long>(value));
}

} // namespace brantock
