#include "backend/routes/routes_ontology.hpp"

#include "backend/routes/http_app_helpers.hpp"
#include "backend/server/http_app_reply.hpp"
#include "base/errors.hpp"
#include "base/json_writer.hpp"
#include "bundles/collections_io.hpp"
#include "store/collections_sqlite.hpp"

#include <vector>

namespace http_app {
namespace {

using facet_sqlite::Database;
using facet_sqlite::Statement;
using json_writer::Writer;

constexpr std::string_view kClassPrefix = "studio:class:";

void writeFlag(Writer& w, const Statement& stmt, int col) {
    w.boolean(stmt.columnInt64(col) != 0);
}

void writeDimensions(Writer& w, const std::vector<collections_io::OntologyDimensionRow>& rows) {
    w.beginArray();
    for (const auto& row : rows) {
        w.beginObject();
        w.key("namespace");
        w.string(row.namespace_);
        w.key("dimension");
        w.string(row.dimension);
        w.key("value_type");
        w.string(row.value_type);
        w.key("is_multi");
        w.boolean(row.is_multi);
        w.key("hierarchy_kind");
        w.string(row.hierarchy_kind);
        w.key("metadata");
        writeRawJsonObject(w, row.metadata_json);
        w.endObject();
    }
    w.endArray();
}

void writeValues(Writer& w, const std::vector<collections_io::OntologyValueRow>& rows) {
    w.beginArray();
    for (const auto& row : rows) {
        w.beginObject();
        w.key("namespace");
        w.string(row.namespace_);
        w.key("dimension");
        w.string(row.dimension);
        w.key("value_id");
        w.integer(row.value_id);
        w.key("value");
        w.string(row.value);
        w.key("parent_value_id");
        w.optionalInteger(row.parent_value_id);
        w.key("label");
        w.optionalString(view(row.label));
        w.key("metadata");
        writeRawJsonObject(w, row.metadata_json);
        w.endObject();
    }
    w.endArray();
}

// Both loads finish before anything of them is written.
void writeTaxonomy(Writer& w, const Database& db, std::string_view ontology_id) {
    const auto dimensions = collections_io::selectDimensionsForOntology(db, ontology_id);
    const auto values = collections_io::selectValuesForOntology(db, ontology_id);
    w.key("dimensions");
    writeDimensions(w, dimensions);
    w.key("values");
    writeValues(w, values);
}

// Runs `sql_text` with ?1 bound to the ontology id and calls `row` for each row, inside an array.
template <typename Fn>
void writeOntologyRows(Writer& w, const Database& db, std::string_view sql_text,
                       std::string_view ontology_id, Fn&& row) {
    Statement stmt(db, sql_text);
    stmt.bindText(1, ontology_id);
    w.beginArray();
    while (stmt.step()) {
        w.beginObject();
        row(stmt);
        w.endObject();
    }
    w.endArray();
}

// "entity_type:" or "edge_type:" and the name, the ids of the graph view.
void writePrefixedId(Writer& w, std::string_view prefix, const Statement& stmt, int col) {
    std::string id(prefix);
    id += stmt.columnTextView(col);
    w.string(id);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Shared helpers

std::optional<std::string> loadDefaultOntologyId(const Database& db,
                                                 std::string_view workspace_id) {
    return collections_sqlite::defaultOntology(db, workspace_id);
}

std::string resolveOntologyIdForRequest(const Database& db,
                                        std::optional<std::string_view> ontology_id,
                                        std::optional<std::string_view> workspace_id) {
    if (ontology_id) {
        return std::string(*ontology_id);
    }
    if (!workspace_id) {
        raise(Error::BadRequest, "neither ontology_id nor workspace_id");
    }
    std::optional<std::string> found = loadDefaultOntologyId(db, *workspace_id);
    if (!found) {
        raise(Error::NotFound, "the workspace has no default ontology");
    }
    return std::move(*found);
}

void verifyOntologyWorkspaceAccess(const Database& db, std::string_view ontology_id,
                                   std::optional<std::string_view> workspace_id) {
    Statement stmt(db, sql::kOntologyWorkspaceSql);
    stmt.bindText(1, ontology_id);
    if (!stmt.step()) {
        raise(Error::NotFound, "no such ontology");
    }
    if (stmt.columnIsNull(0) || !workspace_id) {
        return;
    }
    if (stmt.columnTextView(0) != *workspace_id) {
        raise(Error::Forbidden, "the ontology belongs to another workspace");
    }
}

std::int64_t countOntologyIntegrityIssue(const Database& db, std::string_view ontology_id,
                                         std::string_view sql_text) {
    Statement stmt(db, sql_text);
    stmt.bindText(1, ontology_id);
    if (!stmt.step()) {
        // A count always has its row; none means the statement did not do what it was asked.
        raise(Error::StepFailed, "count statement gave no row");
    }
    return stmt.columnInt64(0);
}

std::string escapeSqlLikePattern(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '%' || c == '_' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

void writeOntologyTypeTriples(Writer& w, const Database& db, std::string_view ontology_id,
                              std::string_view type) {
    const std::string pattern = "%" + escapeSqlLikePattern(type) + "%";
    const std::string class_ref = std::string(kClassPrefix) + std::string(type);
    Statement stmt(db, sql::kTypeTriplesSql);
    stmt.bindText(1, ontology_id).bindText(2, type).bindText(3, pattern).bindText(4, class_ref);
    while (stmt.step()) {
        w.beginObject();
        w.key("triple_index");
        writeColumnInt(w, stmt, 0);
        w.key("subject_kind");
        writeColumnText(w, stmt, 1);
        w.key("subject");
        writeColumnText(w, stmt, 2);
        w.key("predicate");
        writeColumnText(w, stmt, 3);
        w.key("object_kind");
        writeColumnText(w, stmt, 4);
        w.key("object_value");
        writeColumnText(w, stmt, 5);
        w.key("object_datatype");
        w.optionalString(stmt.columnOptionalTextView(6));
        w.key("object_language");
        w.optionalString(stmt.columnOptionalTextView(7));
        w.key("source_line");
        writeColumnText(w, stmt, 8);
        w.key("metadata");
        writeColumnRawJson(w, stmt, 9);
        w.endObject();
    }
}

// ---------------------------------------------------------------------------------------------
// List

std::string ontologyListBody(const Database& db, std::string_view query) {
    const std::optional<std::string> workspace = optionalQueryWorkspace(query);
    std::string body;
    Writer w(body);
    w.beginObject();
    w.key("workspace_id");
    w.optionalString(view(workspace));
    w.key("default_ontology_id");
    if (workspace) {
        w.optionalString(view(loadDefaultOntologyId(db, *workspace)));
    } else {
        w.null();
    }
    w.key("ontologies");
    Statement stmt(db, workspace ? sql::kListWorkspaceOntologiesSql : sql::kListAllOntologiesSql);
    if (workspace) {
        stmt.bindText(1, *workspace);
    }
    w.beginArray();
    while (stmt.step()) {
        w.beginObject();
        w.key("ontology_id");
        writeColumnText(w, stmt, 0);
        w.key("name");
        writeColumnText(w, stmt, 1);
        w.key("version");
        writeColumnText(w, stmt, 2);
        w.key("source_kind");
        writeColumnText(w, stmt, 3);
        w.key("frozen");
        writeFlag(w, stmt, 4);
        w.key("metadata");
        writeColumnRawJson(w, stmt, 5);
        w.endObject();
    }
    w.endArray();
    w.endObject();
    return body;
}

// ---------------------------------------------------------------------------------------------
// Inspect

std::string ontologyInspectBody(const Database& db, std::string_view query) {
    const std::optional<std::string> workspace = optionalQueryWorkspace(query);
    const std::optional<std::string> given = queryValue(query, "ontology_id");
    const std::string ontology_id =
        resolveOntologyIdForRequest(db, normalizeOptionalQueryValue(view(given)), view(workspace));
    verifyOntologyWorkspaceAccess(db, ontology_id, view(workspace));

    std::string body;
    Writer w(body);
    w.beginObject();
    w.key("ontology_id");
    w.string(ontology_id);
    {
        Statement stmt(db, sql::kInspectOntologySql);
        stmt.bindText(1, ontology_id);
        if (!stmt.step()) {
            // Removed since the access test saw it.
            raise(Error::NotFound, "no such ontology");
        }
        w.key("workspace_id");
        w.optionalString(stmt.columnOptionalTextView(0));
        w.key("name");
        writeColumnText(w, stmt, 1);
        w.key("version");
        writeColumnText(w, stmt, 2);
        w.key("source_kind");
        writeColumnText(w, stmt, 3);
        w.key("frozen");
        writeFlag(w, stmt, 4);
        w.key("metadata");
        writeColumnRawJson(w, stmt, 5);
    }
    w.key("namespaces");
    writeOntologyRows(w, db, sql::kInspectNamespacesSql, ontology_id, [&](const Statement& s) {
        w.key("namespace");
        writeColumnText(w, s, 0);
        w.key("label");
        w.optionalString(s.columnOptionalTextView(1));
        w.key("parent_namespace");
        w.optionalString(s.columnOptionalTextView(2));
        w.key("metadata");
        writeColumnRawJson(w, s, 3);
    });
    writeTaxonomy(w, db, ontology_id);
    w.key("entity_types");
    writeOntologyRows(w, db, sql::kEntityTypesSql, ontology_id, [&](const Statement& s) {
        w.key("entity_type");
        writeColumnText(w, s, 0);
        w.key("label");
        w.optionalString(s.columnOptionalTextView(1));
        w.key("metadata");
        writeColumnRawJson(w, s, 2);
    });
    w.key("edge_types");
    writeOntologyRows(w, db, sql::kEdgeTypesSql, ontology_id, [&](const Statement& s) {
        w.key("edge_type");
        writeColumnText(w, s, 0);
        w.key("directed");
        writeFlag(w, s, 1);
        w.key("source_entity_type");
        w.optionalString(s.columnOptionalTextView(2));
        w.key("target_entity_type");
        w.optionalString(s.columnOptionalTextView(3));
        w.key("metadata");
        writeColumnRawJson(w, s, 4);
    });
    const std::int64_t missing_namespaces =
        countOntologyIntegrityIssue(db, ontology_id, sql::kMissingNamespaceDimensionsSql);
    const std::int64_t missing_dimensions =
        countOntologyIntegrityIssue(db, ontology_id, sql::kMissingDimensionValuesSql);
    w.key("integrity");
    w.beginObject();
    w.key("ok");
    w.boolean(missing_namespaces == 0 && missing_dimensions == 0);
    w.key("missing_namespace_dimensions");
    w.integer(missing_namespaces);
    w.key("missing_dimension_values");
    w.integer(missing_dimensions);
    w.endObject();
    w.endObject();
    return body;
}

// ---------------------------------------------------------------------------------------------
// Taxonomy

std::string ontologyTaxonomyBody(const Database& db, std::string_view query) {
    // Taken as decoded: here "null" and the empty text are ids like any other.
    const std::string ontology_id = requiredQueryValue(query, "ontology_id");
    const std::optional<std::string> workspace = optionalQueryWorkspace(query);
    verifyOntologyWorkspaceAccess(db, ontology_id, view(workspace));

    std::string body;
    Writer w(body);
    w.beginObject();
    w.key("ontology_id");
    w.string(ontology_id);
    writeTaxonomy(w, db, ontology_id);
    w.endObject();
    return body;
}

// ---------------------------------------------------------------------------------------------
// Type

std::string ontologyTypeBody(const Database& db, std::string_view query) {
    const std::string ontology_id = requiredQueryValue(query, "ontology_id");
    const std::string kind = requiredQueryValue(query, "kind");
    const std::string type = requiredQueryValue(query, "type");

    std::string body;
    Writer w(body);
    w.beginObject();
    w.key("ontology_id");
    w.string(ontology_id);
    if (kind == "entity") {
        Statement stmt(db, sql::kTypeEntitySql);
        stmt.bindText(1, ontology_id).bindText(2, type);
        if (!stmt.step()) {
            raise(Error::NotFound, "no such entity type");
        }
        w.key("kind");
        w.string("entity");
        w.key("type");
        w.string(type);
        w.key("label");
        w.optionalString(stmt.columnOptionalTextView(0));
        w.key("metadata");
        writeColumnRawJson(w, stmt, 1);
    } else if (kind == "edge") {
        Statement stmt(db, sql::kTypeEdgeSql);
        stmt.bindText(1, ontology_id).bindText(2, type);
        if (!stmt.step()) {
            raise(Error::NotFound, "no such edge type");
        }
        w.key("kind");
        w.string("edge");
        w.key("type");
        w.string(type);
        w.key("label");
        w.string(type);
        w.key("source_type");
        w.optionalString(stmt.columnOptionalTextView(1));
        w.key("target_type");
        w.optionalString(stmt.columnOptionalTextView(2));
        w.key("directed");
        writeFlag(w, stmt, 0);
        w.key("metadata");
        writeColumnRawJson(w, stmt, 3);
    } else {
        raise(Error::BadRequest, "kind is neither entity nor edge");
    }
    w.key("triples");
    w.beginArray();
    writeOntologyTypeTriples(w, db, ontology_id, type);
    w.endArray();
    w.endObject();
    return body;
}

// ---------------------------------------------------------------------------------------------
// Graph

std::string ontologyGraphBody(const Database& db, std::string_view query) {
    // The workspace is validated even when an ontology id makes it unnecessary.
    const std::optional<std::string> workspace = optionalQueryWorkspace(query);
    const std::optional<std::string> given = queryValue(query, "ontology_id");
    // No existence or ownership test: an unknown id draws four empty lists.
    const std::string ontology_id =
        resolveOntologyIdForRequest(db, normalizeOptionalQueryValue(view(given)), view(workspace));

    std::string body;
    Writer w(body);
    w.beginObject();
    w.key("ontology_id");
    w.string(ontology_id);
    w.key("nodes");
    writeOntologyRows(w, db, sql::kEntityTypesSql, ontology_id, [&](const Statement& s) {
        w.key("id");
        writePrefixedId(w, "entity_type:", s, 0);
        w.key("kind");
        w.string("entity_type");
        w.key("type");
        writeColumnText(w, s, 0);
        w.key("label");
        w.optionalString(s.columnOptionalTextView(1));
        w.key("metadata");
        writeColumnRawJson(w, s, 2);
    });
    w.key("edges");
    writeOntologyRows(w, db, sql::kEdgeTypesSql, ontology_id, [&](const Statement& s) {
        w.key("id");
        writePrefixedId(w, "edge_type:", s, 0);
        w.key("kind");
        w.string("edge_type");
        w.key("type");
        writeColumnText(w, s, 0);
        w.key("source_type");
        w.optionalString(s.columnOptionalTextView(2));
        w.key("target_type");
        w.optionalString(s.columnOptionalTextView(3));
        w.key("directed");
        writeFlag(w, s, 1);
        w.key("metadata");
        writeColumnRawJson(w, s, 4);
    });
    w.key("seed_nodes");
    writeOntologyRows(w, db, sql::kSeedEntitiesSql, ontology_id, [&](const Statement& s) {
        w.key("id");
        writeColumnInt(w, s, 0);
        w.key("kind");
        w.string("seed_entity");
        w.key("type");
        writeColumnText(w, s, 1);
        w.key("label");
        writeColumnText(w, s, 2);
        w.key("metadata");
        writeColumnRawJson(w, s, 3);
    });
    w.key("seed_edges");
    writeOntologyRows(w, db, sql::kSeedRelationsSql, ontology_id, [&](const Statement& s) {
        w.key("id");
        writeColumnInt(w, s, 0);
        w.key("kind");
        w.string("seed_relation");
        w.key("type");
        writeColumnText(w, s, 1);
        w.key("source_id");
        writeColumnInt(w, s, 2);
        w.key("target_id");
        writeColumnInt(w, s, 3);
        w.key("metadata");
        writeColumnRawJson(w, s, 4);
    });
    w.endObject();
    return body;
}

// ---------------------------------------------------------------------------------------------
// Handlers

namespace {

// The connection is taken before the query is read and given back on every path by its lease.
Response reply(const AppContext& app, const RouteRequest& request,
               std::string (*body)(const Database&, std::string_view)) {
    const auto read = app.readConnection(request);
    const Database& db = read.db();
    return jsonResponse(200, body(db, request.query));
}

} // namespace

Response handleOntologyList(const AppContext& app, RouteRequest& request) {
    return reply(app, request, ontologyListBody);
}

Response handleOntologyInspect(const AppContext& app, RouteRequest& request) {
    return reply(app, request, ontologyInspectBody);
}

Response handleOntologyTaxonomyGet(const AppContext& app, RouteRequest& request) {
    return reply(app, request, ontologyTaxonomyBody);
}

Response handleOntologyType(const AppContext& app, RouteRequest& request) {
    return reply(app, request, ontologyTypeBody);
}

Response handleOntologyGraph(const AppContext& app, RouteRequest& request) {
    return reply(app, request, ontologyGraphBody);
}

} // namespace http_app
