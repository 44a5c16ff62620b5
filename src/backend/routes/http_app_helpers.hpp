// Request helpers the handlers share: query decoding and lookup, value normalisers, workspace
// ids, integer and boolean query values, the stored-JSON value writer and the event-stream data
// line of replies.
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace json_writer {
class Writer;
}

namespace http_app {

// Query strings.
std::string decodeQueryComponent(std::string_view text);
std::optional<std::string> queryValue(std::string_view query, std::string_view name);
std::vector<std::string> queryValues(std::string_view query, std::string_view name);
// Raises BadRequest ("missing <name>") when the query has no such parameter.
std::string requiredQueryValue(std::string_view query, std::string_view name);
std::optional<std::string_view> normalizeOptionalQueryValue(std::optional<std::string_view> value);
std::optional<std::string_view> normalizeOptionalText(std::optional<std::string_view> value);
std::optional<std::string> canonicalizeOptionalWorkspaceId(std::optional<std::string_view> value);
std::string canonicalizeRequiredWorkspaceId(std::string_view value);
// The query's "workspace_id" as a slug. Absent or empty is BadRequest; null and nil name
// workspaces of those names.
std::string requiredQueryWorkspace(std::string_view query);
// The query's "workspace_id" as a slug; none when absent, empty, null or nil.
std::optional<std::string> optionalQueryWorkspace(std::string_view query);
// The text of an optional string, still optional.
std::optional<std::string_view> view(const std::optional<std::string>& text);
bool parseBoolQuery(std::string_view value);
// Base-10 integer of type T: optional "+", underscores between digits ignored. BadRequest.
std::int64_t parseQueryIntRange(std::string_view value, std::int64_t min, std::uint64_t max);
template <typename T> T parseQueryInt(std::string_view value) {
    return static_cast<T>(
        parseQueryIntRange(value, static_cast<std::int64_t>(std::numeric_limits<T>::min()),
                           static_cast<std::uint64_t>(std::numeric_limits<T>::max())));
}

// A stored JSON text written as a value: trimmed of spaces, tabs, CR and LF; blank is {}. A text
// that is not one JSON object or array (repeated member names allowed) is written as {} with one
// warning, so one bad row never makes a reply that no client can read or injects members into it.
void writeRawJsonObject(json_writer::Writer& writer, std::string_view text);

// The data line of an event-stream event: "data: ", the text, and the blank line that ends the
// event. The one routine every event stream of the backend writes its data with; `write` takes
// each piece in turn (a body being built, or a chunked stream). The text must hold no line feed.
template <typename Write> void writeEventStreamData(Write&& write, std::string_view text) {
    write(std::string_view("data: "));
    write(text);
    write(std::string_view("\n\n"));
}

} // namespace http_app
