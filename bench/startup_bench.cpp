// Start-up time and idle memory of the launcher window, offscreen.
//
// Each run is a fresh process that performs the entry point's sequence (log, crash
// guard, self-update clean-up, QApplication, theme, engine, window, icon, controller start,
// show) in a temporary game folder and notes when the window's first paint has been
// flushed; the time is counted from the moment the harness forked it. The window
// then idles, its event loop running, with a register of 100 patches served by
// nginx on 127.0.0.1, every patch present and current, so the list is full and no
// download starts; then VmRSS is read from /proc/self/status.
//
// The reference, measured in the same run in the same way, is a bare QApplication
// with one empty QWidget of the window's size. As a check on the figures, the real
// brantock-launcher executable is started once in the same game folder and its
// resident memory read after the same idle time.
// usage: startup_bench [runs] [idle-seconds] [folder]

#include "core/support/config.h"
#include "core/support/crash_guard.h"
#include "core/launcher/launcher_engine.h"
#include "core/support/logger.h"
#include "core/support/paths.h"
#include "core/launcher/selfupdate.h"
#include "core/support/text.h"
#include "support.h"
#include "ui/resources.h"
#include "ui/startup.h"
#include "ui/theme.h"

#include <nlohmann/json.hpp>

#include <QApplication>
#include <QEvent>
#include <QIcon>
#include <QPixmap>
#include <QTimer>
#include <QWidget>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace bench;
using brantock::strf;

namespace {

constexpr int registerSize = 100;

long residentKiB(pid_t pid) {
    std::ifstream status(pid == 0 ? std::string("/proc/self/status") : strf("/proc/%d/status", int(pid)));
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

// Notes the first paint of `window`. The mark is posted from inside the paint, so it
// is taken once the whole window has been painted and flushed to its backing store.
class FirstPaint : public QObject {
public:
    FirstPaint(QWidget* window, std::chrono::milliseconds idle, std::string outFile)
        : window(window), idle(idle), outFile(std::move(outFile)) {
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* obj, QEvent* event) override {
        if (obj == window && event->type() == QEvent::Paint && !seen) {
            seen = true;
            QMetaObject::invokeMethod(
                this, [this] { painted(); }, Qt::QueuedConnection);
        }
        return false;
    }

private:
    void painted() {
        auto at = Clock::now();
        QTimer::singleShot(idle, this, [this, at] {
            std::ofstream(outFile) << at.time_since_epoch().count() << ' ' << residentKiB(0) << '\n';
            QApplication::quit();
        });
    }

    QWidget* window;
    std::chrono::milliseconds idle;
    std::string outFile;
    bool seen = false;
};

// The entry point's sequence in the game folder `game`.
int launcherChild(int argc, char** argv, const std::string& game, std::chrono::milliseconds idle,
                  const std::string& outFile) {
    using namespace brantock;
    const GameFolder folder(game);
    initLogger(game);
    std::unique_ptr<FirstPaint> watch;
    return runWithCrashGuard(game, [&] {
        runLauncher(folder, argc, argv,
                    [&](MainWindow& main) { watch = std::make_unique<FirstPaint>(main.window, idle, outFile); });
    });
}

int referenceChild(int argc, char** argv, std::chrono::milliseconds idle, const std::string& outFile) {
    QApplication app(argc, argv);
    QWidget window;
    window.setFixedSize(912, 850);
    FirstPaint watch(&window, idle, outFile);
    window.show();
    return app.exec();
}

std::vector<std::string> offscreen(const fs::path& work, const std::string& baseURL) {
    fs::path runtime = work / "runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    return {"QT_QPA_PLATFORM=offscreen", "BRANTOCK_BASE_URL=" + baseURL, "XDG_RUNTIME_DIR=" + runtime.string()};
}

struct Sample {
    double paintMs = 0;
    double rssMiB = 0;
};

// One fresh process of `mode`; its first paint counted from the fork.
Sample runOnce(const std::string& mode, const fs::path& game, double idleSeconds, const fs::path& work,
               const std::string& baseURL) {
    fs::path out = work / "sample";
    fs::remove(out);
    auto start = Clock::now();
    pid_t pid =
        spawn({selfPath(), mode, game.string(), std::to_string(idleSeconds), out.string()}, offscreen(work, baseURL));
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::ifstream in(out);
    Clock::rep ticks = 0;
    long rss = -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !(in >> ticks >> rss) || rss <= 0)
        die(mode + " run failed");
    Sample s;
    s.paintMs = std::chrono::duration<double, std::milli>(Clock::time_point(Clock::duration(ticks)) - start).count();
    s.rssMiB = rss / 1024.0;
    return s;
}

// The real executable in the game folder: its resident memory after `idleSeconds`.
double realExecutableMiB(const fs::path& game, double idleSeconds, const std::string& baseURL) {
    fs::path exe = game / "brantock-launcher";
    fs::copy_file(LAUNCHER_EXE, exe, fs::copy_options::overwrite_existing);
    pid_t pid = spawn({exe.string()}, offscreen(game.parent_path(), baseURL));
    std::this_thread::sleep_for(std::chrono::duration<double>(idleSeconds + 0.3));
    long rss = residentKiB(pid);
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (rss <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        die("brantock-launcher did not run and quit cleanly");
    return rss / 1024.0;
}

// A game folder where every patch of the served register is present and recorded.
void prepareGame(const fs::path& www, const fs::path& game) {
    nlohmann::json patches = nlohmann::json::object(), recorded = nlohmann::json::object();
    fs::create_directories(game / "Data");
    for (int i = 0; i < registerSize; ++i) {
        std::string name = strf("patch-%03d.MPQ", i);
        patches[name] = {{"name", strf("Data patch %d", i)},
                         {"description", strf("Textures and models of zone %d.", i)},
                         {"version", 1 + i % 9},
                         {"size_mb", 120.5}};
        recorded[name] = std::to_string(1 + i % 9);
        std::ofstream(game / "Data" / name) << 'x';
    }
    nlohmann::json reg = {
        {"format_version", "2.0"}, {"server_metadata", {{"build_number", 12340}}}, {"patches", patches}};
    std::ofstream(www / "patch_register.json") << reg.dump();
    nlohmann::json versions = {
        {"format_version", "1.0"}, {"last_updated", "2024-05-01T12:00:00Z"}, {"files", recorded}};
    std::ofstream(game / "Data" / "client_versions.json") << versions.dump(2);
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--reference")
        return referenceChild(1, argv, std::chrono::milliseconds(long(std::atof(argv[3]) * 1000)), argv[4]);
    if (argc == 5 && std::string(argv[1]) == "--launcher")
        return launcherChild(1, argv, argv[2], std::chrono::milliseconds(long(std::atof(argv[3]) * 1000)), argv[4]);

    int runs = argc > 1 ? std::atoi(argv[1]) : 5;
    double idle = argc > 2 ? std::atof(argv[2]) : 3;
    fs::path folder = argc > 3 ? fs::path(argv[3]) : defaultFolder();
    if (runs <= 0 || idle <= 0)
        die("usage: startup_bench [runs] [idle-seconds] [folder]");

    fs::path work = makeWorkDir(folder, "brantock-startup-bench");
    fs::create_directories(work / "www");
    fs::path game = work / "game";
    prepareGame(work / "www", game);

    std::vector<double> paint[2], rss[2];
    double realMiB = 0;
    {
        Nginx nginx(work / "www", work);
        for (int i = 0; i < runs; ++i) {
            Sample ours = runOnce("--launcher", game, idle, work, nginx.baseURL());
            Sample ref = runOnce("--reference", game, idle, work, nginx.baseURL());
            paint[0].push_back(ours.paintMs);
            rss[0].push_back(ours.rssMiB);
            paint[1].push_back(ref.paintMs);
            rss[1].push_back(ref.rssMiB);
        }
        realMiB = realExecutableMiB(game, idle, nginx.baseURL());
    }
    std::ifstream log(game / "debug.log");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    bool online = text.find("Client: Wow.exe") != std::string::npos && text.find("Queued:") == std::string::npos;
    removeWorkDir(work);
    if (!online)
        die("the launcher did not read the register, or started a download");

    double paintOurs = median(paint[0]), paintRef = median(paint[1]);
    double rssOurs = median(rss[0]), rssRef = median(rss[1]);
    std::printf("offscreen, median of %d runs, idle %.1f s with a register of %d patches, all current\n", runs, idle,
                registerSize);
    std::printf("launcher window:  first paint %6.1f ms, idle memory %5.1f MiB\n", paintOurs, rssOurs);
    std::printf("empty QWidget:    first paint %6.1f ms, idle memory %5.1f MiB\n", paintRef, rssRef);
    std::printf("brantock-launcher executable: idle memory %.1f MiB\n", realMiB);
    tableRow("start-up to first paint", strf("%.0f ms", paintOurs), strf("empty QWidget %.0f ms", paintRef),
             strf("%.1fx ref (< 300 ms)", paintOurs / paintRef), verdict(paintOurs < 300));
    tableRow("idle memory (VmRSS)", strf("%.1f MiB (executable %.1f)", rssOurs, realMiB),
             strf("empty QWidget %.1f MiB", rssRef), strf("%.1fx ref (< 60 MiB)", rssOurs / rssRef),
             verdict(std::max(rssOurs, realMiB) < 60));
    std::printf("first paint %.0f ms (target < 300), idle memory %.1f MiB (target < 60)\n", paintOurs, rssOurs);
    return 0;
}
