#include "ui/launcher_window.h"

#include "controller/launcher_controller.h"
#include "core/support/config.h"
#include "ui/hero_band.h"
#include "ui/news_panel.h"
#include "ui/patch_list.h"
#include "ui/settings_dialog.h"
#include "ui/theme.h"
#include "ui/window_geometry.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace brantock {

namespace {

constexpr int windowPadding = 6;

QString translate(const char* context, const char* text) {
    return QCoreApplication::translate(context, text);
}

// A one-line label that shortens its text in the middle when the window is narrow, so
// the end of a status (speed and time left) stays readable after a long file name.
// text() stays the whole text; the tooltip shows it while it is shortened.
class ElidedLabel : public QLabel {
public:
    using QLabel::QLabel;

    QSize minimumSizeHint() const override { return QSize(0, QLabel::minimumSizeHint().height()); }
    QSize sizeHint() const override { return QSize(0, QLabel::sizeHint().height()); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        const QRect inner = contentsRect();
        const QString shown = fontMetrics().elidedText(text(), Qt::ElideMiddle, inner.width());
        setToolTip(shown == text() ? QString() : text());
        p.setPen(palette().color(foregroundRole()));
        p.drawText(inner, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
    }
};

} // namespace

bool minimizesToTray(bool trayAvailable, bool downloading) {
    return trayAvailable && downloading;
}

LauncherWindow::LauncherWindow() : trayAvailable([] { return QSystemTrayIcon::isSystemTrayAvailable(); }) {
    setObjectName("mainWindow");
    setWindowTitle(QString::fromStdString("Brantock Craft Launcher v" + std::string(appVersion)));
    band = new HeroBand(this);
    descLabel = new QLabel(translate("LauncherWindow", "Select a patch to view its description."), this);
    descLabel->setObjectName("descLabel");
    descLabel->setWordWrap(true);
    // Descriptions come from the server: shown as written, never as markup.
    descLabel->setTextFormat(Qt::PlainText);
    buildAlert();
    buildProgressFrame();
    launchButton = new QPushButton(translate("LauncherWindow", "LAUNCH GAME"), this);
    launchButton->setObjectName("launchButton");
    launchButton->setProperty("importance", "high");
    launchButton->setEnabled(false);
    launchButton->setAccessibleName(translate("LauncherWindow", "Launch game"));
    launchButton->setAccessibleDescription(translate("LauncherWindow", "Writes the realm list and starts the game"));
    statusLabel = new ElidedLabel(translate("LauncherWindow", "Ready"), this);
    statusLabel->setObjectName("statusLabel");
    statusLabel->setAccessibleName(translate("LauncherWindow", "Status"));
    descLabel->setAccessibleName(translate("LauncherWindow", "Description"));
}

// A problem the player can act on: its text, and the button that acts on it.
void LauncherWindow::buildAlert() {
    alertFrame = new QFrame(this);
    alertFrame->setObjectName("alertFrame");
    // Drawn apart from the rest: the one thing here that waits for the player.
    alertFrame->setStyleSheet(
        QStringLiteral("#alertFrame { border: 1px solid %1; border-radius: 4px; }").arg(colError.name()));
    auto* row = new QHBoxLayout(alertFrame);
    row->setContentsMargins(8, 4, 4, 4);
    alertLabel = new QLabel(alertFrame);
    alertLabel->setObjectName("alertText");
    alertLabel->setWordWrap(true);
    alertLabel->setTextFormat(Qt::PlainText); // names and reasons from the server
    alertLabel->setAccessibleName(translate("LauncherWindow", "Problem"));
    setTextColour(alertLabel, colTextPrimary);
    row->addWidget(alertLabel, 1);
    alertButton = new QPushButton(alertFrame);
    alertButton->setObjectName("alertButton");
    row->addWidget(alertButton, 0, Qt::AlignVCenter);
    alertFrame->hide();
}

// The running file's bar with its pause button, and the whole queue at a glance under it.
void LauncherWindow::buildProgressFrame() {
    progressFrame = new QWidget(this);
    progressFrame->setObjectName("progressFrame");
    auto* progressLayout = new QVBoxLayout(progressFrame);
    progressLayout->setContentsMargins(0, 0, 0, 0);
    auto* progressRow = new QHBoxLayout;
    progressRow->setContentsMargins(0, 0, 0, 0);
    progressBar = new QProgressBar(progressFrame);
    progressBar->setObjectName("progressBar");
    progressBar->setAccessibleName(translate("LauncherWindow", "Download progress"));
    progressBar->setRange(0, 1000);
    progressBar->setValue(0);
    progressBar->setFormat("%p%");
    progressRow->addWidget(progressBar, 1);
    progressButton = new QPushButton(translate("LauncherWindow", "Pause"), progressFrame);
    progressButton->setObjectName("progressButton");
    progressButton->setAccessibleDescription(translate("LauncherWindow", "Pauses or resumes the download, or stops the verification"));
    progressButton->hide();
    progressRow->addWidget(progressButton);
    progressLayout->addLayout(progressRow);
    overallLabel = new QLabel(progressFrame);
    overallLabel->setObjectName("overallProgress");
    setTextColour(overallLabel, colTextSecond);
    // Beside the downloads it waits for and just above the button it stands in for; it
    // takes no room while nothing downloads.
    startWhenDoneBox = new QCheckBox(translate("LauncherWindow", "Start the game when updates finish"), progressFrame);
    startWhenDoneBox->setObjectName("startWhenDone");
    startWhenDoneBox->setAccessibleName(startWhenDoneBox->text());
    startWhenDoneBox->setAccessibleDescription(translate("LauncherWindow", "Starts the game once every update is downloaded and installed"));
    auto* overallRow = new QHBoxLayout;
    overallRow->setContentsMargins(0, 0, 0, 0);
    overallRow->addWidget(overallLabel, 1);
    overallRow->addWidget(startWhenDoneBox);
    progressLayout->addLayout(overallRow);
    progressFrame->hide();
}

void LauncherWindow::attach(LauncherController& owner) {
    controller = &owner;
    LauncherController* c = controller;
    PatchList patchList = createPatchList(
        c->rows(), [c](int index) { c->selectRow(index); }, this, [c](int index) { c->activateRow(index); });
    list = patchList.list;
    listTools = patchList.tools;
    QToolButton* settingsButton = band->settingsButton();
    QObject::connect(launchButton, &QPushButton::clicked, [c] { c->launchGame(); });
    QObject::connect(progressButton, &QPushButton::clicked, [c] { c->progressButtonPressed(); });
    QObject::connect(alertButton, &QPushButton::clicked, [c] { c->alertActionPressed(); });
    // The player's clicks only: the saved state set at start is no change to save.
    QObject::connect(startWhenDoneBox, &QCheckBox::clicked, [c](bool ticked) { c->setStartGameWhenDone(ticked); });
    QObject::connect(settingsButton, &QToolButton::clicked, this, [this, c] {
        auto* dialog = new SettingsDialog(*c, this);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->open();
    });
    layOut(patchList.combined);
    orderFocusChain();
    // The window opens with the list focused, not the first control in the band.
    patchList.list->setFocus(Qt::OtherFocusReason);
}

// Tab goes through the window's controls in reading order: the tabs over the list and
// the news' links, the list's tools (they narrow the list that follows them), the list
// and the controls under it; the gear last.
void LauncherWindow::orderFocusChain() {
    std::vector<QWidget*> chain = {filesTab, newsTab};
    for (QPushButton* link : newsPanel->linkButtons())
        chain.push_back(link);
    for (QWidget* w : {listTools->findChild<QWidget*>("patchFilter"), listTools->findChild<QWidget*>("patchSearch"),
                       static_cast<QWidget*>(list), static_cast<QWidget*>(alertButton),
                       static_cast<QWidget*>(progressButton), static_cast<QWidget*>(startWhenDoneBox),
                       static_cast<QWidget*>(launchButton), static_cast<QWidget*>(band->settingsButton())})
        chain.push_back(w);
    for (size_t i = 1; i < chain.size(); ++i)
        QWidget::setTabOrder(chain[i - 1], chain[i]);
}

// Two tabs over the list: the news take the list's place rather than room of their own,
// which a small screen does not have.
QWidget* LauncherWindow::buildViewTabs() {
    auto* tabs = new QWidget(this);
    tabs->setObjectName("viewTabs");
    auto* row = new QHBoxLayout(tabs);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(windowPadding);
    filesTab = new QPushButton(translate("LauncherWindow", "Patch files"), tabs);
    filesTab->setObjectName("filesTab");
    newsTab = new QPushButton(translate("LauncherWindow", "News"), tabs);
    newsTab->setObjectName("newsTab");
    for (QPushButton* tab : {filesTab, newsTab}) {
        tab->setProperty("tab", true);
        tab->setCheckable(true);
        tab->setAutoExclusive(true);
        tab->setAutoDefault(false);
        row->addWidget(tab);
    }
    row->addStretch(1);
    filesTab->setChecked(true);
    QObject::connect(filesTab, &QPushButton::clicked, this, [this] { showNewsPage(false); });
    QObject::connect(newsTab, &QPushButton::clicked, this, [this] { showNewsPage(true); });
    tabs->hide();
    return tabs;
}

void LauncherWindow::showNewsPage(bool news) {
    listStack->setCurrentIndex(news ? 1 : 0);
    (news ? newsTab : filesTab)->setChecked(true);
    // The filter and the search narrow the list, which the news hide.
    if (listTools)
        listTools->setEnabled(!news);
}

void LauncherWindow::setNews(const std::vector<NewsItem>& items) {
    if (!newsPanel)
        return; // not attached
    newsPanel->setItems(items);
    newsTab->setText(items.empty() ? translate("LauncherWindow", "News") : translate("LauncherWindow", "News (%1)").arg(items.size()));
    newsTab->setAccessibleName(newsTab->text());
    orderFocusChain(); // the links come right after the news tab
    if (items.empty())
        showNewsPage(false);
    viewTabs->setVisible(!items.empty());
}

void LauncherWindow::layOut(QWidget* area) {
    listArea = area;
    viewTabs = buildViewTabs();
    newsPanel = new NewsPanel(this);
    listStack = new QStackedWidget(this);
    listStack->setObjectName("listStack");
    listStack->addWidget(listArea);
    listStack->addWidget(newsPanel);
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(windowPadding, windowPadding, windowPadding, windowPadding);
    root->setSpacing(windowPadding);
    root->setSizeConstraint(QLayout::SetNoConstraint); // fitBand sets the minimum
    root->addWidget(band, 0, Qt::AlignHCenter);
    root->addWidget(viewTabs);
    root->addWidget(listStack, 1);
    auto* bottom = new QVBoxLayout;
    bottom->setSpacing(windowPadding);
    // The list's filter and search share the description's line, so they take no
    // height of their own on a small screen.
    auto* descRow = new QHBoxLayout;
    descRow->setSpacing(windowPadding);
    descRow->addWidget(descLabel, 1);
    if (listTools) {
        descRow->addWidget(listTools, 0, Qt::AlignTop);
        listTools->show();
    }
    bottom->addLayout(descRow);
    bottom->addWidget(alertFrame);
    bottom->addWidget(progressFrame);
    bottom->addWidget(launchButton);
    bottom->addWidget(statusLabel);
    root->addLayout(bottom);

    fitTo(screen());
}

void LauncherWindow::fitTo(QScreen* target) {
    fitTo(target, typicalWindowFrame);
}

void LauncherWindow::fitTo(QScreen* target, QMargins frame) {
    if (!target)
        return;
    setScreen(target);
    const QRect area = target->availableGeometry();
    const double scale = target->devicePixelRatio();
    const QRect pixels(QPoint(qRound(area.left() * scale), qRound(area.top() * scale)), area.size() * scale);
    fitBand();
    setGeometry(fitWindow(pixels, scale, frame, preferredWindowSize, minimumSize()));
    fitBand();
}

// The list gives up its room first; once it is at its smallest the band shrinks,
// keeping its proportions. The band has a fixed size the layout cannot squeeze, and
// the window's minimum is what the rest needs under the smallest band.
void LauncherWindow::fitBand() {
    if (!layout())
        return;
    // A wrapped description needs more lines as the window narrows.
    QLayout* root = layout();
    const int needed = root->hasHeightForWidth() ? root->minimumHeightForWidth(width()) : root->minimumSize().height();
    const int others = needed - band->minimumHeight();
    const QSize bandSize = HeroBand::sizeFor(width() - 2 * windowPadding, height() - others);
    if (band->size() != bandSize) {
        band->setFixedSize(bandSize);
        layout()->activate(); // the rest moves now, not one event later
    }
    const QSize least(minimumWindowSize.width(), others + HeroBand::minimumBandHeight);
    if (minimumSize() != least)
        setMinimumSize(least);
}

// A control that appears (the progress bar) changes what the rest needs.
bool LauncherWindow::event(QEvent* event) {
    const bool done = QWidget::event(event);
    if (event->type() == QEvent::LayoutRequest)
        fitBand();
    return done;
}

// The window system's frame is known once the window is shown; when the guess was too
// small for it, the window is placed again with the real one.
void LauncherWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (placed || isMaximized() || isFullScreen())
        return;
    placed = true;
    const QRect inner = geometry(), outer = frameGeometry();
    const QMargins frame(inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
                         outer.bottom() - inner.bottom());
    if (QScreen* here = screen(); here && !here->availableGeometry().contains(outer))
        fitTo(here, frame);
}

void LauncherWindow::resizeEvent(QResizeEvent* event) {
    fitBand();
    QWidget::resizeEvent(event);
}

void LauncherWindow::setStatus(const QString& text) {
    statusLabel->setText(text);
}

void LauncherWindow::setDescription(const QString& text) {
    descLabel->setText(text);
}

void LauncherWindow::setProgress(double fraction) {
    progressBar->setValue(static_cast<int>(fraction * 1000));
}

void LauncherWindow::setProgressText(const QString& text) {
    progressBar->setFormat(text.isEmpty() ? QStringLiteral("%p%") : text);
    progressBar->setAccessibleDescription(text);
}

void LauncherWindow::setOverallProgress(const QString& text) {
    overallLabel->setText(text);
    // In the tray, the icon's tooltip tells how far the downloads are.
    if (auto* icon = findChild<QSystemTrayIcon*>("trayIcon"); icon && inTray)
        icon->setToolTip(text.isEmpty() ? windowTitle() : windowTitle() + "\n" + text);
}

void LauncherWindow::setProgressVisible(bool visible) {
    progressFrame->setVisible(visible);
}

void LauncherWindow::setLaunchEnabled(bool enabled) {
    launchButton->setEnabled(enabled);
}

void LauncherWindow::setLaunchText(const QString& text) {
    launchButton->setText(text);
}

void LauncherWindow::setAlert(const QString& text, const QString& action) {
    alertLabel->setText(text);
    alertButton->setText(action);
    alertButton->setAccessibleName(action);
    alertButton->setAccessibleDescription(text);
    alertButton->setVisible(!action.isEmpty());
    alertFrame->setVisible(!text.isEmpty());
}

void LauncherWindow::setProgressButton(const QString& text) {
    progressButton->setText(text);
    progressButton->setAccessibleName(text);
    const bool show = !text.isEmpty();
    // Between two files the button hides for a moment. Hiding a focused widget would
    // send focus on to the next one (the gear); the frame holds it instead and hands it
    // back, so the next Space still pauses.
    if (!show && progressButton->hasFocus())
        progressFrame->setFocus(Qt::OtherFocusReason);
    progressButton->setVisible(show);
    if (show && progressFrame->hasFocus())
        progressButton->setFocus(Qt::OtherFocusReason);
}

void LauncherWindow::setStartWhenDone(bool ticked) {
    startWhenDoneBox->setChecked(ticked);
}

void LauncherWindow::refreshList() {
    if (list)
        refreshPatchList(list);
}

void LauncherWindow::notifyDone() {
    if (isActiveWindow())
        return;
    QApplication::alert(this);
    if (!trayAvailable())
        return;
    QSystemTrayIcon* icon = tray();
    icon->show();
    icon->showMessage("Brantock Craft Launcher", translate("LauncherWindow", "All downloads are complete"));
}

QSystemTrayIcon* LauncherWindow::tray() {
    auto* icon = findChild<QSystemTrayIcon*>("trayIcon");
    if (icon)
        return icon;
    icon = new QSystemTrayIcon(windowIcon(), this);
    icon->setObjectName("trayIcon");
    icon->setToolTip(windowTitle());
    QObject::connect(icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
            bringToFront();
    });
    QObject::connect(icon, &QSystemTrayIcon::messageClicked, this, [this] { bringToFront(); });
    return icon;
}

void LauncherWindow::bringToFront() {
    inTray = false;
    // Back as it was before it went to the taskbar or the tray: a maximized window stays maximized.
    if (isMinimized())
        setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
    if (auto* icon = findChild<QSystemTrayIcon*>("trayIcon"))
        icon->hide();
}

// Minimized while files download, the window waits in the tray instead of the taskbar.
void LauncherWindow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange || !isMinimized())
        return;
    if (!minimizesToTray(trayAvailable(), controller && controller->downloadRunning()))
        return;
    QSystemTrayIcon* icon = tray();
    icon->setToolTip(overallLabel->text().isEmpty() ? windowTitle() : windowTitle() + "\n" + overallLabel->text());
    icon->show();
    // Hidden once the minimize has been handled: hiding inside it confuses some window managers.
    QTimer::singleShot(0, this, [this] {
        if (!isMinimized())
            return;
        inTray = true;
        hide();
    });
}

void LauncherWindow::showError(const QString& text) {
    // Seen, not waiting unseen in the tray; and a box closed while the window is hidden
    // would count as the last window closed and end the launcher.
    if (inTray)
        bringToFront();
    auto* box = new QMessageBox(QMessageBox::Critical, translate("LauncherWindow", "Error"), text, QMessageBox::Ok, this);
    box->setObjectName("errorDialog");
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

void LauncherWindow::confirm(const QString& title, const QString& question, std::function<void(bool)> answer) {
    if (inTray)
        bringToFront(); // as for an error
    auto* box = new QMessageBox(QMessageBox::Question, title, question, QMessageBox::No | QMessageBox::Yes, this);
    box->setObjectName("questionDialog");
    box->setDefaultButton(QMessageBox::Yes);
    box->button(QMessageBox::Yes)->setProperty("importance", "high");
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Answered once: closing the box by its title bar or Escape is a "No".
    QObject::connect(box, &QMessageBox::finished, box,
                     [answer = std::move(answer)](int result) { answer(result == QMessageBox::Yes); });
    // Not exec(): the window and a quit request go on while the question is open.
    box->open();
}

void LauncherWindow::closeEvent(QCloseEvent* event) {
    if (!controller || !controller->downloadRunning()) {
        event->accept();
        return;
    }
    QMessageBox box(QMessageBox::Question, translate("LauncherWindow", "Download in Progress"),
                    translate("LauncherWindow", "Downloads are in progress. Are you sure you want to exit?"),
                    QMessageBox::No | QMessageBox::Yes, this);
    box.setObjectName("closeConfirmation");
    // A stray Enter keeps the download; quitting takes a deliberate "Yes", which is
    // still drawn as the weighty choice.
    box.setDefaultButton(QMessageBox::No);
    box.button(QMessageBox::Yes)->setProperty("importance", "high");
    if (box.exec() == QMessageBox::Yes) {
        controller->cancelDownload();
        event->accept();
    } else {
        event->ignore();
    }
}

} // namespace brantock
