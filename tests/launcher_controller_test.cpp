// The controller's rules, against a real register on 127.0.0.1 and a
// temporary game folder, with the window replaced by a recorder.

#include "controller/launcher_controller.h"
#include "controller/reconciliation.h"
#include "controller/row_store.h"
#include "core/support/digest.h"
#include "core/game/game_layout.h"
#include "core/game/game_process.h"
#include "core/net/http.h"
#include "core/download/download_context.h"
#include "core/launcher/launcher_engine.h"
#include "core/register/patch_register.h"
#include "core/register/register_trust.h"
#include "core/support/text.h"
#include "core/files/version_manager.h"
#include "minisign_tool.h"
#include "stand_in_game.h"
#include "test_env.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>

using namespace brantock;
using namespace std::chrono_literals;
using testsupport::LogCapture;
namespace fs = std::filesystem;
using testsupport::md5Hex;
using testsupport::server;
using testsupport::StandInGame;
using testsupport::standInGameScript;
using testsupport::TempAppDir;
using testsupport::waitFor;

namespace {

// Everything the controller did to the window, in order.
struct Recorder {
    std::mutex mu;
    std::vector<std::string> statuses;
    std::string connection, build, count, description;
    bool online = false;
    double progress = -1;
    bool progressVisible = false;
    int launchEnabled = -1; // -1: never set
    int refreshes = 0;
    std::vector<std::string> errors;
    std::string progressButton;
    int doneNotices = 0;
    std::vector<std::string> overall; // every line of the whole queue's progress
    std::string alert, alertAction, launchText;
    struct Question {
        std::string title, text;
        std::function<void(bool)> answer;
    };
    std::vector<Question> questions;

    WindowView view() {
        WindowView v;
        v.setStatus = [this](const std::string& t) {
            std::lock_guard l(mu);
            statuses.push_back(t);
        };
        v.setConnection = [this](const std::string& t, bool on) {
            std::lock_guard l(mu);
            connection = t;
            online = on;
        };
        v.setBuildText = [this](const std::string& t) {
            std::lock_guard l(mu);
            build = t;
        };
        v.setPatchCount = [this](const std::string& t) {
            std::lock_guard l(mu);
            count = t;
        };
        v.setDescription = [this](const std::string& t) {
            std::lock_guard l(mu);
            description = t;
        };
        v.setProgress = [this](double f) {
            std::lock_guard l(mu);
            progress = f;
        };
        v.setProgressVisible = [this](bool on) {
            std::lock_guard l(mu);
            progressVisible = on;
        };
        v.setLaunchEnabled = [this](bool on) {
            std::lock_guard l(mu);
            launchEnabled = on;
        };
        v.refreshList = [this] {
            std::lock_guard l(mu);
            ++refreshes;
        };
        v.showError = [this](const std::string& t) {
            std::lock_guard l(mu);
            errors.push_back(t);
        };
        v.setProgressButton = [this](const std::string& t) {
            std::lock_guard l(mu);
            progressButton = t;
        };
        v.notifyDone = [this] {
            std::lock_guard l(mu);
            ++doneNotices;
        };
        v.setOverallProgress = [this](const std::string& t) {
            std::lock_guard l(mu);
            overall.push_back(t);
        };
        v.setAlert = [this](const std::string& t, const std::string& action) {
            std::lock_guard l(mu);
            alert = t;
            alertAction = action;
        };
        v.setLaunchText = [this](const std::string& t) {
            std::lock_guard l(mu);
            launchText = t;
        };
        v.confirm = [this](const std::string& title, const std::string& text, std::function<void(bool)> answer) {
            std::lock_guard l(mu);
            questions.push_back({title, text, std::move(answer)});
        };
        return v;
    }
    // Answers the newest question as the window does: once, outside the recorder.
    void answer(bool yes) {
        std::function<void(bool)> reply;
        {
            std::lock_guard l(mu);
            ASSERT_FALSE(questions.empty());
            reply = std::move(questions.back().answer);
        }
        reply(yes);
    }
    size_t questionCount() {
        std::lock_guard l(mu);
        return questions.size();
    }
    // A field read while background tasks may write it.
    template <class T> T get(const T& field) {
        std::lock_guard l(mu);
        return field;
    }
    std::string lastStatus() {
        std::lock_guard l(mu);
        return statuses.empty() ? "" : statuses.back();
    }
    bool sawStatus(const std::string& text) {
        std::lock_guard l(mu);
        return std::find(statuses.begin(), statuses.end(), text) != statuses.end();
    }
};

// Timings for tests that drive the controller by hand: nothing fires by itself.
Timing manual() {
    Timing t;
    t.refreshDelay = t.installDelay = t.wowCheckPeriod = t.patchCheckPeriod = 1h;
    t.autoDownloadDelay = t.firstAutoDownloadDelay = 1h;
    return t;
}

Timing fast() {
    Timing t;
    t.refreshDelay = 10ms;
    t.installDelay = 20ms;
    t.wowCheckPeriod = 200ms;
    t.patchCheckPeriod = 1h;
    t.autoDownloadDelay = 20ms;
    return t;
}

class Controller : public ::testing::Test {
protected:
    void SetUp() override { server().clear(); }
    void TearDown() override {
        controller.reset();
        engine.reset();
    }
    // A register of build 7 with `patches`; `extra` adds top-level keys.
    void registerJson(const nlohmann::json& patches, const nlohmann::json& extra = nlohmann::json::object()) {
        nlohmann::json doc = {{"server_metadata", {{"build_number", 7}}}, {"patches", patches}};
        doc.update(extra);
        server().file("/patch_register.json", doc.dump());
    }
    void start(Timing timing = manual()) {
        engine = std::make_unique<LauncherEngine>(app.folder());
        controller = std::make_unique<LauncherController>(*engine, rec.view(), timing);
    }
    std::vector<PatchRow> rows() {
        std::vector<PatchRow> out;
        for (int64_t i = 0; i < controller->rows()->size(); ++i)
            out.push_back(*controller->rows()->row(i));
        return out;
    }
    std::string stateOf(const std::string& name) {
        auto states = controller->snapshotForTesting().states;
        auto it = states.find(name);
        return it == states.end() ? "" : std::string(stateWord(it->second));
    }
    // Starts the controller's background work with automatic downloads 20 ms after a
    // rebuild, and builds the list once.
    void startAndQueueMissing() {
        Timing t = manual();
        t.autoDownloadDelay = t.firstAutoDownloadDelay = 20ms;
        start(t);
        ASSERT_TRUE(engine->fetchRegister());
        controller->start();
        controller->rebuildList();
    }
    // Downloads one at a time, as a player may set it, for tests about the queue's order.
    void oneAtATime() { app.write("launcher_settings.json", R"({"parallel_downloads": 1})"); }
    int64_t failuresOf(const std::string& name) {
        auto failures = controller->snapshotForTesting().failures;
        auto it = failures.find(name);
        return it == failures.end() ? 0 : it->second;
    }

    TempAppDir app;
    Recorder rec;
    std::unique_ptr<LauncherEngine> engine;
    std::unique_ptr<LauncherController> controller;
};

} // namespace

TEST_F(Controller, RowsFollowTheRegisterInByteOrder) {
    // Byte order puts capitals first ("Y" before "b"); names that differ only in case are one file on Windows and never
    // both in a register.
    registerJson(nlohmann::json::parse(R"({"b.mpq": {"version": 11, "size_mb": 1000},
                    "A.mpq": {"version": 255, "size_mb": 999.9, "name": "Alpha", "description": "First"},
                    "Y.MPQ": {"version": 11, "size_mb": 2048},
                    "z.mpq": {"version": 11, "size_mb": 0}})"));
    app.write("Data/A.mpq", "a");
    app.write("Data/Y.MPQ", "a");
    start();
    engine->versions().setVersion("A.mpq", "255");
    engine->versions().setVersion("Y.MPQ", "10");
    engine->versions().setVersion("b.mpq", "11"); // recorded, but the file is gone
    ASSERT_TRUE(engine->fetchRegister());
    controller->rebuildList();

    auto r = rows();
    ASSERT_EQ(r.size(), 4u);
    struct Expect {
        const char *file, *state, *version, *size, *name, *description;
    } expect[] = {
        {"A.mpq", "updated", "vFF", "999.9 MB", "Alpha", "First"},
        {"Y.MPQ", "missing", "vA -> vB", "2.0 GB", "Y.MPQ", "No description available."},
        {"b.mpq", "missing", "vB", "1.0 GB", "b.mpq", "No description available."},
        {"z.mpq", "missing", "vB", "", "z.mpq", "No description available."},
    };
    for (size_t i = 0; i < r.size(); ++i) {
        EXPECT_EQ(r[i].filename, expect[i].file);
        EXPECT_EQ(stateWord(r[i].state), expect[i].state) << r[i].filename;
        EXPECT_EQ(r[i].versionText, expect[i].version) << r[i].filename;
        EXPECT_EQ(r[i].sizeText, expect[i].size) << r[i].filename;
        EXPECT_EQ(r[i].displayName, expect[i].name);
        EXPECT_EQ(r[i].description, expect[i].description);
    }
    EXPECT_EQ(engine->versions().version("b.mpq"), ""); // cleared: the file is gone
    EXPECT_EQ(rec.launchEnabled, 0);
    EXPECT_GE(rec.refreshes, 1);
}

TEST_F(Controller, AStaleBundleMemberSendsTheBundleBack) {
    std::string good = "good", bad = "bad";
    registerJson({{"Kazrune", {{"version", 2}, {"files", {{{"name", "Kazrune.dll"}, {"checksum", md5Hex(good)}}}}}}});
    app.write("Kazrune.dll", bad);
    start();
    ASSERT_TRUE(engine->fetchRegister());
    engine->versions().setVersion("Kazrune", "2");
    LogCapture log;
    controller->rebuildList();
    EXPECT_TRUE(log.hasLine("WARNING", "Kazrune v2 recorded but [Kazrune.dll] is another build - downloading again"));
    EXPECT_EQ(engine->versions().version("Kazrune"), "");
    EXPECT_EQ(stateOf("Kazrune"), "missing");
    EXPECT_EQ(rows().at(0).versionText, "v2");
}

TEST_F(Controller, ProgressTexts) {
    start();
    controller->markDownloadingForTesting("big.mpq", std::chrono::steady_clock::now());
    const int64_t MiB = 1 << 20;

    controller->receiveForTesting(DownloadProgress{"big.mpq", 512 * 1024, -1});
    EXPECT_EQ(rec.lastStatus(), "Downloading big.mpq: 512 KB");
    EXPECT_EQ(rec.progress, -1); // unknown size leaves the bar alone

    controller->markDownloadingForTesting("big.mpq", std::chrono::steady_clock::now() + 1h); // no time has passed yet
    controller->receiveForTesting(DownloadProgress{"big.mpq", 512 * 1024, 2 * MiB});
    EXPECT_EQ(rec.lastStatus(), "Downloading big.mpq: 0.5/2.0 MB (25%)");
    EXPECT_DOUBLE_EQ(rec.progress, 0.25);
    // A delta's bytes are said to be a delta's.
    controller->receiveForTesting(DownloadProgress{"big.mpq", MiB, 2 * MiB, true});
    EXPECT_EQ(rec.lastStatus(), "Downloading big.mpq (delta): 1.0/2.0 MB (50%)");

    // Half done: the remaining time equals the time taken so far.
    struct Case {
        double elapsed;
        const char* eta;
    } cases[] = {{59.4, "59s"}, {59.6, "60s"}, {60.0, "1.0m"}, {150.0, "2.5m"}};
    for (const auto& c : cases) {
        controller->markDownloadingForTesting("big.mpq", std::chrono::steady_clock::now() -
                                                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                         std::chrono::duration<double>(c.elapsed)));
        controller->receiveForTesting(DownloadProgress{"big.mpq", 100 * MiB, 200 * MiB});
        std::string speed = strf("%.1f", 100 / c.elapsed);
        EXPECT_EQ(rec.lastStatus(),
                  "Downloading big.mpq: 100.0/200.0 MB (50%) \u2014 " + speed + " MB/s \u2014 ETA: " + c.eta);
    }

    // After a resume the speed and the time left are of this request's bytes, from when
    // it began; the counts stay those of the whole file.
    struct Resumed {
        int64_t from, downloaded, total;
        double seconds; // since the request began
        double speed, eta;
    } resumed[] = {{15 * MiB, 17 * MiB, 38 * MiB, 1.0, 2.0, 10.5}, {4 * MiB, 5 * MiB, 20 * MiB, 2.0, 0.5, 30.0}};
    for (const auto& c : resumed) {
        controller->markDownloadingForTesting("big.mpq", std::chrono::steady_clock::now());
        DownloadProgress p{"big.mpq", c.downloaded, c.total};
        p.attemptFrom = c.from;
        p.attemptStarted =
            std::chrono::steady_clock::now() -
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(c.seconds));
        controller->receiveForTesting(p);
        std::string status = rec.lastStatus();
        std::string counts = strf("Downloading big.mpq: %.1f/%.1f MB (%d%%) \u2014 ", double(c.downloaded) / MiB,
                                  double(c.total) / MiB, int(100 * c.downloaded / c.total));
        ASSERT_EQ(status.rfind(counts, 0), 0u) << status;
        // Time only passes: the speed can only be lower and the time left longer than these.
        double speed = std::stod(status.substr(counts.size()));
        EXPECT_LE(speed, c.speed) << status;
        std::string eta = status.substr(status.rfind("ETA: ") + 5);
        EXPECT_GE(std::stod(eta), eta.back() == 'm' ? c.eta / 60 - 0.05 : c.eta - 0.5) << status;
    }

    // A small file in kilobytes; no speed before a second of its bytes, and no time left
    // of nothing while bytes are still to come.
    struct Small {
        int64_t downloaded, total;
        double elapsed;
        const char* status;
    } small[] = {
        {300 * 1024, 700 * 1024, 0.1, "Downloading big.mpq: 300 KB/700 KB (42%)"},
        {700 * 1024, 700 * 1024, 3.0, "Downloading big.mpq: 700 KB/700 KB (100%)"},
        {199 * MiB, 200 * MiB, 100.0, "Downloading big.mpq: 199.0/200.0 MB (99%) \u2014 2.0 MB/s \u2014 ETA: 1s"},
    };
    for (const auto& c : small) {
        controller->markDownloadingForTesting("big.mpq",
                                              std::chrono::steady_clock::now() -
                                                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                      std::chrono::duration<double>(c.elapsed)));
        controller->receiveForTesting(DownloadProgress{"big.mpq", c.downloaded, c.total});
        EXPECT_EQ(rec.lastStatus(), c.status);
    }

    // Progress that arrives after its result changes nothing.
    controller->receiveForTesting(DownloadResult{"big.mpq", false, "Cancelled", PatchState::Missing});
    double bar = rec.progress;
    controller->receiveForTesting(DownloadProgress{"big.mpq", 150 * MiB, 200 * MiB});
    EXPECT_EQ(rec.lastStatus(), "Cancelled");
    EXPECT_EQ(rec.progress, bar);
    EXPECT_FALSE(rec.progressVisible);
}

TEST_F(Controller, ResultsRecordVersionsAndCountFailures) {
    registerJson(nlohmann::json::parse(R"({"a.mpq": {"version": 5}, "b.mpq": {"version": 6}})"));
    start();
    ASSERT_TRUE(engine->fetchRegister());
    auto finish = [&](const DownloadResult& r) {
        controller->markDownloadingForTesting(r.filename, std::chrono::steady_clock::now());
        controller->receiveForTesting(r);
    };
    finish({"a.mpq", true, "Downloaded a.mpq", PatchState::Pending});
    EXPECT_EQ(engine->versions().version("a.mpq"), ""); // recorded once installed
    EXPECT_EQ(rec.lastStatus(), "Downloaded a.mpq");

    finish({"b.mpq", false, "Download failed: x", PatchState::Missing});
    finish({"b.mpq", false, "Download failed: x", PatchState::Missing});
    EXPECT_EQ(failuresOf("b.mpq"), 2);
    app.write("Data/b.mpq", "b");
    finish({"b.mpq", true, "Downloaded b.mpq", PatchState::Updated});
    EXPECT_EQ(engine->versions().version("b.mpq"), "6");
    EXPECT_FALSE(controller->snapshotForTesting().failures.count("b.mpq"));
    EXPECT_EQ(stateOf("b.mpq"), "updated");

    finish({"gone.mpq", true, "Downloaded gone.mpq", PatchState::Updated}); // no longer in the register
    EXPECT_EQ(engine->versions().version("gone.mpq"), "");
    EXPECT_EQ(stateOf("gone.mpq"), "updated");
}

TEST_F(Controller, DownloadsRunOneAtATimeInQueueOrder) {
    registerJson(
        nlohmann::json::parse(R"({"a.mpq": {"version": 1}, "b.mpq": {"version": 1}, "c.mpq": {"version": 1}})"));
    for (const char* name : {"a.mpq", "b.mpq", "c.mpq"})
        server().route(std::string("/MPQ/") + name, testsupport::trickle(std::string(4096, name[0]), 1024, 20));
    oneAtATime();
    Timing t = manual();
    start(t);
    ASSERT_TRUE(engine->fetchRegister());
    controller->start();
    controller->queueDownload("b.mpq");
    controller->queueDownload("c.mpq");
    controller->queueDownload("a.mpq");
    controller->queueDownload("c.mpq"); // already queued
    EXPECT_EQ(controller->snapshotForTesting().waiting.size(), 2u);
    ASSERT_TRUE(waitFor([&] { return stateOf("a.mpq") == "updated"; }, 20));
    EXPECT_EQ(stateOf("b.mpq"), "updated");
    EXPECT_EQ(stateOf("c.mpq"), "updated");
    std::vector<std::string> order;
    for (const auto& r : server().requests())
        if (r.path.rfind("/MPQ/", 0) == 0)
            order.push_back(r.path);
    EXPECT_EQ(order, (std::vector<std::string>{"/MPQ/b.mpq", "/MPQ/c.mpq", "/MPQ/a.mpq"}));
    EXPECT_EQ(engine->versions().version("c.mpq"), "1");
}

// After its download a staged file is not installed yet: its row shows the step from
// the installed version until the installation pass; an installed one shows the new.
TEST_F(Controller, ARowShowsTheInstalledVersionUntilItsStagedFileIsInstalled) {
    struct Case {
        PatchState end;
        const char* versionText;
    } cases[] = {{PatchState::Pending, "v3 -> v4"}, {PatchState::Updated, "v4"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(stateWord(c.end));
        registerJson(nlohmann::json::parse(R"({"a.mpq": {"version": 4}})"));
        app.write("Data/a.mpq", "version three");
        start();
        ASSERT_TRUE(engine->fetchRegister());
        engine->versions().setVersion("a.mpq", "3");
        controller->rebuildList();
        ASSERT_EQ(controller->rows()->size(), 1);
        EXPECT_EQ(controller->rows()->row(0)->versionText, "v3 -> v4");
        controller->markDownloadingForTesting("a.mpq", std::chrono::steady_clock::now());
        controller->receiveForTesting(DownloadResult{"a.mpq", true, "Downloaded a.mpq", c.end});
        EXPECT_EQ(controller->rows()->row(0)->state, c.end);
        EXPECT_EQ(controller->rows()->row(0)->versionText, c.versionText);
        controller.reset();
        engine.reset();
    }
}

TEST_F(Controller, ThreeFailuresStopAutomaticRetriesUntilTheRowIsSelected) {
    registerJson(nlohmann::json::parse(R"({"a.mpq": {"version": 1}})"));
    server().route("/MPQ/a.mpq", testsupport::withStatus(404, "<html>gone</html>"));
    startAndQueueMissing();
    ASSERT_TRUE(waitFor([&] { return failuresOf("a.mpq") == 3 && !controller->downloadRunning(); }));
    std::this_thread::sleep_for(300ms); // room for a fourth attempt that must not come
    EXPECT_EQ(server().hits("/MPQ/a.mpq"), 3);
    EXPECT_EQ(stateOf("a.mpq"), "failed");
    EXPECT_EQ(rec.lastStatus(), "Download failed: HTTP 404 Not Found");

    server().file("/MPQ/a.mpq", "fixed");
    controller->selectRow(0);
    EXPECT_EQ(rec.get(rec.description), "No description available.");
    ASSERT_TRUE(waitFor([&] { return stateOf("a.mpq") == "updated"; }));
    EXPECT_EQ(app.read("Data/a.mpq"), "fixed");
}

// Three failures stop the automatic attempts only for the content they happened with:
// a register that fixes the entry brings the file back at the register watch's tick.
TEST_F(Controller, AChangedRegisterEntryForgetsItsFailures) {
    struct Case {
        const char* what;
        int version;
    } cases[] = {{"a new version", 2}, {"the same version with another checksum", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server().clear();
        fs::remove_all(app.join("Data"));
        auto publish = [&](int version, const std::string& wanted) {
            registerJson({{"a.mpq", {{"version", version}, {"sha256", sha256Hex(wanted)}}}});
        };
        publish(1, "the good bytes");
        server().file("/MPQ/a.mpq", "other bytes");
        startAndQueueMissing();
        ASSERT_TRUE(waitFor([&] { return failuresOf("a.mpq") == 3 && !controller->downloadRunning(); }));
        EXPECT_EQ(server().hits("/MPQ/a.mpq"), 3);

        server().file("/MPQ/a.mpq", "fixed bytes");
        publish(c.version, "fixed bytes");
        controller->checkRegister();
        ASSERT_TRUE(waitFor([&] { return stateOf("a.mpq") == "updated"; })) << c.what;
        EXPECT_EQ(app.read("Data/a.mpq"), "fixed bytes");
        EXPECT_EQ(failuresOf("a.mpq"), 0);
        controller.reset();
        engine.reset();
    }
}

TEST_F(Controller, SelectingARowThatIsNotMissingOnlyShowsItsDescription) {
    registerJson(nlohmann::json::parse(R"({"a.mpq": {"version": 1, "description": "Alpha patch"}})"));
    app.write("Data/a.mpq", "a");
    start();
    ASSERT_TRUE(engine->fetchRegister());
    engine->versions().setVersion("a.mpq", "1");
    controller->rebuildList();
    controller->selectRow(0);
    controller->selectRow(5); // outside the rows
    EXPECT_EQ(rec.description, "Alpha patch");
    EXPECT_TRUE(controller->snapshotForTesting().waiting.empty());
    EXPECT_EQ(rec.launchEnabled, 1);
}

TEST_F(Controller, StagedPatchesAtStart) {
    registerJson(nlohmann::json::parse(R"({"a.mpq": {"version": 3}, "b.mpq": {"version": 4}})"));
    server().file("/MPQ/a.mpq", "aaaa");
    server().file("/MPQ/b.mpq", "bbbb");
    app.write("temp_patches/a.mpq", "aaaa");
    app.write("temp_patches/b.mpq", "bbbb");
    {
        StandInGame game;
        start();
        controller->installPendingAtStart();
        EXPECT_EQ(rec.lastStatus(), "2 patches waiting for WoW to close");
        EXPECT_TRUE(app.exists("temp_patches/a.mpq"));
    }
    controller->installPendingAtStart();
    EXPECT_TRUE(rec.sawStatus("Installed 2 pending patch(es)"));
    EXPECT_EQ(app.read("Data/a.mpq"), "aaaa");
    EXPECT_EQ(engine->versions().version("a.mpq"), "3");
    EXPECT_EQ(engine->versions().version("b.mpq"), "4");
    EXPECT_EQ(rec.connection, "Online"); // the refresh followed
    EXPECT_EQ(rec.build, "Build #7");
    EXPECT_EQ(rec.count, "2 patches");
}

TEST_F(Controller, AStagedCopyThatFailsValidationAtStart) {
    registerJson(nlohmann::json::parse(R"({"a.mpq": {"version": 3}})"));
    server().file("/MPQ/a.mpq", "the full file");
    app.write("temp_patches/a.mpq", "half");
    start();
    engine->versions().setVersion("a.mpq", "2");
    controller->installPendingAtStart();
    EXPECT_EQ(engine->versions().version("a.mpq"), "");
    EXPECT_FALSE(app.exists("temp_patches/a.mpq"));
    for (const auto& s : rec.statuses)
        EXPECT_EQ(s.find("Installed"), std::string::npos) << s;
    EXPECT_EQ(rec.connection, "Online");
}

// The two passes that install staged files.
struct InstallPass {
    const char* name;
    void (LauncherController::*run)();
};
const InstallPass installPasses[] = {{"at start", &LauncherController::installPendingAtStart},
                                     {"after the game closed", &LauncherController::checkGameClosed}};

// A staged copy that fails validation is deleted, but the older file it was meant to
// replace is still installed: its record stays, on either installation pass.
TEST_F(Controller, AFailedStagedCopyKeepsTheRecordOfTheInstalledFile) {
    for (const InstallPass& pass : installPasses) {
        SCOPED_TRACE(pass.name);
        server().clear();
        registerJson(nlohmann::json::parse(R"({"a.mpq": {"version": 3}})"));
        server().file("/MPQ/a.mpq", "the full file");
        app.write("Data/a.mpq", "version two");
        app.write("temp_patches/a.mpq", "half");
        start();
        ASSERT_TRUE(engine->fetchRegister());
        engine->versions().setVersion("a.mpq", "2");
        (controller.get()->*pass.run)();
        EXPECT_FALSE(app.exists("temp_patches/a.mpq"));
        EXPECT_EQ(app.read("Data/a.mpq"), "version two");
        EXPECT_EQ(engine->versions().version("a.mpq"), "2");
        controller.reset();
        engine.reset();
    }
}

// An install pass while downloads run leaves the list alone, since the downloads are
// still writing the folder; the rows of what it installed follow once the last ends.
TEST_F(Controller, RowsOfFilesInstalledWhileDownloadsRunFollowOnceTheyEnd) {
    for (const InstallPass& pass : installPasses) {
        SCOPED_TRACE(pass.name);
        server().clear();
        fs::remove_all(app.join("Data"));
        registerJson(nlohmann::json::parse(R"({"a.mpq": {"version": 3}, "b.mpq": {"version": 1}})"));
        server().file("/MPQ/a.mpq", "aaaa");
        auto released = std::make_shared<std::atomic<bool>>(false);
        server().route("/MPQ/b.mpq", [released](const testsupport::Request& req, testsupport::Connection& c) {
            while (!*released)
                if (!c.pause(10))
                    return;
            c.respond(req, 200, "bbbb");
        });
        app.write("temp_patches/a.mpq", "aaaa");
        Timing t = manual();
        t.firstAutoDownloadDelay = 0ms;
        start(t);
        ASSERT_TRUE(engine->fetchRegister());
        controller->start();
        controller->rebuildList();
        ASSERT_EQ(stateOf("a.mpq"), "pending");
        ASSERT_TRUE(waitFor([&] { return controller->downloadRunning(); }));
        (controller.get()->*pass.run)();
        EXPECT_EQ(app.read("Data/a.mpq"), "aaaa");
        EXPECT_EQ(stateOf("a.mpq"), "pending"); // no rebuild under a running download
        *released = true;
        ASSERT_TRUE(waitFor([&] { return engine->versions().version("b.mpq") == "1"; }));
        EXPECT_TRUE(waitFor([&] { return stateOf("a.mpq") == "updated"; }));
        controller.reset();
        engine.reset();
    }
}

TEST_F(Controller, GameWatchInstallsOnceTheGameHasClosed) {
    registerJson(nlohmann::json::parse(R"({"a.mpq": {"version": 3}, "b.mpq": {"version": 4}})"));
    server().file("/MPQ/a.mpq", "aaaa");
    server().file("/MPQ/b.mpq", "the full file");
    app.write("temp_patches/a.mpq", "aaaa");
    app.write("temp_patches/b.mpq", "half");
    start();
    ASSERT_TRUE(engine->fetchRegister());
    LogCapture log;
    {
        StandInGame game;
        controller->checkGameClosed();
        EXPECT_TRUE(rec.statuses.empty());
    }
    controller->checkGameClosed();
    EXPECT_TRUE(log.hasLine("INFO", "WoW closed - installing 2 pending patches..."));
    EXPECT_TRUE(rec.sawStatus("Installed 1 pending patch(es), 1 incomplete removed"));
    EXPECT_EQ(engine->versions().version("a.mpq"), "3");
    EXPECT_EQ(engine->versions().version("b.mpq"), "");
}

// Both installation passes report an incomplete staged copy the same way: beside what
// was installed, as removed; alone, with no count of installed files.
TEST_F(Controller, BothInstallPassesReportAnIncompleteCopyAlike) {
    struct Case {
        const char* what;
        bool withGoodCopy;
        const char* status; // empty: no "Installed" line at all
    } cases[] = {{"beside an installed file", true, "Installed 1 pending patch(es), 1 incomplete removed"},
                 {"alone", false, ""}};
    struct Pass {
        const char* name;
        void (LauncherController::*run)();
    } passes[] = {{"at start", &LauncherController::installPendingAtStart},
                  {"after the game closed", &LauncherController::checkGameClosed}};
    for (const Case& c : cases)
        for (const Pass& pass : passes) {
            SCOPED_TRACE(std::string(c.what) + ", " + pass.name);
            server().clear();
            registerJson(nlohmann::json::parse(R"({"a.mpq": {"version": 3}, "b.mpq": {"version": 4}})"));
            server().file("/MPQ/a.mpq", "aaaa");
            server().file("/MPQ/b.mpq", "the full file");
            if (c.withGoodCopy)
                app.write("temp_patches/a.mpq", "aaaa");
            app.write("temp_patches/b.mpq", "half");
            start();
            ASSERT_TRUE(engine->fetchRegister());
            rec.statuses.clear();
            (controller.get()->*pass.run)();
            EXPECT_FALSE(app.exists("temp_patches/b.mpq"));
            EXPECT_EQ(engine->versions().version("b.mpq"), "");
            std::vector<std::string> installed;
            for (const auto& s : rec.statuses)
                if (s.rfind("Installed", 0) == 0)
                    installed.push_back(s);
            EXPECT_EQ(installed, *c.status ? std::vector<std::string>{c.status} : std::vector<std::string>{});
            controller.reset();
            engine.reset();
            fs::remove_all(app.join("temp_patches"));
            fs::remove_all(app.join("Data"));
        }
}

TEST_F(Controller, ABundleIsRecordedOnceItIsWhole) {
    std::string dll = "dll", host = "host";
    registerJson(nlohmann::json::parse(
        R"({"Kazrune": {"version": 9, "files": [{"name": "Kazrune.dll"}, {"name": "KazruneHost.exe"}]}})"));
    start();
    ASSERT_TRUE(engine->fetchRegister());
    // A member installed, but the other one is still missing: not recorded.
    app.write("Kazrune.dll", dll);
    recordInstalledVersions(*engine, {"Kazrune.dll"}, {});
    EXPECT_EQ(engine->versions().version("Kazrune"), "");
    // Both present, but one still staged: not recorded.
    app.write("Utils/KazruneHost.exe", host);
    app.write("temp_patches/KazruneHost.exe", host);
    recordInstalledVersions(*engine, {"Kazrune.dll"}, {});
    EXPECT_EQ(engine->versions().version("Kazrune"), "");
    // Nothing of it installed now: not recorded.
    std::filesystem::remove(app.join("temp_patches/KazruneHost.exe"));
    recordInstalledVersions(*engine, {"other.mpq"}, {});
    EXPECT_EQ(engine->versions().version("Kazrune"), "");
    // A member failed: not counted as installed.
    recordInstalledVersions(*engine, {"Kazrune.dll"}, {"Kazrune.dll"});
    EXPECT_EQ(engine->versions().version("Kazrune"), "");
    LogCapture log;
    recordInstalledVersions(*engine, {"Kazrune.dll"}, {});
    EXPECT_EQ(engine->versions().version("Kazrune"), "9");
    EXPECT_TRUE(log.hasLine("INFO", "Updated version tracking for bundle Kazrune"));
}

TEST_F(Controller, RegisterWatchReportsNewAndChangedPatches) {
    registerJson(nlohmann::json::parse(R"({"a.mpq": {"version": 41, "name": "Alpha"}, "old.mpq": {"version": 1}})"));
    start();
    LogCapture log;
    controller->checkRegister(); // baseline
    EXPECT_TRUE(rec.statuses.empty());

    registerJson(nlohmann::json::parse(
        R"({"a.mpq": {"version": 42, "name": "Alpha"}, "n.mpq": {"version": 1, "name": "New One"}})"));
    controller->checkRegister();
    EXPECT_EQ(rec.lastStatus(), "New patch: New One | Updated: Alpha (v41 -> v42)");
    EXPECT_TRUE(log.hasLine("INFO", "PATCH UPDATE: New patch: New One | Updated: Alpha (v41 -> v42)"));

    registerJson(nlohmann::json::parse(R"({"a.mpq": {"version": 42}, "n.mpq": {"version": 1}, "x.mpq": {"version": 1},
                    "y.mpq": {"version": 1}, "z.mpq": {"version": 1}})"));
    controller->checkRegister();
    EXPECT_EQ(rec.lastStatus(), "3 new patches available");

    size_t before = rec.statuses.size();
    registerJson(nlohmann::json::parse(R"({"a.mpq": {"version": 42}})")); // removals are not reported
    controller->checkRegister();
    EXPECT_EQ(rec.statuses.size(), before);
    EXPECT_EQ(controller->snapshotForTesting().registerChecks, 4);
}

TEST_F(Controller, TheFirstWatchTickNeverReports) {
    registerJson(nlohmann::json::parse(R"({"a.mpq": {"version": 1}})"));
    start();
    ASSERT_TRUE(engine->fetchRegister());
    registerJson(nlohmann::json::parse(R"({"a.mpq": {"version": 2}, "b.mpq": {"version": 1}})"));
    controller->checkRegister();
    EXPECT_TRUE(rec.statuses.empty());
}

TEST_F(Controller, RefreshShowsTheServerAndUpdatesItselfOnce) {
    registerJson(
        nlohmann::json::parse(R"({"a.mpq": {"version": 1}})"),
        nlohmann::json::parse(R"({"launcher": {"version": "99.0.0", "linux": {"file": "new-build", "checksum": ""},
                       "windows": {"file": "new-build", "checksum": ""}}})"));
    server().file("/LAUNCHER/new-build", "#!/bin/sh\n");
    start();
    controller->refreshServerStatus();
    EXPECT_EQ(rec.connection, "Online");
    EXPECT_TRUE(rec.online);
    EXPECT_EQ(rec.build, "Build #7");
    EXPECT_EQ(rec.count, "1 patches");
    EXPECT_EQ(server().hits("/LAUNCHER/new-build"), 1);
    controller->refreshServerStatus();
    EXPECT_EQ(server().hits("/LAUNCHER/new-build"), 1); // tried once per run

    server().route("/patch_register.json", [](const testsupport::Request&, testsupport::Connection&) {});
    controller->refreshServerStatus();
    EXPECT_EQ(rec.connection, "Offline");
    EXPECT_FALSE(rec.online);
}

TEST_F(Controller, ABuildNumberOfZeroLeavesTheBuildText) {
    server().file("/patch_register.json", R"({"patches": {}})");
    start();
    controller->refreshServerStatus();
    EXPECT_EQ(rec.connection, "Online");
    EXPECT_EQ(rec.build, "");
    EXPECT_EQ(rec.count, "0 patches");
}

TEST_F(Controller, AnUnreachableServerAtStartIsCaughtUpByTheRegisterWatch) {
    server().route("/patch_register.json", [](const testsupport::Request&, testsupport::Connection&) {});
    start();
    controller->refreshServerStatus();
    EXPECT_EQ(rec.connection, "Offline");
    controller->checkRegister(); // still unreachable
    EXPECT_EQ(rec.connection, "Offline");

    registerJson(nlohmann::json::parse(R"({"a.mpq": {"version": 1}})"));
    controller->checkRegister();
    EXPECT_EQ(rec.connection, "Online");
    EXPECT_EQ(rec.count, "1 patches");
    EXPECT_EQ(rows().size(), 1u);
}

TEST_F(Controller, LaunchFailureShowsStatusAndDialog) {
    registerJson(nlohmann::json::parse(R"({"a.mpq": {"version": 1}})"));
    app.write("Data/a.mpq", "a");
    start();
    engine->versions().setVersion("a.mpq", "1");
    ASSERT_TRUE(engine->fetchRegister());
    controller->rebuildList();
    size_t before = rec.get(rec.statuses).size();
    controller->launchGame(); // returns at once: the launch runs in the background
    ASSERT_TRUE(waitFor([&] { return rec.get(rec.errors).size() == 1; }));
    auto statuses = rec.get(rec.statuses);
    EXPECT_EQ(std::vector<std::string>(statuses.begin() + before, statuses.end()),
              (std::vector<std::string>{"Launching game...", "Failed to launch game"}));
    EXPECT_EQ(rec.errors[0], "could not launch the game: Wow.exe was not found in the game directory");
    EXPECT_EQ(rec.launchEnabled, 1);
}

TEST_F(Controller, StartAppPatchesEverythingByItself) {
    std::string content = testsupport::randomBytes(300000);
    registerJson(nlohmann::json::parse(R"({"a.mpq": {"version": 2, "size_mb": 0.3}, "Wow.exe": {"version": 5}})"));
    server().file("/MPQ/a.mpq", content);
    server().file("/EXE/Wow.exe", "#!/bin/sh\nexit 0\n");
    start(fast());
    LogCapture log;
    controller->start();
    ASSERT_TRUE(waitFor([&] { return rec.get(rec.launchEnabled) == 1 && stateOf("Wow.exe") == "updated"; }, 20));
    EXPECT_EQ(app.read("Data/a.mpq"), content);
    EXPECT_EQ(engine->versions().version("a.mpq"), "2");
    EXPECT_EQ(engine->versions().version("Wow.exe"), "5");
    EXPECT_TRUE(log.hasLine("INFO", "Periodic patch checks every 3600s"));
    EXPECT_TRUE(log.hasLine("INFO", "Queued: a.mpq"));
}

TEST_F(Controller, ShutdownStopsAStalledDownloadPromptly) {
    registerJson(nlohmann::json::parse(R"({"a.mpq": {"version": 1}})"));
    server().route("/MPQ/a.mpq", testsupport::stall("abc", 1000000));
    start(fast());
    controller->start();
    ASSERT_TRUE(waitFor([&] { return controller->downloadRunning(); }));
    auto t0 = std::chrono::steady_clock::now();
    controller->shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_FALSE(app.exists("Data/a.mpq"));
}

// Thousands of instant downloads: each one's start, end and the next start overlap in
// every order, and the single download worker must keep them apart.
TEST_F(Controller, ThousandsOfTinyFilesDownloadOneByOneWithFewRebuilds) {
    const int count = 2000;
    nlohmann::json patches = nlohmann::json::object();
    for (int i = 0; i < count; ++i) {
        std::string name = strf("f%04d.mpq", i);
        patches[name] = {{"version", 1 + i % 3}};
        server().file("/MPQ/" + name, name);
    }
    registerJson(patches);
    start(fast());
    controller->start();
    ASSERT_TRUE(waitFor([&] { return rec.get(rec.launchEnabled) == 1; }, 240));
    for (int i : {0, count / 2, count - 1}) {
        std::string name = strf("f%04d.mpq", i);
        EXPECT_EQ(app.read("Data/" + name), name);
    }
    // Files are recorded as they finish and written once the queue is empty.
    ASSERT_TRUE(waitFor([&] {
        auto doc = nlohmann::json::parse(app.read("Data/client_versions.json"), nullptr, false);
        return doc.is_object() && doc["files"].size() == size_t(count);
    }));
    auto doc = nlohmann::json::parse(app.read("Data/client_versions.json"));
    EXPECT_EQ(doc["files"]["f0001.mpq"], "2");
    // A finished download changes its own row: the list is rebuilt at start-up and
    // when the register is fetched, not once per file.
    EXPECT_LE(controller->snapshotForTesting().rebuilds, 3);
    EXPECT_EQ(server().hits("/MPQ/f0000.mpq"), 1);
}

TEST_F(Controller, WhileDownloadsStreamTheRecordIsWrittenAtMostOncePerInterval) {
    registerJson(
        nlohmann::json::parse(R"({"a.mpq": {"version": 4}, "b.mpq": {"version": 5}, "c.mpq": {"version": 6}})"));
    server().file("/MPQ/a.mpq", "aaaa");
    // b comes once a's record is on disk, so that the two results are two writes' worth.
    server().route("/MPQ/b.mpq", [&](const testsupport::Request& req, testsupport::Connection& c) {
        testsupport::waitFor([&] { return VersionManager(app.folder()).version("a.mpq") == "4"; });
        c.respond(req, 200, "bbbb");
    });
    server().route("/MPQ/c.mpq", testsupport::stall("c", 1000));
    Timing t = fast();
    t.versionSaveInterval = 1h;
    start(t);
    controller->start();
    ASSERT_TRUE(waitFor([&] {
        return stateOf("a.mpq") == "updated" && stateOf("b.mpq") == "updated" && controller->downloadRunning();
    }));
    // The first result is written at once, the next one waits for the interval.
    EXPECT_EQ(engine->versions().version("a.mpq"), "4");
    EXPECT_EQ(engine->versions().version("b.mpq"), "5");
    VersionManager onDisk(app.folder());
    EXPECT_EQ(onDisk.version("a.mpq"), "4");
    EXPECT_EQ(onDisk.version("b.mpq"), "");
    // Shutdown writes what is left.
    controller->shutdown();
    VersionManager atExit(app.folder());
    EXPECT_EQ(atExit.version("a.mpq"), "4");
    EXPECT_EQ(atExit.version("b.mpq"), "5");
    EXPECT_EQ(atExit.version("c.mpq"), "");
}

// What the first list finds is queued without the pause that a later rebuild waits,
// so a fresh folder starts fetching at once; files found later still wait for it.
TEST_F(Controller, TheFirstListIsQueuedAtOnceLaterOnesAfterThePause) {
    registerJson(nlohmann::json::parse(R"({"a.mpq": {"version": 1}})"));
    server().file("/MPQ/a.mpq", "aaaa");
    Timing t = manual();
    t.firstAutoDownloadDelay = 0ms; // a later rebuild waits an hour
    start(t);
    ASSERT_TRUE(engine->fetchRegister());
    controller->start();
    controller->rebuildList();
    ASSERT_TRUE(waitFor([&] { return engine->versions().version("a.mpq") == "1"; }));
    registerJson(nlohmann::json::parse(R"({"a.mpq": {"version": 1}, "b.mpq": {"version": 1}})"));
    server().file("/MPQ/b.mpq", "bbbb");
    ASSERT_TRUE(engine->fetchRegister());
    controller->rebuildList();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(server().hits("/MPQ/b.mpq"), 0);
    EXPECT_EQ(stateOf("b.mpq"), "missing");
}

// A file the player picked before anything was queued automatically still gets the
// pause before its next attempt when it fails.
TEST_F(Controller, AFailedFileThePlayerPickedWaitsThePauseBeforeItsNextAttempt) {
    registerJson(nlohmann::json::parse(R"({"a.mpq": {"version": 1}})"));
    server().route("/MPQ/a.mpq", testsupport::withStatus(404, "gone"));
    Timing t = manual();
    t.autoDownloadDelay = 1h; // the pause; the first list would be queued at once
    t.firstAutoDownloadDelay = 0ms;
    start(t);
    ASSERT_TRUE(engine->fetchRegister());
    controller->start();
    controller->queueDownload("a.mpq");
    ASSERT_TRUE(waitFor([&] { return failuresOf("a.mpq") == 1 && !controller->downloadRunning(); }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(server().hits("/MPQ/a.mpq"), 1);
}

// Rebuilds that come thick and fast (register watch, install passes) never add
// automatic attempts beyond the three failures in a row.
TEST_F(Controller, ManyRebuildsNeverExceedTheFailureBudget) {
    registerJson(nlohmann::json::parse(R"({"a.mpq": {"version": 1}, "b.mpq": {"version": 1}})"));
    server().route("/MPQ/a.mpq", testsupport::withStatus(404, "gone"));
    server().route("/MPQ/b.mpq", testsupport::withStatus(404, "gone"));
    Timing t = manual();
    t.autoDownloadDelay = t.firstAutoDownloadDelay = 5ms;
    start(t);
    ASSERT_TRUE(engine->fetchRegister());
    controller->start();
    auto deadline = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < deadline)
        controller->rebuildList();
    ASSERT_TRUE(waitFor([&] { return !controller->downloadRunning(); }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(server().hits("/MPQ/a.mpq"), 3);
    EXPECT_EQ(server().hits("/MPQ/b.mpq"), 3);
}

// After a failure the next file starts at once; the failed one goes to the back of
// the queue after the half-second pause.
TEST_F(Controller, AFailedFileGoesToTheBackOfTheQueueAfterAPause) {
    registerJson(
        nlohmann::json::parse(R"({"a.mpq": {"version": 1}, "b.mpq": {"version": 1}, "c.mpq": {"version": 1}})"));
    auto attempts = std::make_shared<std::atomic<int>>(0);
    // A 4xx, which is not retried within the attempt as a 5xx would be.
    server().route("/MPQ/a.mpq", [attempts](const testsupport::Request& req, testsupport::Connection& c) {
        if ((*attempts)++ == 0)
            c.respond(req, 403, "not yet");
        else
            c.respond(req, 200, "aaaa");
    });
    server().route("/MPQ/b.mpq", testsupport::trickle("bbbb", 1, 200));
    server().file("/MPQ/c.mpq", "cccc");
    oneAtATime();
    Timing t = fast();
    t.autoDownloadDelay = 500ms;
    start(t);
    controller->start();
    ASSERT_TRUE(waitFor([&] { return rec.get(rec.launchEnabled) == 1; }, 20));
    std::vector<std::string> order;
    for (const auto& r : server().requests())
        if (r.path.rfind("/MPQ/", 0) == 0)
            order.push_back(r.path);
    EXPECT_EQ(order, (std::vector<std::string>{"/MPQ/a.mpq", "/MPQ/b.mpq", "/MPQ/c.mpq", "/MPQ/a.mpq"}));
}

// The register moves from version 1 to 2 while version 1 is downloading: the record
// says 1, and the file is fetched again for 2.
TEST_F(Controller, ADownloadRecordsTheVersionItWasStartedFor) {
    registerJson(nlohmann::json::parse(R"({"a.mpq": {"version": 1}})"));
    std::atomic<bool> released{false};
    server().route("/MPQ/a.mpq", [&](const testsupport::Request& req, testsupport::Connection& c) {
        while (!released)
            if (!c.pause(10))
                return;
        c.respond(req, 200, "version one");
    });
    start(fast());
    controller->start();
    ASSERT_TRUE(waitFor([&] { return controller->downloadRunning(); }));
    registerJson(nlohmann::json::parse(R"({"a.mpq": {"version": 2}})"));
    ASSERT_TRUE(engine->fetchRegister());
    controller->checkRegister();
    server().file("/MPQ/a.mpq", "version two");
    LogCapture log;
    released = true;
    ASSERT_TRUE(waitFor([&] { return app.exists("Data/a.mpq") && app.read("Data/a.mpq") == "version two"; }, 20));
    ASSERT_TRUE(waitFor([&] { return engine->versions().version("a.mpq") == "2"; }));
    EXPECT_TRUE(log.hasLine("INFO", "Queued: a.mpq"));
    EXPECT_EQ(server().hits("/MPQ/a.mpq"), 2);
}

// A finished download is recorded by the transfer that made it, before its result waits
// for the listener: a launcher closed in between still knows the version of the file in
// place, or what the staged copy was downloaded for. Here the listener is held on the
// file's first progress line while its bytes land.
TEST_F(Controller, AFinishedDownloadIsRecordedBeforeTheListenerTakesItIn) {
    const std::string body = testsupport::randomBytes(64 * 1024, 9);
    for (bool gameRunning : {false, true}) {
        SCOPED_TRACE(gameRunning ? "staged while the game runs" : "installed");
        registerJson(nlohmann::json::parse(R"({"a.mpq": {"version": 5}})"));
        server().route("/MPQ/a.mpq", testsupport::trickle(body, 8 * 1024, 20));
        std::optional<StandInGame> game;
        if (gameRunning)
            game.emplace();
        std::mutex holdMu;
        std::condition_variable holdCv;
        bool held = false, released = false;
        WindowView view = rec.view();
        view.setStatus = [&, record = view.setStatus](const std::string& text) {
            if (text.rfind("Downloading a.mpq", 0) == 0) {
                std::unique_lock lock(holdMu);
                held = true;
                holdCv.wait(lock, [&] { return released; });
            }
            record(text);
        };
        auto release = [&] {
            std::lock_guard lock(holdMu);
            released = true;
            holdCv.notify_all();
        };
        engine = std::make_unique<LauncherEngine>(app.folder());
        controller = std::make_unique<LauncherController>(*engine, view, fast());
        controller->start();
        ASSERT_TRUE(waitFor([&] {
            std::lock_guard lock(holdMu);
            return held;
        }));
        bool recorded = waitFor(
            [&] {
                return gameRunning ? app.exists("temp_patches/a.mpq") && app.read("temp_patches/a.mpq") == body &&
                                         app.exists("temp_patches/.origins/a.mpq")
                                   : app.exists("Data/a.mpq") && app.read("Data/a.mpq") == body &&
                                         engine->versions().version("a.mpq") == "5";
            },
            10);
        EXPECT_TRUE(recorded) << "the record waited for the held listener";
        if (gameRunning) {
            EXPECT_EQ(app.read("temp_patches/.origins/a.mpq"), "a.mpq\n5\n");
        }
        release();
        const char* end = gameRunning ? "pending" : "updated";
        EXPECT_TRUE(waitFor([&] { return stateOf("a.mpq") == end; })) << stateOf("a.mpq");
        controller.reset();
        engine.reset();
        game.reset();
        for (const char* left : {"Data", "temp_patches"})
            fs::remove_all(app.join(left));
    }
}

// With the 64-bit client the retired extension's files are deleted at every rebuild:
// entries that are such files are left alone instead of fetched again and again.
TEST_F(Controller, SourceClientModeLeavesTheRetiredExtensionsEntriesAlone) {
    registerJson(nlohmann::json::parse(R"({"WowClient64": {"version": 1, "files": [{"name": "WowClient64.exe"}]},
        "Kazrune.dll": {"version": 1}, "UI": {"version": 2, "files": [{"name": "Extensions/kzr-ui/a.lua"}]},
        "Extensions/other/b.lua": {"version": 1}})"));
    server().file("/EXE64/WowClient64.exe", "client");
    server().file("/KZR/Kazrune.dll", "dll");
    server().file("/KZR/Extensions/kzr-ui/a.lua", "lua");
    server().file("/KZR/Extensions/other/b.lua", "other");
    LogCapture log;
    start(fast());
    controller->start();
    ASSERT_TRUE(waitFor([&] { return rec.get(rec.launchEnabled) == 1; }, 20));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(server().hits("/KZR/Kazrune.dll"), 0);
    EXPECT_EQ(server().hits("/KZR/Extensions/kzr-ui/a.lua"), 0);
    EXPECT_EQ(server().hits("/KZR/Extensions/other/b.lua"), 1);
    EXPECT_EQ(server().hits("/EXE64/WowClient64.exe"), 1);
    EXPECT_EQ(
        log.count("Not downloading [Kazrune.dll UI]: the 64-bit client does not use the retired Kazrune extension"), 1);
    std::vector<std::string> names;
    for (const auto& r : rows())
        names.push_back(r.filename);
    EXPECT_EQ(names, (std::vector<std::string>{"Extensions/other/b.lua", "WowClient64"}));
}

// A change published between the start-up fetch and the watch's first tick is reported
// and rebuilt: the watch measures against the register the list was built from.
TEST_F(Controller, TheWatchComparesWithTheRegisterOfTheList) {
    registerJson(nlohmann::json::parse(R"({"a.mpq": {"version": 1}})"));
    app.write("Data/a.mpq", "a");
    start();
    engine->versions().setVersion("a.mpq", "1");
    controller->refreshServerStatus();
    EXPECT_EQ(stateOf("a.mpq"), "updated");
    registerJson(nlohmann::json::parse(R"({"a.mpq": {"version": 2}, "b.mpq": {"version": 1}})"));
    controller->checkRegister();
    EXPECT_EQ(rec.lastStatus(), "New patch: b.mpq | Updated: a.mpq (v1 -> v2)");
    EXPECT_EQ(stateOf("a.mpq"), "missing");
    EXPECT_EQ(stateOf("b.mpq"), "missing");
}

// Both install paths report the files they could not move.
TEST_F(Controller, InstallPassesReportFailedMoves) {
    registerJson(nlohmann::json::parse(R"({"a.mpq": {"version": 3}, "b.mpq": {"version": 4}})"));
    server().file("/MPQ/a.mpq", "aaaa");
    server().file("/MPQ/b.mpq", "bbbb");
    for (auto step : {&LauncherController::installPendingAtStart, &LauncherController::checkGameClosed}) {
        app.write("temp_patches/a.mpq", "aaaa");
        app.write("temp_patches/b.mpq", "bbbb");
        fs::remove_all(app.join("Data"));
        app.write("Data/b.mpq/blocker", "a folder where the archive goes"); // the move fails
        start();
        ASSERT_TRUE(engine->fetchRegister());
        rec.statuses.clear();
        (controller.get()->*step)();
        EXPECT_TRUE(rec.sawStatus("Installed 1 pending patch(es), 1 failed"));
        EXPECT_EQ(engine->versions().version("a.mpq"), "3");
        EXPECT_EQ(engine->versions().version("b.mpq"), "");
        controller.reset();
        fs::remove_all(app.join("temp_patches"));
    }
}

// Pause ends the transfer and holds the queue without counting a failure; resume goes
// on with the same file first. The speed limit keeps the transfer slow enough to pause.
TEST_F(Controller, PauseHoldsTheQueueAndResumeGoesOn) {
    const std::string big = testsupport::randomBytes(3 << 20, 4), small = "small archive";
    registerJson(nlohmann::json::parse(R"({"a.mpq": {"version": 1}, "b.mpq": {"version": 1}})"));
    server().file("/MPQ/a.mpq", big);
    server().file("/MPQ/b.mpq", small);
    oneAtATime();
    start(fast());
    LogCapture log;
    controller->start();
    controller->setSpeedLimit(1);
    ASSERT_TRUE(waitFor([&] { return controller->downloadRunning() && rec.get(rec.progressButton) == "Pause"; }));
    ASSERT_TRUE(waitFor([&] { return rec.lastStatus().rfind("Downloading a.mpq: ", 0) == 0; }));
    controller->progressButtonPressed();
    ASSERT_TRUE(waitFor([&] { return rec.lastStatus().rfind("Paused: a.mpq (", 0) == 0; })) << rec.lastStatus();
    EXPECT_NE(rec.lastStatus().find("/3.0 MB)"), std::string::npos) << rec.lastStatus();
    EXPECT_EQ(rec.get(rec.progressButton), "Resume");
    EXPECT_TRUE(rec.get(rec.progressVisible));
    auto snap = controller->snapshotForTesting();
    EXPECT_TRUE(snap.paused);
    EXPECT_EQ(snap.running, "");
    EXPECT_EQ(snap.waiting, (std::vector<std::string>{"a.mpq", "b.mpq"}));
    EXPECT_EQ(failuresOf("a.mpq"), 0) << "a pause is no failure";
    EXPECT_FALSE(controller->downloadRunning()) << "closing needs no confirmation while paused";
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(server().hits("/MPQ/b.mpq"), 0) << "the queue waits";

    controller->setSpeedLimit(0);
    controller->progressButtonPressed();
    ASSERT_TRUE(waitFor([&] { return stateOf("a.mpq") == "updated" && stateOf("b.mpq") == "updated"; }, 20));
    EXPECT_EQ(app.read("Data/a.mpq"), big);
    EXPECT_EQ(app.read("Data/b.mpq"), small);
    EXPECT_EQ(rec.get(rec.progressButton), "");
    EXPECT_TRUE(log.hasLine("INFO", "Paused: a.mpq"));
    EXPECT_TRUE(waitFor([&] { return rec.get(rec.doneNotices) == 1; })) << "one notice when the queue is done";
}

// A register refresh while paused rebuilds every row: the paused file keeps its marker,
// and no other row gains one.
TEST_F(Controller, APausedRowStaysPausedThroughAFullRebuild) {
    registerJson(nlohmann::json::parse(R"({"a.mpq": {"version": 1}, "b.mpq": {"version": 1}})"));
    server().file("/MPQ/a.mpq", testsupport::randomBytes(3 << 20, 4));
    server().file("/MPQ/b.mpq", "small archive");
    oneAtATime();
    start(fast());
    controller->start();
    controller->setSpeedLimit(1);
    ASSERT_TRUE(waitFor([&] { return controller->downloadRunning() && rec.get(rec.progressButton) == "Pause"; }));
    controller->progressButtonPressed();
    ASSERT_TRUE(waitFor([&] { return rec.lastStatus().rfind("Paused: a.mpq (", 0) == 0; })) << rec.lastStatus();
    auto pausedRows = [&] {
        std::map<std::string, bool> out;
        for (const auto& row : rows())
            out[row.filename] = row.paused;
        return out;
    };
    ASSERT_EQ(pausedRows(), (std::map<std::string, bool>{{"a.mpq", true}, {"b.mpq", false}}));

    registerJson(nlohmann::json::parse(R"({"a.mpq": {"version": 1}, "b.mpq": {"version": 1}, "c.mpq": {"version": 1}})"));
    const int64_t before = controller->snapshotForTesting().rebuilds;
    controller->checkRegister();
    controller->rebuildList();
    EXPECT_GE(controller->snapshotForTesting().rebuilds, before + 1);
    EXPECT_EQ(pausedRows(), (std::map<std::string, bool>{{"a.mpq", true}, {"b.mpq", false}, {"c.mpq", false}}));
    EXPECT_EQ(stateOf("a.mpq"), "missing");
    EXPECT_TRUE(controller->paused());

    // Resumed, the marker goes with the download that takes the file up again.
    controller->setSpeedLimit(0);
    controller->progressButtonPressed();
    ASSERT_TRUE(waitFor([&] { return stateOf("a.mpq") == "updated"; }, 20));
    EXPECT_FALSE(pausedRows()["a.mpq"]);
}

TEST_F(Controller, TheSpeedLimitHoldsAndIsSaved) {
    constexpr double limit = 10, megabytes = 30;
    const std::string content = testsupport::randomBytes(size_t(megabytes * 1048576), 5);
    registerJson(nlohmann::json::parse(R"({"a.mpq": {"version": 1}})"));
    server().file("/MPQ/a.mpq", content);
    app.write("launcher_settings.json", R"({"window": {"x": 3}, "speed_limit_mbps": 2})");
    start(manual());
    controller->start();
    EXPECT_EQ(controller->speedLimit(), 2) << "read from the settings at start";
    controller->setSpeedLimit(limit);
    auto saved = nlohmann::json::parse(app.read("launcher_settings.json"));
    EXPECT_EQ(saved["speed_limit_mbps"], limit);
    EXPECT_EQ(saved["window"]["x"], 3) << "keys this launcher does not know are kept";

    auto t0 = std::chrono::steady_clock::now();
    controller->queueDownload("a.mpq");
    ASSERT_TRUE(waitFor([&] { return stateOf("a.mpq") == "updated"; }, 30));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double rate = megabytes / seconds;
    EXPECT_GT(rate, limit * 0.8) << seconds << " s";
    EXPECT_LT(rate, limit * 1.2) << seconds << " s";
    controller->setSpeedLimit(0);
}

TEST_F(Controller, VerifyFindsAFlippedByteAndAMissingFileAndQueuesExactlyThose) {
    const std::string a = testsupport::randomBytes(200000, 6), b = testsupport::randomBytes(300000, 7);
    const std::string dll = "kazrune dll", host = "kazrune host";
    nlohmann::json patches = {{"a.mpq", {{"version", 1}, {"sha256", sha256Hex(a)}}},
                              {"b.mpq", {{"version", 1}, {"sha256", sha256Hex(b)}}},
                              {"c.mpq", {{"version", 1}, {"size_mb", 5.0 / 1048576}}},
                              {"Kazrune",
                               {{"version", 1},
                                {"files",
                                 {{{"name", "Kazrune.dll"}, {"checksum", testsupport::md5Hex(dll)}},
                                  {{"name", "KazruneHost.exe"}, {"checksum", testsupport::md5Hex(host)}}}}}}};
    registerJson(patches);
    app.write("Data/a.mpq", a);
    std::string flipped = b;
    flipped[123456] ^= 0x01;
    app.write("Data/b.mpq", flipped);
    app.write("Data/c.mpq", "12345");
    app.write("Kazrune.dll", dll); // KazruneHost.exe is missing
    app.write("Data/client_versions.json",
              R"({"patches": {"a.mpq": "1", "b.mpq": "1", "c.mpq": "1", "Kazrune": "1"}})");
    start(manual());
    ASSERT_TRUE(engine->fetchRegister());
    LogCapture log;
    controller->verifyGameFiles();
    EXPECT_EQ(rec.get(rec.progressButton), "Cancel");
    // The flag falls before the report is logged and the repairs are queued: wait for
    // what is asserted. Read from the log: the queued downloads may already have run
    // (and failed, as the server has no files) by the time the queue could be looked at.
    ASSERT_TRUE(waitFor([&] { return !controller->verifying() && log.count("Queued: ") >= 2; }));
    std::vector<std::string> queued;
    for (const auto& line : log.lines())
        if (size_t at = line.find("Queued: "); at != std::string::npos)
            queued.push_back(line.substr(at + 8));
    std::sort(queued.begin(), queued.end());
    EXPECT_EQ(queued, (std::vector<std::string>{"Kazrune", "b.mpq"}));
    EXPECT_EQ(log.count("Verified 5 files (0.00 GB) in "), 1) << "a, b, c and the two members";
    EXPECT_TRUE(log.has(": 2 to repair"));
    EXPECT_TRUE(log.hasLine("INFO", "To repair: b.mpq"));
    EXPECT_TRUE(log.hasLine("INFO", "To repair: Kazrune"));
    EXPECT_EQ(app.read("Data/b.mpq"), flipped) << "verifying only reads";
    std::lock_guard lock(rec.mu);
    auto says = [&](const std::string& prefix) {
        return std::any_of(rec.statuses.begin(), rec.statuses.end(),
                           [&](const std::string& t) { return t.rfind(prefix, 0) == 0; });
    };
    EXPECT_TRUE(says("Verifying 5/5 files \u2014 "));
    EXPECT_TRUE(says("Verified 5 files (0.00 GB) in "));
}

namespace {

const char* offlineLine = "Cannot reach the patch server \u2014 retrying every 20 s";
const char* offlineQuestion =
    "The patch server cannot be reached, so updates could not be checked. Start the game anyway?";
const char* refusedLine = "The server's update list was refused \u2014 retrying every 20 s";
const char* unreadableLine = "The server's update list could not be read \u2014 retrying every 20 s";

// The watch's real period, so the status line reads as a player sees it; nothing
// starts the ticker in these tests.
Timing offlineTiming() {
    Timing t = manual();
    t.patchCheckPeriod = 20s;
    return t;
}

void closeWithoutAnswer(const testsupport::Request&, testsupport::Connection&) {}

} // namespace

// No register could be fetched, whether the server is down or its register is refused:
// the list shows what was installed, and the installed game may start after a question.
TEST_F(Controller, WithoutARegisterTheRecordedGameIsListedAndMayStart) {
    TempAppDir keys;
    testsupport::Minisign minisign(keys.path());
    minisign.generate("trusted");
    minisign.generate("other");
    const std::string body = R"({"patches": {"a.mpq": {"version": 1}}})";
    // The status line says whether the server did not answer or answered with a register
    // that was refused.
    struct Case {
        const char* what;
        std::function<void()> serve;
        bool checkSignatures;
        const char* line;
    } cases[] = {
        {"server closes without answering", [] { server().route("/patch_register.json", closeWithoutAnswer); }, false,
         offlineLine},
        {"register unreadable", [] { server().file("/patch_register.json", "{\"patches\": "); }, false,
         unreadableLine},
        {"register unsigned", [&] { server().file("/patch_register.json", body); }, true, refusedLine},
        {"register signed by an untrusted key",
         [&] {
             server().file("/patch_register.json", body);
             server().file("/patch_register.json.minisig", minisign.sign("other", body));
         },
         true, refusedLine},
    };
    app.write("Wow.exe", standInGameScript(), 0755);
    // The game the launch starts ends with the test, whatever happens in between.
    struct StopGame {
        const TempAppDir& app;
        ~StopGame() { app.write("Wow.exe.stop", "stop"); }
    } stopGame{app};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server().clear();
        c.serve();
        rec.statuses.clear();
        rec.questions.clear();
        start(offlineTiming());
        if (c.checkSignatures)
            engine->patchRegister().setTrustedKeys({minisign.publicKeyLine("trusted")});
        engine->versions().setVersion("patch-A.MPQ", "26");
        engine->versions().setVersion("Wow.exe", "7");
        engine->versions().setVersion("Kazrune", "5");
        controller->refreshServerStatus();

        EXPECT_EQ(rec.connection, "Offline");
        EXPECT_EQ(rec.statuses, (std::vector<std::string>{c.line}));
        auto r = rows();
        ASSERT_EQ(r.size(), 3u);
        const struct {
            const char *file, *version;
        } expect[] = {{"Kazrune", "v5"}, {"Wow.exe", "v7"}, {"patch-A.MPQ", "v1A"}};
        for (size_t i = 0; i < r.size(); ++i) {
            EXPECT_EQ(r[i].filename, expect[i].file);
            EXPECT_EQ(r[i].state, PatchState::Unknown) << r[i].filename;
            EXPECT_EQ(r[i].versionText, expect[i].version) << r[i].filename;
            EXPECT_EQ(r[i].sizeText, "");
        }
        EXPECT_EQ(rec.launchEnabled, 1);
        EXPECT_TRUE(controller->snapshotForTesting().offline);
        EXPECT_TRUE(controller->snapshotForTesting().states.empty()); // nothing is known of them

        // A second failure neither repeats the line nor changes the list.
        rec.statuses = {"Installed 1 pending patch(es)"};
        controller->refreshServerStatus();
        EXPECT_EQ(rec.statuses, (std::vector<std::string>{"Installed 1 pending patch(es)"}));
        EXPECT_EQ(rows().size(), 3u);
        controller.reset();
    }

    // The launch asks once, however often the button is pressed meanwhile.
    server().clear();
    server().route("/patch_register.json", closeWithoutAnswer);
    start(offlineTiming());
    controller->refreshServerStatus();
    controller->launchGame();
    controller->launchGame();
    ASSERT_EQ(rec.questionCount(), 1u);
    EXPECT_EQ(rec.questions[0].title, "Patch Server Unreachable");
    EXPECT_EQ(rec.questions[0].text, offlineQuestion);
    rec.answer(false);
    std::this_thread::sleep_for(200ms); // room for a start that must not come
    EXPECT_FALSE(rec.sawStatus("Launching game..."));
    EXPECT_FALSE(isWowRunning());

    controller->launchGame();
    ASSERT_EQ(rec.questionCount(), 2u);
    rec.answer(true);
    ASSERT_TRUE(waitFor([&] { return rec.sawStatus("Game launched successfully"); }));
    EXPECT_TRUE(rec.sawStatus("Launching game..."));
    EXPECT_EQ(app.read("Data/enUS/realmlist.wtf"), "set realmlist 127.0.0.1\n");
    EXPECT_TRUE(waitFor([] { return isWowRunning(); }));
    app.write("Wow.exe.stop", "stop");
    EXPECT_TRUE(waitFor([] { return !isWowRunning(); }));
}

TEST_F(Controller, WithoutARegisterOrAGameNothingCanStart) {
    server().route("/patch_register.json", closeWithoutAnswer);
    start(offlineTiming());
    controller->refreshServerStatus();
    EXPECT_EQ(rec.lastStatus(), offlineLine);
    EXPECT_EQ(rows().size(), 0u);
    EXPECT_EQ(rec.launchEnabled, 0);
}

// The register arrives through the register watch: its list and its launch rule take
// over, also for a question that was still open.
TEST_F(Controller, ARegisterThatArrivesEndsTheOfflineRule) {
    server().route("/patch_register.json", closeWithoutAnswer);
    app.write("Wow.exe", "#!/bin/sh\nexit 0\n", 0755);
    start(offlineTiming());
    engine->versions().setVersion("Wow.exe", "7");
    controller->refreshServerStatus();
    ASSERT_EQ(rec.launchEnabled, 1);
    controller->launchGame();
    ASSERT_EQ(rec.questionCount(), 1u);

    registerJson(nlohmann::json::parse(R"({"Wow.exe": {"version": 7}, "a.mpq": {"version": 1}})"));
    controller->checkRegister();
    EXPECT_EQ(rec.connection, "Online");
    auto statuses = rec.get(rec.statuses);
    EXPECT_EQ(std::vector<std::string>(statuses.begin(), statuses.begin() + 2),
              (std::vector<std::string>{offlineLine, "Ready"}));
    ASSERT_EQ(rows().size(), 2u);
    EXPECT_EQ(stateOf("Wow.exe"), "updated");
    EXPECT_EQ(stateOf("a.mpq"), "missing");
    EXPECT_EQ(rec.launchEnabled, 0);
    EXPECT_FALSE(controller->snapshotForTesting().offline);

    rec.answer(true); // a file is missing now: the answer starts nothing
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(rec.sawStatus("Launching game..."));
}

// The refresh at start failed, the start-up install's own fetch succeeded: the list
// follows that register at once.
TEST_F(Controller, TheStartUpInstallsFetchEndsTheOfflineRule) {
    server().route("/patch_register.json", closeWithoutAnswer);
    start(offlineTiming());
    controller->refreshServerStatus();
    ASSERT_TRUE(controller->snapshotForTesting().offline);
    registerJson(nlohmann::json::parse(R"({"a.mpq": {"version": 1}})"));
    controller->installPendingAtStart();
    EXPECT_FALSE(controller->snapshotForTesting().offline);
    EXPECT_EQ(rec.connection, "Online");
    EXPECT_EQ(stateOf("a.mpq"), "missing");
}

// A failure after a register was fetched keeps that register's list and launch rule.
TEST_F(Controller, ALaterFailureKeepsTheRegistersRule) {
    registerJson(nlohmann::json::parse(R"({"a.mpq": {"version": 1}})"));
    app.write("Data/a.mpq", "a");
    start(offlineTiming());
    engine->versions().setVersion("a.mpq", "1");
    controller->refreshServerStatus();
    server().route("/patch_register.json", closeWithoutAnswer);
    controller->refreshServerStatus();
    EXPECT_EQ(rec.connection, "Offline");
    EXPECT_FALSE(rec.sawStatus(offlineLine));
    EXPECT_FALSE(controller->snapshotForTesting().offline);
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(rows()[0].state, PatchState::Updated);
    EXPECT_EQ(rec.launchEnabled, 1);
    controller->launchGame(); // no question: the register said everything is current
    ASSERT_TRUE(waitFor([&] { return rec.get(rec.errors).size() == 1; }));
    EXPECT_EQ(rec.questionCount(), 0u);
}

// The whole queue's line while three files download: always three files, the place
// rising, the megabytes left falling to zero.
TEST_F(Controller, TheOverallLineCountsDownTheQueue) {
    registerJson(nlohmann::json::parse(R"({"a.mpq": {"version": 1, "size_mb": 0.5},
        "b.mpq": {"version": 1, "size_mb": 1}, "c.mpq": {"version": 1, "size_mb": 2}})"));
    const int64_t MiB = 1 << 20;
    for (auto [name, bytes] : {std::pair{"a.mpq", MiB / 2}, {"b.mpq", MiB}, {"c.mpq", 2 * MiB}})
        server().route(std::string("/MPQ/") + name,
                       testsupport::trickle(std::string(size_t(bytes), name[0]), size_t(bytes / 8), 20));
    oneAtATime();
    start(fast());
    controller->start();
    ASSERT_TRUE(waitFor([&] { return rec.get(rec.launchEnabled) == 1; }, 20));
    auto lines = rec.get(rec.overall);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "File 1 of 3 \u2014 3.5 MB left");
    EXPECT_EQ(lines.back(), "File 3 of 3 \u2014 0.0 MB left");
    int lastIndex = 1;
    double lastLeft = 1e9;
    std::set<int> places;
    for (const auto& line : lines) {
        int index = 0, count = 0;
        double left = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "File %d of %d \u2014 %lf MB left", &index, &count, &left), 3) << line;
        EXPECT_EQ(count, 3) << line;
        EXPECT_GE(index, lastIndex) << line;
        EXPECT_LE(left, lastLeft) << line;
        lastIndex = index;
        lastLeft = left;
        places.insert(index);
    }
    EXPECT_EQ(places, (std::set<int>{1, 2, 3}));
    EXPECT_FALSE(rec.get(rec.progressVisible));
}

// Several downloads at once: no more than the limit run together, each row keeps its
// own state, every file lands whole and is recorded, and the overall line only counts
// down. Two of the files come from a server that drops the connection half-way once;
// they resume and finish like the others.
TEST_F(Controller, SeveralDownloadsRunAtOnceWithinTheLimit) {
    app.write("launcher_settings.json", R"({"parallel_downloads": 4})");
    nlohmann::json patches = nlohmann::json::object();
    std::map<std::string, std::string> bodies;
    for (int i = 0; i < 10; ++i) {
        std::string name = strf("p%02d.mpq", i);
        bodies[name] = testsupport::randomBytes(64 * 1024, 100 + i);
        patches[name] = {{"version", 3}, {"size_mb", 0.0625}};
        testsupport::Handler slow = testsupport::trickle(bodies[name], 8 * 1024, 25);
        server().route("/MPQ/" + name,
                       i % 5 == 0 ? testsupport::inTurn({testsupport::dropAfter(bodies[name], 20 * 1024),
                                                         testsupport::fileHandler(bodies[name])})
                                  : slow);
    }
    registerJson(patches);
    start(fast());
    controller->start();
    size_t most = 0;
    ASSERT_TRUE(waitFor(
        [&] {
            auto snap = controller->snapshotForTesting();
            most = std::max(most, snap.inFlight.size());
            for (const auto& name : snap.inFlight)
                EXPECT_EQ(snap.states[name], PatchState::Downloading) << name;
            return rec.get(rec.launchEnabled) == 1;
        },
        30));
    EXPECT_GE(most, 2u) << "downloads overlap";
    EXPECT_LE(most, 4u) << "never more than the limit";
    for (const auto& [name, body] : bodies) {
        EXPECT_EQ(app.read("Data/" + name), body) << name;
        EXPECT_EQ(engine->versions().version(name), "3") << name;
        EXPECT_EQ(failuresOf(name), 0) << name;
    }
    EXPECT_EQ(server().hits("/MPQ/p00.mpq"), 2) << "the dropped transfer resumed once";
    // Completed files only count up; the bytes left never exceed the first count (a
    // dropped transfer may count its lost bytes again).
    double firstLeft = -1;
    int lastIndex = 0;
    for (const auto& line : rec.get(rec.overall)) {
        int index = 0, count = 0;
        double left = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "File %d of %d \u2014 %lf MB left", &index, &count, &left), 3) << line;
        EXPECT_LE(index, count) << line;
        EXPECT_GE(index, lastIndex) << line;
        if (firstLeft < 0)
            firstLeft = left;
        EXPECT_LE(left, firstLeft) << line;
        lastIndex = index;
    }
    EXPECT_TRUE(waitFor([&] { return rec.get(rec.doneNotices) == 1; })) << "one notice when the queue is done";
}

// Pause while eight run: every transfer stops and keeps its bytes, all eight wait at the
// head of the queue without a failure, and nothing is fetched until resume; then each
// goes on from its kept bytes.
TEST_F(Controller, APauseWhileEightRunHoldsThemAll) {
    nlohmann::json patches = nlohmann::json::object();
    std::map<std::string, std::string> bodies;
    for (int i = 0; i < 8; ++i) {
        std::string name = strf("q%d.mpq", i);
        bodies[name] = testsupport::randomBytes(1 << 20, 200 + i);
        patches[name] = {{"version", 1}};
        server().file("/MPQ/" + name, bodies[name]);
    }
    registerJson(patches);
    start(fast());
    controller->setSpeedLimit(1); // for all eight together: slow enough to pause
    controller->start();
    ASSERT_TRUE(waitFor([&] { return controller->snapshotForTesting().inFlight.size() == 8; }));
    ASSERT_TRUE(waitFor([&] { return rec.lastStatus().rfind("Downloading q", 0) == 0; }));
    controller->pauseDownload();
    ASSERT_TRUE(waitFor([&] { return controller->snapshotForTesting().inFlight.empty(); }));
    auto snap = controller->snapshotForTesting();
    EXPECT_TRUE(snap.paused);
    EXPECT_EQ(snap.waiting.size(), 8u);
    for (const auto& [name, body] : bodies) {
        EXPECT_EQ(failuresOf(name), 0) << name;
        EXPECT_EQ(snap.states[name], PatchState::Missing) << name;
    }
    EXPECT_EQ(rec.lastStatus().rfind("Paused: q", 0), 0u) << rec.lastStatus();
    int before = int(server().requests().size());
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(int(server().requests().size()), before) << "the queue waits";

    controller->setSpeedLimit(0);
    controller->resumeDownloads();
    ASSERT_TRUE(waitFor([&] { return rec.get(rec.launchEnabled) == 1; }, 20));
    int resumed = 0;
    for (const auto& r : server().requests())
        resumed += r.hasHeader("Range") ? 1 : 0;
    EXPECT_GE(resumed, 1) << "kept bytes are not fetched again";
    for (const auto& [name, body] : bodies)
        EXPECT_EQ(app.read("Data/" + name), body) << name;
}

// A server that answers 429 to parallel requests: the launcher falls back to fewer
// downloads at once and says so once, retries with its back-off, and every file lands.
TEST_F(Controller, AServerThatAsksForFewerRequestsGetsFewer) {
    nlohmann::json patches = nlohmann::json::object();
    auto inside = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 12; ++i) {
        std::string name = strf("r%02d.mpq", i);
        patches[name] = {{"version", 1}};
        std::string body(2048, char('a' + i));
        // More than two at once is too many for this server.
        server().route("/MPQ/" + name,
                       [inside, body](const testsupport::Request& req, testsupport::Connection& c) {
                           if (++*inside > 2) {
                               --*inside;
                               c.respond(req, 429, "slow down");
                               return;
                           }
                           c.pause(30);
                           --*inside;
                           c.respond(req, 200, body);
                       });
    }
    registerJson(patches);
    LogCapture log;
    start(fast());
    engine->downloads().retryUnitMs = 20;
    controller->start();
    ASSERT_TRUE(waitFor([&] { return rec.get(rec.launchEnabled) == 1; }, 30));
    EXPECT_EQ(log.count("The server asks for fewer requests"), 1);
    int requests = 0;
    for (const auto& r : server().requests())
        requests += r.path.rfind("/MPQ/", 0) == 0 ? 1 : 0;
    EXPECT_GT(requests, 12) << "the server did refuse some";
    // At most the first eight overlap; each refused one retries at most four times.
    EXPECT_LE(requests, 12 + 6 * 4) << "a few refusals, no storm of retries";
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(failuresOf(strf("r%02d.mpq", i)), 0);
}

// Once the server has room again, the downloads at once climb back, step by step, to
// the player's setting; a new setting holds at once.
TEST_F(Controller, DownloadsAtOnceClimbBackOnceTheServerHasRoom) {
    auto busy = std::make_shared<std::atomic<bool>>(true);
    auto inside = std::make_shared<std::atomic<int>>(0);
    auto peak = std::make_shared<std::atomic<int>>(0);
    nlohmann::json patches = nlohmann::json::object();
    auto add = [&](const std::string& name) {
        patches[name] = {{"version", 1}};
        server().route("/MPQ/" + name, [=](const testsupport::Request& req, testsupport::Connection& c) {
            int now = ++*inside;
            if (*busy && now > 2) {
                --*inside;
                c.respond(req, 429, "slow down");
                return;
            }
            if (!*busy)
                for (int seen = *peak; now > seen && !peak->compare_exchange_weak(seen, now);) {
                }
            c.pause(40);
            --*inside;
            c.respond(req, 200, std::string(2048, 'x'));
        });
    };
    for (int i = 0; i < 10; ++i)
        add(strf("a%02d.mpq", i));
    registerJson(patches);
    LogCapture log;
    Timing t = fast();
    t.busyRecoveryPeriod = 150ms;
    start(t);
    engine->downloads().retryUnitMs = 20;
    controller->start();
    ASSERT_TRUE(waitFor([&] { return rec.get(rec.launchEnabled) == 1; }, 30));
    EXPECT_EQ(log.count("The server asks for fewer requests"), 1);

    *busy = false;
    std::this_thread::sleep_for(200ms);
    for (int i = 0; i < 30; ++i)
        add(strf("b%02d.mpq", i));
    registerJson(patches);
    controller->checkRegister();
    ASSERT_TRUE(waitFor([&] { return rec.get(rec.launchEnabled) == 1 && stateOf("b29.mpq") == "updated"; }, 30));
    for (int i = 0; i < 30; ++i)
        EXPECT_EQ(stateOf(strf("b%02d.mpq", i)), "updated");
    EXPECT_GT(peak->load(), 2) << "more at once than the server allowed while busy";
    EXPECT_LE(peak->load(), 8) << "never past the setting";
    EXPECT_GE(log.count("The server takes more requests again"), 1);
    EXPECT_EQ(controller->parallelDownloads(), 8);

    // The player's own number holds at once and is kept.
    controller->setParallelDownloads(2);
    EXPECT_EQ(controller->parallelDownloads(), 2);
    EXPECT_EQ(nlohmann::json::parse(app.read("launcher_settings.json"))["parallel_downloads"], 2);
    *peak = 0;
    for (int i = 0; i < 8; ++i)
        add(strf("c%02d.mpq", i));
    registerJson(patches);
    controller->checkRegister();
    ASSERT_TRUE(waitFor([&] { return stateOf("c07.mpq") == "updated" && !controller->downloadRunning(); }, 30));
    EXPECT_LE(peak->load(), 2);
    controller->setParallelDownloads(99);
    EXPECT_EQ(controller->parallelDownloads(), 16) << "held to its range";
}

// Progress waiting for the listener is thinned to the newest of each download, never
// to the newest of all: a download that has gone quiet keeps its last figure.
// A failed download keeps a failed row with its reason and an alert that names the
// file, whatever the count of failures; "Retry" forgives them and fetches it again.
TEST_F(Controller, AFailedDownloadIsShownUntilRetried) {
    struct Case {
        const char* what;
        std::function<void()> serve;
        const char* problem;
    } cases[] = {
        {"not found", [] { server().route("/MPQ/a.mpq", testsupport::withStatus(404, "<html>gone</html>")); },
         "HTTP 404 Not Found"},
        {"wrong checksum", [] { server().file("/MPQ/a.mpq", "other bytes"); }, "Checksum validation failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server().clear();
        fs::remove_all(app.join("Data"));
        registerJson({{"a.mpq", {{"version", 1}, {"sha256", sha256Hex("good bytes")}}}, {"b.mpq", {{"version", 1}}}});
        server().file("/MPQ/b.mpq", "b");
        c.serve();
        rec.statuses.clear();
        startAndQueueMissing();
        ASSERT_TRUE(waitFor([&] {
            return failuresOf("a.mpq") == 3 && stateOf("b.mpq") == "updated" && !controller->downloadRunning();
        }));
        EXPECT_EQ(stateOf("a.mpq"), "failed");
        auto r = rows();
        ASSERT_EQ(r.size(), 2u);
        EXPECT_EQ(r[0].state, PatchState::Failed);
        EXPECT_EQ(r[0].problem, c.problem);
        EXPECT_EQ(r[1].problem, "");
        EXPECT_EQ(controller->snapshotForTesting().failed.at("a.mpq"), c.problem);
        EXPECT_EQ(rec.get(rec.alert), std::string("Could not download a.mpq: ") + c.problem);
        EXPECT_EQ(rec.get(rec.alertAction), "Retry");
        EXPECT_EQ(rec.get(rec.launchEnabled), 0);
        EXPECT_FALSE(rec.sawStatus("Ready to play"));
        // A rebuild keeps the failure in its row.
        controller->rebuildList();
        EXPECT_EQ(rows()[0].state, PatchState::Failed);
        EXPECT_EQ(rows()[0].problem, c.problem);

        server().file("/MPQ/a.mpq", "good bytes");
        controller->alertActionPressed();
        ASSERT_TRUE(waitFor([&] { return stateOf("a.mpq") == "updated" && rec.get(rec.launchEnabled) == 1; }));
        EXPECT_EQ(server().hits("/MPQ/a.mpq"), 4);
        EXPECT_EQ(failuresOf("a.mpq"), 0);
        EXPECT_EQ(rows()[0].problem, "");
        EXPECT_EQ(rec.get(rec.alert), "");
        EXPECT_TRUE(controller->snapshotForTesting().failed.empty());
        EXPECT_TRUE(waitFor([&] { return rec.lastStatus() == "Ready to play"; }));
        controller.reset();
        engine.reset();
    }
}

// Several failures: one alert that names the first and counts the rest; Retry takes all.
TEST_F(Controller, RetryTakesEveryFailedFile) {
    registerJson({{"a.mpq", {{"version", 1}}}, {"b.mpq", {{"version", 1}}}, {"c.mpq", {{"version", 1}}}});
    server().file("/MPQ/c.mpq", "c");
    startAndQueueMissing();
    ASSERT_TRUE(waitFor(
        [&] { return failuresOf("a.mpq") == 3 && failuresOf("b.mpq") == 3 && !controller->downloadRunning(); }));
    EXPECT_EQ(rec.get(rec.alert), "2 files could not be downloaded. a.mpq: HTTP 404 Not Found (and 1 more)");
    server().file("/MPQ/a.mpq", "a");
    server().file("/MPQ/b.mpq", "b");
    controller->alertActionPressed();
    ASSERT_TRUE(waitFor([&] { return stateOf("a.mpq") == "updated" && stateOf("b.mpq") == "updated"; }));
    EXPECT_EQ(rec.get(rec.alert), "");
}

// A failed file the register no longer lists leaves the alert and the list.
TEST_F(Controller, AFailedFileTheRegisterDropsIsForgotten) {
    registerJson({{"a.mpq", {{"version", 1}}}, {"b.mpq", {{"version", 1}}}});
    server().file("/MPQ/b.mpq", "b");
    startAndQueueMissing();
    ASSERT_TRUE(waitFor([&] { return failuresOf("a.mpq") == 3 && !controller->downloadRunning(); }));
    ASSERT_EQ(rec.get(rec.alert), "Could not download a.mpq: HTTP 404 Not Found");
    registerJson({{"b.mpq", {{"version", 1}}}});
    ASSERT_TRUE(engine->fetchRegister());
    controller->rebuildList();
    EXPECT_EQ(rec.get(rec.alert), "");
    EXPECT_TRUE(controller->snapshotForTesting().failed.empty());
    EXPECT_EQ(rows().size(), 1u);
}

// Short of disk space: nothing is fetched, one alert gives the total still to fetch, the
// free space and the spare room, and the queue goes on by itself once there is room.
TEST_F(Controller, AFullDiskWaitsForRoomAndGoesOn) {
    const int64_t MiB = 1 << 20;
    registerJson({{"a.mpq", {{"version", 1}, {"size_mb", 1}}}, {"b.mpq", {{"version", 1}, {"size_mb", 2}}}});
    server().file("/MPQ/a.mpq", std::string(size_t(MiB), 'a'));
    server().file("/MPQ/b.mpq", std::string(size_t(2 * MiB), 'b'));
    auto free = std::make_shared<std::atomic<uint64_t>>(10 * MiB);
    Timing t = manual();
    t.autoDownloadDelay = t.firstAutoDownloadDelay = 20ms;
    t.freeSpacePollPeriod = 20ms;
    start(t);
    engine->downloads().freeSpace = [free](const std::string&) -> std::optional<uint64_t> { return free->load(); };
    ASSERT_TRUE(engine->fetchRegister());
    controller->start();
    controller->rebuildList();
    ASSERT_TRUE(waitFor([&] { return stateOf("a.mpq") == "failed" && stateOf("b.mpq") == "failed"; }));
    EXPECT_EQ(rec.get(rec.alert), "Not enough disk space: 3.0 MB still to download, 10.0 MB free (64.0 MB kept spare). "
                                  "Downloads go on by themselves once there is room.");
    EXPECT_EQ(rec.get(rec.alertAction), "Retry");
    EXPECT_EQ(rec.lastStatus(), "Waiting for disk space");
    // Still short: the poll asks again and again, and nothing is fetched meanwhile.
    free->store(66 * MiB);
    ASSERT_TRUE(waitFor([&] { return rec.get(rec.alert).find("66.0 MB free") != std::string::npos; }));
    EXPECT_EQ(server().hits("/MPQ/a.mpq") + server().hits("/MPQ/b.mpq"), 0);
    EXPECT_EQ(stateOf("a.mpq"), "failed");

    free->store(1024 * MiB);
    ASSERT_TRUE(waitFor([&] { return stateOf("a.mpq") == "updated" && stateOf("b.mpq") == "updated"; }));
    EXPECT_EQ(rec.get(rec.alert), "");
    EXPECT_EQ(app.read("Data/b.mpq").size(), size_t(2 * MiB));
}

// The server unreachable: the line stays, and the alert offers to try again at once.
TEST_F(Controller, AnUnreachableServerCanBeAskedAgainAtOnce) {
    server().route("/patch_register.json", closeWithoutAnswer);
    start(offlineTiming());
    controller->refreshServerStatus();
    EXPECT_EQ(rec.lastStatus(), offlineLine);
    EXPECT_EQ(rec.get(rec.alert), "No update list: the patch server did not answer. The list shows what is installed.");
    EXPECT_EQ(rec.get(rec.alertAction), "Retry now");

    registerJson({{"a.mpq", {{"version", 1}}}});
    controller->alertActionPressed();
    ASSERT_TRUE(waitFor([&] { return rec.get(rec.connection) == "Online"; }));
    EXPECT_TRUE(waitFor([&] { return rec.get(rec.alert).empty() && rows().size() == 1; }));
}

namespace {

// An operator's key and a stranger's, and registers signed with them.
struct SignedRegisters {
    TempAppDir keys;
    testsupport::Minisign minisign{keys.path()};
    SignedRegisters() {
        minisign.generate("operator");
        minisign.generate("stranger");
    }
    void serve(int64_t serial, const std::string& expires = "2099-01-01T00:00:00Z",
               const std::string& key = "operator") {
        nlohmann::json doc = {{"format_version", "2.0"},
                              {"register_serial", serial},
                              {"patches", {{"a.mpq", {{"version", serial}}}}}};
        if (!expires.empty())
            doc["expires"] = expires;
        const std::string body = doc.dump();
        server().file("/patch_register.json", body);
        server().file("/patch_register.json.minisig", minisign.sign(key, body));
    }
    std::string trusted() const { return minisign.publicKeyLine("operator"); }
};

std::string securityAlert(const std::string& why, const std::string& tail) {
    return "The update list from the server failed its security check: " + why + ". " + tail;
}

} // namespace

// A register the server sent but that failed its check says so and why, not that the
// server cannot be reached; "Retry now" fetches again. In a fresh folder the empty list
// says why it is empty.
TEST_F(Controller, ARefusedRegisterSaysWhyAndRetryNowFetchesAgain) {
    SignedRegisters signer;
    struct Case {
        const char* what;
        std::function<void()> serve;
        RegisterRefusal refusal;
        const char* why;
    } cases[] = {
        {"signed by another key", [&] { signer.serve(3, "", "stranger"); }, RegisterRefusal::Signature,
         "its signature is missing or was not made with the server's key"},
        {"older than the one this folder accepted",
         [&] {
             ASSERT_TRUE(saveAcceptedRegister(app.folder(), {9, std::string(64, 'a')}));
             signer.serve(3);
         },
         RegisterRefusal::Rollback, "it is older than an update list this game folder already accepted"},
        {"expired", [&] { signer.serve(3, "2001-01-01T00:00:00Z"); }, RegisterRefusal::Expired, "it has expired"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server().clear();
        fs::remove(acceptedRegisterFile(app.folder()));
        fs::remove(acceptedRegisterCopyFile(app.folder()));
        {
            std::lock_guard l(rec.mu);
            rec.statuses.clear();
            rec.description.clear();
        }
        c.serve();
        start(offlineTiming());
        engine->patchRegister().setTrustedKeys({signer.trusted()});
        controller->refreshServerStatus();

        const FetchOutcome outcome = engine->patchRegister().lastFetchOutcome();
        EXPECT_TRUE(outcome.reached);
        EXPECT_EQ(outcome.refused, c.refusal);
        EXPECT_EQ(rec.get(rec.alert),
                  securityAlert(c.why, "Nothing can be installed until the server sends one that passes."));
        EXPECT_EQ(rec.get(rec.alertAction), "Retry now");
        EXPECT_EQ(rec.get(rec.statuses), (std::vector<std::string>{refusedLine}));
        EXPECT_EQ(rec.get(rec.description), "No patches to show: the server's update list was refused.");
        EXPECT_EQ(rec.get(rec.connection), "Offline");
        EXPECT_EQ(rows().size(), 0u);
        EXPECT_EQ(rec.get(rec.launchEnabled), 0);

        // The operator fixes the register; the player asks again at once.
        server().clear();
        signer.serve(10);
        controller->alertActionPressed();
        ASSERT_TRUE(waitFor([&] { return rec.get(rec.alert).empty() && rows().size() == 1; }));
        EXPECT_EQ(rec.get(rec.connection), "Online");
        EXPECT_TRUE(engine->patchRegister().lastFetchOutcome().reached);
        EXPECT_FALSE(engine->patchRegister().lastFetchOutcome().refused);
        EXPECT_TRUE(rec.sawStatus("Ready"));
        EXPECT_EQ(rec.get(rec.description), "Select a patch to view its description.");
        EXPECT_EQ(stateOf("a.mpq"), "missing");
        controller.reset();
    }
}

// The register watch finds the server answering again but with a refused register: the
// line and the alert follow. A refusal while a register is in use keeps that register's
// list and says so; the next good register ends the alert.
TEST_F(Controller, TheRegisterWatchFollowsWhyNoRegisterCameIn) {
    SignedRegisters signer;
    server().route("/patch_register.json", closeWithoutAnswer);
    app.write("Wow.exe", "#!/bin/sh\nexit 0\n", 0755);
    start(offlineTiming());
    engine->patchRegister().setTrustedKeys({signer.trusted()});
    engine->versions().setVersion("Wow.exe", "7");
    controller->refreshServerStatus();
    ASSERT_EQ(rec.get(rec.statuses), (std::vector<std::string>{offlineLine}));

    server().clear();
    signer.serve(4, "2001-01-01T00:00:00Z");
    controller->checkRegister();
    EXPECT_EQ(rec.get(rec.statuses), (std::vector<std::string>{offlineLine, refusedLine}));
    EXPECT_EQ(rec.get(rec.alert), securityAlert("it has expired", "The list shows what is installed."));
    EXPECT_EQ(rec.get(rec.alertAction), "Retry now");
    ASSERT_EQ(rows().size(), 1u); // the recorded game stays listed and may start after a question
    EXPECT_EQ(rec.get(rec.launchEnabled), 1);
    controller->launchGame();
    ASSERT_EQ(rec.questionCount(), 1u);
    EXPECT_EQ(rec.questions[0].title, "Update List Refused");
    rec.answer(false);

    // A register comes in, then a rolled-back one.
    server().clear();
    signer.serve(6);
    controller->checkRegister();
    ASSERT_TRUE(waitFor([&] { return rec.get(rec.alert).empty() && stateOf("a.mpq") == "missing"; }));
    EXPECT_EQ(rec.lastStatus(), "Ready");
    server().clear();
    signer.serve(5);
    controller->checkRegister();
    EXPECT_EQ(rec.get(rec.alert),
              securityAlert("it is older than an update list this game folder already accepted",
                            "The launcher keeps the list it had."));
    EXPECT_EQ(rec.lastStatus(), refusedLine);
    EXPECT_EQ(stateOf("a.mpq"), "missing");
    EXPECT_EQ(engine->patchRegister().versionOf("a.mpq"), "6");
    // The same refusal again says nothing new.
    const size_t lines = rec.get(rec.statuses).size();
    controller->checkRegister();
    EXPECT_EQ(rec.get(rec.statuses).size(), lines);

    server().clear();
    signer.serve(7);
    controller->checkRegister();
    EXPECT_TRUE(rec.get(rec.alert).empty());
    const auto after = rec.get(rec.statuses);
    ASSERT_GT(after.size(), lines);
    EXPECT_EQ(after[lines], "Ready");
}

// An unreachable server while a register is in use changes nothing the player sees.
TEST_F(Controller, AnUnreachableServerWithARegisterInUseRaisesNoAlert) {
    SignedRegisters signer;
    signer.serve(3);
    start(offlineTiming());
    engine->patchRegister().setTrustedKeys({signer.trusted()});
    controller->refreshServerStatus();
    ASSERT_EQ(rows().size(), 1u);
    server().clear();
    server().route("/patch_register.json", closeWithoutAnswer);
    controller->checkRegister();
    EXPECT_FALSE(engine->patchRegister().lastFetchOutcome().reached);
    EXPECT_TRUE(rec.get(rec.alert).empty());
    EXPECT_FALSE(rec.sawStatus(offlineLine));
    EXPECT_FALSE(rec.sawStatus(refusedLine));
}

// One game per folder: while it runs the button says so and a click starts nothing;
// once it has closed the button comes back.
TEST_F(Controller, WhileTheGameRunsTheButtonSaysSo) {
    registerJson({{"a.mpq", {{"version", 1}}}});
    app.write("Data/a.mpq", "a");
    app.write("Wow.exe", standInGameScript(), 0755);
    struct StopGame {
        const TempAppDir& app;
        ~StopGame() { app.write("Wow.exe.stop", "stop"); }
    } stopGame{app};
    Timing t = manual();
    t.wowCheckPeriod = 50ms;
    start(t);
    engine->versions().setVersion("a.mpq", "1");
    ASSERT_TRUE(engine->fetchRegister());
    controller->start();
    controller->rebuildList();
    EXPECT_EQ(rec.get(rec.launchText), "LAUNCH GAME");
    ASSERT_EQ(rec.get(rec.launchEnabled), 1);
    LogCapture log;
    controller->launchGame();
    controller->launchGame(); // a second click while it starts
    ASSERT_TRUE(waitFor([&] { return rec.sawStatus("Game launched successfully"); }));
    ASSERT_TRUE(waitFor([] { return isWowRunning(); }));
    // The game watch has seen it at its next tick.
    ASSERT_TRUE(waitFor([&] { return rec.get(rec.launchText) == "Game running" && rec.get(rec.launchEnabled) == 0; }));
    EXPECT_TRUE(controller->snapshotForTesting().gameRunning);
    controller->launchGame();           // and one while it runs
    std::this_thread::sleep_for(200ms); // room for a start that must not come
    {
        auto statuses = rec.get(rec.statuses);
        EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "Launching game..."), 1);
    }
    app.write("Wow.exe.stop", "stop");
    ASSERT_TRUE(waitFor([&] { return rec.get(rec.launchText) == "LAUNCH GAME"; }));
    EXPECT_EQ(rec.get(rec.launchEnabled), 1);
}

// After the repairs of a verification have come in, the line says what was checked and repaired.
TEST_F(Controller, TheVerificationsResultSaysWhatWasRepaired) {
    const std::string a = "good a", b = "good b";
    registerJson(
        {{"a.mpq", {{"version", 1}, {"sha256", sha256Hex(a)}}}, {"b.mpq", {{"version", 1}, {"sha256", sha256Hex(b)}}}});
    server().file("/MPQ/b.mpq", b);
    app.write("Data/a.mpq", a);
    app.write("Data/b.mpq", "damaged");
    app.write("Data/client_versions.json", R"({"patches": {"a.mpq": "1", "b.mpq": "1"}})");
    start(manual());
    ASSERT_TRUE(engine->fetchRegister());
    controller->start();
    controller->rebuildList();
    controller->verifyGameFiles();
    ASSERT_TRUE(waitFor([&] { return rec.lastStatus() == "Checked 2 files (0.00 GB): 1 repaired"; }));
    EXPECT_EQ(app.read("Data/b.mpq"), b);
    EXPECT_TRUE(rec.sawStatus("Verifying game files..."));
}

TEST(DownloadChannels, TheNewestProgressOfEachDownloadIsKept) {
    DownloadChannels channels;
    for (auto [name, bytes] : {std::pair{"a.mpq", 1}, {"b.mpq", 1}, {"a.mpq", 2}, {"c.mpq", 7}, {"a.mpq", 3}})
        ASSERT_TRUE(channels.progress().send(DownloadProgress{name, bytes, 10}));
    ASSERT_TRUE(channels.results().send(DownloadResult{"b.mpq", true, "Downloaded b.mpq", PatchState::Updated}));
    std::vector<std::string> seen;
    std::thread listener([&] {
        channels.listen(
            [&](const DownloadProgress& p) { seen.push_back(p.filename + "@" + std::to_string(p.downloaded)); },
            [&](const DownloadResult& r) {
                seen.push_back("result " + r.filename);
                channels.close();
            });
    });
    listener.join();
    EXPECT_EQ(seen, (std::vector<std::string>{"a.mpq@3", "b.mpq@1", "c.mpq@7", "result b.mpq"}));
}

// "Start the game when updates finish": the queue's end starts the game as the launch
// button would, only when the box is ticked and every file came in, never while the
// game runs, and once per run.
TEST_F(Controller, TheGameStartsWhenTheUpdatesFinishIfAsked) {
    const struct {
        const char* what;
        bool ticked;
        bool fails;       // b.lua answers 404
        bool gameRunning; // the game runs already, started outside the launcher
        int starts;
    } cases[] = {
        {"ticked", true, false, false, 1},
        {"not ticked", false, false, false, 0},
        {"ticked, a download failed", true, true, false, 0},
        {"ticked, the game already runs", true, false, true, 0},
    };
    app.write("Wow.exe", standInGameScript(), 0755);
    struct StopGame {
        const TempAppDir& app;
        ~StopGame() { app.write("Wow.exe.stop", "stop"); }
    } stopGame{app};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server().clear();
        // Files beside the game, not archives: they are installed while the game runs.
        registerJson({{"a.lua", {{"version", 1}}}, {"b.lua", {{"version", 1}}}});
        server().file("/MPQ/a.lua", "a");
        if (c.fails)
            server().route("/MPQ/b.lua", testsupport::withStatus(404, "<html>gone</html>"));
        else
            server().file("/MPQ/b.lua", "b");
        fs::remove_all(app.join("Data"));
        for (const char* name : {"a.lua", "b.lua"})
            fs::remove(app.join(name));
        app.write("launcher_settings.json", c.ticked ? R"({"start_game_when_done": true})" : "{}");
        std::optional<StandInGame> running;
        if (c.gameRunning)
            running.emplace();
        rec.statuses.clear();
        Timing t = manual();
        t.wowCheckPeriod = 1h; // the start must not wait for the game watch to have looked
        start(t);
        ASSERT_TRUE(engine->fetchRegister());
        controller->start();
        EXPECT_EQ(controller->startGameWhenDone(), c.ticked);
        controller->rebuildList();
        controller->queueDownload("a.lua");
        controller->queueDownload("b.lua");
        ASSERT_TRUE(waitFor([&] {
            return !controller->downloadRunning() && stateOf("a.lua") == "updated" &&
                   stateOf("b.lua") == (c.fails ? "failed" : "updated");
        }));
        if (!c.fails) {
            ASSERT_TRUE(waitFor([&] { return rec.sawStatus("Ready to play"); }));
        }
        if (c.starts > 0) {
            ASSERT_TRUE(waitFor([&] { return rec.sawStatus("Game launched successfully"); }));
            ASSERT_TRUE(waitFor([] { return isWowRunning(); }));
            EXPECT_EQ(app.read("Data/enUS/realmlist.wtf"), "set realmlist 127.0.0.1\n");
        }
        std::this_thread::sleep_for(300ms); // room for a start that must not come
        EXPECT_EQ(rec.sawStatus("Ready to play"), !c.fails);
        auto statuses = rec.get(rec.statuses);
        EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "Launching game..."), c.starts);
        controller.reset();
        if (running) {
            running->stop();
        } else if (c.starts > 0) {
            app.write("Wow.exe.stop", "stop");
            ASSERT_TRUE(waitFor([] { return !isWowRunning(); }));
        }
        fs::remove(app.join("Wow.exe.stop"));
    }
}

// Once the box has started the game, a later end of the queue in the same run does not
// start it again; ticking the box anew allows one more start.
TEST_F(Controller, TheGameStartsOnceWhenUpdatesFinish) {
    app.write("Wow.exe", standInGameScript(), 0755);
    struct StopGame {
        const TempAppDir& app;
        ~StopGame() { app.write("Wow.exe.stop", "stop"); }
    } stopGame{app};
    auto stopTheGame = [&] {
        ASSERT_TRUE(waitFor([] { return isWowRunning(); })); // its process may not show yet
        app.write("Wow.exe.stop", "stop");
        ASSERT_TRUE(waitFor([] { return !isWowRunning(); }));
        // The game watch has seen it close.
        ASSERT_TRUE(waitFor([&] { return rec.get(rec.launchText) == "LAUNCH GAME"; }));
        fs::remove(app.join("Wow.exe.stop"));
    };
    auto launches = [&] {
        auto statuses = rec.get(rec.statuses);
        return std::count(statuses.begin(), statuses.end(), "Game launched successfully");
    };
    nlohmann::json patches = {{"a.mpq", {{"version", 1}}}};
    registerJson(patches);
    for (const char* name : {"a.mpq", "b.mpq", "c.mpq"})
        server().file(std::string("/MPQ/") + name, name);
    Timing t = manual();
    t.wowCheckPeriod = 50ms;
    start(t);
    ASSERT_TRUE(engine->fetchRegister());
    controller->start();
    controller->setStartGameWhenDone(true);
    controller->rebuildList();
    controller->queueDownload("a.mpq");
    ASSERT_TRUE(waitFor([&] { return launches() == 1; }));
    stopTheGame();

    // A new file in the register, fetched while the launcher stays open.
    patches["b.mpq"] = {{"version", 1}};
    registerJson(patches);
    controller->checkRegister();
    controller->queueDownload("b.mpq");
    ASSERT_TRUE(waitFor([&] { return stateOf("b.mpq") == "updated" && !controller->downloadRunning(); }));
    ASSERT_TRUE(waitFor([&] { return rec.lastStatus() == "Ready to play"; }));
    std::this_thread::sleep_for(300ms); // room for a start that must not come
    EXPECT_EQ(launches(), 1);
    EXPECT_FALSE(isWowRunning());

    // Ticked again: the next end starts it once more. The box stays ticked in the settings.
    controller->setStartGameWhenDone(false);
    controller->setStartGameWhenDone(true);
    patches["c.mpq"] = {{"version", 1}};
    registerJson(patches);
    controller->checkRegister();
    controller->queueDownload("c.mpq");
    ASSERT_TRUE(waitFor([&] { return launches() == 2; }));
    EXPECT_TRUE(nlohmann::json::parse(app.read("launcher_settings.json"))["start_game_when_done"].get<bool>());
    stopTheGame();

    // Asking for a check is a new request too: the game starts once its repair is in,
    // while the check's own line stays.
    fs::remove(app.join("Data/b.mpq"));
    controller->verifyGameFiles();
    ASSERT_TRUE(waitFor([&] { return launches() == 3; }));
    EXPECT_TRUE(rec.sawStatus("Checked 3 files (0.00 GB): 1 repaired"));
    EXPECT_EQ(app.read("Data/b.mpq"), "b.mpq");
    stopTheGame();
}
