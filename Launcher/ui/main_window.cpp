// The Qt window: layout, the close guard, and the view through which the
// controller changes the widgets from any thread.

#include "ui/main_window.h"

#include "core/support/config.h"
#include "core/launcher/launcher_engine.h"
#include "core/support/logger.h"
#include "core/support/text.h"
#include "ui/patch_list.h"
#include "ui/resources.h"
#include "ui/theme.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QListView>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <map>
#include <mutex>
#include <vector>

namespace brantock {

namespace {

constexpr int headerWidth = 900, headerHeight = 300;
constexpr int windowPadding = 6;

// Hands widget changes to the GUI thread. Only the newest change of each kind waits
// there, so a producer at full speed never floods the event queue or waits on painting.
class UiPoster {
public:
    explicit UiPoster(QObject* context) : context(context) {}

    void set(int key, std::function<void()> apply) {
        bool post = false;
        {
            std::lock_guard lock(mu);
            if (!pending.count(key))
                order.push_back(key);
            pending[key] = std::move(apply);
            post = !posted;
            posted = true;
        }
        if (post)
            QMetaObject::invokeMethod(
                context, [this] { schedule(); }, Qt::QueuedConnection);
    }

private:
    // Changes after a quiet spell show at once; a stream of them (a download's
    // progress) is shown at most every 40 ms, which the eye cannot tell from more
    // often, so that painting never takes the processor from the transfer.
    static constexpr qint64 minInterval = 40;

    void schedule() {
        qint64 wait = lastFlush.isValid() ? minInterval - lastFlush.elapsed() : 0;
        if (wait > 0)
            QTimer::singleShot(static_cast<int>(wait), context, [this] { flush(); });
        else
            flush();
    }

    void flush() {
        std::map<int, std::function<void()>> now;
        std::vector<int> keys;
        {
            std::lock_guard lock(mu);
            now.swap(pending);
            keys.swap(order);
            posted = false;
        }
        lastFlush.start();
        for (int k : keys)
            now[k]();
    }

    QObject* context;
    QElapsedTimer lastFlush; // used on the GUI thread only
    std::mutex mu;
    std::map<int, std::function<void()>> pending;
    std::vector<int> order;
    bool posted = false;
};

enum Change {
    Status,
    Connection,
    Build,
    Count,
    Description,
    Progress,
    Overall,
    ProgressVisible,
    LaunchEnabled,
    List,
    ProgressButton
};

// The header band: the artwork stretched over the band, darkened towards the bottom.
class HeroBand : public QWidget {
public:
    explicit HeroBand(QWidget* parent) : QWidget(parent) {
        setObjectName("heroBand");
        setFixedSize(headerWidth, headerHeight);
        // Decoded once, straight at the size the band is drawn with on this screen.
        image = heroImageScaled(QSize(headerWidth, headerHeight) * devicePixelRatioF());
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(rect(), image);
        QLinearGradient grad(0, 0, 0, height());
        QColor top = colBgDark, bottom = colBgDark;
        top.setAlpha(30);
        bottom.setAlpha(230);
        grad.setColorAt(0, top);
        grad.setColorAt(1, bottom);
        p.fillRect(rect(), grad);
    }

private:
    QImage image;
};

QLabel* headerText(QWidget* parent, const char* name, const QString& text, QColor colour, int pixelSize,
                   bool bold = false) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    label->setProperty("textObject", true); // placed by its top-left corner, without label padding
    QFont f = label->font();
    f.setPixelSize(pixelSize);
    f.setBold(bold);
    label->setFont(f);
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, colour);
    label->setPalette(pal);
    label->adjustSize();
    return label;
}

void setTextColour(QLabel* label, QColor colour) {
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, colour);
    label->setPalette(pal);
}

// The settings: the speed limit and "Verify game files". Works from the keyboard alone:
// Tab moves through the fields, Enter accepts, Escape cancels.
class SettingsDialog : public QDialog {
public:
    SettingsDialog(LauncherController& controller, QWidget* parent) : QDialog(parent) {
        setObjectName("settingsDialog");
        setWindowTitle("Settings");
        auto* speed = new QDoubleSpinBox(this);
        speed->setObjectName("speedLimit");
        speed->setRange(0, maxSpeedLimitMBps);
        speed->setDecimals(1);
        speed->setSingleStep(0.5);
        speed->setSuffix(" MB/s");
        speed->setSpecialValueText("No limit");
        speed->setValue(controller.speedLimit());
        speed->setAccessibleName("Limit download speed");
        speed->setAccessibleDescription("Megabytes per second; 0 means no limit");
        auto* speedLabel = new QLabel("Limit download speed", this);
        speedLabel->setBuddy(speed);
        auto* verify = new QPushButton("Verify game files", this);
        verify->setObjectName("verifyButton");
        verify->setAutoDefault(false);
        verify->setAccessibleDescription("Checks every installed file and downloads what differs or is missing");
        auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
        buttons->setObjectName("settingsButtons");

        auto* form = new QFormLayout;
        form->addRow(speedLabel, speed);
        auto* layout = new QVBoxLayout(this);
        layout->addLayout(form);
        layout->addWidget(verify);
        layout->addWidget(buttons);

        connect(buttons, &QDialogButtonBox::accepted, this, [this, speed, &controller] {
            controller.setSpeedLimit(speed->value());
            accept();
        });
        connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
        connect(verify, &QPushButton::clicked, this, [this, &controller] {
            controller.verifyGameFiles();
            reject();
        });
    }
};

class LauncherWindow : public QWidget {
public:
    LauncherController* controller = nullptr;

    void closeEvent(QCloseEvent* event) override {
        if (!controller || !controller->downloadRunning()) {
            event->accept();
            return;
        }
        QMessageBox box(QMessageBox::Question, "Download in Progress",
                        "Downloads are in progress. Are you sure you want to exit?", QMessageBox::No | QMessageBox::Yes,
                        this);
        box.setObjectName("closeConfirmation");
        // A stray Enter keeps the download; quitting takes a deliberate "Yes", which
        // is still drawn as the weighty choice.
        box.setDefaultButton(QMessageBox::No);
        box.button(QMessageBox::Yes)->setProperty("importance", "high");
        if (box.exec() == QMessageBox::Yes) {
            controller->cancelDownload();
            event->accept();
        } else {
            event->ignore();
        }
    }
};

} // namespace

MainWindow::~MainWindow() {
    // The background work goes first: nothing may touch a widget after it is deleted.
    if (controller)
        controller->shutdown();
    delete window;
}

std::unique_ptr<MainWindow> buildMainWindow(QApplication& app, LauncherEngine& engine, Timing timing) {
    (void)app;
    auto out = std::make_unique<MainWindow>();
    auto* window = new LauncherWindow;
    out->window = window;
    window->setObjectName("mainWindow");
    window->setWindowTitle(QString::fromStdString("Brantock Craft Launcher v" + std::string(appVersion)));

    // Header band with its four texts at fixed positions.
    auto* hero = new HeroBand(window);
    auto* serverNameText = headerText(hero, "serverNameText", "Brantock Craft", Qt::white, 22, true);
    serverNameText->move(20, 15);
    auto* connectionText = headerText(hero, "connectionText", "Connecting...", colTextSecond, 11);
    connectionText->move(20, 42);
    auto* patchCountText = headerText(hero, "patchCountText", "", colTextSecond, 11);
    patchCountText->move(20, 275);
    auto* buildText = headerText(hero, "buildText", "", colTextSecond, 11);
    auto* settingsButton = new QToolButton(hero);
    settingsButton->setObjectName("settingsButton");
    settingsButton->setText(QString::fromUtf8("\u2699"));
    settingsButton->setToolTip("Settings");
    settingsButton->setAccessibleName("Settings");
    settingsButton->setAccessibleDescription("Download speed limit and verifying the game files");
    settingsButton->setFocusPolicy(Qt::StrongFocus);
    settingsButton->setFixedSize(32, 32);
    settingsButton->move(headerWidth - settingsButton->width() - 12, 12);
    buildText->setAlignment(Qt::AlignRight | Qt::AlignTop);
    auto placeBuildText = [buildText] {
        // Never given a width: its right edge stays at x = 680 and a longer text grows to the left.
        buildText->adjustSize();
        buildText->move(680 - buildText->width(), 275);
    };
    placeBuildText();

    auto* descLabel = new QLabel("Select a patch to view its description.", window);
    descLabel->setObjectName("descLabel");
    descLabel->setWordWrap(true);
    auto* progressFrame = new QWidget(window);
    progressFrame->setObjectName("progressFrame");
    auto* progressLayout = new QVBoxLayout(progressFrame);
    progressLayout->setContentsMargins(0, 0, 0, 0);
    auto* progressRow = new QHBoxLayout;
    progressRow->setContentsMargins(0, 0, 0, 0);
    auto* progressBar = new QProgressBar(progressFrame);
    progressBar->setObjectName("progressBar");
    progressBar->setAccessibleName("Download progress");
    progressBar->setRange(0, 1000);
    progressBar->setValue(0);
    progressBar->setFormat("%p%");
    progressRow->addWidget(progressBar, 1);
    auto* progressButton = new QPushButton("Pause", progressFrame);
    progressButton->setObjectName("progressButton");
    progressButton->setAccessibleDescription("Pauses or resumes the download, or stops the verification");
    progressButton->hide();
    progressRow->addWidget(progressButton);
    progressLayout->addLayout(progressRow);
    // The whole queue at a glance, under the running file's bar.
    auto* overallLabel = new QLabel(progressFrame);
    overallLabel->setObjectName("overallProgress");
    setTextColour(overallLabel, colTextSecond);
    progressLayout->addWidget(overallLabel);
    progressFrame->hide();
    auto* launchButton = new QPushButton("LAUNCH GAME", window);
    launchButton->setObjectName("launchButton");
    launchButton->setProperty("importance", "high");
    launchButton->setEnabled(false);
    launchButton->setAccessibleName("Launch game");
    launchButton->setAccessibleDescription("Writes the realm list and starts the game");
    auto* statusLabel = new QLabel("Ready", window);
    statusLabel->setObjectName("statusLabel");
    statusLabel->setAccessibleName("Status");
    descLabel->setAccessibleName("Description");
    connectionText->setAccessibleName("Connection");

    // Owned by the view's functions, which live as long as the controller.
    auto poster = std::make_shared<UiPoster>(window);
    // The list is made once the controller, its selection handler, exists.
    auto listSlot = std::make_shared<QListView*>(nullptr);
    WindowView view;
    view.setStatus = [=](const std::string& text) {
        poster->set(Change::Status, [=] { statusLabel->setText(QString::fromStdString(text)); });
    };
    view.setConnection = [=](const std::string& text, bool online) {
        poster->set(Connection, [=] {
            connectionText->setText(QString::fromStdString(text));
            setTextColour(connectionText, online ? colSuccess : colError);
            connectionText->adjustSize();
        });
    };
    view.setBuildText = [=](const std::string& text) {
        poster->set(Build, [=] {
            buildText->setText(QString::fromStdString(text));
            placeBuildText();
        });
    };
    view.setPatchCount = [=](const std::string& text) {
        poster->set(Count, [=] {
            patchCountText->setText(QString::fromStdString(text));
            patchCountText->adjustSize();
        });
    };
    view.setDescription = [=](const std::string& text) {
        poster->set(Description, [=] { descLabel->setText(QString::fromStdString(text)); });
    };
    view.setProgress = [=](double frac) {
        poster->set(Progress, [=] { progressBar->setValue(static_cast<int>(frac * 1000)); });
    };
    view.setOverallProgress = [=](const std::string& text) {
        poster->set(Overall, [=] { overallLabel->setText(QString::fromStdString(text)); });
    };
    view.setProgressVisible = [=](bool visible) {
        poster->set(ProgressVisible, [=] { progressFrame->setVisible(visible); });
    };
    view.setLaunchEnabled = [=](bool enabled) {
        poster->set(LaunchEnabled, [=] { launchButton->setEnabled(enabled); });
    };
    view.setProgressButton = [=](const std::string& text) {
        poster->set(ProgressButton, [=] {
            progressButton->setText(QString::fromStdString(text));
            progressButton->setAccessibleName(QString::fromStdString(text));
            progressButton->setVisible(!text.empty());
        });
    };
    view.notifyDone = [=] {
        QMetaObject::invokeMethod(
            window,
            [window] {
                if (window->isActiveWindow())
                    return;
                QApplication::alert(window);
                if (QSystemTrayIcon::isSystemTrayAvailable()) {
                    auto* tray = window->findChild<QSystemTrayIcon*>("doneTray");
                    if (!tray) {
                        tray = new QSystemTrayIcon(window->windowIcon(), window);
                        tray->setObjectName("doneTray");
                    }
                    tray->show();
                    tray->showMessage("Brantock Craft Launcher", "All downloads are complete");
                }
            },
            Qt::QueuedConnection);
    };
    view.refreshList = [=] {
        poster->set(List, [=] {
            if (*listSlot)
                refreshPatchList(*listSlot);
        });
    };
    view.showError = [=](const std::string& text) {
        QMetaObject::invokeMethod(
            window,
            [=] {
                auto* box = new QMessageBox(QMessageBox::Critical, "Error", QString::fromStdString(text),
                                            QMessageBox::Ok, window);
                box->setObjectName("errorDialog");
                box->setAttribute(Qt::WA_DeleteOnClose);
                box->open();
            },
            Qt::QueuedConnection);
    };
    view.confirm = [=](const std::string& title, const std::string& question, std::function<void(bool)> answer) {
        QMetaObject::invokeMethod(
            window,
            [=] {
                auto* box =
                    new QMessageBox(QMessageBox::Question, QString::fromStdString(title),
                                    QString::fromStdString(question), QMessageBox::No | QMessageBox::Yes, window);
                box->setObjectName("questionDialog");
                box->setDefaultButton(QMessageBox::Yes);
                box->button(QMessageBox::Yes)->setProperty("importance", "high");
                box->setAttribute(Qt::WA_DeleteOnClose);
                // Answered once: closing the box by its title bar or Escape is a "No".
                QObject::connect(box, &QMessageBox::finished, box,
                                 [answer](int result) { answer(result == QMessageBox::Yes); });
                // Not exec(): the window and a quit request go on while the question is open.
                box->open();
            },
            Qt::QueuedConnection);
    };

    out->view = view;
    out->controller = std::make_unique<LauncherController>(engine, std::move(view), timing);
    LauncherController* controller = out->controller.get();
    window->controller = controller;

    PatchList patchList = createPatchList(
        controller->rows(), [controller](int index) { controller->selectRow(index); }, window);
    *listSlot = patchList.list;
    // Tab goes from the list through the window's controls in reading order.
    QWidget::setTabOrder(patchList.list, progressButton);
    QWidget::setTabOrder(progressButton, launchButton);
    QWidget::setTabOrder(launchButton, settingsButton);
    QObject::connect(launchButton, &QPushButton::clicked, [controller] { controller->launchGame(); });
    QObject::connect(progressButton, &QPushButton::clicked, [controller] { controller->progressButtonPressed(); });
    QObject::connect(settingsButton, &QToolButton::clicked, window, [window, controller] {
        auto* dialog = new SettingsDialog(*controller, window);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->open();
    });

    auto* root = new QVBoxLayout(window);
    root->setContentsMargins(windowPadding, windowPadding, windowPadding, windowPadding);
    root->setSpacing(windowPadding);
    root->addWidget(hero, 0, Qt::AlignLeft);
    root->addWidget(patchList.combined, 1);
    auto* bottom = new QVBoxLayout;
    bottom->setSpacing(windowPadding);
    bottom->addWidget(descLabel);
    bottom->addWidget(progressFrame);
    bottom->addWidget(launchButton);
    bottom->addWidget(statusLabel);
    root->addLayout(bottom);

    window->setFixedSize(headerWidth + 2 * windowPadding, 850);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect area = screen->availableGeometry();
        window->move(area.center() - QPoint(window->width() / 2, window->height() / 2));
    }
    return out;
}

} // namespace brantock
