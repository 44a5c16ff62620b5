// quellfin-backend's entry: the start-up sequence (options, bootstrap, pid file, listener), its
// log lines and exit statuses, and the usage text.
//
// Runs on the main thread; `main` returns only for "--init-only" or on a failure, because the
// listener accepts forever.
#pragma once

#include "backend/http_server_config.hpp"

#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace http_server {

// Writes the usage text to standard error. Raises WriteFailed when it cannot be written.
void printUsage();

// The start-up options from the environment and `args` (without the program name). For
// "--help" prints the usage and raises InvalidArguments; otherwise raises the option reader's
// errors.
http_server_config::StartupOptions
readStartupOptions(const std::vector<std::string_view>& args,
                   const http_server_config::EnvironmentValues& env);

// A pid file as this process wrote it: the path it was given, the file that path reached and the
// bytes written.
struct PidFile {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    std::string content;
};

// Writes the process id and "\n" to `path` (created or truncated) and logs the "pid file: " line.
// Raises the file error's name.
PidFile writePidFile(std::string_view path);

// Removes the pid file `written` when the path still names that very file (itself, not through a
// link) and it still holds the bytes written: a file replaced or rewritten since, by another
// backend given the same path, stays. A removal the file system refuses is logged as a warning.
void removePidFile(const PidFile& written);

// The whole start-up; the process's exit status.
int main(int argc, char** argv);

} // namespace http_server
