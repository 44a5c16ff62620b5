// The SQL endpoint's engine: the request record, lane choice by the SQL's first keyword (the read
// lane on a read-only connection of its own, the writer lane, or a session's query on the
// writer), statement counting, scripts, parameter binding and the JSON form of result rows.
//
// Client SQL is arbitrary text from the network. Whatever connection runs it gets an authorizer
// that refuses ATTACH and DETACH (so neither ATTACH nor VACUUM INTO can open another file), the
// defensive flag (no writable_schema, no direct writes to shadow tables) and extension loading
// switched off. On the writer connection the authorizer also refuses transaction control: a BEGIN
// or SAVEPOINT left behind would swallow every later write of every route into a transaction that
// no request owns.
//
// Thread-safety: stateless; writes go through the writer lane.
#pragma once

#include "backend/server/http_app_reply.hpp"
#include "backend/writer/writer_lane.hpp"
#include "base/json_reader.hpp"
#include "store/facet_sqlite.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http_app {

// The body of the SQL endpoint and of session close. Every member is optional.
struct SqlRequest {
    std::string sql;
    // Bound to ?1, ?2 ... in order.
    std::vector<json_reader::Value> params;
    std::optional<std::uint64_t> session_id;
    // Session close only: absent or null commits.
    std::optional<bool> commit;
};

// Strict body parser (UnknownField, DuplicateField, UnexpectedToken, InvalidNumber, Overflow ...).
SqlRequest parseSqlRequestBody(std::string_view body);

// SQL text helpers of the SQL endpoint: single passes, no allocation.
bool shouldUseWriterLane(std::string_view sql, std::size_t param_count);
bool isReadOnlySql(std::string_view trimmed);
bool startsWithSqlKeyword(std::string_view text, std::string_view keyword);
bool startsWithSqlIdent(std::string_view text, std::string_view name);
bool isSqlBoundary(char c);
std::string_view trimSqlLeft(std::string_view text);
std::string_view trimSqlPrefix(std::string_view text);
std::size_t countSqlStatements(std::string_view text);
// Whether any statement of `sql` is transaction control (BEGIN, COMMIT, ROLLBACK, END,
// SAVEPOINT, RELEASE): such statements would leave the writer connection in, or take it out of,
// a transaction that no request owns.
bool hasTransactionControlStatement(std::string_view sql);

// Runs client SQL on `db` and builds the reply; SQLite failures become SQLite error replies. With
// `writer`, `db` is the writer connection and each such failure is also counted and recorded.
Response executeSql(const facet_sqlite::Database& db, std::string_view sql,
                    const std::vector<json_reader::Value>& params, HeldWriter* writer = nullptr);

// Where the endpoint's SQL runs.
struct SqlLanes {
    // The database file the read lane opens read-only, with the busy timeout below.
    std::string_view db_path;
    std::uint32_t busy_timeout_ms = 0;
    WriterLane& writer;
};

// Answers a SQL request whose `sql` is not empty: inside its session when it names one, else on
// the read lane when SQLite confirms the statement only reads, else on the writer lane. Raises
// BadRequest for transaction control, the session and writer lane errors, and the SQL policy's
// ExecFailed.
Response runSqlRequest(const SqlRequest& request, const SqlLanes& lanes);

} // namespace http_app
