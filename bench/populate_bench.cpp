// Times LauncherController::rebuildList, the rebuild of the patch list, for registers of
// 1,000, 10,000 and 100,000 files in a game folder where every file is present and
// recorded at the register's version, and prints the time per file at each size.
// The reference, measured in the same run, is one presence check (stat) of every
// file: the least work a rebuild has to do.
//
// The program copies itself into a fresh game folder and runs from there, so the
// launcher finds its folder the way it does for a player: from its own executable's
// path, read afresh on every call, which is part of what a rebuild costs.
// No network: the register is put in place as a fetch would.
// usage: populate_bench [Google Benchmark flags] [--folder=DIR] [files...]

#include "controller/launcher_controller.h"
#include "core/launcher/launcher_engine.h"
#include "core/register/patch_register.h"
#include "core/support/paths.h"
#include "core/support/text.h"
#include "core/files/version_manager.h"
#include "support.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sys/wait.h>
#include <unistd.h>

using namespace bench;
using namespace brantock;
using namespace std::chrono_literals;

namespace {

const char* inGameFolder = "BRANTOCK_POPULATE_BENCH_GAME";

std::string patchName(int i) {
    return strf("patch-%06d.MPQ", i);
}

// Standard output stays quiet while a game folder is set up (the register client
// logs the game executable it chose).
class Quiet {
public:
    Quiet() : saved(::dup(1)) {
        std::fflush(stdout);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::close(null);
    }
    ~Quiet() {
        std::fflush(stdout);
        ::dup2(saved, 1);
        ::close(saved);
    }

private:
    int saved;
};

// The game folder with `files` patches, all present and recorded, and a controller
// over it whose window does nothing and whose timers never fall due.
struct World {
    int files = 0;
    std::vector<std::string> dataPaths;
    std::unique_ptr<LauncherEngine> engine;
    std::unique_ptr<LauncherController> ui;

    void build(int n) {
        if (files == n)
            return;
        Quiet quiet;
        ui.reset();
        engine.reset();
        const GameFolder folder = GameFolder::ofExecutable();
        const std::string& app = folder.path();
        fs::path data = fs::path(app) / "Data";
        std::error_code ec;
        fs::remove_all(data, ec);
        fs::create_directories(data);

        nlohmann::json patches = nlohmann::json::object();
        nlohmann::json recorded = nlohmann::json::object();
        dataPaths.clear();
        for (int i = 0; i < n; ++i) {
            std::string name = patchName(i);
            int version = 1 + i % 40;
            patches[name] = {{"name", strf("Data patch %d", i)},
                             {"description", strf("Textures and models of zone %d.", i)},
                             {"version", version},
                             {"size_mb", 12.5 + i % 7},
                             {"last_modified", "2024-05-01T12:00:00Z"}};
            recorded[name] = std::to_string(version);
            dataPaths.push_back((data / name).string());
            std::ofstream(dataPaths.back()) << 'x';
        }
        nlohmann::json versions = {
            {"format_version", "1.0"}, {"last_updated", "2024-05-01T12:00:00Z"}, {"files", recorded}};
        std::ofstream(data / "client_versions.json") << versions.dump(2);
        nlohmann::json doc = {{"format_version", "2.0"},
                              {"last_updated", "2024-05-01T12:00:00Z"},
                              {"server_metadata", {{"build_number", 12340}}},
                              {"patches", patches}};

        engine = std::make_unique<LauncherEngine>(folder);
        auto parsed = parseRegister(doc.dump());
        if (!parsed)
            die("register not readable: " + parsed.error());
        engine->patchRegister().install(std::move(parsed->document));
        WindowView view;
        view.setStatus = [](const std::string&) {};
        view.setConnection = [](const std::string&, bool) {};
        view.setBuildText = [](const std::string&) {};
        view.setPatchCount = [](const std::string&) {};
        view.setDescription = [](const std::string&) {};
        view.setProgress = [](double) {};
        view.setProgressVisible = [](bool) {};
        view.setOverallProgress = [](const std::string&) {};
        view.setLaunchEnabled = [](bool) {};
        view.refreshList = [] {};
        view.showError = [](const std::string&) {};
        view.confirm = [](const std::string&, const std::string&, std::function<void(bool)> answer) { answer(false); };
        Timing never;
        never.refreshDelay = never.installDelay = never.wowCheckPeriod = never.patchCheckPeriod = 24h;
        never.autoDownloadDelay = never.firstAutoDownloadDelay = never.versionSaveInterval = 24h;
        ui = std::make_unique<LauncherController>(*engine, std::move(view), never);
        files = n;
    }
};

World world;

void rebuildList(benchmark::State& state) {
    world.build(int(state.range(0)));
    for (auto _ : state)
        world.ui->rebuildList();
    for (const auto& [name, st] : world.ui->snapshotForTesting().states)
        if (st != PatchState::Updated) {
            state.SkipWithError(("not up to date: " + name).c_str());
            break;
        }
    state.counters["per_file"] = benchmark::Counter(
        double(state.range(0)), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void statEveryFile(benchmark::State& state) {
    world.build(int(state.range(0)));
    for (auto _ : state) {
        int present = 0;
        for (const auto& path : world.dataPaths)
            present += fileExists(path);
        benchmark::DoNotOptimize(present);
    }
    state.counters["per_file"] = benchmark::Counter(
        double(state.range(0)), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// CPU seconds per call of every benchmark run, by name ("rebuildList/10000"). The
// rebuild runs on one thread and never waits, so its CPU time is what it costs; the
// wall time would also count whatever else the machine runs meanwhile.
class Capture : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> seconds;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs)
            if (!r.error_occurred && r.iterations > 0)
                seconds[r.benchmark_name()] = r.cpu_accumulated_time / double(r.iterations);
        ConsoleReporter::ReportRuns(runs);
    }
};

// Copies the program into a fresh game folder, runs the copy there and removes the folder.
int runInGameFolder(const std::vector<std::string>& arguments, const fs::path& parent) {
    fs::path game = makeWorkDir(parent, "brantock-populate-bench");
    fs::path exe = game / "populate_bench";
    fs::copy_file(selfPath(), exe);
    std::vector<std::string> args{exe.string()};
    args.insert(args.end(), arguments.begin(), arguments.end());
    pid_t pid = spawn(args, {std::string(inGameFolder) + "=1"}, false);
    int status = 0;
    ::waitpid(pid, &status, 0);
    removeWorkDir(game);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

} // namespace

int main(int argc, char** argv) {
    // The copy gets the flags too, so they are taken before Google Benchmark consumes them.
    std::vector<std::string> original(argv + 1, argv + argc);
    benchmark::Initialize(&argc, argv);
    fs::path parent = defaultFolder();
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--folder=", 0) == 0)
            parent = a.substr(9);
        else if (int n = std::atoi(a.c_str()); n > 0)
            sizes.push_back(n);
        else
            die("usage: populate_bench [Google Benchmark flags] [--folder=DIR] [files...]");
    }
    if (!std::getenv(inGameFolder))
        return runInGameFolder(original, parent);
    if (sizes.empty())
        sizes = {1000, 10000, 100000};
    std::sort(sizes.begin(), sizes.end());

    for (int n : sizes) {
        benchmark::RegisterBenchmark("rebuildList", rebuildList)->Arg(n)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("statEveryFile", statEveryFile)->Arg(n)->Unit(benchmark::kMillisecond);
    }
    Capture capture;
    benchmark::RunSpecifiedBenchmarks(&capture);
    world.ui.reset();
    world.engine.reset();

    std::printf("\nrebuildList (CPU time) per file, against one stat per file:\n");
    double firstPerFile = 0, lastPerFile = 0, firstStat = 0, lastStat = 0;
    bool complete = true;
    for (int n : sizes) {
        auto ours = capture.seconds.find(strf("rebuildList/%d", n));
        auto ref = capture.seconds.find(strf("statEveryFile/%d", n));
        if (ours == capture.seconds.end() || ref == capture.seconds.end()) {
            complete = false;
            continue;
        }
        double perFile = ours->second / n, refPerFile = ref->second / n;
        if (firstPerFile == 0) {
            firstPerFile = perFile;
            firstStat = refPerFile;
        }
        lastPerFile = perFile;
        lastStat = refPerFile;
        std::printf("  %7d files: %9.2f ms, %6.2f us per file; stat %6.2f us per file; ratio %.1f\n", n,
                    ours->second * 1e3, perFile * 1e6, refPerFile * 1e6, perFile / refPerFile);
        tableRow(strf("rebuildList %d files", n), strf("%.1f ms (%.2f us/file)", ours->second * 1e3, perFile * 1e6),
                 strf("stat %.2f us/file", refPerFile * 1e6),
                 n == 10000 ? strf("%.1fx stat (< 100 ms)", perFile / refPerFile)
                            : strf("%.1fx stat", perFile / refPerFile),
                 n == 10000 ? verdict(ours->second < 0.100) : "-");
    }
    if (!complete)
        die("a benchmark failed");
    if (sizes.size() > 1) {
        // Ordered maps make every lookup O(log n): from 1,000 to 100,000 files that alone
        // gives about 1.7. A step that grew with the register (a listing per file) would be
        // far beyond 2.
        double growth = lastPerFile / firstPerFile;
        double statGrowth = lastStat / firstStat;
        std::printf("per-file cost at %d files / at %d files: %.2f (target <= 2; stat alone: %.2f)\n", sizes.back(),
                    sizes.front(), growth, statGrowth);
        tableRow(strf("rebuildList growth %d/%d files", sizes.back(), sizes.front()), strf("%.2fx per file", growth),
                 strf("stat %.2fx", statGrowth), "<= 2", verdict(growth <= 2));
    }
    return 0;
}
