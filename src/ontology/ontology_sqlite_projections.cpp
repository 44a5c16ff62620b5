// Projection records and their ranking, and the writes of the taxonomy seeding: JSON string
// escaping for the facets it renders, value-node ids and projection rows.
#include "base/errors.hpp"
#include "ontology/ontology_sqlite.hpp"
#include "search/facet_sqlite_facets.hpp"

#include <algorithm>
#include <limits>

namespace ontology_sqlite {

using facet_sqlite::Database;
using facet_sqlite::Statement;

namespace {

std::string requiredText(const Statement& stmt, int index) {
    if (stmt.columnIsNull(index)) {
        raise(Error::MissingRow, "NULL in a required projection column");
    }
    return stmt.columnText(index);
}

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
    ProjectionRecord record;
    record.id = requiredText(stmt, 0);
    record.agent_id = requiredText(stmt, 1);
    record.scope = stmt.columnOptionalText(2);
    record.proj_type = requiredText(stmt, 3);
    record.content = requiredText(stmt, 4);
    record.weight = static_cast<float>(stmt.columnDouble(5));
    record.source_ref = stmt.columnOptionalText(6);
    record.source_type = stmt.columnOptionalText(7);
    record.status = requiredText(stmt, 8);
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
    static constexpr char kHex[] = "0123456789abcdef";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '\t':
            buf += "\\t";
            break;
        case '\n':
            buf += "\\n";
            break;
        case '\r':
            buf += "\\r";
            break;
        case '"':
            buf += "\\\"";
            break;
        case '\\':
            buf += "\\\\";
            break;
        default:
            // A raw control byte would make the whole document invalid JSON, and a strict
            // reader would then drop every facet of the row.
            if (byte < 0x20) {
                buf += "\\u00";
                buf += kHex[byte >> 4];
                buf += kHex[byte & 0x0F];
            } else {
                buf += c;
            }
        }
    }
}

std::uint32_t ensureFacetValueNodeId(const Database& db, FacetValueNodeCache& cache,
                                     std::uint64_t table_id, std::uint32_t facet_id,
                                     std::string_view facet_value) {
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
    facet_sqlite::upsertFacetValueNode(db, table_id, value_id, facet_id, facet_value, std::nullopt);
    cache.map.emplace(std::move(key), value_id);
    return value_id;
}

} // namespace ontology_sqlite
