#pragma once

// The launcher's window: its widgets, their layout, and the close guard.

#include "core/register/news.h"

#include <QMargins>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

class QCheckBox;
class QLabel;
class QListView;
class QProgressBar;
class QPushButton;
class QScreen;
class QStackedWidget;
class QSystemTrayIcon;

namespace brantock {

class HeroBand;
class LauncherController;
class NewsPanel;

// Whether minimizing the window takes it into the tray (off the taskbar, the tray icon
// brings it back) rather than to the taskbar: while files download, where the desktop
// has a tray.
bool minimizesToTray(bool trayAvailable, bool downloading);

// Every method runs on the GUI thread; other threads reach them through a UiPoster.
class LauncherWindow : public QWidget {
public:
    LauncherWindow();

    // Adds the patch list over `controller`'s rows, wires the buttons to it and lays the
    // window out. Closing asks first while the controller downloads.
    void attach(LauncherController& controller);

    HeroBand* hero() const { return band; }
    void setStatus(const QString& text);
    void setDescription(const QString& text);
    void setProgress(double fraction);
    void setOverallProgress(const QString& text);
    // The bar's text; empty shows its percentage.
    void setProgressText(const QString& text);
    void setProgressVisible(bool visible);
    void setLaunchEnabled(bool enabled);
    void setLaunchText(const QString& text);
    // The alert above the progress: a problem and the button that acts on it; hidden
    // for empty text.
    void setAlert(const QString& text, const QString& action);
    void setProgressButton(const QString& text);
    void setStartWhenDone(bool ticked);
    // The register's news: with any, "Patch files" and "News" tabs over the list switch
    // between the list and the news panel; without, neither shows.
    void setNews(const std::vector<NewsItem>& items);
    void refreshList();
    // Sizes and centres the window for `screen`'s free area (see fitWindow).
    void fitTo(QScreen* screen);
    // Asks for the player's attention when the window is not active.
    void notifyDone();
    void showError(const QString& text);
    void confirm(const QString& title, const QString& question, std::function<void(bool)> answer);
    // Shows the window in front and active: back from the taskbar or the tray, as it was.
    void bringToFront();
    // Tests only: whether the desktop has a tray, in place of asking the system.
    void setTrayAvailableForTesting(bool available) { trayAvailable = [available] { return available; }; }

protected:
    void changeEvent(QEvent* event) override;
    bool event(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void buildProgressFrame();
    void buildAlert();
    void layOut(QWidget* list);
    QWidget* buildViewTabs();
    void showNewsPage(bool news);
    void orderFocusChain();
    // The window's tray icon, made when first needed; a click on it brings the window back.
    QSystemTrayIcon* tray();
    void fitBand();
    void fitTo(QScreen* screen, QMargins frame);

    LauncherController* controller = nullptr;
    HeroBand* band = nullptr;
    QLabel* descLabel = nullptr;
    QWidget* alertFrame = nullptr;
    QLabel* alertLabel = nullptr;
    QPushButton* alertButton = nullptr;
    QWidget* progressFrame = nullptr;
    QProgressBar* progressBar = nullptr;
    QPushButton* progressButton = nullptr;
    QLabel* overallLabel = nullptr;
    QCheckBox* startWhenDoneBox = nullptr;
    QPushButton* launchButton = nullptr;
    QLabel* statusLabel = nullptr;
    QListView* list = nullptr;    // made by attach()
    QWidget* listArea = nullptr;  // the list under its header row
    QWidget* listTools = nullptr; // its filter and search
    QWidget* viewTabs = nullptr;  // "Patch files" and "News", shown while there are news
    QPushButton* filesTab = nullptr;
    QPushButton* newsTab = nullptr;
    QStackedWidget* listStack = nullptr; // the list or the news
    NewsPanel* newsPanel = nullptr;
    bool placed = false;          // set once the real frame was taken into account
    std::function<bool()> trayAvailable;
    bool inTray = false; // hidden in the tray, off the taskbar
};

} // namespace brantock
