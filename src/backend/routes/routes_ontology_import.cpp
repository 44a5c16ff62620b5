// The two ontology loaders: N-Triples import and LinkML compile from files on the server's disk.
#include "backend/routes/http_app_helpers.hpp"
#include "backend/routes/routes_ontology_edit.hpp"
#include "backend/server/http_app_reply.hpp"
#include "base/errors.hpp"
#include "base/fd_io.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "bundles/collections_io.hpp"
#include "ontology/linkml_interchange.hpp"
#include "ontology/owl2_import.hpp"
#include "store/collections_sqlite.hpp"

#include <optional>

namespace http_app {
namespace {

using json_reader::ObjectReader;

// An N-Triples line with its line feed must fit in the reader's buffer.
constexpr std::size_t kImportLineBufferBytes = 65536;

// The one rule of both loaders, checked under the writer lock before anything is written: an
// ontology of another workspace is refused (WorkspaceMismatch), a frozen one answers 409, and a
// new, own or shared ontology (no workspace) is writable; a shared one stays shared. Returns
// whether it is a shared one.
bool requireLoadableOntology(const facet_sqlite::Database& db, std::string_view ontology_id,
                             std::string_view workspace_id) {
    const bool shared =
        collections_sqlite::refuseOntologyOfAnotherWorkspace(db, ontology_id, workspace_id);
    if (ontologyIsFrozenIfExists(db, ontology_id)) {
        throw OntologyFrozenRefusal{};
    }
    return shared;
}

// A path with a NUL byte would be cut there by the system call and name another file, which the
// import would then store under the whole text: refused as the caller's bad argument (400) before
// anything else is looked at.
std::optional<Response> refusePathWithNul(const RouteRequest& request, std::string_view path) {
    if (path.find('\0') == std::string_view::npos) {
        return std::nullopt;
    }
    return jsonResponse(
        400, errorBody(400, errorName(Error::InvalidArguments), request.path, request.query));
}

void writeImportSummary(json_writer::Writer& w, const owl2_import::ImportSummary& summary) {
    w.beginObject();
    w.key("ontology_id");
    w.string(summary.ontology_id);
    w.key("triples");
    w.integer(summary.triples);
    w.key("classes");
    w.integer(summary.classes);
    w.key("object_properties");
    w.integer(summary.object_properties);
    w.key("datatype_properties");
    w.integer(summary.datatype_properties);
    w.key("ontology_relations");
    w.integer(summary.ontology_relations);
    w.key("graph_relations");
    w.integer(summary.graph_relations);
    w.endObject();
}

} // namespace

// ---------------------------------------------------------------------------------------------
// N-Triples import

OntologyImportRequest parseOntologyImportRequest(std::string_view body) {
    const json_reader::Value root = json_reader::parse(body);
    ObjectReader reader(root);
    OntologyImportRequest out;
    out.workspace_id = reader.text("workspace_id");
    out.ontology_id = reader.text("ontology_id");
    out.input_path = reader.text("input_path");
    out.name = reader.optionalText("name");
    out.materialize_graph = booleanOr(reader, "materialize_graph", out.materialize_graph);
    out.merge = booleanOr(reader, "merge", out.merge);
    reader.finish();
    return out;
}

std::string validateOntologyImportRequest(const OntologyImportRequest& request) {
    if (request.ontology_id.empty() || request.input_path.empty() || request.workspace_id.empty()) {
        raise(Error::BadRequest);
    }
    return canonicalizeRequiredWorkspaceId(request.workspace_id);
}

Response runOntologyImportRequest(const AppContext& app, const RouteRequest& route,
                                  const OntologyImportRequest& request) {
    const std::string workspace_id = validateOntologyImportRequest(request);
    return runOntologyWrite(app, route, "ontology.import", [&](HeldWriter& writer) {
        const facet_sqlite::Database& db = writer.db();
        requireLoadableOntology(db, request.ontology_id, workspace_id);
        // Never a FIFO or a device: the writer lock is held here, and a FIFO would keep every
        // writer waiting until something wrote into it.
        const fd_io::OpenedFile input =
            fd_io::openForReading(request.input_path, fd_io::InputKind::regular_only);
        // The workspace's default id held by another workspace is refused from reads too, before
        // the import waits for the file's write lock (another process may hold it).
        owl2_import::refuseImportOfAnotherWorkspace(db, workspace_id, request.ontology_id);
        owl2_import::FdSource source(input.fd.get());
        owl2_import::LineReader reader(source, kImportLineBufferBytes);
        const owl2_import::ImportSummary summary =
            owl2_import::importNTriplesReader(db, workspace_id, request.ontology_id, reader,
                                              {.ontology_name = view(request.name),
                                               .materialize_graph = request.materialize_graph,
                                               .merge = request.merge});
        std::string body;
        json_writer::Writer w(body);
        writeImportSummary(w, summary);
        return jsonResponse(200, std::move(body));
    });
}

Response handleOntologyImportPost(const AppContext& app, RouteRequest& request) {
    const OntologyImportRequest parsed = parseOntologyImportRequest(app.readPostBody(request));
    if (auto refused = refusePathWithNul(request, parsed.input_path)) {
        return std::move(*refused);
    }
    return runOntologyImportRequest(app, request, parsed);
}

// ---------------------------------------------------------------------------------------------
// LinkML compile

OntologyCompileLinkmlRequest parseOntologyCompileLinkmlRequest(std::string_view body) {
    const json_reader::Value root = json_reader::parse(body);
    ObjectReader reader(root);
    OntologyCompileLinkmlRequest out;
    out.workspace_id = reader.text("workspace_id");
    out.ontology_id = reader.text("ontology_id");
    out.input_path = reader.text("input_path");
    out.name = reader.optionalText("name");
    out.profile = reader.optionalText("profile");
    out.materialize_graph = booleanOr(reader, "materialize_graph", out.materialize_graph);
    reader.finish();
    return out;
}

std::string validateOntologyCompileLinkmlRequest(const OntologyCompileLinkmlRequest& request) {
    if (request.ontology_id.empty() || request.input_path.empty() || request.workspace_id.empty()) {
        raise(Error::BadRequest);
    }
    std::string workspace_id = canonicalizeRequiredWorkspaceId(request.workspace_id);
    if (request.profile && *request.profile != "syndic") {
        raise(Error::BadRequest, "the only profile is syndic");
    }
    return workspace_id;
}

Response runOntologyCompileLinkmlRequest(const AppContext& app, const RouteRequest& route,
                                         const OntologyCompileLinkmlRequest& request) {
    const std::string workspace_id = validateOntologyCompileLinkmlRequest(request);
    // Compiled before the lock: a large schema never holds up the other writers.
    const linkml_interchange::CompileResult result =
        linkml_interchange::compileLinkmlToBundle({.input_path = request.input_path,
                                                   .workspace_id = workspace_id,
                                                   .ontology_id = request.ontology_id,
                                                   .ontology_name = view(request.name)});
    return runOntologyWrite(app, route, "ontology.compile_linkml", [&](HeldWriter& writer) {
        const facet_sqlite::Database& db = writer.db();
        const bool shared = requireLoadableOntology(db, request.ontology_id, workspace_id);
        // One transaction: a client that hangs up meanwhile interrupts it like any write of the
        // lane, and nothing of it stays.
        linkml_interchange::storeCompiledOntology(
            db, result,
            {.workspace_id = workspace_id,
             .ontology_id = request.ontology_id,
             .shared = shared,
             .seed_syndic = request.profile.has_value()},
            [](const facet_sqlite::Database& target, std::string_view bundle_json) {
                collections_io::importBundleJsonWithOptions(target, bundle_json,
                                                            {.join_open_transaction = true});
            });

        std::string body;
        json_writer::Writer w(body);
        w.beginObject();
        w.key("ontology_id");
        w.string(request.ontology_id);
        w.key("entity_types");
        w.integer(result.entity_type_count);
        w.key("edge_types");
        w.integer(result.edge_type_count);
        w.key("enum_values");
        w.integer(result.enum_value_count);
        w.key("triples");
        w.integer(result.triple_count);
        w.key("imported");
        w.boolean(true);
        w.endObject();
        return jsonResponse(200, std::move(body));
    });
}

Response handleOntologyCompileLinkmlPost(const AppContext& app, RouteRequest& request) {
    const OntologyCompileLinkmlRequest parsed =
        parseOntologyCompileLinkmlRequest(app.readPostBody(request));
    if (auto refused = refusePathWithNul(request, parsed.input_path)) {
        return std::move(*refused);
    }
    return runOntologyCompileLinkmlRequest(app, request, parsed);
}

} // namespace http_app
