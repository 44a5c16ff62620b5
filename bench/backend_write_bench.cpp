// Loopback throughput of the backend's write side: fact writes per second (with and without a
// search sync trigger on the facts' table) beside the same row written with the C API, one row
// per transaction, from 1 and 8 clients; and SQL reads per second on the read lane.
//
// Starts the real quellfin-backend on a temporary database: QUELLFIN_BACKEND_BIN names the
// binary, by default the one beside this build's bench directory. Each client is one keep-alive
// connection sending one request at a time, so the figures are request round trips.
#include "bench_backend.hpp"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <sqlite3.h>
#include <string>
#include <vector>

namespace {

using bench_backend::BenchBackend;
using bench_backend::factBody;
using test_support::HttpClient;

// Fact writes from `state.threads()` clients on one backend; fact numbers never repeat across
// clients, so every write makes a new fact.
void runFactWrites(benchmark::State& state, bool with_search_sync) {
    static BenchBackend* backend = nullptr;
    static bool ready = false;
    if (state.thread_index() == 0) {
        backend = new BenchBackend();
        ready = !backend->failure();
        if (ready && with_search_sync) {
            ready =
                HttpClient(backend->port())
                    .post(
                        "/api/loomcore/sql",
                        R"J({"sql":"INSERT INTO bm25_sync_triggers(table_id, id_column, content_column) VALUES (1, 'doc_id', 'content')"})J")
                    .status == 200;
        }
    }
    std::mt19937_64 rng(42 + static_cast<std::uint64_t>(state.thread_index()));
    std::uint64_t n = static_cast<std::uint64_t>(state.thread_index()) << 32;
    std::unique_ptr<HttpClient> client;
    // Only inside the loop may the other threads look at the backend: the loop's start is where
    // they wait for thread 0 to have made it.
    for (auto _ : state) {
        if (!client) {
            if (!ready) {
                state.SkipWithError(backend->failure() ? backend->failure()->c_str()
                                                       : "could not add the sync trigger");
                break;
            }
            client = std::make_unique<HttpClient>(backend->port());
        }
        if (client->post("/api/loomcore/facts/write", factBody(rng, n++)).status != 200) {
            state.SkipWithError("fact write failed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    client.reset();
    if (state.thread_index() == 0) {
        delete backend;
        backend = nullptr;
    }
}

void BM_FactWrite(benchmark::State& state) {
    runFactWrites(state, false);
}
BENCHMARK(BM_FactWrite)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(1)->Threads(8);

// The anchor of BM_FactWrite: the same row (id, schema, the same twelve-word content, facets,
// workspace, source reference, document number) written with the C API straight into a file
// in WAL mode with synchronous=NORMAL, one row per transaction ("BEGIN IMMEDIATE", INSERT,
// "COMMIT", each prepared once), from `state.threads()` threads with a connection each. What a
// plain script on the file does; a writer that finds the file locked waits in SQLite's busy
// handler.
class RawFactWriter {
  public:
    explicit RawFactWriter(const std::string& path) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            return;
        }
        sqlite3_busy_timeout(db_, 60000);
        const auto prepare = [this](const char* sql, sqlite3_stmt** stmt) {
            return sqlite3_prepare_v2(db_, sql, -1, stmt, nullptr) == SQLITE_OK;
        };
        ok_ = sqlite3_exec(db_, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr) ==
                  SQLITE_OK &&
              prepare("BEGIN IMMEDIATE", &begin_) &&
              prepare("INSERT INTO raw_facts(id, schema_id, content, facets_json, workspace_id, "
                      "source_ref, doc_id) VALUES (?1, 'bench', ?2, ?3, 'default', ?4, ?5)",
                      &insert_) &&
              prepare("COMMIT", &commit_);
    }
    RawFactWriter(const RawFactWriter&) = delete;
    RawFactWriter& operator=(const RawFactWriter&) = delete;
    ~RawFactWriter() {
        sqlite3_finalize(begin_);
        sqlite3_finalize(insert_);
        sqlite3_finalize(commit_);
        sqlite3_close_v2(db_);
    }

    // False when a statement failed.
    bool write(std::uint64_t n, const std::string& content) {
        if (!ok_) {
            return false;
        }
        const std::string id = "id-" + std::to_string(n);
        const std::string facets = "{\"n\":" + std::to_string(n) + "}";
        const std::string ref = "ref-" + std::to_string(n);
        sqlite3_bind_text(insert_, 1, id.c_str(), static_cast<int>(id.size()), SQLITE_STATIC);
        sqlite3_bind_text(insert_, 2, content.c_str(), static_cast<int>(content.size()),
                          SQLITE_STATIC);
        sqlite3_bind_text(insert_, 3, facets.c_str(), static_cast<int>(facets.size()),
                          SQLITE_STATIC);
        sqlite3_bind_text(insert_, 4, ref.c_str(), static_cast<int>(ref.size()), SQLITE_STATIC);
        sqlite3_bind_int64(insert_, 5, static_cast<sqlite3_int64>(n));
        const bool done = stepDone(begin_) && stepDone(insert_) && stepDone(commit_);
        if (!done && !sqlite3_get_autocommit(db_)) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        }
        return done;
    }

  private:
    static bool stepDone(sqlite3_stmt* stmt) {
        const int rc = sqlite3_step(stmt);
        sqlite3_reset(stmt);
        return rc == SQLITE_DONE;
    }
    sqlite3* db_ = nullptr;
    sqlite3_stmt* begin_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* commit_ = nullptr;
    bool ok_ = false;
};

void BM_FactWriteRawAnchor(benchmark::State& state) {
    static test_support::TempDir* dir = nullptr;
    static std::string path;
    if (state.thread_index() == 0) {
        dir = new test_support::TempDir();
        path = dir->file("raw.sqlite");
        sqlite3* db = nullptr;
        sqlite3_open(path.c_str(), &db);
        sqlite3_exec(db,
                     "PRAGMA journal_mode = WAL; CREATE TABLE raw_facts(id TEXT PRIMARY KEY, "
                     "schema_id TEXT NOT NULL, content TEXT NOT NULL, facets_json TEXT NOT NULL, "
                     "workspace_id TEXT NOT NULL, source_ref TEXT, doc_id INTEGER UNIQUE)",
                     nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    std::mt19937_64 rng(42 + static_cast<std::uint64_t>(state.thread_index()));
    std::uint64_t n = static_cast<std::uint64_t>(state.thread_index()) << 32;
    std::unique_ptr<RawFactWriter> writer;
    for (auto _ : state) {
        if (!writer) {
            writer = std::make_unique<RawFactWriter>(path);
        }
        if (!writer->write(n++, bench_backend::factContent(rng))) {
            state.SkipWithError("raw write failed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    writer.reset();
    if (state.thread_index() == 0) {
        delete dir;
        dir = nullptr;
    }
}
BENCHMARK(BM_FactWriteRawAnchor)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Threads(1)
    ->Threads(8);

void BM_FactWriteWithSearchSync(benchmark::State& state) {
    runFactWrites(state, true);
}
BENCHMARK(BM_FactWriteWithSearchSync)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Point reads by document number over 2000 facts, on the read lane (pooled read-only
// connections), from `state.threads()` concurrent clients.
void BM_SqlReadLane(benchmark::State& state) {
    static BenchBackend* backend = nullptr;
    if (state.thread_index() == 0) {
        backend = new BenchBackend();
        HttpClient setup(backend->port());
        std::mt19937_64 rng(7);
        for (std::uint64_t n = 0; !backend->failure() && n < 2000; ++n) {
            setup.post("/api/loomcore/facts/write", factBody(rng, n));
        }
    }
    // Threads start their loop together, after thread 0 has finished the set-up above.
    std::mt19937_64 rng(static_cast<std::uint64_t>(state.thread_index()) + 1);
    std::unique_ptr<HttpClient> client;
    // Only inside the loop may the other threads look at the backend: the loop's start is where
    // they wait for thread 0 to have made it.
    for (auto _ : state) {
        if (!client) {
            if (backend->failure()) {
                state.SkipWithError(backend->failure()->c_str());
                break;
            }
            client = std::make_unique<HttpClient>(backend->port());
        }
        const std::string body =
            R"({"sql":"SELECT id, content, facets_json FROM agent_facts WHERE doc_id = ?1","params":[)" +
            std::to_string(rng() % 2000 + 1) + "]}";
        if (client->post("/api/loomcore/sql", body).status != 200) {
            state.SkipWithError("read failed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    client.reset();
    if (state.thread_index() == 0) {
        delete backend;
        backend = nullptr;
    }
}
BENCHMARK(BM_SqlReadLane)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(1)->Threads(4);

// SELECT 1 on the read lane: what every read-lane request costs besides its query (the request,
// the read connection, the policy), from `state.threads()` concurrent clients.
void BM_SqlReadLaneSelectOne(benchmark::State& state) {
    static BenchBackend* backend = nullptr;
    if (state.thread_index() == 0) {
        backend = new BenchBackend();
    }
    std::unique_ptr<HttpClient> client;
    // Only inside the loop may the other threads look at the backend: the loop's start is where
    // they wait for thread 0 to have made it.
    for (auto _ : state) {
        if (!client) {
            if (backend->failure()) {
                state.SkipWithError(backend->failure()->c_str());
                break;
            }
            client = std::make_unique<HttpClient>(backend->port());
        }
        if (client->post("/api/loomcore/sql", R"({"sql":"SELECT 1"})").status != 200) {
            state.SkipWithError("read failed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    client.reset();
    if (state.thread_index() == 0) {
        delete backend;
        backend = nullptr;
    }
}
BENCHMARK(BM_SqlReadLaneSelectOne)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Threads(1)
    ->Threads(4)
    ->Threads(32);
BENCHMARK(BM_SqlReadLane)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(32);

} // namespace
