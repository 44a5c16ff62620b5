// The subgraph route ("graph/subgraph"): the neighbourhood of a few seed entities as the ordered
// event list of graph_sqlite::streamSubgraph, framed as an event stream (the default, for the
// dashboard's event source) or as one JSON array ("format=json", for agent tooling).
//
// The reply is not streamed: the whole list is computed and encoded before anything is written,
// and every request starts again from seq 0. Reads only, on a connection of the request's own.
#pragma once

#include "backend/routes/http_app_context.hpp"
#include "graph/graph_sqlite_stream.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace http_app {

inline constexpr std::string_view kEventStreamContentType = "text/event-stream; charset=utf-8";

// The most seeds and levels one request may ask for.
inline constexpr std::size_t kSubgraphMaxSeeds = 100;
inline constexpr std::uint64_t kSubgraphMaxHops = 10;
inline constexpr std::uint64_t kSubgraphDefaultHops = 2;

// One list item as an unsigned 32-bit id, by the query integer rule. Raises BadRequest.
std::uint32_t parseCsvU32(std::string_view item);
// The items between commas, each trimmed of spaces, tabs, CR and LF; empty items dropped,
// repeats and order kept.
std::vector<std::string> parseCsvStringList(std::string_view value);
// The same items as ids. Raises BadRequest for any item that is not one.
std::vector<std::uint32_t> parseCsvU32List(std::string_view value);

// "retry: 1000", then per event its "id: ", "event: " and data lines and a blank line.
std::string encodeGraphSubgraphSseBody(std::span<const graph_sqlite::GraphStreamEvent> events);
// [{"seq":..,"kind":..,"payload":<the payload as it is>},...]
std::string encodeGraphSubgraphJsonBody(std::span<const graph_sqlite::GraphStreamEvent> events);

// Query keys "seed_ids" (1 to 100 ids), "hops" (0 to 10, default 2), "edge_types" (present and
// empty admits no relation), "format" and "workspace_id" (optional, no default: without it the
// walk spans every workspace), checked in that order so that the first fault is reported.
Response handleGraphSubgraph(const AppContext& app, RouteRequest& request);

} // namespace http_app
