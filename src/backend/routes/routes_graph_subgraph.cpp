/*
 * Parses the comma-separated lists of a subgraph request, has the walk computed as one list of
 * events, and encodes that list in one of two framings. Both encoders read the same events in the
 * same order and first estimate the size of the body, so that the string seldom has to grow while
 * it is filled.
 */
#include "backend/routes/routes_graph_subgraph.hpp"

#include "backend/routes/http_app_helpers.hpp"
#include "base/ascii.hpp"
#include "base/errors.hpp"
#include "base/growth_watch.hpp"
#include "base/json_writer.hpp"

#include <charconv>
#include <limits>
#include <optional>

namespace http_app {
namespace {

// Calls `each` with views into `value`, so a callback that keeps an item must copy it. For "3,
// ,5," it passes "3" and "5": the blank item and the empty rest after the last comma are dropped.
template <typename Each> void forEachListItem(std::string_view value, Each&& each) {
    while (true) {
        const auto comma = value.find(',');
        const std::string_view item = ascii::trim(value.substr(0, comma), ascii::kJsonBlanks);
        if (!item.empty()) {
            each(item);
        }
        // Has to come before the prefix is removed: npos + 1 wraps to 0, nothing would be removed,
        // and the loop would never end.
        if (comma == std::string_view::npos) {
            return;
        }
        value.remove_prefix(comma + 1);
    }
}

void appendDecimal(std::string& out, std::uint32_t value) {
    // The largest 32-bit value, 4294967295, has ten digits, so the conversion always fits and its
    // error code needs no check.
    char digits[16];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

} // namespace

std::uint32_t parseCsvU32(std::string_view item) {
    // The range limit makes the cast lossless: 4294967296 is refused instead of wrapping to 0.
    return static_cast<std::uint32_t>(
        parseQueryIntRange(item, 0, std::numeric_limits<std::uint32_t>::max()));
}

std::vector<std::string> parseCsvStringList(std::string_view value) {
    std::vector<std::string> items;
    forEachListItem(value, [&](std::string_view item) { items.emplace_back(item); });
    return items;
}

std::vector<std::uint32_t> parseCsvU32List(std::string_view value) {
    std::vector<std::uint32_t> ids;
    forEachListItem(value, [&](std::string_view item) { ids.push_back(parseCsvU32(item)); });
    return ids;
}

std::string encodeGraphSubgraphSseBody(std::span<const graph_sqlite::GraphStreamEvent> events) {
    std::string body;
    std::size_t size = 16;
    for (const auto& event : events) {
        // The id and event fields take at most 4 + 10 + 8 + 1 = 23 bytes besides the kind, which
        // leaves 9 for framing the data. It is only an estimate; a longer body still grows as
        // needed.
        size += event.payload.size() + event.kind.size() + 32;
    }
    growth_watch::reserveFor(body, size);
    // No blank line after it: the field belongs to the first event's block.
    body += "retry: 1000\n";
    for (const auto& event : events) {
        body += "id: ";
        appendDecimal(body, event.seq);
        body += "\nevent: ";
        body += event.kind;
        body += '\n';
        writeEventStreamData([&](std::string_view bytes) { body += bytes; }, event.payload);
    }
    return body;
}

std::string encodeGraphSubgraphJsonBody(std::span<const graph_sqlite::GraphStreamEvent> events) {
    std::string body;
    std::size_t size = 2;
    for (const auto& event : events) {
        // The member names, quotes, braces, comma and a ten-digit seq add up to exactly 40 bytes;
        // a kind that needs escaping would take more.
        size += event.payload.size() + event.kind.size() + 40;
    }
    growth_watch::reserveFor(body, size);
    json_writer::Writer w(body);
    w.beginArray();
    for (const auto& event : events) {
        w.beginObject();
        w.key("seq");
        w.integer(event.seq);
        w.key("kind");
        w.optionalString(event.kind);
        // Written once by the stream; inserted as it is, never encoded a second time.
        w.key("payload");
        // The payload must already be one complete JSON value, since anything else would break the
        // whole array.
        w.raw(event.payload);
        w.endObject();
    }
    w.endArray();
    return body;
}

Response handleGraphSubgraph(const AppContext& app, RouteRequest& request) {
    const auto read = app.readConnection(request);
    const facet_sqlite::Database& db = read.db();
    const std::string_view query = request.query;

    const std::optional<std::string> seeds_text = queryValue(query, "seed_ids");
    if (!seeds_text) {
        raise(Error::BadRequest, "missing seed_ids");
    }
    const std::vector<std::uint32_t> seed_ids = parseCsvU32List(*seeds_text);
    // Counted after empty items are dropped but with repeats kept: "," names no seed and is
    // refused, and "5,5" counts as two.
    if (seed_ids.empty() || seed_ids.size() > kSubgraphMaxSeeds) {
        raise(Error::BadRequest,
              "seed_ids must name 1 to " + std::to_string(kSubgraphMaxSeeds) + " entities");
    }

    std::uint64_t hops = kSubgraphDefaultHops;
    if (const auto hops_text = queryValue(query, "hops")) {
        hops = parseQueryInt<std::uint64_t>(*hops_text);
        if (hops > kSubgraphMaxHops) {
            raise(Error::BadRequest, "hops above " + std::to_string(kSubgraphMaxHops));
        }
    }

    // Keeps an absent key (nullopt) apart from an empty one (an empty list); merging the two would
    // turn "no relation" into "no filter".
    std::optional<std::vector<std::string>> edge_types;
    if (const auto types_text = queryValue(query, "edge_types")) {
        edge_types = parseCsvStringList(*types_text);
    }

    const std::optional<std::string> format = queryValue(query, "format");
    // Any other value, "JSON" included, gets the event stream without an error.
    const bool as_json = format && *format == "json";

    const std::optional<std::string> workspace = optionalQueryWorkspace(query);

    // The rows the events are made of count as the reply is built from them; the events count as
    // the writers grow them.
    const growth_watch::Gathering gathering;
    const std::vector<graph_sqlite::GraphStreamEvent> events = graph_sqlite::streamSubgraph(
        db, seed_ids, hops, edge_types,
        workspace ? std::optional<std::string_view>(*workspace) : std::nullopt);

    if (as_json) {
        return jsonResponse(200, encodeGraphSubgraphJsonBody(events));
    }
    return Response{std::string(kEventStreamContentType), encodeGraphSubgraphSseBody(events), 200};
}

} // namespace http_app
