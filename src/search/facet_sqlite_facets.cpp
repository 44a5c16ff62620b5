/*
 * Stores which documents carry a facet value as compressed bitmaps, and answers look-ups and
 * counts from them. An assignment is queued as a delta row; the merge folds queued rows into the
 * bitmaps and then deletes them, so posting readers see a change only after its merge. Each bitmap
 * covers one chunk of document ids and holds only the low part of each id, so chunk number and
 * chunk width are needed to get documents back. The table must be registered before postings are
 * written or merged, because its row holds that width.
 */
#include "search/facet_sqlite_facets.hpp"

#include "base/errors.hpp"
#include "base/text_hash.hpp"

#include <roaring/roaring.h>

#include <algorithm>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>

namespace facet_sqlite {
namespace {

// One past the largest 32-bit id, that is 4294967296. It is 64 bits wide so that values are tested
// before they are narrowed.
constexpr std::uint64_t kU32Limit = std::uint64_t{1} << 32;

// Refuses a value that does not fit instead of letting the cast wrap: 4294967296 would otherwise
// come back as id 0.
std::uint32_t columnU32(const Statement& stmt, int index) {
    const std::int64_t v = stmt.columnInt64(index);
    if (v < 0 || static_cast<std::uint64_t>(v) >= kU32Limit) {
        raise(Error::ValueOutOfRange);
    }
    return static_cast<std::uint32_t>(v);
}

// A negative stored value would read as a huge unsigned number, so it is refused the same way as
// one above 255.
std::uint8_t columnChunkBits(const Statement& stmt, int index) {
    // Widths from 32 to 255 pass on purpose of the range test alone; the chunk arithmetic below
    // treats them as a single chunk 0 that holds every document.
    const std::int64_t v = stmt.columnInt64(index);
    if (v < 0 || v > 255) {
        raise(Error::ValueOutOfRange);
    }
    return static_cast<std::uint8_t>(v);
}

// A zero-length blob comes back from SQLite as a null pointer: there is no bitmap to read.
roaring::Bitmap columnBitmap(const Statement& stmt, int index) {
    // An empty bitmap still serializes to a few header bytes, so this test does not mistake one
    // for a missing blob.
    const std::string_view blob = stmt.columnBlob(index);
    if (blob.empty()) {
        raise(Error::MissingRow);
    }
    return roaring::Bitmap::deserializePortable(blob);
}

// Serves both the owning key and the view, so equal content hashes equally whichever form is used.
// The ids are packed without overlap: facet 2 and chunk 3 give 0x200000003.
std::size_t hashDeltaKey(std::string_view value, std::uint32_t facet_id, std::uint32_t chunk_id) {
    // The value is the writers' text, hence the keyed hash; the odd multiplier keeps distinct id
    // pairs apart for one value.
    const std::uint64_t ids = (std::uint64_t{facet_id} << 32) | chunk_id;
    return static_cast<std::size_t>(text_hash::hash(value) ^ (ids * 0x9e3779b97f4a7c15ULL));
}

// Both value node queries must select value id, facet id, value and children in this order. NULL
// children leave the bitmap unset, while a zero-length blob raises MissingRow through
// `columnBitmap`.
interfaces::FacetValueNode valueNodeFromRow(const Statement& stmt) {
    interfaces::FacetValueNode node;
    node.value_id = columnU32(stmt, 0);
    node.facet_id = columnU32(stmt, 1);
    if (stmt.columnIsNull(2)) {
        raise(Error::MissingRow);
    }
    node.facet_value = stmt.columnText(2);
    if (!stmt.columnIsNull(3)) {
        node.children_bitmap = columnBitmap(stmt, 3);
    }
    return node;
}

// Splits a document id into (chunk, low part). Ids of 2^32 and more are refused here so that
// nothing downstream has to drop them.
std::pair<std::uint32_t, std::uint32_t> splitDocId(std::int64_t posting, unsigned chunk_bits) {
    if (posting < 0 || static_cast<std::uint64_t>(posting) >= kU32Limit) {
        raise(Error::ValueOutOfRange);
    }
    const auto doc = static_cast<std::uint32_t>(posting);
    // Shifting a 32-bit number by 32 or more is undefined in C++, so such widths are answered
    // before the shifts.
    if (chunk_bits >= 32) {
        return {0, doc};
    }
    // With 4 chunk bits the mask is 15, so document 37 becomes chunk 2, low part 5. With 0 bits
    // the mask is 0 and each document is a chunk of its own.
    const std::uint32_t mask = (std::uint32_t{1} << chunk_bits) - 1;
    return {doc >> chunk_bits, doc & mask};
}

// The document id of low part 0 in the chunk, or nullopt when even that is beyond 32 bits.
std::optional<std::uint64_t> chunkOffset(std::uint32_t chunk_id, std::uint8_t chunk_bits) {
    // Chunk 0 starts at document 0 whatever the width, so it is answered before the width is
    // looked at. A later chunk with a width of 32 or more has no place in the id range.
    if (chunk_id == 0) {
        return 0;
    }
    if (chunk_bits >= 32) {
        return std::nullopt;
    }
    // Widened before the shift so that no bits are lost. Chunk 2 with 4 bits starts at 32; chunk
    // 1048576 with 12 bits would start at 4294967296 and is refused by the next test.
    const std::uint64_t offset = std::uint64_t{chunk_id} << chunk_bits;
    if (offset >= kU32Limit) {
        return std::nullopt;
    }
    return offset;
}

// Closes the run of one facet value and clears the three running variables for the next. With
// nothing open it adds nothing, so it can be called before the first value. Without a filter a
// count of zero is still added and the caller drops it; with a filter only values that match at
// least one document are added.
void flushFacetCount(std::vector<FacetValueCount>& out, std::optional<std::string>& current,
                     std::uint64_t& count, std::optional<roaring::Bitmap>& union_bitmap,
                     const roaring::Bitmap* filter) {
    if (current) {
        if (filter == nullptr) {
            out.push_back({std::move(*current), count});
        } else if (union_bitmap) {
            // Counts the common documents without building the intersection. It works on the union
            // of the value's chunks, so a document is counted once.
            const std::uint64_t matched =
                roaring_bitmap_and_cardinality(union_bitmap->raw(), filter->raw());
            if (matched > 0) {
                out.push_back({std::move(*current), matched});
            }
        }
    }
    current.reset();
    count = 0;
    union_bitmap.reset();
}

// The merge's savepoint; a failed undo of it is only a warning, since the error that stopped the
// merge is the caller's. The savepoint never opens the transaction (the merge's guard or the
// caller does), so its release commits nothing and has no lock to wait for.
constexpr std::string_view kMergeSavepoint = "facet_merge_deltas_safe";
const Savepoint::Options kMergeSavepointOptions{
    .rollback_warning = {.text = "facet merge savepoint rollback failed"},
    .release_warning = {.text = "facet merge savepoint release failed"}};

} // namespace

// ---------------------------------------------------------------------------------------------
// Tables, definitions and value nodes

void upsertFacetTable(const Database& db, std::uint64_t table_id, std::string_view schema_name,
                      std::string_view table_name, std::uint8_t chunk_bits) {
    // Checked before the first write, so a refused id leaves no parent row behind either.
    const std::int64_t id = checkedInt64(table_id);
    // The workspace row comes first because the next insert names it. IGNORE leaves a row that
    // already exists untouched.
    db.exec("INSERT OR IGNORE INTO workspaces(id, workspace_id) VALUES('default', 'default')");
    {
        // IGNORE here against REPLACE below: a semantics row that exists keeps its names, while
        // the facet table row takes the new values.
        static constexpr const char* kSql =
            R"(INSERT OR IGNORE INTO table_semantics(table_id, workspace_id, table_schema, table_name) VALUES (?1, 'default', ?2, ?3))";
        Statement stmt(db, kSql);
        stmt.bindInt64(1, id).bindText(2, schema_name).bindText(3, table_name);
        stmt.stepDone();
    }
    // Keep the width unchanged once postings exist: they are not split again here, and readers
    // place them with whatever width this row holds.
    static constexpr const char* kSql =
        R"(INSERT OR REPLACE INTO facet_tables(table_id, schema_name, table_name, chunk_bits) VALUES (?1, ?2, ?3, ?4))";
    Statement stmt(db, kSql);
    stmt.bindInt64(1, id).bindText(2, schema_name).bindText(3, table_name).bindInt64(4, chunk_bits);
    stmt.stepDone();
}

// INSERT OR REPLACE deletes the rows that conflict with the new one on a unique key before
// inserting it, so repeating the same definition is harmless.
void upsertFacetDefinition(const Database& db, std::uint64_t table_id, std::uint32_t facet_id,
                           std::string_view facet_name) {
    static constexpr const char* kSql =
        R"(INSERT OR REPLACE INTO facet_definitions(table_id, facet_id, facet_name) VALUES (?1, ?2, ?3))";
    Statement stmt(db, kSql);
    stmt.bindUint64(1, table_id).bindInt64(2, facet_id).bindText(3, facet_name);
    stmt.stepDone();
}

// Raises MissingRow when the facet is not defined. `getFacetId`, `ensureFacetDefinitionId` and the
// counting scan rely on exactly that code to tell an undefined facet from a failed read.
std::uint32_t loadFacetId(const Database& db, std::uint64_t table_id, std::string_view facet_name) {
    static constexpr const char* kSql =
        R"(SELECT facet_id FROM facet_definitions WHERE table_id = ?1 AND facet_name = ?2)";
    Statement stmt(db, kSql);
    stmt.bindUint64(1, table_id).bindText(2, facet_name);
    // A failed step is StepFailed, not a missing facet: callers define a facet on MissingRow.
    stmt.stepRow();
    return columnU32(stmt, 0);
}

// Returns a complete configuration or raises. A missing row and a NULL name both end as
// MissingRow, and a width outside 0 to 255 as ValueOutOfRange.
interfaces::FacetTableConfig loadFacetTableConfigById(const Database& db, std::uint64_t table_id) {
    static constexpr const char* kSql =
        R"(SELECT chunk_bits, schema_name, table_name FROM facet_tables WHERE table_id = ?1)";
    Statement stmt(db, kSql);
    stmt.bindUint64(1, table_id);
    stmt.stepRow();
    interfaces::FacetTableConfig config;
    config.table_id = table_id;
    config.chunk_bits = columnChunkBits(stmt, 0);
    if (stmt.columnIsNull(1) || stmt.columnIsNull(2)) {
        raise(Error::MissingRow);
    }
    config.schema_name = stmt.columnText(1);
    config.table_name = stmt.columnText(2);
    return config;
}

// Looks the table up by name alone and leaves `schema_name` at its default; take
// `loadFacetTableConfigById` when the schema is needed.
interfaces::FacetTableConfig loadFacetTableRuntime(const Database& db,
                                                   std::string_view table_name) {
    static constexpr const char* kSql =
        R"(SELECT table_id, chunk_bits FROM facet_tables WHERE table_name = ?1)";
    Statement stmt(db, kSql);
    stmt.bindText(1, table_name);
    stmt.stepRow();
    // Ids are unsigned in memory but signed in SQLite. A negative one is refused, since the cast
    // would turn it into a huge id.
    const std::int64_t table_id = stmt.columnInt64(0);
    if (table_id < 0) {
        raise(Error::ValueOutOfRange);
    }
    interfaces::FacetTableConfig config;
    config.table_id = static_cast<std::uint64_t>(table_id);
    config.chunk_bits = columnChunkBits(stmt, 1);
    config.table_name = std::string(table_name);
    return config;
}

// Reads the width alone, so unlike the full configuration it does not fail on a row whose names
// are NULL.
std::uint8_t loadChunkBitsForTableId(const Database& db, std::uint64_t table_id) {
    static constexpr const char* kSql =
        R"(SELECT chunk_bits FROM facet_tables WHERE table_id = ?1)";
    Statement stmt(db, kSql);
    stmt.bindUint64(1, table_id);
    stmt.stepRow();
    return columnChunkBits(stmt, 0);
}

// No children and an empty list are stored differently: `nullopt` becomes NULL, an empty span
// becomes a bitmap without members. `loadFacetChildren` returns `nullopt` for the first and an
// empty bitmap for the second.
void upsertFacetValueNode(const Database& db, std::uint64_t table_id, std::uint32_t value_id,
                          std::uint32_t facet_id, std::string_view facet_value,
                          std::optional<std::span<const std::uint32_t>> children) {
    static constexpr const char* kSql =
        R"(INSERT OR REPLACE INTO facet_value_nodes(table_id, value_id, facet_id, facet_value, children_blob) VALUES (?1, ?2, ?3, ?4, ?5))";
    Statement stmt(db, kSql);
    stmt.bindUint64(1, table_id)
        .bindInt64(2, value_id)
        .bindInt64(3, facet_id)
        .bindText(4, facet_value);
    if (children) {
        const roaring::Bitmap bitmap = roaring::Bitmap::fromSlice(*children);
        stmt.bindBlob(5, bitmap.serializePortableStable());
    } else {
        stmt.bindNull(5);
    }
    stmt.stepDone();
}

// ---------------------------------------------------------------------------------------------
// Deltas, postings and the merge

void queueFacetDelta(const Database& db, std::uint64_t table_id, std::uint32_t facet_id,
                     std::string_view facet_value, std::uint64_t posting, std::int64_t delta) {
    // A zero delta changes nothing and must not create a row, because the merge would read a row
    // with 0 as a removal.
    if (delta == 0) {
        return;
    }
    // Changes to the same document and value add up in one row: queueing +1 twice and then -1
    // leaves +1, which the merge takes as an addition. Only the sign of the sum matters there, not
    // its size.
    static constexpr const char* kSql =
        R"(INSERT INTO facet_deltas(table_id, facet_id, facet_value, posting, delta) VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(table_id, facet_id, facet_value, posting) DO UPDATE SET delta = facet_deltas.delta + excluded.delta)";
    Statement stmt(db, kSql);
    // Postings hold 32-bit document ids; a larger id would be merged but then dropped by every
    // reader except the plain count, so it is refused before it is queued.
    if (posting >= kU32Limit) {
        raise(Error::ValueOutOfRange);
    }
    stmt.bindUint64(1, table_id)
        .bindInt64(2, facet_id)
        .bindText(3, facet_value)
        .bindUint64(4, posting)
        .bindInt64(5, delta);
    stmt.stepDone();
}

// Writes the bitmap of one chunk directly, past the delta queue, and replaces what was stored
// instead of uniting with it. An empty bitmap is stored as a row, whereas the merge deletes a
// chunk that ends up empty.
void upsertPostingBitmap(const Database& db, std::uint64_t table_id, std::uint32_t facet_id,
                         std::string_view facet_value, std::uint32_t chunk_id,
                         const roaring::Bitmap& bitmap) {
    // Readers place member v of chunk k at document (k << chunk_bits) + v. A member at or above
    // 2^chunk_bits would stand for a document of a later chunk, on which the plain count, the
    // filtered count and the filter disagree; one past 32 bits no reader would ever return.
    const std::uint8_t chunk_bits = loadChunkBitsForTableId(db, table_id);
    // An empty bitmap has no largest member to test, so it skips the range check.
    if (!bitmap.isEmpty()) {
        const std::uint64_t max_member = roaring_bitmap_maximum(bitmap.raw());
        const std::optional<std::uint64_t> offset = chunkOffset(chunk_id, chunk_bits);
        // With 4 chunk bits member 15 passes and 16 is refused, since 16 >> 4 is 1. The shift is
        // guarded by the width test, and `!offset` stands before the sum because it keeps an empty
        // optional from being read.
        if ((chunk_bits < 32 && (max_member >> chunk_bits) != 0) || !offset ||
            *offset + max_member >= kU32Limit) {
            raise(Error::ValueOutOfRange, "posting member outside its chunk");
        }
    }
    static constexpr const char* kSql =
        R"(INSERT OR REPLACE INTO facet_postings(table_id, facet_id, facet_value, chunk_id, posting_blob) VALUES (?1, ?2, ?3, ?4, ?5))";
    Statement stmt(db, kSql);
    const std::string bytes = bitmap.serializePortableStable();
    stmt.bindUint64(1, table_id)
        .bindInt64(2, facet_id)
        .bindText(3, facet_value)
        .bindInt64(4, chunk_id)
        .bindBlob(5, bytes);
    stmt.stepDone();
}

std::optional<roaring::Bitmap> loadPostingBitmap(const Database& db, std::uint64_t table_id,
                                                 std::uint32_t facet_id,
                                                 std::string_view facet_value,
                                                 std::uint32_t chunk_id) {
    Statement stmt(db, sql::kSelectPostingSql);
    stmt.bindUint64(1, table_id)
        .bindInt64(2, facet_id)
        .bindText(3, facet_value)
        .bindInt64(4, chunk_id);
    // A missing row and a NULL blob both count as no posting. A damaged blob is not covered by
    // that: it goes on to the deserializer.
    if (!stmt.step() || stmt.columnIsNull(0)) {
        return std::nullopt;
    }
    return roaring::Bitmap::deserializePortable(stmt.columnBlob(0));
}

// Must agree with the overload for views below, or `groups.find(view)` in the merge would look in
// the wrong bucket and split one key into two groups.
std::size_t DeltaKeyContext::operator()(const DeltaKey& key) const {
    return hashDeltaKey(key.facet_value, key.facet_id, key.chunk_id);
}

std::size_t DeltaKeyContext::operator()(const DeltaKeyView& key) const {
    return hashDeltaKey(key.facet_value, key.facet_id, key.chunk_id);
}

// The two numbers are compared before the text, so most unequal keys are told apart without
// touching the strings.
bool DeltaKeyContext::operator()(const DeltaKey& a, const DeltaKey& b) const noexcept {
    return a.facet_id == b.facet_id && a.chunk_id == b.chunk_id && a.facet_value == b.facet_value;
}

bool DeltaKeyContext::operator()(const DeltaKey& a, const DeltaKeyView& b) const noexcept {
    return a.facet_id == b.facet_id && a.chunk_id == b.chunk_id && a.facet_value == b.facet_value;
}

bool DeltaKeyContext::operator()(const DeltaKeyView& a, const DeltaKey& b) const noexcept {
    return (*this)(b, a);
}

// Removes every queued row of the table, applied or not, so call it only once their effect is in
// the postings and within the same transaction.
void clearFacetDeltas(const Database& db, std::uint64_t table_id) {
    Statement stmt(db, sql::kClearDeltasSql);
    stmt.bindUint64(1, table_id);
    stmt.stepDone();
}

// Works in three phases: group the queued rows by facet, value and chunk, rewrite each touched
// posting once, then empty the queue. It opens no transaction itself; `mergeDeltasSafe` supplies
// it, so that a failure halfway cannot leave postings rewritten with their deltas still queued.
// Returns how many posting rows were written or deleted.
std::uint64_t applyDeltas(const Database& db, std::uint64_t table_id) {
    // Read first because the width decides how documents are grouped. An unregistered table
    // therefore raises MissingRow even when nothing is queued.
    const interfaces::FacetTableConfig config = loadFacetTableConfigById(db, table_id);
    const unsigned chunk_bits = config.chunk_bits;

    using DeltaMap = std::unordered_map<DeltaKey, DeltaValue, DeltaKeyContext, DeltaKeyContext>;
    // One entry for each posting row to touch. With 4 chunk bits, documents 33 and 37 of one value
    // share chunk 2 and cost a single rewrite.
    DeltaMap groups;
    {
        // The inner scope ends this read before the postings are written and the queue is deleted.
        Statement stmt(db, sql::kSelectDeltasSql);
        stmt.bindUint64(1, table_id);
        // Rows come in key order, so runs of one (facet, value, chunk) are common: remember the
        // last group and skip the hash look-up while the key stays the same. Map nodes do not
        // move on rehash, so the pointer stays valid.
        const DeltaKey* last_key = nullptr;
        DeltaValue* last_value = nullptr;
        while (stmt.step()) {
            const std::uint32_t facet_id = columnU32(stmt, 0);
            if (stmt.columnIsNull(1)) {
                raise(Error::MissingRow);
            }
            // Borrowed from the current row, so the text is copied into a string only when a new
            // group is made.
            const std::string_view facet_value = stmt.columnTextView(1);
            const auto [chunk_id, low] = splitDocId(stmt.columnInt64(2), chunk_bits);
            const std::int64_t delta = stmt.columnInt64(3);

            const DeltaKeyView view{facet_value, facet_id, chunk_id};
            if (last_key == nullptr || !DeltaKeyContext{}(*last_key, view)) {
                auto it = groups.find(view);
                if (it == groups.end()) {
                    it = groups
                             .emplace(DeltaKey{std::string(facet_value), facet_id, chunk_id},
                                      DeltaValue{})
                             .first;
                }
                last_key = &it->first;
                last_value = &it->second;
            }
            // A positive sum adds the document; zero or less removes it. The queue holds one row
            // per document and value, so no document lands in both bitmaps of a group.
            std::optional<roaring::Bitmap>& target =
                delta > 0 ? last_value->add : last_value->remove;
            // Created on first use, so an unset bitmap later means there is nothing to add or
            // nothing to remove.
            if (!target) {
                target.emplace();
            }
            target->add(low);
        }
    }

    static constexpr const char* kUpsertSql =
        R"(INSERT INTO facet_postings(table_id, facet_id, facet_value, chunk_id, posting_blob) VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(table_id, facet_id, facet_value, chunk_id) DO UPDATE SET posting_blob = excluded.posting_blob)";
    Statement select(db, sql::kSelectPostingSql);
    Statement upsert(db, kUpsertSql);
    Statement remove(db, sql::kDeleteFacetPostingSql);
    // The three statements share parameters 1 to 4, which lets one helper serve them; the upsert
    // binds its blob as the fifth afterwards. The reset comes first because SQLite refuses new
    // bindings on a statement that has been stepped and not reset.
    auto bindKey = [&](Statement& stmt, const DeltaKey& key) {
        stmt.reset();
        stmt.bindUint64(1, table_id)
            .bindInt64(2, key.facet_id)
            .bindText(3, key.facet_value)
            .bindInt64(4, key.chunk_id);
    };

    // Any order gives the same result; key order walks the posting index sequentially instead of
    // hopping across it, which matters once the groups number in the hundreds of thousands.
    std::vector<const DeltaMap::value_type*> ordered;
    // Sorts pointers, not entries, so keys and bitmaps are not copied. The map must stay unchanged
    // from here on for them to remain valid.
    ordered.reserve(groups.size());
    for (const auto& entry : groups) {
        ordered.push_back(&entry);
    }
    std::sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) {
        if (a->first.facet_id != b->first.facet_id) {
            return a->first.facet_id < b->first.facet_id;
        }
        if (const int c = a->first.facet_value.compare(b->first.facet_value); c != 0) {
            return c < 0;
        }
        return a->first.chunk_id < b->first.chunk_id;
    });

    std::uint64_t changed = 0;
    for (const auto* entry : ordered) {
        const DeltaKey& key = entry->first;
        const DeltaValue& pending = entry->second;
        bindKey(select, key);
        // No row means the chunk is new and starts empty. A row with a zero-length blob raises
        // MissingRow and stops the merge instead of being taken for an empty chunk.
        roaring::Bitmap current = select.step() ? columnBitmap(select, 0) : roaring::Bitmap();
        // Let go of the read before the same row is written.
        select.reset();

        // Stored {1, 2, 3} with removal {2} and addition {5} becomes {1, 3, 5}. Removing a
        // document that is not there has no effect.
        if (pending.remove) {
            current = current.andNotNew(*pending.remove);
        }
        if (pending.add) {
            current.orInPlace(*pending.add);
        }
        // A chunk left without documents loses its row, so readers do not have to step over empty
        // bitmaps from the merge.
        if (current.isEmpty()) {
            bindKey(remove, key);
            remove.stepDone();
            // Removing from a chunk that was never stored deletes nothing, so it is not counted as
            // a change.
            if (db.changes() > 0) {
                ++changed;
            }
        } else {
            const std::string bytes = current.serializePortableStable();
            bindKey(upsert, key);
            upsert.bindBlob(5, bytes);
            upsert.stepDone();
            // Counts the row as written even when the bitmap came out the same as before.
            ++changed;
        }
    }

    // Comes last: an exception above skips it, so once the caller has rolled back, the queued rows
    // are still there for another attempt.
    clearFacetDeltas(db, table_id);
    return changed;
}

std::uint64_t mergeDeltasSafe(const Database& db, std::uint64_t table_id) {
    // In autocommit mode a bare savepoint would open a deferred transaction that reads the deltas
    // before its first write, and SQLite fails such a write at once, without waiting out the busy
    // timeout, when another connection holds the write lock. The guard takes the write lock first
    // ("BEGIN IMMEDIATE") and commits after the release; inside the caller's transaction it joins
    // it, and the savepoint keeps a failed merge from undoing the caller's own writes.
    Transaction transaction(db);
    std::uint64_t changed = 0;
    {
        Savepoint savepoint(db, kMergeSavepoint, kMergeSavepointOptions);
        changed = applyDeltas(db, table_id);
        // Marks the merge as done; leaving the scope by an exception instead undoes the merge's
        // writes and keeps those the caller made earlier.
        savepoint.commit();
    }
    // Follows the release of the savepoint, which lies inside this transaction. When the guard
    // joined the caller's transaction, the changes last only if the caller commits.
    transaction.commit();
    return changed;
}

// ---------------------------------------------------------------------------------------------
// Chunk arithmetic

void uniteShiftedChunk(roaring::Bitmap& into, const roaring::Bitmap& chunk, std::uint32_t chunk_id,
                       std::uint8_t chunk_bits) {
    // A chunk that starts beyond 32 bits adds nothing instead of raising, so one such row does not
    // stop a reader. The test for an empty chunk also protects the maximum taken further down.
    const std::optional<std::uint64_t> offset = chunkOffset(chunk_id, chunk_bits);
    if (!offset || chunk.isEmpty()) {
        return;
    }
    // Members of a chunk that starts at 0 are document ids already. This also takes every width of
    // 32 and more out of the way, since only chunk 0 gets this far with them.
    if (*offset == 0) {
        into.orInPlace(chunk);
        return;
    }
    // The fast shift needs every member below 2^chunk_bits (so the sum never carries); posting
    // rows written directly may break that, and then members are added one at a time with the
    // 32-bit limit checked on each.
    const std::uint64_t max_member = roaring_bitmap_maximum(chunk.raw());
    if (max_member < (std::uint64_t{1} << chunk_bits)) {
        // With 4 chunk bits and chunk 2 the offset is 32, so members 1 and 5 become documents 33
        // and 37.
        into.orShiftedChunkInPlace(chunk, static_cast<std::uint32_t>(*offset));
        return;
    }
    // Reached by, say, member 20 in a chunk of 4 bits: in chunk 2 it stands for document 52.
    for (const std::uint32_t low : chunk.toArray()) {
        const std::uint64_t doc = *offset + low;
        if (doc >= kU32Limit) {
            // The array is in ascending order, so once one member is past the limit the remaining
            // ones are too.
            break;
        }
        into.add(static_cast<std::uint32_t>(doc));
    }
}

// Gives the number of documents `uniteShiftedChunk` would place for this chunk, without building
// them. The two must apply the same limit, or counts with and without a filter would differ.
std::uint64_t shiftedChunkCardinality(const roaring::Bitmap& chunk, std::uint32_t chunk_id,
                                      std::uint8_t chunk_bits) {
    const std::optional<std::uint64_t> offset = chunkOffset(chunk_id, chunk_bits);
    if (!offset) {
        return 0;
    }
    if (*offset == 0) {
        return chunk.cardinality();
    }
    // Counts members below the distance to the limit, with the upper end excluded. At offset
    // 4294967280 that distance is 16, so members 0 to 15 count and 16 does not.
    return roaring_bitmap_range_cardinality(chunk.raw(), 0, kU32Limit - *offset);
}

// ---------------------------------------------------------------------------------------------
// The SQLite facet repository

std::vector<std::string> loadFacetValues(const Database& db, std::uint64_t table_id,
                                         std::uint32_t facet_id) {
    Statement stmt(db, sql::kSelectFacetValuesSql);
    stmt.bindUint64(1, table_id).bindInt64(2, facet_id);
    std::vector<std::string> values;
    while (stmt.step()) {
        // A listing has no way to show a value without text, so it fails here;
        // `loadFacetValueNode` treats such a row as absent.
        if (stmt.columnIsNull(0)) {
            raise(Error::MissingRow);
        }
        values.push_back(stmt.columnText(0));
    }
    return values;
}

// Gives `nullopt` both for a missing node and for an unusable one. Other failures, such as a value
// id out of range, are passed on and not reported as absence.
std::optional<interfaces::FacetValueNode> loadFacetValueNode(const Database& db,
                                                             std::uint64_t table_id,
                                                             std::uint32_t facet_id,
                                                             std::string_view facet_value) {
    Statement stmt(db, sql::kSelectValueNodeSql);
    stmt.bindUint64(1, table_id).bindInt64(2, facet_id).bindText(3, facet_value);
    if (!stmt.step()) {
        return std::nullopt;
    }
    try {
        return valueNodeFromRow(stmt);
    } catch (const Failure& failure) {
        // An incomplete row (no value text, a zero-length children blob) is no usable node.
        if (failure.code() == Error::MissingRow) {
            return std::nullopt;
        }
        throw;
    }
}

// Returns the ids of the children, not their nodes. `nullopt` covers a missing node as well as one
// stored without children.
std::optional<roaring::Bitmap> loadFacetChildren(const Database& db, std::uint64_t table_id,
                                                 std::uint32_t value_id) {
    Statement stmt(db, sql::kSelectValueChildrenSql);
    stmt.bindUint64(1, table_id).bindInt64(2, value_id);
    if (!stmt.step()) {
        return std::nullopt;
    }
    const std::string_view blob = stmt.columnBlob(0);
    if (blob.empty()) {
        return std::nullopt;
    }
    return roaring::Bitmap::deserializePortable(blob);
}

// For ids that are expected to exist: a missing or incomplete node raises MissingRow, where the
// look-up by value text returns `nullopt`.
interfaces::FacetValueNode loadFacetValueNodeById(const Database& db, std::uint64_t table_id,
                                                  std::uint32_t value_id) {
    Statement stmt(db, sql::kSelectValueNodeByIdSql);
    stmt.bindUint64(1, table_id).bindInt64(2, value_id);
    stmt.stepRow();
    return valueNodeFromRow(stmt);
}

// Adds to `out` without clearing it, which lets `getPostings` collect several values in one
// vector.
void appendPostingsForValue(const Database& db, std::uint64_t table_id, std::uint32_t facet_id,
                            std::string_view facet_value,
                            std::vector<interfaces::FacetPosting>& out) {
    Statement stmt(db, sql::kSelectValuePostingsSql);
    stmt.bindUint64(1, table_id).bindInt64(2, facet_id).bindText(3, facet_value);
    while (stmt.step()) {
        const std::uint32_t chunk_id = columnU32(stmt, 0);
        // The chunk number travels with the bitmap because the members are low parts;
        // `uniteShiftedChunk` needs both to recover document ids.
        out.push_back({columnBitmap(stmt, 1), chunk_id});
    }
}

interfaces::FacetTableConfig Repository::getTableConfig(std::string_view table_name) {
    return loadFacetTableRuntime(*db_, table_name);
}

// Turns MissingRow, and only that, into `nullopt`. A failed read must not look like an undefined
// facet, or a caller might act on a facet that does exist.
std::optional<std::uint32_t> Repository::getFacetId(std::uint64_t table_id,
                                                    std::string_view facet_name) {
    try {
        return loadFacetId(*db_, table_id, facet_name);
    } catch (const Failure& failure) {
        if (failure.code() == Error::MissingRow) {
            return std::nullopt;
        }
        throw;
    }
}

std::vector<std::string> Repository::listFacetValues(std::uint64_t table_id,
                                                     std::uint32_t facet_id) {
    return loadFacetValues(*db_, table_id, facet_id);
}

std::optional<interfaces::FacetValueNode>
Repository::getFacetValueNode(std::uint64_t table_id, std::uint32_t facet_id,
                              std::string_view facet_value) {
    return loadFacetValueNode(*db_, table_id, facet_id, facet_value);
}

std::vector<interfaces::FacetValueNode> Repository::getFacetChildren(std::uint64_t table_id,
                                                                     std::uint32_t value_id) {
    std::vector<interfaces::FacetValueNode> nodes;
    // No node and a node without children both give an empty list.
    const std::optional<roaring::Bitmap> children = loadFacetChildren(*db_, table_id, value_id);
    if (!children) {
        return nodes;
    }
    // Children are looked up by id alone: a child may belong to another facet of the table.
    for (const std::uint32_t child : children->toArray()) {
        // Runs one query per child, in ascending id order. A child id without a node raises
        // MissingRow and fails the whole call, so no shortened list is returned.
        nodes.push_back(loadFacetValueNodeById(*db_, table_id, child));
    }
    return nodes;
}

// Postings follow the order of `values`. A value without postings adds nothing, and one listed
// twice has its postings returned twice.
std::vector<interfaces::FacetPosting>
Repository::getPostings(std::uint64_t table_id, std::uint32_t facet_id,
                        const std::vector<std::string>& values) {
    std::vector<interfaces::FacetPosting> postings;
    for (const std::string& value : values) {
        appendPostingsForValue(*db_, table_id, facet_id, value, postings);
    }
    return postings;
}

// Counts the facet's values in one pass over its posting rows, holding the running state of a
// single value at a time. A null filter counts every document; an empty filter matches none and so
// gives no values. An undefined facet gives an empty result, but an unknown table raises
// MissingRow.
std::vector<interfaces::FacetCount> countFacetValuesSingleScan(const Database& db,
                                                               std::string_view table_name,
                                                               std::string_view facet_name,
                                                               const roaring::Bitmap* filter) {
    const interfaces::FacetTableConfig config = loadFacetTableRuntime(db, table_name);
    std::uint32_t facet_id = 0;
    try {
        facet_id = loadFacetId(db, config.table_id, facet_name);
    } catch (const Failure& failure) {
        if (failure.code() == Error::MissingRow) {
            return {};
        }
        throw;
    }
    const std::uint8_t chunk_bits =
        filter != nullptr ? loadChunkBitsForTableId(db, config.table_id) : config.chunk_bits;

    Statement stmt(db, sql::kSelectFacetPostingsSql);
    stmt.bindUint64(1, config.table_id).bindInt64(2, facet_id);

    std::vector<FacetValueCount> counts;
    std::optional<std::string> current;
    std::uint64_t count = 0;
    std::optional<roaring::Bitmap> union_bitmap;
    while (stmt.step()) {
        if (stmt.columnIsNull(0)) {
            raise(Error::MissingRow);
        }
        const std::string_view value = stmt.columnTextView(0);
        const std::uint32_t chunk_id = columnU32(stmt, 1);
        const roaring::Bitmap chunk = columnBitmap(stmt, 2);
        // A change of text ends the previous value, so the query must deliver the rows of one
        // value next to each other; otherwise it would appear twice with partial counts. On the
        // first row the flush has nothing to close.
        if (!current || *current != value) {
            flushFacetCount(counts, current, count, union_bitmap, filter);
            // Copied because the view belongs to a row that the next step replaces.
            current = std::string(value);
        }
        if (filter != nullptr) {
            if (!union_bitmap) {
                union_bitmap.emplace();
            }
            // The filter holds document ids while the chunk holds low parts, so the chunk is
            // shifted into place before the two are compared.
            uniteShiftedChunk(*union_bitmap, chunk, chunk_id, chunk_bits);
        } else {
            // Summing the chunks is exact only while each member is below 2^chunk_bits, so that no
            // document is reached from two chunks. `upsertPostingBitmap` and the merge keep to
            // that.
            count += shiftedChunkCardinality(chunk, chunk_id, chunk_bits);
        }
    }
    // The last value has no following row to close it. When the facet had no rows this call does
    // nothing.
    flushFacetCount(counts, current, count, union_bitmap, filter);

    std::vector<interfaces::FacetCount> result;
    result.reserve(counts.size());
    for (FacetValueCount& entry : counts) {
        // Drops values whose chunks hold no countable document, so unfiltered results leave out
        // zeros just as filtered ones do.
        if (entry.doc_count != 0) {
            result.push_back(
                {std::string(facet_name), std::move(entry.facet_value), entry.doc_count, facet_id});
        }
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Setup sequences and assignment sync

void setupFacetTable(const Database& db, std::uint64_t table_id, std::string_view schema_name,
                     std::string_view table_name, std::uint8_t chunk_bits,
                     std::span<const FacetDefinitionSpec> facets) {
    // The table row goes in before the definitions that carry its id. No transaction is opened
    // here, so a failure partway keeps the earlier writes unless the caller has one to roll back.
    upsertFacetTable(db, table_id, schema_name, table_name, chunk_bits);
    for (const FacetDefinitionSpec& facet : facets) {
        upsertFacetDefinition(db, table_id, facet.facet_id, facet.facet_name);
    }
}

// Returns the existing id when the name is known and otherwise defines the facet with the next
// number: the first facet of a table gets 1, and ids 1 and 4 are followed by 5, leaving the gap
// unused.
std::uint32_t ensureFacetDefinitionId(const Database& db, std::uint64_t table_id,
                                      std::string_view facet_name) {
    try {
        return loadFacetId(db, table_id, facet_name);
    } catch (const Failure& failure) {
        // Only MissingRow means undefined. Going on after another error could give a second id to
        // a facet that exists.
        if (failure.code() != Error::MissingRow) {
            throw;
        }
    }
    static constexpr const char* kSql =
        R"(SELECT COALESCE(MAX(facet_id), 0) + 1 FROM facet_definitions WHERE table_id = ?1)";
    std::uint32_t next_id = 0;
    {
        Statement stmt(db, kSql);
        stmt.bindUint64(1, table_id);
        stmt.stepRow();
        // The narrowing check also ends the numbering: after id 4294967295 the next one raises
        // ValueOutOfRange and nothing is defined.
        next_id = columnU32(stmt, 0);
    }
    upsertFacetDefinition(db, table_id, next_id, facet_name);
    return next_id;
}

// Queues additions only, one row per assignment, and does not merge, so many documents can be
// queued before a single merge. An id of 2^32 or more is refused by `queueFacetDelta`.
void queueFacetAssignments(const Database& db, std::uint64_t table_id, std::uint64_t doc_id,
                           std::span<const FacetAssignment> assignments) {
    for (const FacetAssignment& assignment : assignments) {
        queueFacetDelta(db, table_id, assignment.facet_id, assignment.facet_value, doc_id, 1);
    }
}

// Adds the given values and merges at once. A value the document had before and that is missing
// from `assignments` stays in the postings until a negative delta is queued for it. The merge
// takes in everything queued for the table, not just this document's rows.
void syncFacetAssignments(const Database& db, std::uint64_t table_id, std::uint64_t doc_id,
                          std::span<const FacetAssignment> assignments) {
    // Only the check matters: an unregistered table fails before anything is queued.
    (void)loadFacetTableConfigById(db, table_id);
    // Queued outside the merge's own transaction: without one from the caller, these rows stay
    // queued if the merge fails, and the next merge picks them up.
    queueFacetAssignments(db, table_id, doc_id, assignments);
    (void)mergeDeltasSafe(db, table_id);
}

} // namespace facet_sqlite
