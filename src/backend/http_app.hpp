// quellfin-backend's HTTP application: the application record every handler receives, the
// database bootstrap, the listener with its connection slots and connection threads, the
// per-connection request loop with its reply format and error replies, the routing table and the
// request helpers the handlers share.
//
// Thread-safety: the record is built on the main thread and never changes its configuration
// afterwards; connection threads read the configuration freely and touch the mutable fields only
// under their mutex (writer fields under `writer_mutex`, `active_connections` under
// `connection_slots_mutex`). Lock order: writer mutex before the SQL-session mutex; the slot
// mutex is a leaf. No lock is held across network input or output.
#pragma once

#include "base/errors.hpp"
#include "store/facet_sqlite.hpp"
#include "backend/server/http_app_head.hpp"
#include "backend/http_server_config.hpp"
#include "base/json_reader.hpp"

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace json_writer {
class Writer;
}

namespace http_app {

// Carried by the health, capabilities and schema-status replies.
inline constexpr std::string_view kLoomcoreVersion = "1.7.6";
inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";
inline constexpr std::string_view kHttpScope = "loomcore_http";
inline constexpr std::size_t kMaxHeadBytes = 4096;
inline constexpr std::size_t kThreadStackBytes = 16u * 1024u * 1024u;
inline constexpr std::size_t kMaxStaticFileBytes = 16u * 1024u * 1024u;

// The result of every route handler.
struct Response {
    std::string content_type;
    std::string body;
    int status = 200;
};

struct DefaultWorkspaceOptions {
    std::string id = "default";
    std::string domain_profile_json = R"({"domain":"quellfin"})";
    std::optional<std::string> label;
    std::optional<std::string> description;
};

struct LoomcoreHttpOptions {
    std::string addr_text;
    std::string db_path;
    std::string static_dir;
    std::uint64_t max_body_bytes = http_server_config::kDefaultMaxBodyBytes;
    std::string service_name = "quellfin-backend";
    DefaultWorkspaceOptions default_workspace;
    std::uint32_t max_connections = http_server_config::kDefaultMaxConnections;
    std::uint32_t sqlite_busy_timeout_ms = http_server_config::kDefaultBusyTimeoutMs;
    bool init_only = false;
    http_server_config::GraphBitmapMode graph_bitmap_mode =
        http_server_config::GraphBitmapMode::dense32;
    bool warn_on_empty_graph = false;
    bool enable_lab_routes = false;
    std::optional<std::string> api_token;
};

// One accepted TCP connection: the socket and the bytes received but not yet consumed. Closes
// the socket when destroyed. Used by one thread at a time.
class Connection {
  public:
    explicit Connection(int fd) : fd_(fd) {}
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    enum class HeadResult { ok, closed, oversize, read_failed };
    // Reads up to the end of one request head (at most kMaxHeadBytes - 1 bytes) into `head`;
    // bytes after it stay buffered for the body or the next request.
    HeadResult readHead(std::string& head);
    // Exactly `n` bytes. Raises EndOfStream when the peer closes first, ReadFailed.
    void readExact(char* dst, std::size_t n);
    // Reads and drops `n` bytes; false when the peer closed or the read failed.
    bool discard(std::uint64_t n) noexcept;
    // Raises BrokenPipe, ConnectionResetByPeer or WriteFailed.
    void writeAll(std::string_view bytes);

    int fd() const { return fd_; }

  private:
    int fd_;
    std::string pending_;
};

// What a handler sees of one request. `path` and `query` are raw (not percent-decoded).
struct RouteRequest {
    const RequestHead& head;
    std::string_view path;
    std::string_view query;
    // Set for the artifact routes: the id taken from the path.
    std::string_view artifact_id;
    Connection* connection = nullptr;
    // Body bytes already taken off the connection; the request loop discards the rest before it
    // keeps the connection alive.
    std::uint64_t body_consumed = 0;
    bool continue_sent = false;
};

// The body of the SQL endpoint and of session close. Every member is optional.
struct SqlRequest {
    std::string sql;
    // Bound to ?1, ?2 ... in order.
    std::vector<json_reader::Value> params;
    std::optional<std::uint64_t> session_id;
    // Session close only: absent or null commits.
    std::optional<bool> commit;
};

// One open explicit SQL write session; owned by the session map.
struct SqlSession {
    bool active = true;
};

// The fact write body. Texts are taken as sent; nothing is trimmed.
struct FactWriteRequest {
    std::optional<std::string> id;
    std::optional<std::string> workspace_id;
    std::optional<std::string> schema_id;
    std::optional<std::string> content;
    std::optional<std::string> facets_json;
    std::optional<std::string> embedding_blob;
    // Number lexemes as sent; typed by `copyFiniteEmbeddingF32`.
    std::vector<std::string> embedding;
    std::optional<std::string> created_by;
    std::optional<std::int64_t> valid_from_unix;
    std::optional<std::int64_t> valid_until_unix;
    std::optional<std::string> source_ref;
};

struct SearchEmbeddingUpsertRequest {
    std::optional<std::uint64_t> table_id;
    std::optional<std::uint64_t> doc_id;
    std::vector<std::string> embedding;
};

// Strict body parsers (UnknownField, DuplicateField, UnexpectedToken, InvalidNumber, ...).
SqlRequest parseSqlRequestBody(std::string_view body);
FactWriteRequest parseFactWriteBody(std::string_view body);
SearchEmbeddingUpsertRequest parseSearchEmbeddingUpsertBody(std::string_view body);

// Number lexemes to 32-bit floats. Raises BadRequest for a value that is not a finite double or
// that overflows a 32-bit float.
std::vector<float> copyFiniteEmbeddingF32(const std::vector<std::string>& values);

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

// A connection's SQLite error state, read at one moment.
struct SqliteErrorState {
    int code = 0;
    int extended_code = 0;
    std::string message;
};
SqliteErrorState captureSqliteError(const facet_sqlite::Database& db);
// The SQLite error reply from a captured state.
Response sqliteErrorReply(const SqliteErrorState& state, int status, std::string_view operation,
                          Error error, std::optional<Error> rollback_error = std::nullopt);

// The error of the exception being handled (Failure's code, OutOfMemory, else Unexpected). Call
// only inside a catch block.
Error currentErrorCode() noexcept;

class LoomcoreHttpApp;
using Handler = Response (*)(LoomcoreHttpApp& app, RouteRequest& request);

class LoomcoreHttpApp {
  public:
    // Parses the address, opens the writer connection and bootstraps the database. Raises the
    // address errors, OpenFailed, ExecFailed, the schema installer's errors, PrepareFailed,
    // BindFailed, StepFailed; nothing stays open on failure.
    static std::unique_ptr<LoomcoreHttpApp> initWithOptions(const LoomcoreHttpOptions& options);

    ~LoomcoreHttpApp();
    LoomcoreHttpApp(const LoomcoreHttpApp&) = delete;
    LoomcoreHttpApp& operator=(const LoomcoreHttpApp&) = delete;

    // Listens and accepts forever; returns only by raising the listen error (AddressInUse,
    // AccessDenied, SystemResources, Unexpected).
    [[noreturn]] void serve();

    bool tryAcquireConnectionSlot();
    void releaseConnectionSlot();
    std::uint32_t activeConnections();

    // Serves every request of one accepted connection and closes it. Raises only when writing a
    // reply failed.
    void serveConnection(int fd);

    // The routing table. Returns the chosen handler's response or lets its Failure through.
    Response dispatch(RouteRequest& request);

    // Request helpers shared by the handlers.
    facet_sqlite::Database openDb() const;
    // The whole body of a POST. Raises BadRequest (no or zero Content-Length, chunked),
    // RequestTooLarge, EndOfStream, ReadFailed.
    std::string readPostBody(RouteRequest& request) const;

    // SQL endpoint, explicit SQL write sessions and writer status.
    SqlRequest parseSqlRequest(RouteRequest& request) const;
    Response handleSqlRequest(RouteRequest& request, bool session_required);
    Response handleSqlSessionOpen();
    Response handleSqlSessionClose(RouteRequest& request);
    Response handleSqlWriteStatus();
    // Runs client SQL on `db` and builds the reply; SQLite failures become SQLite error replies.
    // On the writer connection each such failure is also counted and recorded.
    Response executeSql(const facet_sqlite::Database& db, std::string_view sql,
                        const std::vector<json_reader::Value>& params);
    void recordWriterSqliteResponseError(const facet_sqlite::Database& db,
                                         std::string_view operation, Error error);

    // The SQLite error reply: the connection's current code, extended code and message.
    static Response sqliteErrorResponse(const facet_sqlite::Database& db, int status,
                                        std::string_view operation, Error error,
                                        std::optional<Error> rollback_error = std::nullopt);

    // The writer gate. The caller holds writer_mutex. True while a session owns the writer and
    // was used within the idle limit; an idle one is rolled back and released first.
    bool writerSessionBlocking();
    static Response writerSessionBusyResponse();
    static Response writerSessionMismatchResponse(std::uint64_t session_id);
    // Replaces the last writer error; `message` overrides the writer connection's SQLite message.
    // The caller holds writer_mutex. Never fails.
    void recordWriterError(std::string_view operation, Error error,
                           std::optional<std::string_view> message = std::nullopt) noexcept;
    void clearWriterLastError() noexcept;
    // A copy of the session record, or NotFound. Takes the session-map lock inside.
    SqlSession getSqlSession(std::uint64_t session_id);
    // Removes the session from the map and hands it over, or NotFound.
    std::unique_ptr<SqlSession> takeSqlSession(std::uint64_t session_id);
    // Teardown: rolls back an active session and empties the map.
    void closeAllSqlSessions() noexcept;
    // Outside a session the writer must be in autocommit mode between requests. When it is not,
    // rolls back, counts and records the failure under `operation` and returns true. The caller
    // holds writer_mutex.
    bool restoreWriterAutocommit(std::string_view operation) noexcept;

    // Fact write, embedding upsert, simulation.
    Response handleFactWrite(RouteRequest& request);
    Response handleSearchEmbeddingUpsert(RouteRequest& request);
    Response handleSimulate();
    std::int64_t countRows(const facet_sqlite::Database& db, std::string_view table) const;

    // Routes of this module.
    Response handleStatic(std::string_view path) const;
    Response handleSchemaStatus() const;
    static Response handleCapabilities(http_server_config::GraphBitmapMode mode);
    static std::optional<std::string> resolveStaticPath(std::string_view path);

    // Configuration.
    http_server_config::ListenAddress listen_addr;
    std::string listen_addr_text;
    std::string service_name;
    std::string db_path;
    std::string static_dir;
    std::uint64_t max_body_bytes = 0;
    std::uint32_t max_connections = 0;
    std::uint32_t sqlite_busy_timeout_ms = 0;
    DefaultWorkspaceOptions default_workspace;
    http_server_config::GraphBitmapMode graph_bitmap_mode =
        http_server_config::GraphBitmapMode::dense32;
    bool enable_lab_routes = false;
    bool warn_on_empty_graph = false;
    bool init_only = false;
    std::optional<std::string> api_token;

    // The single writer connection and its state; every field below is guarded by writer_mutex.
    facet_sqlite::Database writer_db;
    std::mutex writer_mutex;
    std::optional<std::uint64_t> writer_active_session_id;
    std::int64_t writer_session_last_activity_ms = 0;
    std::uint64_t writer_completed = 0;
    std::uint64_t writer_failed = 0;
    std::optional<std::string> writer_last_error_operation;
    std::optional<std::string> writer_last_error_kind;
    std::optional<std::string> writer_last_error_message;

    // Explicit SQL write sessions, guarded by sql_sessions_mutex (taken after writer_mutex).
    std::mutex sql_sessions_mutex;
    std::unordered_map<std::uint64_t, std::unique_ptr<SqlSession>> sql_sessions;
    std::uint64_t next_sql_session_id = 1;

    std::mutex connection_slots_mutex;
    std::uint32_t active_connections = 0;

  private:
    LoomcoreHttpApp() = default;
    // With `require_read_only`, nothing when SQLite says the statement would write (or it is a
    // script): the caller then takes the writer lane.
    std::optional<Response> runClientSql(const facet_sqlite::Database& db, std::string_view sql,
                                         const std::vector<json_reader::Value>& params,
                                         bool require_read_only);
    Response runWriterLane(const SqlRequest& request);
    Response runSessionQuery(std::uint64_t session_id, const SqlRequest& request);
    void initDatabase();
    void updateDefaultWorkspaceMetadata(const facet_sqlite::Database& db);

    // One request of the loop; false when the connection must close afterwards.
    bool serveRequest(Connection& connection, const RequestHead& head);
    // The lab event stream: serves the queue "demo_firehose" on the connection until a write or
    // a queue call fails. Never raises; the connection is to be closed afterwards.
    void handleEventStream(Connection& connection, const RequestHead& head);
    // Archives one delivered message of the stream; a failure is only logged.
    void archiveLabQueueMessage(const facet_sqlite::Database& db, std::int64_t msg_id) const;
    // Host and Origin rules; false when the request must be refused with 403.
    bool requestOriginAllowed(const RequestHead& head) const;
    bool requestAuthorized(const RequestHead& head) const;
};

// Writer settings: busy timeout, WAL, synchronous=NORMAL. Raises ExecFailed.
void applyWriterConnectionPragmas(const facet_sqlite::Database& db, std::uint32_t busy_timeout_ms);
// Read connections get only the busy timeout. Raises ExecFailed.
void applyReadConnectionPragmas(const facet_sqlite::Database& db, std::uint32_t busy_timeout_ms);
void setBusyTimeout(const facet_sqlite::Database& db, std::uint32_t busy_timeout_ms);

// Target and query checks of the request loop.
struct Target {
    std::string_view path;
    std::string_view query;
};
std::optional<Target> parseTarget(std::string_view target);
// Raises BadRequest when a "%" is not followed by two hexadecimal digits.
void validateQueryEncoding(std::string_view query);

// Reply bytes. `head_only` drops the body but keeps its content length.
std::string formatReply(Version version, int status, bool keep_alive, std::string_view body,
                        const std::vector<std::pair<std::string_view, std::string_view>>& headers,
                        bool head_only);
std::string_view reasonPhrase(int status) noexcept;
// The fixed 503 written when every connection slot is taken.
extern const std::string_view kBusyReply;

// Error replies: status and JSON body for an error name.
int statusForError(Error code) noexcept;
std::string errorBody(int status, std::string_view message, std::string_view path,
                      std::string_view query);

// Query strings.
std::string decodeQueryComponent(std::string_view text);
std::optional<std::string> queryValue(std::string_view query, std::string_view name);
std::vector<std::string> queryValues(std::string_view query, std::string_view name);
std::optional<std::string_view> normalizeOptionalQueryValue(std::optional<std::string_view> value);
std::optional<std::string_view> normalizeOptionalText(std::optional<std::string_view> value);
std::optional<std::string> canonicalizeOptionalWorkspaceId(std::optional<std::string_view> value);
std::string canonicalizeRequiredWorkspaceId(std::string_view value);
bool parseBoolQuery(std::string_view value);
// Base-10 integer of type T: optional "+", underscores between digits ignored. BadRequest.
std::int64_t parseQueryIntRange(std::string_view value, std::int64_t min, std::uint64_t max);
template <typename T> T parseQueryInt(std::string_view value) {
    return static_cast<T>(
        parseQueryIntRange(value, static_cast<std::int64_t>(std::numeric_limits<T>::min()),
                           static_cast<std::uint64_t>(std::numeric_limits<T>::max())));
}

// Reply builders and JSON field writers.
Response jsonResponse(int status, std::string body);
void writeJsonString(json_writer::Writer& writer, std::string_view text);
void writeOptionalJsonString(json_writer::Writer& writer, std::optional<std::string_view> value);
void writeRawJsonObject(json_writer::Writer& writer, std::string_view text);
void writeOptionalSqliteI64(json_writer::Writer& writer, const facet_sqlite::Statement& stmt,
                            int col);

// Wall clock.
std::int64_t milliTimestamp();
std::int64_t unixTimestamp();

std::string_view mimeTypeForPath(std::string_view path) noexcept;
std::optional<std::string_view> artifactRouteId(std::string_view path, std::string_view suffix);

// Host and Origin rules, exposed for tests.
bool isLoopbackHostHeader(std::string_view host) noexcept;
bool originMatchesHost(std::string_view origin, std::optional<std::string_view> host) noexcept;
// Length-independent-time comparison of a presented bearer credential with the token.
bool bearerMatches(std::optional<std::string_view> authorization, std::string_view token) noexcept;

} // namespace http_app
