// The body of the "graph-path" command once its arguments are read: the shortest path document
// of an existing database, read-only.
//
// Single-threaded: the command runs on the main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tool {

// What the "graph-path" command runs once its arguments are parsed.
struct GraphPathOptions {
    std::string db_path;
    std::string source;
    std::string target;
    std::optional<std::vector<std::string>> edge_labels; // absent: every relation type
    std::uint64_t max_depth = 4;
};

// Opens the existing database read-only (a missing file is OpenFailed; nothing is created, the
// schema is not installed), searches in the workspace "default" and returns the "graph_path"
// document without a trailing newline. The connection is closed on every path.
std::string runGraphPath(const GraphPathOptions& options);

} // namespace tool
