/*
 * Pins down how Result and Status tell success from failure: ok() decides, and error() can be read
 * either way, being empty on success.
 */
#include "core/support/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using brantock::Error;
using brantock::Result;
using brantock::Status;

TEST(Result, HoldsTheValueOrTheReason) {
    struct Case {
        const char* what;
        // An empty string is still a value, so success cannot be judged by the content.
        Result<std::string> got;
        bool ok;
        std::string error;
    } cases[] = {
        {"a value", std::string("abc"), true, ""},
        {"an empty value", std::string(), true, ""},
        {"an error", Error{"it failed"}, false, "it failed"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.got.ok(), c.ok) << c.what;
        EXPECT_EQ(static_cast<bool>(c.got), c.ok) << c.what;
        EXPECT_EQ(c.got.error(), c.error) << c.what;
    }
    EXPECT_EQ(*Result<std::string>(std::string("abc")), "abc");
}

TEST(Result, StatusSaysWhetherAndWhy) {
    const Status fine;
    const Status failed = Error{"no room"};
    EXPECT_TRUE(fine.ok());
    EXPECT_EQ(fine.error(), "");
    EXPECT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "no room");
}

TEST(Result, MovesAValueThatCannotBeCopied) {
    Result<std::unique_ptr<int>> got(std::make_unique<int>(7));
    // The unique_ptr has to leave the result by move, as a copy would not compile.
    std::unique_ptr<int> taken = std::move(got).value();
    ASSERT_TRUE(taken);
    EXPECT_EQ(*taken, 7);
}

} // namespace
