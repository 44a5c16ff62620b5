/*
 * Turns environment strings and command-line arguments into one StartupOptions, and a
 * listen-address text into address bytes and a port. EnvironmentValues::fromProcess takes a
 * snapshot of the variables. resolveStartupOptions lays it over the built-in defaults and then
 * lays the arguments over that, using one option table and `apply`. Every number goes through
 * parseUnsigned, whose limit is the width of the target type. The address stays plain text in the
 * options; parseListenAddress checks it strictly in a separate step, while extractListenHost
 * merely cuts the host out without checking it.
 */
#include "backend/http_server_config.hpp"

#include "base/decimal.hpp"
#include "base/errors.hpp"

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <limits>

namespace http_server_config {
namespace {

// Copies the value, because the buffer getenv points to may change with a later change of the
// environment.
std::optional<std::string> envValue(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

// Whether a client can present `token` at all: header values reach the bearer check without
// the blanks at their ends, and a head holding a control byte is refused before it gets there.
bool tokenFitsAHeader(std::string_view token) {
    // `token` must not be empty, since front() and back() have no defined result then;
    // resolveStartupOptions refuses the empty token first.
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    if (blank(token.front()) || blank(token.back())) {
        return false;
    }
    for (char c : token) {
        // Where char is signed, bytes from 0x80 up would be negative and fall below 0x20; the cast
        // lets them pass. A tab inside the token passes too.
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7f) {
            return false;
        }
    }
    return true;
}

// An unsigned decimal number no larger than `max`. A sign is read so that "-0" is zero while
// "-1" overflows the unsigned range instead of being an invalid character.
std::uint64_t parseUnsigned(std::string_view text, std::uint64_t max) {
    // The last argument is the largest magnitude allowed after a minus sign: 0 admits "-0" and
    // nothing below it.
    const auto parsed = decimal::parseSigned(text, max, 0);
    decimal::raiseOnProblem(parsed.problem);
    return parsed.magnitude;
}

// Names the StartupOptions field to set, not the option's spelling, so that "--db" and
// "--quellfin-db" share one case in `apply`.
enum class Valued { addr, db, static_dir, workspace_name, pid_file, max_body, max_conns, busy };

struct ValuedOption {
    std::string_view name;
    Valued which;
};

// Only options that take a value belong here; "--init-only" and "--help" are compared separately.
// The array size must equal the number of rows: a spare entry would have an empty name, which an
// empty argument would match.
constexpr std::array<ValuedOption, 9> kValuedOptions{{
    {"--addr", Valued::addr},
    {"--db", Valued::db},
    {"--quellfin-db", Valued::db},
    {"--static-dir", Valued::static_dir},
    {"--workspace-name", Valued::workspace_name},
    {"--pid-file", Valued::pid_file},
    {"--max-body-bytes", Valued::max_body},
    {"--max-conns", Valued::max_conns},
    {"--sqlite-busy-timeout-ms", Valued::busy},
}};

// Overwrites whatever the environment or an earlier argument set, so the rightmost option wins.
// Text values are copied as they are, even when empty: "--pid-file=" leaves pid_file present but
// empty.
void apply(StartupOptions& out, Valued which, std::string_view value) {
    switch (which) {
    case Valued::addr:
        out.addr_text.assign(value);
        break;
    case Valued::db:
        out.db_path.assign(value);
        break;
    case Valued::static_dir:
        out.static_dir.assign(value);
        break;
    case Valued::workspace_name:
        out.workspace_name.assign(value);
        break;
    case Valued::pid_file:
        out.pid_file = std::string(value);
        break;
    case Valued::max_body:
        out.max_body_bytes = parsePositiveUsize(value);
        break;
    case Valued::max_conns:
        out.max_connections = parsePositiveU32(value);
        break;
    case Valued::busy:
        out.sqlite_busy_timeout_ms = parsePositiveU32(value);
        break;
    }
}

// The first three parts end at a dot and the fourth takes all that is left, so for "1.2.3.4.5" the
// last piece is "4.5" and its dot fails the digit check.
std::optional<std::array<std::uint8_t, 4>> parseStrictIpv4(std::string_view text) {
    std::array<std::uint8_t, 4> out{};
    for (int part = 0; part < 4; ++part) {
        const auto dot = text.find('.');
        const std::string_view piece = part < 3 ? text.substr(0, dot) : text;
        if (part < 3 && dot == std::string_view::npos) {
            return std::nullopt;
        }
        // A leading zero is refused because some parsers read "010" as octal 8; "0" alone passes.
        // Three digits at most keep `value` at 999 or less, so it cannot overflow before the check
        // against 255.
        if (piece.empty() || piece.size() > 3 || (piece.size() > 1 && piece.front() == '0')) {
            return std::nullopt;
        }
        unsigned value = 0;
        for (char c : piece) {
            if (c < '0' || c > '9') {
                return std::nullopt;
            }
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value > 255) {
            return std::nullopt;
        }
        out[static_cast<std::size_t>(part)] = static_cast<std::uint8_t>(value);
        if (part < 3) {
            text.remove_prefix(dot + 1);
        }
    }
    return out;
}

ListenAddress ipv4Address(std::string_view host) {
    const auto octets = parseStrictIpv4(host);
    if (!octets) {
        raise(Error::InvalidAddress);
    }
    ListenAddress addr;
    std::copy(octets->begin(), octets->end(), addr.bytes.begin());
    return addr;
}

std::uint16_t portOrInvalidPort(std::string_view text) {
    try {
        return parsePort(text);
    } catch (const Failure&) {
        raise(Error::InvalidPort);
    }
}

} // namespace

std::string_view text(GraphBitmapMode mode) noexcept {
    switch (mode) {
    case GraphBitmapMode::dense32:
        return "dense32";
    case GraphBitmapMode::auto_:
        return "auto";
    case GraphBitmapMode::direct64:
        return "direct64";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return "dense32";
}

// What is really used for a requested mode: auto_ comes out as "dense32", and direct64 is reported
// as unsupported instead of being silently replaced.
std::string_view effectiveText(GraphBitmapMode mode) noexcept {
    return mode == GraphBitmapMode::direct64 ? "unsupported" : "dense32";
}

EnvironmentValues EnvironmentValues::fromProcess() {
    EnvironmentValues env;
    env.backend_addr = envValue("QUELLFIN_BACKEND_ADDR");
    env.sqlite_path = envValue("QUELLFIN_SQLITE_PATH");
    env.static_dir = envValue("QUELLFIN_STATIC_DIR");
    env.workspace_name = envValue("QUELLFIN_WORKSPACE_NAME");
    env.pid_file = envValue("QUELLFIN_PID_FILE");
    env.max_body_bytes = envValue("QUELLFIN_BACKEND_MAX_BODY_BYTES");
    env.max_conns = envValue("QUELLFIN_BACKEND_MAX_CONNS");
    env.busy_timeout_ms = envValue("QUELLFIN_BACKEND_SQLITE_BUSY_TIMEOUT_MS");
    env.api_token = envValue("QUELLFIN_API_TOKEN");
    return env;
}

std::uint64_t parsePositiveUsize(std::string_view text) {
    const std::uint64_t value = parseUnsigned(text, std::numeric_limits<std::uint64_t>::max());
    if (value == 0) {
        raise(Error::InvalidArguments);
    }
    return value;
}

// The limit is applied before the cast, so "4294967296" raises Overflow and is not cut down to 0.
std::uint32_t parsePositiveU32(std::string_view text) {
    const std::uint64_t value = parseUnsigned(text, std::numeric_limits<std::uint32_t>::max());
    if (value == 0) {
        raise(Error::InvalidArguments);
    }
    return static_cast<std::uint32_t>(value);
}

// Unlike the positive forms this accepts 0; "65535" is the largest port and "65536" raises
// Overflow.
std::uint16_t parsePort(std::string_view text) {
    return static_cast<std::uint16_t>(
        parseUnsigned(text, std::numeric_limits<std::uint16_t>::max()));
}

StartupOptions resolveStartupOptions(const std::vector<std::string_view>& args,
                                     const EnvironmentValues& env) {
    StartupOptions out;
    if (env.max_body_bytes) {
        out.max_body_bytes = parsePositiveUsize(*env.max_body_bytes);
    }
    if (env.max_conns) {
        out.max_connections = parsePositiveU32(*env.max_conns);
    }
    if (env.busy_timeout_ms) {
        out.sqlite_busy_timeout_ms = parsePositiveU32(*env.busy_timeout_ms);
    }
    if (env.backend_addr) {
        out.addr_text = *env.backend_addr;
    }
    if (env.sqlite_path) {
        out.db_path = *env.sqlite_path;
    }
    if (env.static_dir) {
        out.static_dir = *env.static_dir;
    }
    if (env.workspace_name) {
        out.workspace_name = *env.workspace_name;
    }
    if (env.pid_file) {
        out.pid_file = *env.pid_file;
    }
    // The environment is the token's only source: no row of kValuedOptions sets it. The check for
    // emptiness must stay ahead of tokenFitsAHeader, which reads the first and last character.
    if (env.api_token) {
        // An empty token would make "Bearer " a valid credential; refuse it rather than run
        // with authentication that protects nothing.
        if (env.api_token->empty()) {
            raise(Error::InvalidArguments, "QUELLFIN_API_TOKEN is set but empty");
        }
        // Such a token would lock every client out; a stray newline from a file is the usual
        // cause. The message names the variable only: the token is never printed.
        if (!tokenFitsAHeader(*env.api_token)) {
            raise(Error::InvalidArguments,
                  "QUELLFIN_API_TOKEN begins or ends with a blank or holds a control byte, which "
                  "no Authorization header can carry");
        }
        out.api_token = *env.api_token;
    }

    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        bool matched = false;
        for (const auto& option : kValuedOptions) {
            if (arg == option.name) {
                if (i + 1 >= args.size()) {
                    raise(Error::InvalidArguments);
                }
                // The next argument is taken as the value whatever it looks like: "--db
                // --init-only" sets the path to "--init-only" and does not set the flag.
                apply(out, option.which, args[++i]);
                matched = true;
                break;
            }
        }
        if (matched) {
            continue;
        }
        // The "--name=value" form. The size test comes first so that indexing the character after
        // the name stays in bounds, and requiring '=' there keeps "--dbx=1" from matching "--db".
        // Only that '=' splits: "--db=a=b" gives "a=b".
        for (const auto& option : kValuedOptions) {
            if (arg.size() > option.name.size() &&
                arg.substr(0, option.name.size()) == option.name &&
                arg[option.name.size()] == '=') {
                apply(out, option.which, arg.substr(option.name.size() + 1));
                matched = true;
                break;
            }
        }
        if (matched) {
            continue;
        }
        if (arg == "--init-only") {
            out.init_only = true;
            continue;
        }
        // Arguments to the left have been checked by now, so "--bogus --help" still raises, while
        // "--help --bogus" returns with the flag set.
        if (arg == "--help" || arg == "-h") {
            out.help_requested = true;
            return out;
        }
        // Also reached by an empty argument and by a flag given a value, such as "--init-only=1".
        raise(Error::InvalidArguments);
    }
    return out;
}

bool ListenAddress::isLoopback() const noexcept {
    if (!ipv6) {
        return bytes[0] == 127;
    }
    for (std::size_t i = 0; i < 15; ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return bytes[15] == 1;
}

// The first character picks the form: ":8091" is a port on all IPv4 interfaces, "[::1]:8091" is
// IPv6, and the rest is IPv4 with an optional port. Without a port, addr.port stays 0.
ListenAddress parseListenAddress(std::string_view text) {
    if (text.empty()) {
        raise(Error::InvalidAddress);
    }
    if (text.front() == ':') {
        // "::1" and friends are IPv6 literals without their brackets, not a port. Any other text
        // after the colon is a port and fails as one.
        if (text.starts_with("::")) {
            raise(Error::InvalidAddress);
        }
        ListenAddress addr; // 0.0.0.0
        addr.port = parsePort(text.substr(1));
        return addr;
    }
    if (text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos) {
            raise(Error::InvalidAddress);
        }
        // A copy, because inet_pton needs a terminating NUL that a piece of `text` does not have.
        // It fills all 16 bytes in network order.
        const std::string host(text.substr(1, close - 1));
        ListenAddress addr;
        addr.ipv6 = true;
        // inet_pton refuses a zone suffix ("%eth0"), which is what we want.
        if (inet_pton(AF_INET6, host.c_str(), addr.bytes.data()) != 1) {
            raise(Error::InvalidAddress);
        }
        const std::string_view rest = text.substr(close + 1);
        if (rest.empty()) {
            return addr;
        }
        if (rest.front() != ':') {
            raise(Error::InvalidAddress);
        }
        addr.port = portOrInvalidPort(rest.substr(1));
        return addr;
    }
    // An unbracketed IPv6 literal ends up here as well: "fe80::1" is cut to "fe80", which is not
    // four octets, so it raises InvalidAddress. The host is checked before the port, so its error
    // is the one raised when both are bad.
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) {
        return ipv4Address(text);
    }
    ListenAddress addr = ipv4Address(text.substr(0, colon));
    addr.port = portOrInvalidPort(text.substr(colon + 1));
    return addr;
}

std::optional<std::string_view> extractListenHost(std::string_view text) {
    if (text.empty() || text.front() == ':') {
        return std::nullopt;
    }
    if (text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        return text.substr(1, close - 1);
    }
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    return text.substr(0, colon);
}

bool isLoopbackListenText(std::string_view text) {
    const auto host = extractListenHost(text);
    return host && (*host == "127.0.0.1" || *host == "::1" || *host == "0:0:0:0:0:0:0:1");
}

Error startupFileError(int err) noexcept {
    return err == ENOSPC ? Error::NoSpaceLeft : fd_io::fileError(err, kStartupFileErrors);
}

} // namespace http_server_config
