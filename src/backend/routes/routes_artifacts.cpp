// The answer artifact routes.
#include "backend/routes/routes_artifacts.hpp"

#include "backend/routes/http_app_helpers.hpp"
#include "base/errors.hpp"
#include "base/growth_watch.hpp"
#include "base/json_writer.hpp"

#include <optional>

namespace http_app {
namespace {

constexpr std::uint64_t kDefaultEventLimit = 50;
constexpr std::uint64_t kMaxEventLimit = 500;
// The members of an artifact other than its payload, as they usually come: short texts.
constexpr std::uint64_t kArtifactMembersBytes = 512;

} // namespace

std::size_t artifactJsonBytes(const answer_artifacts::ArtifactView& row) {
    auto text = [](std::optional<std::string_view> value) {
        return value ? json_writer::compactTextBytes(*value) : std::size_t{4};
    };
    // The keys, the brackets, the separators and the version: fixed apart from the version's
    // at most 20 digits.
    constexpr std::size_t kMembers = 256;
    return kMembers + text(row.artifact_id) + text(row.slug) + text(row.workspace_id) +
           text(row.agent_id) + text(row.scope) + text(row.artifact_kind) + text(row.public_label) +
           text(row.lifecycle) + text(row.state) + text(row.payload_json) + text(row.legacy_ref);
}

void appendArtifactJson(std::string& out, const answer_artifacts::ArtifactView& row) {
    json_writer::Writer w(out);
    w.beginObject();
    w.key("artifact_id");
    w.string(row.artifact_id);
    w.key("slug");
    w.string(row.slug);
    w.key("workspace_id");
    w.optionalString(row.workspace_id);
    w.key("agent_id");
    w.optionalString(row.agent_id);
    w.key("scope");
    w.optionalString(row.scope);
    w.key("artifact_kind");
    w.string(row.artifact_kind);
    w.key("public_label");
    w.string(row.public_label);
    w.key("lifecycle");
    w.string(row.lifecycle);
    w.key("state");
    w.string(row.state);
    w.key("current_version");
    w.integer(row.current_version);
    // A string, not a nested object: clients parse it a second time.
    w.key("payload_json");
    w.string(row.payload_json);
    w.key("legacy_ref");
    w.optionalString(row.legacy_ref);
    w.endObject();
}

std::string artifactRefreshJson(const answer_artifacts::ArtifactRow& row) {
    std::string out;
    json_writer::Writer w(out);
    w.beginObject();
    w.key("ok");
    w.boolean(true);
    w.key("artifact_id");
    w.string(row.artifact_id);
    w.key("artifact_kind");
    w.string(row.artifact_kind);
    w.key("current_version");
    w.integer(row.current_version);
    w.key("state");
    w.string(row.state);
    w.endObject();
    return out;
}

std::string artifactEventsJson(std::string_view artifact_id,
                               const std::vector<answer_artifacts::EventRow>& rows) {
    std::string out;
    json_writer::Writer w(out);
    w.beginObject();
    w.key("artifact_id");
    w.string(artifact_id);
    w.key("event_kind");
    w.string("answer_update_event");
    w.key("rows");
    w.beginArray();
    for (const answer_artifacts::EventRow& row : rows) {
        w.beginObject();
        w.key("event_id");
        w.string(row.event_id);
        w.key("artifact_id");
        w.string(row.artifact_id);
        w.key("event_kind");
        w.string(row.event_kind);
        w.key("from_version");
        row.from_version ? w.integer(*row.from_version) : w.null();
        w.key("to_version");
        row.to_version ? w.integer(*row.to_version) : w.null();
        w.key("signal_json");
        w.string(row.signal_json);
        w.key("created_at_unix");
        w.integer(row.created_at_unix);
        w.endObject();
    }
    w.endArray();
    w.endObject();
    return out;
}

std::uint64_t artifactEventsLimit(std::string_view query) {
    const std::optional<std::string> text = queryValue(query, "limit");
    if (!text) {
        return kDefaultEventLimit;
    }
    const auto limit = parseQueryInt<std::uint64_t>(*text);
    if (limit < 1 || limit > kMaxEventLimit) {
        raise(Error::BadRequest);
    }
    return limit;
}

Response handleQuellfinArtifactGet(const AppContext& app, RouteRequest& request) {
    const auto read = app.readConnection(request);
    std::string body;
    const bool found = answer_artifacts::readArtifact(
        read.db(), request.artifact_id,
        [&](std::uint64_t payload_bytes) {
            // The reply copies the payload whole: its room is taken from the reply budget, or
            // refused, before any of the payload is read.
            growth_watch::growTo(body, payload_bytes + kArtifactMembersBytes);
        },
        [&](const answer_artifacts::ArtifactView& row) {
            // Escapes make the payload longer as a JSON string than as it is stored: measured
            // once read, so that the buffer grows at most once more, to the reply's size.
            growth_watch::growTo(body, artifactJsonBytes(row));
            appendArtifactJson(body, row);
        });
    if (!found) {
        raise(Error::NotFound);
    }
    return jsonResponse(200, std::move(body));
}

Response handleQuellfinArtifactEvents(const AppContext& app, RouteRequest& request) {
    const auto read = app.readConnection(request);
    const facet_sqlite::Database& db = read.db();
    const std::uint64_t limit = artifactEventsLimit(request.query);
    return jsonResponse(
        200, artifactEventsJson(request.artifact_id,
                                answer_artifacts::listEvents(db, request.artifact_id, limit)));
}

Response handleQuellfinArtifactRefresh(const AppContext& app, RouteRequest& request) {
    // The refresh reads no body: whatever came with the request is ignored.
    const std::string artifact_id(request.artifact_id);
    const WriterOperation operation{.name = "quellfin.artifact.refresh", .count_raised = false};
    return app.runWrite(request, operation, [&](HeldWriter& writer) {
        std::optional<answer_artifacts::ArtifactRow> row;
        try {
            row = answer_artifacts::refreshLiveAnswerView(writer.db(), artifact_id);
        } catch (const Failure& failure) {
            if (failure.code() == Error::MissingRow) {
                raise(Error::NotFound, failure.detail());
            }
            if (failure.code() == Error::ValueOutOfRange) {
                raise(Error::BadRequest, failure.detail());
            }
            throw;
        }
        if (!row) {
            // Committed, but removed by another connection before it could be read back: there
            // is no row to answer from, and "not found" would hide that the refresh took place.
            raise(Error::MissingRow, "refreshed artifact gone before its read-back");
        }
        return jsonResponse(200, artifactRefreshJson(*row));
    });
}

} // namespace http_app
