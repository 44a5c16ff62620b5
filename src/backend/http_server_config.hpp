// Start-up configuration of quellfin-backend: the environment variables, the command-line
// options that override them, the validation of every value and the listen-address grammar.
//
// Everything here runs once on the main thread before any other thread exists; the functions
// keep no state and are safe to call from tests in any order. Failures raise `Failure`.
#pragma once

#include "base/errors.hpp"
#include "base/fd_io.hpp"
#include "store/facet_sqlite.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http_server_config {

inline constexpr std::string_view kDefaultAddr = "127.0.0.1:8091";
inline constexpr std::string_view kDefaultDbPath = "data/quellfin.sqlite";
inline constexpr std::string_view kDefaultWorkspaceName = "default";
inline constexpr std::uint64_t kDefaultMaxBodyBytes = 1048576;
inline constexpr std::uint32_t kDefaultMaxConnections = 128;
inline constexpr std::uint32_t kDefaultBusyTimeoutMs = facet_sqlite::kDefaultBusyTimeoutMs;

// How graph adjacency bitmaps address entities. Only dense 32-bit ids are implemented.
enum class GraphBitmapMode : std::uint8_t { dense32 = 0, auto_ = 1, direct64 = 2 };

std::string_view text(GraphBitmapMode mode) noexcept;
std::string_view effectiveText(GraphBitmapMode mode) noexcept;

// The process environment as far as the backend reads it; each member is absent when the
// variable is unset (a variable set to the empty text is present).
struct EnvironmentValues {
    std::optional<std::string> backend_addr;    // QUELLFIN_BACKEND_ADDR
    std::optional<std::string> sqlite_path;     // QUELLFIN_SQLITE_PATH
    std::optional<std::string> static_dir;      // QUELLFIN_STATIC_DIR
    std::optional<std::string> workspace_name;  // QUELLFIN_WORKSPACE_NAME
    std::optional<std::string> pid_file;        // QUELLFIN_PID_FILE
    std::optional<std::string> max_body_bytes;  // QUELLFIN_BACKEND_MAX_BODY_BYTES
    std::optional<std::string> max_conns;       // QUELLFIN_BACKEND_MAX_CONNS
    std::optional<std::string> busy_timeout_ms; // QUELLFIN_BACKEND_SQLITE_BUSY_TIMEOUT_MS
    std::optional<std::string> api_token;       // QUELLFIN_API_TOKEN (never logged)

    static EnvironmentValues fromProcess();
};

struct StartupOptions {
    std::string addr_text{kDefaultAddr};
    std::string db_path{kDefaultDbPath};
    std::string static_dir;
    std::string workspace_name{kDefaultWorkspaceName};
    std::optional<std::string> pid_file;
    std::uint64_t max_body_bytes = kDefaultMaxBodyBytes;
    std::uint32_t max_connections = kDefaultMaxConnections;
    std::uint32_t sqlite_busy_timeout_ms = kDefaultBusyTimeoutMs;
    bool init_only = false;
    // Bearer token every route but "/health" demands; absent means no authentication, which is
    // only allowed while listening on a loopback address.
    std::optional<std::string> api_token;
    // "--help" or "-h" was given: the options after it are not read, and the caller prints the
    // usage instead of starting.
    bool help_requested = false;
};

// Environment first (the three numbers parsed before any option is looked at, so a malformed
// number there stops start-up even when an option would override it), then the options left to
// right. `args` excludes the program name. Raises InvalidArguments, InvalidCharacter, Overflow.
// Prints nothing: "--help"/"-h" end the reading with `help_requested` set.
StartupOptions resolveStartupOptions(const std::vector<std::string_view>& args,
                                     const EnvironmentValues& env);

// Base-10 numbers: optional "+", underscores between digits ignored. Raise InvalidCharacter or
// Overflow; the positive forms raise InvalidArguments for 0.
std::uint64_t parsePositiveUsize(std::string_view text);
std::uint32_t parsePositiveU32(std::string_view text);
std::uint16_t parsePort(std::string_view text);

struct ListenAddress {
    bool ipv6 = false;
    // IPv4 in the first four bytes, network order.
    std::array<std::uint8_t, 16> bytes{};
    std::uint16_t port = 0;

    // 127.0.0.0/8 or ::1: only processes on this machine can connect.
    bool isLoopback() const noexcept;
};

// Raises InvalidAddress, InvalidPort, InvalidCharacter or Overflow. Host names are not resolved.
ListenAddress parseListenAddress(std::string_view text);

std::optional<std::string_view> extractListenHost(std::string_view text);

// Text-only classification used in the listening log line.
bool isLoopbackListenText(std::string_view text);

// The error a failed start-up file operation (the database's directory, the pid file) is named
// by, from its errno: FileNotFound, AccessDenied, IsDir, NoSpaceLeft, else Unexpected.
Error startupFileError(int err) noexcept;

// The same names as a table for fd_io's functions, which never meet a full disk.
inline constexpr fd_io::FileErrors kStartupFileErrors{Error::FileNotFound, Error::AccessDenied,
                                                      Error::IsDir,        Error::Unexpected,
                                                      Error::Unexpected,   Error::Unexpected};

} // namespace http_server_config
