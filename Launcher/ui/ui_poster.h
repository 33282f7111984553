#pragma once

// Hands widget changes to the GUI thread, the newest of each kind only.

#include <QElapsedTimer>

#include <functional>
#include <map>
#include <mutex>
#include <vector>

class QObject;

namespace brantock {

// Only the newest change of each kind waits on the GUI thread, so a producer at full
// speed never floods the event queue or waits on painting. Changes are applied in the
// order their kinds were first set since the last turn.
class UiPoster {
public:
    // `context` is the object on whose thread the changes run; it outlives the poster's use.
    explicit UiPoster(QObject* context) : context(context) {}

    // Callable from any thread; `apply` runs on the GUI thread, unless a newer change
    // of the same `key` replaces it first.
    void set(int key, std::function<void()> apply);

private:
    void schedule();
    void flush();

    QObject* context;
    QElapsedTimer lastFlush; // used on the GUI thread only
    std::mutex mu;
    std::map<int, std::function<void()>> pending;
    std::vector<int> order;
    bool posted = false;
};

} // namespace brantock
