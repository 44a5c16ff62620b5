// The process's peak resident memory, for benchmarks that report it beside their times, and
// child programs run to their end (their wall time and, through GNU time, their own high-water
// mark).
#pragma once

#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace bench_memory {

// Starts a new peak: the kernel forgets the high-water mark so far.
inline void resetPeakMemory() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

// The high-water mark of resident memory since the last reset, in MiB.
inline double peakMemoryMb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stod(line.substr(6)) / 1024.0;
        }
    }
    return 0.0;
}

struct ChildRun {
    int exit_status = -1;
    double seconds = 0;
    // The child's own peak resident memory, in MiB.
    double peak_mb = 0;
};

// Runs argv[0] (a path) with this process's environment, its standard input and output on
// /dev/null, and waits for it: its exit status and wall time (peak_mb stays 0). Raises
// std::runtime_error when it cannot be started.
inline ChildRun runProgram(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        throw std::runtime_error("cannot start " + argv[0]);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    ChildRun run;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

// runProgram with the child's own peak memory. The child is started by GNU time, which reports
// it: a child spawned straight from this process would count this process's memory as its own,
// since Linux carries the high-water mark of the memory image a process replaces over into the
// program it runs.
inline ChildRun runChild(const std::vector<std::string>& argv) {
    const std::string report =
        "/tmp/quellfin-bench-peak-" + std::to_string(static_cast<long>(getpid()));
    std::vector<std::string> full = {"/usr/bin/time", "-f", "%M", "-o", report};
    full.insert(full.end(), argv.begin(), argv.end());
    ChildRun run = runProgram(full);
    std::ifstream in(report);
    std::string line;
    // GNU time writes a "Command exited with non-zero status" line first when the child fails.
    while (std::getline(in, line)) {
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
            run.peak_mb = std::stod(line) / 1024.0;
        }
    }
    std::remove(report.c_str());
    return run;
}

} // namespace bench_memory
