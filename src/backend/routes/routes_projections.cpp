#include "backend/routes/routes_projections.hpp"

#include "backend/routes/http_app_helpers.hpp"
#include "backend/server/http_app_reply.hpp"
#include "base/errors.hpp"
#include "base/growth_watch.hpp"
#include "base/json_writer.hpp"
#include "graph/graph_sqlite_views.hpp"
#include "ontology/ontology_sqlite.hpp"
#include "search/pack_toon.hpp"
#include "search/pragma_sqlite.hpp"

#include <cmath>

namespace http_app {
namespace {

using facet_sqlite::Database;
using json_writer::Writer;
using ontology_sqlite::ProjectionRecord;

constexpr std::uint64_t kDefaultLimit = 15;
// Inclusive upper bound. The error text in limitOf spells out the same number, so the two have to
// change together.
constexpr std::uint64_t kMaxLimit = 500;
constexpr std::string_view kTextContentType = "text/plain; charset=utf-8";

// Out-of-range values are refused, not clamped: no limit gives 15, limit=500 passes, and limit=0
// or limit=501 raises BadRequest. The bound also means the callers' cast to std::size_t cannot
// lose digits.
std::uint64_t limitOf(std::string_view query) {
    const std::optional<std::string> given = queryValue(query, "limit");
    if (!given) {
        return kDefaultLimit;
    }
    const auto limit = parseQueryInt<std::uint64_t>(*given);
    if (limit == 0 || limit > kMaxLimit) {
        raise(Error::BadRequest, "limit must lie in 1..500");
    }
    return limit;
}

// A weight beyond the single-precision range narrows to infinity: it ranks as the extreme it is,
// but JSON has no such number, so it is written null (as the SQL endpoint writes a non-finite
// REAL) rather than as text no client reads.
void writeWeight(Writer& w, float weight) {
    if (std::isfinite(weight)) {
        // Widening float to double is exact, so the nearest float to 0.1 goes to the writer as
        // 0.10000000149..., the value really held.
        w.floating(static_cast<double>(weight));
    } else {
        // NaN takes this branch too, as isfinite rejects it along with both infinities.
        w.null();
    }
}

// Writes members only and leaves the braces to the caller, who must have an object open. That is
// what lets the pack listing add its own keys to the same object.
void writeProjectionRow(Writer& w, const ProjectionRecord& record) {
    w.key("id");
    w.string(record.id);
    w.key("proj_type");
    w.string(record.proj_type);
    w.key("content");
    w.string(record.content);
    w.key("weight");
    writeWeight(w, record.weight);
    w.key("source_ref");
    w.optionalString(view(record.source_ref));
    w.key("status");
    w.string(record.status);
}

} // namespace

// An absent query is treated as empty text and echoed that way, while an absent scope stays
// distinct from an empty one down to the library call. The rows are written in the order the
// library returns them.
Response handleQuellfinProjectionsRelevance(const AppContext& app, RouteRequest& request) {
    const auto read = app.readConnection(request);
    const Database& db = read.db();
    const std::string agent_id = requiredQueryValue(request.query, "agent_id");
    const std::string entity_name = requiredQueryValue(request.query, "entity_name");
    const std::string query = queryValue(request.query, "query").value_or("");
    const std::optional<std::string> scope = queryValue(request.query, "scope");
    const std::uint64_t limit = limitOf(request.query);

    // The agent's projections, all read before they are ranked, count as the reply is built from
    // them.
    const growth_watch::Gathering gathering;
    // The gathering above lives until the handler returns, so it spans both this read and the JSON
    // built from it. Moving it into a narrower block would leave the reply out.
    const std::vector<ProjectionRecord> ranked = ontology_sqlite::materializeRelevanceProjections(
        db, agent_id, entity_name, query, view(scope), static_cast<std::size_t>(limit));
    std::string body;
    Writer w(body);
    w.beginObject();
    w.key("agent_id");
    w.string(agent_id);
    w.key("entity_name");
    w.string(entity_name);
    w.key("query");
    w.string(query);
    w.key("scope");
    w.optionalString(view(scope));
    w.key("rows");
    w.beginArray();
    for (const ProjectionRecord& record : ranked) {
        w.beginObject();
        writeProjectionRow(w, record);
        w.endObject();
    }
    w.endArray();
    w.endObject();
    // The writer was built on body, so the move has to come after the last write through it.
    return jsonResponse(200, std::move(body));
}

// Unlike the relevance listing, this one takes an optional workspace and no entity. The reply
// repeats the parameters it used, then the chosen rows in the order received.
Response handleQuellfinPackProjections(const AppContext& app, RouteRequest& request) {
    const auto read = app.readConnection(request);
    const Database& db = read.db();
    const std::string agent_id = requiredQueryValue(request.query, "agent_id");
    const std::string query = queryValue(request.query, "query").value_or("");
    const std::optional<std::string> workspace = optionalQueryWorkspace(request.query);
    const std::optional<std::string> scope = queryValue(request.query, "scope");
    const std::uint64_t limit = limitOf(request.query);

    // The agent's projections, all read before they are chosen, count as the reply is built from
    // them.
    const growth_watch::Gathering gathering;
    // The scope comes before the query here, the reverse of the relevance call.
    const std::vector<ProjectionRecord> listed = ontology_sqlite::materializePackProjections(
        db, agent_id, view(workspace), view(scope), query, static_cast<std::size_t>(limit));
    std::string body;
    Writer w(body);
    w.beginObject();
    w.key("agent_id");
    w.string(agent_id);
    w.key("workspace_id");
    w.optionalString(view(workspace));
    w.key("query");
    w.string(query);
    w.key("scope");
    w.optionalString(view(scope));
    w.key("rows");
    w.beginArray();
    for (const ProjectionRecord& record : listed) {
        w.beginObject();
        writeProjectionRow(w, record);
        // These two kinds are fixed words, the same for each row and not read from the record. The
        // content then appears a second time as the public label.
        w.key("artifact_kind");
        w.string("analysis_plan");
        w.key("legacy_kind");
        w.string("projection_type_a");
        w.key("public_label");
        w.string(record.content);
        w.endObject();
    }
    w.endArray();
    w.endObject();
    return jsonResponse(200, std::move(body));
}

// Finding no result rows is not an error in this handler: the reply is still 200, with an empty
// array, a count of 0 and has_projection false.
Response handleQuellfinProjectionGet(const AppContext& app, RouteRequest& request) {
    const auto read = app.readConnection(request);
    const Database& db = read.db();
    // null and nil are ordinary workspace names here.
    const std::string workspace = requiredQueryWorkspace(request.query);
    const std::string projection_id = requiredQueryValue(request.query, "projection_id");
    const std::optional<std::string> given_collection = queryValue(request.query, "collection_id");
    // The normalised value is a view that may point into given_collection, so that string must
    // stay alive until the last use of collection.
    const std::optional<std::string_view> collection =
        normalizeOptionalQueryValue(view(given_collection));
    const std::optional<std::string> evidence_flag = queryValue(request.query, "include_evidence");
    const std::optional<std::string> deltas_flag = queryValue(request.query, "include_deltas");
    // An absent flag counts as false without being parsed; only a given one reaches
    // parseBoolQuery.
    const bool include_evidence = evidence_flag && parseBoolQuery(*evidence_flag);
    const bool include_deltas = deltas_flag && parseBoolQuery(*deltas_flag);

    std::string body;
    Writer w(body);
    // Called twice, for the outer object and for the nested report, so both carry the same
    // identifiers. It writes keys without braces and needs an open object each time.
    const auto writeHead = [&] {
        w.key("workspace_id");
        w.string(workspace);
        w.key("collection_id");
        w.optionalString(collection);
        w.key("projection_id");
        w.string(projection_id);
        w.key("artifact_kind");
        w.string("answer_snapshot");
        w.key("legacy_kind");
        w.string("projection_type_b");
    };
    w.beginObject();
    writeHead();
    w.key("projection_results");
    w.beginArray();
    // Rows go into the open array as they are found, and only their number comes back. The report
    // needs that number, so it has to be written after the arrays.
    const std::uint64_t results = graph_sqlite::writeProjectionEntities(
        w, db, workspace, projection_id, collection, "ProjectionResult", "projection_id");
    w.endArray();
    w.key("linked_evidence");
    w.beginArray();
    // When evidence is not asked for, the array is still written, empty, with a count of 0. A
    // client can't tell from the reply alone whether it was left out or none was found.
    const std::uint64_t evidence =
        include_evidence
            ? graph_sqlite::writeProjectionEvidence(w, db, workspace, projection_id, collection)
            : 0;
    w.endArray();
    w.key("deltas");
    w.beginArray();
    const std::uint64_t deltas =
        include_deltas ? graph_sqlite::writeProjectionEntities(w, db, workspace, projection_id,
                                                               collection, "DeltaFinding", "metric")
                       : 0;
    w.endArray();
    w.key("report");
    w.beginObject();
    writeHead();
    // Both flags are constants of this reply, not looked up for the projection.
    w.key("frozen");
    w.boolean(true);
    w.key("terminal");
    w.boolean(true);
    w.key("projection_result_count");
    w.integer(results);
    w.key("linked_evidence_count");
    w.integer(evidence);
    w.key("delta_count");
    w.integer(deltas);
    w.key("has_projection");
    // Only the result rows decide this: 0 results with 3 pieces of evidence still gives false.
    w.boolean(results != 0);
    w.endObject();
    w.endObject();
    return jsonResponse(200, std::move(body));
}

// The query is required here, whereas the two projection listings fall back to empty text.
Response handlePack(const AppContext& app, RouteRequest& request) {
    const auto read = app.readConnection(request);
    const Database& db = read.db();
    const std::string user_id = requiredQueryValue(request.query, "user_id");
    const std::string query = requiredQueryValue(request.query, "query");
    const std::optional<std::string> scope = queryValue(request.query, "scope");
    const std::uint64_t limit = limitOf(request.query);

    // The rows and the tree made of them count as the reply is built from them.
    const growth_watch::Gathering gathering;
    const std::vector<pragma_sqlite::PackedContextRow> rows = pragma_sqlite::packContextScoped(
        db, user_id, query, view(scope), static_cast<std::size_t>(limit));
    // Built directly because the body is text: the encoder gets the user, query and scope along
    // with the rows, so they can appear in the same document.
    return Response{std::string(kTextContentType),
                    toon_exports::encodePackContextAlloc(user_id, query, view(scope), rows), 200};
}

} // namespace http_app
