#pragma once

// The window as the controller sees it.

#include "core/support/translator.h"
#include "core/register/news.h"

#include <functional>
#include <string>
#include <vector>

namespace brantock {

// How the controller changes the window. Every function may be called from any
// thread, at any rate: the Qt side applies only the newest value of each per turn
// of its event loop. Tests fill it with recorders.
struct WindowView {
    // The player's language for every text below that the controller composes.
    Translator language;
    std::function<void(const std::string&)> setStatus;
    std::function<void(const std::string& text, bool online)> setConnection;
    std::function<void(const std::string&)> setBuildText;
    std::function<void(const std::string&)> setPatchCount;
    std::function<void(const std::string&)> setDescription;
    std::function<void(double)> setProgress;
    std::function<void(bool)> setProgressVisible;
    // The text on the bar, which shows the whole queue: "42% — 4.0 MB/s — 48 s left".
    // May be left empty.
    std::function<void(const std::string&)> setProgressText;
    // The whole queue's line in the progress frame.
    std::function<void(const std::string&)> setOverallProgress;
    std::function<void(bool)> setLaunchEnabled;
    std::function<void()> refreshList;
    std::function<void(const std::string&)> showError;
    // The button at the right end of the progress frame: "Pause", "Resume" or "Cancel";
    // empty text hides it. May be left empty.
    std::function<void(const std::string&)> setProgressButton;
    // The queue has finished its work: ask for the player's attention when the window
    // is not active. May be left empty.
    std::function<void()> notifyDone;
    // A problem the player can act on, with the text of its button ("Retry", "Retry now");
    // it stays until replaced; empty text hides it. May be left empty.
    std::function<void(const std::string& text, const std::string& action)> setAlert;
    // The launch button's text: "LAUNCH GAME", or "Game running" while the game of this
    // folder runs. May be left empty.
    std::function<void(const std::string&)> setLaunchText;
    // The box "Start the game when updates finish", as the saved settings have it. May be
    // left empty.
    std::function<void(bool ticked)> setStartWhenDone;
    // The register's news, in the server's order; none hides the news. May be left empty.
    std::function<void(const std::vector<NewsItem>&)> setNews;
    // Asks a yes-or-no question without waiting for it; `answer` is called once, on
    // the window's thread, with true for "Yes".
    std::function<void(const std::string& title, const std::string& question, std::function<void(bool yes)> answer)>
        confirm;
};

} // namespace brantock
