// The configuration of quellfin-backend's HTTP application, as the start-up builds it. It is
// fixed once the application is built: connection threads and handlers read it freely.
#pragma once

#include "backend/http_server_config.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace http_app {

struct DefaultWorkspaceOptions {
    std::string id = "default";
    std::string domain_profile_json = R"({"domain":"quellfin"})";
    std::optional<std::string> label;
    std::optional<std::string> description;
};

struct LoomcoreHttpOptions {
    std::string addr_text;
    std::string db_path;
    std::string static_dir;
    std::uint64_t max_body_bytes = http_server_config::kDefaultMaxBodyBytes;
    std::string service_name = "quellfin-backend";
    DefaultWorkspaceOptions default_workspace;
    std::uint32_t max_connections = http_server_config::kDefaultMaxConnections;
    std::uint32_t sqlite_busy_timeout_ms = http_server_config::kDefaultBusyTimeoutMs;
    bool init_only = false;
    http_server_config::GraphBitmapMode graph_bitmap_mode =
        http_server_config::GraphBitmapMode::dense32;
    bool warn_on_empty_graph = false;
    bool enable_lab_routes = false;
    std::optional<std::string> api_token;
};

} // namespace http_app
