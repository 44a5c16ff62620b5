// Files, temporary directories and child processes for the tests and benchmarks that run the real
// programs. Nothing here depends on the test framework, so the benchmarks link it too: failures
// come back as values (or std::runtime_error where nothing sensible can go on) for the caller to
// report in its own way.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace test_support {

// The whole file; "" when it cannot be opened.
std::string readFile(const std::string& path);

// Replaces the file with `bytes`, creating its parent directories first.
void writeFile(const std::string& path, std::string_view bytes);

// A fresh directory under the system temporary directory, removed with everything in it when
// the object goes away.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};

// This process's environment without the entries that start with one of `drop_prefixes`, followed
// by `extra` ("NAME=value" each).
std::vector<std::string> inheritedEnvironment(std::initializer_list<std::string_view> drop_prefixes,
                                              const std::vector<std::string>& extra = {});

// What a child process runs and where its standard streams go. Standard input is /dev/null.
struct ProcessSpec {
    // argv[0] is the program's path.
    std::vector<std::string> argv;
    // The child's whole environment, "NAME=value" each.
    std::vector<std::string> env;
    // The child's working directory; empty keeps ours.
    std::string cwd;
    // Truncated and written; empty sends the stream to /dev/null.
    std::string stdout_path;
    // Appended to, so a restarted program keeps its history; empty sends it to /dev/null.
    std::string stderr_path;
};

// A child process, started by the constructor and SIGKILLed (and reaped) by `kill()` or the
// destructor unless it has ended already. One thread at a time.
class Process {
  public:
    // Raises std::runtime_error when no process can be forked. A program that cannot be executed
    // ends at once with status 127.
    explicit Process(const ProcessSpec& spec);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    // False once the child has ended; its status is then kept.
    bool running();
    // Waits for the end: the exit code, or 128 + the signal number that ended it.
    int wait();
    // SIGKILL: no chance to flush, roll back or close anything.
    void kill();

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// True once the process `pid` runs no more: it is gone, or it is a zombie (an orphan whose reaper
// has yet to collect it).
bool processEnded(pid_t pid);

// How a program run to its end went: the exit status (as `Process::wait`) and both outputs.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the described process to its end with standard output and standard error captured; the
// output paths it names are not used.
Outcome run(ProcessSpec spec);

} // namespace test_support
