#include "core/config.h"

#include <gtest/gtest.h>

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
