// The result documents of the SQLite plans, written straight from the statement's columns.
#include "base/ascii.hpp"
#include "base/errors.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "graph/graph_pattern.hpp"
#include "graph/graph_pattern_fields.hpp"

#include <sqlite3.h>

#include <limits>
#include <string>
#include <unordered_map>

namespace graph_pattern {
namespace {

// Named in the warning about a stored text that is not JSON.
constexpr std::string_view kStoredJsonSubject = "graph pattern result";
constexpr int kEdgeTargetOffset = 9;
constexpr int kEdgePropertyBase = 14;
constexpr int kNodeMetadataBase = 5;

void writeSqliteTextJson(json_writer::Writer& w, const facet_sqlite::Statement& stmt, int col) {
    if (stmt.columnType(col) == SQLITE_NULL) {
        w.null();
        return;
    }
    w.string(stmt.columnTextView(col));
}

// The bytes of a string json_quote wrote. It escapes only the quotation mark, the backslash and
// the control bytes, these as short forms or "\u00xx".
std::string unquoteSqliteString(std::string_view quoted) {
    std::string bytes;
    for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
        if (quoted[i] != '\\' || i + 2 >= quoted.size()) {
            bytes += quoted[i];
            continue;
        }
        const char escaped = quoted[++i];
        switch (escaped) {
        case 'b':
            bytes += '\b';
            break;
        case 'f':
            bytes += '\f';
            break;
        case 'n':
            bytes += '\n';
            break;
        case 'r':
            bytes += '\r';
            break;
        case 't':
            bytes += '\t';
            break;
        case 'u':
            if (i + 4 < quoted.size()) {
                bytes += static_cast<char>(16 * ascii::hexValue(quoted[i + 3]) +
                                           ascii::hexValue(quoted[i + 4]));
                i += 4;
            }
            break;
        default:
            bytes += escaped;
        }
    }
    return bytes;
}

// A json_quote column: JSON text, except where SQLite's own text is none. json_quote writes a
// REAL with 15 significant digits and an infinity (a number beyond the double range in the stored
// text) as a bare Inf; the largest doubles round to a number beyond the range, which reads as an
// infinity too. A string member with a lone surrogate escape decodes to bytes that are no UTF-8,
// which it copies as they are. Each is written as the writer writes such values everywhere else.
void writeExtractedJson(json_writer::Writer& w, const facet_sqlite::Statement& stmt, int col) {
    if (stmt.columnType(col) == SQLITE_NULL) {
        w.null();
        return;
    }
    const std::string_view text = stmt.columnTextView(col);
    if (text.empty()) {
        w.null();
        return;
    }
    const std::string_view magnitude = text.front() == '-' ? text.substr(1) : text;
    if (magnitude == "Inf" || magnitude == "1.79769313486232e+308") {
        const double infinity = std::numeric_limits<double>::infinity();
        w.floating(text.front() == '-' ? -infinity : infinity);
    } else if (!json_writer::isWellFormedUtf8(text)) {
        w.string(text.front() == '"' ? unquoteSqliteString(text) : std::string(text));
    } else {
        w.raw(text);
    }
}

void writeNodeField(json_writer::Writer& w, const facet_sqlite::Statement& stmt,
                    std::string_view suffix, int offset) {
    if (suffix == "entity_id") {
        w.integer(stmt.columnInt64(offset));
    } else if (suffix == "entity_type") {
        writeSqliteTextJson(w, stmt, offset + 1);
    } else if (suffix == "name") {
        writeSqliteTextJson(w, stmt, offset + 2);
    } else if (suffix == "confidence") {
        w.floating(stmt.columnDouble(offset + 3));
    } else if (suffix == "metadata") {
        writeRawJsonObject(w, stmt, offset + 4);
    } else {
        w.null();
    }
}

// The extra columns of the projected fields, by field: a metadata key's column, and the first of
// a relation property's three. A field given twice reads the columns of its first occurrence.
// Worked out once per query, so that writing a row costs its members and not their square.
struct ExtraColumns {
    std::unordered_map<std::string_view, int> metadata;
    std::unordered_map<std::string_view, int> property;
};

ExtraColumns extraColumns(const Query& query, const EdgePattern* edge, const FieldList& projected,
                          int metadata_base) {
    ExtraColumns columns;
    int metadata = 0;
    int property = 0;
    for (const auto& field : projected) {
        if (fields::isPlanMetadataField(query, field)) {
            columns.metadata.try_emplace(field, metadata_base + metadata);
            ++metadata;
        }
        if (edge != nullptr && fields::relationPropertyKeyOf(field, *edge)) {
            columns.property.try_emplace(field, kEdgePropertyBase + 3 * property);
            ++property;
        }
    }
    return columns;
}

// The first of value_text, value_number and value_integer that is not NULL.
void writeRelationProperty(json_writer::Writer& w, const facet_sqlite::Statement& stmt, int col) {
    if (stmt.columnType(col) != SQLITE_NULL) {
        writeSqliteTextJson(w, stmt, col);
    } else if (stmt.columnType(col + 1) != SQLITE_NULL) {
        w.floating(stmt.columnDouble(col + 1));
    } else if (stmt.columnType(col + 2) != SQLITE_NULL) {
        w.integer(stmt.columnInt64(col + 2));
    } else {
        w.null();
    }
}

void writeRelationField(json_writer::Writer& w, const facet_sqlite::Statement& stmt,
                        const ExtraColumns& columns, const EdgePattern& edge,
                        std::string_view field) {
    const std::string_view suffix = field.substr(edge.relation_variable.size() + 1);
    if (suffix == "relation_id") {
        w.integer(stmt.columnInt64(5));
    } else if (suffix == "relation_type") {
        writeSqliteTextJson(w, stmt, 6);
    } else if (suffix == "confidence") {
        w.floating(stmt.columnDouble(7));
    } else if (suffix == "metadata") {
        writeRawJsonObject(w, stmt, 8);
    } else if (suffix.starts_with("prop.")) {
        if (const auto at = columns.property.find(field); at != columns.property.end()) {
            writeRelationProperty(w, stmt, at->second);
        } else {
            w.null();
        }
    } else {
        // A relation metadata key has no column of its own: it answers null.
        w.null();
    }
}

void writeProjectedValue(json_writer::Writer& w, const facet_sqlite::Statement& stmt,
                         const Query& query, const EdgePattern* edge, std::string_view field,
                         const ExtraColumns& columns) {
    if (const auto at = columns.metadata.find(field); at != columns.metadata.end()) {
        writeExtractedJson(w, stmt, at->second);
        return;
    }
    if (edge != nullptr) {
        if (const auto suffix = fields::suffixOf(field, edge->source.variable)) {
            writeNodeField(w, stmt, *suffix, 0);
        } else if (startsWithVariable(field, edge->relation_variable)) {
            writeRelationField(w, stmt, columns, *edge, field);
        } else if (const auto target = fields::suffixOf(field, edge->target.variable)) {
            writeNodeField(w, stmt, *target, kEdgeTargetOffset);
        } else {
            w.null();
        }
        return;
    }
    std::string_view variable;
    if (const auto* node = std::get_if<NodePattern>(&query.match)) {
        variable = node->variable;
    } else if (query.hops) {
        variable = std::get<EdgePattern>(query.match).target.variable;
    } else {
        w.null();
        return;
    }
    if (const auto suffix = fields::suffixOf(field, variable)) {
        writeNodeField(w, stmt, *suffix, 0);
    } else {
        w.null();
    }
}

} // namespace

void writeRawJsonObject(json_writer::Writer& writer, const facet_sqlite::Statement& stmt,
                        int column) {
    if (stmt.columnType(column) == SQLITE_NULL) {
        writer.raw("{}");
        return;
    }
    json_reader::writeStoredJson(writer, stmt.columnTextView(column), kStoredJsonSubject);
}

void writeNodeObject(json_writer::Writer& w, const facet_sqlite::Statement& stmt, int offset) {
    w.beginObject();
    w.key("entity_id");
    w.integer(stmt.columnInt64(offset));
    w.key("entity_type");
    writeSqliteTextJson(w, stmt, offset + 1);
    w.key("name");
    writeSqliteTextJson(w, stmt, offset + 2);
    w.key("confidence");
    w.floating(stmt.columnDouble(offset + 3));
    w.key("metadata");
    writeRawJsonObject(w, stmt, offset + 4);
    w.endObject();
}

std::string rowsToJson(facet_sqlite::Statement& stmt, const Query& query, const EdgePattern* edge) {
    static const FieldList kNoFields;
    const FieldList* list = fields::projectedFields(query);
    const FieldList& projected = list != nullptr ? *list : kNoFields;
    const int metadata_base =
        edge != nullptr
            ? kEdgePropertyBase + 3 * fields::countProjectedRelationProperties(query, *edge)
            : kNodeMetadataBase;
    const ExtraColumns columns = extraColumns(query, edge, projected, metadata_base);

    std::string out;
    json_writer::Writer w(out);
    w.beginObject();
    w.key("workspace_id");
    w.string(query.workspace_id);
    w.key("backend");
    w.string("sqlite");
    w.key("limit");
    w.integer(query.limit);
    w.key("columns");
    w.beginArray();
    for (const auto& field : projected) {
        w.string(field);
    }
    w.endArray();
    w.key("rows");
    w.beginArray();
    std::uint64_t returned = 0;
    while (stmt.step()) {
        w.beginObject();
        for (const auto& field : projected) {
            w.key(field);
            writeProjectedValue(w, stmt, query, edge, field, columns);
        }
        w.endObject();
        ++returned;
    }
    w.endArray();
    w.key("returned");
    w.integer(returned);
    w.endObject();
    return out;
}

} // namespace graph_pattern
