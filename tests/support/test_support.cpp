/*
 * Shared tools for the tests: process state that is put back at scope end, work done in a forked
 * child, database rows as text, cost measurements, hooks on a SQLite connection and runs of
 * command-line programs. The hook helpers install callbacks on a connection and clear them when
 * they finish. A connection holds one trace callback, one progress handler and one authorizer at a
 * time, so two helpers that need the same one must not overlap on it. Wrong row counts, plans and
 * tool results are reported as non-fatal GoogleTest expectations, after which the helper carries
 * on.
 */
#include "support/test_support.hpp"

#include "store/facet_sqlite_memory.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <poll.h>
#include <signal.h>
#include <stdexcept>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace test_support {

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // A variable that was not set leaves previous_ without a value, which differs from one set to
    // "": the destructor unsets the first and sets the second back to "".
    if (const char* old = std::getenv(name_.c_str())) {
        previous_ = old;
    }
    if (value) {
        ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    if (previous_) {
        ::setenv(name_.c_str(), previous_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

StderrCapture::StderrCapture(int fd) : fd_(fd) {
    // Text buffered before the capture is flushed to the old destination, or it would turn up in
    // the captured output.
    std::fflush(stdout);
    std::fflush(stderr);
    file_ = std::tmpfile();
    if (file_ == nullptr) {
        throw std::runtime_error("tmpfile failed");
    }
    // The duplicate keeps the old destination open while fd_ points at the temporary file; take()
    // puts it back from here.
    saved_fd_ = ::dup(fd_);
    ::dup2(::fileno(file_), fd_);
}

std::string StderrCapture::take() {
    // A second call returns "" and touches no descriptor, so the destructor can call take() after
    // the test has done so.
    if (taken_) {
        return {};
    }
    // Flushing has to come before the descriptor is put back: text still buffered belongs to the
    // capture and would otherwise go to the restored destination.
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_fd_, fd_);
    ::close(saved_fd_);
    taken_ = true;
    std::string out;
    // The duplicated descriptor shares its file offset with file_, and the writes have left that
    // offset at the end.
    std::rewind(file_);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) {
        out.append(buf, n);
    }
    std::fclose(file_);
    file_ = nullptr;
    return out;
}

StderrCapture::~StderrCapture() {
    take();
}

// Gives the code of a Failure raised by `fn`, or nothing when it returns normally. Exceptions of
// other types pass through to the caller.
std::optional<Error> errorOf(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const Failure& f) {
        return f.code();
    }
    return std::nullopt;
}

// Forks, runs `work` in the child and collects its text over a pipe. The text counts when the
// child closes the pipe before the deadline and exits with 0; a timeout, a crash or a failed pipe
// or fork gives nothing. A Failure or other exception in `work` is not such a case: it comes back
// as text that starts with "raised".
std::optional<std::string> inChild(std::chrono::seconds deadline,
                                   const std::function<std::string()>& work) {
    int out[2];
    if (::pipe(out) != 0) {
        return std::nullopt;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        // Whatever happens, the child ends here: an error let out would run the rest of the
        // parent's tests in it.
        std::string result;
        try {
            result = work();
        } catch (const Failure& failure) {
            result = "raised " + std::string(errorName(failure.code())) + " " + failure.detail();
        } catch (...) {
            result = "raised";
        }
        // A short write ends in status 1, so the parent does not take cut-off text for a result.
        // _exit skips the exit handlers and the flush of stdio buffers copied from the parent,
        // whose text would otherwise appear twice.
        const ssize_t written = ::write(out[1], result.data(), result.size());
        ::_exit(written == static_cast<ssize_t>(result.size()) ? 0 : 1);
    }
    ::close(out[1]);
    // The parent's write end has to be closed by now: while a copy of it stays open, read() below
    // would not report the end of the file.
    std::string result;
    bool finished = false;
    const auto end = std::chrono::steady_clock::now() + deadline;
    // Reading goes on while the child runs, since a result larger than the pipe's buffer would
    // block its write. After a failed fork the loop is skipped.
    while (child > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        pollfd ready{out[0], POLLIN, 0};
        // The time left is worked out again on each round, so interruptions and partial reads do
        // not extend the deadline. With none left, 0 stands for a timeout without a poll.
        const int polled = left.count() > 0 ? ::poll(&ready, 1, static_cast<int>(left.count())) : 0;
        if (polled < 0 && errno == EINTR) {
            continue;
        }
        if (polled <= 0) {
            break;
        }
        char buffer[512];
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0) {
            // Zero bytes mean that the write end is closed, which is the normal end; a negative
            // count is a read error and leaves the child to be killed.
            finished = n == 0;
            break;
        }
        result.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (child < 0) {
        return std::nullopt;
    }
    // The kill comes before waitpid, which would otherwise block for as long as a hung child runs.
    if (!finished) {
        ::kill(child, SIGKILL);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!finished || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    return result;
}

// Runs the checks against a SQLite set up anew with the given budget, in a child so that the
// parent's SQLite keeps its own configuration. The result is "" when the checks add no text,
// "install" when the set-up fails, and otherwise what the checks wrote or a note on how the child
// ended.
std::string inChildWithSqliteBudgets(std::uint64_t shared_limit_bytes,
                                     const std::function<void(std::string& failures)>& checks) {
    // Far more than the checks take under the sanitizers; a check that hangs fails here instead
    // of holding the test program until ctest gives up on it.
    const auto failures = inChild(std::chrono::seconds(300), [&] {
        // The order matters: the budgets are installed while SQLite is shut down, and
        // initialization comes after. The first step that fails skips the others and the checks.
        if (sqlite3_shutdown() != SQLITE_OK ||
            !facet_sqlite::installMemoryBudgets(shared_limit_bytes) ||
            sqlite3_initialize() != SQLITE_OK) {
            return std::string("install");
        }
        std::string found;
        checks(found);
        return found;
    });
    return failures ? *failures : std::string("the child ended abnormally or hung");
}

// Appends the UTF-8 bytes of one code point: 0x20AC takes the three-byte branch and gives E2 82
// AC. The value is not validated, so the surrogate 0xD800 is encoded in the same way, as ED A0 80.
void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

facet_sqlite::Database schemaDb() {
    facet_sqlite::Database db = facet_sqlite::Database::openInMemory();
    db.applyStandaloneSchema();
    return db;
}

std::vector<Row> rows(const facet_sqlite::Database& db, std::string_view sql) {
    facet_sqlite::Statement stmt(db, sql);
    std::vector<Row> out;
    while (stmt.step()) {
        Row row;
        for (int i = 0; i < stmt.columnCount(); ++i) {
            row.push_back(stmt.columnOptionalText(i));
        }
        out.push_back(std::move(row));
    }
    return out;
}

// Expects exactly one row. With several, the test fails and the first is returned; with none, the
// returned Row is empty and has no column to index.
Row row(const facet_sqlite::Database& db, std::string_view sql) {
    auto all = rows(db, sql);
    EXPECT_EQ(all.size(), 1u) << sql;
    return all.empty() ? Row{} : all.front();
}

namespace {

std::string hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        // A plain char may be signed, and a byte such as 0xff would then give a negative index
        // into kDigits.
        const auto b = static_cast<unsigned char>(c);
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

} // namespace

// Writes each row as one line in which the storage class stays visible, so that 1 and '1' do not
// compare equal. The row (1, '1', x'31', 1.0, NULL) becomes 1|'1'|x31|r3ff0000000000000|NULL.
std::vector<std::string> lines(const facet_sqlite::Database& db, std::string_view sql) {
    facet_sqlite::Statement stmt(db, sql);
    std::vector<std::string> out;
    while (stmt.step()) {
        std::string line;
        for (int i = 0; i < stmt.columnCount(); ++i) {
            line += i == 0 ? "" : "|";
            switch (stmt.columnType(i)) {
            case SQLITE_INTEGER:
                line += std::to_string(stmt.columnInt64(i));
                break;
            case SQLITE_FLOAT: {
                // Reals are compared by their bits, without rounding to decimal text, so 0.0 and
                // -0.0 differ. The loop puts the highest byte first: b = 0 shifts by 56, b = 7 by
                // 0.
                const auto bits = std::bit_cast<std::uint64_t>(stmt.columnDouble(i));
                std::string be(8, '\0');
                for (int b = 0; b < 8; ++b) {
                    be[static_cast<std::size_t>(b)] = static_cast<char>(bits >> (56 - 8 * b));
                }
                line += "r" + hex(be);
                break;
            }
            case SQLITE_BLOB:
                line += "x" + hex(stmt.columnBlob(i));
                break;
            case SQLITE_NULL:
                line += "NULL";
                break;
            default:
                line += "'" + stmt.columnText(i) + "'";
            }
        }
        out.push_back(std::move(line));
    }
    return out;
}

std::vector<std::string> linesOrError(const facet_sqlite::Database& db, std::string_view sql) {
    try {
        return lines(db, sql);
    } catch (const Failure&) {
        // The code and message are the connection's last error, so nothing else may use `db`
        // before they are read. Rows fetched ahead of the failure are dropped.
        return {"error " + std::to_string(sqlite3_extended_errcode(db.handle())) + " " +
                sqlite3_errmsg(db.handle())};
    }
}

std::map<std::string, std::vector<std::string>> tableContents(const std::string& path) {
    const facet_sqlite::Database db = facet_sqlite::Database::openReadOnly(path);
    std::map<std::string, std::vector<std::string>> out;
    // Virtual tables are recognised by their CREATE text and left out, but the shadow tables that
    // store their content are ordinary tables and stay in.
    for (const Row& table : rows(
             db, "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                 "AND name NOT IN ('loomcore_schema_migrations', 'bm25_stopwords', "
                 "'projection_types') AND sql NOT LIKE 'CREATE VIRTUAL%'")) {
        std::vector<std::string> table_rows = lines(db, "SELECT * FROM \"" + *table[0] + "\"");
        // Sorting makes the comparison independent of storage order, while duplicate rows still
        // count.
        std::sort(table_rows.begin(), table_rows.end());
        out[*table[0]] = std::move(table_rows);
    }
    return out;
}

// Reads the first column of the first row; further rows are ignored and do not fail the test.
std::int64_t scalar(const facet_sqlite::Database& db, std::string_view sql) {
    facet_sqlite::Statement stmt(db, sql);
    EXPECT_TRUE(stmt.step()) << sql;
    return stmt.columnInt64(0);
}

std::string text(const facet_sqlite::Database& db, std::string_view sql) {
    facet_sqlite::Statement stmt(db, sql);
    EXPECT_TRUE(stmt.step()) << sql;
    // SQL NULL is shown as "<null>" to tell it from an empty text.
    return stmt.columnIsNull(0) ? "<null>" : stmt.columnText(0);
}

// Measures work in SQLite's virtual-machine steps by having the progress handler called at an
// interval of one instruction. Unlike a time, the count does not depend on the machine's load.
std::uint64_t vmStepsOf(const facet_sqlite::Database& db, const std::function<void()>& fn) {
    std::uint64_t count = 0;
    sqlite3_progress_handler(
        db.handle(), 1,
        [](void* counted) {
            ++*static_cast<std::uint64_t*>(counted);
            // A value other than 0 would interrupt the statement being counted.
            return 0;
        },
        &count);
    // Removes the handler even when `fn` throws; it would otherwise go on writing to `count` after
    // this function has returned.
    struct Unhook {
        const facet_sqlite::Database& db;
        ~Unhook() { sqlite3_progress_handler(db.handle(), 0, nullptr, nullptr); }
    } unhook{db};
    fn();
    return count;
}

// Counts the CPU time of the calling thread: sleeping, waiting and work that `fn` hands to other
// threads are not included.
double threadCpuSeconds(const std::function<void()>& fn) {
    const auto now = [] {
        timespec t{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
    };
    const double start = now();
    fn();
    return now() - start;
}

// Averages over batches of 1, 2, 4 and so on until 0.02 s of CPU time is spent, so that reading
// the clock weighs little. At 1 ms a call, the batches up to 8 add up to 15 ms, and the batch of
// 16 ends the loop after 31 calls. `call` returns false to stop early.
double threadCpuSecondsPerCall(const std::function<bool()>& call) {
    // The first call is not timed, so its warm-up cost stays out of the average. If it returns
    // false, nothing is measured and the result is 0.
    bool going = call();
    double spent = 0;
    std::int64_t calls = 0;
    for (std::int64_t batch = 1; going && spent < 0.02; batch *= 2) {
        spent += threadCpuSeconds([&] {
            for (std::int64_t i = 0; i < batch && going; ++i) {
                going = call();
                ++calls;
            }
        });
    }
    return calls == 0 ? 0.0 : spent / static_cast<double>(calls);
}

// Returns how many times more CPU time the input of n * factor takes than that of n. With a factor
// of 4, a linear cost gives about 4 and a quadratic one about 16.
double cpuGrowth(const std::function<double(std::size_t)>& seconds, std::size_t n,
                 std::size_t factor) {
    // The least of three runs of the small size and of two of the large one, the sizes taken in
    // turns: a spell of load on the machine slows a thread's own work too (shared caches and
    // memory), and a slowed small run would hide a quadratic cost. It is also the cheap one to
    // repeat.
    double small = seconds(n);
    double large = seconds(n * factor);
    small = std::min(small, seconds(n));
    large = std::min(large, seconds(n * factor));
    small = std::min(small, seconds(n));
    // A run too short for the clock's grain counts as one microsecond.
    return large / std::max(small, 1e-6);
}

void doubleTableOneUntilAScanTakes(const facet_sqlite::Database& db,
                                   std::chrono::milliseconds at_least,
                                   const std::function<void()>& scan) {
    while (true) {
        // The fastest of three scans has to reach the limit, so one scan slowed by other load does
        // not end the growth too early.
        auto best = std::chrono::steady_clock::duration::max();
        for (int run = 0; run < 3; ++run) {
            const auto start = std::chrono::steady_clock::now();
            scan();
            best = std::min(best, std::chrono::steady_clock::now() - start);
        }
        if (best >= at_least) {
            return;
        }
        // The highest id serves as the offset for the copies: ids 1 to 8 become 9 to 16, which
        // cannot clash with the existing ones.
        const std::string shift = std::to_string(
            scalar(db, "SELECT max(doc_id) FROM search_documents WHERE table_id = 1"));
        // One transaction per round lets the three tables grow together and saves a commit for
        // each insert.
        db.exec("BEGIN");
        db.exec(
            "INSERT INTO search_documents(table_id, doc_id, content) SELECT table_id, doc_id + " +
            shift + ", content FROM search_documents WHERE table_id = 1");
        // There is no column list here, so the selected values must follow the column order of
        // search_embeddings.
        db.exec("INSERT INTO search_embeddings SELECT table_id, doc_id + " + shift +
                ", dimensions, embedding_blob FROM search_embeddings WHERE table_id = 1");
        // The documents have already been doubled at this point, so `doc_id <= shift` picks the
        // ids from before this round. Each new fact is named after its new document: with an
        // offset of 8, document 1 yields 'f9'.
        db.exec("INSERT INTO agent_facts(id, schema_id, content, doc_id, workspace_id, "
                "valid_until_unix) SELECT 'f' || (doc_id + " +
                shift + "), schema_id, content, doc_id + " + shift +
                ", workspace_id, valid_until_unix FROM agent_facts WHERE doc_id IN (SELECT doc_id "
                "FROM search_documents WHERE table_id = 1 AND doc_id <= " +
                shift + ")");
        db.exec("COMMIT");
    }
}

// Lists the contents of the search index tables in a fixed order, so that two databases, or one
// before and after a rebuild, can be compared line by line. Full-text rows are listed by table and
// document without their rowid, since equal indexes may number them differently.
std::vector<std::string> searchIndexDerivedRows(const facet_sqlite::Database& db) {
    std::vector<std::string> out;
    const char* queries[] = {
        "SELECT * FROM search_collection_stats ORDER BY table_id",
        "SELECT * FROM search_document_stats ORDER BY table_id, doc_id",
        "SELECT * FROM search_term_stats ORDER BY table_id, term_hash",
        "SELECT * FROM search_term_frequencies ORDER BY table_id, doc_id, term_hash",
        "SELECT * FROM search_postings ORDER BY table_id, term_hash",
        "SELECT d.table_id, d.doc_id, f.content FROM search_fts_docs d "
        "JOIN search_fts f ON f.rowid = d.fts_rowid ORDER BY d.table_id, d.doc_id",
        "SELECT 'fts rows', COUNT(*) FROM search_fts",
        "SELECT 'fts map rows', COUNT(*) FROM search_fts_docs",
    };
    // The two counts at the end of the list show full-text rows or map rows without a partner,
    // which the join drops. The "== " heading ties each row to its query.
    for (const char* sql : queries) {
        out.push_back(std::string("== ") + sql);
        for (std::string& row : lines(db, sql)) {
            out.push_back(std::move(row));
        }
    }
    return out;
}

// Collects the distinct SQL texts that start while `fn` runs, so a statement run twice appears
// once.
std::set<std::string> statementsRunBy(const facet_sqlite::Database& db,
                                      const std::function<void()>& fn) {
    std::set<std::string> statements;
    const auto trace = [](unsigned, void* ctx, void* p, void*) -> int {
        // sqlite3_sql returns the text with its parameters unexpanded, so runs that differ in
        // bound values alone share one entry.
        if (const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(p))) {
            static_cast<std::set<std::string>*>(ctx)->insert(sql);
        }
        return 0;
    };
    sqlite3_trace_v2(db.handle(), SQLITE_TRACE_STMT, trace, &statements);
    try {
        fn();
    } catch (...) {
        // The callback holds a pointer to the local set, so it is removed before the exception
        // leaves.
        sqlite3_trace_v2(db.handle(), 0, nullptr, nullptr);
        throw;
    }
    sqlite3_trace_v2(db.handle(), 0, nullptr, nullptr);
    return statements;
}

// Makes statements that begin with `prefix` fail as they run. The trace callback sets armed_ when
// a statement starts, and the progress handler then interrupts it. SQLite holds `this` until the
// destructor clears both hooks, so the object must outlive the statements it watches.
FailStatements::FailStatements(const facet_sqlite::Database& db, std::string prefix)
    : db_(db), prefix_(std::move(prefix)) {
    sqlite3_trace_v2(db.handle(), SQLITE_TRACE_STMT, &FailStatements::onStatement, this);
    sqlite3_progress_handler(db.handle(), 1, &FailStatements::onProgress, this);
}

FailStatements::~FailStatements() {
    sqlite3_trace_v2(db_.handle(), 0, nullptr, nullptr);
    sqlite3_progress_handler(db_.handle(), 0, nullptr, nullptr);
}

int FailStatements::onStatement(unsigned, void* ctx, void* stmt, void*) {
    auto* self = static_cast<FailStatements*>(ctx);
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    // The flag is set anew at each statement start, so a statement that does not match runs
    // normally after one that did. The match is exact from the first character, including case and
    // leading blanks.
    self->armed_ = sql != nullptr && std::string_view(sql).starts_with(self->prefix_);
    return 0;
}

int FailStatements::onProgress(void* ctx) {
    // A nonzero result makes SQLite abandon the running statement with SQLITE_INTERRUPT.
    return static_cast<FailStatements*>(ctx)->armed_ ? 1 : 0;
}

// Refuses the named transaction operations through the authorizer, which SQLite consults while it
// compiles a statement. A refused COMMIT thus fails when it is prepared, with SQLITE_AUTH.
RefusedTransactionControl::RefusedTransactionControl(
    const facet_sqlite::Database& db, std::initializer_list<std::string_view> operations)
    : db_(db), operations_(operations) {
    sqlite3_set_authorizer(db_.handle(), &RefusedTransactionControl::decide, this);
}

RefusedTransactionControl::~RefusedTransactionControl() {
    sqlite3_set_authorizer(db_.handle(), nullptr, nullptr);
}

int RefusedTransactionControl::decide(void* self, int action, const char* operation, const char*,
                                      const char*, const char*) {
    // For these two actions the first text argument is the operation, such as BEGIN, COMMIT,
    // RELEASE or ROLLBACK. Other actions are allowed, and "ROLLBACK" covers both a full rollback
    // and ROLLBACK TO.
    if ((action != SQLITE_TRANSACTION && action != SQLITE_SAVEPOINT) || operation == nullptr) {
        return SQLITE_OK;
    }
    const auto& refused = static_cast<RefusedTransactionControl*>(self)->operations_;
    return std::find(refused.begin(), refused.end(), operation) != refused.end() ? SQLITE_DENY
                                                                                 : SQLITE_OK;
}

// Commits a change from a second connection at a chosen point: when a statement of `reader`
// starting with `prefix` begins, the trace callback runs `sql` on `writer` before that statement
// does its own work. No second thread is needed, so the interleaving is the same on each run.
CommitBeforeStatement::CommitBeforeStatement(const facet_sqlite::Database& reader,
                                             const facet_sqlite::Database& writer,
                                             std::string prefix, std::string sql)
    : reader_(reader), writer_(writer), prefix_(std::move(prefix)), sql_(std::move(sql)) {
    sqlite3_trace_v2(reader_.handle(), SQLITE_TRACE_STMT, &CommitBeforeStatement::onStatement,
                     this);
}

CommitBeforeStatement::~CommitBeforeStatement() {
    sqlite3_trace_v2(reader_.handle(), 0, nullptr, nullptr);
}

int CommitBeforeStatement::onStatement(unsigned, void* ctx, void* stmt, void*) {
    auto* self = static_cast<CommitBeforeStatement*>(ctx);
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    if (self->fired_ || sql == nullptr || !std::string_view(sql).starts_with(self->prefix_)) {
        return 0;
    }
    // Set before the write, so the change is made once even if more statements match or the write
    // fails.
    self->fired_ = true;
    // A Failure is stored for the test to look at, because an exception must not unwind through
    // SQLite's C code, which called this function.
    self->error_ = errorOf([self] { self->writer_.exec(self->sql_); });
    return 0;
}

// Builds a database file, runs `read` on it with a commit timed by CommitBeforeStatement, and
// reports whether the commit fired, whether it failed and whether the reader was left outside a
// transaction.
CommitOutcome readAcrossACommit(std::string_view rows, std::string prefix, std::string sql,
                                const std::function<void(const facet_sqlite::Database&)>& read) {
    // Declared first, so the directory is removed after the hook and both connections are gone.
    TempDir dir;
    const std::string path = dir.file("race.sqlite");
    const facet_sqlite::Database reader = facet_sqlite::Database::open(path);
    reader.applyStandaloneSchema();
    // In WAL mode the writer can commit while the reader has a read transaction open; with a
    // rollback journal the reader's lock would block the commit.
    reader.exec("PRAGMA journal_mode = WAL");
    reader.exec(rows);
    const facet_sqlite::Database writer = facet_sqlite::Database::open(path);
    // Lets `sql` remove or change rows that others refer to without a foreign-key error.
    writer.exec("PRAGMA foreign_keys = OFF");
    // Installed after the set-up, so the statements that create the schema and rows cannot trigger
    // it.
    const CommitBeforeStatement commit(reader, writer, std::move(prefix), std::move(sql));
    read(reader);
    return {.fired = commit.fired(),
            .error = commit.error(),
            .reader_in_autocommit = reader.inAutocommit()};
}

std::vector<std::string> queryPlan(const facet_sqlite::Database& db, std::string_view sql) {
    facet_sqlite::Statement plan(db, "EXPLAIN QUERY PLAN " + std::string(sql));
    std::vector<std::string> details;
    while (plan.step()) {
        // EXPLAIN QUERY PLAN returns id, parent, an unused column and the detail text, which is
        // column 3. The explained statement itself is not run.
        details.push_back(plan.columnText(3));
    }
    return details;
}

namespace {

// `word` inside `line` as a whole: after a blank and before the end, a blank or a parenthesis.
bool containsWord(std::string_view line, std::string_view word) {
    // The search goes on after a partial match: for idx_a, a line may hold idx_ab first and the
    // whole word later.
    for (auto at = line.find(word); at != std::string_view::npos; at = line.find(word, at + 1)) {
        const std::size_t end = at + word.size();
        const bool starts = at == 0 || line[at - 1] == ' ';
        const bool ends =
            end == line.size() || line[end] == ' ' || line[end] == '(' || line[end] == ')';
        if (starts && ends) {
            return true;
        }
    }
    return false;
}

} // namespace

void expectIndexedPlans(const facet_sqlite::Database& db, std::span<const IndexedPlan> plans) {
    for (const IndexedPlan& expected : plans) {
        const std::vector<std::string> plan = queryPlan(db, expected.sql);
        std::string listing;
        bool scans = false;
        bool uses_index = false;
        bool sorts = false;
        for (const std::string& line : plan) {
            listing += "\n  " + line;
            // The name must end the line or be followed by a blank, so "SCAN docs" is no match for
            // the table doc. An empty table name turns this check off.
            const std::string scan = "SCAN " + expected.table;
            scans = scans ||
                    (!expected.table.empty() && (line == scan || line.starts_with(scan + " ")));
            uses_index = uses_index || containsWord(line, expected.index);
            // SQLite reports a sort that no index covers as "USE TEMP B-TREE FOR ...", for ORDER
            // BY as well as GROUP BY and DISTINCT.
            sorts = sorts || line.find("TEMP B-TREE") != std::string::npos;
        }
        EXPECT_FALSE(scans) << "scans " << expected.table << ": " << expected.sql << listing;
        EXPECT_TRUE(uses_index) << "does not use " << expected.index << ": " << expected.sql
                                << listing;
        EXPECT_TRUE(expected.temp_b_tree_ok || !sorts)
            << "sorts in a temporary B-tree: " << expected.sql << listing;
    }
}

Outcome runDocumentTool(const std::vector<std::string>& args, const std::string& cwd) {
    std::vector<std::string> argv{QUELLFIN_DOCUMENT_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    // The foreign-key variable is dropped from the inherited environment, so a setting in the
    // developer's shell does not reach the tool.
    return run({.argv = std::move(argv),
                .env = inheritedEnvironment({"LOOMCORE_SQLITE_FOREIGN_KEYS="}),
                .cwd = cwd,
                .stdout_path = {},
                .stderr_path = {}});
}

// The comparison is exact: exit status 1, nothing on standard output and one line such as "error:
// NAME" on standard error, so an extra warning fails the test too.
void expectToolFailure(const Outcome& o, std::string_view name) {
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "error: " + std::string(name) + "\n");
}

void expectToolSuccess(const Outcome& o, std::string_view out) {
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, out);
}

// Passes each element of `args` to the sqlite3 shell as an argument of its own, after the database
// path. A nonzero exit fails the test, yet the output so far is still returned.
std::string sqliteShell(const std::string& db, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/sqlite3", db};
    argv.insert(argv.end(), args.begin(), args.end());
    const Outcome o =
        run({.argv = std::move(argv),
             .env = inheritedEnvironment({"QUELLFIN_", "LOOMCORE_SQLITE_FOREIGN_KEYS="}),
             .cwd = {},
             .stdout_path = {},
             .stderr_path = {}});
    EXPECT_EQ(o.status, 0) << (args.empty() ? std::string() : args.front()) << ": " << o.err;
    std::string out = o.out;
    // One newline is removed at most: "a\n" becomes "a", and "a\n\n" keeps one.
    if (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

std::string sqliteShell(const std::string& db, const std::string& sql) {
    return sqliteShell(db, std::vector<std::string>{sql});
}

std::string sqliteRead(const std::string& path) {
    // Inside double quotes the shell reads C escapes, so a backslash or quote is escaped.
    std::string command = ".read \"";
    for (const char c : path) {
        // The path a"b becomes .read "a\"b", which the shell reads back as the original name.
        if (c == '\\' || c == '"') {
            command += '\\';
        }
        command += c;
    }
    return command + '"';
}

// Takes the socket directory from the `host` file in `state_dir`. The result is "" when that file
// is missing or empty, or when the directory lacks the socket that PostgreSQL creates for port
// 5432.
std::string postgresSocketDir(const std::string& state_dir) {
    std::string dir = readFile(state_dir + "/host");
    if (!dir.empty() && dir.back() == '\n') {
        dir.pop_back();
    }
    return !dir.empty() && std::filesystem::exists(dir + "/.s.PGSQL.5432") ? dir : std::string();
}

} // namespace test_support
