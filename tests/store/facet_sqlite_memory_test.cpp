/*
 * Checks how MemoryBudget limits SQLite's allocations, first with direct sqlite3_malloc64 and
 * sqlite3_realloc64 calls and then with a real statement. The whole scenario is one callback
 * handed to inChildWithSqliteBudgets, which collects failed checks as text in a string that the
 * test compares at the end. The blocks run in order in the same callback, so each one frees what
 * it took and ends its budgets before the next starts.
 */
#include "store/facet_sqlite_memory.hpp"
#include "support/test_support.hpp"

#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <sqlite3.h>
#include <string>
#include <thread>

namespace facet_sqlite_memory_test {
using facet_sqlite::MemoryBudget;

namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// Appends instead of stopping, so one run can report several failed checks.
void expect(std::string& failures, bool ok, const char* what) {
    if (!ok) {
        failures += std::string(what) + "; ";
    }
}

// The statement's first step: a row's integer, or the negated result code.
std::int64_t firstValue(sqlite3* db, const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
        // Keeps a failed prepare apart from a failed step, which gives a small negated code such
        // as -7 for SQLITE_NOMEM.
        return -1000;
    }
    const int rc = sqlite3_step(stmt);
    // The column has to be read before the finalize, which ends the row's life. A statement
    // without a row gives -SQLITE_DONE, also negative.
    const std::int64_t value = rc == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -rc;
    sqlite3_finalize(stmt);
    return value;
}

TEST(MemoryBudget, CountsWhatSqliteTakesOnItsThreadAgainstItsOwnAndTheSharedLimit) {
    // The 8 MiB is the limit that budgets share; the blocks below give each budget its own,
    // smaller one.
    EXPECT_EQ(test_support::inChildWithSqliteBudgets(
                  8 * kMiB,
                  [](std::string& failures) {
                      // Outside a budget nothing is counted or refused.
                      void* outside = sqlite3_malloc64(64 * kMiB);
                      expect(failures, outside != nullptr, "unbudgeted allocation refused");
                      sqlite3_free(outside);

                      {
                          const MemoryBudget budget(4 * kMiB);
                          void* a = sqlite3_malloc64(3 * kMiB);
                          expect(failures, a != nullptr, "3 MiB of 4 refused");
                          expect(failures, sqlite3_malloc64(2 * kMiB) == nullptr,
                                 "5 MiB under a 4 MiB budget");
                          sqlite3_free(a);
                          void* b = sqlite3_malloc64(2 * kMiB);
                          expect(failures, b != nullptr, "freeing made no room");
                          // A failed realloc leaves the old block valid and still owned, so b can
                          // be used again below.
                          expect(failures, sqlite3_realloc64(b, 5 * kMiB) == nullptr,
                                 "growing past the budget");
                          // 3.5 MiB fits under 4 MiB only if the 2 MiB already held by b is not
                          // counted a second time: 2 + 3.5 would be 5.5.
                          void* c = sqlite3_realloc64(b, 7 * kMiB / 2);
                          expect(failures, c != nullptr, "growing within the budget refused");
                          // If the realloc failed, b is still the live block and must be the one
                          // freed.
                          sqlite3_free(c != nullptr ? c : b);
                      }

                      // Memory held from before the budget makes room when it is freed.
                      void* held = sqlite3_malloc64(3 * kMiB);
                      {
                          const MemoryBudget budget(2 * kMiB);
                          expect(failures, sqlite3_malloc64(3 * kMiB) == nullptr,
                                 "3 MiB under a 2 MiB budget");
                          // Freeing 3 MiB taken before the budget began is credited to it, so the
                          // same 3 MiB request that was just refused now fits under the 2 MiB
                          // limit.
                          sqlite3_free(held);
                          void* a = sqlite3_malloc64(3 * kMiB);
                          expect(failures, a != nullptr, "freed memory made no room");
                          sqlite3_free(a);
                      }

                      // Budgets share one limit: an inner budget finds what the outer one took
                      // gone.
                      {
                          const MemoryBudget outer(7 * kMiB);
                          void* a = sqlite3_malloc64(6 * kMiB);
                          expect(failures, a != nullptr, "6 MiB of 7 refused");
                          {
                              const MemoryBudget inner(7 * kMiB);
                              // 3 MiB is within the inner budget's own 7, so only the shared limit
                              // can refuse it: 6 + 3 = 9 MiB against 8.
                              expect(failures, sqlite3_malloc64(3 * kMiB) == nullptr,
                                     "the shared limit passed");
                              // Another thread's allocations are its own.
                              bool other_ok = false;
                              // The thread has no budget of its own, so 32 MiB passes although it
                              // exceeds every limit here. The join comes before other_ok is read.
                              std::thread([&] {
                                  void* p = sqlite3_malloc64(32 * kMiB);
                                  other_ok = p != nullptr;
                                  sqlite3_free(p);
                              }).join();
                              expect(failures, other_ok, "another thread's allocation counted");
                          }
                          sqlite3_free(a);
                      }
                      {
                          const MemoryBudget later(7 * kMiB);
                          // 6 MiB fits under the shared 8 only if the earlier budget's 6 MiB was
                          // given back.
                          void* a = sqlite3_malloc64(6 * kMiB);
                          expect(failures, a != nullptr, "an ended budget kept its share");
                          sqlite3_free(a);
                      }

                      // A budget that ends before one made after it (two owners ending in
                      // either order) leaves that one in force; once both have ended nothing
                      // counts.
                      {
                          // Held by pointer because plain locals would end in reverse order, and
                          // this case needs the outer budget to end first.
                          auto outer = std::make_unique<MemoryBudget>(7 * kMiB);
                          auto inner = std::make_unique<MemoryBudget>(2 * kMiB);
                          outer.reset();
                          // 3 MiB would fit both the outer 7 and the shared 8, so a refusal shows
                          // that the inner limit of 2 is the one applied.
                          void* a = sqlite3_malloc64(3 * kMiB);
                          expect(failures, a == nullptr, "the later budget lost its force");
                          sqlite3_free(a);
                          inner.reset();
                          // 32 MiB is above all the limits used here, so it succeeds only when no
                          // budget is left in force.
                          a = sqlite3_malloc64(32 * kMiB);
                          expect(failures, a != nullptr, "a budget counted after both ended");
                          sqlite3_free(a);
                      }

                      // A statement past its budget fails with SQLITE_NOMEM, and the connection
                      // serves on.
                      sqlite3* db = nullptr;
                      // Opened outside any budget, so the memory taken by opening is not charged
                      // to the one below.
                      expect(failures, sqlite3_open(":memory:", &db) == SQLITE_OK, "open");
                      // Hex doubles the 3,000,000 bytes to 6,000,000 characters, more than the
                      // 4,194,304 bytes of a 4 MiB budget.
                      const char* sql = "SELECT length(hex(zeroblob(3000000)))";
                      {
                          const MemoryBudget budget(4 * kMiB);
                          expect(failures, firstValue(db, sql) == -SQLITE_NOMEM,
                                 "a statement passed its budget");
                      }
                      // The same statement on the same connection, now without a budget, has to
                      // return the full length.
                      expect(failures, firstValue(db, sql) == 6000000, "the connection broke");
                      sqlite3_close(db);
                  }),
              "");
}

} // namespace
} // namespace facet_sqlite_memory_test
