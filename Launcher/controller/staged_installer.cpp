#include "controller/staged_installer.h"

#include "controller/reconciliation.h"
#include "core/files/staging.h"
#include "core/launcher/launcher_engine.h"
#include "core/support/text.h"

namespace brantock {

StagedInstaller::StagedInstaller(LauncherEngine& engine, const WindowView& view,
                                 std::function<std::vector<std::string>()> inTransfer)
    : engine(engine), view(view), inTransfer(std::move(inTransfer)) {}

bool StagedInstaller::installAndReport(const std::vector<std::string>& pending) {
    const Translator& words = view.language;
    view.setStatus(words.translate("Installer", "Installing pending patches..."));
    // Asked for every file: a download may start while the pass runs.
    InstallResult result = installPendingPatches(engine.patchRegister(), inTransfer);
    if (result.installedCount > 0) {
        // A copy that failed validation was deleted; the file it was meant to replace
        // is still installed, so its record stays.
        recordInstalledVersions(engine, pending, result.failedPatches, result.origins);
        std::string msg = fillText(words.translate("Installer", "Installed %1 pending patch(es)"),
                                   {std::to_string(result.installedCount)});
        if (!result.validationFailed.empty())
            msg += fillText(words.translate("Installer", ", %1 incomplete removed"),
                            {std::to_string(result.validationFailed.size())});
        else if (!result.failedPatches.empty())
            msg += fillText(words.translate("Installer", ", %1 failed"), {std::to_string(result.failedPatches.size())});
        view.setStatus(msg);
    }
    return result.installedCount > 0 || !result.validationFailed.empty();
}

} // namespace brantock
