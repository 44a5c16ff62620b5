// The one entry through which a pattern query text is run: it normalises the back end's options
// and hands the query to the back end the request names. The SQLite back end answers in process
// over the caller's connection. The PostgreSQL back end writes the parsed query as its AST and runs
// the command-line client psql, without a shell, with one statement that calls the database
// function graph.pattern_query_ast(ast jsonb, options jsonb); whatever that prints is the answer.
// The AST and the options travel inside dollar quotes under a random tag that occurs in neither,
// so no request text can change the statement psql runs. psql finds its server and credentials
// in the environment the backend was started with (PGHOST and the like); it runs without a time
// limit, but ends with the client it works for, and its messages are discarded.
//
// Keeps nothing between calls; any thread, with a connection used by that thread only. Several
// calls may each run their own psql at once.
#pragma once

#include "store/facet_sqlite.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace graph_pattern_bridge {

enum class Backend : std::uint8_t { sqlite = 0, postgres = 1 };

// Borrowed for one call; nothing is retained.
struct Request {
    std::string_view query;
    // A JSON text of options for the back end; empty counts as {}.
    std::string_view options_json;
    Backend backend = Backend::sqlite;
    // Adds "debug": true to the options.
    bool debug = false;
    // The socket of the client the PostgreSQL back end works for (negative: none): its hang-up
    // ends psql and the call (see `runPsqlScalarJson`).
    int hang_up_fd = -1;
};

// The options document the back end receives. Without `debug` the text is passed on unchanged
// (empty: {}); with it the text is parsed strictly (the reader's errors by name), must be an
// object (else InvalidRequest), gets its "debug" member set to true in place or appended, and is
// written back compact with its member order kept.
std::string normalizeOptionsJson(std::string_view options_json, bool debug);

// The result document. Raises the options errors above for both back ends, then the back end's
// own: for SQLite those of `graph_pattern::executeSqlite`, for PostgreSQL those of
// `executePostgres`.
std::string execute(const facet_sqlite::Database& db, const Request& request);

// Fills its argument with random bytes. Tests script it; calls without one use the system's
// strong generator (getrandom), the source of the nanoids.
using RandomSource = std::function<void(std::span<std::uint8_t>)>;
void systemRandom(std::span<std::uint8_t> bytes);

// The largest client output kept (16 MiB); more fails with StreamTooLong.
inline constexpr std::size_t kPsqlOutputLimit = 16777216;
// Tag draws before giving up with InvalidRequest.
inline constexpr int kTagAttempts = 8;

// Parses and validates `query` and checks that a plan can run it (`graph_pattern::checkPlan`:
// UnsupportedQuery as the SQLite back end raises it), then refuses a query that compares with a
// number the AST would round to a whole one (UnsupportedQuery: the function would be asked
// another question) or with a NUL byte in one of its texts (UnsupportedQuery: no PostgreSQL text
// holds one); these errors end the call
// before anything is started. Then writes its AST and runs it with `options` through
// `executePostgresAst`.
std::string executePostgres(std::string_view query, std::string_view options,
                            const RandomSource& random = systemRandom, int hang_up_fd = -1);

// Chooses the tag, builds the statement and runs psql: the trimmed output of a successful run.
// InvalidRequest when either text holds a NUL byte (no argument can carry one).
std::string executePostgresAst(std::string_view ast, std::string_view options,
                               const RandomSource& random = systemRandom, int hang_up_fd = -1);

// "$gpq", 16 lower-case hex digits of 8 drawn bytes (high half first), "$": drawn again while it
// occurs in `ast` or in `options` (empty counts as {}), or a text ends with a start of it that
// the closing tag would complete; InvalidRequest after 8 colliding draws.
std::string chooseDollarTag(std::string_view ast, std::string_view options,
                            const RandomSource& random);

// SELECT graph.pattern_query_ast(T ast T::jsonb, T options T::jsonb); with empty options as {}.
std::string postgresStatement(std::string_view ast, std::string_view options, std::string_view tag);

// Runs psql with "-X -v ON_ERROR_STOP=1 -t -A -c `sql`" (no start-up file, no shell, standard
// input and standard error at the null device, environment and working directory inherited) and
// returns its output trimmed of spaces, tabs, carriage returns and line feeds. Raises the start
// failure by name (FileNotFound, AccessDenied ...), StreamTooLong past 16 MiB of output, and
// PostgresExecutionFailed for a signal, a non-zero status or blank output. The child is killed
// and reaped on every failure after its start. When the peer of `hang_up_fd` (negative: none)
// hangs up first, psql is interrupted (it asks its server to cancel the statement), then killed
// with anything it started, and the call raises ConnectionResetByPeer.
std::string runPsqlScalarJson(const std::string& sql, int hang_up_fd = -1);

// The client program: PSQL when set and not empty, else "psql" (looked up on the PATH).
std::string psqlPath();

} // namespace graph_pattern_bridge
