#include "backend/writer/read_pool.hpp"

#include "backend/writer/client_sql_policy.hpp"
#include "backend/writer/database_file_watch.hpp"
#include "backend/writer/writer_lane.hpp"
#include "base/errors.hpp"

#include <optional>
#include <sqlite3.h>

namespace http_app {

using facet_sqlite::Database;

namespace {

// Enough for the statements of the hottest routes and the SQL endpoint's recent texts; each costs
// a few kilobytes for as long as its connection lives.
constexpr std::size_t kKeptStatementsPerConnection = 48;

enum class ReadUse { client_sql, route };

// The one authorizer of a pooled connection, for its whole life. A route's own reads may also
// open a read transaction; everything else is the client SQL policy.
struct PooledUse {
    sqlite3* handle = nullptr;
    ReadUse use = ReadUse::client_sql;
};

int authorizeRouteRead(sqlite3* handle, int action, const char* first, const char* second,
                       const char* database, const char* trigger) {
    if (action == SQLITE_TRANSACTION || action == SQLITE_SAVEPOINT) {
        return SQLITE_OK;
    }
    return authorizeClientSqlAction(handle, action, first, second, database, trigger);
}

int authorizePooledRead(void* context, int action, const char* first, const char* second,
                        const char* database, const char* trigger) {
    const auto& pooled = *static_cast<const PooledUse*>(context);
    if (pooled.use == ReadUse::route) {
        return authorizeRouteRead(pooled.handle, action, first, second, database, trigger);
    }
    return authorizeClientSqlAction(pooled.handle, action, first, second, database, trigger);
}

int authorizeOwnedRouteRead(void* handle, int action, const char* first, const char* second,
                            const char* database, const char* trigger) {
    return authorizeRouteRead(static_cast<sqlite3*>(handle), action, first, second, database,
                              trigger);
}

// What a later request must not inherit: an unfinished statement would hold its read snapshot
// (and block checkpoints), a transaction would pin one, and changes could only be in objects the
// policy forbids.
bool isClean(const Database& db) noexcept {
    return !db.hasStatementInProgress() && db.inAutocommit() &&
           sqlite3_total_changes64(db.handle()) == 0;
}

} // namespace

void applyRouteReadRules(const Database& db) {
    applyConnectionBounds(db);
    installClientSqlPolicy(db);
    if (sqlite3_set_authorizer(db.handle(), authorizeOwnedRouteRead, db.handle()) != SQLITE_OK) {
        raise(Error::ExecFailed, "read connection authorizer");
    }
}

struct ReadConnectionPool::Pooled {
    Database db;
    // Read by the authorizer, which holds its address: a pooled connection never moves.
    PooledUse use;
    std::optional<ClientHangUpWatch> watch;
};

ReadConnectionPool::ReadConnectionPool(std::string db_path, std::uint32_t busy_timeout_ms,
                                       std::size_t max_idle, DatabaseFileWatch* file)
    : db_path_(std::move(db_path)), busy_timeout_ms_(busy_timeout_ms), max_idle_(max_idle),
      file_(file) {
    idle_.reserve(max_idle_);
}

ReadConnectionPool::~ReadConnectionPool() = default;

ReadConnectionPool::Lease::Lease(ReadConnectionPool& pool,
                                 std::unique_ptr<StatementMemoryBudget> budget,
                                 std::unique_ptr<Pooled> pooled, bool keep)
    : pool_(&pool), budget_(std::move(budget)), pooled_(std::move(pooled)), keep_(keep) {}

ReadConnectionPool::Lease::~Lease() {
    if (pooled_ != nullptr) {
        pooled_->watch.reset();
        // Whatever installed one, no progress or commit handler outlives its request.
        sqlite3_progress_handler(pooled_->db.handle(), 0, nullptr, nullptr);
        sqlite3_commit_hook(pooled_->db.handle(), nullptr, nullptr);
        if (pool_ != nullptr && keep_ && pooled_->db.isOpen() && isClean(pooled_->db)) {
            pool_->giveBack(std::move(pooled_));
        }
        // A connection not given back is closed here, inside the budget that counted it.
        pooled_.reset();
    }
    budget_.reset();
}

ReadConnectionPool::Lease::Lease(Lease&& other) noexcept
    : pool_(other.pool_), budget_(std::move(other.budget_)), pooled_(std::move(other.pooled_)),
      keep_(other.keep_) {
    other.pool_ = nullptr;
}

const Database& ReadConnectionPool::Lease::db() const {
    return pooled_->db;
}

std::unique_ptr<ReadConnectionPool::Pooled> ReadConnectionPool::take() {
    {
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            std::unique_ptr<Pooled> pooled = std::move(idle_.back());
            idle_.pop_back();
            return pooled;
        }
    }
    if (file_ != nullptr) {
        file_->check();
    }
    // Opened outside the lock: parsing the schema is the slow part this pool exists to avoid
    // repeating, and other requests may meanwhile take connections that come back.
    auto pooled = std::make_unique<Pooled>();
    pooled->db = Database::openReadOnly(db_path_);
    if (file_ != nullptr) {
        file_->checkOpened(pooled->db);
    }
    applyReadConnectionPragmas(pooled->db, busy_timeout_ms_);
    installClientSqlPolicy(pooled->db);
    pooled->use.handle = pooled->db.handle();
    if (sqlite3_set_authorizer(pooled->db.handle(), authorizePooledRead, &pooled->use) !=
        SQLITE_OK) {
        raise(Error::ExecFailed, "read connection authorizer");
    }
    pooled->db.keepStatements(kKeptStatementsPerConnection);
    return pooled;
}

ReadConnectionPool::Lease ReadConnectionPool::acquire() {
    if (file_ != nullptr) {
        file_->checkNowAndThen();
    }
    auto budget = std::make_unique<StatementMemoryBudget>();
    std::unique_ptr<Pooled> pooled = take();
    pooled->use.use = ReadUse::client_sql;
    return Lease(*this, std::move(budget), std::move(pooled), false);
}

ReadConnectionPool::Lease ReadConnectionPool::acquireForRoute(int client_fd) {
    if (file_ != nullptr) {
        file_->checkNowAndThen();
    }
    auto budget = std::make_unique<StatementMemoryBudget>();
    std::unique_ptr<Pooled> pooled = take();
    pooled->use.use = ReadUse::route;
    pooled->watch.emplace(pooled->db, client_fd);
    return Lease(*this, std::move(budget), std::move(pooled), true);
}

void ReadConnectionPool::giveBack(std::unique_ptr<Pooled> pooled) noexcept {
    std::lock_guard lock(mutex_);
    if (idle_.size() < max_idle_) {
        try {
            idle_.push_back(std::move(pooled));
        } catch (...) {
            // No room to keep it: it is closed below like any surplus connection.
        }
    }
}

std::size_t ReadConnectionPool::idleCount() {
    std::lock_guard lock(mutex_);
    return idle_.size();
}

} // namespace http_app
