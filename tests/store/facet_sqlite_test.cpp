#include "base/errors.hpp"
#include "store/facet_sqlite.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace facet_sqlite_test {
using facet_sqlite::Begin;
using facet_sqlite::Database;
using facet_sqlite::NestedTransaction;
using facet_sqlite::OwnedTransaction;
using facet_sqlite::Savepoint;
using facet_sqlite::Statement;
using facet_sqlite::Transaction;

namespace {

using test_support::errorOf;
using test_support::scalar;

// Records every statement a connection runs, so tests can see which BEGIN/COMMIT/ROLLBACK a
// guard issued.
struct TraceLog {
    std::vector<std::string> statements;
    static int callback(unsigned, void* ctx, void* p, void*) {
        auto* self = static_cast<TraceLog*>(ctx);
        const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(p));
        self->statements.emplace_back(sql != nullptr ? sql : "");
        return 0;
    }
    void attach(const Database& db) {
        sqlite3_trace_v2(db.handle(), SQLITE_TRACE_STMT, &TraceLog::callback, this);
    }
};

} // namespace

TEST(FacetSqliteForeignKeys, EnvironmentSwitch) {
    struct Case {
        std::optional<std::string> value;
        bool on;
    };
    const Case cases[] = {
        {std::nullopt, true}, {"0", false},     {"off", false}, {"OFF", false},
        {"false", false},     {"False", false}, {"00", true},   {"no", true},
        {"", true},           {"1", true},      {" 0", true},   {"on", true},
    };
    for (const auto& c : cases) {
        test_support::ScopedEnv env("LOOMCORE_SQLITE_FOREIGN_KEYS", c.value);
        Database db = Database::openInMemory();
        EXPECT_EQ(scalar(db, "PRAGMA foreign_keys"), c.on ? 1 : 0)
            << "value: " << (c.value ? "'" + *c.value + "'" : "unset");
    }
}

// The folder part is the kernel's to resolve: a missing folder is named so, and nothing is made.
TEST(FacetSqliteDatabase, OpenFailsOnUnreachablePath) {
    EXPECT_EQ(errorOf([] { Database::open("/nonexistent-dir/sub/x.sqlite"); }),
              Error::FileNotFound);
    EXPECT_EQ(errorOf([] { Database::open("/nonexistent-dir/../x.sqlite"); }), Error::FileNotFound);
    EXPECT_FALSE(std::filesystem::exists("/x.sqlite"));
}

TEST(FacetSqliteDatabase, APathIsAlwaysAFilePath) {
    const struct {
        std::string path;
        std::optional<std::string> file_name; // nullopt: InvalidArguments
    } cases[] = {
        {"data/q.sqlite", "data/q.sqlite"},
        {"/tmp/file:x.db", "/tmp/file:x.db"},
        {"file:x.db?mode=memory", "./file:x.db?mode=memory"},
        {"FILE:x.db", "./FILE:x.db"},
        {"file:", "./file:"},
        {"fil", "fil"},
        {":memory:x", ":memory:x"},
        {"", std::nullopt},
        {":memory:", std::nullopt},
    };
    for (const auto& c : cases) {
        if (c.file_name) {
            EXPECT_EQ(facet_sqlite::sqliteFileName(c.path), *c.file_name) << c.path;
        } else {
            EXPECT_EQ(errorOf([&] { facet_sqlite::sqliteFileName(c.path); }),
                      Error::InvalidArguments)
                << c.path;
            EXPECT_EQ(errorOf([&] { Database::open(c.path); }), Error::InvalidArguments);
            EXPECT_EQ(errorOf([&] { Database::openReadOnly(c.path); }), Error::InvalidArguments);
        }
    }
    EXPECT_TRUE(Database::openInMemory().isOpen());
}

TEST(FacetSqliteDatabase, OpenExistingNeverCreatesTheFile) {
    test_support::TempDir dir;
    const std::string path = dir.file("absent.sqlite");
    EXPECT_EQ(errorOf([&] { Database::openExisting(path); }), Error::OpenFailed);
    EXPECT_FALSE(std::filesystem::exists(path));
    Database::open(path).exec("CREATE TABLE t (x)");
    Database db = Database::openExisting(path);
    db.exec("INSERT INTO t VALUES (1)");
}

TEST(FacetSqliteDatabase, ExecRunsUntilFailingStatementAndReportsIt) {
    Database db = Database::openInMemory();
    test_support::StderrCapture capture;
    EXPECT_EQ(errorOf([&] {
                  db.exec("CREATE TABLE a(x); INSERT INTO a VALUES (1); INSERT INTO missing "
                          "VALUES (2); INSERT INTO a VALUES (3);");
              }),
              Error::ExecFailed);
    EXPECT_EQ(capture.take(), "sqlite exec failed: no such table: missing\n");
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM a"), 1);
}

// A kept transaction-control statement is prepared once and fails as exec fails: the same
// message on standard error, ExecFailed, and the statement serves again afterwards.
TEST(FacetSqliteDatabase, ExecKeptRunsLikeExecFromOneStatement) {
    Database db = Database::openInMemory();
    db.exec("CREATE TABLE a(x)");
    std::optional<Statement> begin;
    std::optional<Statement> commit;
    facet_sqlite::execKept(db, begin, "BEGIN IMMEDIATE");
    const sqlite3_stmt* prepared = begin->raw();
    db.exec("INSERT INTO a VALUES (1)");
    facet_sqlite::execKept(db, commit, "COMMIT");
    EXPECT_TRUE(db.inAutocommit());
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM a"), 1);

    for (const auto& run : std::initializer_list<std::function<void()>>{
             [&] { db.exec("COMMIT"); }, [&] { facet_sqlite::execKept(db, commit, "COMMIT"); }}) {
        test_support::StderrCapture capture;
        EXPECT_EQ(errorOf(run), Error::ExecFailed);
        EXPECT_EQ(capture.take(), "sqlite exec failed: cannot commit - no transaction is active\n");
    }
    std::optional<Statement> bad;
    {
        test_support::StderrCapture capture;
        EXPECT_EQ(errorOf([&] { facet_sqlite::execKept(db, bad, "BEGIN NOWHERE"); }),
                  Error::ExecFailed);
        EXPECT_EQ(capture.take(), "sqlite exec failed: near \"NOWHERE\": syntax error\n");
    }

    facet_sqlite::execKept(db, begin, "BEGIN IMMEDIATE");
    EXPECT_EQ(begin->raw(), prepared);
    db.exec("INSERT INTO a VALUES (2)");
    facet_sqlite::execKept(db, commit, "COMMIT");
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM a"), 2);
}

TEST(FacetSqliteDatabase, TableCreateSqlContains) {
    Database db = Database::openInMemory();
    db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT)");
    EXPECT_TRUE(db.tableCreateSqlContains("t", "id INTEGER PRIMARY KEY AUTOINCREMENT"));
    EXPECT_FALSE(db.tableCreateSqlContains("t", "id integer primary key"));
    EXPECT_FALSE(db.tableCreateSqlContains("missing", "id"));
    // An interrupted look-up is an error, not "does not contain".
    sqlite3_progress_handler(
        db.handle(), 1, [](void*) { return 1; }, nullptr);
    EXPECT_EQ(errorOf([&] { db.tableCreateSqlContains("t", "id"); }), Error::StepFailed);
    sqlite3_progress_handler(db.handle(), 0, nullptr, nullptr);
    EXPECT_TRUE(db.tableCreateSqlContains("t", "name TEXT"));
}

TEST(FacetSqliteStatement, BindsAndReadsTypedValues) {
    Database db = Database::openInMemory();
    db.exec("CREATE TABLE t (a TEXT, b BLOB, c INTEGER, d REAL, e TEXT)");
    {
        Statement ins(db, "INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5)");
        const std::string text("h\0llo", 5);
        ins.bindText(1, std::string_view{})
            .bindBlob(2, text)
            .bindInt64(3, INT64_MIN)
            .bindDouble(4, 0.5)
            .bindOptionalText(5, std::optional<std::string>{});
        ins.stepDone();
    }
    Statement sel(db, "SELECT a, b, c, d, e, typeof(a) FROM t");
    sel.stepRow();
    // An empty view binds the empty text, never NULL.
    EXPECT_EQ(sel.columnText(5), "text");
    EXPECT_EQ(sel.columnText(0), "");
    EXPECT_EQ(sel.columnBlob(1).size(), 5u);
    EXPECT_EQ(sel.columnInt64(2), INT64_MIN);
    EXPECT_EQ(sel.columnDouble(3), 0.5);
    EXPECT_FALSE(sel.columnOptionalText(4).has_value());
    EXPECT_FALSE(sel.step());
}

// Only NULL reads as none; any other value reads as its plain accessor reads it, zero bytes and
// the ends of the integer range included.
TEST(FacetSqliteStatement, OptionalColumnsAreNoneOnlyForNull) {
    Database db = Database::openInMemory();
    Statement sel(db, "SELECT NULL, '', 'a' || char(0) || 'b', -9223372036854775808, 2.5, 12");
    sel.stepRow();
    for (int i = 0; i < sel.columnCount(); ++i) {
        SCOPED_TRACE(i);
        const bool null = i == 0;
        EXPECT_EQ(sel.columnOptionalTextView(i).has_value(), !null);
        EXPECT_EQ(sel.columnOptionalText(i).has_value(), !null);
        EXPECT_EQ(sel.columnOptionalInt64(i).has_value(), !null);
        EXPECT_EQ(sel.columnOptionalDouble(i).has_value(), !null);
        if (!null) {
            EXPECT_EQ(*sel.columnOptionalTextView(i), sel.columnTextView(i));
            EXPECT_EQ(*sel.columnOptionalText(i), sel.columnText(i));
            EXPECT_EQ(*sel.columnOptionalInt64(i), sel.columnInt64(i));
            EXPECT_EQ(*sel.columnOptionalDouble(i), sel.columnDouble(i));
        }
    }
    EXPECT_EQ(sel.columnOptionalTextView(2),
              std::optional<std::string_view>(std::string_view("a\0b", 3)));
    EXPECT_EQ(sel.columnOptionalInt64(3), std::optional<std::int64_t>(INT64_MIN));
    EXPECT_EQ(sel.columnOptionalDouble(4), std::optional<double>(2.5));
}

TEST(FacetSqliteStatement, ErrorsNameTheStage) {
    Database db = Database::openInMemory();
    db.exec("CREATE TABLE t (a INTEGER NOT NULL)");
    EXPECT_EQ(errorOf([&] { Statement s(db, "SELEC nonsense"); }), Error::PrepareFailed);
    EXPECT_EQ(errorOf([&] { Statement s(db, "   "); }), Error::PrepareFailed);
    EXPECT_EQ(errorOf([&] {
                  Statement s(db, "SELECT ?1");
                  s.bindInt64(3, 1);
              }),
              Error::BindFailed);
    EXPECT_EQ(errorOf([&] {
                  Statement s(db, "INSERT INTO t VALUES (NULL)");
                  s.stepDone();
              }),
              Error::StepFailed);
    EXPECT_EQ(errorOf([&] {
                  Statement s(db, "SELECT a FROM t");
                  s.stepRow();
              }),
              Error::MissingRow);
}

// A statically bound text is read at each step, so the same buffer rebuilt between steps gives
// each row its own value. A constraint failure answers false and leaves nothing of the statement
// behind, in or out of a transaction; any other failure still raises.
TEST(FacetSqliteStatement, StaticTextsAndConstraintFailuresAnsweredFalse) {
    Database db = Database::openInMemory();
    db.exec("CREATE TABLE t (k TEXT PRIMARY KEY, v TEXT NOT NULL CHECK(v <> 'bad'));"
            "CREATE TABLE u (k TEXT UNIQUE, n INTEGER)");
    Statement ins(db, "INSERT INTO t VALUES (?1, ?2)");
    std::string key;
    const auto insert = [&](std::string_view k, std::string_view v) {
        key.assign(k);
        ins.reset();
        ins.bindTextStatic(1, key).bindTextStatic(2, v);
        return ins.stepDoneUnlessConstraint();
    };
    Transaction tx(db);
    EXPECT_TRUE(insert("a", std::string_view{}));
    EXPECT_TRUE(insert("b", "x"));
    EXPECT_FALSE(insert("a", "y"));
    EXPECT_FALSE(insert("c", "bad"));
    EXPECT_TRUE(insert("c", "z"));
    tx.commit();
    EXPECT_EQ(test_support::lines(db, "SELECT k, v, typeof(v) FROM t ORDER BY k"),
              (std::vector<std::string>{"'a'|''|'text'", "'b'|'x'|'text'", "'c'|'z'|'text'"}));
    Statement overflow(db, "INSERT INTO u VALUES ('k', abs(?1))");
    overflow.bindInt64(1, INT64_MIN);
    EXPECT_EQ(errorOf([&] { overflow.stepDoneUnlessConstraint(); }), Error::StepFailed);
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM u"), 0);
}

// ---------------------------------------------------------------------------------------------
// Kept statements

namespace {

// How many statements the connection has prepared and not finalised.
int liveStatements(const Database& db) {
    int n = 0;
    for (sqlite3_stmt* s = sqlite3_next_stmt(db.handle(), nullptr); s != nullptr;
         s = sqlite3_next_stmt(db.handle(), s)) {
        ++n;
    }
    return n;
}

} // namespace

TEST(FacetSqliteKeptStatements, ServeAgainResetAndWithoutTheirBindings) {
    Database db = Database::openInMemory();
    db.exec("CREATE TABLE t (a INTEGER); INSERT INTO t VALUES (1), (2), (3)");
    db.keepStatements(2);
    constexpr std::string_view kSql = "SELECT a, ?1 FROM t ORDER BY a";
    sqlite3_stmt* first = nullptr;
    {
        Statement s(db, kSql, Statement::Reuse::keep);
        first = s.raw();
        s.bindText(1, "bound");
        // Left after its first row: the next user must not find it half-read.
        ASSERT_TRUE(s.step());
    }
    EXPECT_FALSE(db.hasStatementInProgress());
    {
        Statement s(db, kSql, Statement::Reuse::keep);
        EXPECT_EQ(s.raw(), first);
        ASSERT_TRUE(s.step());
        EXPECT_EQ(s.columnInt64(0), 1);
        EXPECT_TRUE(s.columnIsNull(1));
        // The same text asked for while its kept statement is in use gets a statement of its own.
        Statement other(db, kSql, Statement::Reuse::keep);
        EXPECT_NE(other.raw(), first);
        ASSERT_TRUE(other.step());
        EXPECT_TRUE(db.hasStatementInProgress());
    }
    EXPECT_FALSE(db.hasStatementInProgress());
    EXPECT_EQ(liveStatements(db), 2);

    // Statements made once, and any statement of a connection that keeps none, are finalised.
    { Statement s(db, kSql); }
    EXPECT_EQ(liveStatements(db), 2);
    Database plain = Database::openInMemory();
    { Statement s(plain, "SELECT 1", Statement::Reuse::keep); }
    EXPECT_EQ(liveStatements(plain), 0);

    // A failed prepare keeps nothing.
    EXPECT_EQ(errorOf([&] { Statement s(db, "SELEC 1", Statement::Reuse::keep); }),
              Error::PrepareFailed);
    EXPECT_EQ(liveStatements(db), 2);
}

TEST(FacetSqliteKeptStatements, TheLeastRecentlyUsedMakesRoom) {
    Database db = Database::openInMemory();
    db.keepStatements(2);
    const auto use = [&](std::string_view sql) {
        Statement s(db, sql, Statement::Reuse::keep);
        s.stepRow();
        return s.raw();
    };
    sqlite3_stmt* one = use("SELECT 1");
    use("SELECT 2");
    EXPECT_EQ(use("SELECT 1"), one);
    use("SELECT 3"); // takes the place of "SELECT 2", used longest ago
    EXPECT_EQ(use("SELECT 1"), one);
    EXPECT_EQ(liveStatements(db), 2);
    // Texts too long to keep are prepared for each use.
    const std::string long_text = "SELECT '" + std::string(10000, 'x') + "'";
    use(long_text);
    EXPECT_EQ(liveStatements(db), 2);
}

TEST(FacetSqliteKeptStatements, ClosingTheConnectionUnderALentStatementLosesNothing) {
    // The statement still lent keeps its connection, and once it goes nothing is left of the
    // connection: no statement held by the cache that went with it, none finalised twice (which
    // the sanitizers report as a use after free). A connection in exclusive locking mode holds
    // its file's lock while it exists, so whether another connection may write tells whether it
    // is still there.
    test_support::TempDir dir;
    const std::string path = dir.file("k.sqlite");
    const auto othersMayWrite = [&] {
        const test_support::StderrCapture refusal; // "sqlite exec failed: database is locked"
        return !errorOf([&] {
                    Database other = Database::open(path);
                    other.setBusyTimeout(0);
                    other.exec("INSERT INTO t VALUES (2)");
                }).has_value();
    };
    Database db = Database::open(path);
    db.exec("PRAGMA locking_mode = EXCLUSIVE; CREATE TABLE t (x); INSERT INTO t VALUES (1)");
    db.keepStatements(4);
    {
        Statement idle(db, "SELECT x FROM t", Statement::Reuse::keep);
        idle.stepRow();
    }
    auto lent = std::make_unique<Statement>(db, "SELECT count(*) FROM t", Statement::Reuse::keep);
    db.close();
    EXPECT_FALSE(othersMayWrite()) << "the connection went under a statement still lent";
    lent.reset();
    EXPECT_TRUE(othersMayWrite()) << "a statement keeps the closed connection open";
}

TEST(FacetSqliteTransaction, OwnsCommitsAndRollsBack) {
    Database db = Database::openInMemory();
    db.exec("CREATE TABLE t (x)");
    {
        Transaction tx(db);
        EXPECT_TRUE(tx.owns());
        db.exec("INSERT INTO t VALUES (1)");
        // dropped uncommitted
    }
    EXPECT_TRUE(db.inAutocommit());
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM t"), 0);
    {
        Transaction tx(db);
        db.exec("INSERT INTO t VALUES (1)");
        tx.commit();
    }
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM t"), 1);
}

TEST(FacetSqliteTransaction, NestedGuardIssuesNothing) {
    Database db = Database::openInMemory();
    db.exec("CREATE TABLE t (x)");
    TraceLog trace;
    trace.attach(db);
    db.exec("BEGIN");
    trace.statements.clear();
    {
        Transaction inner(db);
        EXPECT_FALSE(inner.owns());
        db.exec("INSERT INTO t VALUES (1)");
        inner.commit();
    }
    {
        Transaction dropped(db);
        db.exec("INSERT INTO t VALUES (2)");
    }
    for (const auto& s : trace.statements) {
        EXPECT_EQ(s.find("BEGIN"), std::string::npos) << s;
        EXPECT_EQ(s.find("COMMIT"), std::string::npos) << s;
        EXPECT_EQ(s.find("ROLLBACK"), std::string::npos) << s;
    }
    EXPECT_FALSE(db.inAutocommit());
    db.exec("ROLLBACK");
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM t"), 0);
}

TEST(FacetSqliteTransaction, FailedCommitLeavesGuardToRollBack) {
    Database db = Database::openInMemory();
    db.exec("PRAGMA foreign_keys = ON; CREATE TABLE p (id INTEGER PRIMARY KEY);"
            "CREATE TABLE c (pid INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)");
    TraceLog trace;
    trace.attach(db);
    {
        test_support::StderrCapture quiet;
        Transaction tx(db);
        db.exec("INSERT INTO c VALUES (42)");
        EXPECT_EQ(errorOf([&] { tx.commit(); }), Error::ExecFailed);
        EXPECT_FALSE(tx.done());
    }
    EXPECT_EQ(trace.statements.back(), "ROLLBACK");
    EXPECT_TRUE(db.inAutocommit());
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM c"), 0);
}

namespace {

// The default VFS with one kind of call of its files failing as the kernel fails it for a full
// disk or a spent quota: every write (SQLITE_IOERR_WRITE) or every sync (SQLITE_IOERR_FSYNC), the
// errno read back being `system_errno`, from the VFS as from the file (as the unix VFS gives it).
// Made the default while it lives, so that Database::open takes it.
class FailingVfs {
  public:
    enum class Call { write, sync };

    FailingVfs(Call call, int system_errno) {
        real_ = sqlite3_vfs_find(nullptr);
        call_ = call;
        errno_ = system_errno;
        vfs_ = *real_;
        vfs_.zName = "failing_calls";
        vfs_.xOpen = &open;
        vfs_.xGetLastError = [](sqlite3_vfs*, int, char*) { return errno_; };
        sqlite3_vfs_register(&vfs_, 1);
    }
    ~FailingVfs() { sqlite3_vfs_unregister(&vfs_); }
    FailingVfs(const FailingVfs&) = delete;
    FailingVfs& operator=(const FailingVfs&) = delete;

  private:
    // The real file keeps its own layout; only its table of methods is swapped for a copy.
    static int open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out) {
        const int rc = real_->xOpen(real_, name, file, flags, out);
        if (rc == SQLITE_OK && file->pMethods != nullptr) {
            real_methods_ = *file->pMethods;
            methods_ = *file->pMethods;
            if (call_ == Call::write) {
                methods_.xWrite = [](sqlite3_file*, const void*, int, sqlite3_int64) {
                    return SQLITE_IOERR_WRITE;
                };
            } else {
                methods_.xSync = [](sqlite3_file*, int) { return SQLITE_IOERR_FSYNC; };
            }
            methods_.xFileControl = [](sqlite3_file* f, int op, void* arg) {
                if (op == SQLITE_FCNTL_LAST_ERRNO) {
                    *static_cast<int*>(arg) = errno_;
                    return SQLITE_OK;
                }
                return real_methods_.xFileControl(f, op, arg);
            };
            file->pMethods = &methods_;
        }
        return rc;
    }
    static inline sqlite3_vfs* real_ = nullptr;
    static inline Call call_ = Call::write;
    static inline int errno_ = 0;
    static inline sqlite3_io_methods real_methods_{};
    static inline sqlite3_io_methods methods_{};
    sqlite3_vfs vfs_{};
};

} // namespace

// A full disk has its own name, whichever way SQLite says it (SQLITE_FULL, or an I/O error whose
// errno is ENOSPC or EDQUOT), and the guard does not try to undo what SQLite has already rolled
// back: no "rollback failed" warning, no "cannot rollback" message.
TEST(FacetSqliteFullDisk, NamedNoSpaceLeftAndRolledBackOnce) {
    // One row is too big for the pages the file has; an insert of one row ends the whole
    // transaction in SQLite when it fails so, an insert from a select only itself.
    constexpr const char* kOneRow = "INSERT INTO t VALUES (zeroblob(200000))";
    constexpr const char* kFromSelect = "INSERT INTO t SELECT zeroblob(200000)";
    const auto guarded = [](const char* sql) {
        return [sql](const Database& db) {
            Transaction tx(db);
            db.exec("INSERT INTO u VALUES (2)");
            Statement(db, sql).stepDone();
            tx.commit();
        };
    };
    const auto committed = [](const Database& db) {
        Transaction tx(db);
        db.exec("INSERT INTO u VALUES (2)");
        tx.commit();
    };
    using Call = FailingVfs::Call;
    const struct {
        const char* label;
        std::optional<Call> failing; // none: the file may not grow (max_page_count)
        int system_errno;
        std::function<void(const Database&)> work;
        Error error;
        bool guard_rolls_back; // the guard's own ROLLBACK runs, SQLite having left it to it
    } cases[] = {
        {"a one-row insert under the guard", {}, 0, guarded(kOneRow), Error::NoSpaceLeft, false},
        {"an insert from a select under the guard",
         {},
         0,
         guarded(kFromSelect),
         Error::NoSpaceLeft,
         true},
        {"a script",
         {},
         0,
         [&](const Database& db) { db.exec(kOneRow); },
         Error::NoSpaceLeft,
         false},
        {"a write over a spent quota", Call::write, EDQUOT, committed, Error::NoSpaceLeft, false},
        {"a commit whose flush finds the disk full", Call::sync, ENOSPC, committed,
         Error::NoSpaceLeft, false},
        {"a commit whose flush fails otherwise", Call::sync, EIO, committed, Error::ExecFailed,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        test_support::TempDir dir;
        const std::string path = dir.file("full.db");
        Database::open(path).exec(
            "CREATE TABLE t (x); CREATE TABLE u (x); INSERT INTO u VALUES (1)");
        std::optional<FailingVfs> vfs;
        if (c.failing) {
            vfs.emplace(*c.failing, c.system_errno);
        }
        {
            Database db = Database::open(path);
            // Never below the pages the file has: it may not grow by one.
            db.exec("PRAGMA max_page_count = 1");
            TraceLog trace;
            trace.attach(db);
            test_support::StderrCapture err;
            EXPECT_EQ(errorOf([&] { c.work(db); }), c.error);
            const std::string log = err.take();
            EXPECT_EQ(log.find("rollback"), std::string::npos) << log;
            EXPECT_EQ(std::count(trace.statements.begin(), trace.statements.end(), "ROLLBACK"),
                      c.guard_rolls_back ? 1 : 0);
            EXPECT_TRUE(db.inAutocommit());
            // Nothing to end now: no statement runs and nothing fails.
            trace.statements.clear();
            db.rollbackIfOpen();
            EXPECT_TRUE(trace.statements.empty());
        }
        vfs.reset();
        EXPECT_EQ(scalar(Database::open(path), "SELECT count(*) FROM u"), 1);
        EXPECT_EQ(scalar(Database::open(path), "SELECT count(*) FROM t"), 0);
    }
}

TEST(FacetSqliteRebuild, FailureRollsBackAndRestoresForeignKeys) {
    test_support::ScopedEnv env("LOOMCORE_SQLITE_FOREIGN_KEYS", std::nullopt);
    Database db = Database::openInMemory();
    db.exec("CREATE TABLE t (x); INSERT INTO t VALUES (1);");
    test_support::StderrCapture quiet;
    EXPECT_EQ(errorOf([&] { db.execRebuildScript("DROP TABLE t; SELECT * FROM missing;"); }),
              Error::ExecFailed);
    EXPECT_TRUE(db.inAutocommit());
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM t"), 1);
    EXPECT_EQ(scalar(db, "PRAGMA foreign_keys"), 1);

    db.execRebuildScript("CREATE TABLE u (y); DROP TABLE t;");
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'u'"), 1);
    EXPECT_EQ(scalar(db, "PRAGMA foreign_keys"), 1);
}

TEST(FacetSqliteRebuild, KeepsForeignKeysOffWhenSwitchedOff) {
    test_support::ScopedEnv env("LOOMCORE_SQLITE_FOREIGN_KEYS", "off");
    Database db = Database::openInMemory();
    db.execRebuildScript("CREATE TABLE u (y);");
    EXPECT_EQ(scalar(db, "PRAGMA foreign_keys"), 0);
}

TEST(FacetSqliteStatement, UnsignedIdsAboveTheSignedRangeAreRefused) {
    constexpr std::uint64_t kLargestSigned = (std::uint64_t{1} << 63) - 1;
    EXPECT_EQ(facet_sqlite::checkedInt64(0), 0);
    EXPECT_EQ(facet_sqlite::checkedInt64(kLargestSigned), INT64_MAX);
    for (const std::uint64_t id : {kLargestSigned + 1, ~std::uint64_t{0}}) {
        EXPECT_EQ(errorOf([&] { facet_sqlite::checkedInt64(id); }), Error::ValueOutOfRange) << id;
    }

    Database db = Database::openInMemory();
    db.exec("CREATE TABLE t (a INTEGER, b INTEGER)");
    Statement ins(db, "INSERT INTO t VALUES (?1, ?2)");
    EXPECT_EQ(errorOf([&] { ins.bindUint64(1, kLargestSigned + 1); }), Error::ValueOutOfRange);
    EXPECT_EQ(errorOf([&] {
                  ins.bindOptionalUint64(2, std::optional<std::uint64_t>(kLargestSigned + 1));
              }),
              Error::ValueOutOfRange);
    ins.reset();
    ins.bindUint64(1, kLargestSigned).bindOptionalUint64(2, std::nullopt);
    ins.stepDone();
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM t WHERE a = 9223372036854775807 AND b IS NULL"), 1);
}

// A row cap beyond LIMIT's signed range is no cap: it is bound as the largest signed value, never
// wrapped to a negative one.
TEST(FacetSqliteStatement, RowCapsBeyondTheSignedRangeBecomeTheLargestLimit) {
    constexpr std::uint64_t kLargestSigned = (std::uint64_t{1} << 63) - 1;
    const struct {
        std::uint64_t cap;
        std::int64_t bound;
    } cases[] = {
        {0, 0},
        {2, 2},
        {kLargestSigned, INT64_MAX},
        {kLargestSigned + 1, INT64_MAX},
        {~std::uint64_t{0}, INT64_MAX},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(facet_sqlite::sqlLimit(c.cap), c.bound) << c.cap;
    }
}

// ---------------------------------------------------------------------------------------------
// Waiting for another connection's lock

namespace {

// The busy timeout of later opens for the test's lifetime; the process starts without one.
class OpenBusyTimeout {
  public:
    explicit OpenBusyTimeout(std::uint32_t ms) { Database::setBusyTimeoutForNewConnections(ms); }
    ~OpenBusyTimeout() { Database::setBusyTimeoutForNewConnections(previous_); }
    OpenBusyTimeout(const OpenBusyTimeout&) = delete;
    OpenBusyTimeout& operator=(const OpenBusyTimeout&) = delete;

  private:
    std::uint32_t previous_ = Database::busyTimeoutForNewConnections();
};

// "ok", or the error's name and SQLite's message.
std::string outcomeOf(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const Failure& failure) {
        return std::string(errorName(failure.code())) + ": " + failure.detail();
    }
    return "ok";
}

// Runs `use` on this thread while another connection holds an exclusive lock on `path` for
// about 200 ms: long enough that a connection without a timeout fails, far shorter than the
// timeout the test gives new connections. The holder's commit does not wait for the disk, whose
// flushes take seconds on a machine busy with other builds and would stretch the lock past any
// timeout.
std::string outcomeBesideAShortLock(const std::string& path, const std::function<void()>& use) {
    std::promise<void> locked;
    std::thread holder([&] {
        try {
            Database other = Database::open(path);
            other.exec("PRAGMA synchronous=OFF");
            other.exec("BEGIN EXCLUSIVE; INSERT INTO t VALUES ('held')");
            locked.set_value();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            other.exec("COMMIT");
        } catch (...) {
            locked.set_exception(std::current_exception());
        }
    });
    std::string outcome;
    try {
        locked.get_future().get();
        outcome = outcomeOf(use);
    } catch (const Failure& failure) {
        outcome = std::string("holder failed: ") + failure.what();
    }
    holder.join();
    return outcome;
}

} // namespace

TEST(FacetSqliteBusyTimeout, EveryOpenWaitsOutAShortLockOfAnotherConnection) {
    test_support::TempDir dir;
    const std::string path = dir.file("shared.sqlite");
    Database::open(path).exec("CREATE TABLE t (x TEXT)");
    // Ten times the default: the lock's 200 ms may stretch by seconds when the machine is busy,
    // and an open that did not take the timeout would fail at once all the same.
    const OpenBusyTimeout timeout(10 * facet_sqlite::kDefaultBusyTimeoutMs);

    const std::pair<const char*, std::function<void()>> uses[] = {
        {"open, insert",
         [&] { Statement(Database::open(path), "INSERT INTO t VALUES ('open')").stepDone(); }},
        {"open existing, transaction",
         [&] {
             const Database db = Database::openExisting(path);
             facet_sqlite::Transaction tx(db);
             Statement(db, "INSERT INTO t VALUES ('existing')").stepDone();
             tx.commit();
         }},
        {"open read-only, select",
         [&] { Statement(Database::openReadOnly(path), "SELECT COUNT(*) FROM t").stepRow(); }},
    };
    for (const auto& [name, use] : uses) {
        EXPECT_EQ(outcomeBesideAShortLock(path, use), "ok") << name;
    }
    EXPECT_EQ(scalar(Database::openReadOnly(path),
                     "SELECT group_concat(x, ',') = 'held,open,held,existing,held' FROM t"),
              1);
}

TEST(FacetSqliteBusyTimeout, ALockHeldPastTheTimeoutStillFailsAsLocked) {
    test_support::TempDir dir;
    const std::string path = dir.file("shared.sqlite");
    Database holder = Database::open(path);
    holder.exec("CREATE TABLE t (x TEXT)");
    const OpenBusyTimeout timeout(facet_sqlite::kDefaultBusyTimeoutMs);

    holder.exec("BEGIN IMMEDIATE");
    const Database db = Database::openExisting(path);
    EXPECT_EQ(outcomeOf([&] { Statement(db, "INSERT INTO t VALUES ('late')").stepDone(); }),
              "StepFailed: database is locked");
    holder.exec("COMMIT");
    Statement(db, "INSERT INTO t VALUES ('after')").stepDone();
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM t"), 1);
}

// ---------------------------------------------------------------------------------------------
// The guards that always own their transaction, and savepoints

namespace guards {

Database withTable() {
    Database db = Database::openInMemory();
    db.exec("CREATE TABLE t (x UNIQUE)");
    return db;
}

} // namespace guards

TEST(FacetSqliteOwnedTransaction, BeginsItsKindCommitsAndRollsBackWhenDropped) {
    const struct {
        Begin begin;
        const char* sql;
        bool writer_locked_out; // another connection's write lock cannot be had from the start
    } cases[] = {{Begin::immediate, "BEGIN IMMEDIATE", true}, {Begin::deferred, "BEGIN", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        test_support::TempDir dir;
        const std::string path = dir.file("owned.db");
        Database db = Database::open(path);
        db.exec("CREATE TABLE t (x)");
        const Database other = Database::open(path);
        TraceLog trace;
        trace.attach(db);
        {
            OwnedTransaction tx(db, {.begin = c.begin});
            EXPECT_EQ(trace.statements, std::vector<std::string>{c.sql});
            EXPECT_FALSE(db.inAutocommit());
            // The other connection has no busy timeout: a held write lock fails it at once.
            test_support::StderrCapture err;
            EXPECT_EQ(errorOf([&] { other.exec("BEGIN IMMEDIATE; ROLLBACK"); }),
                      c.writer_locked_out ? std::optional(Error::ExecFailed) : std::nullopt);
            EXPECT_EQ(err.take(),
                      c.writer_locked_out ? "sqlite exec failed: database is locked\n" : "");
            db.exec("INSERT INTO t VALUES (1)");
            EXPECT_FALSE(tx.done());
        }
        EXPECT_EQ(trace.statements.back(), "ROLLBACK");
        EXPECT_TRUE(db.inAutocommit());
        EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM t"), 0);
        trace.statements.clear();
        {
            OwnedTransaction tx(db, {.begin = c.begin});
            db.exec("INSERT INTO t VALUES (2)");
            tx.commit();
            EXPECT_TRUE(tx.done());
        }
        EXPECT_EQ(trace.statements,
                  (std::vector<std::string>{c.sql, "INSERT INTO t VALUES (2)", "COMMIT"}));
        EXPECT_EQ(scalar(other, "SELECT COUNT(*) FROM t WHERE x = 2"), 1);
    }
}

// Unlike the joining guard it never runs inside a caller's transaction: SQLite refuses its BEGIN,
// and the caller's transaction is left as it was.
TEST(FacetSqliteOwnedTransaction, RefusedInsideAnOpenTransaction) {
    for (const Begin begin : {Begin::immediate, Begin::deferred}) {
        Database db = guards::withTable();
        db.exec("BEGIN; INSERT INTO t VALUES (1)");
        test_support::StderrCapture err;
        EXPECT_EQ(errorOf([&] { OwnedTransaction tx(db, {.begin = begin}); }), Error::ExecFailed);
        EXPECT_EQ(err.take(),
                  "sqlite exec failed: cannot start a transaction within a transaction\n");
        EXPECT_FALSE(db.inAutocommit());
        EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM t"), 1);
        db.exec("COMMIT");
    }
}

// A failed COMMIT (a deferred foreign key) leaves the transaction open with COMMIT's error on the
// connection, for the caller to read and to list the violations; dropping the guard then rolls
// back, once.
TEST(FacetSqliteOwnedTransaction, FailedCommitKeepsItsErrorUntilTheGuardRollsBack) {
    Database db = Database::openInMemory();
    db.exec("PRAGMA foreign_keys = ON; CREATE TABLE p (id INTEGER PRIMARY KEY);"
            "CREATE TABLE c (pid INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)");
    TraceLog trace;
    trace.attach(db);
    test_support::StderrCapture err;
    {
        OwnedTransaction tx(db);
        db.exec("INSERT INTO c VALUES (42)");
        EXPECT_EQ(errorOf([&] { tx.commit(); }), Error::ExecFailed);
        EXPECT_FALSE(tx.done());
        EXPECT_STREQ(sqlite3_errmsg(db.handle()), "FOREIGN KEY constraint failed");
        EXPECT_FALSE(db.inAutocommit());
        EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM pragma_foreign_key_check"), 1);
    }
    EXPECT_EQ(std::count(trace.statements.begin(), trace.statements.end(), "ROLLBACK"), 1);
    EXPECT_TRUE(db.inAutocommit());
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM c"), 0);
    EXPECT_EQ(err.take(), "sqlite exec failed: FOREIGN KEY constraint failed\n");
}

// A caller's rollback runs in place of the guard's, after a failed statement and after a failed
// COMMIT, while the connection still holds the failure's message.
TEST(FacetSqliteOwnedTransaction, ACallersRollbackReplacesTheGuardsAndSeesTheFailure) {
    struct Seen {
        const Database* db = nullptr;
        std::vector<std::string> messages;
    };
    const facet_sqlite::CallerRollback keep_then_roll_back{.run = [](void* context) noexcept {
        auto* seen = static_cast<Seen*>(context);
        seen->messages.emplace_back(sqlite3_errmsg(seen->db->handle()));
        sqlite3_exec(seen->db->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    }};
    const struct {
        const char* label;
        std::function<void(const Database&, OwnedTransaction&)> work;
        const char* message;
    } cases[] = {
        {"a failed statement",
         [](const Database& db, OwnedTransaction&) {
             Statement(db, "INSERT INTO t VALUES (1)").stepDone();
         },
         "UNIQUE constraint failed: t.x"},
        {"a failed commit",
         [](const Database& db, OwnedTransaction& tx) {
             db.exec("PRAGMA foreign_keys = ON");
             Statement(db, "INSERT INTO c VALUES (42)").stepDone();
             tx.commit();
         },
         "FOREIGN KEY constraint failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Database db = guards::withTable();
        db.exec("INSERT INTO t VALUES (1); CREATE TABLE p (id INTEGER PRIMARY KEY);"
                "CREATE TABLE c (pid INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)");
        Seen seen{&db, {}};
        facet_sqlite::CallerRollback rollback = keep_then_roll_back;
        rollback.context = &seen;
        TraceLog trace;
        trace.attach(db);
        test_support::StderrCapture quiet;
        EXPECT_TRUE(errorOf([&] {
            OwnedTransaction tx(db, {.rollback = rollback});
            Statement(db, "INSERT INTO t VALUES (2)").stepDone();
            c.work(db, tx);
        }));
        EXPECT_EQ(seen.messages, std::vector<std::string>{c.message});
        EXPECT_EQ(std::count(trace.statements.begin(), trace.statements.end(), "ROLLBACK"), 1);
        EXPECT_TRUE(db.inAutocommit());
        EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM t"), 1);
    }
}

// Kept BEGIN and COMMIT statements serve every run, and fail as `exec` fails.
TEST(FacetSqliteGuards, KeptStatementsServeAgainAndFailAsExecDoes) {
    Database db = guards::withTable();
    facet_sqlite::KeptTransactionStatements kept;
    for (int run = 1; run <= 3; ++run) {
        OwnedTransaction tx(db, {.kept = &kept});
        Statement(db, "INSERT INTO t VALUES (?1)").bindInt64(1, run).stepDone();
        tx.commit();
    }
    ASSERT_TRUE(kept.begin && kept.commit);
    EXPECT_STREQ(sqlite3_sql(kept.begin->raw()), "BEGIN IMMEDIATE");
    EXPECT_STREQ(sqlite3_sql(kept.commit->raw()), "COMMIT");
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM t"), 3);

    db.exec("BEGIN");
    test_support::StderrCapture err;
    EXPECT_EQ(errorOf([&] { OwnedTransaction tx(db, {.kept = &kept}); }), Error::ExecFailed);
    EXPECT_EQ(err.take(), "sqlite exec failed: cannot start a transaction within a transaction\n");
    db.exec("ROLLBACK");
    // The failure left the kept statement ready for the next run.
    {
        OwnedTransaction tx(db, {.kept = &kept});
        Statement(db, "INSERT INTO t VALUES (4)").stepDone();
        tx.commit();
    }
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM t"), 4);
}

TEST(FacetSqliteSavepoint, TakesBackItsOwnWorkAndKeepsTheOuterTransaction) {
    Database db = guards::withTable();
    TraceLog trace;
    trace.attach(db);
    Transaction outer(db);
    db.exec("INSERT INTO t VALUES (1)");
    trace.statements.clear();
    {
        Savepoint dropped(db, "sp");
        db.exec("INSERT INTO t VALUES (2)");
    }
    EXPECT_EQ(trace.statements,
              (std::vector<std::string>{"SAVEPOINT sp", "INSERT INTO t VALUES (2)",
                                        "ROLLBACK TO SAVEPOINT sp", "RELEASE SAVEPOINT sp"}));
    trace.statements.clear();
    {
        Savepoint rolled_back(db, "sp");
        db.exec("INSERT INTO t VALUES (3)");
        rolled_back.rollback();
        EXPECT_TRUE(rolled_back.done());
    }
    EXPECT_EQ(trace.statements,
              (std::vector<std::string>{"SAVEPOINT sp", "INSERT INTO t VALUES (3)",
                                        "ROLLBACK TO SAVEPOINT sp", "RELEASE SAVEPOINT sp"}));
    trace.statements.clear();
    {
        Savepoint kept(db, "sp");
        // A failure inside a nested savepoint takes back only the nested work.
        EXPECT_EQ(errorOf([&] {
                      Savepoint nested(db, "inner");
                      db.exec("INSERT INTO t VALUES (5)");
                      Statement(db, "INSERT INTO t VALUES (1)").stepDone();
                  }),
                  Error::StepFailed);
        db.exec("INSERT INTO t VALUES (4)");
        kept.commit();
        EXPECT_TRUE(kept.done());
    }
    EXPECT_EQ(trace.statements.back(), "RELEASE SAVEPOINT sp");
    EXPECT_FALSE(db.inAutocommit());
    outer.commit();
    EXPECT_EQ(
        test_support::text(db, "SELECT group_concat(x, ',') FROM (SELECT x FROM t ORDER BY x)"),
        "1,4");
}

// Outside a transaction the savepoint is the transaction: its release commits, and a release that
// fails (a deferred foreign key) leaves it open for the destructor to take back.
TEST(FacetSqliteSavepoint, OutermostReleaseCommitsOrFailsToTheDestructor) {
    Database db = Database::openInMemory();
    db.exec("PRAGMA foreign_keys = ON; CREATE TABLE p (id INTEGER PRIMARY KEY);"
            "CREATE TABLE c (pid INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)");
    {
        Savepoint sp(db, "outer_sp");
        EXPECT_FALSE(db.inAutocommit());
        db.exec("INSERT INTO p VALUES (1); INSERT INTO c VALUES (1)");
        sp.commit();
    }
    EXPECT_TRUE(db.inAutocommit());
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM c"), 1);

    TraceLog trace;
    trace.attach(db);
    test_support::StderrCapture err;
    {
        Savepoint sp(db, "outer_sp");
        db.exec("INSERT INTO c VALUES (42)");
        EXPECT_EQ(errorOf([&] { sp.commit(); }), Error::ExecFailed);
        EXPECT_FALSE(sp.done());
        EXPECT_FALSE(db.inAutocommit());
    }
    EXPECT_EQ(err.take(), "sqlite exec failed: FOREIGN KEY constraint failed\n");
    EXPECT_EQ(
        std::vector<std::string>(trace.statements.end() - 2, trace.statements.end()),
        (std::vector<std::string>{"ROLLBACK TO SAVEPOINT outer_sp", "RELEASE SAVEPOINT outer_sp"}));
    EXPECT_TRUE(db.inAutocommit());
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM c"), 1);
}

// A failure that made SQLite end the whole transaction (here an ON CONFLICT ROLLBACK) leaves
// no guard anything to undo: none issues a statement or writes a line.
TEST(FacetSqliteGuards, NothingToUndoOnceSqliteEndedTheTransaction) {
    const struct {
        const char* label;
        std::function<void(const Database&)> guarded;
    } cases[] = {
        {"owned transaction",
         [](const Database& db) {
             OwnedTransaction tx(db, {.rollback_warning = {.text = "owned rollback failed"}});
             Statement(db, "INSERT OR ROLLBACK INTO t VALUES (1)").stepDone();
         }},
        {"savepoint inside the joining guard",
         [](const Database& db) {
             Transaction tx(db);
             Savepoint sp(db, "sp",
                          {.rollback_warning = {.text = "sp rollback failed"},
                           .release_warning = {.text = "sp release failed"}});
             Statement(db, "INSERT OR ROLLBACK INTO t VALUES (1)").stepDone();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Database db = guards::withTable();
        db.exec("INSERT INTO t VALUES (1)");
        TraceLog trace;
        trace.attach(db);
        test_support::StderrCapture err;
        EXPECT_EQ(errorOf([&] { c.guarded(db); }), Error::StepFailed);
        EXPECT_EQ(err.take(), "");
        EXPECT_EQ(trace.statements.back(), "INSERT OR ROLLBACK INTO t VALUES (1)");
        EXPECT_TRUE(db.inAutocommit());
    }
}

// An undo that fails on the way out is only a warning, in the form the caller chose; a savepoint's
// release is tried even after its rollback failed.
TEST(FacetSqliteGuards, FailedUndoIsOnlyTheChosenWarning) {
    constexpr const char* kRefused = "sqlite exec failed: not authorized\n";
    const facet_sqlite::UndoWarning named{.text = "undo failed"};
    const facet_sqlite::UndoWarning plain{.text = "undo failed", .with_error_name = false};
    const struct {
        const char* label;
        std::initializer_list<std::string_view> refused;
        std::function<void(const Database&)> guarded;
        std::string log;
        std::vector<std::string> undo; // the statements issued once the work failed
    } cases[] = {
        {"owned, quiet",
         {"ROLLBACK"},
         [](const Database& db) {
             OwnedTransaction tx(db);
             raise(Error::MissingRow);
         },
         kRefused,
         {}},
        {"owned, with the error's name",
         {"ROLLBACK"},
         [&](const Database& db) {
             OwnedTransaction tx(db, {.rollback_warning = named});
             raise(Error::MissingRow);
         },
         std::string(kRefused) + "warning: undo failed: ExecFailed\n",
         {}},
        {"owned, plain",
         {"ROLLBACK"},
         [&](const Database& db) {
             OwnedTransaction tx(db, {.rollback_warning = plain});
             raise(Error::MissingRow);
         },
         std::string(kRefused) + "warning: undo failed\n",
         {}},
        {"owned, after a failed commit",
         {"ROLLBACK", "COMMIT"},
         [&](const Database& db) {
             OwnedTransaction tx(
                 db, {.rollback_warning = named,
                      .commit_rollback_warning = facet_sqlite::UndoWarning{"commit undo failed"}});
             tx.commit();
         },
         std::string(kRefused) + kRefused + "warning: commit undo failed: ExecFailed\n",
         {}},
        {"savepoint, rollback refused",
         {"ROLLBACK"},
         [&](const Database& db) {
             db.exec("BEGIN");
             Savepoint sp(db, "sp", {.rollback_warning = named});
             raise(Error::MissingRow);
         },
         std::string(kRefused) + "warning: undo failed: ExecFailed\n",
         {"RELEASE SAVEPOINT sp"}},
        {"savepoint, release refused",
         {"RELEASE"},
         [&](const Database& db) {
             db.exec("BEGIN");
             Savepoint sp(db, "sp", {.rollback_warning = named, .release_warning = plain});
             raise(Error::MissingRow);
         },
         std::string(kRefused) + "warning: undo failed\n",
         {"ROLLBACK TO SAVEPOINT sp"}},
        // The release would commit what the rollback failed to take back.
        {"outermost savepoint, rollback refused",
         {"ROLLBACK"},
         [&](const Database& db) {
             Savepoint sp(db, "sp", {.rollback_warning = named});
             db.exec("INSERT INTO t VALUES (1)");
             raise(Error::MissingRow);
         },
         std::string(kRefused) + "warning: undo failed: ExecFailed\n",
         {"INSERT INTO t VALUES (1)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Database db = guards::withTable();
        TraceLog trace;
        trace.attach(db);
        std::string log;
        {
            const test_support::RefusedTransactionControl refused(db, c.refused);
            test_support::StderrCapture err;
            EXPECT_TRUE(errorOf([&] { c.guarded(db); }));
            log = err.take();
        }
        EXPECT_EQ(log, c.log);
        // Refused statements are never run, so the trace holds only what was let through.
        const auto begun = std::find_if(
            trace.statements.begin(), trace.statements.end(),
            [](const std::string& s) { return s == "BEGIN IMMEDIATE" || s == "SAVEPOINT sp"; });
        ASSERT_NE(begun, trace.statements.end());
        EXPECT_EQ(std::vector<std::string>(begun + 1, trace.statements.end()), c.undo);
        // The refused undo left the transaction open.
        EXPECT_FALSE(db.inAutocommit());
        db.exec("ROLLBACK");
        EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM t"), 0);
    }
}

// In autocommit mode the work is a transaction of its own; inside an open one it is a savepoint
// that takes back this work alone, or, when it may not join, it is refused before it writes.
TEST(FacetSqliteNestedTransaction, OwnsInAutocommitAndIsASavepointInsideATransaction) {
    const struct {
        const char* label;
        bool outer; // a transaction holding row 1 is open before the guard
        bool join;
        bool commit; // the guarded work, row 2, commits; else it is dropped
        std::optional<Error> error;
        std::vector<std::string> issued; // from the guard's first statement on
        const char* rows;                // after the outer transaction, if any, committed
    } cases[] = {
        {"own, committed",
         false,
         true,
         true,
         std::nullopt,
         {"BEGIN IMMEDIATE", "INSERT INTO t VALUES (2)", "COMMIT"},
         "2"},
        {"own, dropped",
         false,
         true,
         false,
         std::nullopt,
         {"BEGIN IMMEDIATE", "INSERT INTO t VALUES (2)", "ROLLBACK"},
         ""},
        {"joined, committed",
         true,
         true,
         true,
         std::nullopt,
         {"SAVEPOINT work", "INSERT INTO t VALUES (2)", "RELEASE SAVEPOINT work"},
         "1,2"},
        {"joined, dropped",
         true,
         true,
         false,
         std::nullopt,
         {"SAVEPOINT work", "INSERT INTO t VALUES (2)", "ROLLBACK TO SAVEPOINT work",
          "RELEASE SAVEPOINT work"},
         "1"},
        {"may not join", true, false, true, Error::ExecFailed, {"BEGIN IMMEDIATE"}, "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Database db = guards::withTable();
        if (c.outer) {
            db.exec("BEGIN; INSERT INTO t VALUES (1)");
        }
        TraceLog trace;
        trace.attach(db);
        test_support::StderrCapture err;
        EXPECT_EQ(errorOf([&] {
                      NestedTransaction work(db, "work", {.join = c.join});
                      EXPECT_EQ(work.joined(), c.outer);
                      db.exec("INSERT INTO t VALUES (2)");
                      if (c.commit) {
                          work.commit();
                          EXPECT_TRUE(work.done());
                      }
                  }),
                  c.error);
        EXPECT_EQ(err.take(), c.error ? "sqlite exec failed: cannot start a transaction within a "
                                        "transaction\n"
                                      : "");
        EXPECT_EQ(trace.statements, c.issued);
        EXPECT_EQ(db.inAutocommit(), !c.outer);
        if (c.outer) {
            db.exec("COMMIT");
        }
        EXPECT_EQ(
            test_support::text(
                db, "SELECT ifnull(group_concat(x, ','), '') FROM (SELECT x FROM t ORDER BY x)"),
            c.rows);
    }
}

// ---------------------------------------------------------------------------------------------
// The watch that ends a statement once its caller has gone

namespace watch {

// A caller that leaves once a statement has made `leave_after` calls of long_call(), a function
// that takes 20 ms inside one virtual machine step, as a function over a large value does.
struct Caller {
    int calls = 0;
    int leave_after = 0;
    int asked = 0;
    static bool gone(void* context) {
        auto* caller = static_cast<Caller*>(context);
        ++caller->asked;
        return caller->leave_after > 0 && caller->calls >= caller->leave_after;
    }
};

void longCall(sqlite3_context* ctx, int, sqlite3_value**) {
    ++static_cast<Caller*>(sqlite3_user_data(ctx))->calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sqlite3_result_int(ctx, 1);
}

Database withLongCalls(Caller& caller) {
    Database db = Database::openInMemory();
    EXPECT_EQ(sqlite3_create_function(db.handle(), "long_call", 0, SQLITE_UTF8, &caller, longCall,
                                      nullptr, nullptr),
              SQLITE_OK);
    db.exec("CREATE TABLE t(x); CREATE TABLE kept(x)");
    db.exec("WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 200) "
            "INSERT INTO t SELECT i FROM c");
    return db;
}

// The rows of `sql` stepped to the end: SQLite's result code at the end.
int stepToTheEnd(const Database& db, std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(
        sqlite3_prepare_v2(db.handle(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr),
        SQLITE_OK);
    int rc = SQLITE_ROW;
    while (rc == SQLITE_ROW) {
        rc = sqlite3_step(stmt);
    }
    sqlite3_finalize(stmt);
    return rc;
}

} // namespace watch

// However few steps a statement takes between its long calls, a caller that leaves is seen within
// a call or two, and the statement ends without keeping anything: what matters is the time its
// calls take, not their count (200 rows of a few steps each is far below any fixed step count a
// cheap check could wait for).
TEST(FacetSqliteInterruptWhenGone, AStatementOfLongCallsEndsWithinACallOrTwoOfItsCallerLeaving) {
    const char* statements[] = {
        "SELECT sum(long_call()) FROM t",
        "SELECT long_call() FROM t",
        "SELECT x FROM t WHERE long_call() = 0",
        "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 200) "
        "SELECT sum(long_call()) FROM c",
        "INSERT INTO kept SELECT long_call() FROM t",
    };
    for (const char* sql : statements) {
        SCOPED_TRACE(sql);
        watch::Caller caller{.leave_after = 3};
        const Database db = watch::withLongCalls(caller);
        facet_sqlite::InterruptWhenGone guard(db, watch::Caller::gone, &caller);
        EXPECT_EQ(watch::stepToTheEnd(db, sql), SQLITE_INTERRUPT);
        guard.stop();
        EXPECT_GE(caller.calls, 3);
        EXPECT_LE(caller.calls, 6);
        EXPECT_EQ(scalar(db, "SELECT count(*) FROM kept"), 0);
    }
}

// The caller is asked at most once per interval, however many steps run: a statement of millions
// of cheap steps pays a clock read every few steps and a look at its caller every few
// milliseconds. It is asked all the same while the statement runs.
TEST(FacetSqliteInterruptWhenGone, TheCallerIsAskedOnlyOnceSomeMillisecondsHavePassed) {
    watch::Caller caller;
    const Database db = watch::withLongCalls(caller);
    const facet_sqlite::InterruptWhenGone guard(db, watch::Caller::gone, &caller);
    const auto start = std::chrono::steady_clock::now();
    // About 17 million steps: a second or so, and at least 100 ms on any machine.
    EXPECT_EQ(watch::stepToTheEnd(db, "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
                                      "FROM c WHERE i < 1000000) SELECT count(*) FROM c"),
              SQLITE_DONE);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_GE(elapsed, std::chrono::milliseconds(100)) << "too quick to tell";
    EXPECT_GE(caller.asked, 1);
    // The coarse clock lags by up to one tick at either end.
    EXPECT_LE(caller.asked,
              elapsed / std::chrono::milliseconds(facet_sqlite::InterruptWhenGone::kAskIntervalMs) +
                  2);
}

// The connection's slot shows the watch over it while the watch lasts, and none after; its mark
// moves between the steps of a statement and as watches come and go, so that code SQLite runs
// inside one step can tell one step's work from the next. A watch over nothing shows nothing.
TEST(FacetSqliteInterruptWhenGone, TheConnectionsSlotShowsTheWatchOverIt) {
    watch::Caller caller;
    const Database db = watch::withLongCalls(caller);
    const facet_sqlite::WatchSlot& slot = *db.watchSlot();
    EXPECT_EQ(slot.current, nullptr);
    {
        const facet_sqlite::InterruptWhenGone idle(db, nullptr, nullptr);
        EXPECT_EQ(slot.current, nullptr);
    }
    std::uint64_t mark = slot.progress;
    {
        const facet_sqlite::InterruptWhenGone guard(db, watch::Caller::gone, &caller);
        EXPECT_EQ(slot.current, &guard);
        EXPECT_GT(slot.progress, mark);
        mark = slot.progress;
        EXPECT_EQ(watch::stepToTheEnd(db, "SELECT sum(x) FROM t"), SQLITE_DONE);
        EXPECT_GT(slot.progress, mark + 10);
    }
    EXPECT_EQ(slot.current, nullptr);
}

} // namespace facet_sqlite_test
