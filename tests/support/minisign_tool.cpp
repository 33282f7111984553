/*
 * Runs the minisign program on key and signature files in one folder and hands the results back as
 * text. The methods share state only through those files: generate() must have made `name`.pub and
 * `name`.key before publicKeyLine() or sign() is called with that name. A failed run is recorded
 * as a test failure, but the calling method still returns.
 */
#include "minisign_tool.h"

#include "core/support/paths.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <vector>

namespace testsupport {

using namespace brantock;

Minisign::Minisign(std::string dir) : folder(std::move(dir)) {}

int Minisign::run(const std::vector<std::string>& args) const {
    std::string error;
    auto p = platform::startProcess("minisign", args, folder, &error);
    EXPECT_TRUE(p) << error << " (scripts/install-deps.sh installs minisign)";
    return p ? p->wait() : -1;
}

std::string Minisign::generate(const std::string& name) {
    EXPECT_EQ(run({"-G", "-W", "-f", "-p", name + ".pub", "-s", name + ".key"}), 0);
    return platform::readWholeFile(joinPath(folder, name + ".pub"), 4096).value_or("");
}

std::string Minisign::publicKeyLine(const std::string& name) const {
    std::string text = platform::readWholeFile(joinPath(folder, name + ".pub"), 4096).value_or("");
    // Drops the first line, a comment, and then the line ends: "comment\nKEY\r\n" gives "KEY".
    size_t start = text.find('\n');
    std::string line = start == std::string::npos ? "" : text.substr(start + 1);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return line;
}

std::string Minisign::sign(const std::string& name, std::string_view data, bool legacy) {
    // The file name is fixed, so each call overwrites the last one's input; calls in the same
    // folder must not overlap.
    const std::string file = joinPath(folder, "to-sign");
    std::string error;
    EXPECT_TRUE(platform::writeFileAtomically(file, data, 0644, &error)) << error;
    std::vector<std::string> args = {
        "-S", "-s", name + ".key", "-m", "to-sign", "-x", "to-sign.minisig", "-t", "file:patch_register.json"};
    if (legacy)
        args.push_back("-l");
    EXPECT_EQ(run(args), 0);
    return platform::readWholeFile(joinPath(folder, "to-sign.minisig"), 4096).value_or("");
}

} // namespace testsupport
