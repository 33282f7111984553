// The window over its controller, and the view through which the controller changes
// the widgets from any thread.

#include "ui/main_window.h"

#include "core/launcher/launcher_engine.h"
#include "core/support/logger.h"
#include "core/support/settings.h"
#include "ui/hero_band.h"
#include "ui/language.h"
#include "ui/launcher_window.h"
#include "ui/ui_poster.h"

#include <QApplication>
#include <QThread>

#include <future>
#include <memory>

namespace brantock {

namespace {

// The kinds of change the poster keeps only the newest of.
enum Change {
    Status,
    Connection,
    Build,
    Count,
    Description,
    Progress,
    Overall,
    ProgressText,
    ProgressVisible,
    LaunchEnabled,
    LaunchText,
    Alert,
    List,
    ProgressButton,
    StartWhenDone,
    News
};

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

// Fills the controller's view with functions that post to `w`'s widgets. The poster is
// owned by those functions, which live as long as the controller.
WindowView bindView(LauncherWindow* w) {
    auto poster = std::make_shared<UiPoster>(w);
    auto post = [poster](Change kind, std::function<void()> apply) { poster->set(kind, std::move(apply)); };
    auto queued = [w](std::function<void()> apply) {
        QMetaObject::invokeMethod(w, std::move(apply), Qt::QueuedConnection);
    };
    WindowView view;
    view.setStatus = [=](const std::string& t) { post(Change::Status, [=] { w->setStatus(qs(t)); }); };
    view.setConnection = [=](const std::string& t, bool online) {
        post(Connection, [=] { w->hero()->setConnection(qs(t), online); });
    };
    view.setBuildText = [=](const std::string& t) { post(Build, [=] { w->hero()->setBuildText(qs(t)); }); };
    view.setPatchCount = [=](const std::string& t) { post(Count, [=] { w->hero()->setPatchCount(qs(t)); }); };
    view.setDescription = [=](const std::string& t) { post(Description, [=] { w->setDescription(qs(t)); }); };
    view.setProgress = [=](double frac) { post(Progress, [=] { w->setProgress(frac); }); };
    view.setProgressText = [=](const std::string& t) { post(ProgressText, [=] { w->setProgressText(qs(t)); }); };
    view.setOverallProgress = [=](const std::string& t) { post(Overall, [=] { w->setOverallProgress(qs(t)); }); };
    view.setProgressVisible = [=](bool visible) { post(ProgressVisible, [=] { w->setProgressVisible(visible); }); };
    view.setLaunchEnabled = [=](bool enabled) { post(LaunchEnabled, [=] { w->setLaunchEnabled(enabled); }); };
    view.setLaunchText = [=](const std::string& t) { post(LaunchText, [=] { w->setLaunchText(qs(t)); }); };
    view.setAlert = [=](const std::string& t, const std::string& action) {
        post(Alert, [=] { w->setAlert(qs(t), qs(action)); });
    };
    view.setProgressButton = [=](const std::string& t) { post(ProgressButton, [=] { w->setProgressButton(qs(t)); }); };
    view.setStartWhenDone = [=](bool ticked) { post(StartWhenDone, [=] { w->setStartWhenDone(ticked); }); };
    view.setNews = [=](const std::vector<NewsItem>& items) { post(News, [=] { w->setNews(items); }); };
    view.refreshList = [=] { post(List, [=] { w->refreshList(); }); };
    view.notifyDone = [=] { queued([=] { w->notifyDone(); }); };
    view.showError = [=](const std::string& t) { queued([=] { w->showError(qs(t)); }); };
    view.confirm = [=](const std::string& title, const std::string& question, std::function<void(bool)> answer) {
        queued([=] { w->confirm(qs(title), qs(question), answer); });
    };
    return view;
}

} // namespace

void MainWindow::bringToFront(std::chrono::milliseconds limit) {
    auto* w = static_cast<LauncherWindow*>(window);
    if (QThread::currentThread() == w->thread()) {
        w->bringToFront();
        return;
    }
    // A promise, not a blocking call: a GUI thread that never gets to it (it is ending)
    // must not hold this thread.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    QMetaObject::invokeMethod(
        w,
        [w, done] {
            w->bringToFront();
            done->set_value();
        },
        Qt::QueuedConnection);
    finished.wait_for(limit);
}

MainWindow::~MainWindow() {
    // The background work goes first: nothing may touch a widget after it is deleted.
    if (controller)
        controller->shutdown();
    delete window;
}

std::unique_ptr<MainWindow> buildMainWindow(QApplication& app, LauncherEngine& engine, Timing timing) {
    // Before any widget: each takes its texts as it is made.
    const std::string language = installLanguage(app, loadSettings(engine.folder().path()).language);
    logInfo("Window language: " + language);
    auto out = std::make_unique<MainWindow>();
    auto* window = new LauncherWindow;
    out->window = window;
    WindowView view = bindView(window);
    view.language = installedLanguage();
    out->view = view;
    out->controller = std::make_unique<LauncherController>(engine, std::move(view), timing);
    window->attach(*out->controller);
    return out;
}

} // namespace brantock
