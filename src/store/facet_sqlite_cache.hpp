// Page cache sizing for the bulk writes of the store: one transaction that writes far more than
// SQLite's default 2 MB page cache holds spills its dirty pages into the file long before COMMIT,
// and in rollback-journal mode each spill first syncs the journal. And the other way round for a
// short read of many pages on a new connection, which needs no more than a few pages at a time.
//
// Works on the caller's connection and thread, like every `facet_sqlite` operation.
#pragma once

#include "store/facet_sqlite.hpp"

#include <cstdint>
#include <optional>

namespace facet_sqlite {

// Grows the connection's page cache to at least `kib` KiB (or, with `Bound::atMost`, holds it to
// at most `kib` KiB) for the life of the scope and puts the earlier setting back at its end. The
// memory is taken only as pages are actually cached; a request the current size already meets
// changes nothing. `db` must outlive the scope.
class PageCacheScope {
  public:
    enum class Bound { atLeast, atMost };
    // Raises PrepareFailed / StepFailed / ExecFailed.
    PageCacheScope(const Database& db, std::int64_t kib, Bound bound = Bound::atLeast);
    // A failure to put the earlier size back is only a warning.
    ~PageCacheScope();
    PageCacheScope(const PageCacheScope&) = delete;
    PageCacheScope& operator=(const PageCacheScope&) = delete;

  private:
    const Database& db_;
    std::optional<std::int64_t> previous_;
};

} // namespace facet_sqlite
