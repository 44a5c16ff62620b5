#include "backend/http_server.hpp"

#include "backend/http_app.hpp"
#include "backend/http_server_config.hpp"
#include "backend/writer/client_sql_policy.hpp"
#include "base/diagnostics.hpp"
#include "base/errors.hpp"
#include "base/fd_io.hpp"
#include "base/logging.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace http_server {
namespace {

constexpr std::string_view kScope = "quellfin_backend";

constexpr std::string_view kUsage =
    "Usage:\n"
    "  quellfin-backend [--addr <ip:port>] [--db <sqlite_path>] [--pid-file <path>] [--init-only]\n"
    "\n"
    "Environment:\n"
    "  QUELLFIN_BACKEND_ADDR           listen address (default 127.0.0.1:8091)\n"
    "  QUELLFIN_SQLITE_PATH            SQLite file path (default data/quellfin.sqlite)\n"
    "  QUELLFIN_STATIC_DIR             optional static asset directory\n"
    "  QUELLFIN_WORKSPACE_NAME         workspace label seed (default default)\n"
    "  QUELLFIN_PID_FILE               optional pid file\n"
    "  QUELLFIN_BACKEND_MAX_BODY_BYTES max HTTP body bytes\n"
    "  QUELLFIN_BACKEND_MAX_CONNS      max concurrent HTTP connections\n"
    "  QUELLFIN_BACKEND_SQLITE_BUSY_TIMEOUT_MS SQLite busy timeout in milliseconds (default 1000)\n"
    "  QUELLFIN_API_TOKEN              bearer token; when set, every route but /health requires\n"
    "                                  \"Authorization: Bearer <token>\". Required to listen on a\n"
    "                                  non-loopback address: the API runs SQL and reads server "
    "files.\n"
    "\n"
    "Routes are provided by LoomCore:\n"
    "  POST /api/loomcore/sql\n"
    "  POST /api/loomcore/sql/session/open\n"
    "  POST /api/loomcore/sql/session/query\n"
    "  POST /api/loomcore/sql/session/close\n"
    "  GET  /api/loomcore/sql/write-status\n"
    "  GET  /api/loomcore/search-compact-info\n"
    "  GET  /api/loomcore/coverage?workspace_id=...\n"
    "  GET  /api/loomcore/coverage-by-domain?domain_or_workspace=...\n"
    "  GET  /api/loomcore/workspace-export?workspace_id=...\n"
    "  GET  /api/loomcore/workspace-export-by-domain?domain_or_workspace=...\n"
    "  GET  /api/loomcore/graph-path?source=...&target=...\n"
    "  GET  /api/loomcore/traverse?start=...&direction=...&depth=...\n"
    "  GET  /api/loomcore/pack?user_id=...&query=...&scope=...&limit=...\n"
    "  GET  /api/loomcore/quellfin/pack-projections?agent_id=...&query=...&scope=...&limit=...\n";

constexpr std::string_view kDefaultDescription = "Canonical QuellFin ontology and operating model. "
                                                 "Default bootstrap workspace; rows use "
                                                 "workspace_id default.";

http_app::LoomcoreHttpOptions appOptions(const http_server_config::StartupOptions& startup) {
    http_app::LoomcoreHttpOptions options;
    options.addr_text = startup.addr_text;
    options.db_path = startup.db_path;
    options.static_dir = startup.static_dir;
    options.max_body_bytes = startup.max_body_bytes;
    options.service_name = "quellfin-backend";
    const bool is_default = startup.workspace_name == "default";
    options.default_workspace.label =
        is_default ? std::string("QuellFin Operating Model") : startup.workspace_name;
    options.default_workspace.description =
        is_default ? std::string(kDefaultDescription) : startup.workspace_name;
    options.max_connections = startup.max_connections;
    options.sqlite_busy_timeout_ms = startup.sqlite_busy_timeout_ms;
    options.init_only = startup.init_only;
    options.graph_bitmap_mode = http_server_config::GraphBitmapMode::dense32;
    options.warn_on_empty_graph = false;
    options.enable_lab_routes = false;
    options.api_token = startup.api_token;
    return options;
}

int fail(Error code) {
    logging::error(errorName(code));
    return 1;
}

// Without a token the API (SQL, write sessions, server-side file imports) is open to whoever can
// connect, so it may only listen where nobody but this machine can connect.
bool refusesUnprotectedListen(const http_server_config::StartupOptions& startup) {
    // "--init-only" bootstraps the database and exits: nothing ever listens.
    if (startup.api_token || startup.init_only) {
        return false;
    }
    try {
        if (http_server_config::parseListenAddress(startup.addr_text).isLoopback()) {
            return false;
        }
    } catch (const Failure&) {
        return false; // a bad address is reported by the regular start-up path
    }
    logging::error("refusing to listen on non-loopback address " + startup.addr_text +
                       " without QUELLFIN_API_TOKEN: set a token or listen on 127.0.0.1",
                   kScope);
    return true;
}

} // namespace

void printUsage() {
    // Written directly rather than through the logger: a usage text that could not be written
    // must fail start-up with the write error.
    if (fd_io::writeAll(2, kUsage) != 0) {
        raise(Error::WriteFailed);
    }
}

http_server_config::StartupOptions
readStartupOptions(const std::vector<std::string_view>& args,
                   const http_server_config::EnvironmentValues& env) {
    http_server_config::StartupOptions startup =
        http_server_config::resolveStartupOptions(args, env);
    if (startup.help_requested) {
        printUsage();
        raise(Error::InvalidArguments);
    }
    return startup;
}

void writePidFile(std::string_view path) {
    const std::string name(path);
    const fd_io::UniqueFd fd(fd_io::retryOnInterrupt(
        [&] { return ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); }));
    if (!fd.valid()) {
        const int err = errno;
        raise(http_server_config::startupFileError(err), name);
    }
    const std::string pid = std::to_string(::getpid());
    if (const int err = fd_io::writeAll(fd.get(), pid + "\n"); err != 0) {
        raise(http_server_config::startupFileError(err), name);
    }
    logging::info("pid file: " + name + " (pid " + pid + ")", kScope);
}

int main(int argc, char** argv) {
    // The libraries' warnings and plain lines reach standard error through the backend's logger,
    // from every thread, for the whole life of the process.
    static const diagnostics::SinkScope diagnostics(logging::standardErrorSink());
    // A client that goes away mid-reply must fail that write, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    facet_sqlite::configureSqliteForProcess();
    // Statements allocate within budgets, client SQL's and the backend's own work alike (which
    // runs what clients plant), so that no client can take the process's memory.
    facet_sqlite::installMemoryBudgets(http_app::kClientSqlMemoryBytes);

    std::vector<std::string_view> args;
    for (int i = 1; i < argc; ++i) {
        args.emplace_back(argv[i]);
    }
    http_server_config::StartupOptions startup;
    try {
        startup = readStartupOptions(args, http_server_config::EnvironmentValues::fromProcess());
    } catch (const Failure& failure) {
        if (!failure.detail().empty()) {
            logging::error(failure.detail(), kScope);
        }
        return fail(failure.code());
    }
    if (refusesUnprotectedListen(startup)) {
        return fail(Error::InvalidArguments);
    }
    // The pid file is written once the database is open (and the address taken); refused now, a
    // pid file that leads to the database leaves nothing made.
    if (startup.pid_file) {
        try {
            fd_io::keepFromOutputs(startup.db_path);
            fd_io::refuseKeptOutput(*startup.pid_file);
        } catch (const Failure& failure) {
            logging::error(failure.detail(), kScope);
            return fail(failure.code());
        }
    }

    // A write past the file-size limit (ulimit -f) would otherwise end the process by this signal
    // without a word; ignored, the write fails with EFBIG and whoever wrote answers the error.
    std::signal(SIGXFSZ, SIG_IGN);

    const auto options = appOptions(startup);
    logging::info("starting backend init: addr=" + startup.addr_text + ", db=" + startup.db_path +
                      ", max_body_bytes=" + std::to_string(startup.max_body_bytes) +
                      ", max_connections=" + std::to_string(startup.max_connections),
                  kScope);

    std::unique_ptr<http_app::LoomcoreHttpApp> app;
    try {
        app = http_app::LoomcoreHttpApp::initWithOptions(options);
    } catch (const Failure& failure) {
        logging::error("standalone HTTP init failed: addr=" + startup.addr_text + ", sqlite=" +
                           startup.db_path + ", error=" + std::string(errorName(failure.code())),
                       kScope);
        return fail(failure.code());
    }
    logging::info("sqlite ready at " + startup.db_path + " (workspace: " + startup.workspace_name +
                      ")",
                  kScope);

    // The pid file names a process that serves: a start that cannot take its address (another
    // backend's, say, started with the same pid file) must leave that file to its owner.
    const auto writeThePidFile = [&]() -> std::optional<Error> {
        if (startup.pid_file) {
            try {
                writePidFile(*startup.pid_file);
            } catch (const Failure& failure) {
                return failure.code();
            }
        }
        return std::nullopt;
    };
    if (startup.init_only) {
        const std::optional<Error> failed = writeThePidFile();
        return failed ? fail(*failed) : 0;
    }

    // The address is taken before the pid file is written, and the lines are logged in their
    // usual order once it is: a start that fails to listen logs what it always logged.
    try {
        app->listen();
    } catch (const Failure& failure) {
        logging::info("starting listener: addr=" + startup.addr_text, kScope);
        logging::error("standalone HTTP serve failed: addr=" + startup.addr_text + ", sqlite=" +
                           startup.db_path + ", error=" + std::string(errorName(failure.code())),
                       kScope);
        if (failure.code() == Error::Unexpected) {
            logging::error("hint: a network syscall (socket/bind) was likely denied "
                           "(EPERM/EACCES). Run the backend OUTSIDE any seccomp/agent sandbox, or "
                           "rebuild in debug (cmake --preset dev && cmake --build --preset dev "
                           "--target quellfin-backend) to surface the raw errno.",
                           kScope);
        }
        return fail(failure.code());
    }
    if (const std::optional<Error> failed = writeThePidFile()) {
        return fail(*failed);
    }
    logging::info("starting listener: addr=" + startup.addr_text, kScope);
    app->serve();
}

} // namespace http_server
