// The ranked channel searches of `search_sqlite`: the FTS5 OR query, the BM25 searches and the
// exact vector top-K scans.
#include "base/ascii.hpp"
#include "base/errors.hpp"
#include "search/search_sqlite.hpp"
#include "search/tokenization_sqlite.hpp"
#include "search/vector_distance.hpp"

#include <array>
#include <cstring>
#include <ctime>
#include <optional>

namespace search_sqlite {
namespace {

using facet_sqlite::Database;
using facet_sqlite::Statement;

// Terms dropped before a query is counted or built. A query made only of these words yields an
// empty match string, and so no hits.
constexpr std::array<std::string_view, 28> kQueryStopWords{
    "a",    "an",   "and",  "are", "as",  "at",   "be",   "by",  "for", "from",
    "has",  "have", "he",   "in",  "is",  "it",   "its",  "of",  "on",  "or",
    "that", "the",  "this", "to",  "was", "were", "will", "with"};

// Ignores case because it sees the term as typed; lowercasing comes later, in `buildFts5OrQuery`.
bool isQueryStopWord(std::string_view term) {
    for (const std::string_view word : kQueryStopWords) {
        if (ascii::equalsIgnoringCase(term, word)) {
            return true;
        }
    }
    return false;
}

// Calls `use` with every term of the OR query of `query`, in text order, repeats included.
template <typename Use> void forEachQueryTerm(std::string_view query, Use&& use) {
    std::size_t i = 0;
    while (i < query.size()) {
        // The cast keeps bytes from 0x80 up from arriving as negative numbers where `char` is
        // signed.
        if (!tokenization_sqlite::isSearchWordChar(static_cast<unsigned char>(query[i]))) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        while (i < query.size() &&
               tokenization_sqlite::isSearchWordChar(static_cast<unsigned char>(query[i]))) {
            ++i;
        }
        // The term is a view into `query`, not a copy, so `use` may keep it only as long as the
        // caller's text lives.
        const std::string_view term = query.substr(start, i - start);
        if (!isQueryStopWord(term)) {
            use(term);
        }
    }
}

// SQLite integers are signed, while doc ids are unsigned here. A negative value would wrap to a
// huge id in the cast (-1 to 2^64 - 1), so it is refused first.
std::uint64_t docIdOf(const Statement& stmt) {
    const std::int64_t id = stmt.columnInt64(0);
    if (id < 0) {
        raise(Error::ValueOutOfRange, "negative doc id " + std::to_string(id));
    }
    return static_cast<std::uint64_t>(id);
}

// Expects the doc id in column 0 and the score in column 1. Hits keep the order in which the
// statement returns them; nothing is sorted here.
std::vector<interfaces::DocScore> readDocScores(Statement& stmt) {
    std::vector<interfaces::DocScore> hits;
    while (stmt.step()) {
        const std::uint64_t doc_id = docIdOf(stmt);
        hits.push_back({doc_id, stmt.columnDouble(1)});
    }
    return hits;
}

void requireCosine(interfaces::VectorDistanceMetric metric) {
    if (metric != interfaces::VectorDistanceMetric::cosine) {
        raise(Error::UnsupportedQuery, "exact vector search scores by cosine only");
    }
}

// Scores each row of a prepared and bound statement, with the doc id in column 0 and the blob in
// column 2. A blob that does not decode to exactly `query.size()` floats raises, which ends the
// whole search instead of skipping the row.
std::vector<interfaces::VectorSearchMatch>
scanEmbeddings(Statement& stmt, std::span<const float> query, std::size_t limit) {
    // One buffer serves all rows; its size is also the dimension count that `decodeEmbeddingBlob`
    // checks each blob against.
    std::vector<float> scratch(query.size());
    std::vector<interfaces::VectorSearchMatch> kept;
    while (stmt.step()) {
        const std::uint64_t doc_id = docIdOf(stmt);
        decodeEmbeddingBlob(stmt.columnBlob(2), scratch);
        const double similarity = vector_distance::cosineSimilarity(query, scratch);
        // Distance is one minus similarity, so a similarity of 0.75 is reported with distance
        // 0.25.
        vector_distance::insertTopMatch(kept, {doc_id, 1.0 - similarity, similarity}, limit);
    }
    vector_distance::sortMatches(kept);
    return kept;
}

// Offers the matrix rows `rows` (ascending) to the bounded heap, their dot products computed block
// by block.
std::vector<interfaces::VectorSearchMatch> scanMatrixRows(const vector_matrix::Matrix& matrix,
                                                          std::span<const float> query,
                                                          std::span<const std::uint32_t> rows,
                                                          std::size_t limit) {
    // Caps the blocks handled per pass, so the dot product buffer stays the same size however many
    // rows are asked for.
    constexpr std::size_t kChunkBlocks = 64;
    std::vector<interfaces::VectorSearchMatch> kept;
    // The zero limit must leave here: below, `kept.size() == limit` would hold for an empty heap
    // and `kept.front()` would be read from nothing.
    if (limit == 0 || rows.empty()) {
        return kept;
    }
    const std::vector<double> widened(query.begin(), query.end());
    const double query_norm = vector_matrix::euclideanNorm(query);
    std::vector<std::uint32_t> blocks;
    std::vector<double> dots(kChunkBlocks * vector_matrix::kBlockRows);
    std::size_t next = 0;
    while (next < rows.size()) {
        // The next blocks that hold wanted rows, and the rows they hold.
        blocks.clear();
        const std::size_t first = next;
        while (next < rows.size()) {
            const auto block = static_cast<std::uint32_t>(rows[next] / vector_matrix::kBlockRows);
            // Since rows ascend, rows of one block are adjacent, and comparing with the last block
            // is enough to list each once. If a block held 8 rows, rows 3, 5 and 20 would give
            // blocks 0 and 2.
            if (blocks.empty() || blocks.back() != block) {
                if (blocks.size() == kChunkBlocks) {
                    // Leaves `next` on the row that did not fit, so the next pass starts with it.
                    // Each pass takes at least one row because `blocks` starts empty.
                    break;
                }
                blocks.push_back(block);
            }
            ++next;
        }
        vector_matrix::dotProducts(matrix, widened, blocks, dots.data());
        std::size_t slot = 0;
        for (std::size_t i = first; i < next; ++i) {
            const std::uint32_t row = rows[i];
            // `slot` only moves forward, which relies on ascending rows; a row out of order could
            // run past the end of `blocks`. With 8 rows per block and blocks 0 and 2, row 20 lands
            // in slot 1 at offset 4, so its product is `dots[12]`.
            while (blocks[slot] != row / vector_matrix::kBlockRows) {
                ++slot;
            }
            const double similarity = vector_matrix::cosineOfParts(
                dots[slot * vector_matrix::kBlockRows + row % vector_matrix::kBlockRows],
                query_norm, matrix.norms[row]);
            // Most rows lose to the worst kept match at once; only the others go to the heap.
            if (kept.size() == limit && !(similarity >= kept.front().similarity)) {
                continue;
            }
            vector_distance::insertTopMatch(
                kept,
                {static_cast<std::uint64_t>(matrix.doc_ids[row]), 1.0 - similarity, similarity},
                limit);
        }
    }
    // Heap order is not ranked order, so the kept matches are sorted once at the end.
    vector_distance::sortMatches(kept);
    return kept;
}

// Takes a matrix row index, not a doc id, and looks up the id for the message.
[[noreturn]] void refuseStoredRow(const vector_matrix::Matrix& matrix, std::uint32_t row) {
    raise(Error::ValueOutOfRange, "stored embedding of doc id " +
                                      std::to_string(matrix.doc_ids[row]) + " is not one of " +
                                      std::to_string(matrix.dims) + " dimensions");
}

} // namespace

// Quotes each term so that FTS5 reads it as a string and not as an operator such as NOT. With
// spaces between words, `The Red fox` becomes `"red" OR "fox"`. Terms are not escaped, so
// `isSearchWordChar` must not accept a double quote.
std::string buildFts5OrQuery(std::string_view query) {
    std::string out;
    forEachQueryTerm(query, [&out](std::string_view term) {
        if (!out.empty()) {
            out += " OR ";
        }
        out += '"';
        for (const char c : term) {
            out += ascii::toLower(c);
        }
        out += '"';
    });
    return out;
}

// Uses the same walk as `buildFts5OrQuery`, so the count is exactly the number of terms in the
// built string. Repeats count: `red red fox` has three terms, `the` has none.
std::size_t countFts5QueryTerms(std::string_view query) {
    std::size_t terms = 0;
    forEachQueryTerm(query, [&terms](std::string_view) { ++terms; });
    return terms;
}

void requireQueryTermsWithinBound(std::size_t terms, Error error) {
    // Refused rather than cut or folded: either would change the scores of the terms kept.
    if (terms > kMaxFts5QueryTerms) {
        raise(error, "the query has " + std::to_string(terms) + " terms; at most " +
                         std::to_string(kMaxFts5QueryTerms) + " are searched");
    }
}

void requireFts5QueryTermsWithinBound(std::string_view query, Error error) {
    requireQueryTermsWithinBound(countFts5QueryTerms(query), error);
}

// The term bound is checked before the match string is built, so an oversized query raises without
// reaching SQLite.
std::vector<interfaces::DocScore> searchFts5Bm25(const Database& db, std::uint64_t table_id,
                                                 std::string_view query, std::uint64_t limit) {
    requireFts5QueryTermsWithinBound(query);
    const std::string match = buildFts5OrQuery(query);
    // No searchable term means no hits, and the statement is not prepared at all.
    if (match.empty()) {
        return {};
    }
    Statement stmt(db, sql::kFts5Bm25Sql, Statement::Reuse::keep);
    stmt.bindUint64(1, table_id).bindText(2, match).bindInt64(3, facet_sqlite::sqlLimit(limit));
    return readDocScores(stmt);
}

std::vector<interfaces::DocScore>
searchFts5Bm25Workspace(const Database& db, std::uint64_t table_id, std::string_view workspace_id,
                        std::string_view query, std::uint64_t limit) {
    requireFts5QueryTermsWithinBound(query);
    const std::string match = buildFts5OrQuery(query);
    if (match.empty()) {
        return {};
    }
    Statement stmt(db, sql::kFts5Bm25WorkspaceSql, Statement::Reuse::keep);
    // The workspace id takes parameter 3 here, moving the limit to 4; the numbers must follow the
    // placeholders of this SQL text, not those of the unscoped search.
    stmt.bindUint64(1, table_id)
        .bindText(2, match)
        .bindText(3, workspace_id)
        .bindInt64(4, facet_sqlite::sqlLimit(limit));
    return readDocScores(stmt);
}

// Reads little-endian 32-bit floats and fills `out` completely or raises before writing anything.
// The caller sets the expected dimensions through the size of `out`. An empty blob is refused even
// when `out` is empty.
void decodeEmbeddingBlob(std::string_view blob, std::span<float> out) {
    // Both size tests are needed: for 3 dimensions, 13 bytes also divide to 3, and only the
    // remainder of 1 gives them away.
    if (blob.empty() || blob.size() / 4 != out.size() || blob.size() % 4 != 0) {
        raise(Error::ValueOutOfRange, "embedding blob of " + std::to_string(blob.size()) +
                                          " bytes for " + std::to_string(out.size()) +
                                          " dimensions");
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(blob.data());
    for (std::size_t i = 0; i < out.size(); ++i) {
        const unsigned char* b = bytes + 4 * i;
        // Assembling by shifts gives the same bits on any host byte order: bytes 00 00 80 3F
        // become 0x3F800000, which is 1.0f.
        const std::uint32_t bits = std::uint32_t{b[0]} | (std::uint32_t{b[1]} << 8) |
                                   (std::uint32_t{b[2]} << 16) | (std::uint32_t{b[3]} << 24);
        // Copies the bits because reading the integer through a float pointer would break the
        // aliasing rules.
        std::memcpy(&out[i], &bits, sizeof bits);
    }
}

std::vector<interfaces::VectorSearchMatch>
searchEmbeddingExactTopK(const Database& db, std::uint64_t table_id, std::span<const float> query,
                         std::size_t limit, interfaces::VectorDistanceMetric metric) {
    requireCosine(metric);
    Statement stmt(db, sql::kEmbeddingScanSql, Statement::Reuse::keep);
    // The dimension count is bound as well as the table, so the statement can select by embedding
    // size.
    stmt.bindUint64(1, table_id).bindUint64(2, query.size());
    return scanEmbeddings(stmt, query, limit);
}

std::vector<interfaces::VectorSearchMatch>
searchEmbeddingExactTopK(const Database& db, vector_matrix::MatrixCache* cache,
                         std::uint64_t table_id, std::span<const float> query, std::size_t limit,
                         interfaces::VectorDistanceMetric metric,
                         const vector_matrix::StopCheck& stopped) {
    requireCosine(metric);
    // An empty query matches only empty blobs, which the search refuses: SQLite answers that.
    std::optional<vector_matrix::Snapshot> snapshot;
    if (cache != nullptr && !query.empty()) {
        snapshot = cache->snapshot(table_id, query.size(), std::nullopt, stopped);
    }
    // Reached without a snapshot when there is no cache, the query is empty, or the cache returned
    // none; the SQL scan then answers.
    if (!snapshot) {
        return searchEmbeddingExactTopK(db, table_id, query, limit, metric);
    }
    const vector_matrix::Matrix& matrix = *snapshot->matrix;
    // One bad row anywhere in the table refuses the search before scoring, just as the SQL scan
    // raises on a blob it cannot decode.
    if (!matrix.bad_rows.empty()) {
        refuseStoredRow(matrix, matrix.bad_rows.front());
    }
    // Lists every row index from 0 up, which gives `scanMatrixRows` the ascending order it needs.
    std::vector<std::uint32_t> rows(matrix.rows);
    for (std::uint32_t r = 0; r < matrix.rows; ++r) {
        rows[r] = r;
    }
    return scanMatrixRows(matrix, query, rows, limit);
}

std::vector<interfaces::VectorSearchMatch> searchEmbeddingExactTopKWorkspace(
    const Database& db, vector_matrix::MatrixCache* cache, std::uint64_t table_id,
    std::string_view workspace_id, std::span<const float> query, std::size_t limit,
    interfaces::VectorDistanceMetric metric, const vector_matrix::StopCheck& stopped) {
    requireCosine(metric);
    std::optional<vector_matrix::Snapshot> snapshot;
    if (cache != nullptr && !query.empty()) {
        // Passing the workspace id is what makes `snapshot->workspace` usable below; the unscoped
        // search passes `nullopt` and never reads it.
        snapshot = cache->snapshot(table_id, query.size(), workspace_id, stopped);
    }
    if (!snapshot) {
        return searchEmbeddingExactTopKWorkspace(db, table_id, workspace_id, query, limit, metric);
    }
    const vector_matrix::Matrix& matrix = *snapshot->matrix;
    // The statement's own clock: strftime('%s','now') is the current second.
    const std::int64_t now = std::time(nullptr);
    std::vector<std::uint32_t> rows;
    rows.reserve(snapshot->workspace->rows.size());
    for (const vector_matrix::WorkspaceRows::Row& row : snapshot->workspace->rows) {
        // Expiry is tested before `isBad`, so an expired row with a bad embedding is passed over
        // and does not fail the search. Bad rows outside this workspace do not matter either.
        if (!row.expiry.liveAt(now)) {
            continue;
        }
        if (matrix.isBad(row.row)) {
            refuseStoredRow(matrix, row.row);
        }
        // Rows keep the order of the workspace list, which therefore has to be ascending for
        // `scanMatrixRows`.
        rows.push_back(row.row);
    }
    return scanMatrixRows(matrix, query, rows, limit);
}

// The form used when no snapshot is available. It differs from the unscoped scan only in its SQL
// and the workspace id bound as parameter 3; decoding, scoring and ranking are shared through
// `scanEmbeddings`.
std::vector<interfaces::VectorSearchMatch>
searchEmbeddingExactTopKWorkspace(const Database& db, std::uint64_t table_id,
                                  std::string_view workspace_id, std::span<const float> query,
                                  std::size_t limit, interfaces::VectorDistanceMetric metric) {
    requireCosine(metric);
    Statement stmt(db, sql::kEmbeddingScanWorkspaceSql, Statement::Reuse::keep);
    stmt.bindUint64(1, table_id).bindUint64(2, query.size()).bindText(3, workspace_id);
    return scanEmbeddings(stmt, query, limit);
}

} // namespace search_sqlite
