// The real window, offscreen: its layout, the close guard, changes from other
// threads, and pictures of it for a person to look at.

#include "controller/row_store.h"
#include "core/download/download_context.h"
#include "core/files/version_manager.h"
#include "core/game/game_process.h"
#include "core/launcher/launcher_engine.h"
#include "core/launcher/single_instance.h"
#include "core/net/http.h"
#include "core/register/patch_register.h"
#include "core/support/digest.h"
#include "minisign_tool.h"
#include "platform/platform.h"
#include "stand_in_game.h"
#include "test_env.h"
#include "ui/language.h"
#include "ui/launcher_window.h"
#include "ui/main_window.h"
#include "ui/news_panel.h"
#include "ui/patch_list.h"
#include "ui/startup.h"
#include "ui/window_geometry.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLayoutItem>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollBar>
#include <QSpinBox>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QtTest/QTest>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <thread>

using namespace brantock;
using namespace std::chrono_literals;
using testsupport::server;
using testsupport::TempAppDir;

namespace {

Timing manual() {
    Timing t;
    t.refreshDelay = t.installDelay = t.wowCheckPeriod = t.patchCheckPeriod = 1h;
    t.autoDownloadDelay = t.firstAutoDownloadDelay = 1h;
    return t;
}

class Window : public ::testing::Test {
protected:
    void SetUp() override {
        server().clear();
        engine = std::make_unique<LauncherEngine>(app.folder());
        main = buildMainWindow(*qApp, *engine, manual());
        w = main->window;
    }
    void TearDown() override {
        main.reset();
        engine.reset();
    }
    // A window of its own timing in place of the fixture's, on an engine of its own:
    // the closed window ended its engine's network for good. What the test recorded
    // (versions) is on disk and read again; hooks are set after this.
    void rebuild(Timing timing) {
        main.reset();
        engine = std::make_unique<LauncherEngine>(app.folder());
        main = buildMainWindow(*qApp, *engine, timing);
        w = main->window;
    }
    // The list as a screen reader hears it, one text per row.
    std::vector<std::string> spokenRows() {
        auto* list = find<QListView>("patchList");
        std::vector<std::string> out;
        for (int i = 0; i < list->model()->rowCount(); ++i)
            out.push_back(
                list->model()->data(list->model()->index(i, 0), Qt::AccessibleTextRole).toString().toStdString());
        return out;
    }
    QMessageBox* openQuestion() {
        auto* box = w->findChild<QMessageBox*>("questionDialog");
        return box && box->isVisible() ? box : nullptr;
    }
    template <class T> T* find(const char* name) {
        T* found = w->findChild<T*>(name);
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    QRect inWindow(QWidget* child) { return QRect(child->mapTo(w, QPoint(0, 0)), child->size()); }
    // Runs the event loop until `condition` holds: changes reach the widgets through it.
    bool eventually(const std::function<bool()>& condition) {
        QElapsedTimer timer;
        timer.start();
        while (!condition()) {
            if (timer.elapsed() > 5000)
                return false;
            QApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        return true;
    }
    void screenshot(const std::string& name) {
        std::filesystem::create_directories(SCREENSHOT_DIR);
        w->grab().save(QString::fromStdString(std::string(SCREENSHOT_DIR) + "/" + name + ".png"));
    }

    TempAppDir app;
    std::unique_ptr<LauncherEngine> engine;
    std::unique_ptr<MainWindow> main;
    QWidget* w = nullptr;
};

} // namespace

TEST_F(Window, StartsAsDescribed) {
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
    EXPECT_EQ(w->windowTitle(), "Brantock Craft Launcher v3.2.0");
    EXPECT_EQ(w->size(), QSize(912, 850));         // the screen has room for it
    EXPECT_NE(w->minimumSize(), w->maximumSize()); // the player can resize it

    QRect hero = inWindow(find<QWidget>("heroBand"));
    EXPECT_EQ(hero, QRect(6, 6, 900, 300));
    struct Text {
        const char* name;
        QString text;
        QPoint at;
    } texts[] = {
        {"serverNameText", "Brantock Craft", {20, 15}},
        {"connectionText", "Connecting...", {20, 42}},
        {"patchCountText", "", {20, 275}},
    };
    for (const auto& t : texts) {
        auto* label = find<QLabel>(t.name);
        EXPECT_EQ(label->text(), t.text) << t.name;
        EXPECT_EQ(label->pos(), t.at) << t.name;
    }
    auto* build = find<QLabel>("buildText");
    EXPECT_EQ(build->text(), "");

    EXPECT_EQ(find<QLabel>("descLabel")->text(), "Select a patch to view its description.");
    EXPECT_TRUE(find<QLabel>("descLabel")->wordWrap());
    EXPECT_FALSE(find<QWidget>("progressFrame")->isVisible());
    auto* launch = find<QPushButton>("launchButton");
    EXPECT_EQ(launch->text(), "LAUNCH GAME");
    EXPECT_FALSE(launch->isEnabled());
    EXPECT_EQ(find<QLabel>("statusLabel")->text(), "Ready");

    // The hidden progress bar takes no room: the button follows the description.
    QRect desc = inWindow(find<QLabel>("descLabel"));
    EXPECT_EQ(inWindow(launch).top(), desc.bottom() + 1 + 6);
    EXPECT_EQ(inWindow(launch).width(), 900);
    QRect list = inWindow(find<QWidget>("patchListContainer"));
    EXPECT_EQ(list.top(), hero.bottom() + 1 + 6);
    EXPECT_EQ(list.left(), 6);
    EXPECT_EQ(inWindow(find<QLabel>("statusLabel")).bottom(), 850 - 6 - 1);
    screenshot("window-start");
}

TEST_F(Window, ChangesFromManyThreadsArriveAndTheNewestWins) {
    w->show();
    std::mutex order;
    std::string last, lastBuild;
    std::vector<std::thread> pool;
    for (int t = 0; t < 4; ++t)
        pool.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                std::lock_guard lock(order);
                last = "thread " + std::to_string(t) + " change " + std::to_string(i);
                main->view.setStatus(last);
                lastBuild = "Build #" + std::to_string(t * 10000 + i);
                main->view.setBuildText(lastBuild);
            }
        });
    for (auto& th : pool)
        th.join();
    auto* status = find<QLabel>("statusLabel");
    auto* build = find<QLabel>("buildText");
    EXPECT_TRUE(eventually([&] {
        return status->text().toStdString() == last && build->text().toStdString() == lastBuild;
    })) << status->text().toStdString()
        << " / " << build->text().toStdString();
    EXPECT_EQ(build->geometry().right() + 1, 680); // grows to the left of x = 680
    EXPECT_EQ(build->y(), 275);

    main->view.setConnection("Online", true);
    main->view.setProgressVisible(true);
    main->view.setProgress(0.25);
    EXPECT_TRUE(eventually([&] { return find<QProgressBar>("progressBar")->value() == 250; }));
    EXPECT_EQ(find<QLabel>("connectionText")->text(), "Online");
    EXPECT_TRUE(find<QWidget>("progressFrame")->isVisible());
}

TEST_F(Window, CloseGuard) {
    w->show();
    // No download: closes at once, without a question.
    w->close();
    EXPECT_FALSE(w->isVisible());

    w->show();
    main->controller->markDownloadingForTesting("a.mpq", std::chrono::steady_clock::now());
    auto cancelled = [&] { return main->controller->snapshotForTesting().cancelRequested; };
    // Once the question is open: checks it, then `act` answers it.
    auto whenAsked = [&](std::function<void(QMessageBox*)> act) {
        QTimer::singleShot(0, [act] {
            auto* box = qobject_cast<QMessageBox*>(qApp->activeModalWidget());
            ASSERT_NE(box, nullptr);
            EXPECT_EQ(box->windowTitle(), "Download in Progress");
            EXPECT_EQ(box->text(), "Downloads are in progress. Are you sure you want to exit?");
            EXPECT_EQ(box->icon(), QMessageBox::Question);
            // "No" is what Enter means; "Yes" is still drawn as the weighty choice.
            EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::No));
            EXPECT_EQ(box->button(QMessageBox::Yes)->property("importance").toString(), "high");
            act(box);
            if (box->isVisible()) {
                ADD_FAILURE() << "the question is still open";
                box->button(QMessageBox::No)->click();
            }
        });
    };

    // A stray Enter (or Escape) keeps the window and the download.
    const struct {
        Qt::Key key;
        const char* name;
    } keys[] = {{Qt::Key_Return, "Return"}, {Qt::Key_Enter, "Enter"}, {Qt::Key_Escape, "Escape"}};
    for (const auto& k : keys) {
        SCOPED_TRACE(k.name);
        whenAsked(
            [key = k.key](QMessageBox* box) { QTest::keyClick(box->focusWidget() ? box->focusWidget() : box, key); });
        w->close();
        EXPECT_TRUE(w->isVisible());
        EXPECT_FALSE(cancelled());
    }

    whenAsked([](QMessageBox* box) { box->button(QMessageBox::No)->click(); });
    w->close();
    EXPECT_TRUE(w->isVisible());
    EXPECT_FALSE(cancelled());

    whenAsked([](QMessageBox* box) { box->button(QMessageBox::Yes)->click(); });
    w->close();
    EXPECT_FALSE(w->isVisible());
    EXPECT_TRUE(cancelled());
}

TEST_F(Window, ShowsEveryStateAndTheSelectedDescription) {
    server().file("/patch_register.json", R"({"server_metadata": {"build_number": 4711}, "patches": {
        "patch-A.MPQ": {"name": "Core data", "version": 26, "size_mb": 512, "description": "Models and textures"},
        "patch-B.MPQ": {"name": "Interface", "version": 3, "size_mb": 1500},
        "patch-C.MPQ": {"name": "Sounds", "version": 12, "size_mb": 80},
        "Wow.exe": {"name": "Game client", "version": 7, "size_mb": 7.5}}})");
    app.write("Data/patch-A.MPQ", "a");
    engine->versions().setVersion("patch-A.MPQ", "26");
    app.write("temp_patches/patch-C.MPQ", "c");
    ASSERT_TRUE(engine->fetchRegister());
    w->show();
    main->controller->refreshServerStatus();
    auto* list = find<QListView>("patchList");
    ASSERT_TRUE(eventually([&] { return list->model()->rowCount() == 4; }));
    list->setCurrentIndex(list->model()->index(1, 0)); // patch-A.MPQ, up to date
    EXPECT_TRUE(eventually([&] { return find<QLabel>("descLabel")->text() == "Models and textures"; }));
    EXPECT_FALSE(find<QPushButton>("launchButton")->isEnabled());
    // A row being downloaded, with the progress showing.
    main->controller->markDownloadingForTesting("patch-B.MPQ", std::chrono::steady_clock::now() - 4s);
    main->controller->rebuildList();
    find<QWidget>("progressFrame")->setVisible(true);
    main->controller->receiveForTesting(DownloadProgress{"patch-B.MPQ", 600ll << 20, 1500ll << 20});
    EXPECT_TRUE(eventually([&] {
        return find<QLabel>("statusLabel")->text().startsWith("Downloading patch-B.MPQ: 600.0/1500.0 MB (40%)");
    }));
    EXPECT_TRUE(eventually([&] { return find<QWidget>("progressFrame")->isVisible(); }));
    EXPECT_EQ(find<QLabel>("connectionText")->text(), "Online");
    EXPECT_EQ(find<QLabel>("buildText")->text(), "Build #4711");
    EXPECT_EQ(find<QLabel>("patchCountText")->text(), "4 patches");
    screenshot("window-states");
}

TEST_F(Window, ALaunchFailureOpensTheErrorDialog) {
    server().file("/patch_register.json", R"({"patches": {"a.mpq": {"version": 1}}})");
    app.write("Data/a.mpq", "a");
    engine->versions().setVersion("a.mpq", "1");
    ASSERT_TRUE(engine->fetchRegister());
    w->show();
    main->controller->rebuildList();
    auto* launch = find<QPushButton>("launchButton");
    ASSERT_TRUE(eventually([&] { return launch->isEnabled(); }));
    launch->click();
    EXPECT_TRUE(eventually([&] { return find<QLabel>("statusLabel")->text() == "Failed to launch game"; }));
    ASSERT_TRUE(eventually([&] { return w->findChild<QMessageBox*>("errorDialog") != nullptr; }));
    auto* dialog = w->findChild<QMessageBox*>("errorDialog");
    EXPECT_EQ(dialog->text(), "could not launch the game: Wow.exe was not found in the game directory");
    EXPECT_EQ(dialog->icon(), QMessageBox::Critical);
    EXPECT_TRUE(launch->isEnabled());
    dialog->close();
}

// Closing the real window while a real download streams: "Yes" ends the transfer at
// once, keeps the earlier copy and leaves no partial file behind.
TEST_F(Window, ClosingDuringARealDownload) {
    server().file("/patch_register.json", R"({"patches": {"big.mpq": {"version": 2}}})");
    server().route("/MPQ/big.mpq", testsupport::trickle(std::string(1 << 20, 'x'), 4096, 50));
    app.write("Data/big.mpq", "earlier copy");
    ASSERT_TRUE(engine->fetchRegister());
    w->show();
    main->controller->start();
    main->controller->queueDownload("big.mpq");
    ASSERT_TRUE(eventually([&] { return find<QLabel>("statusLabel")->text().startsWith("Downloading big.mpq"); }));
    QTimer::singleShot(0, [] {
        auto* box = qobject_cast<QMessageBox*>(qApp->activeModalWidget());
        ASSERT_NE(box, nullptr);
        box->button(QMessageBox::Yes)->click();
    });
    w->close();
    EXPECT_FALSE(w->isVisible());
    ASSERT_TRUE(eventually([&] { return !main->controller->downloadRunning(); }));
    main->controller->shutdown();
    EXPECT_EQ(app.read("Data/big.mpq"), "earlier copy");
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::is_empty(app.join("temp_patches/.partial"), ec) ||
                !std::filesystem::exists(app.join("temp_patches/.partial")));
}

// Every control has a name for screen readers, Tab reaches the settings, and the
// settings dialog works without a mouse.
TEST_F(Window, ControlsForTheKeyboardAndScreenReaders) {
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
    auto nameOf = [](QWidget* widget) {
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(widget);
        return face ? face->text(QAccessible::Name) : QString();
    };
    struct Named {
        const char* object;
        QString name;
    } named[] = {
        {"launchButton", "Launch game"},      {"settingsButton", "Settings"},
        {"patchList", "Patch files"},         {"statusLabel", "Status"},
        {"descLabel", "Description"},         {"connectionText", "Connection"},
        {"progressBar", "Download progress"},
    };
    for (const auto& n : named)
        EXPECT_EQ(nameOf(find<QWidget>(n.object)), n.name) << n.object;

    // Tab from the list reaches the settings button (the launch button is disabled here).
    auto* list = find<QWidget>("patchList");
    auto* gear = find<QWidget>("settingsButton");
    list->setFocus();
    ASSERT_TRUE(eventually([&] { return list->hasFocus(); }));
    bool reached = false;
    for (int i = 0; i < 5 && !reached; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        reached = gear->hasFocus();
    }
    ASSERT_TRUE(reached) << "Tab never reached the settings button";

    app.write("launcher_settings.json", R"({"theme": "dark"})");
    QTest::keyClick(gear, Qt::Key_Space);
    QDialog* dialog = nullptr;
    ASSERT_TRUE(eventually([&] { return (dialog = w->findChild<QDialog*>("settingsDialog")) && dialog->isVisible(); }));
    auto* speed = dialog->findChild<QDoubleSpinBox*>("speedLimit");
    ASSERT_NE(speed, nullptr);
    EXPECT_EQ(speed->text(), "No limit");
    EXPECT_EQ(nameOf(speed), "Limit download speed");
    speed->setFocus();
    QTest::keyClick(speed, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(speed, "5");
    auto* parallel = dialog->findChild<QSpinBox*>("parallelDownloads");
    ASSERT_NE(parallel, nullptr);
    EXPECT_EQ(parallel->value(), 8);
    EXPECT_EQ(nameOf(parallel), "Downloads at once");
    parallel->setValue(3);
    std::filesystem::create_directories(SCREENSHOT_DIR);
    dialog->grab().save(QString::fromStdString(std::string(SCREENSHOT_DIR) + "/settings-dialog.png"));
    QTest::keyClick(speed, Qt::Key_Return);
    QPointer<QDialog> closing = dialog;
    ASSERT_TRUE(eventually([&] { return !closing || !closing->isVisible(); }));
    EXPECT_EQ(main->controller->speedLimit(), 5);
    auto saved = nlohmann::json::parse(app.read("launcher_settings.json"));
    EXPECT_EQ(saved["speed_limit_mbps"], 5);
    EXPECT_EQ(saved["parallel_downloads"], 3);
    EXPECT_EQ(main->controller->parallelDownloads(), 3);
    EXPECT_EQ(saved["theme"], "dark");
    main->controller->setSpeedLimit(0);

    // The progress frame's button, as a download shows it.
    main->view.setProgressVisible(true);
    main->view.setProgress(0.42);
    main->view.setProgressButton("Pause");
    main->view.setStatus("Downloading patch-A.MPQ: 42.0/100.0 MB (42%) \u2014 10.0 MB/s \u2014 ETA: 6s");
    auto* button = find<QPushButton>("progressButton");
    ASSERT_TRUE(eventually([&] { return button->isVisible() && button->text() == "Pause"; }));
    EXPECT_EQ(nameOf(button), "Pause");
    QRect bar = inWindow(find<QWidget>("progressBar"));
    EXPECT_GT(inWindow(button).left(), bar.right());
    EXPECT_EQ(inWindow(button).right(), inWindow(find<QWidget>("progressFrame")).right())
        << "at the right end of the progress frame";
    screenshot("pause-button");
    main->view.setProgressButton("");
    EXPECT_TRUE(eventually([&] { return !button->isVisible(); }));
}

// The Pause button of the real window during a real download, and Resume.
TEST_F(Window, PauseAndResumeARealDownload) {
    const std::string content = testsupport::randomBytes(2 << 20, 3);
    server().file("/patch_register.json", R"({"patches": {"big.mpq": {"version": 2}}})");
    server().file("/MPQ/big.mpq", content);
    ASSERT_TRUE(engine->fetchRegister());
    w->show();
    main->controller->setSpeedLimit(1);
    main->controller->start();
    main->controller->queueDownload("big.mpq");
    auto* status = find<QLabel>("statusLabel");
    auto* button = find<QPushButton>("progressButton");
    ASSERT_TRUE(eventually([&] { return status->text().startsWith("Downloading big.mpq: ") && button->isVisible(); }));
    EXPECT_EQ(button->text(), "Pause");
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_TRUE(eventually([&] { return status->text().startsWith("Paused: big.mpq ("); }))
        << status->text().toStdString();
    EXPECT_TRUE(status->text().endsWith("/2.0 MB)")) << status->text().toStdString();
    EXPECT_EQ(button->text(), "Resume");
    EXPECT_TRUE(find<QWidget>("progressFrame")->isVisible());
    screenshot("paused");

    main->controller->setSpeedLimit(0);
    QTest::mouseClick(button, Qt::LeftButton);
    // Everything is in place once it has come in.
    ASSERT_TRUE(eventually([&] { return status->text() == "Ready to play"; })) << status->text().toStdString();
    EXPECT_EQ(app.read("Data/big.mpq"), content);
    EXPECT_TRUE(eventually([&] { return !button->isVisible(); }));
    main->controller->shutdown();
}

namespace {

void closeWithoutAnswer(const testsupport::Request&, testsupport::Connection&) {}

} // namespace

// The patch server is down at start, the game was installed before: the list shows what
// is installed, the status line says what goes on, and the game starts after a question.
TEST_F(Window, WithThePatchServerDownTheInstalledGameStarts) {
    server().route("/patch_register.json", closeWithoutAnswer);
    engine->versions().setVersion("patch-A.MPQ", "26");
    engine->versions().setVersion("Wow.exe", "7");
    engine->versions().setVersion("Kazrune", "5");
    app.write("Wow.exe", testsupport::standInGameScript(), 0755);
    struct StopGame {
        const TempAppDir& app;
        ~StopGame() { app.write("Wow.exe.stop", "stop"); }
    } stopGame{app};
    Timing t = manual();
    t.refreshDelay = 10ms;
    t.patchCheckPeriod = 20s; // as a player has it; the test ends long before a tick
    rebuild(t);
    w->show();
    main->controller->start();

    auto* status = find<QLabel>("statusLabel");
    auto* launch = find<QPushButton>("launchButton");
    ASSERT_TRUE(eventually([&] { return launch->isEnabled(); }));
    EXPECT_EQ(status->text(), "Cannot reach the patch server \u2014 retrying every 20 s");
    EXPECT_EQ(find<QLabel>("connectionText")->text(), "Offline");
    EXPECT_EQ(find<QLabel>("patchCountText")->text(), "");
    ASSERT_TRUE(eventually([&] { return spokenRows().size() == 3; }));
    EXPECT_EQ(spokenRows(), (std::vector<std::string>{"Kazrune, Unknown, version v5", "Wow.exe, Unknown, version v7",
                                                      "patch-A.MPQ, Unknown, version v1A"}));
    screenshot("window-offline");

    // "No" keeps everything as it was.
    launch->click();
    ASSERT_TRUE(eventually([&] { return openQuestion() != nullptr; }));
    QMessageBox* box = openQuestion();
    EXPECT_EQ(box->windowTitle(), "Patch Server Unreachable");
    EXPECT_EQ(box->text(),
              "The patch server cannot be reached, so updates could not be checked. Start the game anyway?");
    EXPECT_EQ(box->icon(), QMessageBox::Question);
    box->button(QMessageBox::No)->click();
    ASSERT_TRUE(eventually([&] { return openQuestion() == nullptr; }));
    QTest::qWait(200); // room for a start that must not come
    EXPECT_EQ(status->text(), "Cannot reach the patch server \u2014 retrying every 20 s");
    EXPECT_FALSE(isWowRunning());

    // "Yes" writes the realm list and starts the game.
    launch->click();
    ASSERT_TRUE(eventually([&] { return openQuestion() != nullptr; }));
    openQuestion()->button(QMessageBox::Yes)->click();
    EXPECT_TRUE(eventually([&] { return status->text() == "Game launched successfully"; }));
    EXPECT_TRUE(eventually([] { return isWowRunning(); }));
    EXPECT_EQ(app.read("Data/enUS/realmlist.wtf"), "set realmlist 127.0.0.1\n");
    app.write("Wow.exe.stop", "stop");
    EXPECT_TRUE(eventually([] { return !isWowRunning(); }));
}

// The register watch finds the server back: the register's list and the launch rule
// return, and the line about the unreachable server goes.
TEST_F(Window, WithThePatchServerBackTheNormalRuleReturns) {
    server().route("/patch_register.json", closeWithoutAnswer);
    engine->versions().setVersion("Wow.exe", "7");
    app.write("Wow.exe", "#!/bin/sh\nexit 0\n", 0755);
    Timing t = manual();
    t.refreshDelay = 10ms;
    t.patchCheckPeriod = 1s;
    rebuild(t);
    w->show();
    main->controller->start();
    auto* status = find<QLabel>("statusLabel");
    auto* launch = find<QPushButton>("launchButton");
    ASSERT_TRUE(eventually([&] { return launch->isEnabled(); }));
    EXPECT_EQ(status->text(), "Cannot reach the patch server \u2014 retrying every 1 s");

    server().file("/patch_register.json",
                  R"({"patches": {"Wow.exe": {"version": 7}, "patch-A.MPQ": {"version": 26, "size_mb": 2}}})");
    ASSERT_TRUE(eventually([&] { return find<QLabel>("connectionText")->text() == "Online"; }));
    EXPECT_TRUE(eventually([&] {
        return spokenRows() ==
               std::vector<std::string>{"Wow.exe, Up to date, version v7", "patch-A.MPQ, Missing, version v1A, 2.0 MB"};
    }));
    EXPECT_TRUE(eventually([&] { return !launch->isEnabled() && status->text() == "Ready"; }));
    EXPECT_EQ(find<QLabel>("patchCountText")->text(), "2 patches");
}

// Three files from the test server, downloading at once, each held at its half and let
// go one after another: the line under the bar counts the completed files up and the
// megabytes left down, and the status keeps naming a running file.
TEST_F(Window, TheOverallLineCountsDownTheQueue) {
    server().file("/patch_register.json", R"({"patches": {"a.mpq": {"version": 1, "size_mb": 1},
        "b.mpq": {"version": 1, "size_mb": 2}, "c.mpq": {"version": 1, "size_mb": 3}}})");
    const size_t MiB = 1 << 20;
    std::vector<std::shared_ptr<std::atomic<bool>>> gates;
    for (auto [name, bytes] : {std::pair{"a.mpq", MiB}, {"b.mpq", 2 * MiB}, {"c.mpq", 3 * MiB}}) {
        gates.push_back(std::make_shared<std::atomic<bool>>(false));
        server().route(std::string("/MPQ/") + name,
                       testsupport::halfThenWait(std::string(bytes, name[0]), gates.back()));
    }
    Timing t = manual();
    t.refreshDelay = 10ms;
    t.autoDownloadDelay = t.firstAutoDownloadDelay = 10ms;
    rebuild(t);
    w->show();
    main->controller->start();
    auto* overall = find<QLabel>("overallProgress");
    auto* frame = find<QWidget>("progressFrame");
    const char* expected[] = {"File 1 of 3 \u2014 3.0 MB left", "File 2 of 3 \u2014 2.5 MB left",
                              "File 3 of 3 \u2014 1.5 MB left"};
    for (size_t i = 0; i < gates.size(); ++i) {
        SCOPED_TRACE(expected[i]);
        EXPECT_TRUE(eventually([&] { return overall->text() == expected[i]; })) << overall->text().toStdString();
        EXPECT_TRUE(overall->isVisible());
        EXPECT_TRUE(frame->isVisible());
        // The running file's own text stays as it was.
        EXPECT_TRUE(find<QLabel>("statusLabel")->text().startsWith("Downloading "));
        if (i == 1)
            screenshot("window-overall-progress");
        *gates[i] = true;
    }
    EXPECT_TRUE(eventually([&] { return find<QPushButton>("launchButton")->isEnabled(); }));
    EXPECT_FALSE(frame->isVisible());
    EXPECT_FALSE(overall->isVisible());
    EXPECT_TRUE(app.read("Data/c.mpq") == std::string(3 * MiB, 'c'));
}

// The window's size and place for the screens players have, given as the screen's free
// area in device pixels and the system's scale.
TEST(WindowGeometry, FitsEveryScreen) {
    const QMargins frame = typicalWindowFrame;
    const struct {
        const char* screen;
        QRect available;
        double scale;
        QSize size;
    } cases[] = {
        {"1920x1080", {0, 0, 1920, 1040}, 1.0, {912, 850}},
        {"1280x800", {0, 0, 1280, 760}, 1.0, {912, 727}},
        {"1366x768", {0, 0, 1366, 728}, 1.0, {912, 695}},
        {"1280x720", {0, 0, 1280, 680}, 1.0, {912, 647}},
        {"1920x1080 at 125%", {0, 0, 1920, 1040}, 1.25, {912, 799}},
        {"1920x1080 at 150%", {0, 0, 1920, 1040}, 1.5, {912, 660}},
        {"1920x1080 at 200%", {0, 0, 1920, 1040}, 2.0, {912, 487}},
        {"1280x800 at 200%", {0, 0, 1280, 760}, 2.0, {638, 347}},
        {"1366x768 at 200%, task bar on the left", {96, 0, 1270, 768}, 2.0, {633, 351}},
        {"second screen to the right", {1920, 0, 1366, 728}, 1.0, {912, 695}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.screen);
        QRect placed = fitWindow(c.available, c.scale, frame);
        EXPECT_EQ(placed.size(), c.size);
        const QRect area(c.available.topLeft() / c.scale, c.available.size() / c.scale);
        const QRect outer = placed.marginsAdded(frame);
        EXPECT_TRUE(area.contains(outer)) << outer.x() << "," << outer.y() << " in " << area.width();
        // Centred: the gaps on either side differ by at most the rounding.
        EXPECT_LE(std::abs((outer.left() - area.left()) - (area.right() - outer.right())), 1);
        EXPECT_LE(std::abs((outer.top() - area.top()) - (area.bottom() - outer.bottom())), 1);
    }
    // A screen smaller than the smallest window: the minimum, with the title bar on screen.
    QRect tiny = fitWindow({0, 0, 800, 600}, 2.0, frame);
    EXPECT_EQ(tiny.size(), minimumWindowSize);
    EXPECT_EQ(tiny.topLeft(), QPoint(frame.left(), frame.top()));
}

namespace {

// The test run's screens come from the offscreen platform's configuration (see
// tests/CMakeLists.txt): "large" is the primary, "small" a 1366 x 768 laptop.
QScreen* screenNamed(const QString& name) {
    for (QScreen* screen : QGuiApplication::screens())
        if (screen->name() == name)
            return screen;
    return nullptr;
}

} // namespace

// On a laptop screen, also at twice the scale (the same test run again with
// QT_SCALE_FACTOR=2), every control is on the screen, at the opening size, at the
// smallest size and maximized.
TEST_F(Window, FitsASmallScreen) {
    QScreen* small = screenNamed("small");
    ASSERT_NE(small, nullptr) << "run with QT_QPA_PLATFORM=offscreen:configfile=<the screens of tests/CMakeLists.txt>";
    const double scale = small->devicePixelRatio();
    server().file("/patch_register.json", R"({"patches": {
        "patch-A.MPQ": {"name": "Core data", "version": 26, "size_mb": 512},
        "Interface/AddOns/kzr-ui/a-rather-long-folder-name/kzr-ui-options.lua": {"name": "Kazrune interface options",
            "version": 3, "size_mb": 1},
        "patch-C.MPQ": {"name": "Sounds", "version": 12, "size_mb": 80}}})");
    ASSERT_TRUE(engine->fetchRegister());
    main->controller->rebuildList();
    auto* w2 = static_cast<LauncherWindow*>(w);
    w2->fitTo(small);
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
    auto* list = find<QListView>("patchList");
    ASSERT_TRUE(eventually([&] { return list->model()->rowCount() == 3; }));
    main->view.setProgressVisible(true);
    main->view.setProgressButton("Pause");
    main->view.setProgress(0.4);
    main->view.setOverallProgress("File 1 of 3 \u2014 560.0 MB left");
    const std::string longStatus =
        "Downloading Interface/AddOns/kzr-ui/a-rather-long-folder-name/"
        "kzr-ui-options-and-more-and-more.lua: 600.0/1500.0 MB (40%) - 2.5 MB/s - 6 min left";
    main->view.setStatus(longStatus);
    auto* status = find<QLabel>("statusLabel");
    ASSERT_TRUE(eventually([&] { return status->text().toStdString() == longStatus; }));

    const QRect area = small->availableGeometry();
    auto onScreen = [&](const char* what) -> bool {
        SCOPED_TRACE(what);
        // Texts set just before post their layout requests; the window as a player sees it
        // is the one after them.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QApplication::processEvents();
        EXPECT_TRUE(area.contains(w->frameGeometry()))
            << w->frameGeometry().x() << "," << w->frameGeometry().y() << " " << w->frameGeometry().width() << "x"
            << w->frameGeometry().height() << " in " << area.x() << "," << area.y() << " " << area.width() << "x"
            << area.height();
        for (const char* name : {"launchButton", "settingsButton", "statusLabel", "patchList", "progressButton",
                                 "progressBar", "heroBand", "overallProgress", "patchFilter", "patchSearch",
                                 "startWhenDone"}) {
            auto* widget = find<QWidget>(name);
            EXPECT_TRUE(widget->isVisible()) << name;
            const QRect r(widget->mapTo(w, QPoint(0, 0)), widget->size());
            EXPECT_TRUE(w->rect().contains(r))
                << name << " at " << r.x() << "," << r.y() << " " << r.width() << "x" << r.height();
            // Not squeezed below what it needs to show its text.
            EXPECT_GE(r.height(), QWidgetItem(widget).minimumSize().height()) << name;
        }
        // The list always shows at least one whole row.
        EXPECT_GE(list->viewport()->height(), patchRowHeight);
        // The band keeps its 3:1 proportions.
        auto* band = find<QWidget>("heroBand");
        EXPECT_LE(std::abs(band->width() - 3 * band->height()), 3) << band->width() << "x" << band->height();
        // A long status is shortened, not widened: the end with the speed stays in the window,
        // and the tooltip has the whole text while it is shortened.
        EXPECT_LE(inWindow(status).right(), w->width());
        status->grab();
        const bool fits = status->fontMetrics().horizontalAdvance(status->text()) <= status->contentsRect().width();
        EXPECT_EQ(status->toolTip().toStdString(), fits ? "" : longStatus);
        return fits;
    };

    onScreen("opened");
    EXPECT_EQ(w->width(), std::min(912, area.width() - 2));
    screenshot(scale >= 2 ? "window-2x" : "window-1366x768");

    // The smallest window still holds every control.
    w->resize(w->minimumSize());
    ASSERT_TRUE(eventually([&] { return w->size() == w->minimumSize(); }));
    QApplication::processEvents();
    EXPECT_FALSE(onScreen("smallest")) << "the status should be too long for the smallest window";
    screenshot(scale >= 2 ? "window-2x-smallest" : "window-1366x768-smallest");

    // Maximized, the name column takes the extra width.
    const int nameBefore = patchColumnsOf(list).width[2];
    w->showMaximized();
    ASSERT_TRUE(eventually([&] { return w->width() >= area.width() - 4; }));
    QApplication::processEvents();
    onScreen("maximized");
    EXPECT_GT(patchColumnsOf(list).width[2], nameBefore);
    EXPECT_EQ(patchColumnsOf(list).right(), list->viewport()->width());
}

// The keyboard through the window while a file downloads: Tab walks the controls in
// reading order, and when one file ends and the next begins, focus stays on the pause
// button, so the next Space pauses again.
TEST_F(Window, FocusStaysOnThePauseButtonBetweenFiles) {
    w->show();
    w->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w));
    main->view.setProgressVisible(true);
    main->view.setProgressButton("Pause");
    auto* pause = find<QPushButton>("progressButton");
    ASSERT_TRUE(eventually([&] { return pause->isVisible(); }));
    auto* list = find<QWidget>("patchList");
    list->setFocus();
    ASSERT_TRUE(eventually([&] { return list->hasFocus(); }));

    const struct {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        const char* focused;
    } walk[] = {
        {Qt::Key_Tab, Qt::NoModifier, "progressButton"},
        {Qt::Key_Tab, Qt::NoModifier, "startWhenDone"},
        {Qt::Key_Tab, Qt::NoModifier, "settingsButton"}, // the launch button is disabled while downloading
        {Qt::Key_Backtab, Qt::ShiftModifier, "startWhenDone"},
        {Qt::Key_Backtab, Qt::ShiftModifier, "progressButton"},
    };
    for (const auto& step : walk) {
        QTest::keyClick(QApplication::focusWidget(), step.key, step.modifiers);
        ASSERT_NE(QApplication::focusWidget(), nullptr);
        EXPECT_EQ(QApplication::focusWidget()->objectName(), step.focused);
    }

    QSignalSpy pressed(pause, &QPushButton::clicked);
    for (int file = 0; file < 3; ++file) {
        SCOPED_TRACE("file " + std::to_string(file));
        main->view.setProgressButton(""); // the file is done
        ASSERT_TRUE(eventually([&] { return !pause->isVisible(); }));
        EXPECT_FALSE(find<QWidget>("settingsButton")->hasFocus());
        main->view.setProgressButton("Pause"); // the next one starts
        ASSERT_TRUE(eventually([&] { return pause->isVisible(); }));
        EXPECT_TRUE(pause->hasFocus()) << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName()
                                                                       : QString("nothing"))
                                              .toStdString();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        EXPECT_EQ(pressed.count(), file + 1);
    }
    screenshot("window-focus-on-pause");

    // Focus the player moved elsewhere stays where they put it.
    list->setFocus();
    main->view.setProgressButton("");
    main->view.setProgressButton("Pause");
    ASSERT_TRUE(eventually([&] { return pause->isVisible(); }));
    EXPECT_TRUE(list->hasFocus());
}

// The running file's row is kept in view until the player scrolls the list away from it;
// the search field and the filter narrow the list.
TEST_F(Window, TheRunningRowStaysInViewAndTheListNarrows) {
    std::string patches;
    for (int i = 0; i < 120; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "f-%03d.mpq", i);
        patches += std::string(i ? "," : "") + "\"" + name + "\": {\"version\": 1, \"size_mb\": 1}";
    }
    server().file("/patch_register.json", "{\"patches\": {" + patches + "}}");
    ASSERT_TRUE(engine->fetchRegister());
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
    main->controller->rebuildList();
    auto* list = find<QListView>("patchList");
    ASSERT_TRUE(eventually([&] { return list->model()->rowCount() == 120; }));
    auto runningInView = [&] {
        for (int row = 0; row < list->model()->rowCount(); ++row) {
            QModelIndex at = list->model()->index(row, 0);
            if (at.data(patchCellRole + 1).toString() == "f-110.mpq")
                return list->viewport()->rect().contains(list->visualRect(at));
        }
        return false;
    };
    EXPECT_FALSE(runningInView());

    main->controller->markDownloadingForTesting("f-110.mpq", std::chrono::steady_clock::now());
    main->controller->rebuildList();
    EXPECT_TRUE(eventually(runningInView));
    screenshot("window-running-in-view");

    // The player scrolls back to the top: the next refresh leaves the list there.
    QScrollBar* bar = list->verticalScrollBar();
    bar->triggerAction(QAbstractSlider::SliderToMinimum);
    ASSERT_EQ(bar->value(), 0);
    main->controller->rebuildList();
    // Changes reach the window in the order they were made: once this one is there, the
    // list's refresh came before it.
    main->view.setStatus("after the refresh");
    ASSERT_TRUE(eventually([&] { return find<QLabel>("statusLabel")->text() == "after the refresh"; }));
    EXPECT_EQ(bar->value(), 0);
    EXPECT_FALSE(runningInView());
    // Scrolled to it again, the list follows it again.
    bar->triggerAction(QAbstractSlider::SliderToMaximum);
    main->controller->rebuildList();
    EXPECT_TRUE(eventually(runningInView));

    auto* search = find<QLineEdit>("patchSearch");
    auto* filter = find<QComboBox>("patchFilter");
    const struct {
        const char* typed;
        int filterIndex;
        int rows;
    } narrowing[] = {
        {"F-11", 0, 10}, // any case
        {"F-11", 1, 9},  // without the running file
        {"", 1, 119},    {"nothing", 0, 0}, {"", 0, 120},
    };
    for (const auto& n : narrowing) {
        SCOPED_TRACE(n.typed);
        search->setFocus();
        QTest::keyClick(search, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(search, Qt::Key_Delete);
        QTest::keyClicks(search, n.typed);
        filter->setCurrentIndex(n.filterIndex);
        EXPECT_EQ(list->model()->rowCount(), n.rows);
    }
}

namespace {

// The pictures of the problems and end states are taken on the laptop screen; the run
// at twice the scale names them apart.
std::string onSmallScreen(QWidget* w) {
    QScreen* small = screenNamed("small");
    if (!small)
        return "";
    static_cast<LauncherWindow*>(w)->fitTo(small);
    return small->devicePixelRatio() >= 2 ? "-2x" : "-1366x768";
}

} // namespace

// A failed download: a failed row that says why, an alert that names the file and
// stays, "Needs attention" lists it, and "Retry" fetches it again. A full disk: one
// alert with the total, the free space and the spare room.
TEST_F(Window, ProblemsShowInTheRowAndAnAlertWithItsButton) {
    server().file("/patch_register.json", R"({"patches": {
        "patch-A.MPQ": {"name": "Core data", "version": 26, "size_mb": 1},
        "patch-B.MPQ": {"name": "Interface", "version": 3, "size_mb": 2},
        "patch-C.MPQ": {"name": "Sounds", "version": 12, "size_mb": 0.5}}})");
    const size_t MiB = 1 << 20;
    server().route("/MPQ/patch-A.MPQ", testsupport::withStatus(404, "<html>gone</html>"));
    server().file("/MPQ/patch-B.MPQ", std::string(2 * MiB, 'b'));
    server().file("/MPQ/patch-C.MPQ", std::string(MiB / 2, 'c'));
    app.write("Data/patch-C.MPQ", std::string(MiB / 2, 'c'));
    engine->versions().setVersion("patch-C.MPQ", "12");
    Timing t = manual();
    t.freeSpacePollPeriod = 50ms;
    rebuild(t);
    auto free = std::make_shared<std::atomic<uint64_t>>(40 * MiB);
    engine->downloads().freeSpace = [free](const std::string&) -> std::optional<uint64_t> { return free->load(); };
    const std::string tag = onSmallScreen(w);
    ASSERT_TRUE(engine->fetchRegister());
    w->show();
    main->controller->start();
    main->controller->rebuildList();

    auto* alert = find<QLabel>("alertText");
    auto* retry = find<QPushButton>("alertButton");
    auto* list = find<QListView>("patchList");
    EXPECT_FALSE(find<QWidget>("alertFrame")->isVisible());
    // The disk is short for both: one alert for both, and nothing is fetched.
    main->controller->queueDownload("patch-A.MPQ");
    main->controller->queueDownload("patch-B.MPQ");
    ASSERT_TRUE(eventually([&] {
        return alert->text() == "Not enough disk space: 3.0 MB still to download, 40.0 MB free (64.0 MB kept spare). "
                                "Downloads go on by themselves once there is room.";
    })) << alert->text().toStdString();
    EXPECT_TRUE(alert->isVisible());
    EXPECT_EQ(retry->text(), "Retry");
    EXPECT_EQ(server().hits("/MPQ/patch-B.MPQ"), 0);
    screenshot("problem-disk-full" + tag);

    // Room again: the queue goes on by itself; patch-A.MPQ is not on the server.
    free->store(1024 * MiB);
    ASSERT_TRUE(eventually([&] { return alert->text() == "Could not download patch-A.MPQ: HTTP 404 Not Found"; }))
        << alert->text().toStdString();
    ASSERT_TRUE(eventually([&] { return spokenRows()[1] == "patch-B.MPQ, Up to date, version v3, 2.0 MB"; }));
    EXPECT_EQ(spokenRows()[0], "patch-A.MPQ, Failed, version v1A, 1.0 MB, HTTP 404 Not Found");
    const QModelIndex failedRow = list->model()->index(0, 0);
    EXPECT_EQ(failedRow.data(Qt::ToolTipRole).toString(), "patch-A.MPQ\nHTTP 404 Not Found");
    EXPECT_FALSE(find<QPushButton>("launchButton")->isEnabled());
    EXPECT_EQ(retry->accessibleName(), "Retry");
    // Needs attention lists the failed row and leaves out those up to date.
    find<QComboBox>("patchFilter")->setCurrentIndex(1);
    EXPECT_EQ(list->model()->rowCount(), 1);
    screenshot("problem-failed-row" + tag);
    find<QComboBox>("patchFilter")->setCurrentIndex(0);

    // The alert stays through other changes until the player acts.
    main->controller->rebuildList();
    main->view.setStatus("something else");
    ASSERT_TRUE(eventually([&] { return find<QLabel>("statusLabel")->text() == "something else"; }));
    EXPECT_TRUE(alert->isVisible());

    server().file("/MPQ/patch-A.MPQ", std::string(MiB, 'a'));
    retry->click();
    ASSERT_TRUE(eventually([&] { return find<QPushButton>("launchButton")->isEnabled(); }));
    EXPECT_TRUE(eventually([&] { return find<QLabel>("statusLabel")->text() == "Ready to play"; }));
    EXPECT_FALSE(find<QWidget>("alertFrame")->isVisible());
    EXPECT_EQ(find<QPushButton>("launchButton")->text(), "LAUNCH GAME");
    screenshot("end-ready-to-play" + tag);
}

// The server cannot be reached: its line stays and the alert offers "Retry now", which
// fetches the register at once.
TEST_F(Window, AnUnreachableServerOffersRetryNow) {
    server().route("/patch_register.json", closeWithoutAnswer);
    engine->versions().setVersion("patch-A.MPQ", "26");
    Timing t = manual();
    t.refreshDelay = 10ms;
    t.patchCheckPeriod = 20s; // as a player has it; the test ends long before a tick
    rebuild(t);
    const std::string tag = onSmallScreen(w);
    w->show();
    main->controller->start();
    auto* alert = find<QLabel>("alertText");
    auto* retry = find<QPushButton>("alertButton");
    ASSERT_TRUE(eventually([&] { return alert->isVisible(); }));
    EXPECT_EQ(alert->text(), "No update list: the patch server did not answer. The list shows what is installed.");
    EXPECT_EQ(find<QLabel>("statusLabel")->text(), "Cannot reach the patch server \u2014 retrying every 20 s");
    EXPECT_EQ(retry->text(), "Retry now");
    screenshot("problem-server-unreachable" + tag);

    server().file("/patch_register.json", R"({"patches": {"patch-A.MPQ": {"version": 26}}})");
    retry->click();
    ASSERT_TRUE(eventually([&] { return find<QLabel>("connectionText")->text() == "Online"; }));
    EXPECT_TRUE(eventually([&] { return !alert->isVisible(); }));
}

// The server answers with a register that fails its check: the alert says so and why,
// the empty list of a fresh folder says why it is empty, and "Retry now" asks again.
TEST_F(Window, ARefusedRegisterSaysSoWithRetryNow) {
    TempAppDir keys;
    testsupport::Minisign minisign(keys.path());
    minisign.generate("operator");
    const std::string body = R"({"patches": {"patch-A.MPQ": {"name": "Core data", "version": 26}}})";
    server().file("/patch_register.json", body); // no signature
    Timing t = manual();
    t.refreshDelay = 10ms;
    t.patchCheckPeriod = 20s; // as a player has it; the test ends long before a tick
    rebuild(t);
    engine->patchRegister().setTrustedKeys({minisign.publicKeyLine("operator")});
    const std::string tag = onSmallScreen(w);
    w->show();
    main->controller->start();
    auto* alert = find<QLabel>("alertText");
    auto* retry = find<QPushButton>("alertButton");
    ASSERT_TRUE(eventually([&] { return alert->isVisible(); }));
    EXPECT_EQ(alert->text(), "The update list from the server failed its security check: its signature is missing "
                             "or was not made with the server's key. Nothing can be installed until the server "
                             "sends one that passes.");
    EXPECT_EQ(find<QLabel>("statusLabel")->text(), "The server's update list was refused \u2014 retrying every 20 s");
    EXPECT_EQ(find<QLabel>("descLabel")->text(), "No patches to show: the server's update list was refused.");
    EXPECT_EQ(retry->text(), "Retry now");
    EXPECT_TRUE(retry->isVisible());
    screenshot("problem-register-refused" + tag);

    server().file("/patch_register.json.minisig", minisign.sign("operator", body));
    retry->click();
    ASSERT_TRUE(eventually([&] { return find<QLabel>("connectionText")->text() == "Online"; }));
    EXPECT_TRUE(eventually([&] { return !alert->isVisible(); }));
    EXPECT_TRUE(eventually([&] { return find<QListView>("patchList")->model()->rowCount() == 1; }));
    EXPECT_EQ(find<QLabel>("descLabel")->text(), "Select a patch to view its description.");
}

// The end states: the game running (the button says so and starts no second copy),
// and the verification's result once its repairs have come in.
TEST_F(Window, EndStatesSayWhatHappened) {
    const std::string a = "core data", b = "interface";
    nlohmann::json patches = {{"patch-A.MPQ", {{"name", "Core data"}, {"version", 26}, {"sha256", sha256Hex(a)}}},
                              {"patch-B.MPQ", {{"name", "Interface"}, {"version", 3}, {"sha256", sha256Hex(b)}}},
                              {"Wow.exe", {{"name", "Game client"}, {"version", 7}}}};
    server().file("/patch_register.json", nlohmann::json{{"patches", patches}}.dump());
    server().file("/MPQ/patch-B.MPQ", b);
    app.write("Data/patch-A.MPQ", a);
    app.write("Data/patch-B.MPQ", "damaged");
    app.write("Wow.exe", testsupport::standInGameScript(), 0755);
    struct StopGame {
        const TempAppDir& app;
        ~StopGame() { app.write("Wow.exe.stop", "stop"); }
    } stopGame{app};
    for (const char* name : {"patch-A.MPQ", "patch-B.MPQ"})
        engine->versions().setVersion(name, name[6] == 'A' ? "26" : "3");
    engine->versions().setVersion("Wow.exe", "7");
    Timing t = manual();
    t.wowCheckPeriod = 50ms;
    rebuild(t);
    const std::string tag = onSmallScreen(w);
    ASSERT_TRUE(engine->fetchRegister());
    w->show();
    main->controller->start();
    main->controller->rebuildList();
    auto* status = find<QLabel>("statusLabel");
    auto* launch = find<QPushButton>("launchButton");

    main->controller->verifyGameFiles();
    EXPECT_TRUE(eventually([&] { return find<QLabel>("overallProgress")->text().isEmpty(); }));
    ASSERT_TRUE(eventually([&] { return status->text() == "Checked 3 files (0.00 GB): 1 repaired"; }))
        << status->text().toStdString();
    EXPECT_EQ(app.read("Data/patch-B.MPQ"), b);
    screenshot("end-verify-result" + tag);

    ASSERT_TRUE(eventually([&] { return launch->isEnabled(); }));
    launch->click();
    ASSERT_TRUE(eventually([&] { return status->text() == "Game launched successfully"; }));
    ASSERT_TRUE(eventually([] { return isWowRunning(); }));
    ASSERT_TRUE(eventually([&] { return launch->text() == "Game running" && !launch->isEnabled(); }));
    screenshot("end-game-running" + tag);
    app.write("Wow.exe.stop", "stop");
    EXPECT_TRUE(eventually([&] { return launch->text() == "LAUNCH GAME" && launch->isEnabled(); }));
}

// Mid-download the bar is the whole queue's, with its speed and time left; the line
// under it counts the files; the status names the running file with its own figures.
TEST_F(Window, TheBarShowsTheWholeQueue) {
    const size_t MiB = 1 << 20;
    server().file("/patch_register.json", R"({"patches": {"patch-A.MPQ": {"name": "Core data", "version": 1,
        "size_mb": 6}, "patch-B.MPQ": {"name": "Interface", "version": 1, "size_mb": 0.5}}})");
    server().file("/MPQ/patch-A.MPQ", std::string(6 * MiB, 'a'));
    server().file("/MPQ/patch-B.MPQ", std::string(MiB / 2, 'b'));
    Timing t = manual();
    t.autoDownloadDelay = t.firstAutoDownloadDelay = 10ms;
    rebuild(t);
    const std::string tag = onSmallScreen(w);
    ASSERT_TRUE(engine->fetchRegister());
    w->show();
    main->controller->setSpeedLimit(2);
    main->controller->start();
    main->controller->rebuildList();
    auto* bar = find<QProgressBar>("progressBar");
    auto* status = find<QLabel>("statusLabel");
    auto* overall = find<QLabel>("overallProgress");
    // Once a second of bytes has come, the speed and the time left of the whole queue.
    ASSERT_TRUE(eventually([&] { return bar->format().contains(" MB/s \u2014 ") && bar->format().endsWith(" left"); }))
        << bar->format().toStdString();
    EXPECT_TRUE(bar->text().startsWith(QString::number(bar->value() / 10) + "%")) << bar->text().toStdString();
    EXPECT_TRUE(status->text().startsWith("Downloading patch-A.MPQ: ")) << status->text().toStdString();
    const QRegularExpressionMatch line =
        QRegularExpression(QString::fromUtf8("^File [12] of (\\d+) \u2014 \\d+\\.\\d MB left$")).match(overall->text());
    ASSERT_TRUE(line.hasMatch()) << overall->text().toStdString();
    EXPECT_EQ(line.captured(1), "2");
    screenshot("progress-overall-mid-download" + tag);
    main->controller->setSpeedLimit(0);
    EXPECT_TRUE(eventually([&] { return status->text() == "Ready to play"; })) << status->text().toStdString();
}

// Enter on a row: on a file that is installed and current the description says so; on
// a failed one it fetches the file again, as a click on it does.
TEST_F(Window, EnterOnARowSaysWhatItDoes) {
    server().file("/patch_register.json", R"({"patches": {
        "patch-A.MPQ": {"name": "Core data", "version": 26, "size_mb": 0.5, "description": "Models and textures"},
        "patch-B.MPQ": {"name": "Interface", "version": 3, "size_mb": 0.5}}})");
    server().route("/MPQ/patch-B.MPQ", testsupport::withStatus(404, "<html>gone</html>"));
    app.write("Data/patch-A.MPQ", "a");
    engine->versions().setVersion("patch-A.MPQ", "26");
    const std::string tag = onSmallScreen(w);
    ASSERT_TRUE(engine->fetchRegister());
    w->show();
    main->controller->start();
    main->controller->rebuildList();
    auto* list = find<QListView>("patchList");
    auto* desc = find<QLabel>("descLabel");
    ASSERT_TRUE(eventually([&] { return list->model()->rowCount() == 2; }));
    list->setFocus();
    list->setCurrentIndex(list->model()->index(0, 0));
    ASSERT_TRUE(eventually([&] { return desc->text() == "Models and textures"; }));
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
        main->view.setDescription("something else");
        ASSERT_TRUE(eventually([&] { return desc->text() == "something else"; }));
        QTest::keyClick(list, key);
        EXPECT_TRUE(eventually([&] { return desc->text() == "Models and textures\n\npatch-A.MPQ is up to date (v1A)."; }))
            << desc->text().toStdString();
    }
    screenshot("enter-up-to-date" + tag);

    // The missing file downloads once selected, and fails.
    QTest::keyClick(list, Qt::Key_Down);
    ASSERT_TRUE(eventually([&] { return spokenRows()[1].starts_with("patch-B.MPQ, Failed"); })) << spokenRows()[1];
    EXPECT_EQ(desc->text(), "No description available.");
    // Enter fetches it again, and once it is in, says it is current.
    server().file("/MPQ/patch-B.MPQ", std::string(1 << 19, 'b'));
    const int failedHits = server().hits("/MPQ/patch-B.MPQ");
    QTest::keyClick(list, Qt::Key_Return);
    ASSERT_TRUE(eventually([&] { return spokenRows()[1].starts_with("patch-B.MPQ, Up to date"); })) << spokenRows()[1];
    EXPECT_EQ(app.read("Data/patch-B.MPQ"), std::string(1 << 19, 'b'));
    const int fetchedHits = server().hits("/MPQ/patch-B.MPQ");
    EXPECT_GT(fetchedHits, failedHits);
    QTest::keyClick(list, Qt::Key_Return);
    EXPECT_TRUE(eventually([&] { return desc->text() == "No description available.\n\npatch-B.MPQ is up to date (v3)."; }))
        << desc->text().toStdString();
    EXPECT_EQ(server().hits("/MPQ/patch-B.MPQ"), fetchedHits); // nothing is fetched again
}

// The window in the language the settings name: its own texts, the controller's and
// Qt's buttons in German; names and descriptions from the server as written. The
// settings offer the languages and keep the choice for the next start.
TEST_F(Window, SpeaksTheLanguageOfTheSettings) {
    server().file("/patch_register.json", R"({"server_metadata": {"build_number": 4711}, "patches": {
        "patch-A.MPQ": {"name": "Core data", "version": 26, "size_mb": 512, "description": "Models and textures"},
        "patch-B.MPQ": {"name": "Interface", "version": 3, "size_mb": 1500}}})");
    app.write("launcher_settings.json", R"({"language": "de", "theme": "dark"})");
    rebuild(manual());
    const std::string tag = onSmallScreen(w);
    app.write("Data/patch-A.MPQ", "a");
    engine->versions().setVersion("patch-A.MPQ", "26");
    ASSERT_TRUE(engine->fetchRegister());
    w->show();
    main->controller->start();
    main->controller->refreshServerStatus();
    auto* list = find<QListView>("patchList");
    ASSERT_TRUE(eventually([&] { return list->model()->rowCount() == 2; }));
    EXPECT_TRUE(eventually([&] { return find<QLabel>("patchCountText")->text() == "2 Patches"; }));
    EXPECT_EQ(find<QPushButton>("launchButton")->text(), "SPIEL STARTEN");
    EXPECT_TRUE(find<QLabel>("headerSize")->text().startsWith(QString::fromUtf8("Gr\u00f6\u00dfe")));
    const std::vector<std::string> rows = spokenRows();
    EXPECT_EQ(rows[0].rfind("patch-A.MPQ, Aktuell, Version ", 0), 0u) << rows[0];
    EXPECT_EQ(rows[1].rfind("patch-B.MPQ, Fehlt, Version ", 0), 0u) << rows[1];
    list->setCurrentIndex(list->model()->index(0, 0));
    EXPECT_TRUE(eventually([&] { return find<QLabel>("descLabel")->text() == "Models and textures"; }));

    // A running download's line and the whole queue's, as the controller says them.
    main->controller->markDownloadingForTesting("patch-B.MPQ", std::chrono::steady_clock::now() - 4s);
    main->controller->rebuildList();
    main->controller->receiveForTesting(DownloadProgress{"patch-B.MPQ", 600ll << 20, 1500ll << 20});
    EXPECT_TRUE(eventually([&] {
        return find<QLabel>("statusLabel")->text().startsWith("Lade patch-B.MPQ: 600.0/1500.0 MB (40 %)");
    }));
    EXPECT_TRUE(eventually([&] { return find<QLabel>("overallProgress")->text().startsWith("Datei 1 von 1"); }));
    // The plural forms come from the translation, not from English rules.
    const Translator language = installedLanguage();
    const char* staged = "%n update(s) downloaded. Installs when you close the game";
    EXPECT_EQ(language.translate("Controller", staged, nullptr, 1),
              "1 Update heruntergeladen. Wird installiert, wenn du das Spiel schlie\u00dft");
    EXPECT_EQ(language.translate("Controller", staged, nullptr, 2),
              "2 Updates heruntergeladen. Werden installiert, wenn du das Spiel schlie\u00dft");
    screenshot("window-german" + tag);

    // Qt's own buttons speak it too.
    main->view.confirm("Frage", "Wirklich?", [](bool) {});
    QMessageBox* question = nullptr;
    ASSERT_TRUE(eventually([&] { return (question = openQuestion()) != nullptr; }));
    EXPECT_EQ(question->button(QMessageBox::Yes)->text(), "&Ja");
    EXPECT_EQ(question->button(QMessageBox::No)->text(), "&Nein");
    question->button(QMessageBox::No)->click();

    // The settings show the choice and change it for the next start.
    find<QToolButton>("settingsButton")->click();
    QDialog* dialog = nullptr;
    ASSERT_TRUE(eventually([&] { return (dialog = w->findChild<QDialog*>("settingsDialog")) && dialog->isVisible(); }));
    EXPECT_EQ(dialog->windowTitle(), "Einstellungen");
    auto* choice = dialog->findChild<QComboBox*>("language");
    ASSERT_NE(choice, nullptr);
    EXPECT_EQ(choice->currentText(), "Deutsch");
    EXPECT_EQ(choice->itemText(0), "Systemsprache");
    auto* buttons = dialog->findChild<QDialogButtonBox*>("settingsButtons");
    ASSERT_NE(buttons, nullptr);
    EXPECT_EQ(buttons->button(QDialogButtonBox::Cancel)->text(), "Abbrechen");
    std::filesystem::create_directories(SCREENSHOT_DIR);
    dialog->grab().save(QString::fromStdString(std::string(SCREENSHOT_DIR) + "/settings-dialog-german" + tag + ".png"));
    choice->setCurrentIndex(choice->findData(QStringLiteral("en")));
    buttons->button(QDialogButtonBox::Ok)->click();
    auto saved = nlohmann::json::parse(app.read("launcher_settings.json"));
    EXPECT_EQ(saved["language"], "en");
    EXPECT_EQ(saved["theme"], "dark");
    EXPECT_EQ(find<QPushButton>("launchButton")->text(), "SPIEL STARTEN") << "changed from the next start";

    rebuild(manual());
    EXPECT_EQ(find<QPushButton>("launchButton")->text(), "LAUNCH GAME");
    EXPECT_EQ(installedLanguage().translate("Controller", staged, nullptr, 1),
              "1 update downloaded. Installs when you close the game");
}

// "Start the game when updates finish" sits beside the downloads, is off for a settings
// file that never knew it, and is kept in the settings for the next start.
TEST_F(Window, TheStartWhenDoneBoxIsSavedAndRestored) {
    app.write("launcher_settings.json", R"({"speed_limit_mbps": 3, "theme": "dark"})");
    const std::string tag = onSmallScreen(w);
    w->show();
    main->controller->start();
    main->view.setProgressVisible(true);
    main->view.setProgressButton("Pause");
    main->view.setProgress(0.3);
    main->view.setOverallProgress("File 1 of 2 \u2014 3.5 MB left");
    auto* box = find<QCheckBox>("startWhenDone");
    ASSERT_TRUE(eventually([&] { return box->isVisible(); }));
    EXPECT_FALSE(box->isChecked());
    EXPECT_EQ(box->text(), "Start the game when updates finish");
    EXPECT_EQ(main->controller->speedLimit(), 3); // the older file is read as before
    // On the line under the bar, at its right end.
    const QRect overall = inWindow(find<QLabel>("overallProgress"));
    EXPECT_GE(inWindow(box).left(), overall.right());
    EXPECT_EQ(inWindow(box).right(), inWindow(find<QWidget>("progressFrame")).right());

    // Ticked from the keyboard: Tab from the pause button, then Space.
    auto* pause = find<QPushButton>("progressButton");
    ASSERT_TRUE(eventually([&] { return pause->isVisible(); }));
    pause->setFocus(Qt::TabFocusReason);
    QTest::keyClick(pause, Qt::Key_Tab);
    ASSERT_TRUE(box->hasFocus());
    QTest::keyClick(box, Qt::Key_Space);
    EXPECT_TRUE(box->isChecked());
    EXPECT_TRUE(main->controller->startGameWhenDone());
    auto saved = nlohmann::json::parse(app.read("launcher_settings.json"));
    EXPECT_EQ(saved["start_game_when_done"], true);
    EXPECT_EQ(saved["speed_limit_mbps"], 3);
    EXPECT_EQ(saved["theme"], "dark");
    screenshot("start-when-done" + tag);

    // The next start shows it ticked.
    rebuild(manual());
    onSmallScreen(w);
    w->show();
    main->controller->start();
    main->view.setProgressVisible(true);
    box = find<QCheckBox>("startWhenDone");
    EXPECT_TRUE(eventually([&] { return box->isChecked(); }));
    EXPECT_TRUE(main->controller->startGameWhenDone());
    // A click unticks it, and that is saved too.
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
    EXPECT_FALSE(box->isChecked());
    EXPECT_EQ(nlohmann::json::parse(app.read("launcher_settings.json"))["start_game_when_done"], false);
    EXPECT_FALSE(main->controller->startGameWhenDone());
}

// A link of a news item is handed to the browser only when it is http or https.
TEST(NewsLinks, OnlyHttpAndHttpsAreOpened) {
    const struct {
        const char* url;
        bool opened;
    } cases[] = {
        {"https://brantock.example/news/42?lang=en", true},
        {"http://10.0.0.1:8080/", true},
        {"HTTPS://Brantock.example/", true},
        {"javascript:alert(1)", false},
        {"file:///etc/passwd", false},
        {"ftp://brantock.example/", false},
        {"https://user:pw@brantock.example/", false},
        {"https:///no-host", false},
        {"http://", false},
        {"", false},
    };
    for (const auto& c : cases) {
        QList<QUrl> opened;
        EXPECT_EQ(openNewsLink(c.url, [&](const QUrl& url) { return opened.push_back(url), true; }), c.opened) << c.url;
        EXPECT_EQ(opened.size(), c.opened ? 1 : 0) << c.url;
    }
}

// The register's news: tabs over the list switch to them; every text is shown as
// written, links open in the browser; a register without news shows neither.
TEST_F(Window, TheNewsPanelShowsTheRegistersNews) {
    nlohmann::json doc = nlohmann::json::parse(R"({"patches": {
        "patch-A.MPQ": {"name": "Core data", "version": 26, "size_mb": 1},
        "patch-B.MPQ": {"name": "Interface", "version": 3, "size_mb": 2}}})");
    auto item = [](const char* title, const char* date, const char* text, const char* link) {
        nlohmann::json out = {{"title", title}, {"date", date}, {"text", text}};
        if (*link)
            out["link"] = link;
        return out;
    };
    doc["news"] = {item("Realm restart tonight", "2026-11-30",
                        "The realm restarts at 18:00 server time for the winter update. Expect about twenty minutes "
                        "of downtime; characters and mail are kept.",
                        "https://brantock.example/news/42"),
                   item("<b>Patch 4</b> is out", "2026-11-01", "<i>Raids</i> reopen & the auction house is back.",
                        "http://brantock.example/patch-4"),
                   item("A note without a link", "2026-10-12", "Nothing to click here.", ""),
                   item("Left out", "2026-10-12", "t", "javascript:alert(1)")};
    server().file("/patch_register.json", doc.dump());
    const std::string tag = onSmallScreen(w);
    w->show();
    main->controller->refreshServerStatus();
    auto* tabs = find<QWidget>("viewTabs");
    auto* newsTab = find<QPushButton>("newsTab");
    auto* list = find<QListView>("patchList");
    auto* panel = find<NewsPanel>("newsPanel");
    ASSERT_TRUE(eventually([&] { return tabs->isVisible() && newsTab->text() == "News (3)"; }))
        << newsTab->text().toStdString();
    // The list stays what the window opens with.
    EXPECT_TRUE(list->isVisible());
    EXPECT_FALSE(panel->isVisible());
    EXPECT_TRUE(find<QPushButton>("filesTab")->isChecked());
    // The window as a player sees it: after the layout requests of the tabs just shown.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QApplication::processEvents();
    EXPECT_GT(inWindow(tabs).top(), inWindow(find<QWidget>("heroBand")).bottom()) << "the tabs are under the band";
    screenshot("news-tabs" + tag);

    // From the keyboard.
    newsTab->setFocus(Qt::TabFocusReason);
    QTest::keyClick(newsTab, Qt::Key_Space);
    ASSERT_TRUE(eventually([&] { return panel->isVisible(); }));
    EXPECT_FALSE(list->isVisible());
    EXPECT_FALSE(find<QComboBox>("patchFilter")->isEnabled()); // it narrows the list, which is hidden
    std::vector<std::string> titles, dates;
    for (QLabel* label : panel->findChildren<QLabel*>("newsTitle")) {
        titles.push_back(label->text().toStdString());
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
    }
    for (QLabel* label : panel->findChildren<QLabel*>("newsDate"))
        dates.push_back(label->text().toStdString());
    EXPECT_EQ(titles, (std::vector<std::string>{"Realm restart tonight", "<b>Patch 4</b> is out",
                                                "A note without a link"}));
    EXPECT_EQ(dates, (std::vector<std::string>{"2026-11-30", "2026-11-01", "2026-10-12"}));
    for (QLabel* label : panel->findChildren<QLabel*>("newsText"))
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
    // Tab walks the links after the news tab.
    const auto links = panel->findChildren<QPushButton*>("newsLink");
    ASSERT_EQ(links.size(), 2);
    QTest::keyClick(newsTab, Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), links[0]);
    QTest::keyClick(links[0], Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), links[1]);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QApplication::processEvents();
    screenshot("news-panel" + tag);

    QList<QUrl> opened;
    panel->setLinkOpener([&](const QUrl& url) { return opened.push_back(url), true; });
    QTest::keyClick(links[1], Qt::Key_Space);
    links[0]->click();
    EXPECT_EQ(opened, (QList<QUrl>{QUrl("http://brantock.example/patch-4"), QUrl("https://brantock.example/news/42")}));

    // At the smallest size the tabs, the news and the controls under them stay in the window.
    w->resize(w->minimumSize());
    ASSERT_TRUE(eventually([&] { return w->size() == w->minimumSize(); }));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QApplication::processEvents();
    for (const char* name : {"viewTabs", "newsPanel", "launchButton", "statusLabel", "settingsButton"}) {
        auto* widget = find<QWidget>(name);
        EXPECT_TRUE(widget->isVisible()) << name;
        EXPECT_TRUE(w->rect().contains(inWindow(widget))) << name;
    }
    EXPECT_GE(panel->viewport()->height(), 20);
    screenshot("news-panel-smallest" + tag);

    // A register without news: no tabs, and the list is back.
    doc.erase("news");
    server().file("/patch_register.json", doc.dump());
    main->controller->checkRegister();
    EXPECT_TRUE(eventually([&] { return !tabs->isVisible() && list->isVisible(); }));
    EXPECT_FALSE(panel->isVisible());
    EXPECT_TRUE(find<QComboBox>("patchFilter")->isEnabled());
}

// Minimizing goes into the tray only while files download, and only where there is a tray.
TEST(Tray, MinimizingGoesToTheTrayOnlyWhileDownloadingWithATray) {
    const struct {
        bool tray, downloading, toTray;
    } cases[] = {{true, true, true}, {true, false, false}, {false, true, false}, {false, false, false}};
    for (const auto& c : cases)
        EXPECT_EQ(minimizesToTray(c.tray, c.downloading), c.toTray) << c.tray << c.downloading;
}

// The offscreen desktop has no tray: minimizing while a file downloads minimizes as
// usual, makes no tray icon and nothing breaks. Given a tray, the window waits there
// while the download runs, the icon's tooltip follows the queue, and a click on the
// icon (or an error that needs the player) brings it back.
TEST_F(Window, MinimizingWhileDownloadingUsesTheTrayOnlyWhereThereIsOne) {
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
    main->controller->markDownloadingForTesting("a.mpq", std::chrono::steady_clock::now());
    ASSERT_TRUE(main->controller->downloadRunning());
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
    w->showMinimized();
    QApplication::processEvents();
    QTest::qWait(50);
    EXPECT_TRUE(w->isMinimized());
    EXPECT_TRUE(w->isVisible()); // on the taskbar, not hidden
    EXPECT_EQ(w->findChild<QSystemTrayIcon*>(), nullptr);
    w->showNormal();
    ASSERT_TRUE(eventually([&] { return !w->isMinimized(); }));

    auto* window = static_cast<LauncherWindow*>(w);
    window->setTrayAvailableForTesting(true);
    main->view.setOverallProgress("File 1 of 2 \u2014 3.5 MB left");
    w->showMinimized();
    ASSERT_TRUE(eventually([&] { return w->isHidden(); }));
    auto* icon = w->findChild<QSystemTrayIcon*>("trayIcon");
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->toolTip(), "Brantock Craft Launcher v3.2.0\nFile 1 of 2 \u2014 3.5 MB left");
    main->view.setOverallProgress("File 2 of 2 \u2014 1.0 MB left");
    EXPECT_TRUE(eventually([&] { return icon->toolTip().endsWith("File 2 of 2 \u2014 1.0 MB left"); }));
    emit icon->activated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(w->isVisible());
    EXPECT_FALSE(w->isMinimized());

    // An error while it waits in the tray brings it back first.
    w->showMinimized();
    ASSERT_TRUE(eventually([&] { return w->isHidden(); }));
    main->view.showError("could not launch the game: Wow.exe was not found in the game directory");
    ASSERT_TRUE(eventually([&] { return w->findChild<QMessageBox*>("errorDialog") != nullptr; }));
    EXPECT_TRUE(w->isVisible());
    w->findChild<QMessageBox*>("errorDialog")->close();
    EXPECT_TRUE(w->isVisible());
}

// Another launcher started in the folder knocks: the window comes to the front, back
// from the taskbar or the tray as it was before (a maximized window stays maximized),
// and active, before the knock is answered (the other launcher's message then comes up
// in front of it).
TEST_F(Window, AKnockBringsTheWindowToTheFront) {
    auto* window = static_cast<LauncherWindow*>(w);
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
    main->controller->markDownloadingForTesting("a.mpq", std::chrono::steady_clock::now());
    std::optional<platform::KnockListener> knocks = answerKnocks(app.folder(), [this] { main->bringToFront(1s); });
    ASSERT_TRUE(knocks);
    const struct Case {
        const char* what;
        bool maximized;
        bool tray;
    } cases[] = {
        {"minimized", false, false},
        {"minimized from maximized", true, false},
        {"in the tray", false, true},
        {"in the tray from maximized", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        window->setTrayAvailableForTesting(c.tray);
        w->showNormal();
        ASSERT_TRUE(eventually([&] { return w->isVisible() && w->windowState() == Qt::WindowNoState; }));
        if (c.maximized) {
            w->showMaximized();
            ASSERT_TRUE(eventually([&] { return w->isMaximized(); }));
        }
        w->setWindowState(w->windowState() | Qt::WindowMinimized);
        ASSERT_TRUE(eventually([&] { return w->isMinimized() && w->isHidden() == c.tray; }));
        // Another program's window is the active one meanwhile.
        QWidget other;
        other.show();
        other.activateWindow();
        ASSERT_TRUE(eventually([&] { return QApplication::activeWindow() == &other; }));

        // The knocker is another process; the GUI thread runs on meanwhile.
        std::atomic<int> answered{-1};
        std::thread knocker([&] { answered = platform::knock(app.path(), 2s); });
        // Not before the GUI thread brought the window forward.
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(answered, -1);
        ASSERT_TRUE(eventually([&] { return answered != -1; }));
        knocker.join();
        EXPECT_EQ(answered, 1);
        EXPECT_TRUE(w->isVisible());
        EXPECT_FALSE(w->isMinimized());
        EXPECT_EQ(w->isMaximized(), c.maximized);
        EXPECT_TRUE(eventually([&] { return QApplication::activeWindow() == w; }));
        if (auto* icon = w->findChild<QSystemTrayIcon*>("trayIcon")) {
            EXPECT_FALSE(icon->isVisible());
        }
    }
    knocks->close();
}

// A launcher that finds another running says so plainly, under the window's icon, and
// adds that the running one came forward only when it answered.
TEST(AnotherLauncher, TheMessageSaysWhatHappened) {
    const struct Case {
        bool broughtForward;
        const char* text;
    } cases[] = {
        {false, "Another launcher is already running in this folder."},
        {true, "Another launcher is already running in this folder. Its window has been brought to the front."},
    };
    for (const Case& c : cases) {
        std::unique_ptr<QMessageBox> box = anotherLauncherMessage(c.broughtForward);
        EXPECT_EQ(box->text().toStdString(), c.text);
        EXPECT_EQ(box->windowTitle().toStdString(), "Brantock Craft Launcher");
        EXPECT_EQ(box->standardButtons(), QMessageBox::Ok);
        EXPECT_EQ(box->icon(), QMessageBox::Information);
        EXPECT_FALSE(box->windowIcon().isNull());
        box->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(box.get()));
        std::filesystem::create_directories(SCREENSHOT_DIR);
        box->grab().save(QString(SCREENSHOT_DIR "/another-launcher%1.png").arg(c.broughtForward ? "-forward" : ""));
    }
    // In the language the folder's settings name, as the window would be.
    installLanguage(*qApp, "de");
    EXPECT_EQ(anotherLauncherMessage(true)->text().toStdString(),
              "In diesem Ordner l\u00e4uft bereits ein Launcher. Sein Fenster wurde nach vorne geholt.");
    installLanguage(*qApp, "");
}
