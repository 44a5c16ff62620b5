// Projection records and their ranking, and the writes of the taxonomy seeding: JSON string
// escaping for the facets it renders, value-node ids and projection rows.
#include "base/ascii.hpp"
#include "base/errors.hpp"
#include "base/json_writer.hpp"
#include "ontology/ontology_sqlite.hpp"
#include "search/facet_sqlite_facets.hpp"

#include <algorithm>
#include <limits>

namespace ontology_sqlite {

using facet_sqlite::Database;
using facet_sqlite::Statement;

namespace {

// A NULL cell raises MissingRow, so a damaged row stops the load instead of entering the ranking
// with a made-up value. Only NULL is refused: an empty text passes through.
std::string requiredProjectionText(const Statement& stmt, int index) {
    if (stmt.columnIsNull(index)) {
        raise(Error::MissingRow, "NULL in a required projection column");
    }
    return stmt.columnText(index);
}

// Reads column 0 at 64 bits and checks the range before narrowing; a bare cast would turn
// 4294967296 into 0 and name some other node. Both the lookup of a stored id and the read of the
// next free id go through it.
std::uint32_t valueIdColumn(const Statement& stmt) {
    const std::int64_t value = stmt.columnInt64(0);
    if (value < 0 || value > std::numeric_limits<std::uint32_t>::max()) {
        raise(Error::ValueOutOfRange, "value id " + std::to_string(value));
    }
    return static_cast<std::uint32_t>(value);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Projections

ProjectionRecord projectionFromRow(const Statement& stmt) {
    // Cells are taken by position, so the select list behind loadAgentProjections must keep this
    // order. Scope, source_ref and source_type may be NULL; the other text columns may not.
    ProjectionRecord record;
    record.id = requiredProjectionText(stmt, 0);
    record.agent_id = requiredProjectionText(stmt, 1);
    record.scope = stmt.columnOptionalText(2);
    record.proj_type = requiredProjectionText(stmt, 3);
    record.content = requiredProjectionText(stmt, 4);
    // insertProjection widens the float to double, which is exact, so narrowing here gives back
    // the very weight that was written and ties between weights survive storage.
    record.weight = static_cast<float>(stmt.columnDouble(5));
    record.source_ref = stmt.columnOptionalText(6);
    record.source_type = stmt.columnOptionalText(7);
    record.status = requiredProjectionText(stmt, 8);
    return record;
}

bool projectionRanksBefore(const ProjectionRecord& lhs, const ProjectionRecord& rhs) {
    if (lhs.weight != rhs.weight) {
        return lhs.weight > rhs.weight;
    }
    // char_traits<char> compares bytes as unsigned values, a proper prefix first.
    return lhs.id < rhs.id;
}

void rankProjections(std::vector<ProjectionRecord>& records) {
    std::stable_sort(records.begin(), records.end(), projectionRanksBefore);
}

// No limit reaches the statement: the two materialize functions filter and cut the loaded records
// themselves, so memory use follows the number of rows the agent has, not the size of the answer.
std::vector<ProjectionRecord> loadAgentProjections(const Database& db, std::string_view agent_id) {
    Statement stmt(db, sql::kLoadAgentProjectionsSql);
    stmt.bindText(1, agent_id);
    std::vector<ProjectionRecord> records;
    while (stmt.step()) {
        records.push_back(projectionFromRow(stmt));
    }
    return records;
}

// Lenient on both sides: an absent or empty request filters nothing, and a row without a scope
// fits every request. Otherwise only equality counts, so a request for "ws1" does not take a row
// scoped "ws1:a".
bool matchesPackScope(std::optional<std::string_view> requested,
                      std::optional<std::string_view> row_scope) {
    if (!requested || requested->empty() || !row_scope) {
        return true;
    }
    return *requested == *row_scope;
}

namespace {

// The comparison is exact and case-sensitive, and any status besides these two keeps a record out
// of both materialized lists.
bool isLive(const ProjectionRecord& record) {
    return record.status == "active" || record.status == "blocking";
}

// The result points into the record's own string, so it must not be used once that record has been
// moved from or changed.
std::optional<std::string_view> view(const std::optional<std::string>& text) {
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

} // namespace

// An empty needle matches nothing, which lets scoreProjectionRow pass over a blank entity name and
// go on to the query.
bool matchesText(std::string_view haystack, std::string_view needle) {
    return !needle.empty() && ascii::containsIgnoringCase(haystack, needle);
}

// The entity name is tried first and a query match adds nothing to it. With a weight of 0.5 an
// entity match scores 0.5, a query match alone 0.3, and no match 0.
float scoreProjectionRow(const ProjectionRecord& record, std::string_view entity_name,
                         std::string_view query) {
    if (matchesText(record.content, entity_name)) {
        return record.weight;
    }
    if (matchesText(record.content, query)) {
        // A single-precision product, so that equal scores tie exactly as stored weights do.
        return record.weight * 0.6F;
    }
    return 0.0F;
}

std::vector<ProjectionRecord>
materializeRelevanceProjections(const Database& db, std::string_view agent_id,
                                std::string_view entity_name, std::string_view query,
                                std::optional<std::string_view> scope, std::size_t limit_n) {
    struct ScoredRow {
        ProjectionRecord row;
        float score = 0.0F;
    };
    std::vector<ScoredRow> scored;
    // The loop keeps the returned vector alive until it ends, and the non-const reference allows
    // kept records to be moved out of it instead of copied.
    for (ProjectionRecord& record : loadAgentProjections(db, agent_id)) {
        if (!isLive(record) || !matchesPackScope(scope, view(record.scope))) {
            continue;
        }
        const float score = scoreProjectionRow(record, entity_name, query);
        // Zero means no match, but a matching record whose weight is zero or negative is dropped
        // here too. With both entity name and query empty, nothing gets through.
        if (score > 0.0F) {
            scored.push_back({std::move(record), score});
        }
    }
    // Equal scores can hide different weights: an entity match at weight 0.6 and a query match at
    // weight 1.0 both score 0.6. The heavier record then goes first, and the id settles what is
    // left.
    std::stable_sort(scored.begin(), scored.end(), [](const ScoredRow& a, const ScoredRow& b) {
        if (a.score != b.score) {
            return a.score > b.score;
        }
        if (a.row.weight != b.row.weight) {
            return a.row.weight > b.row.weight;
        }
        return a.row.id < b.row.id;
    });
    std::vector<ProjectionRecord> ranked;
    // Taking the smaller of the two keeps a very large limit_n from reserving memory that the
    // result cannot fill.
    ranked.reserve(std::min(limit_n, scored.size()));
    for (std::size_t i = 0; i < scored.size() && i < limit_n; ++i) {
        ranked.push_back(std::move(scored[i].row));
    }
    return ranked;
}

// A row fits when its scope is the workspace itself or lies below it after a colon: "ws1:a" fits
// "ws1", while "ws10" does not. Rows without a scope fit every workspace, and an absent or empty
// workspace filters nothing.
bool matchesProjectionScope(std::optional<std::string_view> scope,
                            std::optional<std::string_view> workspace_id) {
    if (!scope || !workspace_id || workspace_id->empty() || *scope == *workspace_id) {
        return true;
    }
    // The length test must come first, because it makes the index valid. The colon test rejects
    // scopes that merely share leading characters.
    return scope->size() > workspace_id->size() && (*scope)[workspace_id->size()] == ':' &&
           scope->starts_with(*workspace_id);
}

// Here an empty query keeps every record, the opposite of what matchesText answers for an empty
// needle.
bool matchesProjectionQuery(const ProjectionRecord& record, std::string_view query) {
    return query.empty() || matchesText(record.content, query);
}

// Constraints precede everything else whatever their weight, so a CONSTRAINT at 0.1 stands before
// a FACT at 0.9 and is cut later by the limit.
bool packProjectionBefore(const ProjectionRecord& lhs, const ProjectionRecord& rhs) {
    const bool lhs_constraint = lhs.proj_type == "CONSTRAINT";
    const bool rhs_constraint = rhs.proj_type == "CONSTRAINT";
    if (lhs_constraint != rhs_constraint) {
        return lhs_constraint;
    }
    return projectionRanksBefore(lhs, rhs);
}

// Two scope tests apply to the same column. With workspace "ws1" and scope "ws1:a", a row scoped
// "ws1:a" passes both, a row scoped "ws1" fails the exact one, and a row without a scope passes.
std::vector<ProjectionRecord> materializePackProjections(
    const Database& db, std::string_view agent_id, std::optional<std::string_view> workspace_id,
    std::optional<std::string_view> scope, std::string_view query, std::size_t limit_n) {
    std::vector<ProjectionRecord> kept;
    for (ProjectionRecord& record : loadAgentProjections(db, agent_id)) {
        if (isLive(record) && matchesProjectionScope(view(record.scope), workspace_id) &&
            matchesPackScope(scope, view(record.scope)) && matchesProjectionQuery(record, query)) {
            kept.push_back(std::move(record));
        }
    }
    std::stable_sort(kept.begin(), kept.end(), packProjectionBefore);
    // Without the guard, resize would pad a short list with blank records up to limit_n.
    if (kept.size() > limit_n) {
        kept.resize(limit_n);
    }
    return kept;
}

// Parameters count from 1 while projectionFromRow counts columns from 0: weight is parameter 6
// here and column 5 there. A new field has to be added in both places.
void insertProjection(const Database& db, const ProjectionRecord& record) {
    Statement stmt(db, sql::kInsertProjectionSql);
    stmt.bindText(1, record.id)
        .bindText(2, record.agent_id)
        .bindOptionalText(3, record.scope)
        .bindText(4, record.proj_type)
        .bindText(5, record.content)
        .bindDouble(6, static_cast<double>(record.weight))
        .bindOptionalText(7, record.source_ref)
        .bindOptionalText(8, record.source_type)
        .bindText(9, record.status);
    stmt.stepDone();
}

// ---------------------------------------------------------------------------------------------
// Taxonomy seeding services

void appendJsonEscaped(std::string& buf, std::string_view text) {
    // The narrow short escapes: the stored facets of every seeded node were written with
    // \u0008 and \u000c, and a re-seed must give the same bytes.
    json_writer::appendEscapedContent(buf, text, json_writer::ShortEscapes::TabNewlineReturn);
}

// Looks in the cache, then in the table, and only then creates a node. One cache must serve one
// table only, since neither its keys nor its running next id carry table_id.
std::uint32_t ensureFacetValueNodeId(const Database& db, FacetValueNodeCache& cache,
                                     std::uint64_t table_id, std::uint32_t facet_id,
                                     std::string_view facet_value) {
    // The decimal id holds no NUL, so the first NUL ends it without doubt: facet 1 with value "2x"
    // and facet 12 with value "x" get different keys.
    std::string key = std::to_string(facet_id);
    key += '\0';
    key += facet_value;
    if (const auto found = cache.map.find(key); found != cache.map.end()) {
        return found->second;
    }
    {
        // A failed step raises instead of reading as a miss: a new id written through the
        // unique (table, facet, value) would displace the stored node and orphan its postings
        // and children.
        Statement stmt(db, sql::kValueNodeLookupSql);
        stmt.bindUint64(1, table_id).bindInt64(2, facet_id).bindText(3, facet_value);
        if (stmt.step()) {
            const std::uint32_t value_id = valueIdColumn(stmt);
            cache.map.emplace(std::move(key), value_id);
            return value_id;
        }
    }
    // The table is asked for its next id once per cache; later ids are counted in memory, so
    // nothing else may add nodes to the table while the cache is in use.
    if (!cache.next_value_id) {
        Statement stmt(db, sql::kNextValueIdSql);
        stmt.bindUint64(1, table_id);
        stmt.stepRow();
        cache.next_value_id = valueIdColumn(stmt);
    }
    if (*cache.next_value_id > std::numeric_limits<std::uint32_t>::max()) {
        raise(Error::ValueOutOfRange, "facet value ids of the table are spent");
    }
    const auto value_id = static_cast<std::uint32_t>(*cache.next_value_id);
    // Moved on before the write, so an id whose write failed is never handed out.
    ++*cache.next_value_id;
    // A new node starts without children; appendFacetChildLinks adds them later. The cache entry
    // follows the write, so a failed write leaves no id behind in the map.
    facet_sqlite::upsertFacetValueNode(db, table_id, value_id, facet_id, facet_value, std::nullopt);
    cache.map.emplace(std::move(key), value_id);
    return value_id;
}

} // namespace ontology_sqlite
