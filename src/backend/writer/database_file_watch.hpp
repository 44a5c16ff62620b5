// Whether the database path still names the file the backend opened at start-up. A file deleted,
// renamed away or replaced under a running backend (a restore that renames a copy over it) leaves
// the writer writing to the file it has open while everything that opens the path meets another
// file or none, and the write-ahead log and its index go by the path: the old file's pages would
// be applied to whatever a later open finds there. So the first sight of such a move is final:
// from then on every request that needs the database fails with OpenFailed until the backend is
// restarted on the path.
//
// Writes look at the path each time; reads on connections already open look at it at most once a
// second, so that a read costs one atomic load and one coarse clock reading; a connection opened
// on the path is checked before its first statement, which would read the write-ahead log.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include "store/facet_sqlite.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>

namespace http_app {

class DatabaseFileWatch {
  public:
    // Called once, on the thread that first sees the move, without any lock of the watch held.
    using MovedHook = std::function<void()>;

    // Watches the file `db` has open as its main database, which must be the path's file now; a
    // connection without a file (in memory) is not watched. `on_moved` must not raise.
    DatabaseFileWatch(const facet_sqlite::Database& db, MovedHook on_moved);
    DatabaseFileWatch(const DatabaseFileWatch&) = delete;
    DatabaseFileWatch& operator=(const DatabaseFileWatch&) = delete;

    // The watched file's full path; empty when nothing is watched.
    const std::string& path() const { return path_; }
    bool moved() const noexcept { return moved_.load(std::memory_order_acquire); }
    // Whether the path names the watched file at this moment (a system call).
    bool pathNamesFile() const noexcept;
    // Records the move; true for the one call that recorded it first (the hook is not called).
    bool noteMoved() noexcept;
    // What happened to the file, for the log.
    std::string movedText() const;
    // Raises OpenFailed with that text and what to do about it.
    [[noreturn]] void refuse() const;

    // OpenFailed once a move has been seen, or now is.
    void check();
    // `check` at most once a second; otherwise only whether a move has been seen.
    void checkNowAndThen();
    // For a connection just opened on the path, before anything reads through it: OpenFailed
    // unless it opened the watched file.
    void checkOpened(const facet_sqlite::Database& db);

  private:
    // Records a move found by this thread, calls the hook for the first one, and raises.
    [[noreturn]] void movedNow();

    std::string path_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    MovedHook on_moved_;
    std::atomic<bool> moved_{false};
    // Coarse monotonic milliseconds before which `checkNowAndThen` looks no further.
    std::atomic<std::int64_t> next_check_ms_{0};
};

} // namespace http_app
