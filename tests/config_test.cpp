#include "core/support/config.h"
#include "core/support/settings.h"
#include "test_env.h"

#include <gtest/gtest.h>

#include <limits>

using namespace brantock;

TEST(Config, DerivedUrlsFollowTheBaseUrl) {
    const std::string& base = baseURL();
    ASSERT_FALSE(base.empty());
    EXPECT_EQ(base.back(), '/');
    EXPECT_EQ(patchRegisterURL(), base + "patch_register.json");
    EXPECT_EQ(mpqDownloadURL(), base + "MPQ/");
    EXPECT_EQ(exeDownloadURL(), base + "EXE/");
    EXPECT_EQ(exe64DownloadURL(), base + "EXE64/");
    EXPECT_EQ(kzrDownloadURL(), base + "KZR/");
    EXPECT_EQ(launcherURL(), base + "LAUNCHER/");
    EXPECT_EQ(normalizeBaseURL("http://host:1"), "http://host:1/");
    EXPECT_EQ(normalizeBaseURL("http://host:1/"), "http://host:1/");
    EXPECT_EQ(appVersion, "3.2.0");
}

// The saved speed limit is held to a range the pacing can honour: a huge value must not
// turn the limit off through an overflowing conversion, nor a tiny one crawl at a byte
// a second.
TEST(Settings, TheSpeedLimitStaysInItsRange) {
    struct Case {
        const char* file;
        double loaded;
        bool warned;
    } cases[] = {
        {R"({"speed_limit_mbps": 0})", 0, false},        {R"({"speed_limit_mbps": 2.5})", 2.5, false},
        {R"({"speed_limit_mbps": 0.1})", 0.1, false},    {R"({"speed_limit_mbps": 10000})", 10000, false},
        {R"({"speed_limit_mbps": 1e300})", 10000, true}, {R"({"speed_limit_mbps": 1e-6})", 0.1, true},
        {R"({"speed_limit_mbps": -3})", 0, true},        {R"({"speed_limit_mbps": "fast"})", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        testsupport::TempAppDir app;
        testsupport::LogCapture log;
        app.write("launcher_settings.json", c.file);
        EXPECT_EQ(loadSettings(app.path()).speedLimitMBps, c.loaded);
        EXPECT_EQ(log.has("WARNING"), c.warned) << log.lines().size();
    }
    EXPECT_EQ(clampSpeedLimit(std::numeric_limits<double>::quiet_NaN()), 0);
    EXPECT_EQ(clampSpeedLimit(std::numeric_limits<double>::infinity()), maxSpeedLimitMBps);
}

// The count of downloads at once is held to a range a server can bear; a value that is
// no count leaves the default. It is written back beside the other settings.
TEST(Settings, TheParallelDownloadsStayInTheirRange) {
    struct Case {
        const char* file;
        int loaded;
        bool warned;
    } cases[] = {
        {R"({})", 8, false},
        {R"({"parallel_downloads": 1})", 1, false},
        {R"({"parallel_downloads": 16})", 16, false},
        {R"({"parallel_downloads": 0})", 1, true},
        {R"({"parallel_downloads": 1000000000000})", 16, true},
        {R"({"parallel_downloads": 2.5})", 8, true},
        {R"({"parallel_downloads": "many"})", 8, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        testsupport::TempAppDir app;
        testsupport::LogCapture log;
        app.write("launcher_settings.json", c.file);
        EXPECT_EQ(loadSettings(app.path()).parallelDownloads, c.loaded);
        EXPECT_EQ(log.has("WARNING"), c.warned) << log.lines().size();
    }
    testsupport::TempAppDir app;
    LauncherSettings settings;
    settings.parallelDownloads = 3;
    ASSERT_TRUE(saveSettings(app.path(), settings));
    EXPECT_EQ(loadSettings(app.path()).parallelDownloads, 3);
}

// "start_game_when_done" is off unless the file says true; a file from before it knew
// the key keeps its other settings, and what is saved keeps the keys it did not know.
TEST(Settings, StartingTheGameWhenDoneIsOffUnlessSaid) {
    struct Case {
        const char* file;
        bool loaded;
        bool warned;
    } cases[] = {
        {R"({"speed_limit_mbps": 2.5, "parallel_downloads": 4})", false, false},
        {R"({"start_game_when_done": true})", true, false},
        {R"({"start_game_when_done": false})", false, false},
        {R"({"start_game_when_done": "yes", "speed_limit_mbps": 2.5})", false, true},
        {R"({"start_game_when_done": 1})", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        testsupport::TempAppDir app;
        testsupport::LogCapture log;
        app.write("launcher_settings.json", c.file);
        const LauncherSettings loaded = loadSettings(app.path());
        EXPECT_EQ(loaded.startGameWhenDone, c.loaded);
        EXPECT_EQ(log.has("WARNING"), c.warned) << log.lines().size();
        if (std::string(c.file).find("2.5") != std::string::npos) {
            EXPECT_EQ(loaded.speedLimitMBps, 2.5); // the other keys are read all the same
        }
    }
    testsupport::TempAppDir app;
    app.write("launcher_settings.json", R"({"theme": "dark"})");
    LauncherSettings settings;
    settings.startGameWhenDone = true;
    ASSERT_TRUE(saveSettings(app.path(), settings));
    EXPECT_TRUE(loadSettings(app.path()).startGameWhenDone);
    const std::string saved = app.read("launcher_settings.json");
    EXPECT_NE(saved.find("\"start_game_when_done\": true"), std::string::npos) << saved;
    EXPECT_NE(saved.find("\"theme\": \"dark\""), std::string::npos) << saved;
}

// "language" holds a language's code or nothing (the system's language); anything else
// is read as nothing, with one warning, and the other keys are read all the same.
TEST(Settings, TheLanguageIsACodeOrTheSystems) {
    struct Case {
        const char* file;
        const char* loaded;
        bool warned;
    } cases[] = {
        {R"({"speed_limit_mbps": 2.5})", "", false},
        {R"({"language": "de", "speed_limit_mbps": 2.5})", "de", false},
        {R"({"language": "pt_BR"})", "pt_BR", false},
        {R"({"language": ""})", "", false},
        {R"({"language": "../../etc/passwd", "speed_limit_mbps": 2.5})", "", true},
        {R"({"language": "d"})", "", true},
        {R"({"language": "de_"})", "", true},
        {R"({"language": 7})", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        testsupport::TempAppDir app;
        testsupport::LogCapture log;
        app.write("launcher_settings.json", c.file);
        const LauncherSettings loaded = loadSettings(app.path());
        EXPECT_EQ(loaded.language, c.loaded);
        EXPECT_EQ(log.has("WARNING"), c.warned);
        if (std::string(c.file).find("2.5") != std::string::npos) {
            EXPECT_EQ(loaded.speedLimitMBps, 2.5);
        }
    }
    testsupport::TempAppDir app;
    LauncherSettings settings;
    settings.language = "de";
    ASSERT_TRUE(saveSettings(app.path(), settings));
    EXPECT_EQ(loadSettings(app.path()).language, "de");
    EXPECT_NE(app.read("launcher_settings.json").find("\"language\": \"de\""), std::string::npos);
}
