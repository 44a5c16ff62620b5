#include "backend/routes/routes_health.hpp"

#include "backend/server/http_app_static.hpp"
#include "base/errors.hpp"
#include "base/json_writer.hpp"
#include "store/schema_column_migrations.hpp"

#include <array>
#include <string>
#include <vector>

namespace http_app {

using facet_sqlite::Database;

Response handleHealth(const AppContext&, RouteRequest&) {
    std::string body;
    json_writer::Writer w(body);
    w.beginObject();
    w.key("kind");
    w.string("loomcore_health");
    w.key("status");
    w.string("ok");
    w.key("loomcore_version");
    w.string(kLoomcoreVersion);
    w.endObject();
    return jsonResponse(200, std::move(body));
}

Response handleStatic(const AppContext& app, RouteRequest& request) {
    return serveStaticFile(app.config.static_dir, request.path);
}

Response handleCapabilities(const AppContext& app, RouteRequest&) {
    static constexpr std::array<std::string_view, 14> kFeatures{
        "graph_diagnostics",      "graph_gap_rules",
        "graph_gap_rules_import", "graph_gap_rules_delete",
        "graph_rule_evaluations", "graph_rule_evaluations_run",
        "graph_rule_events",      "graph_pattern_query",
        "ontology_import",        "ontology_compile_linkml",
        "ontology_inspect",       "ontology_reconciliation",
        "quality_convergence",    "quality_remediation_actions",
    };
    const http_server_config::GraphBitmapMode mode = app.config.graph_bitmap_mode;
    std::string body;
    json_writer::Writer w(body);
    w.beginObject();
    w.key("kind");
    w.string("loomcore_capabilities");
    w.key("loomcore_version");
    w.string(kLoomcoreVersion);
    w.key("features");
    w.beginObject();
    for (const auto feature : kFeatures) {
        w.key(feature);
        w.boolean(true);
    }
    w.endObject();
    w.key("bitmap");
    w.beginObject();
    w.key("bitmap_mode_configured");
    w.string(http_server_config::text(mode));
    w.key("bitmap_mode_effective");
    w.string(http_server_config::effectiveText(mode));
    w.key("direct64_supported");
    w.boolean(false);
    w.key("bitmap_element_domain");
    w.string("u32_dense_ids");
    w.endObject();
    w.endObject();
    return jsonResponse(200, std::move(body));
}

// Whether the schema needs the writer: a check that cannot run (a table the installer reads
// replaced by a client) leaves it to the install, which repairs the table or says what failed.
bool schemaNeedsInstall(const Database& db) {
    try {
        return !db.standaloneSchemaIsCurrent();
    } catch (const Failure&) {
        return true;
    }
}

Response handleSchemaStatus(const AppContext& app, RouteRequest& request) {
    // Looked at now, as a write looks: a status must not describe a file no longer at the path.
    app.writer.file().check();
    const auto read = app.readConnection(request);
    const Database& db = read.db();
    // The reply describes the schema after whatever was missing has been installed. That is a
    // write like any other, serialised with the others and under their rules (the hang-up of its
    // client, the policy on planted triggers, which putting back the stopwords fires, the memory
    // budget), counted as one in the writer status, and refused like one while a session or
    // another write holds the writer. A schema found whole takes no writer: the status then
    // answers beside a session, and a dashboard asking again and again changes nothing.
    if (schemaNeedsInstall(db)) {
        bool installed = false;
        Response refused =
            app.runWrite(request, {.name = "schema.install"}, [&](HeldWriter& writer) {
                writer.db().applyStandaloneSchema();
                installed = true;
                return Response{};
            });
        if (!installed) {
            return refused;
        }
    }

    const std::vector<std::string> applied = schema_column_migrations::appliedMigrationIds(db);
    const auto missing = schema_column_migrations::findMissingColumns(db);
    const std::int64_t tables = schema_column_migrations::countSchemaTables(db);

    std::string body;
    json_writer::Writer w(body);
    w.beginObject();
    w.key("kind");
    w.string("loomcore_schema_status");
    w.key("loomcore_version");
    w.string(kLoomcoreVersion);
    w.key("schema_tables_count");
    w.integer(static_cast<std::uint64_t>(tables));
    w.key("applied_migrations");
    w.beginArray();
    for (const auto& id : applied) {
        w.string(id);
    }
    w.endArray();
    w.key("missing_columns");
    w.beginArray();
    for (const auto& column : missing) {
        w.beginObject();
        w.key("table");
        w.string(column.table);
        w.key("column");
        w.string(column.column);
        w.endObject();
    }
    w.endArray();
    w.endObject();
    return jsonResponse(200, std::move(body));
}

} // namespace http_app
