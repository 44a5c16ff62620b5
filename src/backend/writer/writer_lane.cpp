// The writer connection's shared state: the writer gate every writing route passes, explicit SQL
// write sessions (open, close, the idle roll-back, teardown), the writer counters and last error,
// the writer status route and the laboratory simulation route.
//
// Locks: writer_mutex guards the writer connection and every writer_* field; sql_sessions_mutex
// guards the session map and the next id and is only ever taken after writer_mutex, or alone.
// There is no timer: an idle session ends when the next gated write or session open finds it.
#include "backend/http_app.hpp"

#include "base/errors.hpp"
#include "base/json_writer.hpp"
#include "base/logging.hpp"
#include "store/queue_sqlite.hpp"

#include <new>
#include <sqlite3.h>

namespace http_app {
namespace {

using facet_sqlite::Database;

constexpr std::int64_t kSessionIdleLimitMs = 300000;
constexpr std::string_view kLeftInTransaction =
    "writer connection was left inside a transaction; rolled back";

// "ROLLBACK" on the writer; its error, if any.
std::optional<Error> rollbackWriter(const Database& db) noexcept {
    try {
        db.exec("ROLLBACK");
        return std::nullopt;
    } catch (const Failure& failure) {
        return failure.code();
    } catch (...) {
        return Error::OutOfMemory;
    }
}

struct SimulationEvent {
    std::int64_t ts_unix = 0;
    std::int64_t graph_entities = 0;
    std::int64_t graph_relations = 0;
    std::int64_t search_documents = 0;
    std::int64_t registered_queues = 0;

    void writeCounts(json_writer::Writer& w) const {
        w.key("ts_unix");
        w.integer(ts_unix);
        w.key("graph_entities");
        w.integer(graph_entities);
        w.key("graph_relations");
        w.integer(graph_relations);
        w.key("search_documents");
        w.integer(search_documents);
        w.key("registered_queues");
        w.integer(registered_queues);
    }

    void writeJson(json_writer::Writer& w) const {
        w.beginObject();
        w.key("type");
        w.string("simulation");
        w.key("event");
        w.string("manual-trigger");
        w.key("stream");
        w.string("demo_firehose");
        w.key("source");
        w.string("loomcore-http");
        writeCounts(w);
        w.endObject();
    }
};

} // namespace

Error currentErrorCode() noexcept {
    try {
        throw;
    } catch (const Failure& failure) {
        return failure.code();
    } catch (const std::bad_alloc&) {
        return Error::OutOfMemory;
    } catch (...) {
        return Error::Unexpected;
    }
}

// ---------------------------------------------------------------------------------------------
// Last writer error

void LoomcoreHttpApp::recordWriterError(std::string_view operation, Error error,
                                        std::optional<std::string_view> message) noexcept {
    clearWriterLastError();
    // Each copy stands alone: one that cannot be made leaves only its own field empty.
    try {
        writer_last_error_operation = std::string(operation);
    } catch (...) {
    }
    try {
        writer_last_error_kind = std::string(errorName(error));
    } catch (...) {
    }
    try {
        if (message) {
            writer_last_error_message = std::string(*message);
        } else if (writer_db.isOpen()) {
            if (const char* text = sqlite3_errmsg(writer_db.handle())) {
                writer_last_error_message = std::string(text);
            }
        }
    } catch (...) {
    }
}

void LoomcoreHttpApp::clearWriterLastError() noexcept {
    writer_last_error_operation.reset();
    writer_last_error_kind.reset();
    writer_last_error_message.reset();
}

bool LoomcoreHttpApp::restoreWriterAutocommit(std::string_view operation) noexcept {
    if (!writer_db.isOpen() || writer_db.inAutocommit()) {
        return false;
    }
    if (const auto failed = rollbackWriter(writer_db)) {
        recordWriterError(operation, *failed);
    } else {
        recordWriterError(operation, Error::ExecFailed, kLeftInTransaction);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Gate and replies

bool LoomcoreHttpApp::writerSessionBlocking() {
    if (!writer_active_session_id) {
        return false;
    }
    // Wall clock on purpose: a clock set back keeps the session rather than cutting it short.
    const std::int64_t idle = milliTimestamp() - writer_session_last_activity_ms;
    if (idle < kSessionIdleLimitMs) {
        return true;
    }
    const std::uint64_t id = *writer_active_session_id;
    logging::warn("sql session " + std::to_string(id) + " idle past " +
                      std::to_string(kSessionIdleLimitMs) +
                      " ms; rolling back and releasing the writer",
                  kHttpScope);
    if (const auto failed = rollbackWriter(writer_db)) {
        recordWriterError("ROLLBACK", *failed);
    }
    writer_active_session_id.reset();
    try {
        takeSqlSession(id);
    } catch (const Failure&) {
        // A close already took it out of the map.
    }
    return false;
}

Response LoomcoreHttpApp::writerSessionBusyResponse() {
    return jsonResponse(
        503,
        R"({"ok":false,"error":{"code":"sql_session_busy","message":"a SQL write session is already active"}})");
}

Response LoomcoreHttpApp::writerSessionMismatchResponse(std::uint64_t session_id) {
    std::string body;
    json_writer::Writer w(body);
    w.beginObject();
    w.key("ok");
    w.boolean(false);
    w.key("error");
    w.beginObject();
    w.key("code");
    w.string("sql_session_not_active");
    w.key("message");
    w.string("the SQL session is not the active writer session");
    w.key("session_id");
    w.integer(session_id);
    w.endObject();
    w.endObject();
    return jsonResponse(409, std::move(body));
}

// ---------------------------------------------------------------------------------------------
// Session map

SqlSession LoomcoreHttpApp::getSqlSession(std::uint64_t session_id) {
    std::lock_guard lock(sql_sessions_mutex);
    const auto it = sql_sessions.find(session_id);
    if (it == sql_sessions.end()) {
        raise(Error::NotFound);
    }
    return *it->second;
}

std::unique_ptr<SqlSession> LoomcoreHttpApp::takeSqlSession(std::uint64_t session_id) {
    std::lock_guard lock(sql_sessions_mutex);
    const auto it = sql_sessions.find(session_id);
    if (it == sql_sessions.end()) {
        raise(Error::NotFound);
    }
    auto session = std::move(it->second);
    sql_sessions.erase(it);
    return session;
}

// ---------------------------------------------------------------------------------------------
// Session open and close

Response LoomcoreHttpApp::handleSqlSessionOpen() {
    std::lock_guard lock(writer_mutex);
    if (writerSessionBlocking()) {
        return writerSessionBusyResponse();
    }
    auto session = std::make_unique<SqlSession>();
    try {
        writer_db.exec("BEGIN IMMEDIATE");
    } catch (const Failure& failure) {
        ++writer_failed;
        recordWriterError("BEGIN IMMEDIATE", failure.code());
        const Response reply =
            sqliteErrorResponse(writer_db, 500, "BEGIN IMMEDIATE", failure.code());
        // A failed BEGIN never leaves a transaction behind, but the writer must be clean for the
        // next route whatever happened.
        restoreWriterAutocommit("BEGIN IMMEDIATE");
        return reply;
    }

    std::optional<std::uint64_t> registered;
    try {
        std::lock_guard sessions_lock(sql_sessions_mutex);
        const std::uint64_t id = next_sql_session_id++;
        sql_sessions.emplace(id, std::move(session));
        registered = id;
        writer_active_session_id = id;
        writer_session_last_activity_ms = milliTimestamp();
        ++writer_completed;
        std::string body;
        json_writer::Writer w(body);
        w.beginObject();
        w.key("ok");
        w.boolean(true);
        w.key("session_id");
        w.integer(id);
        w.endObject();
        return jsonResponse(200, std::move(body));
    } catch (...) {
        // The session must not outlive its transaction: unregister it, then roll back.
        if (registered) {
            std::lock_guard sessions_lock(sql_sessions_mutex);
            sql_sessions.erase(*registered);
            if (writer_active_session_id == registered) {
                writer_active_session_id.reset();
            }
        }
        if (const auto failed = rollbackWriter(writer_db)) {
            recordWriterError("ROLLBACK", *failed);
        }
        throw;
    }
}

Response LoomcoreHttpApp::handleSqlSessionClose(RouteRequest& request) {
    const SqlRequest req = parseSqlRequest(request);
    if (!req.session_id) {
        raise(Error::BadRequest);
    }
    const std::uint64_t id = *req.session_id;
    std::unique_ptr<SqlSession> session = takeSqlSession(id);
    session->active = false;

    std::lock_guard lock(writer_mutex);
    if (writer_active_session_id != id) {
        return writerSessionMismatchResponse(id);
    }
    // The writer is released whatever the outcome, also when building a reply fails.
    struct Release {
        std::optional<std::uint64_t>& active;
        ~Release() { active.reset(); }
    } release{writer_active_session_id};

    const bool commit = req.commit.value_or(true);
    const std::string_view operation = commit ? "COMMIT" : "ROLLBACK";
    try {
        writer_db.exec(operation);
    } catch (const Failure& failure) {
        // The reply and the record describe the failed statement, so its state is taken before
        // the ROLLBACK below overwrites it.
        const SqliteErrorState state = captureSqliteError(writer_db);
        std::optional<Error> rollback_error;
        if (commit) {
            rollback_error = rollbackWriter(writer_db);
        }
        ++writer_failed;
        recordWriterError(operation, failure.code(), state.message);
        // When neither COMMIT nor ROLLBACK got the writer out of the transaction, the next
        // route's write would silently join it.
        restoreWriterAutocommit(operation);
        return sqliteErrorReply(state, 500, operation, failure.code(), rollback_error);
    }
    ++writer_completed;
    std::string body;
    json_writer::Writer w(body);
    w.beginObject();
    w.key("ok");
    w.boolean(true);
    w.key("session_id");
    w.integer(id);
    w.key("committed");
    w.boolean(commit);
    w.endObject();
    return jsonResponse(200, std::move(body));
}

void LoomcoreHttpApp::closeAllSqlSessions() noexcept {
    std::lock_guard lock(sql_sessions_mutex);
    if (writer_active_session_id) {
        if (const auto failed = rollbackWriter(writer_db)) {
            logging::warn("writer session rollback failed: " + std::string(errorName(*failed)),
                          kHttpScope);
        }
        writer_active_session_id.reset();
    }
    sql_sessions.clear();
}

// ---------------------------------------------------------------------------------------------
// Writer status

Response LoomcoreHttpApp::handleSqlWriteStatus() {
    std::lock_guard lock(writer_mutex);
    std::string body;
    json_writer::Writer w(body);
    w.beginObject();
    w.key("ok");
    w.boolean(true);
    w.key("mode");
    w.string("serialized-writer");
    w.key("active_session_id");
    if (writer_active_session_id) {
        w.integer(*writer_active_session_id);
    } else {
        w.null();
    }
    w.key("completed");
    w.integer(writer_completed);
    w.key("failed");
    w.integer(writer_failed);
    w.key("busy_timeout_ms");
    w.integer(sqlite_busy_timeout_ms);
    w.key("last_error");
    if (writer_last_error_kind) {
        w.beginObject();
        w.key("operation");
        writeOptionalJsonString(w, writer_last_error_operation);
        w.key("kind");
        w.string(*writer_last_error_kind);
        w.key("message");
        writeOptionalJsonString(w, writer_last_error_message);
        w.endObject();
    } else {
        w.null();
    }
    w.endObject();
    return jsonResponse(200, std::move(body));
}

// ---------------------------------------------------------------------------------------------
// Simulation (lab routes only)

std::int64_t LoomcoreHttpApp::countRows(const Database& db, std::string_view table) const {
    facet_sqlite::Statement stmt(db, "SELECT COUNT(*) FROM " + std::string(table));
    if (!stmt.step()) {
        raise(Error::StepFailed);
    }
    return stmt.columnInt64(0);
}

Response LoomcoreHttpApp::handleSimulate() {
    std::lock_guard lock(writer_mutex);
    if (writerSessionBlocking()) {
        return writerSessionBusyResponse();
    }
    SimulationEvent event;
    std::int64_t msg_id = 0;
    try {
        event.ts_unix = unixTimestamp();
        event.graph_entities = countRows(writer_db, "graph_entity");
        event.graph_relations = countRows(writer_db, "graph_relation");
        event.search_documents = countRows(writer_db, "search_documents");
        event.registered_queues = countRows(writer_db, "queue_registry");
        msg_id = queue_sqlite::QueueStore(writer_db).sendJson("demo_firehose", event);
    } catch (...) {
        restoreWriterAutocommit("simulate");
        throw;
    }
    if (restoreWriterAutocommit("simulate")) {
        ++writer_failed;
        raise(Error::ExecFailed, "writer left inside a transaction");
    }
    ++writer_completed;

    std::string body;
    json_writer::Writer w(body);
    w.beginObject();
    w.key("ok");
    w.boolean(true);
    w.key("event");
    w.string("manual-trigger");
    w.key("stream");
    w.string("demo_firehose");
    w.key("msg_id");
    w.integer(msg_id);
    event.writeCounts(w);
    w.endObject();
    return jsonResponse(200, std::move(body));
}

} // namespace http_app
