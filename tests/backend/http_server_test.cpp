#include "backend/http_server.hpp"
#include "base/errors.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace http_server_test {
namespace cfg = http_server_config;

namespace {

using test_support::errorOf;

cfg::StartupOptions resolve(std::vector<std::string_view> args, cfg::EnvironmentValues env = {}) {
    return http_server::readStartupOptions(args, env);
}

TEST(StartupOptions, HelpPrintsUsageAndFails) {
    test_support::StderrCapture capture;
    EXPECT_EQ(errorOf([] { resolve({"--addr", ":9000", "-h"}); }), Error::InvalidArguments);
    const std::string usage = capture.take();
    EXPECT_EQ(usage.rfind("Usage:\n  quellfin-backend [--addr <ip:port>]", 0), 0u);
    EXPECT_NE(usage.find("QUELLFIN_API_TOKEN"), std::string::npos);
    EXPECT_NE(usage.find("(default 127.0.0.1:8091)"), std::string::npos);
}

TEST(StartupOptions, HelpFailsWithTheWriteErrorWhenStandardErrorIsClosed) {
    const int saved = ::dup(2);
    ASSERT_GE(saved, 0);
    ::close(2);
    const auto error = errorOf([] { resolve({"--help"}); });
    ::dup2(saved, 2);
    ::close(saved);
    EXPECT_EQ(error, Error::WriteFailed);
}

TEST(StartupOptions, OptionErrorsPassThroughWithoutTheUsage) {
    test_support::StderrCapture capture;
    EXPECT_EQ(errorOf([] { resolve({"--bogus", "-h"}); }), Error::InvalidArguments);
    EXPECT_EQ(capture.take(), "");
    EXPECT_EQ(resolve({"--addr", ":9000"}).addr_text, ":9000");
}

} // namespace
} // namespace http_server_test
