// The SQL endpoint's engine: the request record, lane choice, statement counting, scripts,
// parameter binding and the JSON form of result rows.
//
// Lanes: a statement runs inside its session when the request names one; otherwise on the read
// lane (a pooled read-only connection) whenever SQLite confirms it only reads, whatever its first
// keyword says, and on the writer lane when it writes or is a script. A PRAGMA that the keyword
// rule sends to the writer stays there, so that it reports the writer's own settings.
//
// Client SQL is arbitrary text from the network: every connection runs it under the policy and
// within the bounds of client_sql_policy.hpp, and a statement whose client has hung up is
// interrupted.
//
// Thread-safety: stateless; writes go through the writer lane, reads through the pool.
#pragma once

#include "backend/server/http_app_reply.hpp"
#include "backend/writer/client_sql_policy.hpp"
#include "backend/writer/read_pool.hpp"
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
// Raises ResponseTooLarge once the rows pass `reply_limit` bytes of reply or a value would be
// longer than that, and OutOfMemory once the statement passes its memory budget
// (client_sql_policy.hpp); what it wrote until then stays unless the caller's transaction undoes
// it.
Response executeSql(const facet_sqlite::Database& db, std::string_view sql,
                    const std::vector<json_reader::Value>& params, HeldWriter* writer = nullptr,
                    std::size_t reply_limit = kClientSqlReplyBytes);

// Where the endpoint's SQL runs.
struct SqlLanes {
    ReadConnectionPool& reads;
    WriterLane& writer;
    // The requesting client's socket, watched for a hang-up while its statement runs; negative
    // for none.
    int client_fd = -1;
    // The bound of a reply and of every value a statement makes.
    std::size_t reply_limit = kClientSqlReplyBytes;
};

// Answers a SQL request whose `sql` is not empty: inside its session when it names one (NotFound
// for an unknown session, before anything else), else on the read lane when SQLite confirms the
// statement only reads, else on the writer lane. Raises BadRequest for transaction control, the
// session and writer lane errors, the read connection's OpenFailed and ExecFailed, and the
// ResponseTooLarge and OutOfMemory of `executeSql`. On the writer a request that raises or answers
// anything but 200 leaves nothing of itself written; inside a session the session's earlier work
// stays.
Response runSqlRequest(const SqlRequest& request, const SqlLanes& lanes);

} // namespace http_app
