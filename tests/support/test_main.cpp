// Starts the test server before anything reads the launcher's settings, so that
// its address is the base URL for the whole test program.

#include "test_env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace testsupport {

namespace {
std::unique_ptr<TestServer> theServer;
}

TestServer& server() {
    return *theServer;
}

} // namespace testsupport

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    testsupport::theServer = std::make_unique<testsupport::TestServer>();
    ::setenv("BRANTOCK_BASE_URL", testsupport::theServer->url().c_str(), 1);
    int rc = RUN_ALL_TESTS();
    testsupport::theServer->stop();
    testsupport::theServer.reset();
    return rc;
}
