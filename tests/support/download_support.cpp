/*
 * Runs a download on a worker thread and gives tests a handle on its progress and its outcome.
 * DownloadRun starts the task, a second thread moves progress messages from the queue into a list
 * guarded by a mutex, and result() takes the outcome and winds both threads down. That order
 * matters: the result is received, the task joined, the progress queue closed, and only then the
 * reader joined. The other helpers prepare a register, drop root's file rights around a call and
 * list partial files.
 */
#include "download_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sys/fsuid.h>
#include <unistd.h>

namespace testsupport {

brantock::DownloadContext& downloadContext() {
    static brantock::DownloadContext context;
    return context;
}

std::thread startDownload(const std::string& filename, const brantock::PatchRegisterClient& pr,
                          brantock::DownloadContext& context, brantock::ProgressQueue& progress,
                          brantock::ResultQueue& results, std::shared_ptr<brantock::CancelSignal> cancel) {
    // The task dereferences the signal, so a null one is replaced by a fresh signal that nobody
    // else holds.
    if (!cancel)
        cancel = std::make_shared<brantock::CancelSignal>();
    // The name is copied and the signal shared, but the client, context and queues are captured by
    // reference and must outlive the thread.
    return std::thread([filename, &pr, &context, &progress, &results, cancel = std::move(cancel)] {
        results.send(brantock::performDownload(filename, pr, context, progress, *cancel));
    });
}

DownloadRun::DownloadRun(const std::string& name, const brantock::PatchRegisterClient& pr, bool read,
                         std::shared_ptr<brantock::CancelSignal> cancel, brantock::DownloadContext& context)
    : cancelSignal(std::move(cancel)) {
    // Started in the body, when the queues and the other members the threads use are already
    // constructed.
    task = startDownload(name, pr, context, progressQueue, resultQueue, cancelSignal);
    if (read)
        startReading();
}

DownloadRun::~DownloadRun() {
    if (res)
        return;
    // A test that ended early: stop the transfer and let it post its result.
    cancel();
    // A run created with `read` false may still have no reader; result() joins one only if it
    // exists.
    if (!reader.joinable())
        startReading();
    result();
}

void DownloadRun::startReading() {
    reader = std::thread([this] {
        // An empty receive, which follows progressQueue.close() in result(), ends the loop.
        while (auto p = progressQueue.receive()) {
            std::lock_guard lock(mu);
            seen.push_back(std::move(*p));
            arrived.notify_all();
        }
    });
}

bool DownloadRun::waitForProgress(size_t count) {
    std::unique_lock lock(mu);
    // The predicate is tested before waiting, so messages read before this call count too.
    return arrived.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() >= count; });
}

const brantock::DownloadResult& DownloadRun::result() {
    // Later calls return the stored result without touching the queue or the threads again.
    if (!res) {
        res = resultQueue.receive();
        task.join();
        EXPECT_EQ(resultQueue.size(), 0u) << "more than one result";
        // Every progress message was sent before the result; closing lets the reader drain them and end.
        progressQueue.close();
        if (reader.joinable())
            reader.join();
    }
    return *res;
}

std::vector<brantock::DownloadProgress> DownloadRun::progress() const {
    std::lock_guard lock(mu);
    return seen;
}

std::unique_ptr<brantock::PatchRegisterClient> registerWith(const brantock::GameFolder& folder,
                                                            const std::string& json) {
    auto parsed = brantock::parseRegister(json);
    EXPECT_TRUE(parsed) << parsed.error();
    auto pr = std::make_unique<brantock::PatchRegisterClient>(folder);
    // A parse failure is recorded as a test failure, and the client is still returned, with
    // nothing installed.
    if (parsed)
        pr->install(std::move(parsed->document));
    return pr;
}

void withoutPrivileges(const std::function<void()>& fn) {
    // The file-system identity is a property of the calling thread only, and leaving
    // root drops the capability that overrides permission bits.
    bool root = ::geteuid() == 0;
    if (root)
        ::setfsuid(65534);
    fn();
    if (root)
        ::setfsuid(0);
}

std::vector<std::string> partialFiles(const std::string& gameDir) {
    std::vector<std::string> names;
    std::error_code ec;
    // A folder that cannot be opened sets `ec` and yields an empty list instead of an exception.
    for (std::filesystem::directory_iterator it(std::filesystem::path(gameDir) / "temp_patches" / ".partial", ec), end;
         !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    return names;
}

} // namespace testsupport
