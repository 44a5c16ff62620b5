// The reindex routes.
#include "backend/routes/routes_reindex.hpp"

#include "backend/routes/http_app_helpers.hpp"
#include "base/errors.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"

#include <limits>

namespace http_app {
namespace {

// Unknown members are ignored, so a body with extra fields is accepted here though the quality
// routes would refuse it.
constexpr json_reader::ObjectReaderOptions kReindexBodyOptions{
    .ignore_unknown = true, .integers_from_strings = true, .whole_numbers_as_integers = false};

// Row keys are signed 64-bit: 9223372036854775807 passes and 9223372036854775808 raises
// BadRequest. Unchecked, the larger one would turn negative when converted to a signed key. Both
// callers ignore the returned id and rely on the raise.
std::uint64_t requireSignedKey(std::uint64_t id) {
    if (id > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        raise(Error::BadRequest, "table id above the largest row key");
    }
    return id;
}

// A rebuild is not one of the writes the writer status counts, and its failures are the
// answer to one request: neither is counted or recorded. It ends when its client hangs up: each
// rebuild step is one transaction, which the interruption rolls back like any failure of the
// step.
WriterOperation reindexOperation(std::string_view name) {
    // Turning off count_completed as well is what sets this apart from the quality writes, whose
    // successes are counted.
    return WriterOperation{.name = name,
                           .session_id = std::nullopt,
                           .replied_errors = {},
                           .count_raised = false,
                           .fail_when_left_open = true,
                           .count_completed = false};
}

} // namespace

ReindexGraphRequest parseReindexGraphRequest(std::string_view body) {
    const json_reader::Value root = json_reader::parse(body);
    json_reader::ObjectReader reader(root, kReindexBodyOptions);
    ReindexGraphRequest out;
    out.workspace_id = reader.text("workspace_id");
    out.document_table_id = reader.optionalUint64("document_table_id");
    reader.finish();
    // Runs after finish, so a body with a faulty structure is reported as such before its id is
    // judged. An absent table id is allowed and skips the check.
    if (out.document_table_id) {
        requireSignedKey(*out.document_table_id);
    }
    return out;
}

// All three members are required here, whereas the graph rebuild can do without a table id.
ReindexAllRequest parseReindexAllRequest(std::string_view body) {
    const json_reader::Value root = json_reader::parse(body);
    json_reader::ObjectReader reader(root, kReindexBodyOptions);
    ReindexAllRequest out;
    out.workspace_id = reader.text("workspace_id");
    out.collection_id = reader.text("collection_id");
    out.table_id = reader.uint64("table_id");
    reader.finish();
    requireSignedKey(out.table_id);
    return out;
}

std::string reindexGraphJson(std::string_view workspace_id,
                             const reindex_http::ReindexGraphResult& result) {
    std::string out;
    json_writer::Writer w(out);
    w.beginObject();
    w.key("workspace_id");
    w.string(workspace_id);
    w.key("projected_count");
    w.integer(result.projected_count);
    w.key("document_table_id");
    // Either branch writes exactly one value for the key. Null means that no table id is in the
    // result, which keeps it distinct from table 0.
    result.document_table_id ? w.integer(*result.document_table_id) : w.null();
    w.key("adjacency_rebuilt");
    w.boolean(result.adjacency_rebuilt);
    w.endObject();
    return out;
}

// Repeats the three identifiers of the request, then the three counts of the result, so a reply
// can be matched to its rebuild.
std::string reindexAllJson(std::string_view workspace_id, std::string_view collection_id,
                           std::uint64_t table_id, const reindex_http::ReindexAllResult& result) {
    std::string out;
    json_writer::Writer w(out);
    w.beginObject();
    w.key("workspace_id");
    w.string(workspace_id);
    w.key("collection_id");
    w.string(collection_id);
    w.key("table_id");
    w.integer(table_id);
    w.key("graph_projected");
    w.integer(result.graph_projected);
    w.key("facet_assignments");
    w.integer(result.facet_assignments);
    w.key("bm25_documents");
    w.integer(result.bm25_documents);
    w.endObject();
    return out;
}

Response handleReindexGraph(const AppContext& app, RouteRequest& request) {
    // Reading, parsing and the workspace check all come before the lane, so a bad request is
    // answered with its own error even when the writer is busy.
    const ReindexGraphRequest req = parseReindexGraphRequest(app.readPostBody(request));
    const std::string workspace = canonicalizeRequiredWorkspaceId(req.workspace_id);
    return app.runWrite(request, reindexOperation("reindex.graph"), [&](HeldWriter& writer) {
        const reindex_http::ReindexGraphResult result =
            reindex_http::reindexGraph(writer.db(), workspace, req.document_table_id);
        // The reply names the canonical workspace, which may differ from the text the client sent.
        return jsonResponse(200, reindexGraphJson(workspace, result));
    });
}

Response handleReindexAll(const AppContext& app, RouteRequest& request) {
    const ReindexAllRequest req = parseReindexAllRequest(app.readPostBody(request));
    const std::string workspace = canonicalizeRequiredWorkspaceId(req.workspace_id);
    // The lambda borrows req and workspace by reference; both live in this frame until runWrite
    // has returned. The reply is built from the result only after the rebuild, so a rebuild that
    // throws yields no counts.
    return app.runWrite(request, reindexOperation("reindex.all"), [&](HeldWriter& writer) {
        const reindex_http::ReindexAllResult result =
            reindex_http::reindexAll(writer.db(), workspace, req.collection_id, req.table_id);
        return jsonResponse(200,
                            reindexAllJson(workspace, req.collection_id, req.table_id, result));
    });
}

} // namespace http_app
