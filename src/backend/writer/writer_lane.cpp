#include "backend/writer/writer_lane.hpp"

#include "backend/server/http_app_clock.hpp"
#include "backend/server/http_app_connection.hpp"
#include "backend/writer/client_sql_functions.hpp"
#include "backend/writer/client_sql_policy.hpp"
#include "backend/writer/client_sql_refusals.hpp"
#include "backend/writer/client_sql_tokenizers.hpp"
#include "base/json_writer.hpp"
#include "base/logging.hpp"

#include <algorithm>
#include <sqlite3.h>

namespace http_app {
namespace {

using facet_sqlite::Database;

constexpr std::int64_t kSessionIdleLimitMs = 300000;
// How often a request waiting for the writer looks at its client: a client that hangs up frees
// its connection slot within this much time.
constexpr std::chrono::milliseconds kWaitSlice{20};
constexpr std::string_view kLeftInTransaction =
    "writer connection was left inside a transaction; rolled back";
// The record of a write its client's hang-up ended, also at a commit the hang-up watch refused:
// SQLite's message for an interrupted statement. The refused COMMIT's own ("constraint failed")
// would blame the write's data.
constexpr std::string_view kHungUpMessage = "interrupted";

// "ROLLBACK" on the writer; its error, if any. Nothing when the writer is in autocommit mode:
// SQLite has ended the transaction itself (a COMMIT the hang-up watch turned into a rollback, an
// interrupted statement, a full disk), and a ROLLBACK would only fail with "no transaction is
// active" for a rollback that did happen.
std::optional<Error> rollbackWriter(const Database& db) noexcept {
    if (!db.isOpen()) {
        return std::nullopt;
    }
    try {
        db.rollbackIfOpen();
        return std::nullopt;
    } catch (const Failure& failure) {
        return failure.code();
    } catch (...) {
        return Error::OutOfMemory;
    }
}

// Whether `error` is raised with SQLite's own message for a failed statement. A write that rolls
// back its own transaction before it raises has reset the connection's error state by then ("not
// an error"), so the record keeps the raised message rather than the connection's.
bool carriesSqliteMessage(Error error) {
    switch (error) {
    case Error::StepFailed:
    case Error::ExecFailed:
    case Error::PrepareFailed:
    case Error::BindFailed:
        return true;
    default:
        return false;
    }
}

// The error being handled when it is one of ours. Call only inside a catch block: the object
// stays alive while that block runs.
const Failure* currentFailure() noexcept {
    try {
        throw;
    } catch (const Failure& failure) {
        return &failure;
    } catch (...) {
        return nullptr;
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Connection settings

void applyConnectionBounds(const Database& db) {
    boundSqlValues(db);
    installClientSqlFunctions(db);
    installClientSqlRefusals(db);
    installFullTextTokenizerBounds(db);
}

void applyReadConnectionPragmas(const Database& db, std::uint32_t busy_timeout_ms) {
    db.setBusyTimeout(busy_timeout_ms);
    applyConnectionBounds(db);
}

void applyWriterConnectionPragmas(const Database& db, std::uint32_t busy_timeout_ms) {
    db.setBusyTimeout(busy_timeout_ms);
    db.exec("PRAGMA journal_mode=WAL");
    db.exec("PRAGMA synchronous=NORMAL");
    db.exec("PRAGMA cache_size=-" + std::to_string(kWriterCacheKib));
    applyConnectionBounds(db);
}

// ---------------------------------------------------------------------------------------------
// Replies

SqliteErrorState captureSqliteError(const Database& db) {
    const char* message = sqlite3_errmsg(db.handle());
    return SqliteErrorState{sqlite3_errcode(db.handle()), sqlite3_extended_errcode(db.handle()),
                            message != nullptr ? message : ""};
}

Response sqliteErrorReply(const SqliteErrorState& state, int status, std::string_view operation,
                          Error error, std::optional<Error> rollback_error) {
    std::string body;
    json_writer::Writer w(body);
    w.beginObject();
    w.key("ok");
    w.boolean(false);
    w.key("error");
    w.beginObject();
    w.key("kind");
    w.string(errorName(error));
    w.key("operation");
    w.string(operation);
    w.key("sqlite_code");
    w.integer(state.code);
    w.key("sqlite_extended_code");
    w.integer(state.extended_code);
    w.key("sqlite_message");
    w.string(state.message);
    if (rollback_error) {
        w.key("rollback_error");
        w.string(errorName(*rollback_error));
    }
    w.endObject();
    w.endObject();
    return jsonResponse(status, std::move(body));
}

Response sqliteErrorResponse(const Database& db, int status, std::string_view operation,
                             Error error, std::optional<Error> rollback_error) {
    return sqliteErrorReply(captureSqliteError(db), status, operation, error, rollback_error);
}

Response writerSessionBusyResponse() {
    return jsonResponse(
        503,
        R"({"ok":false,"error":{"code":"sql_session_busy","message":"a SQL write session is already active"}})");
}

Response writerOverloadedResponse() {
    return jsonResponse(503, R"({"error":"server overloaded"})");
}

Response writerSessionMismatchResponse(std::uint64_t session_id) {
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
// The held writer

const Database& HeldWriter::db() const {
    return lane_.db_;
}

void HeldWriter::countFailure(std::string_view operation, Error error,
                              std::optional<std::string_view> message) noexcept {
    lane_.countFailure(operation, error, recorded(message));
}

void HeldWriter::countCurrentFailure(std::string_view operation) noexcept {
    const Error error = currentErrorCode();
    lane_.countFailure(operation, error, recorded(failureMessage(error, currentFailure())));
}

bool HeldWriter::restoreAutocommit(std::string_view operation) noexcept {
    return lane_.restoreAutocommit(operation);
}

void HeldWriter::rollbackKeepingError() noexcept {
    try {
        failure_state_ = captureSqliteError(lane_.db_);
    } catch (...) {
        // Without memory for the copy the reply reads the connection as it is.
    }
    // A failure here leaves the transaction open, which the lane finds and records.
    rollbackWriter(lane_.db_);
}

bool HeldWriter::clientGone() const noexcept {
    return client_fd_ >= 0 && clientHungUp(client_fd_);
}

SqliteErrorState HeldWriter::failureState() const {
    return failure_state_ ? *failure_state_ : captureSqliteError(lane_.db_);
}

std::optional<std::string_view> HeldWriter::failureMessage(Error error,
                                                           const Failure* raised) const {
    if (!carriesSqliteMessage(error)) {
        // SQLite gave no message for it; the connection's would describe some earlier statement.
        if (raised != nullptr && !raised->detail().empty()) {
            return raised->detail();
        }
        return errorName(error);
    }
    if (failure_state_) {
        return failure_state_->message;
    }
    if (raised != nullptr && !raised->detail().empty()) {
        return raised->detail();
    }
    return std::nullopt;
}

std::optional<std::string_view>
HeldWriter::recorded(std::optional<std::string_view> message) const {
    return watch_.refusedCommit() ? std::optional<std::string_view>(kHungUpMessage) : message;
}

facts_sqlite::FactWriteCache& HeldWriter::factWriteCache() {
    return *lane_.fact_write_cache_;
}

answer_artifacts::LiveViewStaleCache& HeldWriter::liveViewStaleCache() {
    return *lane_.live_view_stale_cache_;
}

search_sqlite::SearchSyncCache& HeldWriter::searchSyncCache() {
    return *lane_.search_sync_cache_;
}

// ---------------------------------------------------------------------------------------------
// Counters and the last error

void WriterLane::countFailure(std::string_view operation, Error error,
                              std::optional<std::string_view> message) noexcept {
    storeError(true, operation, error, message);
}

void WriterLane::recordError(std::string_view operation, Error error,
                             std::optional<std::string_view> message) noexcept {
    storeError(false, operation, error, message);
}

void WriterLane::storeError(bool count, std::string_view operation, Error error,
                            std::optional<std::string_view> message) noexcept {
    // Copied before the status mutex is taken, which guards only the exchange. Each copy stands
    // alone: one that cannot be made leaves only its own field empty.
    std::optional<std::string> operation_text;
    std::optional<std::string> kind_text;
    std::optional<std::string> message_text;
    try {
        operation_text = std::string(operation);
    } catch (...) {
    }
    try {
        kind_text = std::string(errorName(error));
    } catch (...) {
    }
    try {
        if (message) {
            message_text = std::string(*message);
        } else if (db_.isOpen()) {
            if (const char* text = sqlite3_errmsg(db_.handle())) {
                message_text = std::string(text);
            }
        }
    } catch (...) {
    }
    std::lock_guard lock(status_mutex_);
    if (count) {
        ++failed_;
    }
    last_error_operation_ = std::move(operation_text);
    last_error_kind_ = std::move(kind_text);
    last_error_message_ = std::move(message_text);
}

void WriterLane::clearLastError() noexcept {
    std::lock_guard lock(status_mutex_);
    last_error_operation_.reset();
    last_error_kind_.reset();
    last_error_message_.reset();
}

void WriterLane::setActiveSession(std::optional<std::uint64_t> session_id) noexcept {
    std::lock_guard lock(status_mutex_);
    active_session_id_ = session_id;
}

void WriterLane::countCompleted() noexcept {
    std::lock_guard lock(status_mutex_);
    ++completed_;
}

void WriterLane::countFailed() noexcept {
    std::lock_guard lock(status_mutex_);
    ++failed_;
}

bool WriterLane::restoreAutocommit(std::string_view operation) noexcept {
    if (!db_.isOpen() || db_.inAutocommit()) {
        return false;
    }
    if (const auto failed = rollbackWriter(db_)) {
        recordError(operation, *failed);
    } else {
        recordError(operation, Error::ExecFailed, kLeftInTransaction);
    }
    return true;
}

WriterStatus WriterLane::status() {
    std::lock_guard lock(status_mutex_);
    return WriterStatus{active_session_id_,    completed_,       failed_,
                        last_error_operation_, last_error_kind_, last_error_message_};
}

// ---------------------------------------------------------------------------------------------
// Running a write

WriterLane::WriterLane(Database db, std::chrono::milliseconds wait_limit)
    : db_(std::move(db)), file_(db_, [this] { sealInBackground(); }), wait_limit_(wait_limit) {
    installPlantedObjectPolicy(db_);
    fact_write_cache_.emplace(db_);
    live_view_stale_cache_.emplace(db_);
    search_sync_cache_.emplace(db_);
}

WriterLane::~WriterLane() {
    if (sealer_.joinable()) {
        sealer_.join();
    }
    // Sessions still open roll back explicitly, so a failure is logged rather than lost in close.
    closeAllSessions();
    fact_write_cache_.reset();
    live_view_stale_cache_.reset();
    search_sync_cache_.reset();
    db_.close();
    clearLastError();
}

bool WriterLane::sessionBlocking() {
    if (!active_session_id_) {
        return false;
    }
    // Wall clock on purpose: a clock set back keeps the session rather than cutting it short.
    const std::int64_t idle = milliTimestamp() - session_last_activity_ms_;
    if (idle < kSessionIdleLimitMs) {
        return true;
    }
    const std::uint64_t id = *active_session_id_;
    logging::warn("sql session " + std::to_string(id) + " idle past " +
                      std::to_string(kSessionIdleLimitMs) +
                      " ms; rolling back and releasing the writer",
                  kHttpScope);
    if (const auto failed = rollbackWriter(db_)) {
        recordError("ROLLBACK", *failed);
    }
    setActiveSession(std::nullopt);
    try {
        takeSession(id);
    } catch (const Failure&) {
        // A close already took it out of the map.
    }
    return false;
}

WriterLane::WriterLock WriterLane::waitForWriter(int client_fd) {
    WriterLock lock(writer_mutex_, std::try_to_lock);
    if (lock.owns_lock()) {
        return lock;
    }
    // In slices, so that a client that hangs up meanwhile stops waiting: its request would hold
    // a connection slot, and its thread, until the writer was free, for a reply nobody reads.
    const auto deadline = std::chrono::steady_clock::now() + wait_limit_;
    while (true) {
        if (client_fd >= 0 && clientHungUp(client_fd)) {
            raise(Error::ConnectionResetByPeer, "client hung up while it waited for the writer");
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return WriterLock(writer_mutex_, std::defer_lock);
        }
        if (lock.try_lock_for(
                std::min<std::chrono::steady_clock::duration>(kWaitSlice, deadline - now))) {
            return lock;
        }
    }
}

void WriterLane::settleRaised(const WriterOperation& operation, HeldWriter& held) noexcept {
    if (operation.count_raised) {
        held.countCurrentFailure(operation.name);
    }
    if (!operation.session_id) {
        restoreAutocommit(operation.name);
    }
}

// ---------------------------------------------------------------------------------------------
// The database file moved

void WriterLane::refuseWhenMoved(std::string_view operation, bool count) {
    if (!file_.moved()) {
        if (file_.pathNamesFile()) {
            return;
        }
        file_.noteMoved();
    }
    sealMovedFile();
    try {
        file_.refuse();
    } catch (const Failure& failure) {
        if (count) {
            countFailure(operation, failure.code(), failure.detail());
        }
        throw;
    }
}

void WriterLane::refuseWhenSeenMoved(std::string_view operation, bool count, int client_fd) {
    if (!file_.moved()) {
        return;
    }
    if (const WriterLock lock = waitForWriter(client_fd); lock.owns_lock()) {
        refuseWhenMoved(operation, count);
    }
    // The refusal needs no writer; only sealing the file and counting do.
    file_.refuse();
}

void WriterLane::sealMovedFile() noexcept {
    if (moved_file_sealed_) {
        return;
    }
    // A session's transaction could never be committed to the file at the path now, and an open
    // transaction would keep the checkpoint below from emptying the log. Its record stays in the
    // map, so that its id answers OpenFailed like every other request rather than NotFound.
    if (active_session_id_) {
        if (const auto failed = rollbackWriter(db_)) {
            recordError("ROLLBACK", *failed);
        }
        setActiveSession(std::nullopt);
    }
    rollbackWriter(db_);
    // The log goes by the path: whatever it still holds would be applied to the next file a
    // connection opens there. Its pages belong to the file the writer has open, so they go there,
    // and the log is cut to nothing.
    const int rc = sqlite3_wal_checkpoint_v2(db_.handle(), "main", SQLITE_CHECKPOINT_TRUNCATE,
                                             nullptr, nullptr);
    moved_file_sealed_ = rc == SQLITE_OK;
    try {
        const std::string what = file_.movedText();
        recordError("database file", Error::OpenFailed, what);
        if (!moved_file_logged_) {
            logging::error(what +
                               ": every request that needs the database fails with OpenFailed "
                               "until the backend is restarted; " +
                               (moved_file_sealed_
                                    ? std::string("its write-ahead log was emptied into the file "
                                                  "the backend has open")
                                    : "emptying its write-ahead log failed (" +
                                          std::string(sqlite3_errmsg(db_.handle())) +
                                          "); the next write tries again"),
                           kHttpScope);
        } else if (moved_file_sealed_) {
            logging::info("write-ahead log of the moved database file emptied", kHttpScope);
        }
        moved_file_logged_ = true;
    } catch (...) {
        // Without memory for the line the refusals still say OpenFailed.
    }
}

void WriterLane::sealInBackground() noexcept {
    try {
        // No client waits on it, so it waits for the writer for as long as the write that holds
        // it runs; that write ends with its client.
        sealer_ = std::thread([this] {
            std::lock_guard lock(writer_mutex_);
            sealMovedFile();
        });
    } catch (...) {
        // Without a thread the next write, which is refused, empties the log.
    }
}

Response WriterLane::run(const WriterOperation& operation, int client_fd, const Write& write) {
    const StatementMemoryBudget budget;
    refuseWhenSeenMoved(operation.name, operation.count_raised, client_fd);
    if (operation.session_id) {
        // Looked up before the writer lock: an unknown session never waits for the writer.
        session(*operation.session_id);
    }
    const WriterLock lock = waitForWriter(client_fd);
    if (!lock.owns_lock()) {
        return writerOverloadedResponse();
    }
    refuseWhenMoved(operation.name, operation.count_raised);
    if (operation.session_id) {
        if (active_session_id_ != operation.session_id) {
            return writerSessionMismatchResponse(*operation.session_id);
        }
        session_last_activity_ms_ = milliTimestamp();
    } else if (sessionBlocking()) {
        return writerSessionBusyResponse();
    }

    // A client that left while its write waited for the writer (a LinkML compile runs before
    // it) gets nothing started: nothing was tried, so nothing is counted either.
    if (client_fd >= 0 && clientHungUp(client_fd)) {
        raise(Error::ConnectionResetByPeer, "client hung up before its write");
    }
    // Removed before the lane's own clean-up below, which must run whatever the client does.
    ClientHangUpWatch watch(db_, client_fd);
    HeldWriter held(*this, client_fd, watch);
    Response reply;
    try {
        reply = write(held);
        watch.stop();
    } catch (const Failure& failure) {
        watch.stop();
        const Error code = failure.code();
        if (std::find(operation.replied_errors.begin(), operation.replied_errors.end(), code) ==
            operation.replied_errors.end()) {
            settleRaised(operation, held);
            throw;
        }
        // Read before the roll-back below, which would overwrite the connection's error state.
        SqliteErrorState state = held.failureState();
        if (const auto message = held.failureMessage(code, &failure)) {
            state.message = std::string(*message);
        }
        countFailure(operation.name, code, held.recorded(state.message));
        Response error_reply = sqliteErrorReply(state, 500, operation.name, code);
        if (!operation.session_id) {
            restoreAutocommit(operation.name);
        }
        return error_reply;
    } catch (...) {
        watch.stop();
        settleRaised(operation, held);
        throw;
    }

    if (!operation.session_id) {
        if (restoreAutocommit(operation.name)) {
            countFailed();
            if (operation.fail_when_left_open) {
                raise(Error::ExecFailed, "writer left inside a transaction");
            }
        }
        if (operation.count_completed) {
            countCompleted();
        }
        return reply;
    }

    countCompleted();
    if (db_.inAutocommit()) {
        // SQLite itself ended the session's transaction (an ON CONFLICT ROLLBACK, a full disk).
        // Later statements of the session would each commit on their own and its close could
        // not undo them, so the session ends here; its id answers 404 from now on.
        countFailure(operation.name, Error::ExecFailed,
                     "the session's transaction was rolled back; session ended");
        setActiveSession(std::nullopt);
        try {
            takeSession(*operation.session_id);
        } catch (const Failure&) {
            // Already taken by a concurrent close, which then answers 409; nothing left to free.
        }
    }
    return reply;
}

// ---------------------------------------------------------------------------------------------
// Session map

SqlSession WriterLane::session(std::uint64_t session_id) {
    std::lock_guard lock(sessions_mutex_);
    const auto it = sessions_.find(session_id);
    if (it == sessions_.end()) {
        raise(Error::NotFound);
    }
    return *it->second;
}

std::unique_ptr<SqlSession> WriterLane::takeSession(std::uint64_t session_id) {
    std::lock_guard lock(sessions_mutex_);
    const auto it = sessions_.find(session_id);
    if (it == sessions_.end()) {
        raise(Error::NotFound);
    }
    auto session = std::move(it->second);
    sessions_.erase(it);
    return session;
}

std::optional<std::uint64_t> WriterLane::activeSessionId() {
    std::lock_guard lock(status_mutex_);
    return active_session_id_;
}

std::size_t WriterLane::openSessionCount() {
    std::lock_guard lock(sessions_mutex_);
    return sessions_.size();
}

void WriterLane::setSessionLastActivityMs(std::int64_t ms) {
    std::lock_guard lock(writer_mutex_);
    session_last_activity_ms_ = ms;
}

void WriterLane::registerInactiveSession(std::uint64_t session_id) {
    std::lock_guard lock(sessions_mutex_);
    sessions_.emplace(session_id, std::make_unique<SqlSession>());
}

// ---------------------------------------------------------------------------------------------
// Session open and close

Response WriterLane::openSession(int client_fd) {
    const StatementMemoryBudget budget;
    const WriterLock lock = waitForWriter(client_fd);
    if (!lock.owns_lock()) {
        return writerOverloadedResponse();
    }
    refuseWhenMoved("BEGIN IMMEDIATE", true);
    if (sessionBlocking()) {
        return writerSessionBusyResponse();
    }
    auto session = std::make_unique<SqlSession>();
    try {
        db_.exec("BEGIN IMMEDIATE");
    } catch (const Failure& failure) {
        countFailure("BEGIN IMMEDIATE", failure.code());
        const Response reply = sqliteErrorResponse(db_, 500, "BEGIN IMMEDIATE", failure.code());
        // A failed BEGIN never leaves a transaction behind, but the writer must be clean for the
        // next route whatever happened.
        restoreAutocommit("BEGIN IMMEDIATE");
        return reply;
    }
    // Nobody would learn the id of a session opened for a client that left while the open waited
    // for the writer (or for another process's write lock), and the session would refuse every
    // write until it idled out.
    if (client_fd >= 0 && clientHungUp(client_fd)) {
        if (const auto failed = rollbackWriter(db_)) {
            recordError("ROLLBACK", *failed);
        }
        raise(Error::ConnectionResetByPeer, "client hung up before its session opened");
    }

    std::optional<std::uint64_t> registered;
    try {
        std::lock_guard sessions_lock(sessions_mutex_);
        const std::uint64_t id = next_session_id_++;
        sessions_.emplace(id, std::move(session));
        registered = id;
        session_last_activity_ms_ = milliTimestamp();
        {
            // One state for the writer status: the session owns the writer and its open counts.
            std::lock_guard status_lock(status_mutex_);
            active_session_id_ = id;
            ++completed_;
        }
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
            std::lock_guard sessions_lock(sessions_mutex_);
            sessions_.erase(*registered);
            if (active_session_id_ == registered) {
                setActiveSession(std::nullopt);
            }
        }
        if (const auto failed = rollbackWriter(db_)) {
            recordError("ROLLBACK", *failed);
        }
        throw;
    }
}

Response WriterLane::closeSession(std::uint64_t session_id, bool commit, int client_fd) {
    const StatementMemoryBudget budget;
    const std::string_view operation = commit ? "COMMIT" : "ROLLBACK";
    refuseWhenSeenMoved(operation, true, client_fd);
    // An unknown session never waits for the writer.
    session(session_id);
    // The session leaves the map only once the close has the writer: a close that gives up
    // waiting, or whose client left, leaves it open and usable, as nothing of it ran.
    const WriterLock lock = waitForWriter(client_fd);
    if (!lock.owns_lock()) {
        return writerOverloadedResponse();
    }
    refuseWhenMoved(operation, true);
    // Taken by a concurrent close, or ended by an expiry, while this one waited: NotFound.
    std::unique_ptr<SqlSession> session = takeSession(session_id);
    session->active = false;
    if (active_session_id_ != session_id) {
        return writerSessionMismatchResponse(session_id);
    }
    // The writer is released whatever the outcome, also when building a reply fails.
    struct Release {
        WriterLane& lane;
        ~Release() { lane.setActiveSession(std::nullopt); }
    } release{*this};

    // Nothing of the session is kept for a client that hung up before its COMMIT.
    ClientHangUpWatch watch(db_, client_fd);
    try {
        db_.exec(operation);
        watch.stop();
    } catch (const Failure& failure) {
        watch.stop();
        // The reply and the record describe the failed statement, so its state is taken before
        // the ROLLBACK below overwrites it. A COMMIT the hang-up watch refused has been rolled
        // back by SQLite already: no ROLLBACK runs then, and none is reported as failed.
        const SqliteErrorState state = captureSqliteError(db_);
        std::optional<Error> rollback_error;
        if (commit) {
            rollback_error = rollbackWriter(db_);
        }
        countFailure(operation, failure.code(),
                     watch.refusedCommit() ? kHungUpMessage : std::string_view(state.message));
        // When neither COMMIT nor ROLLBACK got the writer out of the transaction, the next
        // route's write would silently join it.
        restoreAutocommit(operation);
        return sqliteErrorReply(state, 500, operation, failure.code(), rollback_error);
    }
    countCompleted();
    std::string body;
    json_writer::Writer w(body);
    w.beginObject();
    w.key("ok");
    w.boolean(true);
    w.key("session_id");
    w.integer(session_id);
    w.key("committed");
    w.boolean(commit);
    w.endObject();
    return jsonResponse(200, std::move(body));
}

void WriterLane::closeAllSessions() noexcept {
    std::lock_guard lock(sessions_mutex_);
    if (active_session_id_) {
        if (const auto failed = rollbackWriter(db_)) {
            logging::warn("writer session rollback failed: " + std::string(errorName(*failed)),
                          kHttpScope);
        }
        setActiveSession(std::nullopt);
    }
    sessions_.clear();
}

} // namespace http_app
