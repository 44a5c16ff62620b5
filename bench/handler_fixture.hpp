// The backend's route handlers called in process, without sockets: one database file in the
// temporary directory, built once by the caller's `fill`, and the writer lane, read pool and
// application context the handlers take. For the endpoint benchmarks.
#pragma once

#include "backend/http_app_options.hpp"
#include "backend/routes/http_app_context.hpp"
#include "backend/server/http_app_head.hpp"
#include "backend/server/http_app_reply.hpp"
#include "backend/writer/read_pool.hpp"
#include "backend/writer/writer_lane.hpp"
#include "store/facet_sqlite.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>

namespace handler_fixture {

class HandlerFixture {
  public:
    // The file is "<stem>-<pid>.sqlite" with the standalone schema; `fill` runs on it before the
    // handlers' connections open. `default_workspace`, when given, is the configured default.
    HandlerFixture(const std::string& stem,
                   const std::function<void(const facet_sqlite::Database&)>& fill,
                   std::optional<std::string> default_workspace = std::nullopt)
        : path_(std::filesystem::temp_directory_path() /
                (stem + "-" + std::to_string(::getpid()) + ".sqlite")) {
        std::filesystem::remove(path_);
        {
            facet_sqlite::Database db = facet_sqlite::Database::open(path_.string());
            db.applyStandaloneSchema();
            fill(db);
        }
        config_.db_path = path_.string();
        if (default_workspace) {
            config_.default_workspace.id = *default_workspace;
        }
        writer_ =
            std::make_unique<http_app::WriterLane>(facet_sqlite::Database::open(path_.string()));
        reads_ = std::make_unique<http_app::ReadConnectionPool>(path_.string(), 1000, 1);
        app_ = std::make_unique<http_app::AppContext>(
            http_app::AppContext{config_, *writer_, *reads_});
    }
    ~HandlerFixture() {
        app_.reset();
        reads_.reset();
        writer_.reset();
        std::filesystem::remove(path_);
    }
    HandlerFixture(const HandlerFixture&) = delete;
    HandlerFixture& operator=(const HandlerFixture&) = delete;

    std::string path() const { return path_.string(); }

    // The size of the handler's reply body for one query, counted against the backend's reply
    // budget as the request loop counts it.
    std::size_t call(http_app::Handler handler, std::string_view query) {
        http_app::RequestHead head;
        http_app::RouteRequest request{head, "/api/loomcore/x", query, {}, nullptr, 0, false};
        const http_app::ReplyBuild build(&budget_);
        return handler(*app_, request).body.size();
    }

  private:
    http_app::ReplyBudget budget_{http_app::kReplyBudgetBytes, http_app::kSmallReplyShareBytes,
                                  http_app::kSmallReplyBytes};
    std::filesystem::path path_;
    http_app::LoomcoreHttpOptions config_;
    std::unique_ptr<http_app::WriterLane> writer_;
    std::unique_ptr<http_app::ReadConnectionPool> reads_;
    std::unique_ptr<http_app::AppContext> app_;
};

} // namespace handler_fixture
