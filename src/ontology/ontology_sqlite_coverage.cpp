// The coverage report and the agent-fact readers it is built on.
#include "base/errors.hpp"
#include "base/growth_watch.hpp"
#include "base/json_writer.hpp"
#include "graph/graph_sqlite.hpp"
#include "ontology/ontology_sqlite.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>

namespace ontology_sqlite {

using facet_sqlite::Database;
using facet_sqlite::Statement;

namespace {

// A NULL raises MissingRow here, while an empty text passes, so callers that care about emptiness,
// such as `identityOf`, test for it themselves.
std::string requiredText(const Statement& stmt, int index) {
    if (stmt.columnIsNull(index)) {
        raise(Error::MissingRow, "NULL in a required text column");
    }
    return stmt.columnText(index);
}

// Reads column 0 of the current row, so the statement must have just stepped onto one. A negative
// value becomes 0, because casting -1 to an unsigned size would give an enormous count.
std::size_t countColumn(const Statement& stmt) {
    const std::int64_t count = stmt.columnInt64(0);
    return count < 0 ? 0 : static_cast<std::size_t>(count);
}

// Tries the exact forms first and a double last: 42 comes from the integer path,
// 123456789012345678901234 stays as written, and 2.50 goes through the double and comes out as
// 2.5.
std::optional<std::string> renderNumber(const json_reader::Value& value) {
    const std::string& lexeme = value.text;
    const char* first = lexeme.data();
    const char* last = first + lexeme.size();
    if (const auto integer = json_reader::integerOf(lexeme)) {
        return std::to_string(*integer);
    }
    if (json_reader::writtenAsInteger(lexeme)) {
        // Beyond 64 bits a double would keep only some of the digits the writer meant.
        return lexeme;
    }
    // On a range error from_chars leaves `number` untouched, so the value has to come from
    // `asDouble` below; a failure there means the lexeme itself is kept.
    double number = 0;
    const auto [end, ec] = std::from_chars(first, last, number);
    if (ec == std::errc::result_out_of_range) {
        // Either beyond the double range (kept as written) or below it (a zero): the reader
        // tells the two apart.
        try {
            number = json_reader::asDouble(value);
        } catch (const Failure&) {
            return lexeme;
        }
    } else if (ec != std::errc() || end != last) {
        return lexeme;
    }
    std::string out;
    json_writer::appendPositionalFloat(out, number);
    return out;
}

// The facets of a fact as an object; absent for text that does not parse (a repeated key
// included) or holds another kind of value. A malformed row must never fail its reader.
std::optional<json_reader::Value> parseFacetsObject(std::string_view facets_json) {
    try {
        json_reader::Value parsed = json_reader::parse(facets_json);
        if (parsed.kind != json_reader::Kind::object) {
            return std::nullopt;
        }
        return parsed;
    } catch (const Failure&) {
        return std::nullopt;
    }
}

// Unusable facets, a missing key and a null, array or object member all come back as absent, so
// callers cannot tell them apart. An empty string member is different: it comes back present and
// empty.
std::optional<std::string> memberText(const std::optional<json_reader::Value>& facets,
                                      std::string_view key) {
    if (!facets) {
        return std::nullopt;
    }
    const json_reader::Value* member = facets->find(key);
    if (member == nullptr) {
        return std::nullopt;
    }
    // A copy of what a row gave: a report gathering its records counts it as well.
    growth_watch::gather(member->text.size());
    return jsonScalarToOwnedString(*member);
}

// Takes the keys in order and skips empty texts. For {"node_id":"","entity_id":42,"name":"x"} the
// result is "42": the empty node_id is passed over, and the number is rendered as text before name
// is reached.
std::string identityOf(const std::optional<json_reader::Value>& facets, std::string_view content) {
    for (const std::string_view key : {"node_id", "entity_id", "name", "label"}) {
        std::optional<std::string> text = memberText(facets, key);
        if (text && !text->empty()) {
            return std::move(*text);
        }
    }
    growth_watch::gather(content.size());
    return std::string(content);
}

std::vector<GraphEntityRecord> loadLiveEntities(const Database& db, std::string_view workspace_id,
                                                std::span<const std::string> entity_types) {
    std::vector<GraphEntityRecord> entities;
    Statement stmt(db, sql::kLiveEntitiesSql);
    stmt.bindText(1, workspace_id);
    while (stmt.step()) {
        // Checked before the type filter, so a live entity with a NULL type fails the load
        // whatever the filter says. A NULL name or an id out of range fails it only for a row that
        // passes the filter.
        if (stmt.columnIsNull(2)) {
            raise(Error::MissingRow, "graph entity without a type");
        }
        // The view borrows the current row's text and is used before the next step; entities that
        // are filtered out cost no string copies.
        if (!matchesEntityTypes(entity_types, stmt.columnTextView(2))) {
            continue;
        }
        GraphEntityRecord entity;
        entity.entity_id = graph_sqlite::columnU32(stmt, 0);
        entity.name = requiredText(stmt, 1);
        entity.entity_type = requiredText(stmt, 2);
        entities.push_back(std::move(entity));
    }
    return entities;
}

// This statement has no parameter, so it cannot go through `countProjectionsBound`, which binds
// ?1.
std::size_t countUnscopedProjections(const Database& db) {
    Statement stmt(db, sql::kProjectionsUnscopedSql);
    return stmt.step() ? countColumn(stmt) : 0;
}

} // namespace

bool isOntologySchemaId(std::string_view schema_id) {
    return std::find(kOntologySchemaIds.begin(), kOntologySchemaIds.end(), schema_id) !=
           kOntologySchemaIds.end();
}

FacetRecord facetFromRow(const Statement& stmt) {
    FacetRecord record;
    record.id = requiredText(stmt, 0);
    record.schema_id = requiredText(stmt, 1);
    record.content = requiredText(stmt, 2);
    record.facets_json = requiredText(stmt, 3);
    record.workspace_id = requiredText(stmt, 4);
    const std::int64_t doc_id = stmt.columnInt64(5); // NULL reads as 0
    if (doc_id < 0) {
        raise(Error::ValueOutOfRange, "negative doc_id of fact " + record.id);
    }
    record.doc_id = static_cast<std::uint64_t>(doc_id);
    record.source_ref = stmt.columnOptionalText(6);
    return record;
}

std::optional<std::string> jsonScalarToOwnedString(const json_reader::Value& value) {
    switch (value.kind) {
    case json_reader::Kind::boolean:
        return std::string(value.boolean ? "true" : "false");
    case json_reader::Kind::number:
        return renderNumber(value);
    case json_reader::Kind::string:
        return value.text;
    case json_reader::Kind::null_value:
    case json_reader::Kind::array:
    case json_reader::Kind::object:
        break;
    }
    return std::nullopt;
}

// Parses the whole object on every call. Code that needs several members of one fact should parse
// once and use `memberText`, as `coverageReport` does.
std::optional<std::string> extractFacetJsonValue(std::string_view facets_json,
                                                 std::string_view key) {
    return memberText(parseFacetsObject(facets_json), key);
}

std::string extractFacetIdentity(const FacetRecord& facet) {
    return identityOf(parseFacetsObject(facet.facets_json), facet.content);
}

bool matchesEntityTypes(std::span<const std::string> entity_types, std::string_view entity_type) {
    return entity_types.empty() ||
           std::find(entity_types.begin(), entity_types.end(), entity_type) != entity_types.end();
}

std::uint64_t countProjectionsBound(const Database& db, std::string_view sql,
                                    std::string_view value) {
    Statement stmt(db, sql);
    stmt.bindText(1, value);
    return stmt.step() ? countColumn(stmt) : 0;
}

// A name hit with the wrong type does not end the search: if `identity` finds an entity of another
// type, `label` is still tried. The map's pointers are followed, so the entities must outlive it.
std::optional<std::uint32_t> findGraphEntityIdByName(const EntitiesByName& entities_by_name,
                                                     std::string_view identity,
                                                     std::string_view label,
                                                     std::string_view entity_type) {
    for (const std::string_view name : {identity, label}) {
        const auto found = entities_by_name.find(name);
        if (found != entities_by_name.end() && found->second->entity_type == entity_type) {
            return found->second->entity_id;
        }
    }
    return std::nullopt;
}

CoverageReport coverageReport(const Database& db, std::string_view workspace_id,
                              std::span<const std::string> entity_types) {
    CoverageReport report;
    CoverageSummary& summary = report.summary;
    {
        Statement stmt(db, sql::kFacetRowCountSql);
        stmt.bindText(1, workspace_id);
        // COUNT(*) without grouping yields one row even for an empty table, so a missing row is
        // treated as a failure and not as zero.
        if (!stmt.step()) {
            raise(Error::StepFailed, "fact count gave no row");
        }
        summary.facet_rows = countColumn(stmt);
    }

    std::vector<FacetRecord> facts;
    {
        Statement stmt(db, sql::kDeclaredNodesSql);
        stmt.bindText(1, workspace_id);
        while (stmt.step()) {
            facts.push_back(facetFromRow(stmt));
        }
    }

    // The map below holds views of these names and pointers to these elements, so this vector must
    // stay alive and unmodified until the last lookup.
    const std::vector<GraphEntityRecord> entities =
        loadLiveEntities(db, workspace_id, entity_types);
    summary.graph_entities = entities.size();
    EntitiesByName entities_by_name;
    entities_by_name.reserve(entities.size());
    for (const GraphEntityRecord& entity : entities) {
        entities_by_name.insert_or_assign(std::string_view(entity.name), &entity);
    }

    // The three counts cannot overlap. For workspace "ws1" they take the scope "ws1", scopes such
    // as "ws1:a", and NULL scopes; "ws10" sorts before "ws1:" and stays out. Unscoped rows count
    // towards every workspace.
    summary.projection_rows =
        countProjectionsBound(db, sql::kProjectionsInScopeSql, workspace_id) +
        countProjectionsBound(db, sql::kProjectionsInSubScopesSql, workspace_id) +
        countUnscopedProjections(db);

    for (const FacetRecord& fact : facts) {
        if (!isOntologySchemaId(fact.schema_id)) {
            continue;
        }
        // One parse per node serves every member the node needs.
        const std::optional<json_reader::Value> facets = parseFacetsObject(fact.facets_json);
        std::optional<std::string> entity_type = memberText(facets, "entity_type");
        // Under a filter, a node without an entity_type is left out of the totals altogether;
        // without one it is counted, and a gap shows its type as "unknown".
        if (!entity_types.empty() &&
            (!entity_type || !matchesEntityTypes(entity_types, *entity_type))) {
            continue;
        }
        std::string identity = identityOf(facets, fact.content);
        ++summary.total_nodes;
        // Coverage goes by name alone: an entity of a different type still covers the node, as
        // long as it passed the filter when loaded.
        if (entities_by_name.contains(identity)) {
            ++summary.covered_nodes;
            continue;
        }
        std::optional<std::string> label = memberText(facets, "label");
        std::optional<std::string> criticality = memberText(facets, "criticality");
        // This views `entity_type`, and the lookup below views `identity` and `label`, so all
        // three may be moved into the gap only after the lookup.
        const std::string_view match_type =
            entity_type ? std::string_view(*entity_type) : std::string_view("unknown");
        // The identity is known to be missing from the map at this point, so a match can only come
        // through the label, or through the content when there is no label.
        const std::optional<std::uint32_t> entity =
            findGraphEntityIdByName(entities_by_name, identity,
                                    label ? std::string_view(*label) : fact.content, match_type);

        CoverageGap gap;
        // Without a match the confidence stays absent, which keeps "no entity found" distinct from
        // a confidence that has decayed to 0.
        if (entity) {
            gap.decayed_confidence = static_cast<double>(
                graph_sqlite::confidenceDecay(db, *entity, kCoverageHalfLifeDays));
        }
        gap.id = std::move(identity);
        // Only the content copy is counted here, since `memberText` already counted the label when
        // it read it.
        if (!label) {
            growth_watch::gather(fact.content.size());
        }
        gap.label = label ? std::move(*label) : fact.content;
        gap.entity_type = entity_type ? std::move(*entity_type) : std::string("unknown");
        gap.criticality = criticality ? std::move(*criticality) : std::string("normal");
        report.gaps.push_back(std::move(gap));
    }

    // std::string compares through char_traits<char>, which orders bytes as unsigned values.
    std::stable_sort(
        report.gaps.begin(), report.gaps.end(),
        [](const CoverageGap& lhs, const CoverageGap& rhs) { return lhs.id < rhs.id; });

    summary.workspace_id = std::string(workspace_id);
    // With no nodes the division would be 0/0, a NaN, so the ratio stays absent. Three covered
    // nodes out of four give 0.75.
    if (summary.total_nodes != 0) {
        summary.coverage_ratio =
            static_cast<double>(summary.covered_nodes) / static_cast<double>(summary.total_nodes);
    }
    return report;
}

} // namespace ontology_sqlite
