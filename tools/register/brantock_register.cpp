// brantock-register: writes a patch server's "patch_register.json" from its folder.

#include "platform/platform.h"
#include "register_builder.h"

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

using namespace brantock::registerbuilder;

namespace {

constexpr const char* usage =
    "usage: brantock-register <server folder> [--meta meta.json] [--out patch_register.json] [--expires-days N]\n"
    "                         [--mirror URL]... [--history DIR [--delta-depth N]] [--news news.json]\n";

} // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    // Windows hands argv over in the ANSI code page; a folder name outside it is intact
    // only in the wide command line.
    (void)argc;
    (void)argv;
    const std::vector<std::string> args = brantock::platform::commandLineArguments();
#else
    // The program name must stay out of the list on both platforms: the loop below starts at index
    // 0 and would take it for the server folder.
    const std::vector<std::string> args(argv + 1, argv + argc);
#endif
    const size_t argCount = args.size();
    Options options;
    bool depthGiven = false;
    for (size_t i = 0; i < argCount; ++i) {
        // An option that needs a value but stands last fails its "i + 1" test, falls through to
        // the final branch and ends with the usage text. A value is taken whatever it looks like,
        // so "--out --meta" names an output file called "--meta".
        std::string_view arg = args[i];
        if ((arg == "--meta" || arg == "--out") && i + 1 < argCount) {
            (arg == "--meta" ? options.metaPath : options.outPath) = args[++i];
        } else if (arg == "--news" && i + 1 < argCount) {
            options.newsPath = args[++i];
        } else if (arg == "--mirror" && i + 1 < argCount) {
            options.mirrors.emplace_back(args[++i]);
        } else if (arg == "--history" && i + 1 < argCount) {
            options.historyDir = args[++i];
        } else if (arg == "--delta-depth" && i + 1 < argCount) {
            std::string_view depth = args[++i];
            depthGiven = true;
            // The whole text has to be the number: for "3x" the parse succeeds but stops at the
            // "x", so the end test refuses it. Empty text fails in from_chars itself, and "17"
            // parses but is over the limit.
            auto [end, ec] = std::from_chars(depth.data(), depth.data() + depth.size(), options.deltaDepth);
            if (ec != std::errc() || end != depth.data() + depth.size() || options.deltaDepth < 1 ||
                options.deltaDepth > 16) {
                std::fputs("brantock-register: --delta-depth takes a number of earlier versions from 1 to 16\n",
                           stderr);
                return 2;
            }
        } else if (arg == "--expires-days" && i + 1 < argCount) {
            std::string_view days = args[++i];
            auto [end, ec] = std::from_chars(days.data(), days.data() + days.size(), options.expiresDays);
            if (ec != std::errc() || end != days.data() + days.size() || options.expiresDays < 1 ||
                options.expiresDays > 36500) {
                std::fputs("brantock-register: --expires-days takes a number of days from 1 to 36500\n", stderr);
                return 2;
            }
        } else if (arg == "-h" || arg == "--help") {
            std::fputs(usage, stdout);
            // Only the first bare word becomes the server folder. A second one, an unknown option
            // or an empty argument goes to the usage text and exit code 2.
            return 0;
        } else if (!arg.empty() && arg[0] != '-' && options.serverDir.empty()) {
            options.serverDir = std::string(arg);
        } else {
            std::fputs(usage, stderr);
            return 2;
        }
    }
    if (options.serverDir.empty()) {
        std::fputs(usage, stderr);
        return 2;
    }
    // This can only be checked after the loop, because the two options may come in either order.
    if (depthGiven && options.historyDir.empty()) {
        std::fputs("brantock-register: --delta-depth needs --history: deltas are made from the history folder\n",
                   stderr);
        return 2;
    }

    // The flush brings each line out at once even when stdout is a pipe or a file, where a long
    // delta would otherwise seem to hang.
    options.progress = [](const std::string& line) {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    };
    Outcome outcome = buildRegister(options);
    for (const auto& note : outcome.notes)
        std::fprintf(stderr, "brantock-register: warning: %s\n", note.c_str());
    // Exit code 1 means that the build failed, 2 that the command line was wrong. The entry lines
    // are left out on failure, since they would describe a register that does not exist.
    if (!outcome.written) {
        for (const auto& problem : outcome.problems)
            std::fprintf(stderr, "brantock-register: %s\n", problem.c_str());
        std::fputs("brantock-register: nothing was written\n", stderr);
        return 1;
    }
    for (const auto& line : outcome.entries)
        std::printf("%s\n", line.c_str());
    // The default path repeats the choice made in buildRegister; change both together.
    std::printf("wrote %s\n", options.outPath.empty() ? (options.serverDir + "/patch_register.json").c_str()
                                                      : options.outPath.c_str());
    return 0;
}
