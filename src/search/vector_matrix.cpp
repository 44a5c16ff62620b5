#include "search/vector_matrix.hpp"

#include "base/errors.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace vector_matrix {
namespace {

using facet_sqlite::Statement;

// Decodes a little-endian binary32 blob of exactly `out.size()` values; false when it is not one.
bool decodeRow(std::string_view blob, std::span<float> out) {
    if (blob.empty() || blob.size() / 4 != out.size() || blob.size() % 4 != 0) {
        return false;
    }
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out.data(), blob.data(), blob.size());
        return true;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(blob.data());
    for (std::size_t i = 0; i < out.size(); ++i) {
        const unsigned char* b = bytes + 4 * i;
        const std::uint32_t bits = std::uint32_t{b[0]} | (std::uint32_t{b[1]} << 8) |
                                   (std::uint32_t{b[2]} << 16) | (std::uint32_t{b[3]} << 24);
        out[i] = std::bit_cast<float>(bits);
    }
    return true;
}

// Releases the spare capacity of `values` only when it is a large share: the copy costs as much as
// the build's own writes.
template <typename Values> void trimSpare(Values& values) {
    if (values.capacity() - values.size() > values.size() / 8) {
        values.shrink_to_fit();
    }
}

using Block = float __attribute__((vector_size(kBlockRows * sizeof(float))));
using Sums = double __attribute__((vector_size(kBlockRows * sizeof(double))));

// Four blocks at a time, so that four independent chains of additions are in flight. Each lane
// adds the products of one row in index order; a product of two floats widened to doubles is
// exact, so a fused multiply-add rounds exactly as the separate multiplication and addition do.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#endif
void dotBlocks(const float* blocks, std::size_t dims, const double* query,
               const std::uint32_t* block_ids, std::size_t count, double* out) {
    const std::size_t stride = dims * kBlockRows;
    std::size_t k = 0;
    for (; k + 4 <= count; k += 4) {
        const float* p0 = blocks + block_ids[k] * stride;
        const float* p1 = blocks + block_ids[k + 1] * stride;
        const float* p2 = blocks + block_ids[k + 2] * stride;
        const float* p3 = blocks + block_ids[k + 3] * stride;
        Sums s0 = {};
        Sums s1 = {};
        Sums s2 = {};
        Sums s3 = {};
        for (std::size_t i = 0; i < dims; ++i) {
            const double q = query[i];
            const Sums qs = {q, q, q, q, q, q, q, q};
            Block b0;
            Block b1;
            Block b2;
            Block b3;
            std::memcpy(&b0, p0 + i * kBlockRows, sizeof b0);
            std::memcpy(&b1, p1 + i * kBlockRows, sizeof b1);
            std::memcpy(&b2, p2 + i * kBlockRows, sizeof b2);
            std::memcpy(&b3, p3 + i * kBlockRows, sizeof b3);
            s0 += qs * __builtin_convertvector(b0, Sums);
            s1 += qs * __builtin_convertvector(b1, Sums);
            s2 += qs * __builtin_convertvector(b2, Sums);
            s3 += qs * __builtin_convertvector(b3, Sums);
        }
        std::memcpy(out + k * kBlockRows, &s0, sizeof s0);
        std::memcpy(out + (k + 1) * kBlockRows, &s1, sizeof s1);
        std::memcpy(out + (k + 2) * kBlockRows, &s2, sizeof s2);
        std::memcpy(out + (k + 3) * kBlockRows, &s3, sizeof s3);
    }
    for (; k < count; ++k) {
        const float* p = blocks + block_ids[k] * stride;
        Sums s = {};
        for (std::size_t i = 0; i < dims; ++i) {
            const double q = query[i];
            const Sums qs = {q, q, q, q, q, q, q, q};
            Block b;
            std::memcpy(&b, p + i * kBlockRows, sizeof b);
            s += qs * __builtin_convertvector(b, Sums);
        }
        std::memcpy(out + k * kBlockRows, &s, sizeof s);
    }
}

// Writes the `dims` values of each of the kBlockRows rows in `staged` (one row after another)
// into the interleaved `block`, and the rows' norms into `norms`: each lane adds its row's
// squares in index order, as `euclideanNorm` does, so the norms are the same to the last bit.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#endif
void interleaveBlock(const float* staged, std::size_t dims, float* block, double* norms) {
    static_assert(kBlockRows == 8, "the transposition moves eight rows of eight values");
    Sums s = {};
    const auto add = [&s](const Block& values) {
        const Sums d = __builtin_convertvector(values, Sums);
        s += d * d;
    };
    std::size_t i = 0;
    // Eight values of each row at a time, transposed in registers (the unpack, shuffle and
    // 128-bit permute steps of the usual 8 x 8 transposition).
    for (; i + kBlockRows <= dims; i += kBlockRows) {
        Block r[kBlockRows];
        for (std::size_t lane = 0; lane < kBlockRows; ++lane) {
            std::memcpy(&r[lane], staged + lane * dims + i, sizeof(Block));
        }
        const Block t0 = __builtin_shufflevector(r[0], r[1], 0, 8, 1, 9, 4, 12, 5, 13);
        const Block t1 = __builtin_shufflevector(r[0], r[1], 2, 10, 3, 11, 6, 14, 7, 15);
        const Block t2 = __builtin_shufflevector(r[2], r[3], 0, 8, 1, 9, 4, 12, 5, 13);
        const Block t3 = __builtin_shufflevector(r[2], r[3], 2, 10, 3, 11, 6, 14, 7, 15);
        const Block t4 = __builtin_shufflevector(r[4], r[5], 0, 8, 1, 9, 4, 12, 5, 13);
        const Block t5 = __builtin_shufflevector(r[4], r[5], 2, 10, 3, 11, 6, 14, 7, 15);
        const Block t6 = __builtin_shufflevector(r[6], r[7], 0, 8, 1, 9, 4, 12, 5, 13);
        const Block t7 = __builtin_shufflevector(r[6], r[7], 2, 10, 3, 11, 6, 14, 7, 15);
        const Block s0 = __builtin_shufflevector(t0, t2, 0, 1, 8, 9, 4, 5, 12, 13);
        const Block s1 = __builtin_shufflevector(t0, t2, 2, 3, 10, 11, 6, 7, 14, 15);
        const Block s2 = __builtin_shufflevector(t1, t3, 0, 1, 8, 9, 4, 5, 12, 13);
        const Block s3 = __builtin_shufflevector(t1, t3, 2, 3, 10, 11, 6, 7, 14, 15);
        const Block s4 = __builtin_shufflevector(t4, t6, 0, 1, 8, 9, 4, 5, 12, 13);
        const Block s5 = __builtin_shufflevector(t4, t6, 2, 3, 10, 11, 6, 7, 14, 15);
        const Block s6 = __builtin_shufflevector(t5, t7, 0, 1, 8, 9, 4, 5, 12, 13);
        const Block s7 = __builtin_shufflevector(t5, t7, 2, 3, 10, 11, 6, 7, 14, 15);
        // Value i + k of every row.
        const Block columns[kBlockRows] = {
            __builtin_shufflevector(s0, s4, 0, 1, 2, 3, 8, 9, 10, 11),
            __builtin_shufflevector(s1, s5, 0, 1, 2, 3, 8, 9, 10, 11),
            __builtin_shufflevector(s2, s6, 0, 1, 2, 3, 8, 9, 10, 11),
            __builtin_shufflevector(s3, s7, 0, 1, 2, 3, 8, 9, 10, 11),
            __builtin_shufflevector(s0, s4, 4, 5, 6, 7, 12, 13, 14, 15),
            __builtin_shufflevector(s1, s5, 4, 5, 6, 7, 12, 13, 14, 15),
            __builtin_shufflevector(s2, s6, 4, 5, 6, 7, 12, 13, 14, 15),
            __builtin_shufflevector(s3, s7, 4, 5, 6, 7, 12, 13, 14, 15)};
        for (std::size_t k = 0; k < kBlockRows; ++k) {
            std::memcpy(block + (i + k) * kBlockRows, &columns[k], sizeof(Block));
            add(columns[k]);
        }
    }
    for (; i < dims; ++i) {
        Block b;
        for (std::size_t lane = 0; lane < kBlockRows; ++lane) {
            b[lane] = staged[lane * dims + i];
        }
        std::memcpy(block + i * kBlockRows, &b, sizeof b);
        add(b);
    }
    for (std::size_t lane = 0; lane < kBlockRows; ++lane) {
        norms[lane] = std::sqrt(s[lane]);
    }
}

bool searchStopped(void* context) {
    try {
        return (*static_cast<const StopCheck*>(context))();
    } catch (...) {
        // A check that cannot answer stops nothing; the build's own statements report failures.
        return false;
    }
}

// The rows of `workspace` among `workspaces`. When it is not there: none when `workspaces` holds
// every workspace with rows (`every`), else nullptr (not read yet).
std::shared_ptr<const WorkspaceRows>
rowsOf(const std::map<std::string, std::shared_ptr<const WorkspaceRows>, std::less<>>& workspaces,
       std::string_view workspace, bool every) {
    if (const auto found = workspaces.find(workspace); found != workspaces.end()) {
        return found->second;
    }
    if (every) {
        static const auto none = std::make_shared<const WorkspaceRows>();
        return none;
    }
    return nullptr;
}

} // namespace

double euclideanNorm(std::span<const float> values) {
    double sum = 0.0;
    for (const float v : values) {
        const double d = v;
        sum += d * d;
    }
    return std::sqrt(sum);
}

std::size_t Matrix::bytes() const {
    return blocks.capacity() * sizeof(float) +
           (doc_ids.capacity() + rowids.capacity()) * sizeof(std::int64_t) +
           norms.capacity() * sizeof(double) + bad_rows.capacity() * sizeof(std::uint32_t);
}

bool Matrix::isBad(std::uint32_t row) const {
    return std::binary_search(bad_rows.begin(), bad_rows.end(), row);
}

std::optional<Matrix> buildMatrix(Statement& stmt, std::size_t dims, std::size_t max_bytes,
                                  std::size_t expected_rows, WorkspaceRowsByName* workspaces) {
    Matrix matrix;
    matrix.dims = dims;
    // Per row beyond its values: doc id, rowid, norm.
    const std::size_t row_bytes = dims * sizeof(float) + 3 * sizeof(std::int64_t);
    const std::size_t stride = dims * kBlockRows;
    // Growing by doubling would copy the matrix and touch fresh memory several times over.
    const std::size_t reserved = std::min(expected_rows, max_bytes / row_bytes);
    matrix.blocks.reserve((reserved + kBlockRows - 1) / kBlockRows * stride);
    matrix.rowids.reserve(reserved);
    matrix.doc_ids.reserve(reserved);
    matrix.norms.reserve(reserved);
    // The rows of the block being read, one after another, until they are interleaved at once.
    std::vector<float> staged(stride, 0.0F);
    double norms[kBlockRows];
    const auto flush = [&](std::size_t rows) {
        matrix.blocks.resize(matrix.blocks.size() + stride);
        interleaveBlock(staged.data(), dims, matrix.blocks.data() + matrix.blocks.size() - stride,
                        norms);
        matrix.norms.insert(matrix.norms.end(), norms, norms + rows);
    };
    // The rows of the workspace the last fact belonged to: facts come in runs of one workspace.
    WorkspaceRows* run = nullptr;
    std::string_view run_name;
    const auto addFact = [&](std::uint32_t row) {
        // NULL is no fact, and a workspace stored as a blob equals no workspace name.
        if (stmt.columnType(3) != SQLITE_TEXT) {
            return;
        }
        const std::string_view name = stmt.columnTextView(3);
        if (run == nullptr || name != run_name) {
            auto found = workspaces->find(name);
            if (found == workspaces->end()) {
                found =
                    workspaces->emplace(std::string(name), std::make_shared<WorkspaceRows>()).first;
            }
            run = found->second.get();
            run_name = found->first;
        }
        run->rows.push_back({row, Expiry::read(stmt, 4)});
    };
    while (stmt.step()) {
        const std::int64_t rowid = stmt.columnInt64(0);
        if (workspaces != nullptr && matrix.rows != 0 && rowid == matrix.rowids.back()) {
            // The same stored row again, with another fact.
            addFact(static_cast<std::uint32_t>(matrix.rows - 1));
            continue;
        }
        if ((matrix.rows + 1) * row_bytes > max_bytes ||
            matrix.rows >= std::numeric_limits<std::uint32_t>::max()) {
            return std::nullopt;
        }
        const auto index = static_cast<std::uint32_t>(matrix.rows);
        const std::size_t lane = index % kBlockRows;
        matrix.rowids.push_back(rowid);
        if (workspaces != nullptr) {
            addFact(index);
        }
        const std::int64_t doc_id = stmt.columnInt64(1);
        matrix.doc_ids.push_back(doc_id);
        const std::span<float> row(staged.data() + lane * dims, dims);
        if (!decodeRow(stmt.columnBlob(2), row) || doc_id < 0) {
            matrix.bad_rows.push_back(index);
            std::fill(row.begin(), row.end(), 0.0F);
        }
        ++matrix.rows;
        if (lane + 1 == kBlockRows) {
            flush(kBlockRows);
        }
    }
    if (const std::size_t rest = matrix.rows % kBlockRows; rest != 0) {
        // Rows past the end are zero.
        std::fill(staged.begin() + static_cast<std::ptrdiff_t>(rest * dims), staged.end(), 0.0F);
        flush(rest);
    }
    trimSpare(matrix.blocks);
    trimSpare(matrix.rowids);
    trimSpare(matrix.doc_ids);
    trimSpare(matrix.norms);
    if (workspaces != nullptr) {
        for (auto& [name, rows] : *workspaces) {
            trimSpare(rows->rows);
        }
    }
    return matrix;
}

void dotProducts(const Matrix& matrix, std::span<const double> query,
                 std::span<const std::uint32_t> block_ids, double* out) {
    dotBlocks(matrix.blocks.data(), matrix.dims, query.data(), block_ids.data(), block_ids.size(),
              out);
}

bool Expiry::liveAt(std::int64_t now) const {
    switch (kind) {
    case Kind::integer:
        return integer > now;
    case Kind::real:
        // Every second since the epoch is exact as a double.
        return real > static_cast<double>(now);
    case Kind::never:
        break;
    }
    return true;
}

Expiry Expiry::read(const Statement& stmt, int column) {
    Expiry expiry;
    switch (stmt.columnType(column)) {
    case SQLITE_INTEGER:
        expiry.kind = Kind::integer;
        expiry.integer = stmt.columnInt64(column);
        break;
    case SQLITE_FLOAT:
        expiry.kind = Kind::real;
        expiry.real = stmt.columnDouble(column);
        break;
    default:
        // NULL never expires; a text or a blob compares greater than any number.
        break;
    }
    return expiry;
}

// ---------------------------------------------------------------------------------------------

MatrixCache::MatrixCache(std::string db_path, std::uint32_t busy_timeout_ms,
                         std::size_t budget_bytes, OpenedCheck check_opened)
    : db_path_(std::move(db_path)), busy_timeout_ms_(busy_timeout_ms), budget_bytes_(budget_bytes),
      check_opened_(std::move(check_opened)) {}

std::size_t MatrixCache::bytesHeld() {
    std::lock_guard lock(mutex_);
    return bytes_;
}

void MatrixCache::forget(std::map<Key, Entry>::iterator it) {
    bytes_ -= it->second.bytes;
    recency_.erase(it->second.recency);
    entries_.erase(it);
}

void MatrixCache::evictFor(std::size_t bytes) {
    while (!recency_.empty() && bytes_ + bytes > budget_bytes_) {
        forget(entries_.find(recency_.back()));
    }
}

std::int64_t MatrixCache::dataVersion() {
    if (!watch_.isOpen()) {
        version_stmt_.reset();
        facet_sqlite::Database opened = facet_sqlite::Database::openReadOnly(db_path_);
        // Kept for the backend's life, a connection on another file would build every later
        // matrix from that file's pages read through the served file's log.
        if (check_opened_) {
            check_opened_(opened);
        }
        opened.setBusyTimeout(busy_timeout_ms_);
        watch_ = std::move(opened);
    }
    if (!version_stmt_) {
        version_stmt_.emplace(watch_, "PRAGMA data_version");
    }
    version_stmt_->reset();
    version_stmt_->stepRow();
    const std::int64_t version = version_stmt_->columnInt64(0);
    version_stmt_->reset();
    return version;
}

void MatrixCache::dropAll() {
    rows_before_.clear();
    for (const auto& [key, entry] : entries_) {
        rows_before_.emplace(key, entry.matrix->rows);
    }
    entries_.clear();
    recency_.clear();
    too_large_before_.merge(too_large_);
    too_large_.clear();
    too_large_workspaces_.clear();
    searched_.clear();
    bytes_ = 0;
}

void MatrixCache::dropWhenChanged() {
    const std::int64_t now = dataVersion();
    if (data_version_ != now) {
        dropAll();
        data_version_ = now;
    }
}

std::optional<Snapshot> MatrixCache::snapshot(std::uint64_t table_id, std::size_t dims,
                                              std::optional<std::string_view> workspace,
                                              const StopCheck& stopped) {
    std::lock_guard lock(mutex_);
    dropWhenChanged();
    const Key key{table_id, dims};
    if (too_large_.contains(key) ||
        (workspace && !too_large_workspaces_.empty() &&
         too_large_workspaces_.contains({table_id, dims, std::string(*workspace)}))) {
        return std::nullopt;
    }
    auto it = entries_.find(key);
    const bool build_matrix = it == entries_.end();
    // Building a matrix costs about as much as one scan through SQLite: the first search of a
    // (table, dims) at a data version scans, as it did before matrices were kept, and only a later
    // search at the same version, which shows that searches outnumber commits, builds it. So a
    // commit before every search costs no more than the scan.
    if (build_matrix && searched_.insert(key).second) {
        return std::nullopt;
    }
    const bool build_workspace =
        workspace && (build_matrix ||
                      (!it->second.every_workspace && !it->second.workspaces.contains(*workspace)));
    if (!build_matrix && !build_workspace) {
        recency_.splice(recency_.begin(), recency_, it->second.recency);
        Snapshot found{it->second.matrix, nullptr};
        if (workspace) {
            found.workspace = rowsOf(it->second.workspaces, *workspace, it->second.every_workspace);
        }
        return found;
    }

    // Whatever is read now is read from one snapshot, and its version is taken inside it: a
    // commit made after the check above is then either in both or in neither.
    // A read transaction of its own on a connection in autocommit mode. A failed rollback is not
    // reported: nothing was written.
    facet_sqlite::OwnedTransaction read(watch_, {.begin = facet_sqlite::Begin::deferred});
    // Ends before the transaction does, so that its ROLLBACK is never interrupted. Nothing read
    // below enters the cache before every statement has run to its end.
    const facet_sqlite::InterruptWhenGone watch(watch_, stopped ? searchStopped : nullptr,
                                                const_cast<StopCheck*>(&stopped));
    if (const std::int64_t now = dataVersion(); now != *data_version_) {
        dropAll();
        data_version_ = now;
        searched_.insert(key);
        return std::nullopt;
    }
    if (it == entries_.end()) {
        // The rows of the matrix a commit dropped, with room for a few more, are the estimate
        // when there is one: counting the table's rows costs 2% of the build.
        std::size_t expected = 0;
        if (const auto before = rows_before_.find(key);
            before != rows_before_.end() && !too_large_before_.contains(key)) {
            expected = before->second + before->second / 64 + kBlockRows;
        } else {
            Statement count(watch_, sql::kTableRowCountSql);
            count.bindUint64(1, table_id);
            count.stepRow();
            expected = static_cast<std::size_t>(std::max<std::int64_t>(count.columnInt64(0), 0));
        }
        // A matrix that did not fit before is not read again to learn that it still does not,
        // unless its table now has too few rows to exceed the budget.
        const std::size_t row_bytes = dims * sizeof(float) + 3 * sizeof(std::int64_t);
        if (too_large_before_.contains(key) && expected > budget_bytes_ / row_bytes) {
            too_large_.emplace(key);
            return std::nullopt;
        }
        // A workspace search reads the facts with the matrix; a search of the whole table does
        // not need them.
        WorkspaceRowsByName gathered;
        Statement rows(watch_, workspace ? sql::kMatrixFactRowsSql : sql::kMatrixRowsSql);
        rows.bindUint64(1, table_id).bindUint64(2, dims);
        std::optional<Matrix> built =
            buildMatrix(rows, dims, budget_bytes_, expected, workspace ? &gathered : nullptr);
        if (!built) {
            too_large_.emplace(key);
            return std::nullopt;
        }
        too_large_before_.erase(key);
        Entry entry;
        entry.matrix = std::make_shared<const Matrix>(std::move(*built));
        entry.bytes = entry.matrix->bytes();
        std::size_t gathered_bytes = 0;
        for (const auto& [name, rows] : gathered) {
            gathered_bytes += rows->bytes() + name.size();
        }
        // When every workspace's rows do not fit beside the matrix, the searched one's are
        // joined alone below, as for a matrix built without them.
        if (workspace && entry.bytes + gathered_bytes <= budget_bytes_) {
            for (auto& [name, rows] : gathered) {
                entry.workspaces.emplace(name, std::move(rows));
            }
            entry.every_workspace = true;
            entry.bytes += gathered_bytes;
        }
        evictFor(entry.bytes);
        recency_.push_front(key);
        entry.recency = recency_.begin();
        bytes_ += entry.bytes;
        it = entries_.emplace(key, std::move(entry)).first;
    } else {
        recency_.splice(recency_.begin(), recency_, it->second.recency);
    }
    Snapshot found{it->second.matrix, nullptr};
    if (workspace) {
        if (auto ws = rowsOf(it->second.workspaces, *workspace, it->second.every_workspace)) {
            found.workspace = std::move(ws);
        } else {
            const Matrix& matrix = *it->second.matrix;
            // Row numbers by rowid, to place the joined rows.
            std::vector<std::pair<std::int64_t, std::uint32_t>> by_rowid(matrix.rows);
            for (std::uint32_t r = 0; r < matrix.rows; ++r) {
                by_rowid[r] = {matrix.rowids[r], r};
            }
            std::sort(by_rowid.begin(), by_rowid.end());
            auto rows = std::make_shared<WorkspaceRows>();
            Statement join(watch_, sql::kWorkspaceRowsSql);
            join.bindUint64(1, table_id).bindText(2, *workspace);
            while (join.step()) {
                const std::int64_t rowid = join.columnInt64(0);
                const auto at = std::lower_bound(by_rowid.begin(), by_rowid.end(),
                                                 std::pair<std::int64_t, std::uint32_t>(rowid, 0));
                if (at == by_rowid.end() || at->first != rowid) {
                    continue;
                }
                rows->rows.push_back({at->second, Expiry::read(join, 1)});
            }
            std::sort(rows->rows.begin(), rows->rows.end(),
                      [](const WorkspaceRows::Row& a, const WorkspaceRows::Row& b) {
                          return a.row < b.row;
                      });
            rows->rows.shrink_to_fit();
            const std::size_t bytes = rows->bytes() + workspace->size();
            if (it->second.bytes + bytes > budget_bytes_) {
                // The matrix still serves the table's searches and the other workspaces'.
                too_large_workspaces_.emplace(table_id, dims, std::string(*workspace));
                return std::nullopt;
            }
            // Evicting must not take the entry being extended.
            recency_.splice(recency_.begin(), recency_, it->second.recency);
            while (bytes_ + bytes > budget_bytes_ && recency_.back() != key) {
                forget(entries_.find(recency_.back()));
            }
            it->second.workspaces.emplace(std::string(*workspace), rows);
            it->second.bytes += bytes;
            bytes_ += bytes;
            found.workspace = std::move(rows);
        }
    }
    read.commit();
    return found;
}

} // namespace vector_matrix
