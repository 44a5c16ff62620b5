#include "backend/http_app.hpp"

#include "base/errors.hpp"
#include "base/logging.hpp"
#include "store/workspace_sqlite.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <netinet/in.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

namespace http_app {
namespace {

using facet_sqlite::Database;
using facet_sqlite::Statement;

constexpr std::string_view kBackendScope = "quellfin_backend";

constexpr std::string_view kUpdateWorkspaceMetadataSql =
    "UPDATE workspaces SET label = COALESCE(?1, label), description = COALESCE(?2, description) "
    "WHERE id = ?3";

void ensureDatabaseDirectory(const std::string& db_path) {
    const std::filesystem::path parent = std::filesystem::path(db_path).parent_path();
    if (parent.empty() || parent == ".") {
        return;
    }
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) {
        raise(ec == std::errc::permission_denied ? Error::AccessDenied : Error::Unexpected,
              ec.message());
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

Error socketError(int err) {
    switch (err) {
    case EADDRINUSE:
        return Error::AddressInUse;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return Error::SystemResources;
    default:
        // A permission refusal and everything else without a name of its own; the entry point
        // prints the sandbox hint for this one.
        return Error::Unexpected;
    }
}

struct WorkerStart {
    LoomcoreHttpApp* app;
    int fd;
};

void* connectionWorker(void* raw) {
    std::unique_ptr<WorkerStart> start(static_cast<WorkerStart*>(raw));
    try {
        start->app->serveConnection(start->fd);
    } catch (const Failure& failure) {
        if (failure.code() != Error::BrokenPipe && failure.code() != Error::ConnectionResetByPeer) {
            logging::error("connection failed: " + std::string(errorName(failure.code())),
                           kHttpScope);
        }
    } catch (const std::bad_alloc&) {
        logging::error("connection failed: OutOfMemory", kHttpScope);
    } catch (const std::exception&) {
        logging::error("connection failed: Unexpected", kHttpScope);
    }
    start->app->releaseConnectionSlot();
    return nullptr;
}

// Starts one detached thread with the large stack the handlers are written for.
void spawnWorker(LoomcoreHttpApp* app, int fd) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        raise(Error::SystemResources);
    }
    struct AttrGuard {
        pthread_attr_t* attr;
        ~AttrGuard() { pthread_attr_destroy(attr); }
    } guard{&attr};
    if (pthread_attr_setstacksize(&attr, kThreadStackBytes) != 0 ||
        pthread_attr_setguardsize(&attr, 4096) != 0) {
        raise(Error::SystemResources);
    }
    auto start = std::make_unique<WorkerStart>(WorkerStart{app, fd});
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, connectionWorker, start.get());
    if (rc != 0) {
        raise(rc == EAGAIN ? Error::SystemResources : Error::Unexpected);
    }
    start.release(); // the thread owns it now
    pthread_detach(thread);
}

void rejectBusyConnection(int fd) {
    std::string_view rest = kBusyReply;
    while (!rest.empty()) {
        const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break; // the client is not waiting for an answer; closing is all that is left
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
}

} // namespace

void setBusyTimeout(const Database& db, std::uint32_t busy_timeout_ms) {
    const int ms = busy_timeout_ms > 0x7fffffffu ? 0x7fffffff : static_cast<int>(busy_timeout_ms);
    if (sqlite3_busy_timeout(db.handle(), ms) != SQLITE_OK) {
        raise(Error::ExecFailed, "busy timeout");
    }
}

void applyReadConnectionPragmas(const Database& db, std::uint32_t busy_timeout_ms) {
    setBusyTimeout(db, busy_timeout_ms);
}

void applyWriterConnectionPragmas(const Database& db, std::uint32_t busy_timeout_ms) {
    setBusyTimeout(db, busy_timeout_ms);
    db.exec("PRAGMA journal_mode=WAL");
    db.exec("PRAGMA synchronous=NORMAL");
}

std::unique_ptr<LoomcoreHttpApp>
LoomcoreHttpApp::initWithOptions(const LoomcoreHttpOptions& options) {
    // Parsed first so that a bad address never touches the database file.
    const auto listen_addr = http_server_config::parseListenAddress(options.addr_text);

    std::unique_ptr<LoomcoreHttpApp> app(new LoomcoreHttpApp());
    app->listen_addr = listen_addr;
    app->listen_addr_text = options.addr_text;
    app->db_path = options.db_path;
    app->static_dir = options.static_dir;
    app->default_workspace = options.default_workspace;
    app->service_name = options.service_name;
    app->max_body_bytes = options.max_body_bytes;
    app->max_connections = options.max_connections;
    app->sqlite_busy_timeout_ms = options.sqlite_busy_timeout_ms;
    app->graph_bitmap_mode = options.graph_bitmap_mode;
    app->enable_lab_routes = options.enable_lab_routes;
    app->warn_on_empty_graph = options.warn_on_empty_graph;
    app->init_only = options.init_only;
    app->api_token = options.api_token;

    ensureDatabaseDirectory(app->db_path);
    app->writer_db = Database::open(app->db_path);
    applyWriterConnectionPragmas(app->writer_db, app->sqlite_busy_timeout_ms);
    app->initDatabase();
    return app;
}

LoomcoreHttpApp::~LoomcoreHttpApp() {
    // Sessions still open roll back explicitly, so a failure is logged rather than lost in close.
    closeAllSqlSessions();
    writer_db.close();
    clearWriterLastError();
}

void LoomcoreHttpApp::initDatabase() {
    ensureDatabaseDirectory(db_path);
    Database bootstrap = Database::open(db_path);
    applyWriterConnectionPragmas(bootstrap, sqlite_busy_timeout_ms);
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

    workspace_sqlite::upsertWorkspace(bootstrap, default_workspace.id,
                                      default_workspace.domain_profile_json);
    if (default_workspace.label || default_workspace.description) {
        updateDefaultWorkspaceMetadata(bootstrap);
    }

    bool empty_graph = false;
    if (warn_on_empty_graph) {
        Statement count(bootstrap, "SELECT COUNT(*) FROM graph_entity");
        count.stepRow();
        empty_graph = count.columnInt64(0) == 0;
    }
    if (empty_graph) {
        logging::warn("standalone sqlite is empty at " + db_path +
                          "; bootstrap it with the baseline SQL before starting the dashboard",
                      kHttpScope);
    } else {
        logging::info("standalone sqlite ready at " + db_path, kHttpScope);
    }
}

void LoomcoreHttpApp::updateDefaultWorkspaceMetadata(const Database& db) {
    Statement stmt(db, kUpdateWorkspaceMetadataSql);
    stmt.bindOptionalText(1, default_workspace.label)
        .bindOptionalText(2, default_workspace.description)
        .bindText(3, default_workspace.id);
    stmt.stepDone();
}

bool LoomcoreHttpApp::tryAcquireConnectionSlot() {
    std::lock_guard guard(connection_slots_mutex);
    if (active_connections >= max_connections) {
        return false;
    }
    ++active_connections;
    return true;
}

void LoomcoreHttpApp::releaseConnectionSlot() {
    std::lock_guard guard(connection_slots_mutex);
    if (active_connections > 0) {
        --active_connections;
    }
}

std::uint32_t LoomcoreHttpApp::activeConnections() {
    std::lock_guard guard(connection_slots_mutex);
    return active_connections;
}

void LoomcoreHttpApp::serve() {
    const int family = listen_addr.ipv6 ? AF_INET6 : AF_INET;
    const int listener = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        raise(socketError(errno), "socket");
    }
    // Address reuse only: SO_REUSEPORT would let a second backend bind the same port and
    // silently take half of the connections.
    const int one = 1;
    if (::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        const int err = errno;
        ::close(listener);
        raise(socketError(err), "setsockopt");
    }
    int rc;
    if (listen_addr.ipv6) {
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_port = htons(listen_addr.port);
        std::memcpy(&sa.sin6_addr, listen_addr.bytes.data(), 16);
        rc = ::bind(listener, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    } else {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(listen_addr.port);
        std::memcpy(&sa.sin_addr, listen_addr.bytes.data(), 4);
        rc = ::bind(listener, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    }
    if (rc != 0 || ::listen(listener, 128) != 0) {
        const int err = errno;
        ::close(listener);
        raise(socketError(err), "bind/listen");
    }

    logging::info(service_name + " listening on " + listen_addr_text + " (" +
                      (http_server_config::isLoopbackListenText(listen_addr_text)
                           ? "loopback-only"
                           : "non-loopback") +
                      ", max_body_bytes=" + std::to_string(max_body_bytes) +
                      ", max_connections=" + std::to_string(max_connections) + ")",
                  kHttpScope);

    while (true) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            const int err = errno;
            if (err == EINTR) {
                continue;
            }
            const Error code =
                err == ECONNABORTED ? Error::ConnectionResetByPeer : socketError(err);
            logging::error("accept failed: " + std::string(errorName(code)), kHttpScope);
            continue;
        }
        if (!tryAcquireConnectionSlot()) {
            logging::warn("rejecting connection on " + listen_addr_text +
                              ": max_connections=" + std::to_string(max_connections) + " reached",
                          kHttpScope);
            rejectBusyConnection(fd);
            continue;
        }
        try {
            spawnWorker(this, fd);
        } catch (const Failure& failure) {
            releaseConnectionSlot();
            logging::error("spawn worker failed: " + std::string(errorName(failure.code())),
                           kHttpScope);
            ::close(fd);
        } catch (const std::bad_alloc&) {
            releaseConnectionSlot();
            logging::error("spawn worker failed: OutOfMemory", kHttpScope);
            ::close(fd);
        }
    }
}

} // namespace http_app
