// The "graph_traverse" and "graph_path" TOON documents.
#include "graph/graph_sqlite_toon.hpp"

#include "base/errors.hpp"
#include "base/growth_watch.hpp"
#include "graph/graph_sqlite_path.hpp"
#include "graph/graph_sqlite_traverse.hpp"
#include "toon/encoder.hpp"

#include <utility>

namespace graph_sqlite {

using facet_sqlite::Database;
using toon::value::Field;
using toon::value::Value;

namespace {

Value text(std::string_view s) {
    return Value::string(s);
}

// The document integer is built from a signed 64-bit number, so n keeps its value up to 2^63 - 1.
// The 32-bit entity ids stay far below that.
Value unsignedInteger(std::uint64_t n) {
    return Value::integer(static_cast<std::int64_t>(n));
}

} // namespace

// ---------------------------------------------------------------------------------------------
// graph_traverse

Value buildTraverseRowsValue(std::span<const TraverseRow> rows) {
    // One object per row, in the order the walk gave them, and an empty array when there are no
    // rows. Every object carries the same seven fields in the same order, whatever the row holds.
    Value::Array items;
    items.reserve(rows.size());
    for (const TraverseRow& row : rows) {
        Value::Array path;
        path.reserve(row.path.size());
        for (const std::string& name : row.path) {
            path.push_back(text(name));
        }
        Value::Object fields;
        // Despite its key, this is the entity's name: the walk moves the summary's name into
        // node_id, and the numeric entity id does not appear in the document.
        fields.push_back(Field{"node_id", text(row.node_id)});
        fields.push_back(Field{"node_label", text(row.node_label)});
        fields.push_back(Field{"node_type", text(row.node_type)});
        // The metadata stays one string: readers get the stored JSON text unchanged.
        fields.push_back(Field{"metadata_json", text(row.metadata_json)});
        // The start row was reached through no relation and has no label. It gets an explicit null
        // so that its fields still match those of the other rows.
        fields.push_back(
            Field{"edge_label", row.edge_label ? text(*row.edge_label) : Value::null()});
        // The start has depth 0, and the path holds depth + 1 names, from the start to this
        // entity. With A -> B -> C, the row of C has depth 2 and path A, B, C.
        fields.push_back(Field{"depth", unsignedInteger(row.depth)});
        fields.push_back(Field{"path", Value::array(std::move(path))});
        items.push_back(Value::object(std::move(fields)));
    }
    return Value::array(std::move(items));
}

// A false target_found has several causes: no target was asked for, the target was not reached
// within the depth, or the start name matched no active entity. Only in the last case is rows
// empty, since otherwise the start has a row of its own.
Value buildTraverseResultValue(std::string_view start_name, TraverseDirection direction,
                               const TraverseResult& result) {
    Value::Object fields;
    fields.push_back(Field{"kind", text("graph_traverse")});
    fields.push_back(Field{"start_name", text(start_name)});
    fields.push_back(Field{"direction", text(directionName(direction))});
    fields.push_back(Field{"target_found", Value::boolean(result.target_found)});
    fields.push_back(Field{"rows", buildTraverseRowsValue(result.rows)});
    return Value::object(std::move(fields));
}

// The walk finishes and its snapshot closes inside traverse, so encoding works on the returned
// rows alone. When the target is found, rows holds only the path to it; otherwise it holds every
// entity reached. For A -> B and A -> C with target C, the rows are A and C.
std::string traverseToon(const Database& db, std::string_view start_name,
                         TraverseDirection direction,
                         const std::optional<std::vector<std::string>>& edge_types,
                         std::size_t depth, std::optional<std::string_view> target_name) {
    const TraverseResult result =
        traverse(db, start_name, direction, edge_types, depth, target_name);
    return toon::encoder::encodeAlloc(buildTraverseResultValue(start_name, direction, result));
}

// ---------------------------------------------------------------------------------------------
// graph_path

Value buildGraphPathSegments(const GraphPathResult& result) {
    Value::Array items;
    items.reserve(result.segments.size());
    for (const PathSegment& segment : result.segments) {
        Value::Object fields;
        fields.push_back(Field{"relation_id", unsignedInteger(segment.relation_id)});
        fields.push_back(Field{"relation_type", text(segment.relation_type)});
        fields.push_back(Field{"source_id", unsignedInteger(segment.source.entity_id)});
        fields.push_back(Field{"source_name", text(segment.source.name)});
        fields.push_back(Field{"target_id", unsignedInteger(segment.target.entity_id)});
        fields.push_back(Field{"target_name", text(segment.target.name)});
        // Widening float to double is exact, so a stored 0.5 stays 0.5, while 0.9 carries its
        // float rounding along as about 0.89999998.
        fields.push_back(
            Field{"confidence", Value::floating(static_cast<double>(segment.confidence))});
        items.push_back(Value::object(std::move(fields)));
    }
    return Value::array(std::move(items));
}

// A null result means that no path was found: hops becomes null and segments an empty array, but
// both keys remain. Readers can thus tell a missing path from a path of zero hops, whose hops
// would be 0. The pointer is only read during the call.
Value buildGraphPathValue(std::string_view source_name, std::string_view target_name,
                          const GraphPathResult* result) {
    Value::Object fields;
    fields.push_back(Field{"kind", text("graph_path")});
    fields.push_back(Field{"source_name", text(source_name)});
    fields.push_back(Field{"target_name", text(target_name)});
    fields.push_back(Field{"target_found", Value::boolean(result != nullptr)});
    fields.push_back(
        Field{"hops", result != nullptr ? unsignedInteger(result->hops) : Value::null()});
    fields.push_back(
        Field{"segments", result != nullptr ? buildGraphPathSegments(*result) : Value::array()});
    return Value::object(std::move(fields));
}

// Both references are resolved to entities first, the search then runs on their ids, and the path
// it finds is turned into segments. The document repeats the references as the caller wrote them,
// not the names of the entities they resolved to.
std::string shortestPathToonWorkspace(const Database& db, std::string_view workspace_id,
                                      std::string_view source_ref, std::string_view target_ref,
                                      const std::optional<std::vector<std::string>>& edge_types,
                                      std::size_t max_depth) {
    // The path's relations and entities are read again by id once the search has found them: in
    // the state the search walked, or a writer's commit in between could hand one of those ids to
    // another workspace's row and put that row into this workspace's document.
    const facet_sqlite::ReadSnapshot snapshot(db);
    // The two ends and the neighbours the search holds at each step count while they are held;
    // the rows the search reads do not add up.
    const growth_watch::Gathering gathering(growth_watch::Gathering::Rows::kept);
    const TraverseEntitySummary source = loadTraverseEntityByRef(db, workspace_id, source_ref);
    const TraverseEntitySummary target = loadTraverseEntityByRef(db, workspace_id, target_ref);
    const auto path = shortestPathSqlFallback(db, workspace_id, source.entity_id, target.entity_id,
                                              edge_types, max_depth);
    // Finding no path within max_depth is a normal outcome, answered with a complete document
    // rather than a Failure.
    if (!path) {
        return toon::encoder::encodeAlloc(buildGraphPathValue(source_ref, target_ref, nullptr));
    }
    // The path's relations and entities, every row of them, and the tree made of them count as
    // the document is built from them.
    const growth_watch::Gathering path_rows(growth_watch::Gathering::Rows::read);
    // This reads the database again, so it has to stay within the lifetime of the snapshot above.
    const GraphPathResult result = buildPathResult(db, *path);
    return toon::encoder::encodeAlloc(buildGraphPathValue(source_ref, target_ref, &result));
}

std::string shortestPathToon(const Database& db, std::string_view source_ref,
                             std::string_view target_ref,
                             const std::optional<std::vector<std::string>>& edge_types,
                             std::size_t max_depth) {
    return shortestPathToonWorkspace(db, "default", source_ref, target_ref, edge_types, max_depth);
}

} // namespace graph_sqlite
