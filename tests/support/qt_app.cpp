// Compiled into every window test program: one themed QApplication for the whole run,
// created on the main thread before the first test and destroyed after the last.

#include "ui/theme.h"

#include <QApplication>

#include <gtest/gtest.h>

namespace {

int argc = 1;
char name[] = "gui_test";
char* argv[] = {name, nullptr};

class QtApplication : public ::testing::Environment {
public:
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        // The window speaks the system's language unless the settings say otherwise:
        // the tests' system speaks English, whatever the machine's does.
        for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"})
            qputenv(name, "C");
        app = new QApplication(argc, argv);
        brantock::applyTheme(*app);
    }
    void TearDown() override {
        delete app;
        app = nullptr;
    }

private:
    QApplication* app = nullptr;
};

[[maybe_unused]] ::testing::Environment* const registered = ::testing::AddGlobalTestEnvironment(new QtApplication);

} // namespace
