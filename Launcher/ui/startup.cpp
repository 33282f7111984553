// The launcher's start-up sequence, once the log is open.

#include "ui/startup.h"

#include "core/config.h"
#include "core/launcher_engine.h"
#include "core/logger.h"
#include "core/selfupdate.h"
#include "core/single_instance.h"
#include "core/text.h"
#include "platform/platform.h"
#include "ui/resources.h"
#include "ui/theme.h"

#include <QApplication>
#include <QIcon>
#include <QMessageBox>
#include <QPixmap>
#include <QWidget>

#include <chrono>
#include <thread>

#ifndef _WIN32
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace brantock {

namespace {

#ifndef _WIN32
int quitPipe[2] = {-1, -1};

// A terminal's Ctrl+C or a service manager's stop closes the window the normal way,
// so the background work is stopped and joined like on any other close. Whatever the
// launcher is busy with, it ends within a second: a watcher that does not depend on
// the GUI thread ends the process when the normal way takes too long. The pipe is
// close-on-exec, so the game and a restarted launcher never inherit it, and its write
// end is non-blocking, so the handler never waits.
void quitOnSignals(QApplication& app) {
    if (::pipe2(quitPipe, O_CLOEXEC) != 0)
        return;
    ::fcntl(quitPipe[1], F_SETFL, ::fcntl(quitPipe[1], F_GETFL) | O_NONBLOCK);
    std::thread([&app] {
        char c;
        while (::read(quitPipe[0], &c, 1) < 0 && errno == EINTR) {
        }
        QMetaObject::invokeMethod(
            &app, [] { QApplication::quit(); }, Qt::QueuedConnection);
        std::this_thread::sleep_for(std::chrono::milliseconds(750));
        logWarning("The launcher did not close within a second of being asked to; ending it");
        platform::exitNow(0);
    }).detach();
    struct sigaction sa {};
    sa.sa_handler = [](int) {
        int saved = errno;
        char c = 1;
        (void)!::write(quitPipe[1], &c, 1);
        errno = saved;
    };
    ::sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
}
#else
void quitOnSignals(QApplication&) {}
#endif

} // namespace

void runLauncher(int argc, char** argv, const std::function<void(MainWindow&)>& beforeShow) {
    logInfo(strf("Brantock Launcher v%s starting", std::string(appVersion).c_str()));
    // Qt would act on options of its own (-platform, -style, -reverse, ...) and remove
    // them from the list it is given; the launcher has none, so Qt sees only the
    // program's name. argv stays as it is (a restart after a self-update takes the
    // arguments from the system anyway).
    static char fallbackName[] = "brantock-launcher";
    char* qtArgv[] = {argc > 0 && argv[0] ? argv[0] : fallbackName, nullptr};
    int qtArgc = 1;
    // Taken before anything touches the folder (the update clean-up included).
    InstanceClaim claim = claimGameFolder(std::chrono::seconds(3));
    if (claim.result == InstanceClaim::Result::AnotherRuns) {
        logInfo("Another launcher is already running in this folder");
        QApplication app(qtArgc, qtArgv);
        if (QGuiApplication::platformName() != "offscreen")
            QMessageBox::information(nullptr, "Brantock Craft Launcher",
                                     "Another launcher is already running in this folder.");
        return;
    }
    cleanupSelfUpdate();
    QApplication app(qtArgc, qtArgv);
    applyTheme(app);
    quitOnSignals(app);
    std::unique_ptr<LauncherEngine> engine = std::make_unique<LauncherEngine>();
    std::unique_ptr<MainWindow> main = buildMainWindow(app, *engine);
    QPixmap icon;
    icon.loadFromData(resourceIconPng().bytes, "PNG");
    main->window->setWindowIcon(QIcon(icon));
    main->controller->start();
    if (beforeShow)
        beforeShow(*main);
    main->window->show();
    app.exec();
    // Background work stops and is joined before the engine it uses goes away.
    main.reset();
}

} // namespace brantock
