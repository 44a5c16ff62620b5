// The facet layer's SQL side: registration of faceted tables, their facets and hierarchical value
// nodes; the queue of per-document facet changes and the merge that folds it into chunked roaring
// postings; the SQLite facet repository; and the small setup sequences callers run while they
// register a table or write a document's facets.
//
// Posting layout: with a table's `chunk_bits` = c, document d lives in chunk d >> c with low part
// d & (2^c - 1); each (table, facet, value, chunk) row stores the stable portable bitmap of the
// low parts. Document ids are 32-bit: the queue, the merge and the direct posting write refuse
// larger ids with ValueOutOfRange, and the direct write also refuses low parts outside the chunk,
// so every reader (counts with or without a filter, reconstruction, filtering) sees the same
// documents. With c of 32 or more every document lives in chunk 0.
//
// Nothing here begins or commits a transaction: everything runs in the caller's transaction,
// except that the merge wraps its work in a savepoint of its own, and, on a connection in
// autocommit mode, in a transaction of its own that takes the write lock first. Errors are raised
// as `Failure`; statements are finalised on every path. One connection, one thread at a time.
#pragma once

#include "store/facet_sqlite.hpp"
#include "store/interfaces.hpp"
#include "store/roaring.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace facet_sqlite {

// The texts of the statements whose query plans the tests check; the module runs exactly these.
namespace sql {

inline constexpr std::string_view kSelectDeltasSql =
    R"(SELECT facet_id, facet_value, posting, delta FROM facet_deltas WHERE table_id = ?1 AND delta <> 0)";

inline constexpr std::string_view kClearDeltasSql =
    R"(DELETE FROM facet_deltas WHERE table_id = ?1 AND delta <> 0)";

inline constexpr std::string_view kSelectPostingSql =
    R"(SELECT posting_blob FROM facet_postings WHERE table_id = ?1 AND facet_id = ?2 AND facet_value = ?3 AND chunk_id = ?4)";

inline constexpr std::string_view kSelectValuePostingsSql =
    R"(SELECT chunk_id, posting_blob FROM facet_postings WHERE table_id = ?1 AND facet_id = ?2 AND facet_value = ?3 ORDER BY chunk_id)";

inline constexpr std::string_view kSelectFacetPostingsSql =
    R"(SELECT facet_value, chunk_id, posting_blob FROM facet_postings WHERE table_id = ?1 AND facet_id = ?2 ORDER BY facet_value, chunk_id)";

inline constexpr std::string_view kDeleteFacetPostingSql =
    R"(DELETE FROM facet_postings WHERE table_id = ?1 AND facet_id = ?2 AND facet_value = ?3 AND chunk_id = ?4)";

// The facet repository's reads: a facet's values, and its value nodes by value or by id.
inline constexpr std::string_view kSelectFacetValuesSql =
    R"(SELECT DISTINCT facet_value FROM facet_postings WHERE table_id = ?1 AND facet_id = ?2 ORDER BY facet_value)";

inline constexpr std::string_view kSelectValueNodeSql =
    R"(SELECT value_id, facet_id, facet_value, children_blob FROM facet_value_nodes WHERE table_id = ?1 AND facet_id = ?2 AND facet_value = ?3)";

inline constexpr std::string_view kSelectValueChildrenSql =
    R"(SELECT children_blob FROM facet_value_nodes WHERE table_id = ?1 AND value_id = ?2)";

inline constexpr std::string_view kSelectValueNodeByIdSql =
    R"(SELECT value_id, facet_id, facet_value, children_blob FROM facet_value_nodes WHERE table_id = ?1 AND value_id = ?2)";

} // namespace sql

// ---------------------------------------------------------------------------------------------
// Tables, definitions and value nodes

// Registers a faceted table, first creating the workspace "default" and a placeholder
// `table_semantics` row when they are missing (existing ones are left as they are). Replaces an
// earlier registration of the same id or of the same (schema, table). Raises ExecFailed and the
// statement errors.
void upsertFacetTable(const Database& db, std::uint64_t table_id, std::string_view schema_name,
                      std::string_view table_name, std::uint8_t chunk_bits);

// Defines (or redefines) one facet; a definition with the same id or the same name is replaced.
void upsertFacetDefinition(const Database& db, std::uint64_t table_id, std::uint32_t facet_id,
                           std::string_view facet_name);

// The id of a defined facet. Raises MissingRow when it is not defined, StepFailed when the look-up
// itself fails, ValueOutOfRange for a stored id beyond 32 bits.
std::uint32_t loadFacetId(const Database& db, std::uint64_t table_id, std::string_view facet_name);

// The registration of `table_id`. Raises MissingRow (unknown table, NULL name), StepFailed,
// ValueOutOfRange (`chunk_bits` beyond 255).
interfaces::FacetTableConfig loadFacetTableConfigById(const Database& db, std::uint64_t table_id);

// Look-up by table name alone: the first matching row SQLite returns. `schema_name` is empty and
// `table_name` is the argument. Raises MissingRow, StepFailed, ValueOutOfRange (negative id,
// `chunk_bits` beyond 255).
interfaces::FacetTableConfig loadFacetTableRuntime(const Database& db, std::string_view table_name);

// The stored `chunk_bits` of a table. Raises MissingRow, StepFailed, ValueOutOfRange.
std::uint8_t loadChunkBitsForTableId(const Database& db, std::uint64_t table_id);

// Writes one value node. Absent `children` stores NULL; a present list, even an empty one, stores
// the stable serialised bitmap of the ids, so equal lists store equal bytes.
void upsertFacetValueNode(const Database& db, std::uint64_t table_id, std::uint32_t value_id,
                          std::uint32_t facet_id, std::string_view facet_value,
                          std::optional<std::span<const std::uint32_t>> children);

// ---------------------------------------------------------------------------------------------
// Deltas, postings and the merge

// Queues a signed change of one document in one facet value; changes of the same document sum up.
// A zero change writes nothing. Raises ValueOutOfRange for a document id of 2^32 or more (nothing
// is written), and the statement errors.
void queueFacetDelta(const Database& db, std::uint64_t table_id, std::uint32_t facet_id,
                     std::string_view facet_value, std::uint64_t posting, std::int64_t delta);

// Writes one posting chunk as given (an empty bitmap is stored too). The bitmap is only read.
// Raises MissingRow for an unregistered table, ValueOutOfRange (nothing is written) for a member
// of 2^chunk_bits or more, or one whose document id would be 2^32 or more, and the statement
// errors.
void upsertPostingBitmap(const Database& db, std::uint64_t table_id, std::uint32_t facet_id,
                         std::string_view facet_value, std::uint32_t chunk_id,
                         const roaring::Bitmap& bitmap);

// The stored chunk, or nullopt when there is no row (or its blob is NULL). Raises
// DeserializeFailed and the statement errors.
std::optional<roaring::Bitmap> loadPostingBitmap(const Database& db, std::uint64_t table_id,
                                                 std::uint32_t facet_id,
                                                 std::string_view facet_value,
                                                 std::uint32_t chunk_id);

// Grouping key of the merge.
struct DeltaKey {
    std::string facet_value;
    std::uint32_t facet_id = 0;
    std::uint32_t chunk_id = 0;
};

// A key borrowed for look-ups, so that a row whose key is already grouped copies nothing.
struct DeltaKeyView {
    std::string_view facet_value;
    std::uint32_t facet_id = 0;
    std::uint32_t chunk_id = 0;
};

// The pending changes of one key, as low parts.
struct DeltaValue {
    std::optional<roaring::Bitmap> add;
    std::optional<roaring::Bitmap> remove;
};

// The keyed text hash of the value (base/text_hash.hpp) folded with the two ids; equality on all
// three parts. The merge sorts the groups before it writes, so their order never shows.
struct DeltaKeyContext {
    using is_transparent = void;
    std::size_t operator()(const DeltaKey& key) const;
    std::size_t operator()(const DeltaKeyView& key) const;
    bool operator()(const DeltaKey& a, const DeltaKey& b) const noexcept;
    bool operator()(const DeltaKey& a, const DeltaKeyView& b) const noexcept;
    bool operator()(const DeltaKeyView& a, const DeltaKey& b) const noexcept;
};

// Folds all pending non-zero deltas of the table into its postings inside the savepoint
// "facet_merge_deltas_safe" and deletes them; zero-net deltas stay queued. A posting that becomes
// empty loses its row. Returns the number of posting rows written or deleted. In autocommit mode
// the savepoint sits in a "BEGIN IMMEDIATE" transaction that the merge commits, so a write lock
// held elsewhere is waited for as long as the connection's busy timeout allows.
//
// On any failure the savepoint is rolled back and released (and a transaction of the merge's own
// rolled back), so postings and deltas are as before the call, and the error is raised:
// MissingRow (unregistered table, NULL value, empty stored blob), ValueOutOfRange (facet id
// beyond 32 bits, negative document id or one of 2^32 or more), DeserializeFailed, the statement
// errors, or ExecFailed when the transaction cannot begin or commit or the savepoint cannot be
// released. Failed clean-up steps are logged as warnings.
std::uint64_t mergeDeltasSafe(const Database& db, std::uint64_t table_id);

// The merge's work without the savepoint: group, apply, clear. Leaves partial writes behind on
// failure, so it is only safe inside a savepoint or transaction that the caller rolls back.
std::uint64_t applyDeltas(const Database& db, std::uint64_t table_id);

// Deletes the table's non-zero deltas.
void clearFacetDeltas(const Database& db, std::uint64_t table_id);

// ---------------------------------------------------------------------------------------------
// Chunk arithmetic shared by every reader of the postings

// Unites the members v of one chunk as (chunk_id << chunk_bits) + v into `into`, dropping every
// member whose document id would be 2^32 or more.
void uniteShiftedChunk(roaring::Bitmap& into, const roaring::Bitmap& chunk, std::uint32_t chunk_id,
                       std::uint8_t chunk_bits);

// How many members of the chunk `uniteShiftedChunk` would keep, without building anything.
std::uint64_t shiftedChunkCardinality(const roaring::Bitmap& chunk, std::uint32_t chunk_id,
                                      std::uint8_t chunk_bits);

// ---------------------------------------------------------------------------------------------
// The SQLite facet repository

// Distinct values with postings, ascending. Raises MissingRow (NULL value), StepFailed.
std::vector<std::string> loadFacetValues(const Database& db, std::uint64_t table_id,
                                         std::uint32_t facet_id);

// The node of (facet, value), or nullopt when there is none or its row is incomplete. Raises
// StepFailed, ValueOutOfRange, DeserializeFailed.
std::optional<interfaces::FacetValueNode> loadFacetValueNode(const Database& db,
                                                             std::uint64_t table_id,
                                                             std::uint32_t facet_id,
                                                             std::string_view facet_value);

// The stored children of a node; nullopt when the node is unknown or has no (or an empty) blob.
// Raises StepFailed, DeserializeFailed.
std::optional<roaring::Bitmap> loadFacetChildren(const Database& db, std::uint64_t table_id,
                                                 std::uint32_t value_id);

// The node `value_id`. Raises MissingRow when there is none, StepFailed, ValueOutOfRange,
// DeserializeFailed.
interfaces::FacetValueNode loadFacetValueNodeById(const Database& db, std::uint64_t table_id,
                                                  std::uint32_t value_id);

// Appends the chunks of one value, ascending. Raises ValueOutOfRange, MissingRow (empty blob),
// DeserializeFailed, StepFailed.
void appendPostingsForValue(const Database& db, std::uint64_t table_id, std::uint32_t facet_id,
                            std::string_view facet_value,
                            std::vector<interfaces::FacetPosting>& out);

// `interfaces::FacetRepository` over one open database, which must outlive the repository. The
// counting code recognises this class and takes its single-scan path.
class Repository final : public interfaces::FacetRepository {
  public:
    explicit Repository(const Database& db) : db_(&db) {}

    interfaces::FacetRepository& asFacetRepository() { return *this; }
    const Database& database() const { return *db_; }

    interfaces::FacetTableConfig getTableConfig(std::string_view table_name) override;
    std::optional<std::uint32_t> getFacetId(std::uint64_t table_id,
                                            std::string_view facet_name) override;
    std::vector<std::string> listFacetValues(std::uint64_t table_id,
                                             std::uint32_t facet_id) override;
    std::optional<interfaces::FacetValueNode>
    getFacetValueNode(std::uint64_t table_id, std::uint32_t facet_id,
                      std::string_view facet_value) override;
    std::vector<interfaces::FacetValueNode> getFacetChildren(std::uint64_t table_id,
                                                             std::uint32_t value_id) override;
    std::vector<interfaces::FacetPosting>
    getPostings(std::uint64_t table_id, std::uint32_t facet_id,
                const std::vector<std::string>& values) override;

  private:
    const Database* db_;
};

// One value's document count as the single scan produces it.
struct FacetValueCount {
    std::string facet_value;
    std::uint64_t doc_count = 0;
};

// Counts every value of one facet with one ordered scan of its posting rows (within `filter` when
// given), unsorted, values with a count of 0 left out. An undefined facet gives an empty list.
// Raises MissingRow (unknown table, NULL value, empty blob), ValueOutOfRange, DeserializeFailed,
// StepFailed.
std::vector<interfaces::FacetCount> countFacetValuesSingleScan(const Database& db,
                                                               std::string_view table_name,
                                                               std::string_view facet_name,
                                                               const roaring::Bitmap* filter);

// ---------------------------------------------------------------------------------------------
// Setup sequences and assignment sync

struct FacetDefinitionSpec {
    std::string facet_name;
    std::uint32_t facet_id = 0;
};

struct FacetAssignment {
    std::string facet_value;
    std::uint32_t facet_id = 0;
};

// Registers the table and defines the listed facets in order. Definitions written before a
// failure stay for the caller's transaction to keep or roll back.
void setupFacetTable(const Database& db, std::uint64_t table_id, std::string_view schema_name,
                     std::string_view table_name, std::uint8_t chunk_bits,
                     std::span<const FacetDefinitionSpec> facets);

// The id of the facet, defining it under the table's largest id + 1 when it is new.
std::uint32_t ensureFacetDefinitionId(const Database& db, std::uint64_t table_id,
                                      std::string_view facet_name);

// Queues +1 for the document under every assignment, in order; stops at the first error.
void queueFacetAssignments(const Database& db, std::uint64_t table_id, std::uint64_t doc_id,
                           std::span<const FacetAssignment> assignments);

// Checks that the table is registered (MissingRow before anything is queued), queues the
// assignments and merges everything pending for the table.
void syncFacetAssignments(const Database& db, std::uint64_t table_id, std::uint64_t doc_id,
                          std::span<const FacetAssignment> assignments);

} // namespace facet_sqlite
