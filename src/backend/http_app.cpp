#include "backend/http_app.hpp"

#include "backend/routes/http_app_routes.hpp"
#include "backend/server/http_app_connection.hpp"
#include "backend/writer/client_sql_policy.hpp"
#include "base/errors.hpp"
#include "base/fd_io.hpp"
#include "base/logging.hpp"
#include "store/row_counts.hpp"
#include "store/workspace_sqlite.hpp"

#include <filesystem>

namespace http_app {
namespace {

using facet_sqlite::Database;
using facet_sqlite::Statement;

constexpr std::string_view kUpdateWorkspaceMetadataSql =
    "UPDATE workspaces SET label = COALESCE(?1, label), description = COALESCE(?2, description) "
    "WHERE id = ?3";

void ensureDatabaseDirectory(const std::string& db_path) {
    const std::filesystem::path path(db_path);
    if (const std::filesystem::path name = path.filename(); name == "." || name == "..") {
        // Such a path names a folder, never a file to make: the folders on its way are left as
        // they are, a missing one answers FileNotFound here and an existing folder IsDir at the
        // open, as in the tool.
        fd_io::resolveFolder(db_path, http_server_config::kStartupFileErrors);
        return;
    }
    const std::filesystem::path parent = path.parent_path();
    if (parent.empty() || parent == ".") {
        return;
    }
    // "nodir/.." names nothing while nodir is missing, and the database open answers FileNotFound
    // for it; making nodir first would give the path a meaning it does not have.
    fd_io::resolveUpToLastDotDot(parent.string(), http_server_config::kStartupFileErrors);
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) {
        // create_directories reports the errno of the mkdir that failed.
        raise(http_server_config::startupFileError(ec.value()),
              parent.string() + ": " + ec.message());
    }
}

// Returns nothing when the check cannot run: the warning is advisory and must never stop a start.
std::optional<std::int64_t> foreignKeyViolationCount(const Database& db) {
    try {
        Statement stmt(db, "PRAGMA foreign_key_check");
        std::int64_t count = 0;
        while (stmt.step()) {
            ++count;
        }
        return count;
    } catch (const Failure&) {
        return std::nullopt;
    }
}

// The request loop's view of the application: everything it answers goes through the routing
// table.
class Router final : public RequestHandler {
  public:
    explicit Router(const AppContext& app) : app_(app) {}
    Response handle(RouteRequest& request) override { return dispatch(app_, request); }
    bool takeOver(Connection& connection, const RequestHead& head, std::string_view path) override {
        return dispatchStream(app_, connection, head, path);
    }

  private:
    AppContext app_;
};

} // namespace

LoomcoreHttpApp::LoomcoreHttpApp(const LoomcoreHttpOptions& options,
                                 const http_server_config::ListenAddress& address,
                                 Database writer_db)
    : config(options), listen_addr(address),
      // A write waits for the writer as long as SQLite waits for another process's write lock.
      writer(std::move(writer_db), std::chrono::milliseconds(options.sqlite_busy_timeout_ms)),
      reads(options.db_path, options.sqlite_busy_timeout_ms, options.max_connections,
            &writer.file()),
      vectors(options.db_path, options.sqlite_busy_timeout_ms,
              vector_matrix::MatrixCache::kDefaultBudgetBytes,
              [this](const Database& db) {
                  writer.file().checkOpened(db);
                  // Its reads are a route's: a table of the same name planted as a view reaches
                  // no further through them than through a route's own connection.
                  applyRouteReadRules(db);
              }),
      listener(address, options.addr_text, options.max_connections) {}

std::unique_ptr<LoomcoreHttpApp>
LoomcoreHttpApp::initWithOptions(const LoomcoreHttpOptions& options) {
    // Parsed first so that a bad address never touches the database file.
    const auto listen_addr = http_server_config::parseListenAddress(options.addr_text);
    // An empty path or ":memory:" would give a database that keeps nothing while every route
    // answers as though it did: refused before a directory is made or a file opened.
    static_cast<void>(facet_sqlite::sqliteFileName(options.db_path));

    // The start-up's own statements, planted triggers among them, are held to one statement's
    // memory like every later one.
    const StatementMemoryBudget budget;
    ensureDatabaseDirectory(options.db_path);
    Database writer_db = Database::open(options.db_path);
    applyWriterConnectionPragmas(writer_db, options.sqlite_busy_timeout_ms);
    std::unique_ptr<LoomcoreHttpApp> app(
        new LoomcoreHttpApp(options, listen_addr, std::move(writer_db)));
    app->initDatabase();
    return app;
}

void LoomcoreHttpApp::initDatabase() {
    ensureDatabaseDirectory(config.db_path);
    Database bootstrap = Database::open(config.db_path);
    applyWriterConnectionPragmas(bootstrap, config.sqlite_busy_timeout_ms);
    // Putting back the stopwords fires what client SQL planted on their table, before any
    // request: held to the rules of the writer's.
    installPlantedObjectPolicy(bootstrap);
    // No client waits on the start to hang up on it: a planted trigger gets a time limit instead,
    // and one without end fails the start, saying which, rather than holding it for ever.
    const facet_sqlite::PlantedTriggerLimit limit(bootstrap, facet_sqlite::plantedTriggerLimitMs());
    try {
        bootstrapDatabase(bootstrap);
    } catch (const Failure&) {
        if (const auto* overrun = limit.overrun()) {
            logging::error(overrun->text(), kHttpScope);
        }
        throw;
    }
}

void LoomcoreHttpApp::bootstrapDatabase(const Database& bootstrap) {
    bootstrap.applyStandaloneSchema();

    if (Database::foreignKeysRequested()) {
        const auto violations = foreignKeyViolationCount(bootstrap);
        if (violations && *violations > 0) {
            logging::warn("database has " + std::to_string(*violations) +
                              " pre-existing foreign key violations; affected parent deletes will "
                              "fail (set LOOMCORE_SQLITE_FOREIGN_KEYS=off to bypass)",
                          kHttpScope);
        }
    }

    const DefaultWorkspaceOptions& default_workspace = config.default_workspace;
    workspace_sqlite::upsertWorkspace(bootstrap, default_workspace.id,
                                      default_workspace.domain_profile_json);
    if (default_workspace.label || default_workspace.description) {
        updateDefaultWorkspaceMetadata(bootstrap);
    }

    bool empty_graph = false;
    if (config.warn_on_empty_graph) {
        empty_graph = row_counts::countRows(bootstrap, row_counts::CountedTable::graph_entity) == 0;
    }
    if (empty_graph) {
        logging::warn("standalone sqlite is empty at " + config.db_path +
                          "; bootstrap it with the baseline SQL before starting the dashboard",
                      kHttpScope);
    } else {
        logging::info("standalone sqlite ready at " + config.db_path, kHttpScope);
    }
}

void LoomcoreHttpApp::updateDefaultWorkspaceMetadata(const Database& db) {
    const DefaultWorkspaceOptions& default_workspace = config.default_workspace;
    Statement stmt(db, kUpdateWorkspaceMetadataSql);
    stmt.bindOptionalText(1, default_workspace.label)
        .bindOptionalText(2, default_workspace.description)
        .bindText(3, default_workspace.id);
    stmt.stepDone();
}

void LoomcoreHttpApp::serveConnection(int fd) {
    const RequestLoopSettings settings{
        listen_addr.isLoopback(),
        config.api_token ? std::optional<std::string_view>(*config.api_token) : std::nullopt,
        config.max_body_bytes, connection_timeouts, &reply_budget};
    Router router(context());
    http_app::serveConnection(fd, settings, router);
}

void LoomcoreHttpApp::listen() {
    listener.open();
}

void LoomcoreHttpApp::serve() {
    logging::info(config.service_name + " listening on " + config.addr_text + " (" +
                      (http_server_config::isLoopbackListenText(config.addr_text)
                           ? "loopback-only"
                           : "non-loopback") +
                      ", max_body_bytes=" + std::to_string(config.max_body_bytes) +
                      ", max_connections=" + std::to_string(config.max_connections) + ")",
                  kHttpScope);
    listener.acceptForever([this](int fd) { serveConnection(fd); });
}

} // namespace http_app
