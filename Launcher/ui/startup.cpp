// The launcher's start-up sequence, once the log is open.

#include "ui/startup.h"

#include "core/download/download_context.h"
#include "core/launcher/launcher_engine.h"
#include "core/launcher/selfupdate.h"
#include "core/launcher/single_instance.h"
#include "core/support/config.h"
#include "core/support/logger.h"
#include "core/support/text.h"
#include "core/support/settings.h"
#include "platform/platform.h"
#include "ui/language.h"
#include "ui/resources.h"
#include "ui/theme.h"

#include <QApplication>
#include <QIcon>
#include <QMessageBox>
#include <QPixmap>
#include <QWidget>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace brantock {

namespace {

// What a signal to close runs before the event loop ends: set while the window's
// controller lives, and cleared (waiting for a call under way) before it goes.
std::mutex closeNowMu;
std::function<void()> closeNow;

void setCloseNow(std::function<void()> fn) {
    std::lock_guard lock(closeNowMu);
    closeNow = std::move(fn);
}

// SIGTERM (a logout, a system shutdown, a service manager's stop) and a terminal's
// Ctrl+C close the launcher without asking: nobody is there to answer, and the system
// ends the process soon anyway. `closeNow` stops the background work on the watcher's
// own thread (the running download ends with its bytes kept, the version record is
// saved), so the GUI thread being busy cannot delay it; then the event loop ends.
// Whatever happens, the process ends within a second.
void quitOnSignals(QApplication& app) {
    platform::onCloseSignal([&app] {
        auto asked = std::chrono::steady_clock::now();
        logInfo("Asked by the system to close; closing without asking");
        {
            std::lock_guard lock(closeNowMu);
            if (closeNow)
                closeNow();
        }
        QMetaObject::invokeMethod(
            &app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
        std::this_thread::sleep_until(asked + std::chrono::milliseconds(850));
        logWarning("The launcher did not close within a second of being asked to; ending it");
        platform::exitNow(0);
    });
}

QIcon launcherIcon() {
    QPixmap icon;
    icon.loadFromData(resourceIconPng().bytes, "PNG");
    return QIcon(icon);
}

} // namespace

std::unique_ptr<QMessageBox> anotherLauncherMessage(bool broughtForward) {
    QString text = QCoreApplication::translate("Startup", "Another launcher is already running in this folder.");
    if (broughtForward)
        text += QCoreApplication::translate("Startup", " Its window has been brought to the front.");
    auto box =
        std::make_unique<QMessageBox>(QMessageBox::Information, "Brantock Craft Launcher", text, QMessageBox::Ok);
    box->setObjectName("anotherLauncherMessage");
    box->setWindowIcon(launcherIcon());
    return box;
}

void runLauncher(const GameFolder& folder, int argc, char** argv, const std::function<void(MainWindow&)>& beforeShow) {
    logInfo(strf("Brantock Launcher v%s starting", std::string(appVersion).c_str()));
    // Qt would act on options of its own (-platform, -style, -reverse, ...) and remove
    // them from the list it is given; the launcher has none, so Qt sees only the
    // program's name. argv stays as it is (a restart after a self-update takes the
    // arguments from the system anyway).
    static char fallbackName[] = "brantock-launcher";
    char* qtArgv[] = {argc > 0 && argv[0] ? argv[0] : fallbackName, nullptr};
    int qtArgc = 1;
    // Taken before anything touches the folder (the update clean-up included).
    InstanceClaim claim = claimGameFolder(folder, std::chrono::seconds(3));
    if (claim.result == InstanceClaim::Result::AnotherRuns) {
        logInfo("Another launcher is already running in this folder");
        QApplication app(qtArgc, qtArgv);
        if (QGuiApplication::platformName() != "offscreen") {
            applyTheme(app);
            installLanguage(app, loadSettings(folder.path()).language);
            anotherLauncherMessage(claim.answered)->exec();
        }
        return;
    }
    cleanupSelfUpdate();
    QApplication app(qtArgc, qtArgv);
    applyTheme(app);
    quitOnSignals(app);
    std::unique_ptr<LauncherEngine> engine = std::make_unique<LauncherEngine>(folder);
    // As curl and OpenSSL's own programs do: a server whose certificate comes from a private
    // CA (an operator's test server) is trusted when SSL_CERT_FILE names that CA's file.
    // Verification stays on either way.
    if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) {
        engine->network().setCaBundle(ca);
        logInfo(strf("Trusting the certificate authorities of %s (SSL_CERT_FILE) in place of the system's", ca));
    }
    std::unique_ptr<MainWindow> main = buildMainWindow(app, *engine);
    setCloseNow([controller = main->controller.get()] { controller->shutdown(); });
    main->window->setWindowIcon(launcherIcon());
    // A launcher started again in this folder asks this one to come forward, then ends.
    // The answer waits until the window is in front, so that the other launcher's
    // message comes up on top of it rather than under it.
    std::optional<platform::KnockListener> knocks = answerKnocks(folder, [window = main.get()] {
        logInfo("Another launcher asked for this window; bringing it to the front");
        window->bringToFront(std::chrono::milliseconds(300));
    });
    engine->downloads().beforeRestart = [&knocks] {
        if (knocks)
            knocks->close();
    };
    main->controller->start();
    if (beforeShow)
        beforeShow(*main);
    main->window->show();
    app.exec();
    // No knock may reach the window once it goes.
    if (knocks)
        knocks->close();
    setCloseNow(nullptr);
    // Background work stops and is joined before the engine it uses goes away.
    main.reset();
}

} // namespace brantock
