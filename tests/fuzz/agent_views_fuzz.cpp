// libFuzzer target for the agent-memory views: the four handlers called in process with an
// arbitrary query string on a small fixture. For a longer run:
//
//   cmake --preset fuzz && cmake --build --preset fuzz
//   mkdir -p corpus && build/fuzz/tests/fuzz/agent_views_fuzz -max_total_time=120 corpus
//
// Every input either answers 200 with a body of its kind (JSON for the three projection views,
// a TOON pack document otherwise) or fails with a named error that the server answers 400, or
// 500 for a damaged row; nothing else.
#include "backend/routes/http_app_context.hpp"
#include "backend/routes/routes_projections.hpp"
#include "backend/server/http_app_reply.hpp"
#include "base/errors.hpp"
#include "base/json_reader.hpp"
#include "store/facet_sqlite.hpp"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace {

// The rows vary what a query can meet: scope NULL or starting with acme, weights 0 and 1e300, a
// NULL rank_hint, alpha in both letter cases, and 42 inside a string and as a number. Entity d1
// shares only the value pr1 with r1, while a relation row joins r1 to e1.
constexpr const char* kFixture = R"sql(
INSERT INTO projections(id, agent_id, scope, proj_type, content, weight, source_ref, status) VALUES
  ('p1', 'a1', NULL, 'NOTE', 'Acme ships widgets', 0.6, NULL, 'active'),
  ('p2', 'a1', 'acme:plans', 'CONSTRAINT', 'budget rule', 0, 'doc:1', 'blocking'),
  ('p3', 'a1', 'acme-old', 'NOTE', 'acme legacy', 1e300, NULL, 'active');
INSERT INTO workspaces(id, workspace_id) VALUES ('w1', 'w1');
INSERT INTO graph_entity(entity_id, workspace_id, entity_type, name, confidence, metadata_json) VALUES
  (1, 'w1', 'ProjectionResult', 'r1', 0.9, '{"projection_id":"pr1"}'),
  (2, 'w1', 'Evidence', 'e1', 0.5, '{}'),
  (3, 'w1', 'DeltaFinding', 'd1', 0.1, '{"metric":"pr1"}');
INSERT INTO graph_relation(relation_id, workspace_id, relation_type, source_id, target_id) VALUES
  (10, 'w1', 'supports', 1, 2);
INSERT INTO memory_items(id, user_id, content) VALUES ('i1', 'u1', 'x');
INSERT INTO memory_projections(id, item_id, user_id, projection_type, content, rank_hint, metadata_json) VALUES
  ('m1', 'i1', 'u1', 'NOTE', 'alpha note', 0.9, '{"who":"player:42"}'),
  ('m2', 'i1', 'u1', 'fact', 'ALPHA fact', NULL, '{"tags":[42]}');
)sql";

// The store is a file because the writer and the read pool each open it by path; separate private
// in-memory databases would not share rows. app_ is built from the members above it and declared
// last, so it is destroyed first.
class Fixture {
  public:
    Fixture()
        : path_(std::filesystem::temp_directory_path() /
                ("quellfin-agent-views-fuzz-" + std::to_string(::getpid()) + ".sqlite")) {
        // The process id keeps parallel runs apart, but ids are reused, and a leftover file would
        // already hold the fixture's rows.
        std::filesystem::remove(path_);
        {
            // The inner block ends this setup connection before the writer and the read pool open
            // the same file.
            const facet_sqlite::Database db = facet_sqlite::Database::open(path_.string());
            db.applyStandaloneSchema();
            db.exec(kFixture);
        }
        config_.db_path = path_.string();
        writer_ =
            std::make_unique<http_app::WriterLane>(facet_sqlite::Database::open(path_.string()));
        reads_ = std::make_unique<http_app::ReadConnectionPool>(path_.string(), 1000, 1);
        app_ = std::make_unique<http_app::AppContext>(
            http_app::AppContext{config_, *writer_, *reads_});
    }

    const http_app::AppContext& app() const { return *app_; }

  private:
    std::filesystem::path path_;
    http_app::LoomcoreHttpOptions config_;
    std::unique_ptr<http_app::WriterLane> writer_;
    std::unique_ptr<http_app::ReadConnectionPool> reads_;
    std::unique_ptr<http_app::AppContext> app_;
};

void call(const Fixture& fixture, http_app::Handler handler, std::string_view query, bool json) {
    http_app::RequestHead head;
    // The handler is called directly, with no routing, so one made-up path serves all four and
    // only the query varies.
    http_app::RouteRequest request{head, "/api/loomcore/x", query, {}, nullptr, 0, false};
    try {
        const http_app::Response response = handler(fixture.app(), request);
        if (response.status != 200 || (json && !json_reader::isValid(response.body)) ||
            (!json && !response.body.starts_with("kind: pack_context\n"))) {
            std::abort();
        }
    } catch (const Failure& failure) {
        // Only Failure is caught; another exception type would escape the target, and libFuzzer
        // would report it as a crash.
        const int status = http_app::statusForError(failure.code());
        if (status != 400 && status != 500) {
            std::abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Built on the first input and kept for the whole process, so schema and rows are set up once
    // and later inputs share the same store.
    static const Fixture fixture;
    // A view of the raw bytes with no terminator: it may be empty or contain zero bytes.
    const std::string_view query(reinterpret_cast<const char*>(data), size);
    call(fixture, http_app::handleQuellfinProjectionsRelevance, query, true);
    call(fixture, http_app::handleQuellfinPackProjections, query, true);
    call(fixture, http_app::handleQuellfinProjectionGet, query, true);
    // This view does not answer in JSON, so its body is checked by its first line instead.
    call(fixture, http_app::handlePack, query, false);
    return 0;
}
