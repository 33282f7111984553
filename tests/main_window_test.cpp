// The real window, offscreen: its layout, the close guard, changes from other
// threads, and pictures of it for a person to look at.

#include "controller/row_store.h"
#include "core/launcher_engine.h"
#include "core/patch_register.h"
#include "core/version_manager.h"
#include "test_env.h"
#include "ui/main_window.h"

#include <QAccessible>
#include <QApplication>
#include <QDialog>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QListView>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QtTest/QTest>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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
    t.autoDownloadDelay = 1h;
    return t;
}

class Window : public ::testing::Test {
protected:
    void SetUp() override {
        server().clear();
        engine = std::make_unique<LauncherEngine>();
        main = buildMainWindow(*qApp, *engine, manual());
        w = main->window;
    }
    void TearDown() override {
        main.reset();
        engine.reset();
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
    EXPECT_EQ(w->size(), QSize(912, 850));
    EXPECT_EQ(w->minimumSize(), w->maximumSize()); // the player cannot resize it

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
    std::filesystem::create_directories(SCREENSHOT_DIR);
    dialog->grab().save(QString::fromStdString(std::string(SCREENSHOT_DIR) + "/settings-dialog.png"));
    QTest::keyClick(speed, Qt::Key_Return);
    QPointer<QDialog> closing = dialog;
    ASSERT_TRUE(eventually([&] { return !closing || !closing->isVisible(); }));
    EXPECT_EQ(main->controller->speedLimit(), 5);
    auto saved = nlohmann::json::parse(app.read("launcher_settings.json"));
    EXPECT_EQ(saved["speed_limit_mbps"], 5);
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
    ASSERT_TRUE(eventually([&] { return status->text() == "Downloaded big.mpq"; })) << status->text().toStdString();
    EXPECT_EQ(app.read("Data/big.mpq"), content);
    EXPECT_TRUE(eventually([&] { return !button->isVisible(); }));
    main->controller->shutdown();
}
