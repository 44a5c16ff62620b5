/*
 * Covers what the server adds around option parsing: printing the usage when help is asked for,
 * and writing the pid file. Both touch process-wide state, namely standard error and the file
 * system, so the tests capture the stream and work in a temporary directory.
 */
#include "backend/http_server.hpp"
#include "base/errors.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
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
    // Help ends in an error here, unlike in the resolver, which just sets a flag.
    EXPECT_EQ(errorOf([] { resolve({"--addr", ":9000", "-h"}); }), Error::InvalidArguments);
    const std::string usage = capture.take();
    // Searching backwards from position 0 can match at the very start alone, so this is a prefix
    // test.
    EXPECT_EQ(usage.rfind("Usage:\n  quellfin-backend [--addr <ip:port>]", 0), 0u);
    EXPECT_NE(usage.find("QUELLFIN_API_TOKEN"), std::string::npos);
    EXPECT_NE(usage.find("(default 127.0.0.1:8091)"), std::string::npos);
}

TEST(StartupOptions, HelpFailsWithTheWriteErrorWhenStandardErrorIsClosed) {
    const int saved = ::dup(2);
    // Stops before descriptor 2 is closed if there is no copy to restore it from.
    ASSERT_GE(saved, 0);
    ::close(2);
    // The result is held until descriptor 2 is back, so that a failed expectation can still print
    // its message.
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

// The pid file holds the pid and a newline and nothing else, whatever the file held before (a
// longer pid of an earlier run, say); a file that cannot be written fails with its error's name.
TEST(PidFile, HoldsThePidAloneAndNamesTheFileError) {
    test_support::TempDir dir;
    const std::string path = dir.file("b.pid");
    const std::string pid = std::to_string(::getpid());
    // The old content is longer than a pid, so a write that did not truncate would leave digits
    // behind.
    test_support::writeFile(path, "123456789012345678901234567890\n");
    {
        test_support::StderrCapture log;
        http_server::writePidFile(path);
        EXPECT_EQ(log.take(), "info(quellfin_backend): pid file: " + path + " (pid " + pid + ")\n");
    }
    EXPECT_EQ(test_support::readFile(path), pid + "\n");

    test_support::StderrCapture log;
    EXPECT_EQ(errorOf([&] { http_server::writePidFile(dir.file("missing/b.pid")); }),
              Error::FileNotFound);
    // Naming the directory itself gives a different error from a missing parent, and neither
    // failure may log the success line.
    EXPECT_EQ(errorOf([&] { http_server::writePidFile(dir.path().string()); }), Error::IsDir);
    EXPECT_EQ(log.take(), "");
}

} // namespace
} // namespace http_server_test
