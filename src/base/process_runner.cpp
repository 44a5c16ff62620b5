#include "base/process_runner.hpp"

#include "base/errors.hpp"
#include "base/fd_io.hpp"
#include "base/growth_watch.hpp"
#include "base/utf8_cut.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace process_runner {
namespace {

struct Program {
    std::string_view name;
    std::string_view package;
};

constexpr std::array<Program, 5> kPackages{{
    {"ocrmypdf", "ocrmypdf"},
    {"pandoc", "pandoc"},
    {"pdftotext", "poppler-utils"},
    {"psql", "postgresql-client"},
    {"sh", "dash"},
}};

// The children `run` has running, by pid, once `stopChildrenWhenTerminated` has been called; 0 in
// a free slot. Read by the signal handler, so plain lock-free atomics and nothing else. A program
// with more children at once than slots leaves the others unlisted (the tool runs one at a time).
std::array<std::atomic<pid_t>, 16> running_children{};
std::atomic<bool> children_listed{false};
static_assert(std::atomic<pid_t>::is_always_lock_free);

// SIGQUIT is the terminal's Ctrl-\: a user stopping the tool with it expects no more left behind
// than with Ctrl-C.
constexpr std::array<int, 4> kTerminationSignals{SIGTERM, SIGHUP, SIGINT, SIGQUIT};

// Kills each listed child with its group and removes the temporary files of outputs not yet
// complete, then lets the signal end the process as it would have without this handler
// (SA_RESETHAND restored the default; the signal stays blocked until the handler returns, so the
// raise takes effect then). Only async-signal-safe calls.
void killChildrenAndEnd(int number) {
    for (const std::atomic<pid_t>& slot : running_children) {
        if (const pid_t pid = slot.load(std::memory_order_relaxed); pid > 0) {
            ::kill(-pid, SIGKILL);
        }
    }
    fd_io::removePendingTemporaryFiles();
    ::raise(number);
}

// Holds the termination signals back while a child is started and listed, so that none arrives
// between the two and leaves an unlisted child behind; does nothing when no child is listed.
class TerminationHeld {
  public:
    TerminationHeld() {
        if (!children_listed.load(std::memory_order_relaxed)) {
            return;
        }
        sigset_t set;
        sigemptyset(&set);
        for (const int number : kTerminationSignals) {
            sigaddset(&set, number);
        }
        held_ = ::pthread_sigmask(SIG_BLOCK, &set, &previous_) == 0;
    }
    ~TerminationHeld() { release(); }
    TerminationHeld(const TerminationHeld&) = delete;
    TerminationHeld& operator=(const TerminationHeld&) = delete;
    void release() noexcept {
        if (held_) {
            ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
            held_ = false;
        }
    }

  private:
    sigset_t previous_{};
    bool held_ = false;
};

// Owns the spawned child: unless it has been reaped, it is killed (with its process group when it
// leads one) and reaped on the way out, so a failure while draining (an over-long stream, memory
// exhausted, a caller gone) never leaves a zombie or a writer blocked on a pipe nobody reads.
// While it is unreaped its pid, and so its group's id, cannot be reused: the group kill reaches
// only what the child started.
class Child {
  public:
    Child(pid_t pid, bool leads_group) : pid_(pid), leads_group_(leads_group) {
        if (!children_listed.load(std::memory_order_relaxed)) {
            return;
        }
        for (std::atomic<pid_t>& slot : running_children) {
            pid_t free = 0;
            if (slot.compare_exchange_strong(free, pid_)) {
                slot_ = &slot;
                break;
            }
        }
    }
    ~Child() {
        if (pid_ > 0) {
            signal(SIGKILL);
            int status = 0;
            reap(status);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const noexcept { return pid_; }
    void signal(int number) const noexcept { ::kill(leads_group_ ? -pid_ : pid_, number); }

    // Waits for the child's end; false when waitpid fails for another reason than a signal.
    bool reap(int& status) {
        const pid_t got = fd_io::retryOnInterrupt([&] { return ::waitpid(pid_, &status, 0); });
        pid_ = -1;
        if (slot_ != nullptr) {
            slot_->store(0);
            slot_ = nullptr;
        }
        return got >= 0;
    }

  private:
    pid_t pid_;
    bool leads_group_;
    std::atomic<pid_t>* slot_ = nullptr;
};

// How long a child whose caller has gone gets to end on SIGINT before SIGKILL: psql uses it to
// ask its server to cancel the statement, which a killed psql would leave running.
constexpr int kHangUpGraceMs = 2000;

bool hungUp(const pollfd& watched) noexcept {
    return (watched.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

[[noreturn]] void endForHangUp(const Child& child, int pidfd, std::string_view program) {
    child.signal(SIGINT);
    if (pidfd >= 0) {
        pollfd ended{pidfd, POLLIN, 0};
        fd_io::retryOnInterrupt([&] { return ::poll(&ended, 1, kHangUpGraceMs); });
    }
    // The child's destructor kills what is left of its group and reaps it.
    raise(Error::ConnectionResetByPeer,
          "the caller hung up while " + std::string(program) + " ran");
}

struct SpawnActions {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attr{};
    bool actions_ready = false;
    bool attr_ready = false;
    ~SpawnActions() {
        if (actions_ready) {
            posix_spawn_file_actions_destroy(&actions);
        }
        if (attr_ready) {
            posix_spawnattr_destroy(&attr);
        }
    }
};

void pipeOrRaise(fd_io::UniqueFd& read_end, fd_io::UniqueFd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        raise(Error::SystemResources, "pipe2");
    }
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    // A larger pipe means fewer wake-ups when a converter prints megabytes; the kernel may refuse
    // the size (it is capped per user), and the default pipe then works the same, only slower.
    ::fcntl(fds[0], F_SETPIPE_SZ, 1 << 20);
}

// `err_fd` below 0 sends standard error to the null device. With `own_group` the child leads a new
// process group, so that it can be ended with whatever it starts.
pid_t spawn(std::span<const std::string> argv, int out_fd, int err_fd, bool own_group) {
    SpawnActions s;
    if (posix_spawn_file_actions_init(&s.actions) != 0) {
        raise(Error::SystemResources, "posix_spawn_file_actions_init");
    }
    s.actions_ready = true;
    if (posix_spawnattr_init(&s.attr) != 0) {
        raise(Error::SystemResources, "posix_spawnattr_init");
    }
    s.attr_ready = true;
    // Our descriptors are close-on-exec already; closing everything above the standard streams
    // also keeps out any that a library opened without that flag.
    int rc = posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) {
        rc = posix_spawn_file_actions_adddup2(&s.actions, out_fd, 1);
    }
    if (rc == 0) {
        rc = err_fd >= 0
                 ? posix_spawn_file_actions_adddup2(&s.actions, err_fd, 2)
                 : posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0);
    }
    if (rc == 0) {
        rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
    }
    // The backend ignores SIGPIPE and a server thread may block signals; neither must carry over,
    // or a converter writing into a closed pipe would spin on EPIPE instead of ending.
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    if (rc == 0) {
        rc = posix_spawnattr_setsigdefault(&s.attr, &all);
    }
    if (rc == 0) {
        rc = posix_spawnattr_setsigmask(&s.attr, &none);
    }
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (own_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        if (rc == 0) {
            rc = posix_spawnattr_setpgroup(&s.attr, 0);
        }
    }
    if (rc == 0) {
        rc = posix_spawnattr_setflags(&s.attr, flags);
    }
    if (rc != 0) {
        raise(Error::SystemResources, "posix_spawn setup");
    }
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    rc = posix_spawnp(&pid, args[0], &s.actions, &s.attr, args.data(), environ);
    if (rc == 0) {
        return pid;
    }
    const std::string& program = argv[0];
    switch (rc) {
    case ENOENT:
    case ENOTDIR: {
        std::string detail = program + " is not installed or not on the PATH";
        if (const std::string_view package = debianPackageOf(program); !package.empty()) {
            detail.append(" (Debian package ").append(package).append(")");
        }
        raise(Error::FileNotFound, detail);
    }
    case EACCES:
    case EPERM:
        raise(Error::AccessDenied, program);
    case ENOEXEC:
        // Found and allowed, but not something the kernel can start (no "#!" line, say).
        raise(Error::ExternalCommandFailed, program + " is not an executable program");
    default:
        raise(Error::SystemResources, program);
    }
}

// The last bytes of a child's standard error, on one line, for a log: cut at a character start
// so that a multi-byte character is never split.
std::string tailForLog(std::string_view err) {
    constexpr std::size_t kTail = 300;
    while (!err.empty() && (err.back() == '\n' || err.back() == '\r' || err.back() == ' ')) {
        err.remove_suffix(1);
    }
    const std::size_t start =
        utf8_cut::startAtOrAfter(err, err.size() > kTail ? err.size() - kTail : 0);
    std::string line(err.substr(start));
    for (char& c : line) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    return line;
}

} // namespace

std::string_view debianPackageOf(std::string_view program) noexcept {
    for (const Program& p : kPackages) {
        if (p.name == program) {
            return p.package;
        }
    }
    return {};
}

bool processSucceeded(int wait_status) noexcept {
    return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

Finished run(std::span<const std::string> argv, std::size_t limit, RunOptions options) {
    if (argv.empty() || argv[0].empty()) {
        raise(Error::InvalidArguments, "no program to run");
    }
    fd_io::UniqueFd out_read;
    fd_io::UniqueFd out_write;
    fd_io::UniqueFd err_read;
    fd_io::UniqueFd err_write;
    pipeOrRaise(out_read, out_write);
    if (!options.discard_stderr) {
        pipeOrRaise(err_read, err_write);
    }
    const int hang_up_fd = options.hang_up_fd;
    const bool watched = hang_up_fd >= 0;
    // A listed child leads a group of its own, so that what it starts (the command of a shell
    // template) is killed with it.
    const bool own_group = watched || children_listed.load(std::memory_order_relaxed);
    TerminationHeld held;
    Child child(
        spawn(argv, out_write.get(), options.discard_stderr ? -1 : err_write.get(), own_group),
        own_group);
    held.release();
    // Only the child may hold the write ends, or the reads below would never see the end.
    out_write.reset();
    err_write.reset();
    // Readable once the child has ended: the wait after its output closes, and the grace after a
    // hang-up, watch it beside the caller's socket. Without one (a kernel before 5.3) the wait
    // after the output is a plain one.
    fd_io::UniqueFd pidfd;
    if (watched) {
        pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));
    }

    Finished finished;
    struct Stream {
        fd_io::UniqueFd* fd;
        std::string* capture;
        const char* name;
    };
    std::array<Stream, 2> streams{{{&out_read, &finished.out, "standard output"},
                                   {&err_read, &finished.err, "standard error"}}};
    std::array<char, 4096> chunk{};
    while (out_read.valid() || err_read.valid()) {
        std::array<pollfd, 3> fds{};
        nfds_t count = 0;
        for (const Stream& s : streams) {
            if (s.fd->valid()) {
                fds[count++] = pollfd{s.fd->get(), POLLIN, 0};
            }
        }
        const nfds_t streams_polled = count;
        if (watched) {
            fds[count++] = pollfd{hang_up_fd, POLLRDHUP, 0};
        }
        if (fd_io::retryOnInterrupt([&] { return ::poll(fds.data(), count, -1); }) < 0) {
            raise(Error::SystemResources, "poll");
        }
        if (watched && hungUp(fds[streams_polled])) {
            endForHangUp(child, pidfd.get(), argv[0]);
        }
        for (nfds_t i = 0; i < streams_polled; ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            Stream& s = fds[i].fd == out_read.get() ? streams[0] : streams[1];
            // One byte past the cap is enough to know the stream is too long.
            const std::size_t room = limit - s.capture->size();
            const std::size_t want = room < chunk.size() ? room + 1 : chunk.size();
            const ssize_t n = fd_io::readSome(s.fd->get(), chunk.data(), want);
            if (n < 0) {
                raise(Error::ReadFailed, std::string(s.name) + " of " + argv[0]);
            }
            if (n == 0) {
                s.fd->reset();
                continue;
            }
            if (static_cast<std::size_t>(n) > room) {
                raise(Error::StreamTooLong, argv[0] + " wrote more than " + std::to_string(limit) +
                                                " bytes to " + s.name);
            }
            growth_watch::reserveFor(*s.capture, static_cast<std::size_t>(n));
            s.capture->append(chunk.data(), static_cast<std::size_t>(n));
        }
    }
    // A child may close its output and still run: the caller's socket is watched until it ends.
    if (pidfd.valid()) {
        std::array<pollfd, 2> fds{{{pidfd.get(), POLLIN, 0}, {hang_up_fd, POLLRDHUP, 0}}};
        if (fd_io::retryOnInterrupt([&] { return ::poll(fds.data(), fds.size(), -1); }) < 0) {
            raise(Error::SystemResources, "poll");
        }
        if (fds[0].revents == 0 && hungUp(fds[1])) {
            endForHangUp(child, pidfd.get(), argv[0]);
        }
    }
    if (!child.reap(finished.wait_status)) {
        raise(Error::SystemResources, "waitpid");
    }
    return finished;
}

void stopChildrenWhenTerminated() {
    children_listed.store(true);
    struct sigaction action {};
    action.sa_handler = killChildrenAndEnd;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (const int number : kTerminationSignals) {
        // A signal the caller's parent set to be ignored (nohup's SIGHUP) stays ignored.
        struct sigaction previous {};
        if (::sigaction(number, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) {
            continue;
        }
        ::sigaction(number, &action, nullptr);
    }
}

std::string runProcess(std::span<const std::string> argv, std::size_t limit) {
    Finished finished = run(argv, limit);
    if (processSucceeded(finished.wait_status)) {
        return std::move(finished.out);
    }
    std::string detail = argv[0];
    if (WIFSIGNALED(finished.wait_status)) {
        detail += " was ended by signal " + std::to_string(WTERMSIG(finished.wait_status));
    } else {
        detail += " exited with status " + std::to_string(WEXITSTATUS(finished.wait_status));
    }
    if (std::string tail = tailForLog(finished.err); !tail.empty()) {
        detail += ": " + tail;
    }
    raise(Error::ExternalCommandFailed, detail);
}

} // namespace process_runner
