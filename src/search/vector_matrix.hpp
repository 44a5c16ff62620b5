// Stored embeddings decoded once and kept in memory, so that the exact vector channel scans a
// contiguous matrix instead of reading and decoding every embedding blob from SQLite per search.
//
// `Matrix` holds the embeddings of one (search table, dimension count) as SQLite held them at one
// moment: rows in `doc_id` order, each row's Euclidean norm computed once, and the values laid out
// in blocks of `kBlockRows` rows interleaved by dimension, so that the scan runs several rows'
// dot products side by side. Every row's dot product, norm and cosine are computed with exactly
// the operations of `vector_distance::cosineSimilarity` (64-bit sums in index order), so scores,
// the kept top K and its ties are the same to the last bit as those of a scan through SQLite.
//
// `MatrixCache` keeps the matrices of one database file for the backend, at most `budget_bytes`
// of them (least recently used go first; a matrix that alone exceeds the budget is not kept, and
// its searches read SQLite as before). It owns one read-only connection to the file and asks it
// `PRAGMA data_version` before every use: any commit by any other connection (the backend's
// writer, its SQL endpoint, another process) moves it, and then every matrix is dropped and built
// again on a later use. A search therefore sees every commit made before it starts. Since a
// build costs about one scan through SQLite, the first search of a (table, dims) at a data version
// reads SQLite as before, and the next one at the same version builds its matrix.
//
// A build runs for its search, holding the lock: when the search's caller has gone (its client hung
// up), the build is asked to stop (by the clock, every few milliseconds of its SQLite reads), and
// then it ends with an error, keeps nothing it read, and releases the lock for the next search.
//
// Thread-safety: `MatrixCache` may be used from any thread (one lock guards its connection and
// its map; searches scan outside it). A `Matrix` never changes once built and is shared read-only.
#pragma once

#include "store/facet_sqlite.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace vector_matrix {

inline constexpr std::size_t kBlockRows = 8;

// The statements of the matrix builds, all read in one transaction.
namespace sql {

inline constexpr std::string_view kMatrixRowsSql = "SELECT rowid, doc_id, embedding_blob\n"
                                                   "FROM search_embeddings\n"
                                                   "WHERE table_id = ?1 AND dimensions = ?2\n"
                                                   "ORDER BY doc_id";

// The matrix rows with the fact each row's doc id names, if any: a workspace search builds its
// matrix with every workspace's rows in one pass, reading each fact as the scan through SQLite
// does, instead of joining the facts again. `agent_facts.doc_id` is unique, so each stored row
// comes once; `workspace_id` is never NULL, so NULL there means no fact.
inline constexpr std::string_view kMatrixFactRowsSql =
    "SELECT e.rowid, e.doc_id, e.embedding_blob, af.workspace_id, af.valid_until_unix\n"
    "FROM search_embeddings e\n"
    "LEFT JOIN agent_facts af ON af.doc_id = e.doc_id\n"
    "WHERE e.table_id = ?1 AND e.dimensions = ?2\n"
    "ORDER BY e.doc_id";

// The rows of the table whatever their dimension count: the table's key index alone answers it,
// so it costs a fraction of the matrix read and lets the build reserve its memory once.
inline constexpr std::string_view kTableRowCountSql = "SELECT count(*) FROM search_embeddings\n"
                                                      "WHERE table_id = ?1";

// The rows the workspace search of the exact vector channel joins, without the expiry, which
// depends on the moment of the search. The dimension count is left out: it would read every
// stored row again, and a row of another count is not in the matrix, whose rowids it is matched
// against.
inline constexpr std::string_view kWorkspaceRowsSql =
    "SELECT e.rowid, af.valid_until_unix\n"
    "FROM search_embeddings e\n"
    "JOIN agent_facts af ON af.doc_id = e.doc_id\n"
    "WHERE e.table_id = ?1 AND af.workspace_id = ?2";

} // namespace sql

// The cosine of a query against one stored row, from the row's dot product with the query and
// the square roots of both squared norms, as `vector_distance::cosineSimilarity` forms it.
inline double cosineOfParts(double dot, double query_norm, double row_norm) {
    if (query_norm == 0.0 || row_norm == 0.0) {
        return 0.0;
    }
    return dot / (query_norm * row_norm);
}

// The square root of the sum of squares of `values`, widened to doubles and summed in index order.
double euclideanNorm(std::span<const float> values);

// Leaves the values a vector grows by uninitialised: the build writes every value of a block as it
// adds one, and zeroing 30 MiB first costs a tenth of the build.
template <typename T> struct UninitialisedAllocator : std::allocator<T> {
    template <typename U> struct rebind { using other = UninitialisedAllocator<U>; };
    UninitialisedAllocator() = default;
    template <typename U>
    explicit UninitialisedAllocator(const UninitialisedAllocator<U>& /*other*/) noexcept {}
    template <typename U> void construct(U* at) noexcept { ::new (static_cast<void*>(at)) U; }
    template <typename U, typename... Args> void construct(U* at, Args&&... args) {
        ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
};

// The embeddings of one (table, dimension count).
struct Matrix {
    std::size_t dims = 0;
    std::size_t rows = 0;
    // Block b holds rows b*kBlockRows .. b*kBlockRows+kBlockRows-1: value i of row r at
    // [b*dims*kBlockRows + i*kBlockRows + r%kBlockRows]. Rows past the end are zero.
    std::vector<float, UninitialisedAllocator<float>> blocks;
    // Per row, in doc_id order (as `columnInt64` reads the column).
    std::vector<std::int64_t> doc_ids;
    std::vector<std::int64_t> rowids;
    std::vector<double> norms;
    // Rows a search must refuse (ValueOutOfRange): a negative doc_id, or a blob that is missing or
    // not 4 x dims bytes long. Their values are zero.
    std::vector<std::uint32_t> bad_rows;

    std::size_t bytes() const;
    bool isBad(std::uint32_t row) const;
};

struct WorkspaceRows;
using WorkspaceRowsByName = std::map<std::string, std::shared_ptr<WorkspaceRows>, std::less<>>;

// Reads the rows of `stmt`: rowid, doc_id, blob, in doc_id order. Stops and returns nullopt once
// the matrix would take more than `max_bytes`. `expected_rows` (an estimate; any value is safe)
// sizes its memory up front. With `workspaces`, each row also carries the workspace and the
// expiry of the fact it joins (NULL: none), and the rows of every workspace are gathered there;
// a row that joins several facts comes once per fact, one after another.
std::optional<Matrix> buildMatrix(facet_sqlite::Statement& stmt, std::size_t dims,
                                  std::size_t max_bytes, std::size_t expected_rows = 0,
                                  WorkspaceRowsByName* workspaces = nullptr);

// The dot products of `query` (already widened) with every row of the listed blocks:
// out[k*kBlockRows + r] for row r of block_ids[k].
void dotProducts(const Matrix& matrix, std::span<const double> query,
                 std::span<const std::uint32_t> block_ids, double* out);

// When a live fact's validity ends: its `valid_until_unix` as stored.
struct Expiry {
    enum class Kind : std::uint8_t { never, integer, real } kind = Kind::never;
    std::int64_t integer = 0;
    double real = 0.0;

    // SQLite's `valid_until_unix IS NULL OR valid_until_unix > <now as text>`: the text takes the
    // column's numeric affinity, and a stored text or blob sorts after every number.
    bool liveAt(std::int64_t now) const;
    // The column value read from `stmt`.
    static Expiry read(const facet_sqlite::Statement& stmt, int column);
};

// The rows of a matrix that are agent facts of one workspace, with their facts' expiry.
struct WorkspaceRows {
    struct Row {
        std::uint32_t row = 0;
        Expiry expiry;
    };
    std::vector<Row> rows;
    std::size_t bytes() const { return rows.capacity() * sizeof(Row); }
};

// A matrix and, for a workspace search, its rows of that workspace, read from one snapshot.
struct Snapshot {
    std::shared_ptr<const Matrix> matrix;
    std::shared_ptr<const WorkspaceRows> workspace;
};

// Asked now and then while a search reads SQLite for the cache: true when nobody waits for the
// search any more (its client has hung up). Empty: never.
using StopCheck = std::function<bool()>;

class MatrixCache {
  public:
    // 256 MiB: a 19k x 384 matrix takes 29 MiB, a 100k x 384 one 147 MiB.
    static constexpr std::size_t kDefaultBudgetBytes = std::size_t{256} << 20;

    // Raises when a connection just opened on the path has opened another file than the one its
    // owner serves (a file renamed over the path and back), before anything reads through it.
    using OpenedCheck = std::function<void(const facet_sqlite::Database&)>;

    // Opens nothing yet. `db_path` is the backend's database file; `check_opened`, when set, sees
    // the cache's own connection once it is opened.
    MatrixCache(std::string db_path, std::uint32_t busy_timeout_ms,
                std::size_t budget_bytes = kDefaultBudgetBytes, OpenedCheck check_opened = {});
    MatrixCache(const MatrixCache&) = delete;
    MatrixCache& operator=(const MatrixCache&) = delete;

    // The matrix of (table, dims) as the file holds it now, or nullopt when it does not fit the
    // budget or is not built at this data version yet (the caller then reads SQLite itself). With
    // `workspace`, also its rows that join a fact of that workspace (the expiry is left to the
    // caller). While it reads SQLite, `stopped` is asked every few milliseconds; once it says
    // true the read is interrupted and raises StepFailed (PrepareFailed when that comes while a
    // statement is compiled, which reads the schema on a new connection), and the cache keeps
    // nothing of it (a later search builds again). Raises OpenFailed, ExecFailed and the
    // statement errors.
    std::optional<Snapshot> snapshot(std::uint64_t table_id, std::size_t dims,
                                     std::optional<std::string_view> workspace = std::nullopt,
                                     const StopCheck& stopped = {});

    std::size_t bytesHeld();

  private:
    using Key = std::tuple<std::uint64_t, std::size_t>;
    using WorkspaceKey = std::tuple<std::uint64_t, std::size_t, std::string>;
    struct Entry {
        std::shared_ptr<const Matrix> matrix;
        std::map<std::string, std::shared_ptr<const WorkspaceRows>, std::less<>> workspaces;
        // Every workspace with rows is in `workspaces`: any other has none.
        bool every_workspace = false;
        std::size_t bytes = 0;
        std::list<Key>::iterator recency;
    };

    // The caller holds mutex_. The watch connection's data version (opening it first).
    std::int64_t dataVersion();
    // The caller holds mutex_. Drops every matrix when another connection has committed since
    // they were read.
    void dropWhenChanged();
    void dropAll();
    void evictFor(std::size_t bytes);
    void forget(std::map<Key, Entry>::iterator it);

    const std::string db_path_;
    const std::uint32_t busy_timeout_ms_;
    const std::size_t budget_bytes_;
    const OpenedCheck check_opened_;

    std::mutex mutex_;
    // Guarded by mutex_.
    facet_sqlite::Database watch_;
    std::optional<std::int64_t> data_version_;
    std::map<Key, Entry> entries_;
    std::optional<facet_sqlite::Statement> version_stmt_;
    // (table, dims) that did not fit at the current data version, and at an earlier one.
    std::set<Key> too_large_;
    std::set<Key> too_large_before_;
    // Workspaces whose rows did not fit beside their matrix at the current data version: their
    // searches scan, the others still use the matrix.
    std::set<WorkspaceKey> too_large_workspaces_;
    // The rows of each matrix the last drop took, to size its next build.
    std::map<Key, std::size_t> rows_before_;
    // (table, dims) searched at the current data version.
    std::set<Key> searched_;
    std::list<Key> recency_;
    std::size_t bytes_ = 0;
};

} // namespace vector_matrix
