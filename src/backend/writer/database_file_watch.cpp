#include "backend/writer/database_file_watch.hpp"

#include "base/errors.hpp"

#include <ctime>
#include <sqlite3.h>
#include <sys/stat.h>

namespace http_app {
namespace {

constexpr std::int64_t kReadCheckIntervalMs = 1000;

// The main database file's name as SQLite resolved it when it opened the file; empty for a
// connection without one.
std::string mainFileName(const facet_sqlite::Database& db) {
    const char* name = sqlite3_db_filename(db.handle(), "main");
    return name != nullptr ? std::string(name) : std::string();
}

// Whether `path` names the file (device, inode). A path that cannot be looked at names nothing
// we know, as SQLite itself judges a moved file.
bool namesFile(const std::string& path, dev_t device, ino_t inode) noexcept {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

// Read without a system call on Linux (vDSO); a second's resolution is all the reads' check needs.
std::int64_t coarseMonotonicMs() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

DatabaseFileWatch::DatabaseFileWatch(const facet_sqlite::Database& db, MovedHook on_moved)
    : path_(mainFileName(db)), on_moved_(std::move(on_moved)) {
    if (path_.empty()) {
        return;
    }
    struct stat st {};
    int moved = 0;
    // The identity is taken from the path, so it must be the connection's own file right now: a
    // file swapped between the open and this point would otherwise be watched in its place.
    if (::stat(path_.c_str(), &st) != 0 ||
        sqlite3_file_control(db.handle(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK ||
        moved != 0) {
        raise(Error::OpenFailed, path_ + ": the database file was moved while it was being opened");
    }
    device_ = st.st_dev;
    inode_ = st.st_ino;
}

bool DatabaseFileWatch::pathNamesFile() const noexcept {
    return path_.empty() || namesFile(path_, device_, inode_);
}

bool DatabaseFileWatch::noteMoved() noexcept {
    return !moved_.exchange(true, std::memory_order_acq_rel);
}

std::string DatabaseFileWatch::movedText() const {
    return "database file " + path_ + " was moved or replaced since the backend opened it";
}

void DatabaseFileWatch::refuse() const {
    raise(Error::OpenFailed, movedText() + "; restart the backend");
}

void DatabaseFileWatch::movedNow() {
    if (noteMoved() && on_moved_) {
        on_moved_();
    }
    refuse();
}

void DatabaseFileWatch::check() {
    if (moved()) {
        refuse();
    }
    if (!pathNamesFile()) {
        movedNow();
    }
}

void DatabaseFileWatch::checkNowAndThen() {
    if (moved()) {
        refuse();
    }
    if (path_.empty()) {
        return;
    }
    const std::int64_t now = coarseMonotonicMs();
    std::int64_t due = next_check_ms_.load(std::memory_order_relaxed);
    // One reader a second looks; the others go on at once.
    if (now < due || !next_check_ms_.compare_exchange_strong(due, now + kReadCheckIntervalMs,
                                                             std::memory_order_relaxed)) {
        return;
    }
    if (!namesFile(path_, device_, inode_)) {
        movedNow();
    }
}

void DatabaseFileWatch::checkOpened(const facet_sqlite::Database& db) {
    if (path_.empty()) {
        return;
    }
    // The new connection's file is the one its own path names (SQLite compares inodes), and that
    // path names the watched file: then the connection has the watched file open.
    int moved = 0;
    if (sqlite3_file_control(db.handle(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK ||
        moved != 0 || !namesFile(mainFileName(db), device_, inode_)) {
        movedNow();
    }
    check();
}

} // namespace http_app
