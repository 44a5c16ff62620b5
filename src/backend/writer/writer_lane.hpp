// The writer lane: the one long-lived connection every write of the backend runs on, the mutex
// that serialises those writes, the explicit SQL write sessions that may own the connection across
// requests, and the counters and last error the writer status reports. Also the connection
// settings of writer and read connections and the SQLite error reply.
//
// A write goes through `run`, which takes the writer lock, passes the writer gate (the busy reply
// while a session owns the writer; an idle session is rolled back first), runs the write, brings
// the writer back to autocommit on every path and counts and records the outcome by the rules of
// its `WriterOperation`. Opening and closing a session are the lane's own operations. Beside the
// connection the lane keeps the fact write's statement caches and the search sync's statements
// and stopwords, which belong to it (the search sync's cache holds the connection's update and
// rollback hooks).
//
// Thread-safety: every public function may be called from any thread unless its comment says
// otherwise. The writer mutex guards the connection, the active session's last activity, and every
// change of the active session, the counters and the last error; the status mutex guards those
// three for readers that must not wait for the writer (the writer status), and is held only to
// change or copy them, never across SQL; the session mutex guards the session map and the next id.
// Lock order: writer mutex, then session mutex, then status mutex; nothing takes the writer mutex
// while holding either of the others. No lock is held across network input or output: callers
// read their request before and send their reply after. There is no timer: an idle session ends
// when the next gated write or session open finds it.
//
// Nobody waits for the writer without end: a request that cannot have it within the lane's wait
// limit (the configured busy timeout) gets the overloaded reply and nothing of it runs, and a
// request whose client hangs up while it waits stops waiting (ConnectionResetByPeer). A write holds
// the writer only for as long as its client stays (see `run`).
//
// The lane also watches the database file (database_file_watch.hpp): every write, session open and
// close first checks that the path still names the file the writer has open. Once it does not,
// the lane ends any session, empties the write-ahead log into the file it has open (which is then
// elsewhere or gone) so that nothing of it reaches the file now at the path, and refuses every
// write with OpenFailed.
#pragma once

#include "backend/server/http_app_reply.hpp"
#include "backend/writer/database_file_watch.hpp"
#include "base/errors.hpp"
#include "quality/answer_artifacts.hpp"
#include "search/search_sqlite.hpp"
#include "store/facet_sqlite.hpp"
#include "store/facts_sqlite.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace http_app {

// The writer's page cache, in KiB: every fact write with the search sync touches the postings and
// document frequencies of its terms all over those tables, which outgrow SQLite's default 2 MB
// long before the index is large. SQLite takes the memory only as pages are read.
inline constexpr std::uint32_t kWriterCacheKib = 64 * 1024;

// What every connection of the backend gets, whoever opens it: the 256 MiB value bound, the
// bounded text functions of client_sql_functions.hpp, the refused functions of
// client_sql_refusals.hpp and the bounded tokenizers of client_sql_tokenizers.hpp. Raises
// ExecFailed.
void applyConnectionBounds(const facet_sqlite::Database& db);
// Writer settings: busy timeout, WAL, synchronous=NORMAL, the page cache, and the bounded text
// functions of client_sql_functions.hpp. Raises ExecFailed.
void applyWriterConnectionPragmas(const facet_sqlite::Database& db, std::uint32_t busy_timeout_ms);
// Read connections get the busy timeout and the bounded text functions. Raises ExecFailed.
void applyReadConnectionPragmas(const facet_sqlite::Database& db, std::uint32_t busy_timeout_ms);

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
// The SQLite error reply: the connection's current code, extended code and message.
Response sqliteErrorResponse(const facet_sqlite::Database& db, int status,
                             std::string_view operation, Error error,
                             std::optional<Error> rollback_error = std::nullopt);

// 503 while a session owns the writer.
Response writerSessionBusyResponse();
// 503 for a request that could not have the writer within the lane's wait limit: another write
// holds it. The body is the one of a connection refused for want of a slot.
Response writerOverloadedResponse();
// 409 for a request naming a session that is not the active one.
Response writerSessionMismatchResponse(std::uint64_t session_id);

// How the lane runs and accounts for one write. The defaults are the SQL endpoint's rules.
struct WriterOperation {
    // The operation name of a recorded error.
    std::string_view name{};
    // Run inside this explicit session instead of behind the gate: the session must exist
    // (NotFound) and be the active one (the mismatch reply); its last activity is now. Nothing is
    // rolled back for it, since the transaction is the client's; when SQLite ended that
    // transaction itself, the session ends too.
    std::optional<std::uint64_t> session_id{};
    // Errors of the write that are answered with the SQLite error reply (status 500), counted as
    // failed and recorded, instead of being raised.
    std::span<const Error> replied_errors{};
    // Whether any other error of the write counts as failed and is recorded before it is raised.
    bool count_raised = true;
    // Outside a session the writer must be back in autocommit after a successful write; when it
    // is not, it is rolled back and counted as failed, and with this set the request fails with
    // ExecFailed instead of being counted completed.
    bool fail_when_left_open = true;
    // Whether a successful write adds one to the completed counter; rebuilds that the writer
    // status must not show leave it unset.
    bool count_completed = true;
};

class WriterLane;
class ClientHangUpWatch;

// The writer as a write sees it while the lane holds the writer lock for it.
class HeldWriter {
  public:
    HeldWriter(const HeldWriter&) = delete;
    HeldWriter& operator=(const HeldWriter&) = delete;

    const facet_sqlite::Database& db() const;
    // Counts a failure and records it as the last writer error; `message` overrides the
    // connection's SQLite message. Once a commit of the write was rolled back because its client
    // had hung up, the message recorded is SQLite's "interrupted", as for a statement the hang-up
    // ended, whatever the failed statement says ("constraint failed"). Never fails.
    void countFailure(std::string_view operation, Error error,
                      std::optional<std::string_view> message = std::nullopt) noexcept;
    // Counts the error being handled (call only inside a catch block) and records it with the
    // failed statement's own message: the one `rollbackKeepingError` kept, else the SQLite
    // message a failed statement raised with, else the connection's. For work that may roll back
    // or prepare anew between its failure and this record, which would leave the connection
    // describing that instead ("not an error"). A failure that is no SQLite statement's records
    // its own text, or its name when it has none; a commit refused for a client that hung up
    // records "interrupted", as `countFailure` does. Never fails.
    void countCurrentFailure(std::string_view operation) noexcept;
    // Outside a session the writer must be in autocommit mode between requests. When it is not,
    // rolls back, records the failure under `operation` and returns true. Never inside a
    // session's write: it would end the client's transaction.
    bool restoreAutocommit(std::string_view operation) noexcept;
    // For a write that runs its own transaction and must roll it back before it raises: keeps the
    // connection's SQLite error state for the error reply and the record, which would otherwise
    // describe the ROLLBACK, then rolls back. Never fails; a failed ROLLBACK is left for the lane.
    void rollbackKeepingError() noexcept;
    // Whether the client that asked for the write has hung up (never, for work no client waits
    // on). For a write that goes on after a failure it records: a failure that came from the
    // hang-up must end the write instead, since nobody is left to be told what it kept. Never
    // fails.
    bool clientGone() const noexcept;

    // Statement caches of the writer connection, for the fact write and its search sync.
    facts_sqlite::FactWriteCache& factWriteCache();
    answer_artifacts::LiveViewStaleCache& liveViewStaleCache();
    search_sqlite::SearchSyncCache& searchSyncCache();

  private:
    friend class WriterLane;
    HeldWriter(WriterLane& lane, int client_fd, const ClientHangUpWatch& watch)
        : lane_(lane), client_fd_(client_fd), watch_(watch) {}
    // The error state of the failure a write rolled back after, or the connection's.
    SqliteErrorState failureState() const;
    // The message recorded for `error` (`raised` when it is one of ours): for a SQLite statement
    // error the failed statement's own message when it is known apart from the connection's; for
    // any other failure its own text, else its name.
    std::optional<std::string_view> failureMessage(Error error, const Failure* raised) const;
    // What a record says instead of `message` once the hang-up watch refused a commit of the
    // write: the client's leaving ended it.
    std::optional<std::string_view> recorded(std::optional<std::string_view> message) const;
    WriterLane& lane_;
    int client_fd_;
    const ClientHangUpWatch& watch_;
    std::optional<SqliteErrorState> failure_state_;
};

// One open explicit SQL write session; owned by the session map.
struct SqlSession {
    bool active = true;
};

// The writer's counters and last error, read at one moment.
struct WriterStatus {
    std::optional<std::uint64_t> active_session_id;
    std::uint64_t completed = 0;
    std::uint64_t failed = 0;
    std::optional<std::string> last_error_operation;
    std::optional<std::string> last_error_kind;
    std::optional<std::string> last_error_message;
};

class WriterLane {
  public:
    // The wait limit of a lane whose owner names none: the backend's default busy timeout.
    static constexpr std::chrono::milliseconds kDefaultWaitLimit{1000};

    // Takes over the writer connection, already set up with the writer settings, puts the
    // triggers and views its own statements run under the client SQL policy
    // (client_sql_policy.hpp), and watches its file. A request waits at most `wait_limit` for the
    // writer. Raises OpenFailed when the file was moved while it was being opened, ExecFailed.
    explicit WriterLane(facet_sqlite::Database db,
                        std::chrono::milliseconds wait_limit = kDefaultWaitLimit);
    // Rolls back a session still open (a failure is logged) and closes the connection.
    ~WriterLane();
    WriterLane(const WriterLane&) = delete;
    WriterLane& operator=(const WriterLane&) = delete;

    using Write = std::function<Response(HeldWriter& writer)>;

    // Runs `write` on the writer by the rules of `operation` and returns its reply, the busy,
    // overloaded or mismatch reply, or the SQLite error reply of a replied error; raises the
    // write's other errors, NotFound for an unknown session, ExecFailed for a writer left inside
    // a transaction and OpenFailed, before anything runs, once the database file has been moved.
    //
    // `client_fd` is the socket of the client that asked for the write (negative only for work
    // no client waits on). A write that cannot have the writer within the wait limit answers the
    // overloaded reply, and nothing runs. A client gone while its write waits for the writer, or
    // by the time the writer is free for it, raises ConnectionResetByPeer, and nothing runs; once
    // it hangs up during the write, the statement running on the writer is interrupted
    // (StepFailed or ExecFailed, SQLite's "interrupted") and the write fails like any failed
    // statement, so that nobody's abandoned request holds the writer; a COMMIT it reaches after
    // the hang-up rolls back instead and fails likewise. A write that runs as one
    // transaction is then rolled back whole; one of several transactions keeps those it has
    // committed, as with any other failure.
    Response run(const WriterOperation& operation, int client_fd, const Write& write);

    // "BEGIN IMMEDIATE" behind the gate and a new session that owns the writer: {"ok":true,
    // "session_id":N}, the busy or overloaded reply, or the SQLite error reply of the failed
    // BEGIN. Raises OpenFailed once the database file has been moved, and ConnectionResetByPeer,
    // opening nothing, when the client on `client_fd` (negative: none to watch) hung up while the
    // open waited for the writer.
    Response openSession(int client_fd = -1);
    // Ends the session with COMMIT (or ROLLBACK; also in place of a COMMIT whose client on
    // `client_fd` hung up before it ran, which then answers the SQLite error reply of the failed
    // COMMIT) and releases the writer whatever the outcome:
    // {"ok":true,"session_id","committed"}, the mismatch reply, or the SQLite error reply of the
    // failed statement. Raises NotFound for an unknown session, and OpenFailed once the database
    // file has been moved (the session's transaction was rolled back when the move was seen).
    // The session stays open, and its id valid, when the close answers the overloaded reply or
    // raises ConnectionResetByPeer for a client that hung up while it waited for the writer.
    Response closeSession(std::uint64_t session_id, bool commit, int client_fd = -1);

    // The watch of the writer's database file, for every connection opened beside the writer.
    DatabaseFileWatch& file() { return file_; }

    // The counters, the active session and the last error as one state, without waiting for the
    // writer: a long write does not hold them up.
    WriterStatus status();

    // Teardown: rolls back an active session and empties the map. Call only while no request
    // runs.
    void closeAllSessions() noexcept;

    // The writer connection. Outside `run` only while no request runs (start-up, tests).
    const facet_sqlite::Database& db() const { return db_; }

    // A copy of the session record, or NotFound. Takes the session mutex inside.
    SqlSession session(std::uint64_t session_id);
    std::optional<std::uint64_t> activeSessionId();
    std::size_t openSessionCount();

    // For tests: ages the active session, and puts a session in the map without letting it own
    // the writer (the state a concurrent close or expiry leaves for a moment).
    void setSessionLastActivityMs(std::int64_t ms);
    void registerInactiveSession(std::uint64_t session_id);

  private:
    friend class HeldWriter;

    using WriterLock = std::unique_lock<std::timed_mutex>;
    // The writer mutex, waited for at most the wait limit, watching the client on `client_fd`
    // (negative: none) meanwhile: an unlocked lock when the limit passed first, and
    // ConnectionResetByPeer when the client hung up first.
    WriterLock waitForWriter(int client_fd);
    // The writer gate; the caller holds the writer mutex. True while a session owns the writer
    // and was used within the idle limit; an idle one is rolled back and released first.
    bool sessionBlocking();
    // Removes the session from the map and hands it over, or NotFound.
    std::unique_ptr<SqlSession> takeSession(std::uint64_t session_id);
    // Raises OpenFailed, counted as a failure of `operation` when `count`, once the database file
    // has been moved (looking at the path now), after `sealMovedFile`. The caller holds the writer
    // mutex.
    void refuseWhenMoved(std::string_view operation, bool count);
    // For the requests that look a session up before they take the writer mutex: a move already
    // seen answers OpenFailed rather than the NotFound of the session it ended. Waits for the
    // writer as `waitForWriter` does; past the limit the refusal goes uncounted.
    void refuseWhenSeenMoved(std::string_view operation, bool count, int client_fd);
    // Once the file has been moved: rolls back a session and empties the write-ahead log into the
    // file the writer has open, logging one line. Tried again by later writes until the log is
    // empty. The caller holds the writer mutex.
    void sealMovedFile() noexcept;
    // The same from a thread of its own, for a move that a read found: no write may come to do it.
    void sealInBackground() noexcept;
    // What a raised error of a write leaves behind; the caller holds the writer mutex and is
    // inside the catch block.
    void settleRaised(const WriterOperation& operation, HeldWriter& held) noexcept;
    // The caller holds the writer mutex; each takes the status mutex for its change.
    void countFailure(std::string_view operation, Error error,
                      std::optional<std::string_view> message = std::nullopt) noexcept;
    void recordError(std::string_view operation, Error error,
                     std::optional<std::string_view> message = std::nullopt) noexcept;
    void storeError(bool count, std::string_view operation, Error error,
                    std::optional<std::string_view> message) noexcept;
    void clearLastError() noexcept;
    void setActiveSession(std::optional<std::uint64_t> session_id) noexcept;
    void countCompleted() noexcept;
    void countFailed() noexcept;
    bool restoreAutocommit(std::string_view operation) noexcept;

    // Guarded by writer_mutex_. The caches hold statements of db_ and go before it.
    facet_sqlite::Database db_;
    // Its own synchronisation; built from db_.
    DatabaseFileWatch file_;
    // Guarded by writer_mutex_: the moved file's log was emptied, and the line about it logged.
    bool moved_file_sealed_ = false;
    bool moved_file_logged_ = false;
    // Started at most once, by the first read that sees the move; joined by the destructor.
    std::thread sealer_;
    std::optional<facts_sqlite::FactWriteCache> fact_write_cache_;
    std::optional<answer_artifacts::LiveViewStaleCache> live_view_stale_cache_;
    std::optional<search_sqlite::SearchSyncCache> search_sync_cache_;
    std::timed_mutex writer_mutex_;
    const std::chrono::milliseconds wait_limit_;
    std::int64_t session_last_activity_ms_ = 0;

    // Changed only by holders of writer_mutex_ (or at teardown, when no request runs), under
    // status_mutex_ as well; read under either.
    std::mutex status_mutex_;
    std::optional<std::uint64_t> active_session_id_;
    std::uint64_t completed_ = 0;
    std::uint64_t failed_ = 0;
    std::optional<std::string> last_error_operation_;
    std::optional<std::string> last_error_kind_;
    std::optional<std::string> last_error_message_;

    // Guarded by sessions_mutex_, which is taken after writer_mutex_ or alone.
    std::mutex sessions_mutex_;
    std::unordered_map<std::uint64_t, std::unique_ptr<SqlSession>> sessions_;
    std::uint64_t next_session_id_ = 1;
};

} // namespace http_app
