#pragma once

// Builds "patch_register.json" from a patch server's folder, so that operators never
// write checksums, sizes or versions by hand.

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
// when there is any problem.
Outcome buildRegister(const Options& options);

} // namespace brantock::registerbuilder
