#include "graph/graph_pattern_bridge.hpp"

#include "base/errors.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "graph/graph_pattern.hpp"

namespace graph_pattern_bridge {

std::string normalizeOptionsJson(std::string_view options_json, bool debug) {
    if (!debug) {
        // Unchecked: only the back end that reads the options decides what they may hold.
        return options_json.empty() ? std::string("{}") : std::string(options_json);
    }
    json_reader::Value options = json_reader::parse(options_json.empty() ? "{}" : options_json);
    if (options.kind != json_reader::Kind::object) {
        raise(Error::InvalidRequest, "options are not a JSON object");
    }
    json_reader::Value debug_on;
    debug_on.kind = json_reader::Kind::boolean;
    debug_on.boolean = true;
    bool replaced = false;
    for (auto& [name, value] : options.members) {
        if (name == "debug") {
            value = debug_on;
            replaced = true;
        }
    }
    if (!replaced) {
        options.members.emplace_back("debug", std::move(debug_on));
    }
    std::string out;
    json_writer::Writer writer(out);
    json_reader::write(writer, options);
    return out;
}

std::string execute(const facet_sqlite::Database& db, const Request& request) {
    // Checked for both back ends, so a request is refused the same way whichever answers it.
    const std::string options = normalizeOptionsJson(request.options_json, request.debug);
    if (request.backend == Backend::postgres) {
        raise(Error::UnsupportedCapability, "the PostgreSQL back end is not available");
    }
    return graph_pattern::executeSqlite(db, request.query);
}

} // namespace graph_pattern_bridge
