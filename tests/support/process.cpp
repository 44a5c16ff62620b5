/*
 * Runs other programs with fork and execve and hands back their exit status and output. The
 * function run() ties the parts together: it points the child's streams at files in a TempDir,
 * waits for the end, then reads the files back. A Process reaps its child once and keeps the
 * result in status_, which running(), wait() and kill() consult before they touch the pid.
 */
#include "support/process.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace test_support {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool processEnded(pid_t pid) {
    // A pid without a /proc entry reads as "", so no parenthesis is found and the process counts
    // as ended. In "12 (a) b) Z" the last ')' is at 8 and the state at 10.
    const std::string text = readFile("/proc/" + std::to_string(pid) + "/stat");
    // The state follows the command name, which is in parentheses and may hold any byte.
    const std::size_t close = text.rfind(')');
    return close == std::string::npos || text.size() < close + 3 || text[close + 2] == 'Z';
}

void writeFile(const std::string& path, std::string_view bytes) {
    const auto parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) {
        std::filesystem::create_directories(parent);
    }
    std::ofstream(path, std::ios::binary) << bytes;
}

TempDir::TempDir() {
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = std::filesystem::temp_directory_path() /
                         ("quellfin-test-" + std::to_string(rd()) + std::to_string(rd()));
        std::error_code ec;
        // create_directory returns false for a name that exists already, so the directory kept
        // here, and later removed, is one this object made.
        if (std::filesystem::create_directory(candidate, ec)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> inheritedEnvironment(std::initializer_list<std::string_view> drop_prefixes,
                                              const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        bool keep = true;
        for (const std::string_view prefix : drop_prefixes) {
            // The prefix is compared with the whole "NAME=value" entry: "FOO=" drops FOO alone,
            // while "FOO" would drop FOOBAR too.
            keep = keep && !entry.starts_with(prefix);
        }
        if (keep) {
            env.emplace_back(entry);
        }
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

namespace {

// The result points into `strings`, which must outlive it unchanged. The null at the end is how
// execve finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings) {
        out.push_back(s.data());
    }
    out.push_back(nullptr);
    return out;
}

// An exit with code 3 gives 3; an end by SIGKILL (9) gives 137.
int statusOf(int wait_status) {
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

} // namespace

Process::Process(const ProcessSpec& spec) {
    if (spec.argv.empty()) {
        throw std::runtime_error("no program to run");
    }
    // Everything the child needs is laid out before the fork: between fork and exec it may only
    // make system calls, since another thread may have held the allocator's lock.
    std::vector<std::string> argv_s = spec.argv;
    std::vector<std::string> env_s = spec.env;
    const std::vector<char*> argv = pointers(argv_s);
    const std::vector<char*> envp = pointers(env_s);
    const char* out_path = spec.stdout_path.empty() ? "/dev/null" : spec.stdout_path.c_str();
    const char* err_path = spec.stderr_path.empty() ? "/dev/null" : spec.stderr_path.c_str();
    const char* cwd = spec.cwd.empty() ? nullptr : spec.cwd.c_str();

    pid_ = ::fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        const int out = ::open(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(err_path, O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (null < 0 || out < 0 || err < 0 || ::dup2(null, 0) < 0 || ::dup2(out, 1) < 0 ||
            ::dup2(err, 2) < 0 || (cwd != nullptr && ::chdir(cwd) != 0)) {
            ::_exit(127);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
}

Process::~Process() {
    kill();
}

bool Process::running() {
    if (status_) {
        return false;
    }
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs. Once it returns the pid the
    // child is reaped and cannot be asked again, so the status is stored at once.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = statusOf(status);
        return false;
    }
    return true;
}

int Process::wait() {
    if (!status_) {
        int status = 0;
        pid_t got;
        while ((got = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
        }
        // A waitpid failure other than EINTR is recorded as -1, so later calls return without
        // waiting.
        status_ = got == pid_ ? statusOf(status) : -1;
    }
    return *status_;
}

void Process::kill() {
    // After reaping, the system may give the pid to another process, so no signal is sent once a
    // status is known.
    if (!status_) {
        ::kill(pid_, SIGKILL);
        wait();
    }
}

Outcome run(ProcessSpec spec) {
    // Declared first so that the directory outlives the child and both reads.
    const TempDir io;
    spec.stdout_path = io.file("stdout");
    spec.stderr_path = io.file("stderr");
    Outcome outcome;
    {
        Process process(spec);
        outcome.status = process.wait();
    }
    outcome.out = readFile(spec.stdout_path);
    outcome.err = readFile(spec.stderr_path);
    return outcome;
}

} // namespace test_support
