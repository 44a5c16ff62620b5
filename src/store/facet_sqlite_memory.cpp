/*
 * Serves SQLite's allocation calls from the system heap and charges them to the calling thread's
 * current budget. installMemoryBudgets sets the shared limit and hands SQLite the function table,
 * which has to happen before SQLite is initialised. While a budget is in force, allocate and a
 * growing reallocate first ask admit, then add the block's usable size to used_, and free
 * subtracts it. Budgets on one thread are chained through previous_, and only the head,
 * current_budget, is charged.
 */
#include "store/facet_sqlite_memory.hpp"

#include <atomic>
#include <cstdlib>
#include <limits>
#include <malloc.h>
#include <sqlite3.h>

namespace facet_sqlite {

namespace {

constexpr std::int64_t kSharedStep = std::int64_t{1} << 20;

std::atomic<std::int64_t> shared_taken{0};
// Written once, before SQLite is initialised and so before any allocation reads it.
std::int64_t shared_limit = 0;

thread_local MemoryBudget* current_budget = nullptr;

std::int64_t usableSize(void* p) noexcept {
    return static_cast<std::int64_t>(::malloc_usable_size(p));
}

} // namespace

class CountingAllocator {
  public:
    // Whether `budget` may grow by `grow` bytes; takes from the shared limit what that needs.
    static bool admit(MemoryBudget& budget, std::int64_t grow) noexcept {
        const std::int64_t want = budget.used_ + grow;
        if (want > budget.limit_) {
            return false;
        }
        // taken_ does not shrink when memory is freed, so a budget that frees and allocates again
        // below its peak leaves the shared counter alone.
        if (want > budget.taken_) {
            // Rounds the shortfall up to whole steps: with taken_ at 1048576 and want at 1048577,
            // the shortfall of 1 byte becomes one step of 1048576.
            const std::int64_t more =
                (want - budget.taken_ + kSharedStep - 1) / kSharedStep * kSharedStep;
            // Adds first and takes back on refusal, so two threads cannot both claim the last
            // step. Relaxed order is enough because the counter publishes no other data.
            if (shared_taken.fetch_add(more, std::memory_order_relaxed) + more > shared_limit) {
                shared_taken.fetch_sub(more, std::memory_order_relaxed);
                return false;
            }
            budget.taken_ += more;
        }
        return true;
    }

    static void release(MemoryBudget& budget) noexcept {
        shared_taken.fetch_sub(budget.taken_, std::memory_order_relaxed);
        budget.taken_ = 0;
    }

    static void* allocate(int size) noexcept {
        MemoryBudget* const budget = current_budget;
        if (budget != nullptr && !admit(*budget, size)) {
            return nullptr;
        }
        void* const p = std::malloc(static_cast<std::size_t>(size));
        if (budget != nullptr && p != nullptr) {
            // Usable size is known only after malloc and may exceed the request that admit tested.
            // Counting it here lets free subtract the same figure.
            budget->used_ += usableSize(p);
        }
        return p;
    }

    static void free(void* p) noexcept {
        if (MemoryBudget* const budget = current_budget; budget != nullptr && p != nullptr) {
            // The size has to be read before the block is freed.
            budget->used_ -= usableSize(p);
        }
        std::free(p);
    }

    // SQLite never passes a null pointer or a size of 0 here.
    static void* reallocate(void* p, int size) noexcept {
        MemoryBudget* const budget = current_budget;
        const std::int64_t old_size = budget != nullptr ? usableSize(p) : 0;
        if (budget != nullptr && size > old_size && !admit(*budget, size - old_size)) {
            return nullptr;
        }
        void* const q = std::realloc(p, static_cast<std::size_t>(size));
        // A failed realloc leaves the old block allocated, so its count stays as it was.
        if (budget != nullptr && q != nullptr) {
            budget->used_ += usableSize(q) - old_size;
        }
        return q;
    }

    static int size(void* p) noexcept {
        const std::int64_t usable = usableSize(p);
        return usable > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                        : static_cast<int>(usable);
    }

    // Rounds up to a multiple of 8: 13 becomes 16, and 16 stays 16.
    static int roundUp(int size) noexcept { return (size + 7) & ~7; }
    static int init(void*) noexcept { return SQLITE_OK; }
    static void shutdown(void*) noexcept {}
};

bool installMemoryBudgets(std::uint64_t shared_limit_bytes) noexcept {
    static const sqlite3_mem_methods methods = {
        CountingAllocator::allocate,   CountingAllocator::free,
        CountingAllocator::reallocate, CountingAllocator::size,
        CountingAllocator::roundUp,    CountingAllocator::init,
        CountingAllocator::shutdown,   nullptr};
    const std::int64_t before = shared_limit;
    shared_limit =
        shared_limit_bytes > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
            ? std::numeric_limits<std::int64_t>::max()
            : static_cast<std::int64_t>(shared_limit_bytes);
    // SQLite refuses this call once initialised; the earlier limit then goes back, since an
    // earlier install may still rely on it.
    if (sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) != SQLITE_OK) {
        shared_limit = before;
        return false;
    }
    return true;
}

MemoryBudget::MemoryBudget(std::uint64_t limit_bytes) noexcept
    : limit_(limit_bytes > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                 ? std::numeric_limits<std::int64_t>::max()
                 : static_cast<std::int64_t>(limit_bytes)),
      previous_(current_budget) {
    current_budget = this;
}

MemoryBudget::~MemoryBudget() {
    if (current_budget == this) {
        current_budget = previous_;
    } else {
        // Ends before a budget made after it on this thread, which stays in force: it is taken
        // out of the chain that budget falls back on.
        for (MemoryBudget* later = current_budget; later != nullptr; later = later->previous_) {
            // With budgets A, B and C made in that order, ending B first makes C fall back on A
            // instead of a destroyed object.
            if (later->previous_ == this) {
                later->previous_ = previous_;
                break;
            }
        }
    }
    CountingAllocator::release(*this);
}

} // namespace facet_sqlite
