// The answer artifact routes: the read of one artifact, its version events, and the refresh of a
// live answer view. The id is the path segment as it stands (never percent-decoded), as the
// routing table hands it over in `RouteRequest::artifact_id`.
//
// The two reads use a connection of their own and answer while a SQL session or a rebuild holds
// the writer. The refresh writes through the writer lane: the busy reply while a session owns the
// writer, one transaction per refresh, and only a committed refresh counts as a completed write;
// a failure is neither counted nor recorded.
//
// Thread-safety: the handlers may run on any connection thread; the JSON builders are pure.
#pragma once

#include "backend/routes/http_app_context.hpp"
#include "quality/answer_artifacts.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace http_app {

// Appends the twelve members of the read, "payload_json" as a JSON string.
void appendArtifactJson(std::string& out, const answer_artifacts::ArtifactView& row);
// At least what `appendArtifactJson` appends for `row`, and at most a few hundred bytes more.
std::size_t artifactJsonBytes(const answer_artifacts::ArtifactView& row);
// {"ok":true,"artifact_id","artifact_kind","current_version","state"}.
std::string artifactRefreshJson(const answer_artifacts::ArtifactRow& row);
// {"artifact_id","event_kind","rows":[...]}, "signal_json" of each row as a JSON string.
std::string artifactEventsJson(std::string_view artifact_id,
                               const std::vector<answer_artifacts::EventRow>& rows);
// The event list's "limit": 50 when absent, else 1 to 500. BadRequest.
std::uint64_t artifactEventsLimit(std::string_view query);

Response handleQuellfinArtifactGet(const AppContext& app, RouteRequest& request);
Response handleQuellfinArtifactEvents(const AppContext& app, RouteRequest& request);
Response handleQuellfinArtifactRefresh(const AppContext& app, RouteRequest& request);

} // namespace http_app
