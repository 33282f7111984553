/*
 * Builds the register as one JSON document from a scan of the server folder, an optional input
 * file, optional news and the register written before. buildRegister drives the run: readers and
 * checks collect problems in one shared Outcome, and a problem ends the run before the register is
 * written. The earlier register is read before entries are made, because it supplies their
 * versions and the serial. With a history folder, contents are kept by SHA-256 and deltas are made
 * while the entries are built. The history index is written after the register, and unused
 * contents and deltas are deleted last.
 */
#include "register_builder.h"

#include "delta_maker.h"

#include "core/files/checksum.h"
#include "core/support/config.h"
#include "core/support/digest.h"
#include "core/game/game_layout.h"
#include "core/net/http.h"
#include "core/register/news_json.h"
#include "core/support/json_fields.h"
#include "core/register/patch_register.h"
#include "core/support/paths.h"
#include "core/register/register_trust.h"
#include "core/support/text.h"
#include "platform/platform.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <system_error>

namespace fs = std::filesystem;

namespace brantock::registerbuilder {

namespace jf = jsonfields;
using jf::json;

namespace {

// The trailing slash is part of each value: scanFolders compares it with the result of fetchFolder
// and puts it straight before a file name.
constexpr const char* patchFolders[] = {"MPQ/", "EXE/", "EXE64/", "KZR/"};
constexpr const char* launcherFolder = "LAUNCHER/";
// The limit of 64 MiB holds for each document read whole here: the news, the input file, the
// history index and the earlier register.
constexpr size_t maxDocumentBytes = 64u << 20;

// The file's name is the key of the map that holds this; folder + name is its path below the
// server folder.
struct ScannedFile {
    std::string folder; // "MPQ/" and so on
    uint64_t bytes = 0;
    std::string md5;
    std::string sha256;
};

// What the input file says about one name. `bundle` records that a "files" member was present, not
// that it lists something, so that checkMeta can refuse a bundle with an empty list.
struct MetaEntry {
    std::string name, description, buildSource;
    std::vector<std::string> requiresNames, requiredFor, files;
    bool bundle = false;
};

struct MetaAsset {
    std::string platform; // "windows" or "linux"
    std::string file;
};

// The defaults are what a run without an input file uses. dbcVersion is optional so that a given 0
// can be told from no value at all.
struct Meta {
    std::string formatVersion = "2.0";
    int64_t buildNumber = 0;
    std::optional<int64_t> dbcVersion;
    std::string lastBuildTimestamp;
    std::map<std::string, MetaEntry> patches;
    bool hasLauncher = false;
    std::string launcherVersion;
    std::vector<MetaAsset> assets;
};

// Units of 1024 * 1024 bytes: 1572864 bytes give 1.5.
double megabytes(uint64_t bytes) {
    return double(bytes) / 1048576.0;
}

// The server folder the launcher fetches `name` from, as "MPQ/", "EXE/" and so on.
std::string fetchFolder(const std::string& name) {
    // Cuts the length of baseURL() off the front, so this holds only while downloadBaseURL(name)
    // starts with baseURL().
    return downloadBaseURL(name).substr(baseURL().size());
}

// Uses the JSON writer as the judge: in its default mode dump() throws on bytes that are not
// UTF-8. A name that passes here can't make the final dump of the register fail.
bool validUtf8(const std::string& text) {
    try {
        (void)json(text).dump();
        return true;
    } catch (const json::exception&) {
        return false;
    }
}

// For messages only: quotes inside the text are not escaped.
std::string inQuotes(const std::string& text) {
    return "\"" + text + "\"";
}

const char* unsafeReason = "the launcher refuses names that are empty, absolute, hold \":\", a \"..\" segment, a "
                           "control character, a Windows device name, a part that ends in a dot or a blank, or a "
                           "part shaped like a short 8.3 name (\"PATCH~1.MPQ\")";

// Every regular file below the patch folders, keyed by its register name.
std::map<std::string, ScannedFile> scanFolders(const std::string& serverDir, Outcome& out) {
    // Keys are relative to their patch folder: "MPQ/sub/x.MPQ" becomes "sub/x.MPQ". Two folders
    // can't claim one key, because the fetchFolder test below accepts a name from a single folder.
    std::map<std::string, ScannedFile> files;
    for (const char* folder : patchFolders) {
        fs::path root = platform::toPath(joinPath(serverDir, folder));
        std::error_code ec;
        // A server need not have every patch folder; a missing one just adds no files.
        if (!fs::is_directory(root, ec))
            continue;
        // Errors go to `ec` instead of being thrown. One met here or in increment() ends the loop
        // and is reported after it.
        fs::recursive_directory_iterator it(root, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            std::error_code fileEc;
            if (!it->is_regular_file(fileEc))
                continue;
            std::string name = platform::fromPath(it->path().lexically_relative(root));
#ifdef _WIN32
            // Register names use "/" on every platform. This has to come before the checks, or the
            // backslash test below would refuse each file in a sub-folder.
            name = slashes(name);
#endif
            std::string shown = folder + name;
            // The checks go from the name itself to its place, and the first that fails ends the
            // file's turn. Hashing comes last, so no time is spent on a file that is refused
            // anyway.
            if (!validUtf8(name)) {
                out.problems.push_back(strf("%s: the name is not UTF-8 text; rename the file", shown.c_str()));
                continue;
            }
            if (!isSafeName(name)) {
                out.problems.push_back(strf("%s: %s; rename the file", shown.c_str(), unsafeReason));
                continue;
            }
            if (name.find('\\') != std::string::npos) {
                out.problems.push_back(strf("%s: the launcher reads \"\\\" in a name as a folder separator and "
                                            "would not find this file; rename it",
                                            shown.c_str()));
                continue;
            }
            std::string want = fetchFolder(name);
            if (want != folder) {
                out.problems.push_back(strf("%s: the launcher fetches %s from %s; move the file to %s%s", shown.c_str(),
                                            inQuotes(name).c_str(), want.c_str(), want.c_str(), name.c_str()));
                continue;
            }
            auto digests = fileDigests(platform::fromPath(it->path()), true);
            uint64_t bytes = it->file_size(fileEc);
            // Either failure refuses the file; when both fail, the message is the one from
            // hashing.
            if (!digests || fileEc) {
                out.problems.push_back(strf("%s: cannot read the file: %s", shown.c_str(),
                                            digests ? fileEc.message().c_str() : digests.error().c_str()));
                continue;
            }
            files[name] = ScannedFile{folder, bytes, digests->md5, digests->sha256};
        }
        // A listing that broke off has to be a problem: the files not reached would otherwise be
        // missing from the register and reported as dropped.
        if (ec)
            out.problems.push_back(strf("%s: cannot list the folder: %s", folder, ec.message().c_str()));
    }
    return files;
}

// The news file's items as the register writes them; nullopt (with the problems) when
// an item is one the launcher would leave out. The launcher shows every item it can
// read, so a mistake is better refused here, where it is typed.
std::optional<json> readNewsFile(const std::string& path, Outcome& out) {
    std::string error;
    auto text = platform::readWholeFile(path, maxDocumentBytes, &error);
    if (!text) {
        out.problems.push_back(strf("--news %s: cannot read it: %s", path.c_str(), error.c_str()));
        return std::nullopt;
    }
    json list;
    try {
        list = jf::parseDocument(*text);
    } catch (const std::exception& e) {
        out.problems.push_back(strf("--news %s: not JSON: %s", path.c_str(), e.what()));
        return std::nullopt;
    }
    if (!list.is_array()) {
        out.problems.push_back(strf("--news %s: not a list of news items", path.c_str()));
        return std::nullopt;
    }
    // Too many items are refused, but the loop still runs, so one run reports the faulty items as
    // well.
    if (list.size() > maxNewsItems)
        out.problems.push_back(strf("--news %s: %zu items; the launcher shows at most %zu", path.c_str(), list.size(),
                                    maxNewsItems));
    json items = json::array();
    for (size_t i = 0; i < list.size(); ++i) {
        // Items are numbered from 1 in the messages: the first item of the list is "item 1".
        Result<NewsItem> item = readNewsItem(list[i]);
        if (!item)
            out.problems.push_back(strf("--news %s: item %zu: %s", path.c_str(), i + 1, item.error().c_str()));
        else
            items.push_back(newsJson(*item));
    }
    // This looks at the whole Outcome, so a problem from an earlier step, such as a refused
    // mirror, gives nullopt too. The caller stops in either case.
    if (!out.problems.empty())
        return std::nullopt;
    return items;
}

// An empty path is no error and gives the default Meta. Nullopt comes only together with a problem
// in `out`.
std::optional<Meta> readMeta(const std::string& path, Outcome& out) {
    Meta meta;
    if (path.empty())
        return meta;
    std::string error;
    auto text = platform::readWholeFile(path, maxDocumentBytes, &error);
    if (!text) {
        out.problems.push_back(strf("%s: cannot read the input file: %s", path.c_str(), error.c_str()));
        return std::nullopt;
    }
    // A single try covers the whole document: the first value that throws ends the reading, and no
    // half-filled Meta gets out.
    try {
        json root = jf::parseDocument(*text);
        jf::requireObject(root, "input");
        jf::read(root, "format_version", meta.formatVersion, "input");
        jf::read(root, "build_number", meta.buildNumber, "input");
        int64_t dbc = 0;
        // Asked for separately, because a plain read into `dbc` would leave 0 for a missing member
        // and the register would then show a value nobody gave.
        if (jf::member(root, "dbc_version")) {
            jf::read(root, "dbc_version", dbc, "input");
            meta.dbcVersion = dbc;
        }
        jf::read(root, "last_build_timestamp", meta.lastBuildTimestamp, "input");
        if (const json* patches = jf::member(root, "patches")) {
            jf::requireObject(*patches, "input.patches");
            for (auto it = patches->begin(); it != patches->end(); ++it) {
                std::string where = "input.patches." + it.key();
                MetaEntry e;
                // A null value is accepted as an entry without details: it leaves an empty
                // MetaEntry that is no bundle.
                if (!it.value().is_null()) {
                    jf::requireObject(it.value(), where);
                    jf::read(it.value(), "name", e.name, where);
                    jf::read(it.value(), "description", e.description, where);
                    jf::read(it.value(), "build_source", e.buildSource, where);
                    jf::read(it.value(), "requires", e.requiresNames, where);
                    jf::read(it.value(), "required_for", e.requiredFor, where);
                    e.bundle = jf::member(it.value(), "files") != nullptr;
                    jf::read(it.value(), "files", e.files, where);
                }
                meta.patches[it.key()] = std::move(e);
            }
        }
        if (const json* launcher = jf::member(root, "launcher")) {
            jf::requireObject(*launcher, "input.launcher");
            meta.hasLauncher = true;
            jf::read(*launcher, "version", meta.launcherVersion, "input.launcher");
            for (const char* platform : {"windows", "linux"}) {
                MetaAsset a{platform, ""};
                // A platform the input does not name gets no asset, and so no member in the
                // release. One named with an empty file is kept and refused later by
                // launcherRelease.
                if (jf::member(*launcher, platform)) {
                    jf::read(*launcher, platform, a.file, "input.launcher");
                    meta.assets.push_back(a);
                }
            }
        }
    } catch (const std::exception& e) {
        out.problems.push_back(strf("%s: cannot read the input file: %s", path.c_str(), e.what()));
        return std::nullopt;
    }
    return meta;
}

// Bundles reference scanned files; every name must be one the launcher accepts.
void checkMeta(const Meta& meta, const std::map<std::string, ScannedFile>& files, Outcome& out) {
    // An entry without "files" only describes a scanned file. If that file is missing this is just
    // a note: buildRegister makes entries from the scan, so the description is simply never used.
    for (const auto& [key, e] : meta.patches) {
        if (!e.bundle) {
            if (!files.count(key))
                out.notes.push_back(
                    strf("input: %s names no file in the server folders; left out", inQuotes(key).c_str()));
            continue;
        }
        // A bundle and a file share one set of names in the register, so equal names would make
        // one entry overwrite the other.
        if (!isSafeName(key) || !validUtf8(key))
            out.problems.push_back(strf("input: bundle %s: %s; rename it", inQuotes(key).c_str(), unsafeReason));
        else if (auto f = files.find(key); f != files.end())
            out.problems.push_back(strf("input: bundle %s has the name of the file %s%s; rename the bundle",
                                        inQuotes(key).c_str(), f->second.folder.c_str(), key.c_str()));
        if (e.files.empty())
            out.problems.push_back(strf("input: bundle %s lists no files", inQuotes(key).c_str()));
        // The duplicate test comes first because a member listed twice would be written twice and
        // have its size counted twice. A third listing is reported as a duplicate again, not
        // checked anew.
        std::set<std::string> seen;
        for (const auto& member : e.files) {
            if (!seen.insert(member).second) {
                out.problems.push_back(
                    strf("input: bundle %s lists %s twice", inQuotes(key).c_str(), inQuotes(member).c_str()));
            } else if (!isSafeName(member) || !validUtf8(member)) {
                out.problems.push_back(strf("input: bundle %s lists %s: %s", inQuotes(key).c_str(),
                                            inQuotes(member).c_str(), unsafeReason));
            } else if (!files.count(member)) {
                std::string folder = fetchFolder(member);
                out.problems.push_back(strf("input: bundle %s lists %s, which is not in %s (where the launcher "
                                            "fetches it from): put the file at %s%s",
                                            inQuotes(key).c_str(), inQuotes(member).c_str(), folder.c_str(),
                                            folder.c_str(), member.c_str()));
            }
        }
    }
    if (meta.hasLauncher && meta.launcherVersion.empty())
        out.problems.push_back("input: \"launcher\" needs a \"version\"");
}

// Names that open one file on Windows ("patch-a.mpq" beside "patch-A.MPQ"): the
// launcher would keep only the first of them in byte order, on every platform.
void checkWindowsAliases(const Meta& meta, const std::map<std::string, ScannedFile>& files, Outcome& out) {
    std::map<std::string, std::string> shown; // every name that becomes an entry or a member, as the operator sees it
    // Files go in first, and emplace keeps what is there: a bundle with the exact name of a file
    // is left to checkMeta and not reported again here. Bundle members need no step of their own,
    // as they are scanned files.
    for (const auto& [name, f] : files)
        shown.emplace(name, f.folder + name);
    for (const auto& [key, e] : meta.patches)
        if (e.bundle)
            shown.emplace(key, "input: bundle " + inQuotes(key));
    // `shown` is walked in byte order, so the name stored first is the one the launcher keeps. "A"
    // sorts before "a": "patch-A.MPQ" stays and "patch-a.mpq" is reported.
    std::map<std::string, std::string> firstByMeaning;
    for (const auto& [name, where] : shown) {
        auto [first, fresh] = firstByMeaning.emplace(windowsMeaning(name), name);
        if (!fresh)
            out.problems.push_back(strf("%s: names the same file on Windows as %s; the launcher would ignore it; "
                                        "rename it",
                                        where.c_str(), shown[first->second].c_str()));
    }
}

// Refused builds are left out of the result, which is then incomplete; the caller must check `out`
// for problems before it uses it.
json launcherRelease(const Meta& meta, const std::string& serverDir, Outcome& out) {
    json rel = {{"version", meta.launcherVersion}};
    for (const auto& a : meta.assets) {
        std::string shown = launcherFolder + a.file;
        // The launcher appends this name to its URL as it stands.
        if (a.file.empty() || !isSafeName(a.file) || a.file.find_first_of("/\\") != std::string::npos ||
            http::escapePath(a.file) != a.file) {
            out.problems.push_back(strf("input: launcher build %s: use a plain file name of letters, digits, "
                                        "\"-\", \".\" and \"_\" directly in %s",
                                        inQuotes(a.file).c_str(), launcherFolder));
            continue;
        }
        // The name was checked above to hold no separators, so this path stays directly in the
        // launcher folder.
        std::string path = joinPath(serverDir, launcherFolder, a.file);
        auto digests = fileDigests(path, true);
        std::error_code ec;
        uint64_t bytes = fs::file_size(platform::toPath(path), ec);
        if (!digests || ec) {
            out.problems.push_back(strf("%s: the launcher build named in the input file cannot be read: %s",
                                        shown.c_str(), digests ? ec.message().c_str() : digests.error().c_str()));
            continue;
        }
        // The platform name is the key, which gives members such as "windows" and "linux" beside
        // "version".
        rel[a.platform] = {
            {"file", a.file}, {"checksum", digests->md5}, {"sha256", digests->sha256}, {"size_mb", megabytes(bytes)}};
    }
    return rel;
}

// A member list compared as names and checksums: order alone changes nothing a player has.
std::map<std::string, std::string> memberDigests(const std::vector<BundleMember>& files) {
    // A map sorts by name, so two lists with the same members in another order compare equal.
    // Checksums are lowered because the earlier register may spell them in capitals.
    std::map<std::string, std::string> out;
    for (const auto& f : files)
        out[f.name] = toLower(f.checksum);
    return out;
}

// `m` is null for a file the input does not mention. Name and description are written even when
// empty; the other members appear only when they hold something.
void putMeta(json& entry, const MetaEntry* m) {
    entry["name"] = m ? m->name : "";
    entry["description"] = m ? m->description : "";
    if (m && !m->buildSource.empty())
        entry["build_source"] = m->buildSource;
    if (m && !m->requiresNames.empty())
        entry["requires"] = m->requiresNames;
    if (m && !m->requiredFor.empty())
        entry["required_for"] = m->requiredFor;
}

// The history folder: every published content as a file named by its SHA-256, and
// "index.json" with each name's versions (newest first) and the deltas made for the newest.
struct HistoryDelta {
    // `from` is the digest of the earlier content the delta starts from; `sha256` and `size`
    // describe the delta file itself.
    std::string from, sha256;
    uint64_t size = 0;
};
struct HistoryItem {
    // The front is the current content. Each delta leads from one of the later elements to the
    // front, so the deltas lose their use when the front changes.
    std::vector<std::string> versions;
    std::vector<HistoryDelta> deltas;
};
using History = std::map<std::string, HistoryItem>;

// Files under 64 MiB give no progress lines.
constexpr uint64_t progressFromBytes = 64ull << 20;

std::string historyIndexPath(const std::string& dir) {
    return joinPath(dir, "index.json");
}

// The path is relative to the server folder and serves both as the place on disk and as the "file"
// value in the register. A name with "/" in it makes deeper folders, which pruneHistory has to
// walk.
std::string deltaName(const std::string& name, const std::string& from) {
    return "DELTA/" + name + "/" + from + ".zst";
}

// A folder that does not exist is made, and a folder without an index counts as an empty history.
// Nullopt comes only with a problem in `out`, so a damaged index is never taken for an empty one
// and overwritten.
std::optional<History> readHistory(const std::string& dir, Outcome& out) {
    History history;
    std::error_code ec;
    fs::path folder = platform::toPath(dir);
    if (!fs::exists(folder, ec)) {
        if (!fs::create_directories(folder, ec) || ec) {
            out.problems.push_back(strf("%s: cannot make the history folder: %s", dir.c_str(), ec.message().c_str()));
            return std::nullopt;
        }
        return history;
    }
    if (!fs::is_directory(folder, ec)) {
        out.problems.push_back(strf("%s: the history folder is not a folder", dir.c_str()));
        return std::nullopt;
    }
    std::string path = historyIndexPath(dir);
    if (!fs::exists(platform::toPath(path), ec))
        return history;
    std::string error;
    auto text = platform::readWholeFile(path, maxDocumentBytes, &error);
    try {
        // Thrown inside the try so that a failed read ends in the same message as a failed parse.
        if (!text)
            throw std::runtime_error(error);
        json root = jf::parseDocument(*text);
        jf::requireObject(root, "history");
        if (const json* files = jf::member(root, "files")) {
            jf::requireObject(*files, "history.files");
            for (auto it = files->begin(); it != files->end(); ++it) {
                std::string where = "history.files." + it.key();
                jf::requireObject(it.value(), where);
                HistoryItem item;
                jf::read(it.value(), "versions", item.versions, where);
                if (const json* deltas = jf::member(it.value(), "deltas")) {
                    if (!deltas->is_array())
                        throw jf::TypeError(where + ".deltas is not a list");
                    for (const json& d : *deltas) {
                        HistoryDelta hd;
                        int64_t size = 0;
                        jf::requireObject(d, where + ".deltas");
                        jf::read(d, "from_sha256", hd.from, where + ".deltas");
                        jf::read(d, "sha256", hd.sha256, where + ".deltas");
                        jf::read(d, "size", size, where + ".deltas");
                        // A negative size becomes 0; the bare cast would turn -1 into an enormous
                        // number.
                        hd.size = static_cast<uint64_t>(std::max<int64_t>(size, 0));
                        item.deltas.push_back(std::move(hd));
                    }
                }
                // Versions are used as file names in the history folder, so nothing but the text
                // of a digest may pass. The `from` of a delta needs no such test: updateHistory
                // keeps a delta only if its `from` is among the versions.
                for (const auto& v : item.versions)
                    if (!isSha256Text(v))
                        throw jf::TypeError(where + ".versions holds \"" + v + "\", which is no SHA-256");
                history[it.key()] = std::move(item);
            }
        }
    } catch (const std::exception& e) {
        out.problems.push_back(strf("%s: the history index cannot be read (%s); repair or remove it (the deltas "
                                    "start again from the next change)",
                                    path.c_str(), e.what()));
        return std::nullopt;
    }
    return history;
}

// Delta paths are not stored, since deltaName derives them from the name and `from`. A failure is
// a note and not a problem because the register is already written by then; the false result keeps
// the caller from pruning.
bool writeHistory(const std::string& dir, const History& history, Outcome& out) {
    json files = json::object();
    for (const auto& [name, item] : history) {
        json deltas = json::array();
        for (const auto& d : item.deltas)
            deltas.push_back({{"from_sha256", d.from}, {"sha256", d.sha256}, {"size", d.size}});
        files[name] = {{"versions", item.versions}, {"deltas", std::move(deltas)}};
    }
    std::string error;
    if (!platform::writeFileAtomically(historyIndexPath(dir), json{{"files", std::move(files)}}.dump(1) + "\n", 0644,
                                       &error)) {
        out.notes.push_back(strf("%s: cannot write the history index: %s", dir.c_str(), error.c_str()));
        return false;
    }
    return true;
}

// Copies published content into the history once; the server's copy may change later.
bool keepContent(const std::string& dir, const std::string& source, const std::string& sha256, Outcome& out) {
    // The name is the digest of the content, so a file already there needs no second copy. Names
    // with equal content share one file.
    fs::path kept = platform::toPath(joinPath(dir, sha256));
    std::error_code ec;
    if (fs::is_regular_file(kept, ec))
        return true;
    // The copy gets its final name only when it is complete. A run cut short leaves a ".tmp" file,
    // which the next copy overwrites or pruneHistory deletes.
    fs::path temp = kept;
    temp += ".tmp";
    fs::copy_file(platform::toPath(source), temp, fs::copy_options::overwrite_existing, ec);
    if (!ec)
        fs::rename(temp, kept, ec);
    if (ec) {
        fs::remove(temp, ec);
        out.problems.push_back(
            strf("%s: cannot keep a copy in the history folder: %s", source.c_str(), ec.message().c_str()));
        return false;
    }
    return true;
}

// A delta made earlier is listed again only while its file is still the one recorded.
bool deltaStillThere(const std::string& path, const HistoryDelta& d) {
    // The size is compared first because it costs no reading; the file is hashed only when the
    // size agrees. `ec` is read after the call that sets it, so the order of the two tests
    // matters.
    std::error_code ec;
    if (fs::file_size(platform::toPath(path), ec) != d.size || ec)
        return false;
    auto digests = fileDigests(path, true);
    return digests && digests->sha256 == d.sha256;
}

// Brings the history of `name` up to its current content and gives the "deltas" its entry lists.
json updateHistory(const Options& options, const std::string& name, const ScannedFile& f, HistoryItem& item,
                   Outcome& out) {
    const std::string& dir = options.historyDir;
    std::string source = joinPath(options.serverDir, f.folder + name);
    // The null result says nothing by itself: the caller tells this failure from "no deltas" by
    // the problem that keepContent added.
    if (!keepContent(dir, source, f.sha256, out))
        return json();
    // One more than the depth, because the current content takes the first place: a depth of 3
    // keeps 4 versions.
    size_t keep = static_cast<size_t>(options.deltaDepth) + 1;
    // New content goes to the front and the oldest falls off. With a depth of 2, C after [B, A]
    // gives [C, B, A], and D then gives [D, C, B]. If A comes back after [C, B, A], the list
    // becomes [A, C, B], without A twice.
    if (item.versions.empty() || item.versions.front() != f.sha256) {
        std::vector<std::string> versions{f.sha256};
        for (const auto& v : item.versions)
            if (v != f.sha256 && versions.size() < keep)
                versions.push_back(v);
        item.versions = std::move(versions);
        // The old deltas lead to content that is no longer current; their files stay on disk until
        // pruneHistory.
        item.deltas.clear();
        // Starts at 1, as index 0 is the new content itself.
        for (size_t i = 1; i < item.versions.size(); ++i) {
            const std::string& from = item.versions[i];
            std::string earlier = joinPath(dir, from);
            std::error_code ec;
            // An earlier version whose kept copy is gone is passed over without a message. An
            // empty new file gets no delta: its limit would be 0, and the percentage below would
            // divide by zero.
            if (!fs::is_regular_file(platform::toPath(earlier), ec) || f.bytes == 0)
                continue;
            std::string file = deltaName(name, from);
            std::string path = joinPath(options.serverDir, file);
            makeDirs(parentPath(path));
            // Left empty, the function tells makeDelta to report nothing. It holds references to
            // locals of this round, which is fine because makeDelta calls it only before it
            // returns.
            std::function<void(double)> progress;
            if (options.progress && f.bytes >= progressFromBytes)
                progress = [&](double done) {
                    options.progress(strf("delta %s from %.12s: %.0f%%", name.c_str(), from.c_str(), done * 100));
                };
            // The limit is half the file, rounded up, and reaching it is already too large. For
            // 101 bytes it is 51: a delta of 50 bytes is kept, one of 51 is not.
            MadeDelta made = makeDelta(earlier, source, path, (f.bytes + 1) / 2, progress);
            if (made.tooLarge) {
                out.entries.push_back(
                    strf("no delta %s from %.12s: not smaller than half of the file", name.c_str(), from.c_str()));
                continue;
            }
            // The digest is taken from the finished file. A delta that failed is only a note, and
            // the entry goes out without it.
            Result<FileDigests> digests = made.written ? fileDigests(path, true) : Error{made.error};
            if (!digests) {
                out.notes.push_back(
                    strf("%s: no delta from %.12s: %s", name.c_str(), from.c_str(), digests.error().c_str()));
                continue;
            }
            item.deltas.push_back(HistoryDelta{from, digests->sha256, made.size});
            out.entries.push_back(strf("delta    %s from %.12s: %llu bytes (%.1f%% of the file)", name.c_str(),
                                       from.c_str(), static_cast<unsigned long long>(made.size),
                                       100.0 * double(made.size) / double(f.bytes)));
        }
    } else {
        // Unchanged content makes no new deltas; this branch can only drop some. A higher depth
        // therefore takes effect at the next change, while a lower one cuts the list now: going
        // from 3 to 1 leaves 2 of 4 versions.
        if (item.versions.size() > keep)
            item.versions.resize(keep);
        std::vector<HistoryDelta> still;
        // begin() + 1 is valid because this branch is reached only with at least one version. It
        // skips the current content, so a delta survives only if it starts from an earlier version
        // still in the list.
        for (const auto& d : item.deltas)
            if (std::find(item.versions.begin() + 1, item.versions.end(), d.from) != item.versions.end() &&
                deltaStillThere(joinPath(options.serverDir, deltaName(name, d.from)), d))
                still.push_back(d);
        item.deltas = std::move(still);
    }
    json deltas = json::array();
    for (const auto& d : item.deltas)
        deltas.push_back(
            {{"from_sha256", d.from}, {"file", deltaName(name, d.from)}, {"size", d.size}, {"sha256", d.sha256}});
    return deltas;
}

// Deletes kept contents no name's versions hold, and the delta files no entry lists.
void pruneHistory(const Options& options, const History& history, Outcome& out) {
    // These two sets are what must survive. Delta paths are compared by their meaning on Windows,
    // so a folder that kept an older spelling of its letters there is not deleted as a leftover.
    std::set<std::string> contents, deltas;
    for (const auto& [name, item] : history) {
        contents.insert(item.versions.begin(), item.versions.end());
        for (const auto& d : item.deltas)
            deltas.insert(windowsMeaning(deltaName(name, d.from)));
    }
    std::error_code ec;
    for (fs::directory_iterator it(platform::toPath(options.historyDir), ec), end; !ec && it != end; it.increment(ec)) {
        std::string file = platform::fromPath(it->path().filename());
        // 68 is the 64 characters of a digest plus the 4 of ".tmp", the name keepContent uses
        // while copying. Files with other names, such as the index, are left alone.
        bool content =
            isSha256Text(file) || (file.size() == 68 && isSha256Text(file.substr(0, 64)) && file.substr(64) == ".tmp");
        std::error_code rm;
        // A ".tmp" name is never in `contents`, so copies left by a broken run go as well.
        if (content && !contents.count(file) && it->is_regular_file(rm))
            fs::remove(it->path(), rm);
    }
    fs::path root = platform::toPath(joinPath(options.serverDir, "DELTA"));
    if (!fs::is_directory(root, ec))
        return;
    std::vector<fs::path> folders;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code fileEc;
        // Folders are only collected here, since removing them during the walk would pull the tree
        // from under the iterator.
        if (it->is_directory(fileEc)) {
            folders.push_back(it->path());
            continue;
        }
        std::string rel = "DELTA/" + platform::fromPath(it->path().lexically_relative(root));
#ifdef _WIN32
        rel = slashes(rel);
#endif
        // Everything below the DELTA folder that is not a listed delta goes, including temporary
        // files that makeDelta left behind. Don't keep other files there.
        if (!deltas.count(windowsMeaning(rel)) && !fs::remove(it->path(), fileEc))
            out.notes.push_back(strf("%s: cannot delete an old delta: %s", rel.c_str(), fileEc.message().c_str()));
    }
    // Deepest first, so a folder emptied by its sub-folders goes too.
    for (auto f = folders.rbegin(); f != folders.rend(); ++f) {
        std::error_code rm;
        if (fs::is_empty(*f, rm))
            fs::remove(*f, rm);
    }
}
} // namespace

Outcome buildRegister(const Options& options) {
    Outcome out;
    // Taken once, so every time written in this run is the same.
    const std::string now = options.now.empty() ? utcNow() : options.now;
    const std::string outPath =
        options.outPath.empty() ? joinPath(options.serverDir, "patch_register.json") : options.outPath;

    std::error_code ec;
    if (!fs::is_directory(platform::toPath(options.serverDir), ec)) {
        out.problems.push_back(strf("%s: not a folder", options.serverDir.c_str()));
        return out;
    }
    // The launcher would ignore a mirror it cannot use: better refused here, where it is typed.
    json mirrors = json::array();
    // A refused mirror does not end the loop, so one run names all the bad ones.
    for (std::string url : options.mirrors) {
        if (Status usable = checkMirror(url); !usable) {
            out.problems.push_back(strf("--mirror %s: %s", url.c_str(), usable.error().c_str()));
            continue;
        }
        mirrors.push_back(normalizeBaseURL(url));
    }
    std::optional<json> news;
    if (!options.newsPath.empty())
        news = readNewsFile(options.newsPath, out);
    // Stops here for mistakes on the command line or in the news, before the long work of hashing
    // the server's files.
    if (!out.problems.empty())
        return out;

    // Versions live only in the earlier register: losing it would start them all at 1 again.
    PatchRegister previous;
    // No file at this path means a first run: `previous` stays empty and every entry counts as
    // new.
    if (fs::exists(platform::toPath(outPath), ec)) {
        std::string error;
        auto text = platform::readWholeFile(outPath, maxDocumentBytes, &error);
        Result<ParsedRegister> parsed = text ? parseRegister(*text) : Error{error};
        if (!parsed) {
            out.problems.push_back(strf("%s: the earlier register cannot be read (%s); repair or remove it, or "
                                        "every version would start again at 1",
                                        outPath.c_str(), parsed.error().c_str()));
            return out;
        }
        previous = std::move(parsed->document);
    }

    auto meta = readMeta(options.metaPath, out);
    if (!meta)
        return out;
    // Checked here as well as on the command line, because Options can be filled by another caller
    // and updateHistory computes its version count from this value.
    if (!options.historyDir.empty() && (options.deltaDepth < 1 || options.deltaDepth > 16)) {
        out.problems.push_back("the delta depth is a number of earlier versions from 1 to 16");
        return out;
    }
    // The scan comes first, as the checks look names up in it. None of these steps stops the run
    // alone, so their problems are reported together.
    auto files = scanFolders(options.serverDir, out);
    checkMeta(*meta, files, out);
    checkWindowsAliases(*meta, files, out);
    std::optional<json> release;
    if (meta->hasLauncher)
        release = launcherRelease(*meta, options.serverDir, out);

    // emplace keeps the first bundle in key order for a file that several bundles list. That
    // affects only the note below; the file is still written as a member of each of them.
    std::map<std::string, std::string> memberOf;
    for (const auto& [key, e] : meta->patches)
        for (const auto& member : e.files)
            memberOf.emplace(member, key);
    for (const auto& [key, e] : meta->patches)
        if (!e.bundle && memberOf.count(key))
            out.notes.push_back(strf("input: %s is a member of the bundle %s; its own name and description are "
                                     "not shown",
                                     inQuotes(key).c_str(), inQuotes(memberOf[key]).c_str()));
    // The last stop before the disk is touched: readHistory may already create the history folder.
    if (!out.problems.empty())
        return out;
    std::optional<History> history;
    if (!options.historyDir.empty()) {
        history = readHistory(options.historyDir, out);
        if (!history)
            return out;
    }

    json patches = json::object();
    // Keeps the version and time of unchanged content; raises them otherwise.
    auto version = [&](const std::string& key, json& entry, bool unchanged) {
        // Only the register just before this one is asked, so a name that was dropped and comes
        // back starts at version 1 again. Otherwise version 4 stays 4 for the same content and
        // becomes 5 for new content.
        auto old = previous.patches.find(key);
        if (old == previous.patches.end()) {
            entry["version"] = 1;
            entry["last_modified"] = now;
            out.entries.push_back(strf("new      %s (version 1)", key.c_str()));
        } else if (unchanged) {
            entry["version"] = old->second.version;
            // An earlier entry without a time gets the current one, though its version stays.
            entry["last_modified"] = old->second.lastModified.empty() ? now : old->second.lastModified;
            out.entries.push_back(strf("kept     %s (version %lld)", key.c_str(), (long long)old->second.version));
        } else {
            entry["version"] = old->second.version + 1;
            entry["last_modified"] = now;
            out.entries.push_back(strf("changed  %s (version %lld -> %lld)", key.c_str(),
                                       (long long)old->second.version, (long long)old->second.version + 1));
        }
    };

    for (const auto& [name, f] : files) {
        // Members are written inside their bundles only: they get no entry, no version and no
        // deltas of their own.
        if (memberOf.count(name))
            continue;
        auto m = meta->patches.find(name);
        json entry;
        putMeta(entry, m == meta->patches.end() ? nullptr : &m->second);
        entry["size_mb"] = megabytes(f.bytes);
        entry["checksum"] = f.md5;
        entry["sha256"] = f.sha256;
        auto old = previous.patches.find(name);
        // An earlier entry with a file list was a bundle, so a name that turns from bundle into
        // plain file counts as changed.
        bool unchanged =
            old != previous.patches.end() && old->second.files.empty() && toLower(old->second.checksum) == f.md5;
        version(name, entry, unchanged);
        if (history) {
            // operator[] makes an empty item for a name the history does not know yet, and
            // updateHistory fills it in place.
            json deltas = updateHistory(options, name, f, (*history)[name], out);
            if (!out.problems.empty())
                return out;
            // empty() is true for the null result as well as for an empty list, so "deltas" is
            // never written without content.
            if (!deltas.empty())
                entry["deltas"] = std::move(deltas);
        }
        patches[name] = std::move(entry);
    }
    for (const auto& [key, e] : meta->patches) {
        if (!e.bundle)
            continue;
        json entry;
        putMeta(entry, &e);
        json members = json::array();
        std::vector<BundleMember> current;
        uint64_t bytes = 0;
        for (const auto& member : e.files) {
            // at() can't throw here: checkMeta reported every member that was not scanned, and the
            // run would have stopped.
            const ScannedFile& f = files.at(member);
            members.push_back(
                {{"name", member}, {"checksum", f.md5}, {"sha256", f.sha256}, {"size_mb", megabytes(f.bytes)}});
            // Only the name and checksum are filled with real values, as memberDigests compares
            // nothing else.
            current.push_back(BundleMember{member, f.md5, 0, ""});
            bytes += f.bytes;
        }
        entry["files"] = std::move(members);
        entry["size_mb"] = megabytes(bytes);
        auto old = previous.patches.find(key);
        // An earlier plain file has no members and gives an empty map, while a bundle here has at
        // least one, so a file that turns into a bundle counts as changed.
        bool unchanged = old != previous.patches.end() && memberDigests(old->second.files) == memberDigests(current);
        version(key, entry, unchanged);
        patches[key] = std::move(entry);
    }
    // For the report only: a name is dropped simply because no entry was made for it above.
    for (const auto& [key, e] : previous.patches)
        if (!patches.contains(key))
            out.entries.push_back(strf("dropped  %s (was version %lld)", key.c_str(), (long long)e.version));

    json server = {{"build_number", meta->buildNumber},
                   {"patch_builder_version", strf("brantock-register %s", std::string(appVersion).c_str())}};
    if (meta->dbcVersion)
        server["dbc_version"] = *meta->dbcVersion;
    if (!meta->lastBuildTimestamp.empty())
        server["last_build_timestamp"] = meta->lastBuildTimestamp;
    // The serial goes up with every register written, even when all entries kept their versions.
    json doc = {{"format_version", meta->formatVersion},
                {"last_updated", now},
                {"register_serial", previous.serial + 1},
                {"server_metadata", std::move(server)},
                {"patches", std::move(patches)}};
    if (options.expiresDays > 0) {
        // The time may come from the caller's options, so it can fail to parse.
        auto from = parseUtcTime(now);
        if (!from) {
            out.problems.push_back(strf("%s is not a UTC time as YYYY-MM-DDTHH:MM:SSZ", inQuotes(now).c_str()));
            return out;
        }
        // The cast comes before the multiplication because 36500 days are 3153600000 seconds, more
        // than a 32-bit int holds.
        doc["expires"] = utcText(*from + static_cast<std::time_t>(options.expiresDays) * 86400);
    }
    if (release)
        doc["launcher"] = std::move(*release);
    if (!mirrors.empty())
        doc["mirrors"] = std::move(mirrors);
    // A news file with an empty list still writes "news": [], unlike the mirrors, which are left
    // out when there are none.
    if (news)
        doc["news"] = std::move(*news);

    std::string text;
    // dump() throws on text that is not UTF-8. The whole text is made before the output is opened,
    // so a failure here leaves the earlier register as it was.
    try {
        text = doc.dump(2) + "\n";
    } catch (const json::exception& e) {
        out.problems.push_back(strf("cannot write the register: %s", e.what()));
        return out;
    }
    std::string error;
    if (!platform::writeFileAtomically(outPath, text, 0644, &error)) {
        out.problems.push_back(strf("%s: cannot write the register: %s", outPath.c_str(), error.c_str()));
        return out;
    }
    // From here on the register stands, and trouble with the history can only add notes.
    out.written = true;
    // A file that was removed or moved into a bundle loses its item. Its contents and deltas are
    // then listed nowhere, and pruneHistory deletes them unless another name still uses the same
    // content.
    if (history) {
        // Names that are no entry of their own any more have no history to keep.
        for (auto it = history->begin(); it != history->end();)
            it = files.count(it->first) && !memberOf.count(it->first) ? std::next(it) : history->erase(it);
        // The order matters: if pruning ran before the new index was saved, the index on disk
        // could name contents that are already gone.
        if (writeHistory(options.historyDir, *history, out))
            pruneHistory(options, *history, out);
    }
    return out;
}

} // namespace brantock::registerbuilder
