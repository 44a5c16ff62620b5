#include "base/fd_io.hpp"
#include "base/json_writer.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <optional>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fd_io_test {
namespace {

using test_support::errorOf;

bool isOpen(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

struct Pipe {
    fd_io::UniqueFd read;
    fd_io::UniqueFd write;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2");
        }
        read.reset(fds[0]);
        write.reset(fds[1]);
    }
};

// A name for each kind of failure, none of them the default's, so that a test sees which the
// caller's table gave.
constexpr fd_io::FileErrors kDistinct{Error::NotFound,   Error::Forbidden,
                                      Error::IsDir,      Error::SystemResources,
                                      Error::Unexpected, Error::StreamTooLong};

// Bytes that are easy to tell apart at any offset.
std::string pattern(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        text[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
    }
    return text;
}

// ---------------------------------------------------------------------------------------------
// The owning descriptor

TEST(FdIoUniqueFd, ClosesExactlyOnceWhoeverOwnsIt) {
    int raw = -1;
    {
        Pipe pipe;
        raw = pipe.read.get();
        fd_io::UniqueFd moved(std::move(pipe.read));
        EXPECT_FALSE(pipe.read.valid());
        EXPECT_EQ(moved.get(), raw);
        fd_io::UniqueFd assigned;
        assigned = std::move(moved);
        EXPECT_FALSE(moved.valid());
        EXPECT_TRUE(isOpen(raw));
        // Self-assignment through a reference must not close what it holds.
        fd_io::UniqueFd& same = assigned;
        assigned = std::move(same);
        EXPECT_TRUE(isOpen(raw));
    }
    EXPECT_FALSE(isOpen(raw));
}

TEST(FdIoUniqueFd, ResetClosesTheOldAndReleaseGivesUp) {
    Pipe pipe;
    const int first = pipe.read.get();
    const int second = pipe.write.release();
    EXPECT_FALSE(pipe.write.valid());
    pipe.read.reset(second);
    EXPECT_FALSE(isOpen(first));
    EXPECT_TRUE(isOpen(second));
    const int taken = pipe.read.release();
    EXPECT_EQ(taken, second);
    pipe.read.reset();
    EXPECT_TRUE(isOpen(taken)); // released: no longer the guard's to close
    ::close(taken);
    EXPECT_FALSE(fd_io::UniqueFd(-5).valid());
}

// ---------------------------------------------------------------------------------------------
// Interrupted calls

TEST(FdIoRetry, OnlyEintrIsRetried) {
    struct Case {
        int fail_with;
        int failures;
        int calls;
        int result;
    };
    const Case cases[] = {
        {EINTR, 0, 1, 7},
        {EINTR, 3, 4, 7},
        {EAGAIN, 1, 1, -1},
        {EPIPE, 1, 1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fail_with);
        int calls = 0;
        const int result = fd_io::retryOnInterrupt([&] {
            if (calls++ < c.failures) {
                errno = c.fail_with;
                return -1;
            }
            return 7;
        });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(calls, c.calls);
    }
}

std::atomic<int> signals_seen{0};

void countSignal(int) {
    signals_seen.fetch_add(1);
}

// Installs a handler without SA_RESTART, so that a blocked read or write fails with EINTR
// instead of being restarted by the kernel.
class InterruptingSignal {
  public:
    InterruptingSignal() {
        struct sigaction action {};
        action.sa_handler = countSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        ::sigaction(SIGUSR1, &action, &previous_);
    }
    ~InterruptingSignal() { ::sigaction(SIGUSR1, &previous_, nullptr); }

  private:
    struct sigaction previous_ {};
};

// A thread that runs one blocking call and can be interrupted by SIGUSR1 while it sleeps in it.
class BlockedCall {
  public:
    template <typename Body> explicit BlockedCall(Body body) {
        thread_ = std::thread([this, body] {
            tid_ = static_cast<pid_t>(::syscall(SYS_gettid));
            body();
            done_ = true;
        });
        while (tid_.load() == 0) {
            std::this_thread::yield();
        }
    }
    ~BlockedCall() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    BlockedCall(const BlockedCall&) = delete;
    BlockedCall& operator=(const BlockedCall&) = delete;

    // Waits until the thread sleeps inside system call `nr`, then interrupts it: the call is
    // cut short rather than the signal landing before or after it. False when the thread ended
    // first (a loop that gave up on the interruption).
    bool interruptWhenBlockedIn(long nr) {
        const std::string path = "/proc/self/task/" + std::to_string(tid_.load()) + "/syscall";
        for (;;) {
            if (done_) {
                return false;
            }
            std::ifstream in(path);
            long current = -1;
            if (in >> current && current == nr) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const int before = signals_seen.load();
        if (::pthread_kill(thread_.native_handle(), SIGUSR1) != 0) {
            return false;
        }
        while (signals_seen.load() == before && !done_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    void join() { thread_.join(); }

  private:
    std::atomic<pid_t> tid_{0};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

TEST(FdIoInterrupted, ReadFullGoesOnAfterASignal) {
    InterruptingSignal handler;
    Pipe pipe;
    const std::string payload = pattern(64);
    std::string got(payload.size(), '\0');
    fd_io::Transfer transfer;
    BlockedCall reader(
        [&] { transfer = fd_io::readFull(pipe.read.get(), got.data(), got.size()); });
    EXPECT_TRUE(reader.interruptWhenBlockedIn(SYS_read));
    EXPECT_EQ(fd_io::writeAll(pipe.write.get(), std::string_view(payload).substr(0, 10)), 0);
    // The second signal may land between two reads; the first one is the sure interruption.
    reader.interruptWhenBlockedIn(SYS_read);
    EXPECT_EQ(fd_io::writeAll(pipe.write.get(), std::string_view(payload).substr(10)), 0);
    reader.join();
    EXPECT_EQ(transfer.error, 0);
    EXPECT_EQ(transfer.bytes, payload.size());
    EXPECT_EQ(got, payload);
}

TEST(FdIoInterrupted, WriteAllGoesOnAfterASignal) {
    InterruptingSignal handler;
    Pipe pipe;
    // Fill the pipe so that the writer blocks before it has written anything.
    const int flags = ::fcntl(pipe.write.get(), F_GETFL);
    ASSERT_EQ(::fcntl(pipe.write.get(), F_SETFL, flags | O_NONBLOCK), 0);
    std::string filler;
    const std::string block(4096, 'f');
    while (::write(pipe.write.get(), block.data(), block.size()) > 0) {
        filler += block;
    }
    ASSERT_EQ(errno, EAGAIN);
    ASSERT_EQ(::fcntl(pipe.write.get(), F_SETFL, flags), 0);

    const std::string payload = pattern(200000);
    int result = -1;
    BlockedCall writer([&] {
        result = fd_io::writeAll(pipe.write.get(), payload);
        pipe.write.reset();
    });
    EXPECT_TRUE(writer.interruptWhenBlockedIn(SYS_write));
    std::string drained;
    std::string chunk(8192, '\0');
    for (;;) {
        const ssize_t n = fd_io::readSome(pipe.read.get(), chunk.data(), chunk.size());
        if (n <= 0) {
            EXPECT_EQ(n, 0);
            break;
        }
        drained.append(chunk.data(), static_cast<std::size_t>(n));
    }
    writer.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(drained, filler + payload);
}

// ---------------------------------------------------------------------------------------------
// Short transfers, end of stream, failures

TEST(FdIoLoops, ShortTransfersAreJoined) {
    // More than a pipe holds, so the writes return short while the reader drains in small reads.
    Pipe pipe;
    const std::string payload = pattern(1 << 20);
    int write_result = -1;
    std::thread writer([&] {
        write_result = fd_io::writeAll(pipe.write.get(), payload);
        pipe.write.reset();
    });
    std::string got(payload.size() + 100, '\0');
    const fd_io::Transfer transfer = fd_io::readFull(pipe.read.get(), got.data(), got.size());
    writer.join();
    EXPECT_EQ(write_result, 0);
    // The stream ended before the buffer was full: not an error, just fewer bytes.
    EXPECT_EQ(transfer.error, 0);
    ASSERT_EQ(transfer.bytes, payload.size());
    got.resize(transfer.bytes);
    EXPECT_EQ(got, payload);
}

TEST(FdIoLoops, FailuresComeBackAsErrno) {
    Pipe pipe;
    char byte = 0;
    // Reading the write end and writing the read end both fail with EBADF.
    EXPECT_EQ(fd_io::readFull(pipe.write.get(), &byte, 1).error, EBADF);
    EXPECT_EQ(fd_io::readSome(pipe.write.get(), &byte, 1), -1);
    EXPECT_EQ(fd_io::writeAll(pipe.read.get(), "x"), EBADF);
    // Nothing to write is done at once.
    EXPECT_EQ(fd_io::writeAll(pipe.read.get(), ""), 0);
    pipe.read.reset();
    // A pipe without a reader: EPIPE (the suite ignores SIGPIPE only where it must, so the
    // signal is blocked for this thread while the write fails).
    sigset_t block;
    sigset_t old;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old), 0);
    EXPECT_EQ(fd_io::writeAll(pipe.write.get(), "x"), EPIPE);
    // Take the pending SIGPIPE back so that unblocking does not deliver it.
    const timespec zero{};
    ::sigtimedwait(&block, nullptr, &zero);
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &old, nullptr), 0);
}

TEST(FdIoLoops, SendAllReportsAGonePeerWithoutASignal) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    fd_io::UniqueFd mine(fds[0]);
    fd_io::UniqueFd peer(fds[1]);
    ASSERT_EQ(fd_io::sendAll(mine.get(), "hello"), 0);
    char got[5];
    const fd_io::Transfer transfer = fd_io::readFull(peer.get(), got, sizeof got);
    EXPECT_EQ(transfer.bytes, 5u);
    EXPECT_EQ(std::string(got, 5), "hello");
    peer.reset();
    // Without MSG_NOSIGNAL this would end the test process with SIGPIPE.
    EXPECT_EQ(fd_io::sendAll(mine.get(), "x"), EPIPE);
}

// ---------------------------------------------------------------------------------------------
// Whole files

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// What `work` answers when run by a user the file system's permissions bind: in a child process
// as "nobody" when this one is the superuser (CI runs as root, whom permissions do not bind).
// "setuid failed" when the child cannot give up root.
std::string asUnprivilegedUser(const std::function<std::string()>& work) {
    Pipe pipe;
    const pid_t child = ::fork();
    if (child < 0) {
        throw std::runtime_error("fork");
    }
    if (child == 0) {
        pipe.read.reset();
        std::string answer;
        if (::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            answer = "setuid failed";
        } else {
            answer = work();
        }
        static_cast<void>(fd_io::writeAll(pipe.write.get(), answer));
        ::_exit(0);
    }
    pipe.write.reset();
    std::string answer(256, '\0');
    const fd_io::Transfer got = fd_io::readFull(pipe.read.get(), answer.data(), answer.size());
    answer.resize(got.bytes);
    int status = 0;
    ::waitpid(child, &status, 0);
    return answer;
}

// The name of the error `work` raises as an unprivileged user, or "" when nothing was raised.
std::string errorAsUnprivilegedUser(const std::function<void()>& work) {
    return asUnprivilegedUser([&]() -> std::string {
        try {
            work();
        } catch (const Failure& failure) {
            return std::string(errorName(failure.code()));
        }
        return "";
    });
}

TEST(FdIoWholeFile, ReadsOrRaisesTheCallersNames) {
    test_support::TempDir dir;
    const std::string empty = dir.file("empty");
    const std::string text = dir.file("text");
    const std::string big = dir.file("big");
    const std::string sub = dir.file("sub");
    writeFile(empty, "");
    writeFile(text, std::string("a\0b\n", 4));
    writeFile(big, pattern(200000));
    std::filesystem::create_directory(sub);

    // The names a backend serving static files uses.
    constexpr fd_io::FileErrors kServed{Error::NotFound,   Error::AccessDenied,
                                        Error::IsDir,      Error::SystemResources,
                                        Error::Unexpected, Error::StreamTooLong};
    struct Case {
        std::string path;
        const fd_io::FileErrors* errors;
        std::size_t max_bytes;
        std::optional<std::string> content; // nullopt: `error` expected
        Error error = Error::Unexpected;
    };
    const Case cases[] = {
        {empty, &fd_io::kFileErrors, SIZE_MAX, ""},
        {text, &fd_io::kFileErrors, SIZE_MAX, std::string("a\0b\n", 4)},
        {big, &fd_io::kFileErrors, SIZE_MAX, pattern(200000)},
        {dir.file("missing"), &fd_io::kFileErrors, SIZE_MAX, std::nullopt, Error::FileNotFound},
        {dir.file("missing"), &kServed, SIZE_MAX, std::nullopt, Error::NotFound},
        {text + "/below", &fd_io::kFileErrors, SIZE_MAX, std::nullopt, Error::FileNotFound},
        {sub, &fd_io::kFileErrors, SIZE_MAX, std::nullopt, Error::IsDir},
        {sub, &kServed, SIZE_MAX, std::nullopt, Error::IsDir},
        {"", &fd_io::kFileErrors, SIZE_MAX, std::nullopt, Error::FileNotFound},
        // Cut at the NUL the path would name the readable file `text`: refused instead.
        {text + std::string(1, '\0') + "x", &kServed, SIZE_MAX, std::nullopt,
         Error::InvalidArguments},
        // The limit: exactly the maximum is read, one byte more is refused, also past the first
        // chunk of a large file.
        {text, &kServed, 4, std::string("a\0b\n", 4)},
        {text, &kServed, 3, std::nullopt, Error::StreamTooLong},
        {empty, &kServed, 0, ""},
        {big, &kServed, 200000, pattern(200000)},
        {big, &kServed, 199999, std::nullopt, Error::StreamTooLong},
        {big, &fd_io::kFileErrors, 70000, std::nullopt, Error::StreamTooLong},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " max " + std::to_string(c.max_bytes));
        if (c.content) {
            EXPECT_EQ(fd_io::readWholeFile(c.path, *c.errors, c.max_bytes), *c.content);
        } else {
            EXPECT_EQ(errorOf([&] { fd_io::readWholeFile(c.path, *c.errors, c.max_bytes); }),
                      c.error);
        }
    }
}

TEST(FdIoWholeFile, AnUnreadableFileIsAccessDenied) {
    test_support::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string locked = dir.file("locked");
    const std::string open = dir.file("open");
    writeFile(locked, "secret");
    writeFile(open, "public");
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    ASSERT_EQ(::chmod(open.c_str(), 0644), 0);
    EXPECT_EQ(errorAsUnprivilegedUser([&] { fd_io::readWholeFile(locked); }), "AccessDenied");
    // Beside it, a file its mode lets everyone read is read: the folder is no obstacle.
    EXPECT_EQ(errorAsUnprivilegedUser([&] { fd_io::readWholeFile(open); }), "");
}

TEST(FdIoWholeFile, APipeIsReadToItsEnd) {
    // A script handed over as /dev/stdin is a pipe, not a regular file: it has no size to go by.
    Pipe pipe;
    const std::string payload = pattern(150000);
    std::thread writer([&] {
        EXPECT_EQ(fd_io::writeAll(pipe.write.get(), payload), 0);
        pipe.write.reset();
    });
    const std::string path = "/proc/self/fd/" + std::to_string(pipe.read.get());
    const std::string got = fd_io::readWholeFile(path);
    writer.join();
    EXPECT_EQ(got, payload);
}

TEST(FdIoWholeFile, ErrnoValuesMapToTheNamesGiven) {
    struct Case {
        int err;
        Error name;
    };
    const Case cases[] = {
        {ENOENT, Error::FileNotFound}, {ENOTDIR, Error::FileNotFound},
        {EACCES, Error::AccessDenied}, {EPERM, Error::AccessDenied},
        {EROFS, Error::AccessDenied},  {EISDIR, Error::IsDir},
        {EMFILE, Error::ReadFailed},   {EIO, Error::ReadFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        EXPECT_EQ(fd_io::fileError(c.err, fd_io::kFileErrors), c.name);
    }
    EXPECT_EQ(fd_io::fileError(ENFILE, kDistinct), Error::SystemResources);
    EXPECT_EQ(fd_io::fileError(ENOMEM, kDistinct), Error::SystemResources);
    EXPECT_EQ(fd_io::fileError(EPERM, kDistinct), Error::Forbidden);
    EXPECT_EQ(fd_io::fileError(EIO, kDistinct), Error::Unexpected);
}

// ---------------------------------------------------------------------------------------------
// Regular files of a folder

TEST(FdIoListing, RegularFilesOnlyAtEitherDepth) {
    test_support::TempDir dir;
    const std::string root = dir.file("root");
    std::filesystem::create_directories(root + "/sub/deeper");
    std::filesystem::create_directories(root + "/empty");
    std::filesystem::create_directories(dir.file("outside"));
    writeFile(root + "/b.csv", "b");
    writeFile(root + "/a.txt", "a");
    writeFile(root + "/sub/c.md", "c");
    writeFile(root + "/sub/deeper/d.md", "d");
    writeFile(dir.file("outside/o.md"), "o");
    std::filesystem::create_symlink(root + "/b.csv", root + "/link.csv");
    std::filesystem::create_directory_symlink(dir.file("outside"), root + "/linkdir");
    ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0600), 0);

    struct Case {
        std::string dir;
        fd_io::Listing listing;
        std::vector<std::string> files; // sorted; the listing's own order is the file system's
    };
    const Case cases[] = {
        {root, fd_io::Listing::this_folder, {root + "/a.txt", root + "/b.csv"}},
        // No second '/' after a folder given with one.
        {root + "/", fd_io::Listing::this_folder, {root + "/a.txt", root + "/b.csv"}},
        {root + "/",
         fd_io::Listing::recursive,
         {root + "/a.txt", root + "/b.csv", root + "/sub/c.md", root + "/sub/deeper/d.md"}},
        {root + "/sub", fd_io::Listing::recursive, {root + "/sub/c.md", root + "/sub/deeper/d.md"}},
        {root + "/empty", fd_io::Listing::recursive, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dir);
        // What the list held before stays in front.
        std::vector<std::string> paths = {"earlier"};
        fd_io::listRegularFiles(c.dir, paths, c.listing);
        ASSERT_FALSE(paths.empty());
        EXPECT_EQ(paths.front(), "earlier");
        paths.erase(paths.begin());
        std::sort(paths.begin(), paths.end());
        EXPECT_EQ(paths, c.files);
    }
}

TEST(FdIoListing, AFolderThatCannotBeListedRaisesItsFileError) {
    test_support::TempDir dir;
    writeFile(dir.file("plain"), "x");
    for (const auto listing : {fd_io::Listing::this_folder, fd_io::Listing::recursive}) {
        std::vector<std::string> paths = {"earlier"};
        EXPECT_EQ(errorOf([&] { fd_io::listRegularFiles(dir.file("missing"), paths, listing); }),
                  Error::FileNotFound);
        EXPECT_EQ(errorOf([&] { fd_io::listRegularFiles(dir.file("plain"), paths, listing); }),
                  Error::FileNotFound);
        EXPECT_EQ(errorOf([&] { fd_io::listRegularFiles("", paths, listing); }),
                  Error::FileNotFound);
        EXPECT_EQ(paths, std::vector<std::string>{"earlier"});
    }
    // A folder below the one listed that cannot be opened fails the whole walk; opened, its
    // file is listed.
    const std::string root = dir.file("root");
    std::filesystem::create_directories(root + "/locked");
    writeFile(root + "/locked/hidden.md", "h");
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
    ASSERT_EQ(::chmod((root + "/locked").c_str(), 0), 0);
    const auto walk = [&] {
        return asUnprivilegedUser([&] {
            std::vector<std::string> paths;
            std::string error = "no error";
            try {
                fd_io::listRegularFiles(root, paths, fd_io::Listing::recursive);
            } catch (const Failure& failure) {
                error = errorName(failure.code());
            }
            return error + ", " + std::to_string(paths.size()) + " listed";
        });
    };
    EXPECT_EQ(walk(), "AccessDenied, 0 listed");
    ASSERT_EQ(::chmod((root + "/locked").c_str(), 0755), 0);
    EXPECT_EQ(walk(), "no error, 1 listed");
    ::chmod((root + "/locked").c_str(), 0700);
}

// ---------------------------------------------------------------------------------------------
// Folders as the kernel resolves them

TEST(FdIoFolders, TheFolderPartOfAPath) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"x.db", "."},     {"/x.db", "/"}, {"a/b/x.db", "a/b"},
        {"/a/x.db", "/a"}, {"a/", "a"},    {"../x.db", ".."},
    };
    for (const auto& [path, folder] : cases) {
        EXPECT_EQ(fd_io::folderOf(path), folder) << path;
    }
}

TEST(FdIoFolders, ResolvedAsTheKernelWalksThem) {
    test_support::TempDir dir;
    const std::string root = std::filesystem::canonical(dir.path()).string();
    std::filesystem::create_directories(root + "/real/sub");
    std::filesystem::create_directory_symlink(root + "/real", root + "/link");
    writeFile(root + "/plain", "x");
    struct Case {
        std::string path;
        std::string resolved; // empty: fails with `error`
        Error error = Error::NotFound;
    };
    const Case cases[] = {
        {root + "/real", root + "/real"},
        {root + "/real/sub/../.", root + "/real"},
        // ".." after a link leaves the link's target, not the folder the link sits in.
        {root + "/link/sub/../..", root},
        {root + "/link", root + "/real"},
        // Folded as text these would name existing folders.
        {root + "/missing/..", ""},
        {root + "/plain/..", ""},
        {root + "/plain", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        if (!c.resolved.empty()) {
            EXPECT_EQ(fd_io::resolveFolder(c.path, kDistinct), c.resolved);
            continue;
        }
        try {
            fd_io::resolveFolder(c.path, kDistinct, "as given");
            ADD_FAILURE() << "resolved";
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.code(), c.error);
            // The detail names the path as the caller gave it, then the system's words.
            EXPECT_TRUE(failure.detail().starts_with("as given: ")) << failure.detail();
        }
    }
    EXPECT_EQ(errorOf([&] { fd_io::resolveFolder(root + "/missing/.."); }), Error::FileNotFound);
}

// The part of a folder path up to its last "..": its length once resolved, or the failure. What
// comes after it is not looked at.
TEST(FdIoFolders, UpToTheLastDotDotMustExist) {
    test_support::TempDir dir;
    const std::string root = dir.path().string();
    std::filesystem::create_directories(root + "/real/sub");
    writeFile(root + "/plain", "x");
    struct Case {
        std::string dir;
        std::optional<std::size_t> length; // nothing: FileNotFound
    };
    const Case cases[] = {
        {"new/inner", 0},
        {root + "/missing/new", 0},
        {"..x/.../y..", 0},
        {root + "/real/../new/x", root.size() + 8},
        {root + "/real/sub/../../new", root.size() + 15},
        {root + "/real/..", root.size() + 8},
        {root + "/missing/../new", std::nullopt},
        {root + "/real/../missing/../new", std::nullopt},
        {root + "/plain/../new", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dir);
        if (c.length) {
            EXPECT_EQ(fd_io::resolveUpToLastDotDot(c.dir), *c.length);
        } else {
            EXPECT_EQ(errorOf([&] { fd_io::resolveUpToLastDotDot(c.dir); }), Error::FileNotFound);
        }
    }
}

TEST(FdIoFolders, AFolderThatCannotBeSearchedIsNotPassedThrough) {
    test_support::TempDir dir;
    const std::string root = dir.path().string();
    std::filesystem::create_directories(root + "/locked/sub");
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
    ASSERT_EQ(::chmod((root + "/locked").c_str(), 0), 0);
    // realpath alone would give the folder above "locked" for the first two.
    for (const std::string& path :
         {root + "/locked/..", root + "/locked/./..", root + "/locked/sub"}) {
        EXPECT_EQ(errorAsUnprivilegedUser([&] { fd_io::resolveFolder(path); }), "AccessDenied")
            << path;
    }
    EXPECT_EQ(errorAsUnprivilegedUser([&] { fd_io::resolveUpToLastDotDot(root + "/locked/../n"); }),
              "AccessDenied");
    // The folder itself only has to be there.
    EXPECT_EQ(errorAsUnprivilegedUser([&] { fd_io::resolveFolder(root + "/locked"); }), "");
    ::chmod((root + "/locked").c_str(), 0700);
}

} // namespace

namespace {

// Sends the AtomicFileWriters made while it lives down one road: a named temporary file (as on a
// file system without unnamed ones, or without /proc) or an unnamed one.
class TemporaryFileRoad {
  public:
    explicit TemporaryFileRoad(bool named)
        : previous_(fd_io::test_hooks::useNamedTemporaryFiles(named)) {}
    ~TemporaryFileRoad() { fd_io::test_hooks::useNamedTemporaryFiles(previous_); }
    TemporaryFileRoad(const TemporaryFileRoad&) = delete;
    TemporaryFileRoad& operator=(const TemporaryFileRoad&) = delete;

  private:
    bool previous_;
};

// Whether the file system of `dir` makes unnamed files (some, overlayfs before Linux 6.6 among
// them, do not: the writers then take the named road on their own).
bool unnamedFilesSupported(const std::filesystem::path& dir) {
    const fd_io::UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    return fd.valid();
}

// The names in `dir`, sorted.
std::vector<std::string> namesIn(const std::filesystem::path& dir) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        found.push_back(entry.path().filename().string());
    }
    std::sort(found.begin(), found.end());
    return found;
}

} // namespace

TEST(FdIoAtomicWrite, ReplacesWholeOrLeavesTheOldFile) {
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "named temporary file" : "unnamed temporary file");
        const TemporaryFileRoad road(named);
        test_support::TempDir dir;
        const std::string out = dir.file("out.json");

        fd_io::writeFileAtomically(out, "first");
        EXPECT_EQ(fd_io::readWholeFile(out), "first");
        // A new file gets the usual mode, not the private one of the temporary file.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        struct stat st {};
        ASSERT_EQ(::stat(out.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

        ASSERT_EQ(::chmod(out.c_str(), 0640), 0);
        fd_io::writeFileAtomically(out, pattern(200000));
        EXPECT_EQ(fd_io::readWholeFile(out), pattern(200000));
        ASSERT_EQ(::stat(out.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640U);
        fd_io::writeFileAtomically(out, "");
        EXPECT_EQ(fd_io::readWholeFile(out), "");
        EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"out.json"});

        // A file that appears at the target while the writer works is replaced all the same.
        {
            fd_io::AtomicFileWriter file(dir.file("late.json"));
            file.write("mine");
            writeFile(dir.file("late.json"), "theirs");
            file.commit();
        }
        EXPECT_EQ(fd_io::readWholeFile(dir.file("late.json")), "mine");
        std::filesystem::remove(dir.file("late.json"));

        std::filesystem::create_directory(dir.file("sub"));
        EXPECT_EQ(errorOf([&] { fd_io::writeFileAtomically(dir.file("sub"), "x"); }), Error::IsDir);
        EXPECT_EQ(errorOf([&] { fd_io::writeFileAtomically(dir.file("none/out"), "x"); }),
                  Error::FileNotFound);
        EXPECT_EQ(errorOf([&] { fd_io::writeFileAtomically(out + "/below", "x"); }),
                  Error::FileNotFound);
        // A device is written in place, and one that is full says so.
        EXPECT_EQ(errorOf([&] { fd_io::writeFileAtomically("/dev/full", "x"); }),
                  Error::NoSpaceLeft);
        // Nothing of a failed write stays behind.
        EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"out.json", "sub"}));
        EXPECT_EQ(fd_io::readWholeFile(out), "");
    }
}

TEST(FdIoAtomicWrite, EveryNameTheFolderTakesCanBeWritten) {
    std::string two_byte_chars;
    std::string three_byte_chars;
    for (int i = 0; i < 127; ++i) {
        two_byte_chars += "\xC3\xA9"; // é
    }
    for (int i = 0; i < 85; ++i) {
        three_byte_chars += "\xE2\x82\xAC"; // €
    }
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "named temporary file" : "unnamed temporary file");
        const TemporaryFileRoad road(named);
        test_support::TempDir dir;
        // The longest name is 255 bytes here (tmpfs, ext4): its temporary file's name is cut
        // short, and never inside a character. Each is written twice, the second time over the
        // first, which an unnamed file reaches through a temporary name too.
        for (const std::string& name : {std::string(255, 'a'), "x" + two_byte_chars,
                                        three_byte_chars, std::string("short")}) {
            SCOPED_TRACE(name.size());
            const std::string path = dir.file(name);
            for (const std::string_view bytes : {"first", "second"}) {
                const std::vector<std::string> before = namesIn(dir.path());
                fd_io::AtomicFileWriter file(path);
                file.write(bytes);
                const std::vector<std::string> during = namesIn(dir.path());
                if (named) {
                    ASSERT_EQ(during.size(), before.size() + 1);
                    const std::string temp =
                        *std::find_if(during.begin(), during.end(),
                                      [&](const std::string& n) { return n != name; });
                    EXPECT_LE(temp.size(), 255U);
                    EXPECT_NE(temp.find(".tmp-"), std::string::npos) << temp;
                    EXPECT_TRUE(json_writer::isWellFormedUtf8(temp)) << temp;
                    EXPECT_EQ(name.substr(0, temp.find(".tmp-")),
                              temp.substr(0, temp.find(".tmp-")));
                } else if (unnamedFilesSupported(dir.path())) {
                    EXPECT_EQ(during, before);
                }
                file.commit();
                EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{name});
                EXPECT_EQ(fd_io::readWholeFile(path), bytes);
            }
            std::filesystem::remove(path);
        }
        // A name longer than the folder takes is refused before anything is made, not at the
        // end.
        EXPECT_EQ(errorOf([&] { fd_io::AtomicFileWriter file(dir.file(std::string(256, 'b'))); }),
                  Error::WriteFailed);
        EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{});
    }
}

// What a handler of a terminating signal calls: the named temporary file of a write in progress
// goes, and the write can no longer complete. An unnamed one has nothing to remove and goes with
// the process anyway.
TEST(FdIoAtomicWrite, PendingTemporaryFilesCanBeRemovedOnTheWayOut) {
    {
        const TemporaryFileRoad road(/*named=*/true);
        test_support::TempDir dir;
        writeFile(dir.file("out.json"), "old");
        fd_io::AtomicFileWriter file(dir.file("out.json"));
        file.write("new");
        EXPECT_EQ(namesIn(dir.path()).size(), 2U);
        fd_io::removePendingTemporaryFiles();
        EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"out.json"});
        EXPECT_EQ(errorOf([&] { file.commit(); }), Error::FileNotFound);
        EXPECT_EQ(fd_io::readWholeFile(dir.file("out.json")), "old");
    }
    const TemporaryFileRoad road(/*named=*/false);
    test_support::TempDir dir;
    fd_io::AtomicFileWriter file(dir.file("out.json"));
    file.write("new");
    fd_io::removePendingTemporaryFiles();
    file.commit();
    EXPECT_EQ(fd_io::readWholeFile(dir.file("out.json")), "new");
}

// SIGKILL gives no handler a chance: a writer killed at any point before its commit must leave the
// folder as it found it, the old file whole and no temporary file beside it.
TEST(FdIoAtomicWrite, AWriterKilledBeforeItsCommitLeavesNothing) {
    const struct {
        const char* label;
        bool target_exists;
        bool flushed; // killed after finishWriting rather than in the middle of the writes
    } cases[] = {
        {"over an old file, while writing", true, false},
        {"over an old file, flushed", true, true},
        {"a new file, while writing", false, false},
        {"a new file, flushed", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        test_support::TempDir dir;
        if (!unnamedFilesSupported(dir.path())) {
            GTEST_SKIP() << "the file system of " << dir.path() << " makes no unnamed files";
        }
        const std::string out = dir.file("out.json");
        if (c.target_exists) {
            writeFile(out, "old");
        }
        Pipe ready;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ready.read.reset();
            try {
                fd_io::AtomicFileWriter file(out);
                file.write(pattern(1 << 20));
                if (c.flushed) {
                    file.finishWriting();
                }
                static_cast<void>(fd_io::writeAll(ready.write.get(), "r"));
                for (;;) {
                    ::pause();
                }
            } catch (...) {
                ::_exit(2);
            }
        }
        ready.write.reset();
        char byte = 0;
        EXPECT_EQ(fd_io::readFull(ready.read.get(), &byte, 1).bytes, 1U);
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        EXPECT_EQ(namesIn(dir.path()), c.target_exists ? std::vector<std::string>{"out.json"}
                                                       : std::vector<std::string>{});
        if (c.target_exists) {
            EXPECT_EQ(fd_io::readWholeFile(out), "old");
        }
    }
}

} // namespace fd_io_test
