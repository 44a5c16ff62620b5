// The graph commands of the tool: the walk from one entity ("traverse"), the shortest path between
// two entities ("graph-path") and the loading of a database from an SQL script followed by the
// rebuild of everything derived from the loaded rows ("bootstrap-from-sql").
#include "tool/commands/tool_cmd_graph.hpp"
#include "base/errors.hpp"
#include "base/fd_io.hpp"
#include "base/json_writer.hpp"
#include "base/logging.hpp"
#include "graph/graph_sqlite_adjacency.hpp"
#include "graph/graph_sqlite_toon.hpp"
#include "graph/graph_sqlite_traverse.hpp"
#include "search/search_sqlite.hpp"
#include "tool/tool.hpp"
#include "tool/tool_output.hpp"

#include <array>

namespace tool {
namespace {

using facet_sqlite::Database;

// The largest SQL script bootstrap-from-sql takes. It is held whole in memory while SQLite runs
// it; a gigabyte covers the dump of any database this tool is meant for (SQLite's own limit on
// one statement is near 1 GB), and /dev/zero or an endless pipe ends with StreamTooLong.
constexpr std::size_t kMaxSqlScriptBytes = std::size_t{1} << 30;

graph_sqlite::TraverseDirection parseDirection(std::string_view word) {
    if (word == "outbound") {
        return graph_sqlite::TraverseDirection::outbound;
    }
    if (word == "inbound") {
        return graph_sqlite::TraverseDirection::inbound;
    }
    raise(Error::InvalidArguments, "direction must be outbound or inbound");
}

void writeTraverseResult(const graph_sqlite::TraverseResult& result) {
    std::string out;
    json_writer::Writer writer(out);
    writer.beginObject();
    writer.key("target_found");
    writer.boolean(result.target_found);
    writer.key("rows");
    writer.beginArray();
    for (const auto& row : result.rows) {
        writer.beginObject();
        writer.key("node_id");
        writer.string(row.node_id);
        writer.key("node_label");
        writer.string(row.node_label);
        writer.key("node_type");
        writer.string(row.node_type);
        writer.key("metadata_json");
        writer.string(row.metadata_json);
        writer.key("edge_label");
        writer.optionalString(row.edge_label);
        writer.key("depth");
        writer.integer(row.depth);
        writer.key("path");
        writer.beginArray();
        for (const auto& name : row.path) {
            writer.string(name);
        }
        writer.endArray();
        writer.endObject();
    }
    writer.endArray();
    writer.endObject();
    writeStdout(out);
}

} // namespace

std::string runGraphPath(const GraphPathOptions& options) {
    // Read-only and never created: this command installs no schema, so a mistyped path must fail
    // at once instead of leaving an empty database file behind.
    const Database db = Database::openReadOnly(options.db_path);
    return graph_sqlite::shortestPathToon(db, options.source, options.target, options.edge_labels,
                                          static_cast<std::size_t>(options.max_depth));
}

void runTraverseCommand(Args args) {
    std::optional<std::string_view> db_path;
    std::optional<std::string_view> start;
    std::optional<std::string_view> target;
    auto direction = graph_sqlite::TraverseDirection::outbound;
    std::uint64_t depth = 3;
    std::vector<std::string> edge_labels;
    readOptions(args, {
                          Option::text("--db", &db_path),
                          Option::text("--start", &start),
                          Option::parsed("--direction", &direction, parseDirection),
                          Option::number("--depth", &depth),
                          Option::text("--target", &target),
                          Option::repeated("--edge-label", &edge_labels),
                      });
    const std::string_view path = requiredOption(db_path, "--db");
    const std::string_view start_name = requiredOption(start, "--start");

    // Without "--edge-label" every relation type is followed; an empty list would follow none.
    std::optional<std::vector<std::string>> edge_types;
    if (!edge_labels.empty()) {
        edge_types = std::move(edge_labels);
    }
    const Database db = Database::openReadOnly(path);
    const graph_sqlite::TraverseResult result = graph_sqlite::traverse(
        db, start_name, direction, edge_types, static_cast<std::size_t>(depth), target);
    writeTraverseResult(result);
}

void runGraphPathCommand(Args args) {
    std::optional<std::string_view> db_path;
    std::optional<std::string_view> source;
    std::optional<std::string_view> target;
    GraphPathOptions options;
    readOptions(args, {
                          Option::text("--db", &db_path),
                          Option::text("--source", &source),
                          Option::text("--target", &target),
                          Option::repeated("--edge-label", &options.edge_labels),
                          Option::number("--max-depth", &options.max_depth),
                      });
    if (!db_path || !source || !target) {
        raise(Error::InvalidArguments, "--db, --source and --target are required");
    }
    options.db_path = *db_path;
    options.source = *source;
    options.target = *target;
    writeStdout(runGraphPath(options));
}

void runBootstrapFromSqlCommand(Args args) {
    std::optional<std::string_view> db_path;
    std::optional<std::string_view> sql_file;
    readOptions(args, {Option::text("--db", &db_path), Option::text("--sql-file", &sql_file)});
    // Both checked before the open, which would otherwise create the database file.
    if (!db_path || !sql_file) {
        raise(Error::InvalidArguments, "--db and --sql-file are required");
    }

    // The script is read before the open, so a script that is missing or refused leaves no new
    // database file behind.
    std::string script =
        fd_io::readWholeFile(std::string(*sql_file), fd_io::kFileErrors, kMaxSqlScriptBytes);
    const facet_sqlite::Database db = openWithSchema(*db_path);
    db.exec(script);
    std::string().swap(script); // the rebuilds need the memory more than the script does
    if (!db.inAutocommit()) {
        // A script that opens a transaction and leaves it open would see everything it wrote,
        // and the rebuilds joined to it, rolled back silently when the connection closes.
        db.exec("ROLLBACK");
        logging::warn("bootstrap script left a transaction open; its writes were rolled back");
        raise(Error::ExecFailed, "transaction left open");
    }
    graph_sqlite::rebuildAdjacency(db);
    search_sqlite::rebuildSearchArtifacts(db);

    struct Count {
        std::string_view key;
        CountedTable table;
    };
    static constexpr std::array<Count, 5> kCounts = {{
        {"graph_entities", CountedTable::graph_entity},
        {"graph_relations", CountedTable::graph_relation},
        {"facet_rows", CountedTable::agent_facts},
        {"search_documents", CountedTable::search_documents},
        {"queues", CountedTable::queue_registry},
    }};
    std::string out;
    json_writer::Writer writer(out);
    writer.beginObject();
    for (const Count& count : kCounts) {
        writer.key(count.key);
        writer.integer(tool::countRows(db, count.table));
    }
    writer.endObject();
    writeStdout(out);
}

} // namespace tool
