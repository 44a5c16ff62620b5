// The one process runner: arguments reach the program verbatim (no shell), the child sees only
// its standard streams with standard input at the null device and default signal handling, both
// outputs are bounded, failures carry the right names, and no child is ever left unreaped.
#include "base/process_runner.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace process_runner_test {
namespace {

using test_support::errorOf;
using test_support::writeFile;

constexpr std::size_t kCap = 1 << 20;

std::vector<std::string> shell(const std::string& script) {
    return {"sh", "-c", script};
}

// True when this process has no child at all, running or ended: every child was reaped.
bool noChildLeft() {
    int status = 0;
    return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

TEST(ProcessRunner, ArgumentsReachTheProgramVerbatim) {
    // Shell syntax in an argument is only bytes: nothing is expanded, split or run.
    const std::vector<std::string> args{"printf", "<%s>", "a b", "$(touch x)", ";", "'", "", "*"};
    EXPECT_EQ(process_runner::runProcess(args, kCap), "<a b><$(touch x)><;><'><><*>");
}

TEST(ProcessRunner, CapturesBothStreamsApartAndReportsTheStatus) {
    const process_runner::Finished f =
        process_runner::run(shell("printf out; printf err >&2; exit 7"), kCap);
    EXPECT_EQ(f.out, "out");
    EXPECT_EQ(f.err, "err");
    EXPECT_TRUE(WIFEXITED(f.wait_status));
    EXPECT_EQ(WEXITSTATUS(f.wait_status), 7);
    EXPECT_FALSE(process_runner::processSucceeded(f.wait_status));
}

TEST(ProcessRunner, OnlyStatusZeroSucceeds) {
    struct Case {
        const char* script;
        std::optional<Error> error;
    };
    const Case cases[] = {
        {"printf ok", std::nullopt},
        {"exit 1", Error::ExternalCommandFailed},
        {"exit 255", Error::ExternalCommandFailed},
        {"kill -KILL $$", Error::ExternalCommandFailed},
        {"kill -TERM $$", Error::ExternalCommandFailed},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(errorOf([&] { process_runner::runProcess(shell(c.script), kCap); }), c.error)
            << c.script;
    }
    try {
        process_runner::runProcess(shell("echo 'cannot read the page' >&2; exit 3"), kCap);
        FAIL() << "no failure";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.code(), Error::ExternalCommandFailed);
        EXPECT_EQ(failure.detail(), "sh exited with status 3: cannot read the page");
    }
    EXPECT_TRUE(noChildLeft());
}

TEST(ProcessRunner, StandardInputIsTheNullDevice) {
    // cat would wait for ever on an inherited terminal or pipe; the null device ends at once.
    EXPECT_EQ(process_runner::runProcess({{"cat"}}, kCap), "");
}

TEST(ProcessRunner, TheChildSeesNoDescriptorOfOursAndDefaultSignals) {
    // A descriptor opened without close-on-exec (as a careless library might) at a known number.
    const int leaked = ::dup2(::open("/dev/null", O_RDONLY | O_CLOEXEC), 57);
    ASSERT_EQ(leaked, 57);
    ASSERT_EQ(::fcntl(leaked, F_SETFD, 0), 0);
    // The backend ignores SIGPIPE; a thread may block signals. Neither may reach the child.
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
    sigset_t block;
    sigset_t old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);

    const std::string out = process_runner::runProcess(
        shell("test -e /proc/self/fd/57 && echo leaked; "
              "sed -n 's/^SigBlk:\t//p; s/^SigIgn:\t//p' /proc/self/status"),
        kCap);

    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGPIPE, &previous, nullptr);
    ::close(leaked);
    // Two hex masks, blocked then ignored, with bit n-1 standing for signal n. (glibc's spawn
    // leaves its own two internal real-time signals ignored; only the ordinary ones matter.)
    ASSERT_EQ(out.size(), 34u) << out;
    const unsigned long long blocked = std::stoull(out.substr(0, 16), nullptr, 16);
    const unsigned long long ignored = std::stoull(out.substr(17, 16), nullptr, 16);
    EXPECT_EQ(blocked, 0u);
    EXPECT_EQ(ignored & ((1ULL << 31) - 1), 0u) << out;
}

TEST(ProcessRunner, AMissingProgramNamesItsPackage) {
    test_support::TempDir empty;
    test_support::ScopedEnv path("PATH", empty.path().string());
    struct Case {
        std::string program;
        std::string detail;
    };
    const Case cases[] = {
        {"pandoc", "pandoc is not installed or not on the PATH (Debian package pandoc)"},
        {"pdftotext",
         "pdftotext is not installed or not on the PATH (Debian package poppler-utils)"},
        {"ocrmypdf", "ocrmypdf is not installed or not on the PATH (Debian package ocrmypdf)"},
        {"sh", "sh is not installed or not on the PATH (Debian package dash)"},
        {"no-such-program-q", "no-such-program-q is not installed or not on the PATH"},
    };
    for (const Case& c : cases) {
        try {
            process_runner::runProcess({{c.program}}, kCap);
            ADD_FAILURE() << c.program << " ran";
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.code(), Error::FileNotFound) << c.program;
            EXPECT_EQ(failure.detail(), c.detail);
        }
    }
    // A path with a slash is not looked up, and a file that cannot be executed is not a program.
    EXPECT_EQ(errorOf([] { process_runner::runProcess({{"/no/such/program"}}, kCap); }),
              Error::FileNotFound);
    writeFile(empty.file("plain"), "not a program");
    EXPECT_EQ(errorOf([&] { process_runner::runProcess({{empty.file("plain")}}, kCap); }),
              Error::AccessDenied);
    ::chmod(empty.file("plain").c_str(), 0755);
    EXPECT_EQ(errorOf([&] { process_runner::runProcess({{empty.file("plain")}}, kCap); }),
              Error::ExternalCommandFailed);
    EXPECT_TRUE(noChildLeft());
}

TEST(ProcessRunner, EachStreamIsCappedAtTheLimitItself) {
    // Larger than a pipe's buffer, so the cap is checked across many reads.
    constexpr std::size_t kLimit = 300000;
    struct Case {
        std::string script;
        std::optional<Error> error;
    };
    const std::string n = std::to_string(kLimit);
    const std::string over = std::to_string(kLimit + 1);
    const Case cases[] = {
        {"head -c " + n + " /dev/zero", std::nullopt},
        {"head -c " + n + " /dev/zero >&2", std::nullopt},
        {"head -c " + n + " /dev/zero; head -c " + n + " /dev/zero >&2", std::nullopt},
        {"head -c " + over + " /dev/zero", Error::StreamTooLong},
        {"head -c " + over + " /dev/zero >&2", Error::StreamTooLong},
    };
    for (const Case& c : cases) {
        std::optional<Error> error;
        std::size_t captured = 0;
        try {
            const process_runner::Finished f = process_runner::run(shell(c.script), kLimit);
            captured = f.out.size() + f.err.size();
        } catch (const Failure& failure) {
            error = failure.code();
        }
        EXPECT_EQ(error, c.error) << c.script;
        if (!c.error) {
            EXPECT_GE(captured, kLimit) << c.script;
        }
    }
    EXPECT_TRUE(noChildLeft());
}

TEST(ProcessRunner, AFloodOnOneStreamWhileTheOtherIsWrittenEndsWithoutHangOrZombie) {
    // 200 MB to standard error while standard output keeps writing too, under the 128 MiB cap:
    // draining one stream at a time would deadlock, an unbounded capture would take it all.
    constexpr std::size_t kCap128MiB = 134217728;
    const std::string script = "head -c 200000000 /dev/zero >&2 & "
                               "head -c 8000000 /dev/zero; wait";
    EXPECT_EQ(errorOf([&] { process_runner::run(shell(script), kCap128MiB); }),
              Error::StreamTooLong);
    EXPECT_TRUE(noChildLeft());
}

TEST(ProcessRunner, StandardErrorCanGoToTheNullDevice) {
    // Discarded, it is neither captured nor counted against the cap, and the child writes to the
    // null device rather than to a pipe nobody reads (which would block it once full).
    constexpr std::size_t kLimit = 4096;
    const process_runner::Finished f =
        process_runner::run(shell("head -c 1000000 /dev/zero >&2; readlink /proc/self/fd/2; "
                                  "exit 3"),
                            kLimit, {.discard_stderr = true});
    EXPECT_EQ(f.out, "/dev/null\n");
    EXPECT_EQ(f.err, "");
    EXPECT_EQ(WEXITSTATUS(f.wait_status), 3);
    // Standard output keeps its cap.
    EXPECT_EQ(errorOf([] {
                  process_runner::run(shell("head -c 4097 /dev/zero"), kLimit,
                                      {.discard_stderr = true});
              }),
              Error::StreamTooLong);
    EXPECT_TRUE(noChildLeft());
}

// Waits (within a bound that only catches "never") for `path` to exist.
bool appears(const std::string& path) {
    for (int i = 0; i < 1000; ++i) {
        if (::access(path.c_str(), F_OK) == 0) {
            return true;
        }
        ::usleep(10000);
    }
    return false;
}

TEST(ProcessRunner, APeerThatHangsUpEndsTheChildWithAllItStarted) {
    // The child traps SIGINT as psql does (it would cancel its statement) and starts a job that
    // ignores it, as every job started in the background of a script does: only the group's
    // SIGKILL ends that one. Once with the output open, once with it closed before the wait.
    struct Case {
        const char* name;
        std::string redirect;
    };
    const Case cases[] = {{"output open", ""}, {"output closed", "exec >/dev/null 2>&1; "}};
    for (const Case& c : cases) {
        test_support::TempDir dir;
        const std::string d = dir.path().string();
        // The directory goes in as "$1": a temporary directory may have a space in its path.
        const std::string script = c.redirect +
                                   "trap 'echo interrupted > \"$1/trap\"; exit 1' INT; "
                                   "sleep 30 & echo $! > \"$1/pids\"; echo $$ >> \"$1/pids\"; "
                                   ": > \"$1/ready\"; wait";
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        std::thread peer([&] {
            appears(d + "/ready");
            ::close(pair[1]);
        });
        std::optional<Error> error;
        try {
            process_runner::run(std::vector<std::string>{"sh", "-c", script, "sh", d}, kCap,
                                {.hang_up_fd = pair[0]});
        } catch (const Failure& failure) {
            error = failure.code();
        }
        peer.join();
        ::close(pair[0]);
        EXPECT_EQ(error, Error::ConnectionResetByPeer) << c.name;
        EXPECT_EQ(test_support::readFile(d + "/trap"), "interrupted\n") << c.name;
        const std::string pids = test_support::readFile(d + "/pids");
        for (std::size_t at = 0; at < pids.size();) {
            const std::size_t end = pids.find('\n', at);
            const pid_t pid = std::stoi(pids.substr(at, end - at));
            bool ended = test_support::processEnded(pid);
            // SIGKILL is delivered a moment after it is sent.
            for (int i = 0; i < 500 && !ended; ++i) {
                ::usleep(10000);
                ended = test_support::processEnded(pid);
            }
            EXPECT_TRUE(ended) << c.name << " " << pid;
            at = end + 1;
        }
        EXPECT_TRUE(noChildLeft()) << c.name;
    }
}

TEST(ProcessRunner, OnlyAWatchedChildLeadsAGroupAndAPeerThatStaysLetsItEnd) {
    // Unwatched, a child stays in our group, so that a terminal's Ctrl-C reaches it with us.
    const std::string script = "read -r _ _ _ _ group _ < /proc/$$/stat; "
                               "if [ \"$group\" = \"$$\" ]; then printf own; else printf "
                               "shared; fi";
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const process_runner::Finished watched =
        process_runner::run(shell(script + "; exit 4"), kCap, {.hang_up_fd = pair[0]});
    ::close(pair[0]);
    ::close(pair[1]);
    EXPECT_EQ(watched.out, "own");
    EXPECT_EQ(WEXITSTATUS(watched.wait_status), 4);
    EXPECT_EQ(process_runner::runProcess(shell(script), kCap), "shared");
    EXPECT_TRUE(noChildLeft());
}

TEST(ProcessRunner, NoProgramIsAnError) {
    EXPECT_EQ(errorOf([] { process_runner::run({}, kCap); }), Error::InvalidArguments);
}

} // namespace
} // namespace process_runner_test
