// Helpers shared by the test executables: scratch databases and what they hold (rows, scalars,
// query plans, the statements a call runs), failures raised, environment overrides and captured
// standard error. Temporary directories and child processes come from support/process.hpp, which
// the benchmarks share.
#pragma once

#include "base/errors.hpp"
#include "store/facet_sqlite.hpp"
#include "support/process.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// Sets (or, with nullopt, unsets) one environment variable for the object's lifetime.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> previous_;
};

// Captures what the process writes to its standard error (file descriptor 2; or to `fd`, such as
// 1 for standard output) between construction and `take()`.
class StderrCapture {
  public:
    explicit StderrCapture(int fd = 2);
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    std::string take();

  private:
    int fd_ = 2;
    int saved_fd_ = -1;
    std::FILE* file_ = nullptr;
    bool taken_ = false;
};

// The code of the Failure that `fn` raises; nullopt when it returns normally.
std::optional<Error> errorOf(const std::function<void()>& fn);

// Runs `work` in a forked child and returns what it returned ("raised <error> <detail>" when it
// raised), or nothing when it did not finish within `deadline` (the child is then killed) or could
// not be started. A call that spins inside SQLite cannot be stopped from the thread that made it (a
// cost test of such a form would never end, where this one fails), and SQLite's allocator can only
// be replaced before SQLite starts.
std::optional<std::string> inChild(std::chrono::seconds deadline,
                                   const std::function<std::string()>& work);

// Runs `checks` in a forked child whose SQLite allocates through the counting allocator of
// store/facet_sqlite_memory.hpp, all budgets together held to `shared_limit_bytes`, and returns
// what `checks` appended to its failures ("" when nothing failed), or what went wrong around it.
// The allocator can only be installed before SQLite starts, which the test process did long ago:
// the child shuts SQLite down first (nothing of the parent's is open there).
std::string inChildWithSqliteBudgets(std::uint64_t shared_limit_bytes,
                                     const std::function<void(std::string& failures)>& checks);

// Appends the UTF-8 encoding of the code point `cp` (below 0x110000; surrogates are encoded as
// they come, so a test can make ill-formed text on purpose).
void appendUtf8(std::string& out, std::uint32_t cp);

// A private in-memory database with the whole schema installed.
facet_sqlite::Database schemaDb();

// One result row, each cell as SQLite's text of it (nullopt for NULL).
using Row = std::vector<std::optional<std::string>>;

// Every row of `sql`.
std::vector<Row> rows(const facet_sqlite::Database& db, std::string_view sql);

// The one row of `sql`; any other number of rows fails the test.
Row row(const facet_sqlite::Database& db, std::string_view sql);

// Every row of `sql` as one line, cells joined by '|' and rendered exactly: integers in decimal,
// text in single quotes, reals as 'r' and their bit pattern in hex, blobs as 'x' and hex, NULL.
std::vector<std::string> lines(const facet_sqlite::Database& db, std::string_view sql);
// The same, or one line "error <extended code> <message>" when the statement fails, so that a
// table of cases compares answers and refusals alike.
std::vector<std::string> linesOrError(const facet_sqlite::Database& db, std::string_view sql);

// Every row of every table of the file at `path` as `lines` renders it, sorted per table, but the
// tables the schema installer fills and the virtual tables (their shadow tables are included).
std::map<std::string, std::vector<std::string>> tableContents(const std::string& path);

// Column 0 of the first row of `sql` as an integer; a query without a row fails the test.
std::int64_t scalar(const facet_sqlite::Database& db, std::string_view sql);

// Column 0 of the first row of `sql` as text, "<null>" for NULL; a query without a row fails the
// test.
std::string text(const facet_sqlite::Database& db, std::string_view sql);

// Everything the search index derives from its documents, keyed so that row order and the FTS
// rowid numbering (which a rebuild renews) do not matter: equal before and after
// `search_sqlite::rebuildSearchArtifacts` when the incremental writes kept the index exact.
std::vector<std::string> searchIndexDerivedRows(const facet_sqlite::Database& db);

// The virtual machine steps SQLite takes on `db` while `fn` runs: a count of work that does not
// depend on the machine's speed, for tests of how a statement's cost grows.
std::uint64_t vmStepsOf(const facet_sqlite::Database& db, const std::function<void()>& fn);

// The dated schema steps a fresh file records as applied, in id order (no column migration: its
// tables are whole). Written here by hand, not read from the installer: the ids are stored in
// users' files and must not change.
inline const std::vector<std::string> kDatedMigrationIds = {
    "2026-05-23-graph-entity-workspace-unique-applied",
    "2026-05-24-raw-graph-autoincrement-applied",
    "2026-05-26-graph-gap-rules-applied",
    "2026-05-30-facets-to-agent-facts-applied",
    "2026-06-16-answer-artifacts-workspace-strict-applied",
    "2026-06-16-graph-gap-rules-workspace-strict-applied",
    "2026-06-17-graph-rule-evaluation-events-applied",
};

// The CPU time this thread spends in `fn`, in seconds. Unlike the time on the clock it hardly
// changes when other processes load the machine, so tests of how a piece of work grows can
// compare two of them.
double threadCpuSeconds(const std::function<void()>& fn);

// The CPU time of one call of `call`, in seconds, over calls enough for 20 ms after an untimed one
// (which pays for what a first call sets up and touches the pages the others use): a call of a
// few dozen microseconds timed alone reads a disturbance of a few hundred on a busy machine as
// its own cost. The calls run in batches of doubling length, each timed whole. `call` returns
// false to stop (a failed call); what the calls made until then cost is returned.
double threadCpuSecondsPerCall(const std::function<bool()>& call);

// How the cost of a piece of work grows when its size goes from `n` to `factor * n`: about
// `factor` when the work follows its input, about `factor * factor` when it follows the square of
// it. `seconds(size)` builds an input of that size and returns the `threadCpuSeconds` of the work
// alone; the least of three runs of the small size and of two of the large one is taken, the
// sizes in turns.
double cpuGrowth(const std::function<double(std::size_t)>& seconds, std::size_t n,
                 std::size_t factor);

// Copies the documents and embeddings of search table 1, and the facts that point at them, under
// new document numbers, doubling them, until `scan` takes at least `at_least` at best of three:
// a check asked by the clock every few milliseconds of a read needs a read that lasts several of
// them, and a fast machine reads thousands of rows in less.
void doubleTableOneUntilAScanTakes(const facet_sqlite::Database& db,
                                   std::chrono::milliseconds at_least,
                                   const std::function<void()>& scan);

// The texts of the statements that `fn` runs on `db`, as they were prepared.
std::set<std::string> statementsRunBy(const facet_sqlite::Database& db,
                                      const std::function<void()>& fn);

// Makes every statement on `db` whose text starts with `prefix` fail in step with SQLITE_INTERRUPT
// while the object lives, so a test can break exactly one statement of a writer. `db` must outlive
// it.
class FailStatements {
  public:
    FailStatements(const facet_sqlite::Database& db, std::string prefix);
    ~FailStatements();
    FailStatements(const FailStatements&) = delete;
    FailStatements& operator=(const FailStatements&) = delete;

  private:
    static int onStatement(unsigned, void* ctx, void* stmt, void*);
    static int onProgress(void* ctx);

    const facet_sqlite::Database& db_;
    std::string prefix_;
    bool armed_ = false;
};

// Refuses on `db`, while the object lives, the transaction control statements whose operation
// ("BEGIN", "COMMIT", "ROLLBACK", "RELEASE") is listed, savepoints' included: they fail as "not
// authorized", so that a guard's or a writer's undo can be made to fail on a connection still
// inside its transaction. `db` must outlive it.
class RefusedTransactionControl {
  public:
    RefusedTransactionControl(const facet_sqlite::Database& db,
                              std::initializer_list<std::string_view> operations);
    ~RefusedTransactionControl();
    RefusedTransactionControl(const RefusedTransactionControl&) = delete;
    RefusedTransactionControl& operator=(const RefusedTransactionControl&) = delete;

  private:
    static int decide(void* self, int action, const char* operation, const char*, const char*,
                      const char*);

    const facet_sqlite::Database& db_;
    std::vector<std::string_view> operations_;
};

// Runs `sql` on `writer`, another connection to the file `reader` reads, once, just as the first
// statement on `reader` whose text starts with `prefix` begins: where a concurrent writer's commit
// lands between two reads of one request. Both must outlive it; the file should be in WAL mode, so
// that the commit does not wait for the reader. `fired()` tells whether it ran, `error()` what it
// raised (it cannot raise through SQLite).
class CommitBeforeStatement {
  public:
    CommitBeforeStatement(const facet_sqlite::Database& reader,
                          const facet_sqlite::Database& writer, std::string prefix,
                          std::string sql);
    ~CommitBeforeStatement();
    CommitBeforeStatement(const CommitBeforeStatement&) = delete;
    CommitBeforeStatement& operator=(const CommitBeforeStatement&) = delete;

    bool fired() const { return fired_; }
    std::optional<Error> error() const { return error_; }

  private:
    static int onStatement(unsigned, void* ctx, void* stmt, void*);

    const facet_sqlite::Database& reader_;
    const facet_sqlite::Database& writer_;
    std::string prefix_;
    std::string sql_;
    bool fired_ = false;
    std::optional<Error> error_;
};

// What became of the commit `readAcrossACommit` arranged.
struct CommitOutcome {
    bool fired = false;
    std::optional<Error> error;
    bool reader_in_autocommit = false;
};

// Makes a new file in WAL mode holding the schema and `rows`, and calls `read` with a connection
// to it while a second connection (foreign keys off) commits `sql` as the reader's first statement
// whose text starts with `prefix` begins.
CommitOutcome readAcrossACommit(std::string_view rows, std::string prefix, std::string sql,
                                const std::function<void(const facet_sqlite::Database&)>& read);

// The detail lines of EXPLAIN QUERY PLAN for `sql`.
std::vector<std::string> queryPlan(const facet_sqlite::Database& db, std::string_view sql);

// What the plan of one statement must show.
struct IndexedPlan {
    // The statement as its module runs it (parameters stay unbound).
    std::string sql;
    // The table the plan must not scan, as the plan names it (by its alias where the statement
    // gives one); empty for a statement meant to read a whole table in index order.
    std::string table;
    // An index (or another access path, such as a virtual table's) that the plan must use, as
    // the plan names it; it may go on with the start of the constraint list, "idx (a=? AND b=?".
    std::string index;
    // Whether a temporary B-tree (a sort or distinct pass the indexes do not cover) is accepted.
    bool temp_b_tree_ok = false;
};

// Checks each plan against its expectation; a failure lists the statement and its whole plan.
void expectIndexedPlans(const facet_sqlite::Database& db, std::span<const IndexedPlan> plans);

// ---------------------------------------------------------------------------------------------
// The real quellfin-document

// Runs quellfin-document with `args` in `cwd` (empty: ours), with our environment less the
// foreign-key switch, so foreign keys are on as they are by default.
Outcome runDocumentTool(const std::vector<std::string>& args, const std::string& cwd = {});

// The failure every command shows: status 1, nothing on standard output, and exactly
// "error: <name>" on standard error.
void expectToolFailure(const Outcome& o, std::string_view name);

// Status 0, nothing on standard error, exactly `out` on standard output.
void expectToolSuccess(const Outcome& o, std::string_view out);

// ---------------------------------------------------------------------------------------------
// The sqlite3 shell

// The sqlite3 shell's standard output for `db` and `args` (each one argument: a statement list
// or a dot command), less its last line feed. A run that does not end with status 0 fails the
// running test with the shell's standard error.
std::string sqliteShell(const std::string& db, const std::vector<std::string>& args);
std::string sqliteShell(const std::string& db, const std::string& sql);

// The sqlite3 shell's ".read" of `path`, quoted so that a path with spaces or quotes stays one
// argument.
std::string sqliteRead(const std::string& path);

// The socket directory of the PostgreSQL cluster that tests/pg/cluster.sh started with
// `state_dir`, where clients connect (PGHOST); "" when no server is listening there.
std::string postgresSocketDir(const std::string& state_dir);

} // namespace test_support
