#include "ui/ui_poster.h"

#include <QObject>
#include <QTimer>

namespace brantock {

namespace {

// Changes after a quiet spell show at once; a stream of them (a download's progress)
// is shown at most every 40 ms, which the eye cannot tell from more often, so that
// painting never takes the processor from the transfer.
constexpr qint64 minInterval = 40;

} // namespace

void UiPoster::set(int key, std::function<void()> apply) {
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

void UiPoster::schedule() {
    qint64 wait = lastFlush.isValid() ? minInterval - lastFlush.elapsed() : 0;
    if (wait > 0)
        QTimer::singleShot(static_cast<int>(wait), context, [this] { flush(); });
    else
        flush();
}

void UiPoster::flush() {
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

} // namespace brantock
