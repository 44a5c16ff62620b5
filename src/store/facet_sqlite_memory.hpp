// Budgets for the memory SQLite takes on behalf of one piece of work.
//
// SQL from outside the program can make SQLite take memory without end in one call: each value is
// bounded by the connection's length limit, but a row may hold many values, and a sort or a
// recursive query many rows. SQLite's own heap limit works only with its memory statistics, which
// take one process-wide mutex on every allocation of every connection (configureSqliteForProcess
// switches them off for that reason). Instead a program may have SQLite allocate through the
// system allocator with a count kept per thread: while a `MemoryBudget` is in force on a thread,
// what SQLite allocates on that thread, less what it frees there, counts against that budget and
// against one limit shared by every budget of the process. An allocation that would pass either
// fails, and SQLite reports SQLITE_NOMEM. Outside a budget nothing is counted, and an allocation
// costs one thread-local read more than the system allocator's.
//
// Thread-safety: a budget belongs to the thread that made it. The shared count is atomic and taken
// a mebibyte at a time, so budgets on different threads meet on it only once per mebibyte.
#pragma once

#include <cstdint>

namespace facet_sqlite {

// For a program's main path before anything opens a connection, like configureSqliteForProcess:
// SQLite allocates through the counting allocator from now on, and the budgets of all threads
// together may hold at most `shared_limit_bytes`. Returns false, changing nothing, once SQLite
// has been initialised.
bool installMemoryBudgets(std::uint64_t shared_limit_bytes) noexcept;

class CountingAllocator;

// What SQLite allocates on this thread while the budget lives counts against `limit_bytes` (and
// the shared limit). Memory SQLite held before counts only when it is freed, which makes room.
// A budget made while another is in force on the thread takes over until it ends; one that ends
// first leaves the later one in force. A budget ends on the thread that made it. Without the
// counting allocator installed a budget counts nothing and refuses nothing.
class MemoryBudget {
  public:
    explicit MemoryBudget(std::uint64_t limit_bytes) noexcept;
    ~MemoryBudget();
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

  private:
    friend class CountingAllocator;
    std::int64_t limit_;
    // Allocated less freed since the budget began; negative when more was freed.
    std::int64_t used_ = 0;
    // Taken from the shared limit, in whole mebibytes; given back when the budget ends.
    std::int64_t taken_ = 0;
    MemoryBudget* previous_;
};

} // namespace facet_sqlite
