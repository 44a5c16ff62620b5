#include "backend/writer/read_pool.hpp"

#include "backend/writer/client_sql_policy.hpp"
#include "backend/writer/writer_lane.hpp"

#include <sqlite3.h>

namespace http_app {
namespace {

using facet_sqlite::Database;

// What a later request must not inherit: an unfinished statement would hold its read snapshot
// (and block checkpoints), a transaction would pin one, and changes could only be in objects the
// policy forbids.
bool isClean(const Database& db) noexcept {
    return sqlite3_next_stmt(db.handle(), nullptr) == nullptr && db.inAutocommit() &&
           sqlite3_total_changes64(db.handle()) == 0;
}

} // namespace

ReadConnectionPool::ReadConnectionPool(std::string db_path, std::uint32_t busy_timeout_ms,
                                       std::size_t max_idle)
    : db_path_(std::move(db_path)), busy_timeout_ms_(busy_timeout_ms), max_idle_(max_idle) {
    idle_.reserve(max_idle_);
}

ReadConnectionPool::Lease::~Lease() {
    if (pool_ != nullptr && keep_ && db_.isOpen() && isClean(db_)) {
        pool_->giveBack(std::move(db_));
    }
}

ReadConnectionPool::Lease::Lease(Lease&& other) noexcept
    : pool_(other.pool_), db_(std::move(other.db_)), keep_(other.keep_) {
    other.pool_ = nullptr;
}

ReadConnectionPool::Lease ReadConnectionPool::acquire() {
    {
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            Database db = std::move(idle_.back());
            idle_.pop_back();
            return Lease(*this, std::move(db));
        }
    }
    // Opened outside the lock: parsing the schema is the slow part this pool exists to avoid
    // repeating, and other requests may meanwhile take connections that come back.
    Database db = Database::openReadOnly(db_path_);
    applyReadConnectionPragmas(db, busy_timeout_ms_);
    installClientSqlPolicy(db);
    return Lease(*this, std::move(db));
}

void ReadConnectionPool::giveBack(Database db) noexcept {
    {
        std::lock_guard lock(mutex_);
        if (idle_.size() < max_idle_) {
            try {
                idle_.push_back(std::move(db));
            } catch (...) {
                // No room to keep it: it is closed below like any surplus connection.
            }
            return;
        }
    }
}

std::size_t ReadConnectionPool::idleCount() {
    std::lock_guard lock(mutex_);
    return idle_.size();
}

} // namespace http_app
