/*
 * Builds a user's context pack in memory and writes the two memory tables. packContextScoped loads
 * all the user's projections and a fresh type index, keeps the rows that pass the type, scope and
 * text tests, sorts light entries pointing at those rows, and copies out the first ones up to the
 * limit. The scope test parses each row's JSON columns and walks the values recursively. Filtering
 * and ordering happen here rather than in SQL, so the work grows with the user's total number of
 * projections, not with the limit.
 */
#include "search/pragma_sqlite.hpp"

#include "base/ascii.hpp"
#include "base/errors.hpp"
#include "base/growth_watch.hpp"

#include <algorithm>
#include <charconv>
#include <string>

namespace pragma_sqlite {
namespace {

using pragma_projection_types::ProjectionTypeIndex;

// Cut from the front of a scope to get the second form that is compared: "player:42" also matches
// plain "42".
constexpr std::string_view kPlayerPrefix = "player:";
// Takes the place of a missing rank hint while sorting, so such a row follows every row of its
// priority whose hint is above this value. It is used only for comparing; the packed row still
// reports the hint as absent.
constexpr double kAbsentRankHint = -1000000000.0;

// Pack priorities of the type names that predate `projection_types`.
std::optional<std::int32_t> legacyPriority(std::string_view type) {
    // These numbers share one scale with pack_priority, where the smaller number sorts first.
    if (ascii::equalsIgnoringCase(type, "canonical")) {
        return 1;
    }
    if (ascii::equalsIgnoringCase(type, "proposition")) {
        return 2;
    }
    if (ascii::equalsIgnoringCase(type, "raw")) {
        return 3;
    }
    return std::nullopt;
}

// The decimal text of a JSON integer that fits 64 signed bits, or nullopt for fractions,
// exponents and integers out of range.
std::optional<std::string> integerText(std::string_view lexeme) {
    const auto value = json_reader::integerOf(lexeme);
    // The text is rebuilt from the parsed number, so it is compared in plain decimal form: the
    // number 7 gives "7" and does not equal a scope value of "007".
    return value ? std::optional<std::string>(std::to_string(*value)) : std::nullopt;
}

// Reads a text column that may not be NULL. One NULL raises out of loadProjections and so fails
// the whole pack, not just the row that holds it.
std::string requiredText(const facet_sqlite::Statement& stmt, int index) {
    if (stmt.columnIsNull(index)) {
        raise(Error::MissingRow);
    }
    return stmt.columnText(index);
}

// A sortable handle on a loaded row. It does not own the row: the vector behind the pointer must
// neither grow nor go away while entries are in use. The priority is worked out once, before
// sorting, so that comparisons need no index look-up.
struct PackEntry {
    const ProjectionRow* row;
    std::int32_t priority;
};

// The priority decides alone when it differs: priority 1 with hint 0.1 comes before priority 2
// with hint 0.9. Within one priority the larger hint wins, and the id settles equal hints so that
// the order does not depend on how the rows were read.
bool packBefore(const PackEntry& a, const PackEntry& b) {
    if (a.priority != b.priority) {
        return a.priority < b.priority;
    }
    const double rank_a = a.row->rank_hint.value_or(kAbsentRankHint);
    const double rank_b = b.row->rank_hint.value_or(kAbsentRankHint);
    if (rank_a != rank_b) {
        return rank_a > rank_b;
    }
    // std::string orders as unsigned bytes, a proper prefix first.
    return a.row->id < b.row->id;
}

} // namespace

std::vector<ProjectionRow> loadProjections(const facet_sqlite::Database& db,
                                           std::string_view user_id) {
    facet_sqlite::Statement stmt(db, sql::kLoadProjectionsSql);
    stmt.bindText(1, user_id);
    std::vector<ProjectionRow> rows;
    while (stmt.step()) {
        ProjectionRow row;
        row.id = requiredText(stmt, 0);
        row.item_id = requiredText(stmt, 1);
        row.projection_type = requiredText(stmt, 2);
        row.content = requiredText(stmt, 3);
        // NULL is kept apart from 0 here, because packBefore ranks a missing hint far below a hint
        // of 0.
        row.rank_hint = stmt.columnOptionalDouble(4);
        row.confidence = stmt.columnDouble(5);
        row.metadata_json = requiredText(stmt, 6);
        row.facets_json = requiredText(stmt, 7);
        rows.push_back(std::move(row));
    }
    return rows;
}

// Either source is enough, so the legacy names stay packable even when projection_types has no
// rows.
bool isPackable(const ProjectionTypeIndex& index, const ProjectionRow& row) {
    return index.findExact(row.projection_type) != nullptr ||
           legacyPriority(row.projection_type).has_value();
}

// Searches depth first and stops at the first match. With scope "player:42" and scope_value "42",
// {"a":[1,42]} matches through the number, {"a":{"b":"player:42"}} through the string, while
// {"42":true} does not match, since only member values are visited.
bool jsonValueMatchesScope(const json_reader::Value& value, std::string_view scope,
                           std::string_view scope_value) {
    switch (value.kind) {
    case json_reader::Kind::string:
        return value.text == scope || value.text == scope_value;
    case json_reader::Kind::number: {
        const std::optional<std::string> text = integerText(value.text);
        return text && *text == scope_value;
    }
    case json_reader::Kind::array:
        return std::any_of(value.items.begin(), value.items.end(), [&](const auto& item) {
            return jsonValueMatchesScope(item, scope, scope_value);
        });
    case json_reader::Kind::object:
        return std::any_of(value.members.begin(), value.members.end(), [&](const auto& member) {
            return jsonValueMatchesScope(member.second, scope, scope_value);
        });
    case json_reader::Kind::null_value:
    case json_reader::Kind::boolean:
        return false;
    }
    return false;
}

bool jsonMatchesScope(std::string_view json_text, std::string_view scope,
                      std::string_view scope_value) {
    if (json_text.empty()) {
        return false;
    }
    json_reader::Value root;
    try {
        root = json_reader::parse(json_text);
    } catch (const Failure&) {
        // Text that is not JSON cannot mention the scope; it is no error for the pack.
        return false;
    }
    return jsonValueMatchesScope(root, scope, scope_value);
}

bool matchesScope(const ProjectionRow& row, std::optional<std::string_view> scope) {
    if (!scope || scope->empty()) {
        return true;
    }
    // A scope without the prefix is used for both forms, so the two string comparisons then test
    // the same text.
    const std::string_view scope_value =
        scope->starts_with(kPlayerPrefix) ? scope->substr(kPlayerPrefix.size()) : *scope;
    // A match in either column is enough; the facets are parsed only when the metadata did not
    // match.
    return jsonMatchesScope(row.metadata_json, *scope, scope_value) ||
           jsonMatchesScope(row.facets_json, *scope, scope_value);
}

bool matchesText(const ProjectionRow& row, std::string_view query) {
    return ascii::containsIgnoringCase(row.content, query);
}

// An index entry overrides the legacy number: with a "canonical" entry of priority 50, canonical
// rows sort at 50 and not at 1.
std::int32_t packPriorityFor(const ProjectionTypeIndex& index, const ProjectionRow& row) {
    if (const auto* entry = index.findExact(row.projection_type)) {
        return entry->pack_priority;
    }
    // Only packable rows get here, so a legacy name is certain; 100 mirrors the index's default.
    return legacyPriority(row.projection_type).value_or(100);
}

std::vector<PackedContextRow> packContextScoped(const facet_sqlite::Database& db,
                                                std::string_view user_id, std::string_view query,
                                                std::optional<std::string_view> scope,
                                                std::size_t limit_n) {
    // The candidates point into this vector. It is const, so nothing can reallocate it, and it
    // lives until the selected rows have been copied out.
    const std::vector<ProjectionRow> rows = loadProjections(db, user_id);
    const ProjectionTypeIndex index = pragma_projection_types::loadIndex(db);

    std::vector<PackEntry> candidates;
    for (const ProjectionRow& row : rows) {
        if (isPackable(index, row) && matchesScope(row, scope) && matchesText(row, query)) {
            candidates.push_back({&row, packPriorityFor(index, row)});
        }
    }
    std::stable_sort(candidates.begin(), candidates.end(), packBefore);

    // The cut comes after the sort, so the best rows survive it. A limit of 0 or no candidates
    // gives an empty pack.
    const std::size_t count = std::min(limit_n, candidates.size());
    std::vector<PackedContextRow> packed;
    packed.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const ProjectionRow& row = *candidates[i].row;
        // A copy of what the rows gave: a document gathering its records counts it as well.
        growth_watch::gather(row.id.size() + row.item_id.size() + row.projection_type.size() +
                             row.content.size());
        packed.push_back(
            {row.id, row.item_id, row.projection_type, row.content, row.rank_hint, row.confidence});
    }
    return packed;
}

// INSERT OR REPLACE removes a conflicting row and inserts a new one, so a column not named in the
// statement falls back to its default instead of keeping its old value.
void insertMemoryItem(const facet_sqlite::Database& db, std::string_view id,
                      std::string_view user_id, std::optional<std::string_view> source_type,
                      std::optional<std::string_view> source_ref, std::string_view content) {
    static constexpr const char* kSql =
        R"(INSERT OR REPLACE INTO memory_items(id, user_id, source_type, source_ref, content) VALUES (?1, ?2, ?3, ?4, ?5))";
    facet_sqlite::Statement stmt(db, kSql);
    stmt.bindText(1, id)
        .bindText(2, user_id)
        .bindOptionalText(3, source_type)
        .bindOptionalText(4, source_ref)
        .bindText(5, content);
    stmt.stepDone();
}

// The rank hint is a plain double here, so a caller has no separate way to say "no hint", although
// the reading side allows for one.
void insertMemoryProjection(const facet_sqlite::Database& db, std::string_view id,
                            std::string_view item_id, std::string_view user_id,
                            std::string_view projection_type, std::string_view content,
                            double rank_hint, double confidence, std::string_view metadata_json,
                            std::string_view facets_json) {
    static constexpr const char* kSql =
        R"(INSERT OR REPLACE INTO memory_projections(id, item_id, user_id, projection_type, content, rank_hint, confidence, metadata_json, facets_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9))";
    facet_sqlite::Statement stmt(db, kSql);
    stmt.bindText(1, id)
        .bindText(2, item_id)
        .bindText(3, user_id)
        .bindText(4, projection_type)
        .bindText(5, content)
        .bindDouble(6, rank_hint)
        .bindDouble(7, confidence)
        .bindText(8, metadata_json)
        .bindText(9, facets_json);
    stmt.stepDone();
}

} // namespace pragma_sqlite
