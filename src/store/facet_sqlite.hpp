// The SQLite layer every module goes through: the connection handle, prepared statements, the
// transaction guards (one that joins an open transaction, one that always owns its own, a named
// savepoint, one that is a savepoint inside an open transaction, a read snapshot), the guarded
// table rebuild, the schema installer, and the watches that stop a statement: once its caller
// has gone, or once a trigger planted in the file has run too long.
//
// Connections are opened in multi-thread mode: one connection is used by one thread at a time,
// and nothing here prevents misuse. Every failure raises `Failure` with the error's code;
// statements are finalised and owning transactions rolled back by their destructors.
#pragma once

#include "base/errors.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace facet_sqlite {

class StatementCache;
class InterruptWhenGone;
class PlantedTriggerLimit;

// What a connection's watch (InterruptWhenGone) shows to code that SQLite runs within one step of
// a statement, where no progress handler is called (a full-text module's tokenizer): the watch
// over the connection's statements now, and a mark that moves whenever the statement has made
// progress between two steps of its program (and whenever a watch begins or ends). One per open
// connection, made with it and shared by its Database with whatever registers such code.
struct WatchSlot {
    const InterruptWhenGone* current = nullptr;
    std::uint64_t progress = 0;
};

// How long a connection of a program sharing the file with the backend waits for another
// connection's lock before a statement fails as busy: the backend's own default, so a short
// write of either program delays the other instead of failing it.
inline constexpr std::uint32_t kDefaultBusyTimeoutMs = 1000;

// SQLite's integers are signed: an unsigned id above 2^63 - 1 would be stored negative and read
// back as another id, so every unsigned 64-bit id is bound through this. Raises ValueOutOfRange.
std::int64_t checkedInt64(std::uint64_t value);

// A row cap as SQLite's LIMIT takes it: LIMIT is signed, and a cap beyond its range is no cap at
// all, so it is bound as the largest value instead of being refused.
std::int64_t sqlLimit(std::uint64_t limit);

// Process-wide SQLite settings, for a program's main path before anything opens a connection:
// SQLite's global memory statistics are switched off, since nothing reads them and keeping them
// takes one process-wide mutex on every allocation of every connection. Returns false, changing
// nothing, once SQLite has been initialised (after the first connection was opened).
bool configureSqliteForProcess() noexcept;

// The checks on the text of a database path, which always names a file, made before anything is
// created or opened: an empty path, ":memory:" (nothing would be stored where the user expects
// it) and a path holding a NUL byte raise InvalidArguments; a path ending with "/" raises IsDir
// when it names a directory, else FileNotFound (the kernel opens no file through such a name). A
// relative name that starts with "file:" (in any letter case) is given "./" in front so that it is
// never read as a URI. Every other path is passed on unchanged.
std::string sqliteFileName(std::string_view path);

// Whether `name` is one of the SQL functions (or virtual-table modules) that SQL from outside the
// program must never reach: "fts3_tokenizer" hands out a library address and, given two
// arguments, makes SQLite call whatever address it is handed; "load_extension" loads code. This
// SQLite build has no "readfile", "writefile", "edit" or "sqlite_dbpage" (page-level reads and
// writes of the file); they are named so that a build that has them refuses them too, and so is
// the module "sqlite_stmt" (see isUnsafeSqlTable). Names compare without regard to ASCII case.
bool isUnsafeSqlFunction(std::string_view name) noexcept;

// Whether `name`, read as a table, is a virtual table SQLite serves under that name without any
// CREATE, which SQL from outside the program must not read: "sqlite_dbpage" (the file's pages)
// and "sqlite_stmt" (the text of every statement prepared on the connection, which on a shared
// connection holds other clients' statements and their literals). No table of the user's own can
// have such a name: names that start with "sqlite_" are SQLite's.
bool isUnsafeSqlTable(std::string_view name) noexcept;

class Database {
  public:
    // Every open applies the busy timeout set here (none until a program sets one), before
    // anything else runs on the connection. Set once at start-up, before connections are opened
    // on other threads; connections already open keep theirs.
    static void setBusyTimeoutForNewConnections(std::uint32_t ms) noexcept;
    static std::uint32_t busyTimeoutForNewConnections() noexcept;

    // A path is always a file path, checked by `sqliteFileName`. SQLite opens the file the
    // kernel would for the same text: the folder part is resolved by the kernel, not folded as
    // text, and must be a folder (FileNotFound when it is missing or no folder, whatever ".."
    // follows it; AccessDenied when it cannot be searched). A symbolic link is followed the same
    // way, its target's folder resolved by the kernel in turn (at most 40 links, as the kernel
    // allows), so a link into a missing folder is FileNotFound too. A path that names
    // a FIFO, a device or a socket is refused before anything opens it, with the name
    // fd_io::refuseSpecialFile gives (BadRequest).
    // Opens (creating if missing) the file at `path` read-write, then applies the foreign-key
    // switch. Raises IsDir when `path` names a folder, AccessDenied when the file system refuses
    // the file (it cannot be read, or a new one cannot be made in its folder), OpenFailed for
    // any other failure (so do the other opens of a file). A file that may be read but not
    // written opens for reading, as SQLite does: reads work, and the first write fails with
    // AccessDenied (`failureError`).
    static Database open(std::string_view path);
    // The same for a private in-memory database, the only way to get one.
    static Database openInMemory();
    // Opens an existing file read-write without ever creating one. Raises OpenFailed for a
    // missing file.
    static Database openExisting(std::string_view path);
    // Opens `path` read-only (it must exist); the foreign-key switch is applied as for `open`.
    static Database openReadOnly(std::string_view path);

    Database() = default;
    ~Database();
    Database(Database&& other) noexcept;
    Database& operator=(Database&& other) noexcept;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Closes the connection (deferred: statements still alive keep it until they are finalised).
    void close() noexcept;
    bool isOpen() const { return handle_ != nullptr; }
    sqlite3* handle() const { return handle_; }

    // Runs one statement or a script of several. On failure reports the plain line "sqlite exec
    // failed: " and SQLite's message to the diagnostics and raises ExecFailed.
    void exec(std::string_view sql) const;

    // Lets statements wait up to `ms` (capped at 2^31 - 1) for a lock another connection holds;
    // 0 makes them fail at once. Raises ExecFailed.
    void setBusyTimeout(std::uint32_t ms) const;

    // False when LOOMCORE_SQLITE_FOREIGN_KEYS is "0", or "off"/"false" in any letter case.
    static bool foreignKeysRequested();
    // Switches foreign keys on unless the environment says off; a failure is only a warning.
    void applyConnectionForeignKeys() const noexcept;

    // Whether the stored CREATE text of `table` contains `needle` (byte-exact). A missing table
    // or a NULL text gives false. Raises PrepareFailed / BindFailed / StepFailed.
    bool tableCreateSqlContains(std::string_view table, std::string_view needle) const;

    // Runs a table-rebuild script with foreign keys off inside "BEGIN IMMEDIATE". On success the
    // foreign-key switch is re-applied after COMMIT; on failure the transaction is rolled back,
    // the switch is re-applied all the same and the script's (or COMMIT's) error is raised.
    void execRebuildScript(std::string_view script) const;

    // Brings the file to the current schema. Must be called with no transaction open. With
    // `limit`, a run that has something to install is watched by it (PlantedTriggerLimit::watch):
    // a file found current costs it nothing.
    void applyStandaloneSchema(PlantedTriggerLimit* limit = nullptr) const;
    // Whether `applyStandaloneSchema` would find nothing to install or put back, asked without
    // writing or changing a setting, so on any connection (one that may not write included): for
    // a caller that installs on another connection, and only when something is missing. Raises
    // PrepareFailed / StepFailed.
    bool standaloneSchemaIsCurrent() const;

    bool inAutocommit() const;
    // "ROLLBACK" after a failure inside a transaction, run as `exec` runs it, unless there is no
    // transaction left to end: on some failures (a full disk, an I/O error, no memory, a busy
    // lock) SQLite has already rolled the whole transaction back itself, and a ROLLBACK would only
    // fail with "cannot rollback - no transaction is active". Raises the errors of `exec`.
    void rollbackIfOpen() const;
    std::int64_t lastInsertRowid() const;
    std::int64_t changes() const;

    // From now on the connection keeps up to `capacity` statements prepared with
    // `Statement::Reuse::keep` once they end, reset and with their bindings cleared, and hands
    // them out again for the same text instead of preparing it anew; the least recently used one
    // goes when a new text finds no room. For connections that run the same statements for many
    // requests; others prepare every statement as before. Raises OutOfMemory.
    void keepStatements(std::size_t capacity);
    // Whether any statement of the connection is between its first step and its reset: it would
    // hold a read snapshot (or a write) that the next user of the connection never asked for.
    bool hasStatementInProgress() const noexcept;

    // The connection's watch slot; null when the connection is closed.
    const std::shared_ptr<WatchSlot>& watchSlot() const noexcept { return watch_slot_; }

  private:
    friend class Statement;
    static Database openWithFlags(std::string_view path, int flags);
    static Database openFileName(const std::string& file_name, int flags, std::string_view shown);
    explicit Database(sqlite3* handle);
    sqlite3* handle_ = nullptr;
    std::shared_ptr<WatchSlot> watch_slot_;
    // Shared with the kept statements that are in use, which outlive it if the connection is
    // closed under them (they are then finalised on their own).
    std::shared_ptr<StatementCache> kept_;
};

// One prepared statement, finalised by its destructor. Parameters are bound by position
// (1-based, "?1", "?2" ...); text and blobs are bound as copies so the caller's buffers may go,
// except through `bindTextStatic`.
class Statement {
  public:
    // `keep`: on a connection that keeps statements (`Database::keepStatements`), take the kept
    // statement of this text when one is idle and give it back at the end; elsewhere the same
    // as `once`. For the hot statements of requests; a kept statement is always reset, its
    // bindings cleared, before it serves again.
    enum class Reuse { once, keep };

    // Raises PrepareFailed (also when the text holds no statement).
    Statement(const Database& db, std::string_view sql, Reuse reuse = Reuse::once);
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Each raises BindFailed.
    Statement& bindText(int index, std::string_view value);
    // Binds `value` without copying it: SQLite reads the bytes at every step until the parameter
    // is bound again, the bindings are cleared (`reset`) or the statement is finalised, so they
    // must stay alive and unchanged that long. For statements stepped many times in a loop.
    Statement& bindTextStatic(int index, std::string_view value);
    Statement& bindBlob(int index, std::string_view bytes);
    Statement& bindInt64(int index, std::int64_t value);
    // An unsigned id through `checkedInt64`: raises ValueOutOfRange above 2^63 - 1.
    Statement& bindUint64(int index, std::uint64_t value);
    Statement& bindDouble(int index, double value);
    Statement& bindNull(int index);
    Statement& bindOptionalText(int index, const std::optional<std::string>& value);
    Statement& bindOptionalText(int index, std::optional<std::string_view> value);
    Statement& bindOptionalInt64(int index, std::optional<std::int64_t> value);
    Statement& bindOptionalUint64(int index, std::optional<std::uint64_t> value);
    Statement& bindOptionalDouble(int index, std::optional<double> value);

    // True for a row, false at the end; anything else raises StepFailed (or the name
    // `failureError` gives). Inside a growth_watch::Gathering that counts the rows read, each row
    // is counted there, by its texts and blobs and about what a record of it takes, before
    // anything of it is copied.
    bool step();
    // Steps a statement that must run to completion (INSERT, UPDATE, DELETE). Raises StepFailed.
    void stepDone();
    // Steps a statement that must run to completion, as `stepDone` does, but answers false when
    // the step failed on a constraint (any extended code of SQLITE_CONSTRAINT): the statement's
    // own changes are then undone (unless its conflict clause is FAIL or ROLLBACK) and the caller
    // may try another way. Raises StepFailed for every other failure.
    bool stepDoneUnlessConstraint();
    // Steps a statement that must give a row. Raises StepFailed on error, MissingRow at the end.
    void stepRow();

    // Resets the statement and clears its bindings, for statements kept for reuse.
    void reset() noexcept;

    int columnCount() const;
    bool columnIsNull(int index) const;
    std::int64_t columnInt64(int index) const;
    double columnDouble(int index) const;
    // A NULL column reads as the empty string.
    std::string columnText(int index) const;
    // Valid until the next step, reset or destruction.
    std::string_view columnTextView(int index) const;
    std::optional<std::string> columnOptionalText(int index) const;
    // NULL is none; the text is valid until the next step, reset or destruction.
    std::optional<std::string_view> columnOptionalTextView(int index) const;
    std::optional<std::int64_t> columnOptionalInt64(int index) const;
    std::optional<double> columnOptionalDouble(int index) const;
    // Valid until the next step, reset or destruction.
    std::string_view columnBlob(int index) const;
    int columnType(int index) const;

    sqlite3_stmt* raw() const { return stmt_; }

  private:
    void checkBind(int rc);
    // `lifetime` is SQLITE_TRANSIENT (copied) or SQLITE_STATIC (borrowed).
    Statement& bindTextAs(int index, std::string_view value, void (*lifetime)(void*));
    // Finalises the statement, or gives a kept one back to its connection's cache.
    void release() noexcept;
    sqlite3_stmt* stmt_ = nullptr;
    // Set while the statement is lent out by its connection's cache: the cache and its slot.
    std::weak_ptr<StatementCache> home_;
    std::size_t slot_ = 0;
};

// The name for a statement or script that failed on `db`, read from the connection's last error:
// AccessDenied when the file system refused the write (the database file, or the folder its
// journal goes to, is read-only to this user, or the file system is), NoSpaceLeft when the disk
// or the user's quota is full (or the file reached its largest size, "PRAGMA max_page_count"),
// OutOfMemory when memory ran out (SQLite's own, or a statement's memory budget), else
// `otherwise`. Only the failure path asks the kernel anything.
Error failureError(sqlite3* db, Error otherwise) noexcept;

// Runs `sql`, one statement without parameters or rows such as "BEGIN IMMEDIATE" or "COMMIT", as
// `Database::exec` runs it (on failure SQLite's message to the diagnostics and ExecFailed), from
// the statement kept in `slot`: prepared there on first use, reset after every run. For the
// transaction control of a hot write path, which `exec` would parse anew every time. `slot` must
// belong to `db` and not outlive it.
void execKept(const Database& db, std::optional<Statement>& slot, std::string_view sql);

// While it lasts, a statement running on `db` is interrupted (SQLITE_INTERRUPT) once `gone`
// answers true for `context`: nobody waits for what it would give. What takes a statement long is
// either many steps or a few long calls (a function over a value of hundreds of megabytes takes a
// second in one step), so the watch goes by the clock: every kCheckSteps steps it reads a coarse
// monotonic clock, and it asks `gone` once kAskIntervalMs have passed since it last asked. A
// statement shorter than that never asks, and no more than a few of a statement's calls pass
// between two looks at the clock. `gone` is asked as well before every commit on `db`, whatever
// the clock says, which becomes a rollback (the COMMIT, or the statement committing on its own,
// fails with SQLITE_CONSTRAINT_COMMITHOOK) once it answers true: what a write did must not be kept
// for a caller that left after the last look. Once `gone` has answered true it is not asked again.
// While it lasts, the connection's WatchSlot shows it, and each call of its progress handler moves
// the slot's mark. A connection has one progress handler and one commit hook: a watch begun inside
// another on the same connection replaces it, and once it ends neither watches. Nothing happens
// when `gone` is null. `db` and `context` must outlive the guard.
class InterruptWhenGone {
  public:
    using Gone = bool (*)(void* context);
    // SQLite calls its progress handler only where its program jumps, at the end of a scan's row
    // of three or four steps: this lets at most two or three calls pass between two looks, and a
    // look costs a few nanoseconds (the coarse clock is a read of memory the kernel keeps).
    static constexpr int kCheckSteps = 8;
    // A poll of a socket costs about a microsecond: asked this seldom, it costs nothing that
    // shows, and a client that hangs up is seen within about this much time after a call ends.
    static constexpr std::int64_t kAskIntervalMs = 10;

    InterruptWhenGone(const Database& db, Gone gone, void* context) noexcept;
    ~InterruptWhenGone();
    InterruptWhenGone(const InterruptWhenGone&) = delete;
    InterruptWhenGone& operator=(const InterruptWhenGone&) = delete;

    // Ends the watch before the scope does.
    void stop() noexcept;
    // Whether a commit was turned into a rollback because `gone` answered true: the failure SQLite
    // then reports (SQLITE_CONSTRAINT_COMMITHOOK, "constraint failed") came from the caller's
    // leaving, as an interrupt does.
    bool refusedCommit() const noexcept { return refused_commit_; }

    // Whether the statement should stop: true once `gone` has answered true, which is asked as
    // the progress handler asks it (once kAskIntervalMs have passed since it was last asked). For
    // code SQLite runs within one step, found through the connection's WatchSlot.
    bool goneByClock() const;

  private:
    static int progress(void* self);
    static int beforeCommit(void* self);
    bool askGone() const;

    sqlite3* handle_ = nullptr;
    // The connection's slot, which shows this watch while it lasts; null for a watch that watches
    // nothing.
    WatchSlot* slot_ = nullptr;
    Gone gone_ = nullptr;
    void* context_ = nullptr;
    // Changed by the handlers, also for a guard its owner holds as const.
    mutable std::int64_t last_asked_ns_ = 0;
    mutable bool gone_seen_ = false;
    mutable bool refused_commit_ = false;
};

// What a program that opens the file and installs the schema gives a trigger planted in it (see
// PlantedTriggerLimit) when nobody is there to stop it: the installation's writes that fire such
// triggers (putting back the stopwords, the default workspace's row, an old file's repairs) touch
// few rows, and a trigger meant to run takes a small fraction of this for all of them.
inline constexpr std::int64_t kPlantedTriggerLimitMs = 10000;
// kPlantedTriggerLimitMs; a test build lets the end-to-end tests shorten it through the variable
// QUELLFIN_TEST_PLANTED_TRIGGER_LIMIT_MS, which no other build reads.
std::int64_t plantedTriggerLimitMs() noexcept;

// While it watches, a statement run on its connection in which a trigger fires that the schema
// installer did not create (one written into the file through SQL) is interrupted
// (SQLITE_INTERRUPT) once `limit_ms` milliseconds have passed since the first such trigger fired in
// it. For work that fires what others planted with nobody there to stop it, a program's start
// above all: a trigger without end would hold the program for ever. Statements that fire none of
// them run unbounded, the installer's own triggers included, since an upgrade of a large file may
// rightly take long. The limit runs from the first firing to the statement's end and is never
// renewed within it: a trigger that fires another at every row would otherwise keep it going
// without end. A trigger is the installer's own when its name and stored text are those the
// install script creates. While the file has another, the guard holds the connection's progress
// handler and trace callback until it goes, so nothing else may set them meanwhile (an
// InterruptWhenGone neither).
class PlantedTriggerLimit {
  public:
    // The planted trigger whose statement was stopped, and the table it fires on.
    struct Overrun {
        std::string trigger;
        std::string table;
        std::int64_t limit_ms = 0;
        // One line for the user: what was stopped, that nothing of it was kept, and how to
        // remove the trigger from the file.
        std::string text() const;
    };

    // Watches `db` at once.
    PlantedTriggerLimit(const Database& db, std::int64_t limit_ms);
    // Watches nothing until `watch` is called.
    explicit PlantedTriggerLimit(std::int64_t limit_ms);
    ~PlantedTriggerLimit();
    PlantedTriggerLimit(const PlantedTriggerLimit&) = delete;
    PlantedTriggerLimit& operator=(const PlantedTriggerLimit&) = delete;

    // Reads the file's triggers, and from then on watches `db`; nothing once it watches. Raises
    // PrepareFailed / StepFailed.
    void watch(const Database& db);

    // Null until a statement was stopped.
    const Overrun* overrun() const noexcept;

  private:
    struct Watch;
    std::unique_ptr<Watch> watch_;
};

// Scope guard over a transaction. When the connection is in autocommit mode it issues
// "BEGIN IMMEDIATE" and owns the transaction; inside an open transaction it joins it and issues
// nothing, so only the outermost scope commits or rolls back.
class Transaction {
  public:
    // Raises ExecFailed when "BEGIN IMMEDIATE" fails.
    explicit Transaction(const Database& db);
    // Rolls back an owned, uncommitted transaction (`Database::rollbackIfOpen`: nothing when SQLite
    // has already done so); a failed ROLLBACK is only a warning.
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    // Issues COMMIT when owning. On failure raises ExecFailed and stays uncommitted, so the
    // destructor rolls back.
    void commit();
    bool owns() const { return owns_; }
    bool done() const { return done_; }

  private:
    const Database& db_;
    bool owns_ = false;
    bool done_ = false;
};

// What a guard logs when it cannot undo its work on the way out of a failure: only a warning,
// since the failure that started the undo is the error the caller gets.
struct UndoWarning {
    // Nothing is logged when empty.
    std::string_view text;
    // Whether ": " and the name of the undo's own error follow the text.
    bool with_error_name = true;
};

// How an owned transaction begins. IMMEDIATE takes the write lock at once, so that a lock another
// connection holds is waited out for the busy timeout: SQLite fails at once, without waiting, a
// read transaction that turns into a write one. A plain (deferred) BEGIN takes no lock before the
// first read, for a transaction that only reads.
enum class Begin { immediate, deferred };

// The "BEGIN" and "COMMIT" of an owned transaction kept prepared between runs (as `execKept` keeps
// them), for a write path so hot that parsing them on every run would show. For one kind of begin;
// belongs to one connection and must not outlive it.
struct KeptTransactionStatements {
    std::optional<Statement> begin;
    std::optional<Statement> commit;
};

// A caller's own way of ending a failed transaction, run in place of a guard's "ROLLBACK": for a
// caller that must read the failed statement's SQLite code and message before a ROLLBACK
// replaces them. `run(context)` must end the transaction and must not raise.
struct CallerRollback {
    void (*run)(void* context) noexcept = nullptr;
    void* context = nullptr;
};

// A transaction this scope always begins itself, for work that must own its transaction: inside
// an open transaction SQLite refuses the BEGIN (ExecFailed) before anything is written. Commit
// explicitly; dropped uncommitted, the guard rolls back, also after a failed COMMIT. Nothing is
// rolled back when SQLite has already ended the transaction itself (a full disk, an interrupt),
// except through a caller's rollback, which always runs. Never raises from its destructor.
class OwnedTransaction {
  public:
    struct Options {
        Begin begin = Begin::immediate;
        // For a failed ROLLBACK; by default the failure is ignored.
        UndoWarning rollback_warning{};
        // For a failed ROLLBACK after a failed COMMIT, when it is not `rollback_warning`.
        std::optional<UndoWarning> commit_rollback_warning{};
        // Runs in place of "ROLLBACK" when set.
        CallerRollback rollback{};
        // Runs BEGIN and COMMIT from these statements when given; must belong to `db`.
        KeptTransactionStatements* kept = nullptr;
    };

    // Issues "BEGIN IMMEDIATE" (or "BEGIN"). Raises ExecFailed, AccessDenied or NoSpaceLeft
    // (`failureError`), as `Database::exec` does.
    explicit OwnedTransaction(const Database& db);
    OwnedTransaction(const Database& db, const Options& options);
    ~OwnedTransaction();
    OwnedTransaction(const OwnedTransaction&) = delete;
    OwnedTransaction& operator=(const OwnedTransaction&) = delete;

    // Issues "COMMIT". On failure raises as `exec` does and stays uncommitted, with the
    // transaction still open (its state may be read, its foreign-key violations listed), so
    // that the destructor rolls back.
    void commit();
    bool done() const { return done_; }

  private:
    const Database& db_;
    Options options_;
    bool done_ = false;
    bool commit_failed_ = false;
};

// A named savepoint over one scope's work. Inside a transaction a failure takes back this work
// alone and the transaction goes on; in autocommit mode "SAVEPOINT" opens a deferred transaction
// itself, which the release commits. Issues "SAVEPOINT <name>"; `commit` issues
// "RELEASE SAVEPOINT <name>"; dropped uncommitted, the guard issues
// "ROLLBACK TO SAVEPOINT <name>" and then "RELEASE SAVEPOINT <name>", and nothing when SQLite has
// already ended the whole transaction. The release is tried even when the rollback failed (a
// savepoint left open would keep the connection inside a transaction that nobody ends), except
// for a savepoint that opened the transaction, whose release would commit what the rollback
// failed to take back. `name` is an identifier of the program's own (never outside input) and
// must outlive the guard. Never raises from its destructor.
class Savepoint {
  public:
    struct Options {
        // For a failed ROLLBACK TO and a failed RELEASE on the way out; by default ignored.
        UndoWarning rollback_warning{};
        UndoWarning release_warning{};
    };

    // Raises as `Database::exec` does.
    Savepoint(const Database& db, std::string_view name);
    Savepoint(const Database& db, std::string_view name, const Options& options);
    ~Savepoint();
    Savepoint(const Savepoint&) = delete;
    Savepoint& operator=(const Savepoint&) = delete;

    // Keeps the work: "RELEASE SAVEPOINT <name>". On failure raises as `exec` does and stays
    // open, so that the destructor takes the work back.
    void commit();
    // Takes the work back on purpose: "ROLLBACK TO SAVEPOINT <name>", then
    // "RELEASE SAVEPOINT <name>". Raises the first failure as `exec` does; the destructor then
    // tries both once more.
    void rollback();
    bool done() const { return done_; }

  private:
    void run(std::string_view verb) const;

    const Database& db_;
    std::string_view name_;
    Options options_;
    // Opened in autocommit mode: the savepoint is the transaction.
    bool outermost_ = false;
    bool done_ = false;
};

// Work that is undone alone when it fails: in autocommit mode a transaction of its own
// ("BEGIN IMMEDIATE", an `OwnedTransaction`); inside an open transaction, when `join` allows, the
// savepoint `name` of that transaction (a `Savepoint`), so that the caller still decides about
// its own work. Without `join` it never joins: inside an open transaction the BEGIN is refused
// (ExecFailed) before anything is written. Commit explicitly; dropped uncommitted, the guard
// undoes the work as the guard it chose does. Never raises from its destructor.
class NestedTransaction {
  public:
    struct Options {
        bool join = true;
        // For the transaction of its own; `begin` is always IMMEDIATE.
        OwnedTransaction::Options transaction{};
        Savepoint::Options savepoint{};
    };

    // Raises as `Database::exec` does.
    NestedTransaction(const Database& db, std::string_view name, const Options& options);
    NestedTransaction(const NestedTransaction&) = delete;
    NestedTransaction& operator=(const NestedTransaction&) = delete;

    // "COMMIT" or "RELEASE SAVEPOINT <name>"; on failure raises as `exec` does and stays
    // uncommitted, with the work still in place, so that the destructor undoes it.
    void commit();
    // Whether the work is a savepoint of a transaction that was open before.
    bool joined() const { return savepoint_.has_value(); }
    bool done() const { return joined() ? savepoint_->done() : transaction_->done(); }

  private:
    std::optional<OwnedTransaction> transaction_;
    std::optional<Savepoint> savepoint_;
};

// One read transaction ("BEGIN", deferred) over several statements when the connection is in
// autocommit mode, so that all of them read the same state of the file and the connection takes
// its shared lock once; inside an open transaction it issues nothing. Only reads may run under it:
// the destructor rolls back.
class ReadSnapshot {
  public:
    // Raises ExecFailed.
    explicit ReadSnapshot(const Database& db);
    // A failed ROLLBACK is not reported: only reads ran, and SQLite ends the transaction itself
    // when the connection closes.
    ~ReadSnapshot();
    ReadSnapshot(const ReadSnapshot&) = delete;
    ReadSnapshot& operator=(const ReadSnapshot&) = delete;

  private:
    const Database& db_;
    bool owns_ = false;
};

} // namespace facet_sqlite
