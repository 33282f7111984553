#pragma once

// Builds "patch_register.json" from a patch server's folder, so that operators never
// write checksums, sizes or versions by hand.

#include <functional>
#include <string>
#include <vector>

namespace brantock::registerbuilder {

struct Options {
    std::string serverDir; // holds "MPQ/", "EXE/", "EXE64/", "KZR/" and "LAUNCHER/"
    std::string metaPath;  // the operator's input file; empty: none
    std::string outPath;   // empty: "patch_register.json" in serverDir
    std::string now;       // UTC time written into the register; empty: the current time
    int expiresDays = 0;   // > 0: the register expires this many days after `now`
    // Base URLs of mirrors, in the order the launcher tries them ("mirrors"); none: no list.
    std::vector<std::string> mirrors;
    // A JSON file with the list of news items for the launcher's news panel ("news"),
    // each {"title", "date" (YYYY-MM-DD), "text", optional "link"}; empty: no news.
    std::string newsPath;
    // A folder that keeps every published file's content by its SHA-256, so that a
    // changed file gets deltas from its earlier versions ("DELTA/"); empty: no deltas.
    std::string historyDir;
    int deltaDepth = 3; // earlier versions a delta is made from, and kept in the history
    // Told what a long build is doing (deltas of large files), a line at a time.
    std::function<void(const std::string& line)> progress;
};

struct Outcome {
    bool written = false;
    std::vector<std::string> problems; // why nothing was written
    std::vector<std::string> notes;    // warnings that did not stop the build
    std::vector<std::string> entries;  // one line per entry: new, changed, kept or dropped
};

// Scans the server folder, checks every name by the launcher's own rules, carries
// the versions of the register already at the output path forward (raising those
// whose content changed), raises its "register_serial" by one and writes the new
// register in one step. Every file gets its MD5 and SHA-256. Writes nothing
// when there is any problem. With a history folder, a changed file gets deltas from
// up to `deltaDepth` earlier versions in "DELTA/<name>/<from-sha256>.zst" (only those
// smaller than half the file), listed on its entry; once the register is written,
// versions beyond the depth and deltas no entry lists are deleted.
Outcome buildRegister(const Options& options);

} // namespace brantock::registerbuilder
