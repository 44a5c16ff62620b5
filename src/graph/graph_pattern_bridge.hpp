// The one entry through which a pattern query text is run: it normalises the back end's options
// and hands the query to the back end the request names. The SQLite back end answers in process
// over the caller's connection; the PostgreSQL back end is not available in this build and fails
// with UnsupportedCapability.
//
// Keeps nothing between calls; any thread, with a connection used by that thread only.
#pragma once

#include "store/facet_sqlite.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace graph_pattern_bridge {

enum class Backend : std::uint8_t { sqlite = 0, postgres = 1 };

// Borrowed for one call; nothing is retained.
struct Request {
    std::string_view query;
    // A JSON text of options for the back end; empty counts as {}.
    std::string_view options_json;
    Backend backend = Backend::sqlite;
    // Adds "debug": true to the options.
    bool debug = false;
};

// The options document the back end receives. Without `debug` the text is passed on unchanged
// (empty: {}); with it the text is parsed strictly (the reader's errors by name), must be an
// object (else InvalidRequest), gets its "debug" member set to true in place or appended, and is
// written back compact with its member order kept.
std::string normalizeOptionsJson(std::string_view options_json, bool debug);

// The result document. Raises the options errors above for both back ends, then the back end's
// own: for SQLite those of `graph_pattern::executeSqlite`; for PostgreSQL UnsupportedCapability.
std::string execute(const facet_sqlite::Database& db, const Request& request);

} // namespace graph_pattern_bridge
