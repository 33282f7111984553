// A stand-in launcher for the self-update tests. Copied into a temporary game folder
// and started there, it does what the real launcher does around its self-update: the
// start-up clean-up, the register fetch from BRANTOCK_BASE_URL, and selfUpdate on a
// background task. It leaves its traces in its own folder:
//   runs.txt    one line per start: "start", the working folder and the arguments,
//               tab-separated; "returned" when selfUpdate came back
//   status.txt  every status text, one per line
//   debug.log   the launcher's log
// A file "quarantine-new-build" in the folder makes the new build vanish between the
// two renames, as a virus scanner that quarantines a fresh executable would.
// BRANTOCK_REGISTER_KEYS, when set, makes it check the register's signature as the
// launcher does.
// As the launcher, it claims the folder first and answers later launchers' knocks, and
// stops answering before the restart.
// Exit status: 0 only through the self-update's restart; 3 when selfUpdate returned;
// 2 when the register could not be fetched; 4 when another launcher holds the folder;
// 5 when it cannot answer knocks.

#include "core/download/download_context.h"
#include "core/launcher/selfupdate.h"
#include "core/launcher/single_instance.h"
#include "core/register/patch_register.h"
#include "core/support/config.h"
#include "core/support/logger.h"
#include "core/support/paths.h"
#include "core/support/text.h"
#include "platform/platform.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

using namespace brantock;

namespace {

void append(const std::string& path, const std::string& text) {
    if (auto f = platform::File::open(path, platform::File::Mode::Append, 0644))
        f->writeAll(text.data(), text.size());
}

} // namespace

int main(int argc, char** argv) {
    const GameFolder folder = GameFolder::ofExecutable();
    const std::string& dir = folder.path();
    std::error_code ec;
    std::string line = "start\t" + platform::fromPath(std::filesystem::current_path(ec));
    for (int i = 1; i < argc; ++i)
        line += std::string("\t") + argv[i];
    append(joinPath(dir, "runs.txt"), line + "\n");

    initLogger(dir);
    logInfo(strf("Brantock Launcher v%s starting", std::string(appVersion).c_str()));
    InstanceClaim claim = claimGameFolder(folder, std::chrono::seconds(3));
    if (claim.result == InstanceClaim::Result::AnotherRuns)
        return 4;
    std::optional<platform::KnockListener> knocks = answerKnocks(folder, [] {});
    if (!knocks)
        return 5;
    cleanupSelfUpdate();
    folder.makeFolders();

    auto pr = std::make_unique<PatchRegisterClient>(folder);
    if (!pr->fetch())
        return 2;

    // The window's status line takes texts from any task; this one keeps them in order.
    std::mutex statusMu;
    const std::string statusFile = joinPath(dir, "status.txt");
    auto status = [&](const std::string& text) {
        std::lock_guard lock(statusMu);
        append(statusFile, text + "\n");
    };
    // The launcher hands its download engine's context; here the back-off between
    // retries is a hundredth of the real one, so that retries cost the tests no time.
    DownloadContext downloads;
    downloads.retryUnitMs = 10;
    downloads.beforeRestart = [&knocks] { knocks->close(); };
    if (fileExists(joinPath(dir, "quarantine-new-build")))
        downloads.selfUpdateSwapHook = [](const std::string& newPath) {
            std::error_code removeError;
            std::filesystem::remove(platform::toPath(newPath), removeError);
        };
    std::thread refresh([&] { selfUpdate(folder, *pr->document(), downloads, status, pr->signaturesChecked()); });
    refresh.join();

    append(joinPath(dir, "runs.txt"), "returned\n");
    return 3;
}
