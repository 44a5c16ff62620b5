// quellfin-backend's entry: the start-up sequence (options, bootstrap, listener, pid file), its
// log lines and exit statuses, and the usage text.
//
// Runs on the main thread; `main` returns only for "--init-only" or on a failure, because the
// listener accepts forever.
#pragma once

#include "backend/http_server_config.hpp"

#include <string>
#include <string_view>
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

// Writes the process id and "\n" to `path` (created or truncated) and logs the "pid file: " line.
// Raises the file error's name. The entry calls it once the backend has its address ("--init-only":
// once the database is ready), so that a start which cannot listen leaves the file of the backend
// that does.
void writePidFile(std::string_view path);

// The whole start-up; the process's exit status.
int main(int argc, char** argv);

} // namespace http_server
