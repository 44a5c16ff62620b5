/*
 * Answers read requests about stored ontologies by building one JSON text per request. Each
 * handler hands its body builder to reply(), which takes a read connection, runs the builder on
 * the raw query string and wraps the finished text as a 200 reply. A builder reads its parameters,
 * then opens a JSON object that the ontology views and the array writers here fill in step by
 * step. Because the text is complete before a reply is made, a failure halfway raises and none of
 * the text is sent.
 */
#include "backend/routes/routes_ontology.hpp"

#include "backend/routes/http_app_helpers.hpp"
#include "backend/server/http_app_reply.hpp"
#include "base/errors.hpp"
#include "base/json_writer.hpp"
#include "bundles/collections_io.hpp"
#include "ontology/ontology_sqlite_views.hpp"
#include "store/collections_sqlite.hpp"

#include <vector>

namespace http_app {
namespace {

using facet_sqlite::Database;
using json_writer::Writer;

// Writes the rows in the order the load returned them; no rows give an empty array. Only the value
// is written, so the caller must have written its key first.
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
        // The stored text goes in as nested JSON instead of a quoted string, so a client need not
        // parse metadata a second time.
        writeRawJsonObject(w, row.metadata_json);
        w.endObject();
    }
    w.endArray();
}

// Values are not nested under their dimension: each repeats the namespace and dimension texts, and
// a client joins the two lists on that pair.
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
        // A missing parent has to stay distinct from 0, because 0 is a usable value id: the editor
        // accepts ids from 0 up.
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

} // namespace

// ---------------------------------------------------------------------------------------------
// Shared helpers

std::optional<std::string> loadDefaultOntologyId(const Database& db,
                                                 std::string_view workspace_id) {
    return collections_sqlite::defaultOntology(db, workspace_id);
}

// With ontology_id "a" and workspace "b" the answer is "a" and b's default is not read, so a
// workspace without a default fails only when no id is given. The result is a string of its own
// and does not depend on the query text it came from.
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
    // The expression is not a plain local name, so without the move the string would be copied.
    return std::move(*found);
}

// ---------------------------------------------------------------------------------------------
// List

std::string ontologyListBody(const Database& db, std::string_view query) {
    // The workspace is optional for the list. Without one, default_ontology_id is null and no
    // default is looked up.
    const std::optional<std::string> workspace = optionalQueryWorkspace(query);
    std::string body;
    Writer w(body);
    w.beginObject();
    w.key("workspace_id");
    w.optionalString(view(workspace));
    w.key("default_ontology_id");
    if (workspace) {
        // The loaded optional is a temporary that lives until this statement ends, long enough for
        // the view into it to be written. Keeping the view in a variable would leave it dangling.
        w.optionalString(view(loadDefaultOntologyId(db, *workspace)));
    } else {
        w.null();
    }
    w.key("ontologies");
    w.beginArray();
    // The array is opened and closed here, and the view function adds the elements between.
    ontology_sqlite::writeOntologyList(w, db, view(workspace), kHttpScope);
    w.endArray();
    w.endObject();
    return body;
}

// ---------------------------------------------------------------------------------------------
// Inspect

std::string ontologyInspectBody(const Database& db, std::string_view query) {
    const std::optional<std::string> workspace = optionalQueryWorkspace(query);
    const std::optional<std::string> given = queryValue(query, "ontology_id");
    // The id passes through normalizeOptionalQueryValue first, unlike in the taxonomy and type
    // replies; when that leaves no id, the workspace's default is used.
    const std::string ontology_id =
        resolveOntologyIdForRequest(db, normalizeOptionalQueryValue(view(given)), view(workspace));
    // This runs before any of the reply is built. A given id needs it most, since
    // resolveOntologyIdForRequest returns such an id without looking it up.
    ontology_sqlite::verifyOntologyWorkspaceAccess(db, ontology_id, view(workspace));

    std::string body;
    Writer w(body);
    w.beginObject();
    w.key("ontology_id");
    w.string(ontology_id);
    // NotFound when the ontology was removed since the access test saw it.
    ontology_sqlite::writeOntologyFields(w, db, ontology_id, kHttpScope);
    w.key("namespaces");
    w.beginArray();
    ontology_sqlite::writeOntologyNamespaces(w, db, ontology_id, kHttpScope);
    w.endArray();
    writeTaxonomy(w, db, ontology_id);
    w.key("entity_types");
    w.beginArray();
    ontology_sqlite::writeOntologyEntityTypes(w, db, ontology_id, kHttpScope);
    w.endArray();
    w.key("edge_types");
    w.beginArray();
    ontology_sqlite::writeOntologyEdgeTypes(w, db, ontology_id, kHttpScope);
    w.endArray();
    // The integrity result is reported, not enforced: an ontology with gaps still gets a 200
    // reply. Counts of 0 and 2, for example, give "ok" false beside the two numbers.
    const ontology_sqlite::OntologyIntegrity integrity =
        ontology_sqlite::ontologyIntegrity(db, ontology_id);
    w.key("integrity");
    w.beginObject();
    w.key("ok");
    w.boolean(integrity.missing_namespace_dimensions == 0 &&
              integrity.missing_dimension_values == 0);
    w.key("missing_namespace_dimensions");
    w.integer(integrity.missing_namespace_dimensions);
    w.key("missing_dimension_values");
    w.integer(integrity.missing_dimension_values);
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
    // Tests the id before the taxonomy is loaded, with the workspace passed on as absent when the
    // query names none.
    ontology_sqlite::verifyOntologyWorkspaceAccess(db, ontology_id, view(workspace));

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
    // All three parameters are required and there is no fallback to a workspace's default, so a
    // missing one raises before any statement runs.
    const std::string ontology_id = requiredQueryValue(query, "ontology_id");
    const std::string kind = requiredQueryValue(query, "kind");
    const std::string type = requiredQueryValue(query, "type");

    std::string body;
    Writer w(body);
    w.beginObject();
    w.key("ontology_id");
    w.string(ontology_id);
    // The comparison is exact, so "Entity" is refused like any unknown kind. The view function
    // writes its members straight into the object opened above.
    if (kind == "entity") {
        ontology_sqlite::writeOntologyEntityType(w, db, ontology_id, type, kHttpScope);
    } else if (kind == "edge") {
        ontology_sqlite::writeOntologyEdgeType(w, db, ontology_id, type, kHttpScope);
    } else {
        // The half-written body is simply dropped when this raises.
        raise(Error::BadRequest, "kind is neither entity nor edge");
    }
    w.key("triples");
    w.beginArray();
    // The kind is not passed on, so an entity type and an edge type of the same name are shown
    // with the same triples.
    ontology_sqlite::writeOntologyTypeTriples(w, db, ontology_id, type, kHttpScope);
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
    w.beginArray();
    ontology_sqlite::writeOntologyGraphNodes(w, db, ontology_id, kHttpScope);
    w.endArray();
    w.key("edges");
    w.beginArray();
    ontology_sqlite::writeOntologyGraphEdges(w, db, ontology_id, kHttpScope);
    w.endArray();
    // Seed nodes and seed edges get lists of their own, so a client can tell them from the nodes
    // and edges above.
    w.key("seed_nodes");
    w.beginArray();
    ontology_sqlite::writeOntologySeedNodes(w, db, ontology_id, kHttpScope);
    w.endArray();
    w.key("seed_edges");
    w.beginArray();
    ontology_sqlite::writeOntologySeedEdges(w, db, ontology_id, kHttpScope);
    w.endArray();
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
    // The database belongs to the lease, so the lease must stay in scope until the builder has
    // returned. The reply holds finished text and needs no connection afterwards.
    const Database& db = read.db();
    return jsonResponse(200, body(db, request.query));
}

} // namespace

// The handlers differ only in the builder they pass. A new read route needs a builder of the same
// signature to use reply().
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
