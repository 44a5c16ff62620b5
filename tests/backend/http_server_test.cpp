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

// The pid file goes only while its path still names the file this process wrote, holding what it
// wrote: whatever has taken its place since belongs to someone else.
TEST(PidFile, IsRemovedOnlyWhileItIsStillTheFileWritten) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        // Run on the written pid file at `path`, in the folder `dir`.
        std::function<void(const std::string& path, const test_support::TempDir& dir)> change;
        bool removed;
    };
    const Case cases[] = {
        {"untouched", [](const std::string&, const test_support::TempDir&) {}, true},
        {"rewritten in place by another process",
         [](const std::string& path, const test_support::TempDir&) {
             std::ofstream(path, std::ios::trunc) << "4242\n";
         },
         false},
        {"replaced by a new file with the same bytes",
         [](const std::string& path, const test_support::TempDir& dir) {
             fs::copy_file(path, dir.file("copy"));
             fs::rename(dir.file("copy"), path);
         },
         false},
        {"replaced by a link to the file written",
         [](const std::string& path, const test_support::TempDir& dir) {
             fs::rename(path, dir.file("moved"));
             fs::create_symlink(dir.file("moved"), path);
         },
         false},
        {"already gone",
         [](const std::string& path, const test_support::TempDir&) { fs::remove(path); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir dir;
        const std::string path = dir.file("b.pid");
        test_support::StderrCapture log;
        const http_server::PidFile written = http_server::writePidFile(path);
        const std::string bytes = test_support::readFile(path);
        EXPECT_EQ(bytes, std::to_string(::getpid()) + "\n");
        c.change(path, dir);
        const bool was_there = fs::exists(fs::symlink_status(path));
        http_server::removePidFile(written);
        EXPECT_EQ(fs::exists(fs::symlink_status(path)), was_there && !c.removed);
        EXPECT_EQ(log.take(), "info(quellfin_backend): pid file: " + path + " (pid " +
                                  std::to_string(::getpid()) + ")\n");
    }
}

} // namespace
} // namespace http_server_test
