#include "store/facet_sqlite.hpp"

#include "base/ascii.hpp"
#include "base/diagnostics.hpp"
#include "base/errors.hpp"
#include "base/fd_io.hpp"
#include "base/growth_watch.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <optional>
#include <sqlite3.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace facet_sqlite {
namespace {

std::atomic<std::uint32_t> busy_timeout_for_new_connections{0};

// Texts longer than this are prepared for each use: a request's own large statement would
// otherwise keep its memory for the connection's life.
constexpr std::size_t kMaxKeptStatementBytes = 8192;

// Nanoseconds of the coarse monotonic clock: updated by the kernel every tick (a few
// milliseconds) and read without a system call, so a watch can look at it every few steps.
std::int64_t coarseNowNs() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

constexpr std::int64_t kAskIntervalNs = InterruptWhenGone::kAskIntervalMs * 1'000'000;

} // namespace

// The statements a connection keeps between uses: a fixed number of slots, each empty or holding
// one prepared statement and its text, idle or lent to one `Statement`. Used by the connection's
// thread only.
class StatementCache {
  public:
    explicit StatementCache(std::size_t capacity) : slots_(capacity) {}
    ~StatementCache() {
        // A lent statement belongs to its `Statement` now, which finalises it on its own.
        for (Slot& slot : slots_) {
            if (slot.stmt != nullptr && !slot.lent) {
                sqlite3_finalize(slot.stmt);
            }
        }
    }
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;

    // The idle statement of `sql`, now lent; null when there is none.
    sqlite3_stmt* lend(std::string_view sql, std::size_t& slot_index) noexcept {
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            Slot& slot = slots_[i];
            if (slot.stmt != nullptr && !slot.lent && slot.sql.size() == sql.size() &&
                std::string_view(slot.sql) == sql) {
                slot.lent = true;
                slot_index = i;
                return slot.stmt;
            }
        }
        return nullptr;
    }

    // Takes `stmt`, just prepared from `sql`, into a slot as lent; false (and nothing taken) when
    // every slot is lent or the text is too long to keep.
    bool adopt(std::string_view sql, sqlite3_stmt* stmt, std::size_t& slot_index) {
        if (sql.size() > kMaxKeptStatementBytes) {
            return false;
        }
        Slot* chosen = nullptr;
        for (Slot& slot : slots_) {
            if (slot.stmt == nullptr) {
                chosen = &slot;
                break;
            }
            if (!slot.lent && (chosen == nullptr || slot.last_use < chosen->last_use)) {
                chosen = &slot;
            }
        }
        if (chosen == nullptr) {
            return false;
        }
        chosen->sql.assign(sql);
        if (chosen->stmt != nullptr) {
            sqlite3_finalize(chosen->stmt);
        }
        chosen->stmt = stmt;
        chosen->lent = true;
        slot_index = static_cast<std::size_t>(chosen - slots_.data());
        return true;
    }

    void giveBack(std::size_t slot_index) noexcept {
        Slot& slot = slots_[slot_index];
        slot.lent = false;
        slot.last_use = ++clock_;
    }

  private:
    struct Slot {
        std::string sql;
        sqlite3_stmt* stmt = nullptr;
        bool lent = false;
        std::uint64_t last_use = 0;
    };
    std::vector<Slot> slots_;
    std::uint64_t clock_ = 0;
};

std::int64_t checkedInt64(std::uint64_t value) {
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        raise(Error::ValueOutOfRange, "id " + std::to_string(value) + " above 2^63 - 1");
    }
    return static_cast<std::int64_t>(value);
}

std::int64_t sqlLimit(std::uint64_t limit) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(limit > kMax ? kMax : limit);
}

bool configureSqliteForProcess() noexcept {
    return sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
}

bool isUnsafeSqlFunction(std::string_view name) noexcept {
    constexpr std::string_view kUnsafe[] = {"fts3_tokenizer", "load_extension", "readfile",
                                            "writefile",      "edit",           "sqlite_dbpage",
                                            "sqlite_stmt"};
    for (const std::string_view unsafe : kUnsafe) {
        if (ascii::equalsIgnoringCase(name, unsafe)) {
            return true;
        }
    }
    return false;
}

bool isUnsafeSqlTable(std::string_view name) noexcept {
    return ascii::equalsIgnoringCase(name, "sqlite_dbpage") ||
           ascii::equalsIgnoringCase(name, "sqlite_stmt");
}

// ---------------------------------------------------------------------------------------------
// Database

void Database::setBusyTimeoutForNewConnections(std::uint32_t ms) noexcept {
    busy_timeout_for_new_connections.store(ms, std::memory_order_relaxed);
}

std::uint32_t Database::busyTimeoutForNewConnections() noexcept {
    return busy_timeout_for_new_connections.load(std::memory_order_relaxed);
}

std::string sqliteFileName(std::string_view path) {
    if (path.empty()) {
        raise(Error::InvalidArguments, "the database path is empty");
    }
    if (path == ":memory:") {
        raise(Error::InvalidArguments, "a database path names a file, not :memory:");
    }
    if (path.find('\0') != std::string_view::npos) {
        raise(Error::InvalidArguments, "a database path holds a NUL byte");
    }
    // SQLite drops a trailing "/" and opens the file before it; the kernel opens no file through
    // such a name (ENOTDIR, or EISDIR when creating one). Refused as the kernel would, so that
    // "base.db/" never reads or writes base.db.
    if (path.back() == '/') {
        struct stat info {};
        if (::stat(std::string(path).c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            raise(Error::IsDir, std::string(path));
        }
        raise(Error::FileNotFound, std::string(path) + ": a database path cannot end with /");
    }
    // SQLite reads a name that starts with "file:" as a URI (it is built to), which could
    // open a throw-away in-memory database or change the open mode behind the caller's back. The
    // same name after "./" is the plain relative file it looks like.
    if (ascii::startsWithIgnoringCase(path, "file:")) {
        return "./" + std::string(path);
    }
    return std::string(path);
}

namespace {

// The names for a database folder the kernel cannot resolve, as for any file the user named; a
// failure with no name of its own is the open's.
constexpr fd_io::FileErrors kDatabaseFolderErrors{Error::FileNotFound, Error::AccessDenied,
                                                  Error::IsDir,        Error::OpenFailed,
                                                  Error::OpenFailed,   Error::OpenFailed};

// The names for a database file the kernel refuses: a missing file is the open's failure (a
// command that may not create one says only that it could not open it), a refused one
// AccessDenied.
constexpr fd_io::FileErrors kDatabaseFileErrors{Error::OpenFailed, Error::AccessDenied,
                                                Error::IsDir,      Error::OpenFailed,
                                                Error::OpenFailed, Error::OpenFailed};

// Whether the errno value says the file system refused this user (or every user) the access.
bool accessRefused(int err) noexcept {
    return fd_io::fileError(err, kDatabaseFileErrors) == Error::AccessDenied;
}

// The folder part of `name` resolved by the kernel, then "/" and the last component as written.
// Raises the errno's name when the folder cannot be resolved (FileNotFound for a missing one or
// one that is no folder); `shown` is the path as the user gave it.
std::string resolveFolderPart(const std::string& name, const std::string& shown) {
    const std::size_t slash = name.rfind('/');
    const std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
    // The folder part has to be a folder, as it has to be for the kernel ("x.db/." would
    // otherwise open x.db).
    std::string resolved =
        fd_io::resolveFolder(fd_io::folderOf(name), kDatabaseFolderErrors, shown);
    if (resolved != "/") {
        resolved += '/';
    }
    return resolved + last;
}

// The kernel's own bound on the links one path may go through (Linux's MAXSYMLINKS).
constexpr int kMaxLinks = 40;

// The text of the symbolic link at `path`; nothing when it cannot be read (it changed since).
std::optional<std::string> linkTarget(const std::string& path, const struct stat& info) {
    std::string target(static_cast<std::size_t>(info.st_size) + 1, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    // A target longer than lstat said has been replaced since: read as gone.
    if (n < 0 || static_cast<std::size_t>(n) >= target.size()) {
        return std::nullopt;
    }
    target.resize(static_cast<std::size_t>(n));
    return target;
}

// The name SQLite is given for `path`: sqliteFileName's checks, then the folder part resolved by
// the kernel, and the same for the target of every symbolic link the last component leads
// through. Raises the errno's name when a folder cannot be resolved (FileNotFound for a missing
// one or one that is no folder), IsDir for a directory and BadRequest for a FIFO, device or
// socket.
std::string kernelFileName(std::string_view path) {
    const std::string shown(path);
    // SQLite makes a relative name absolute and folds "." and ".." as text, so "nodir/../x.db"
    // would open x.db although nodir does not exist, and "link/../x.db" a file beside the link
    // rather than beside its target. The kernel resolves the folder part instead; SQLite is given
    // that folder and the last component.
    std::string resolved = resolveFolderPart(sqliteFileName(path), shown);
    // SQLite would follow a link in the last component the same textual way, creating a file
    // where a dangling link's target folder does not even exist. Each target is resolved here
    // as the path itself was, so SQLite only ever sees the file the links end at.
    struct stat info {};
    for (int links = 0; ::lstat(resolved.c_str(), &info) == 0 && S_ISLNK(info.st_mode); ++links) {
        const std::optional<std::string> target =
            links < kMaxLinks ? linkTarget(resolved, info) : std::nullopt;
        if (!target) {
            const int err = links < kMaxLinks ? ENOENT : ELOOP;
            raise(fd_io::fileError(err, kDatabaseFolderErrors), shown + ": " + std::strerror(err));
        }
        const std::string beside = resolved.substr(0, resolved.rfind('/') + 1);
        resolved = resolveFolderPart(target->starts_with('/') ? *target : beside + *target, shown);
    }
    // A FIFO would hold a read-only open until a writer appears, and a device is no database:
    // both are refused before SQLite opens them (or leaves a journal beside them).
    if (::stat(resolved.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) {
            raise(Error::IsDir, shown);
        }
        fd_io::refuseSpecialFile(shown, info);
    }
    return resolved;
}

// Why the kernel would not let SQLite open `file_name` with `flags`: EISDIR for a folder, the
// errno of a file that may not be read (SQLite falls back to reading one it may not write, so
// a failed open is one that could not read), or of a folder that takes no new file; 0 when the
// kernel sees no reason.
int openRefusal(const std::string& file_name, int flags) {
    struct stat info {};
    if (::stat(file_name.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) {
            return EISDIR;
        }
        return ::faccessat(AT_FDCWD, file_name.c_str(), R_OK, AT_EACCESS) == 0 ? 0 : errno;
    }
    const int missing = errno;
    if (missing != ENOENT || (flags & SQLITE_OPEN_CREATE) == 0) {
        return missing;
    }
    const std::string folder = file_name.substr(0, std::max<std::size_t>(file_name.rfind('/'), 1));
    return ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
}

// The errno behind the connection's I/O error. SQLite records it for a failure inside a statement
// but not for one of the commit that ends it; the database file keeps its own (the unix VFS
// stores the errno of every failed call on it).
int ioErrno(sqlite3* db) noexcept {
    if (const int err = sqlite3_system_errno(db); err != 0) {
        return err;
    }
    int err = 0;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_LAST_ERRNO, &err) != SQLITE_OK) {
        return 0;
    }
    return err;
}

} // namespace

Error failureError(sqlite3* db, Error otherwise) noexcept {
    const int code = sqlite3_extended_errcode(db);
    switch (code & 0xff) {
    case SQLITE_READONLY: {
        // A journal that cannot be made in a folder this user may not write.
        if (code == SQLITE_READONLY_DIRECTORY) {
            return Error::AccessDenied;
        }
        // SQLite opens a file it may not write for reading, and refuses the first write. The
        // kernel says whether that is the file system's refusal: a connection opened read-only
        // on purpose, or one told to stay so, keeps `otherwise` on a file it could write.
        const char* file = sqlite3_db_filename(db, "main");
        if (sqlite3_db_readonly(db, "main") == 1 && file != nullptr && *file != '\0' &&
            ::faccessat(AT_FDCWD, file, W_OK, AT_EACCESS) != 0 && accessRefused(errno)) {
            return Error::AccessDenied;
        }
        return otherwise;
    }
    case SQLITE_CANTOPEN:
        // A journal or write-ahead log that cannot be created or opened.
        return accessRefused(sqlite3_system_errno(db)) ? Error::AccessDenied : otherwise;
    case SQLITE_FULL:
        return Error::NoSpaceLeft;
    case SQLITE_NOMEM:
        // Memory that ran out, or the memory budget a statement runs under (the backend's).
        return Error::OutOfMemory;
    case SQLITE_IOERR:
        // SQLite names a write that found the disk full SQLITE_FULL, but a flush or a truncation
        // that did, or a spent quota, only an I/O error: the kernel's errno tells them apart.
        return fd_io::noSpaceLeft(ioErrno(db)) ? Error::NoSpaceLeft : otherwise;
    default:
        return otherwise;
    }
}

Database Database::openWithFlags(std::string_view path, int flags) {
    return openFileName(kernelFileName(path), flags, path);
}

Database Database::openFileName(const std::string& file_name, int flags, std::string_view shown) {
    sqlite3* handle = nullptr;
    const int rc =
        sqlite3_open_v2(file_name.c_str(), &handle, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK || handle == nullptr) {
        if (handle != nullptr) {
            sqlite3_close_v2(handle);
        }
        // SQLite says only that it could not open; the kernel tells why, so that a folder named
        // as the database (or one that appeared since it was checked) and a file or folder this
        // user may not use get their own names.
        const int err = openRefusal(file_name, flags);
        raise(fd_io::fileError(err, kDatabaseFileErrors),
              std::string(shown) + (err != 0 ? std::string(": ") + std::strerror(err) : ""));
    }
    Database db(handle);
    if (const std::uint32_t ms = busyTimeoutForNewConnections(); ms > 0) {
        db.setBusyTimeout(ms);
    }
    db.applyConnectionForeignKeys();
    return db;
}

Database Database::open(std::string_view path) {
    return openWithFlags(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

Database Database::openInMemory() {
    return openFileName(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, ":memory:");
}

Database Database::openExisting(std::string_view path) {
    return openWithFlags(path, SQLITE_OPEN_READWRITE);
}

Database Database::openReadOnly(std::string_view path) {
    return openWithFlags(path, SQLITE_OPEN_READONLY);
}

Database::Database(sqlite3* handle) : handle_(handle), watch_slot_(std::make_shared<WatchSlot>()) {}

Database::~Database() {
    close();
}

Database::Database(Database&& other) noexcept
    : handle_(other.handle_), watch_slot_(std::move(other.watch_slot_)),
      kept_(std::move(other.kept_)) {
    other.handle_ = nullptr;
}

Database& Database::operator=(Database&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = other.handle_;
        watch_slot_ = std::move(other.watch_slot_);
        kept_ = std::move(other.kept_);
        other.handle_ = nullptr;
    }
    return *this;
}

void Database::close() noexcept {
    // Idle kept statements are finalised first, so that they do not keep the connection open.
    kept_.reset();
    if (handle_ != nullptr) {
        // Deferred close: statements someone still holds keep the connection until finalised.
        sqlite3_close_v2(handle_);
        handle_ = nullptr;
    }
    watch_slot_.reset();
}

void Database::exec(std::string_view sql) const {
    const std::string owned(sql);
    char* message = nullptr;
    const int rc = sqlite3_exec(handle_, owned.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        std::string detail;
        if (message != nullptr) {
            detail = message;
            diagnostics::plainLine("sqlite exec failed: " + detail + "\n");
            sqlite3_free(message);
        }
        raise(failureError(handle_, Error::ExecFailed), detail);
    }
}

void execKept(const Database& db, std::optional<Statement>& slot, std::string_view sql) {
    if (!slot) {
        try {
            slot.emplace(db, sql);
        } catch (const Failure& failure) {
            // exec fails the same text at the same point, as ExecFailed with this message.
            if (failure.code() != Error::PrepareFailed) {
                throw;
            }
        }
    }
    if (slot && sqlite3_step(slot->raw()) == SQLITE_DONE) {
        sqlite3_reset(slot->raw());
        return;
    }
    // Read before the reset, which leaves the same error in place anyway.
    const std::string detail = sqlite3_errmsg(db.handle());
    const Error error = failureError(db.handle(), Error::ExecFailed);
    if (slot) {
        sqlite3_reset(slot->raw());
    }
    diagnostics::plainLine("sqlite exec failed: " + detail + "\n");
    raise(error, detail);
}

void Database::setBusyTimeout(std::uint32_t ms) const {
    constexpr auto kMax = static_cast<std::uint32_t>(std::numeric_limits<int>::max());
    if (sqlite3_busy_timeout(handle_, static_cast<int>(ms > kMax ? kMax : ms)) != SQLITE_OK) {
        raise(Error::ExecFailed, "busy timeout");
    }
}

bool Database::foreignKeysRequested() {
    const char* value = std::getenv("LOOMCORE_SQLITE_FOREIGN_KEYS");
    if (value == nullptr) {
        return true;
    }
    const std::string_view v(value);
    return !(v == "0" || ascii::equalsIgnoringCase(v, "off") ||
             ascii::equalsIgnoringCase(v, "false"));
}

void Database::applyConnectionForeignKeys() const noexcept {
    if (!foreignKeysRequested()) {
        return;
    }
    try {
        exec("PRAGMA foreign_keys = ON");
    } catch (const Failure&) {
        diagnostics::warning("failed to enable sqlite foreign_keys on connection");
    }
}

bool Database::tableCreateSqlContains(std::string_view table, std::string_view needle) const {
    Statement stmt(*this,
                   "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?1 LIMIT 1");
    stmt.bindText(1, table);
    // No table or a NULL text is "does not contain"; a failed step is an error, never a miss:
    // the installer would otherwise rebuild a table that is already current.
    if (!stmt.step() || stmt.columnIsNull(0)) {
        return false;
    }
    return stmt.columnTextView(0).find(needle) != std::string_view::npos;
}

void Database::execRebuildScript(std::string_view script) const {
    exec("PRAGMA foreign_keys = OFF");
    try {
        // Rolled back, when it fails, before the switch is re-applied: inside a transaction
        // SQLite ignores it.
        OwnedTransaction transaction(
            *this,
            {.rollback_warning = {.text = "migration rollback failed", .with_error_name = false}});
        exec(script);
        transaction.commit();
    } catch (const Failure&) {
        // Foreign keys must not stay off on a connection the caller keeps using.
        applyConnectionForeignKeys();
        throw;
    }
    applyConnectionForeignKeys();
}

bool Database::inAutocommit() const {
    return sqlite3_get_autocommit(handle_) != 0;
}

void Database::rollbackIfOpen() const {
    if (!inAutocommit()) {
        exec("ROLLBACK");
    }
}

std::int64_t Database::lastInsertRowid() const {
    return sqlite3_last_insert_rowid(handle_);
}

std::int64_t Database::changes() const {
    return sqlite3_changes64(handle_);
}

void Database::keepStatements(std::size_t capacity) {
    kept_ = std::make_shared<StatementCache>(capacity);
}

bool Database::hasStatementInProgress() const noexcept {
    for (sqlite3_stmt* stmt = sqlite3_next_stmt(handle_, nullptr); stmt != nullptr;
         stmt = sqlite3_next_stmt(handle_, stmt)) {
        if (sqlite3_stmt_busy(stmt) != 0) {
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Statement

Statement::Statement(const Database& db, std::string_view sql, Reuse reuse) {
    const bool keep = reuse == Reuse::keep && db.kept_ != nullptr;
    if (keep) {
        if (sqlite3_stmt* kept = db.kept_->lend(sql, slot_)) {
            stmt_ = kept;
            home_ = db.kept_;
            return;
        }
    }
    const char* tail = nullptr;
    const int rc =
        sqlite3_prepare_v2(db.handle(), sql.data(), static_cast<int>(sql.size()), &stmt_, &tail);
    if (rc != SQLITE_OK || stmt_ == nullptr) {
        std::string detail = db.handle() != nullptr ? sqlite3_errmsg(db.handle()) : "";
        if (stmt_ != nullptr) {
            sqlite3_finalize(stmt_);
            stmt_ = nullptr;
        }
        raise(Error::PrepareFailed, detail);
    }
    if (keep) {
        try {
            if (db.kept_->adopt(sql, stmt_, slot_)) {
                home_ = db.kept_;
            }
        } catch (...) {
            // Without memory for the text the statement simply is not kept.
        }
    }
}

Statement::~Statement() {
    release();
}

void Statement::release() noexcept {
    if (stmt_ == nullptr) {
        return;
    }
    if (const std::shared_ptr<StatementCache> home = home_.lock()) {
        // Nothing of this use may reach the next one: no open read, no bound value.
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        home->giveBack(slot_);
    } else {
        sqlite3_finalize(stmt_);
    }
    stmt_ = nullptr;
    home_.reset();
}

Statement::Statement(Statement&& other) noexcept
    : stmt_(other.stmt_), home_(std::move(other.home_)), slot_(other.slot_) {
    other.stmt_ = nullptr;
    other.home_.reset();
}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        release();
        stmt_ = other.stmt_;
        home_ = std::move(other.home_);
        slot_ = other.slot_;
        other.stmt_ = nullptr;
        other.home_.reset();
    }
    return *this;
}

void Statement::checkBind(int rc) {
    if (rc != SQLITE_OK) {
        raise(Error::BindFailed, sqlite3_errstr(rc));
    }
}

Statement& Statement::bindTextAs(int index, std::string_view value, void (*lifetime)(void*)) {
    // A null pointer would bind SQL NULL; an empty text must stay an empty text.
    const char* data = value.data() != nullptr ? value.data() : "";
    checkBind(sqlite3_bind_text64(stmt_, index, data, value.size(), lifetime, SQLITE_UTF8));
    return *this;
}

Statement& Statement::bindText(int index, std::string_view value) {
    return bindTextAs(index, value, SQLITE_TRANSIENT);
}

Statement& Statement::bindTextStatic(int index, std::string_view value) {
    return bindTextAs(index, value, SQLITE_STATIC);
}

Statement& Statement::bindBlob(int index, std::string_view bytes) {
    const char* data = bytes.data() != nullptr ? bytes.data() : "";
    checkBind(sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_TRANSIENT));
    return *this;
}

Statement& Statement::bindInt64(int index, std::int64_t value) {
    checkBind(sqlite3_bind_int64(stmt_, index, value));
    return *this;
}

Statement& Statement::bindUint64(int index, std::uint64_t value) {
    return bindInt64(index, checkedInt64(value));
}

Statement& Statement::bindDouble(int index, double value) {
    checkBind(sqlite3_bind_double(stmt_, index, value));
    return *this;
}

Statement& Statement::bindNull(int index) {
    checkBind(sqlite3_bind_null(stmt_, index));
    return *this;
}

Statement& Statement::bindOptionalText(int index, const std::optional<std::string>& value) {
    return value ? bindText(index, *value) : bindNull(index);
}

Statement& Statement::bindOptionalText(int index, std::optional<std::string_view> value) {
    return value ? bindText(index, *value) : bindNull(index);
}

Statement& Statement::bindOptionalInt64(int index, std::optional<std::int64_t> value) {
    return value ? bindInt64(index, *value) : bindNull(index);
}

Statement& Statement::bindOptionalUint64(int index, std::optional<std::uint64_t> value) {
    return value ? bindUint64(index, *value) : bindNull(index);
}

Statement& Statement::bindOptionalDouble(int index, std::optional<double> value) {
    return value ? bindDouble(index, *value) : bindNull(index);
}

namespace {

[[noreturn]] void raiseStepFailure(sqlite3_stmt* stmt) {
    sqlite3* db = sqlite3_db_handle(stmt);
    raise(failureError(db, Error::StepFailed), sqlite3_errmsg(db));
}

// What a row read for a document costs once it is copied into records: its texts and blobs, and
// about what a record takes for each value and for itself.
constexpr std::size_t kGatheredValueBytes = 32;
constexpr std::size_t kGatheredRowBytes = 64;

// Asks the gathering open on this thread for the row `stmt` has just read, before any of it is
// copied out of SQLite.
void gatherRow(sqlite3_stmt* stmt) {
    const int columns = sqlite3_column_count(stmt);
    std::size_t bytes = kGatheredRowBytes + kGatheredValueBytes * static_cast<std::size_t>(columns);
    for (int i = 0; i < columns; ++i) {
        const int type = sqlite3_column_type(stmt, i);
        if (type == SQLITE_TEXT || type == SQLITE_BLOB) {
            bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
        }
    }
    growth_watch::gather(bytes);
}

} // namespace

bool Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) {
        if (growth_watch::gatheringRows()) {
            gatherRow(stmt_);
        }
        return true;
    }
    if (rc == SQLITE_DONE) {
        return false;
    }
    raiseStepFailure(stmt_);
}

void Statement::stepDone() {
    const int rc = sqlite3_step(stmt_);
    if (rc != SQLITE_DONE) {
        raiseStepFailure(stmt_);
    }
}

bool Statement::stepDoneUnlessConstraint() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_DONE) {
        return true;
    }
    if ((rc & 0xff) == SQLITE_CONSTRAINT) {
        return false;
    }
    raiseStepFailure(stmt_);
}

void Statement::stepRow() {
    if (!step()) {
        raise(Error::MissingRow);
    }
}

void Statement::reset() noexcept {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

int Statement::columnCount() const {
    return sqlite3_column_count(stmt_);
}

bool Statement::columnIsNull(int index) const {
    return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

int Statement::columnType(int index) const {
    return sqlite3_column_type(stmt_, index);
}

std::int64_t Statement::columnInt64(int index) const {
    return sqlite3_column_int64(stmt_, index);
}

double Statement::columnDouble(int index) const {
    return sqlite3_column_double(stmt_, index);
}

std::string_view Statement::columnTextView(int index) const {
    const auto* text = sqlite3_column_text(stmt_, index);
    if (text == nullptr) {
        return {};
    }
    const int size = sqlite3_column_bytes(stmt_, index);
    return {reinterpret_cast<const char*>(text), static_cast<std::size_t>(size)};
}

std::string Statement::columnText(int index) const {
    return std::string(columnTextView(index));
}

std::optional<std::string> Statement::columnOptionalText(int index) const {
    if (columnIsNull(index)) {
        return std::nullopt;
    }
    return columnText(index);
}

std::optional<std::string_view> Statement::columnOptionalTextView(int index) const {
    if (columnIsNull(index)) {
        return std::nullopt;
    }
    return columnTextView(index);
}

std::optional<std::int64_t> Statement::columnOptionalInt64(int index) const {
    if (columnIsNull(index)) {
        return std::nullopt;
    }
    return columnInt64(index);
}

std::optional<double> Statement::columnOptionalDouble(int index) const {
    if (columnIsNull(index)) {
        return std::nullopt;
    }
    return columnDouble(index);
}

std::string_view Statement::columnBlob(int index) const {
    const void* data = sqlite3_column_blob(stmt_, index);
    if (data == nullptr) {
        return {};
    }
    const int size = sqlite3_column_bytes(stmt_, index);
    return {static_cast<const char*>(data), static_cast<std::size_t>(size)};
}

// ---------------------------------------------------------------------------------------------
// InterruptWhenGone

InterruptWhenGone::InterruptWhenGone(const Database& db, Gone gone, void* context) noexcept {
    if (gone == nullptr) {
        return;
    }
    handle_ = db.handle();
    gone_ = gone;
    context_ = context;
    last_asked_ns_ = coarseNowNs();
    sqlite3_progress_handler(handle_, kCheckSteps, progress, this);
    sqlite3_commit_hook(handle_, beforeCommit, this);
    slot_ = db.watchSlot().get();
    if (slot_ != nullptr) {
        slot_->current = this;
        ++slot_->progress;
    }
}

InterruptWhenGone::~InterruptWhenGone() {
    stop();
}

void InterruptWhenGone::stop() noexcept {
    if (handle_ != nullptr) {
        sqlite3_progress_handler(handle_, 0, nullptr, nullptr);
        sqlite3_commit_hook(handle_, nullptr, nullptr);
        handle_ = nullptr;
    }
    if (slot_ != nullptr) {
        if (slot_->current == this) {
            slot_->current = nullptr;
        }
        ++slot_->progress;
        slot_ = nullptr;
    }
}

bool InterruptWhenGone::askGone() const {
    gone_seen_ = gone_seen_ || gone_(context_);
    return gone_seen_;
}

bool InterruptWhenGone::goneByClock() const {
    if (gone_seen_) {
        return true;
    }
    const std::int64_t now = coarseNowNs();
    if (now - last_asked_ns_ < kAskIntervalNs) {
        return false;
    }
    last_asked_ns_ = now;
    return askGone();
}

int InterruptWhenGone::progress(void* self) {
    const auto* watch = static_cast<const InterruptWhenGone*>(self);
    if (watch->slot_ != nullptr) {
        ++watch->slot_->progress;
    }
    return watch->goneByClock() ? 1 : 0;
}

int InterruptWhenGone::beforeCommit(void* self) {
    const auto* watch = static_cast<const InterruptWhenGone*>(self);
    if (!watch->askGone()) {
        return 0;
    }
    watch->refused_commit_ = true;
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Transaction

Transaction::Transaction(const Database& db) : db_(db) {
    if (db_.inAutocommit()) {
        db_.exec("BEGIN IMMEDIATE");
        owns_ = true;
    }
}

Transaction::~Transaction() {
    // A failure SQLite answered by rolling back the whole transaction leaves nothing to undo.
    if (owns_ && !done_ && !db_.inAutocommit()) {
        try {
            Statement(db_, "ROLLBACK", Statement::Reuse::keep).stepDone();
        } catch (const Failure&) {
            diagnostics::warning("transaction rollback failed");
        }
    }
}

void Transaction::commit() {
    if (owns_) {
        db_.exec("COMMIT");
    }
    done_ = true;
}

namespace {

void warnUndoFailed(const UndoWarning& warning, Error error) noexcept {
    if (warning.text.empty()) {
        return;
    }
    try {
        std::string message(warning.text);
        if (warning.with_error_name) {
            message += ": ";
            message += errorName(error);
        }
        diagnostics::warning(message);
    } catch (...) {
        // No memory for the line: the caller's own error still goes up.
    }
}

// Runs `undo` on the way out of a failure; its own failure is only warned about.
template <typename Undo> void undoOrWarn(const UndoWarning& warning, Undo&& undo) noexcept {
    try {
        undo();
    } catch (const Failure& failure) {
        warnUndoFailed(warning, failure.code());
    } catch (...) {
        // Only the copy of a statement's text allocates.
        warnUndoFailed(warning, Error::OutOfMemory);
    }
}

// One transaction control statement, from the kept statement when there is one, else as `exec`
// runs it: the same failure either way.
void runTransactionControl(const Database& db, std::optional<Statement>* kept,
                           std::string_view sql) {
    if (kept != nullptr) {
        execKept(db, *kept, sql);
    } else {
        db.exec(sql);
    }
}

} // namespace

OwnedTransaction::OwnedTransaction(const Database& db) : OwnedTransaction(db, Options{}) {}

OwnedTransaction::OwnedTransaction(const Database& db, const Options& options)
    : db_(db), options_(options) {
    runTransactionControl(db_, options_.kept != nullptr ? &options_.kept->begin : nullptr,
                          options_.begin == Begin::immediate ? "BEGIN IMMEDIATE" : "BEGIN");
}

OwnedTransaction::~OwnedTransaction() {
    if (done_) {
        return;
    }
    if (options_.rollback.run != nullptr) {
        options_.rollback.run(options_.rollback.context);
        return;
    }
    const UndoWarning& warning = commit_failed_ && options_.commit_rollback_warning
                                     ? *options_.commit_rollback_warning
                                     : options_.rollback_warning;
    undoOrWarn(warning, [&] { db_.rollbackIfOpen(); });
}

void OwnedTransaction::commit() {
    try {
        runTransactionControl(db_, options_.kept != nullptr ? &options_.kept->commit : nullptr,
                              "COMMIT");
    } catch (...) {
        commit_failed_ = true;
        throw;
    }
    done_ = true;
}

Savepoint::Savepoint(const Database& db, std::string_view name) : Savepoint(db, name, Options{}) {}

Savepoint::Savepoint(const Database& db, std::string_view name, const Options& options)
    : db_(db), name_(name), options_(options), outermost_(db.inAutocommit()) {
    run("SAVEPOINT ");
}

Savepoint::~Savepoint() {
    // A failure SQLite answered by ending the whole transaction took the savepoint with it.
    if (done_ || db_.inAutocommit()) {
        return;
    }
    bool rolled_back = false;
    undoOrWarn(options_.rollback_warning, [&] {
        run("ROLLBACK TO SAVEPOINT ");
        rolled_back = true;
    });
    // The release of a savepoint that opened the transaction commits it, with whatever a failed
    // rollback left in it: that transaction stays open instead, and SQLite rolls it back at the
    // latest when the connection closes.
    if (rolled_back || !outermost_) {
        undoOrWarn(options_.release_warning, [&] { run("RELEASE SAVEPOINT "); });
    }
}

void Savepoint::commit() {
    run("RELEASE SAVEPOINT ");
    done_ = true;
}

void Savepoint::rollback() {
    run("ROLLBACK TO SAVEPOINT ");
    run("RELEASE SAVEPOINT ");
    done_ = true;
}

void Savepoint::run(std::string_view verb) const {
    std::string sql(verb);
    sql += name_;
    db_.exec(sql);
}

NestedTransaction::NestedTransaction(const Database& db, std::string_view name,
                                     const Options& options) {
    if (options.join && !db.inAutocommit()) {
        savepoint_.emplace(db, name, options.savepoint);
        return;
    }
    OwnedTransaction::Options own = options.transaction;
    own.begin = Begin::immediate;
    transaction_.emplace(db, own);
}

void NestedTransaction::commit() {
    if (savepoint_) {
        savepoint_->commit();
    } else {
        transaction_->commit();
    }
}

ReadSnapshot::ReadSnapshot(const Database& db) : db_(db) {
    if (db_.inAutocommit()) {
        // Kept like the reads it wraps: on a connection that serves many short walks, preparing
        // these would cost as much as a short walk's rows.
        Statement(db_, "BEGIN", Statement::Reuse::keep).stepDone();
        owns_ = true;
    }
}

ReadSnapshot::~ReadSnapshot() {
    if (owns_ && !db_.inAutocommit()) {
        try {
            Statement(db_, "ROLLBACK", Statement::Reuse::keep).stepDone();
        } catch (const Failure&) {
            // Nothing to lose: only reads ran, and the caller's own error is the one to report.
        }
    }
}

} // namespace facet_sqlite
