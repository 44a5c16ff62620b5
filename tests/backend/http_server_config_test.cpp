/*
 * Exercises the startup settings of the HTTP server: option and environment resolution first, then
 * number texts, listen addresses and the graph bitmap mode names. Most tests walk a table of rows,
 * run the parser under errorOf and compare the result with an optional error, where nullopt means
 * the call must succeed. Rows that expect success go on to compare the parsed values. Some tests
 * also capture standard error, because resolving options must report through errors and flags and
 * print nothing itself.
 */
#include "backend/http_server_config.hpp"
#include "base/errors.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

namespace http_server_config_test {
namespace cfg = http_server_config;

namespace {

using test_support::errorOf;

// Leaving out env stands for a process with none of the variables set. The arguments are views,
// which is fine here because the tests pass string literals that outlive the call.
cfg::StartupOptions resolve(std::vector<std::string_view> args, cfg::EnvironmentValues env = {}) {
    return cfg::resolveStartupOptions(args, env);
}

TEST(StartupOptions, DefaultsWithoutEnvironmentOrArguments) {
    const auto o = resolve({});
    EXPECT_EQ(o.addr_text, "127.0.0.1:8091");
    EXPECT_EQ(o.db_path, "data/quellfin.sqlite");
    EXPECT_EQ(o.static_dir, "");
    EXPECT_EQ(o.workspace_name, "default");
    // An unset pid file or token is nullopt, which differs from one set to an empty string; the
    // next test shows an empty pid file being kept.
    EXPECT_FALSE(o.pid_file.has_value());
    EXPECT_EQ(o.max_body_bytes, 1048576u);
    EXPECT_EQ(o.max_connections, 128u);
    EXPECT_EQ(o.sqlite_busy_timeout_ms, 1000u);
    EXPECT_FALSE(o.init_only);
    EXPECT_FALSE(o.api_token.has_value());
}

// The database path is given twice under two spellings, so "b.sqlite" beats both "a.sqlite" and
// the environment's "env.sqlite". Likewise "1_000" replaces the environment's 7 and is read as
// 1000, and "+5" is read as 5. Values may follow an equals sign or stand as the next argument, and
// "--static-dir=" is a valid empty value.
TEST(StartupOptions, OptionsOverrideEnvironmentAndLastOneWins) {
    cfg::EnvironmentValues env;
    env.backend_addr = "127.0.0.1:1";
    env.sqlite_path = "env.sqlite";
    env.max_conns = "7";
    env.pid_file = "";
    env.api_token = "t0k";
    const auto o =
        resolve({"--db", "a.sqlite", "--quellfin-db=b.sqlite", "--max-conns=1_000",
                 "--max-body-bytes", "+5", "--init-only", "--static-dir=", "--addr", "[::1]:9"},
                env);
    EXPECT_EQ(o.db_path, "b.sqlite");
    EXPECT_EQ(o.max_connections, 1000u);
    EXPECT_EQ(o.max_body_bytes, 5u);
    EXPECT_TRUE(o.init_only);
    EXPECT_EQ(o.static_dir, "");
    EXPECT_EQ(o.addr_text, "[::1]:9");
    EXPECT_EQ(o.pid_file, std::optional<std::string>(""));
    EXPECT_EQ(o.api_token, std::optional<std::string>("t0k"));
}

// One failing start. In the two environment fields nullopt leaves the variable unset, while an
// empty string sets it to nothing, and the second is an error for both the connection count and
// the token.
struct ErrorCase {
    const char* name;
    std::vector<std::string_view> args;
    std::optional<std::string> env_conns;
    std::optional<std::string> env_token;
    Error expected;
};

TEST(StartupOptions, ErrorTable) {
    // Three kinds of number error are kept apart: malformed text is InvalidCharacter, a value
    // outside the type is Overflow (4294967296 is one past the 32-bit maximum), and a well-formed
    // zero is InvalidArguments. In the first row the environment's "abc" fails even though the
    // option supplies a good 10. The control byte row passes an explicit length because a plain
    // literal would end at the NUL, and the delete byte literal is split because "\x7f" directly
    // followed by "c" would be read as one longer hex escape.
    const std::vector<ErrorCase> cases = {
        {"env_not_a_number_beats_option",
         {"--max-conns", "10"},
         "abc",
         {},
         Error::InvalidCharacter},
        {"env_empty_number", {}, "", {}, Error::InvalidCharacter},
        {"env_zero", {}, "0", {}, Error::InvalidArguments},
        {"option_zero", {"--max-conns", "0"}, {}, {}, Error::InvalidArguments},
        {"option_zero_eq", {"--max-body-bytes=0"}, {}, {}, Error::InvalidArguments},
        {"u32_overflow", {"--max-conns", "4294967296"}, {}, {}, Error::Overflow},
        {"negative", {"--sqlite-busy-timeout-ms=-5"}, {}, {}, Error::Overflow},
        {"underscore_edge", {"--max-conns=_5"}, {}, {}, Error::InvalidCharacter},
        {"lone_sign", {"--max-conns=+"}, {}, {}, Error::InvalidCharacter},
        {"valued_option_last", {"--addr"}, {}, {}, Error::InvalidArguments},
        {"unknown_option", {"--verbose"}, {}, {}, Error::InvalidArguments},
        {"switch_with_value", {"--init-only=1"}, {}, {}, Error::InvalidArguments},
        {"short_unknown", {"-x"}, {}, {}, Error::InvalidArguments},
        {"bare_word", {"serve"}, {}, {}, Error::InvalidArguments},
        {"invalid_before_help", {"--bogus", "-h"}, {}, {}, Error::InvalidArguments},
        {"empty_token", {}, {}, "", Error::InvalidArguments},
        // Tokens no Authorization header can carry: values lose their end blanks and may not
        // hold control bytes, so such a server would refuse every client.
        {"token_trailing_newline", {}, {}, "s3cret\n", Error::InvalidArguments},
        {"token_leading_space", {}, {}, " s3cret", Error::InvalidArguments},
        {"token_trailing_tab", {}, {}, "s3cret\t", Error::InvalidArguments},
        {"token_control_byte", {}, {}, std::string("s3\0cret", 6), Error::InvalidArguments},
        {"token_delete_byte",
         {},
         {},
         "s3\x7f"
         "cret",
         Error::InvalidArguments},
    };
    for (const auto& c : cases) {
        cfg::EnvironmentValues env;
        env.max_conns = c.env_conns;
        env.api_token = c.env_token;
        // Starts a fresh capture for each row, ahead of the call, so that output from one row
        // cannot be blamed on another.
        test_support::StderrCapture capture;
        EXPECT_EQ(errorOf([&] { resolve(c.args, env); }), c.expected) << c.name;
        EXPECT_EQ(capture.take(), "") << c.name << ": nothing is printed";
    }
}

TEST(StartupOptions, TokensAHeaderCanCarryAreKept) {
    // Inner blanks and bytes from 0x80 up survive the head parser and the bearer check.
    for (const std::string token : {"a b", "a\tb", "t\xc3\xa9k"}) {
        cfg::EnvironmentValues env;
        env.api_token = token;
        // The token must come back byte for byte, with its inner blank or tab neither trimmed nor
        // collapsed.
        EXPECT_EQ(resolve({}, env).api_token, std::optional<std::string>(token)) << token;
    }
}

TEST(StartupOptions, SignedNumberTexts) {
    // An unsigned number may be written "-0"; any other negative number is out of range.
    struct Case {
        const char* text;
        std::optional<Error> error;
        // Compared when error is nullopt; the zero default serves the rows that spell zero with a
        // sign.
        std::uint16_t value = 0;
    };
    // The order of checks shows in the mixed rows. "-1x" is Overflow because the 1 already leaves
    // the range before the x is reached, whereas "-0x" and "6553x" are still in range at that
    // point and fail on the x. Underscores may repeat between digits, so "1__0" is 10.
    const std::vector<Case> cases = {
        {"-0", {}},
        {"-0_0", {}},
        {"+0", {}},
        {"1__0", {}, 10},
        {"65535", {}, 65535},
        {"-1", Error::Overflow},
        {"-1x", Error::Overflow},
        {"65536", Error::Overflow},
        {"-0x", Error::InvalidCharacter},
        {"-", Error::InvalidCharacter},
        {"--0", Error::InvalidCharacter},
        {"+-0", Error::InvalidCharacter},
        {"6553x", Error::InvalidCharacter},
    };
    for (const auto& c : cases) {
        // Starts at 1, a value no successful row expects, so a zero result must come from the
        // parser.
        std::uint16_t port = 1;
        EXPECT_EQ(errorOf([&] { port = cfg::parsePort(c.text); }), c.error) << c.text;
        if (!c.error) {
            EXPECT_EQ(port, c.value) << c.text;
        }
    }
    // The largest 64-bit value is accepted and the next integer overflows. "-0" parses as a number
    // but is zero, so the positive variant refuses it with InvalidArguments and not with a syntax
    // error.
    EXPECT_EQ(cfg::parsePositiveUsize("18446744073709551615"), UINT64_MAX);
    EXPECT_EQ(errorOf([] { cfg::parsePositiveUsize("18446744073709551616"); }), Error::Overflow);
    EXPECT_EQ(errorOf([] { cfg::parsePositiveU32("-0"); }), Error::InvalidArguments);
}

TEST(StartupOptions, HelpIsReportedNotPrinted) {
    struct Case {
        std::vector<std::string_view> args;
        std::string addr;
    };
    // Help ends the reading: what follows it is neither applied nor checked.
    const std::vector<Case> cases = {
        {{"--help"}, "127.0.0.1:8091"},
        {{"--addr", ":9000", "-h"}, ":9000"},
        {{"-h", "--bogus", "--max-conns=0"}, "127.0.0.1:8091"},
    };
    for (const auto& c : cases) {
        test_support::StderrCapture capture;
        const auto o = resolve(c.args);
        EXPECT_TRUE(o.help_requested) << c.args.size();
        // The address given before "-h" has already been applied, so ":9000" shows up in the
        // second row, while the other two keep the default.
        EXPECT_EQ(o.addr_text, c.addr);
        EXPECT_EQ(capture.take(), "");
    }
    EXPECT_FALSE(resolve({"--init-only"}).help_requested);
}

// A text and its outcome. When error is set the remaining fields are not looked at, so those rows
// leave them at their defaults.
struct AddressCase {
    const char* text;
    std::optional<Error> error;
    bool ipv6 = false;
    std::uint16_t port = 0;
    bool loopback = false;
};

TEST(ListenAddress, Grammar) {
    const std::vector<AddressCase> cases = {
        {":0", {}, false, 0, false},
        {":8091", {}, false, 8091, false},
        {"127.0.0.1:8091", {}, false, 8091, true},
        {"127.5.0.1:1", {}, false, 1, true},
        {"0.0.0.0:80", {}, false, 80, false},
        {"127.0.0.1", {}, false, 0, true},
        {"[::1]", {}, true, 0, true},
        {"[::1]:8091", {}, true, 8091, true},
        {"[::]:1", {}, true, 1, false},
        {"", Error::InvalidAddress},
        {":65536", Error::Overflow},
        {":abc", Error::InvalidCharacter},
        {"127.0.0.1:99999", Error::InvalidPort},
        {"[::1]:x", Error::InvalidPort},
        {"127.0.0.01:80", Error::InvalidAddress},
        {"1.2.3:80", Error::InvalidAddress},
        {"256.1.1.1:80", Error::InvalidAddress},
        {"localhost:80", Error::InvalidAddress},
        {"::1", Error::InvalidAddress},
        {":80:90", Error::InvalidCharacter},
        {"[fe80::1%eth0]:80", Error::InvalidAddress},
        {"[::1]x", Error::InvalidAddress},
        {"[::1", Error::InvalidAddress},
    };
    for (const auto& c : cases) {
        if (c.error) {
            EXPECT_EQ(errorOf([&] { cfg::parseListenAddress(c.text); }), c.error) << c.text;
            continue;
        }
        const auto addr = cfg::parseListenAddress(c.text);
        EXPECT_EQ(addr.ipv6, c.ipv6) << c.text;
        EXPECT_EQ(addr.port, c.port) << c.text;
        EXPECT_EQ(addr.isLoopback(), c.loopback) << c.text;
    }
}

TEST(ListenAddress, LoopbackTextClassification) {
    for (const char* text : {"127.0.0.1:8091", "[::1]:8091", "[0:0:0:0:0:0:0:1]:8091", "[::1]"}) {
        EXPECT_TRUE(cfg::isLoopbackListenText(text)) << text;
    }
    for (const char* text :
         {":8091", "0.0.0.0:8091", "[::]:8091", "127.0.0.2:8091", "127.0.0.1", "[::1", ""}) {
        EXPECT_FALSE(cfg::isLoopbackListenText(text)) << text;
    }
}

TEST(GraphBitmapMode, Texts) {
    EXPECT_EQ(cfg::text(cfg::GraphBitmapMode::dense32), "dense32");
    // The automatic mode resolves to dense32, while direct64 keeps its own name but has
    // "unsupported" as its effective text.
    EXPECT_EQ(cfg::effectiveText(cfg::GraphBitmapMode::auto_), "dense32");
    EXPECT_EQ(cfg::text(cfg::GraphBitmapMode::direct64), "direct64");
    EXPECT_EQ(cfg::effectiveText(cfg::GraphBitmapMode::direct64), "unsupported");
}

} // namespace
} // namespace http_server_config_test
