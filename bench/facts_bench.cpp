// One-fact write transactions as the backend runs them on its writer connection: the fact write
// (its own "BEGIN IMMEDIATE" .. "COMMIT") followed by the live-view staleness mark of the
// workspace, beside the anchor of raw SQLite one-row write transactions on a table of the same
// shape. Each write commits on its own; nothing is batched.
//
// With the search sync: the fact write route's whole path (fact, gated full-text sync of its
// content, staleness mark) over a search index of 1k and 20k documents, beside the anchor of one
// row and one FTS5 row per transaction over an FTS5 table of as many documents; both count the
// WAL frames each write appends (write amplification).
//
// Files use WAL with synchronous=NORMAL, as the backend does. Data is generated deterministically
// (fixed seed).
#include "quality/answer_artifacts.hpp"
#include "search/search_sqlite.hpp"
#include "store/facet_sqlite.hpp"
#include "store/facts_sqlite.hpp"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using facet_sqlite::Database;
using facet_sqlite::Statement;

constexpr std::string_view kWorkspace = "bench";
constexpr std::uint64_t kSeedText = 0x5eed5eedULL;

fs::path benchDir() {
    static const fs::path dir = [] {
        fs::path d =
            fs::temp_directory_path() / ("quellfin-facts-bench-" + std::to_string(::getpid()));
        fs::create_directories(d);
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(fs::temp_directory_path() /
                               ("quellfin-facts-bench-" + std::to_string(::getpid())),
                           ec);
        });
        return d;
    }();
    return dir;
}

// A fresh schema file. Other workspaces hold live views, so the staleness mark has an index to
// search, while the benchmark's own workspace has none: the usual case of a fact write.
Database openBenchDb(const std::string& name) {
    const fs::path path = benchDir() / (name + ".sqlite");
    for (const char* suffix : {"", "-wal", "-shm"}) {
        fs::remove(path.string() + suffix);
    }
    Database db = Database::open(path.string());
    db.applyStandaloneSchema();
    db.exec("PRAGMA journal_mode = WAL");
    db.exec("PRAGMA synchronous = NORMAL");
    db.exec("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 200) "
            "INSERT INTO loomcore_answer_artifacts(artifact_id, slug, workspace_id, "
            "artifact_kind, public_label, lifecycle, state) "
            "SELECT 'view-' || x, 'view-' || x, 'other-' || (x % 20), 'live_answer_view', 'L', "
            "'active', 'fresh' FROM n");
    return db;
}

// Twelve words of a small vocabulary, the same on every run.
std::string content(std::mt19937_64& rng) {
    static constexpr std::array<std::string_view, 16> kWords = {
        "harbour", "invoice", "contract", "river",  "supplier", "delivery", "north", "quarter",
        "signed",  "pending", "renewal",  "budget", "meeting",  "customer", "late",  "review"};
    std::string out;
    for (int i = 0; i < 12; ++i) {
        if (i > 0) {
            out += ' ';
        }
        out += kWords[rng() % kWords.size()];
    }
    return out;
}

struct FactInput {
    std::string content, facets_json, source_ref;
};

// A new fact per call: a source reference not seen before (so the write tries the update, then
// inserts) and facets naming its number.
FactInput nextFact(std::mt19937_64& rng, std::int64_t n) {
    return FactInput{content(rng), "{\"n\":" + std::to_string(n) + "}", "ref-" + std::to_string(n)};
}

facts_sqlite::FactWrite factWrite(const FactInput& in) {
    facts_sqlite::FactWrite fact;
    fact.workspace_id = kWorkspace;
    fact.schema_id = "bench";
    fact.content = in.content;
    fact.facets_json = in.facets_json;
    fact.source_ref = in.source_ref;
    return fact;
}

// WAL frames appended by the connection's commits. Replaces SQLite's automatic checkpoint hook,
// so it checkpoints at the same 1000 frames itself.
class WalFrameCounter {
  public:
    explicit WalFrameCounter(const Database& db) {
        sqlite3_wal_hook(db.handle(), &WalFrameCounter::onCommit, this);
    }
    std::uint64_t frames() const { return frames_; }

  private:
    static int onCommit(void* self, sqlite3* db, const char* schema, int frames_in_wal) {
        auto& counter = *static_cast<WalFrameCounter*>(self);
        const auto now = static_cast<std::uint64_t>(frames_in_wal);
        // A WAL that restarted after a checkpoint counts from zero again.
        counter.frames_ += now >= counter.last_ ? now - counter.last_ : now;
        counter.last_ = now;
        if (frames_in_wal >= 1000) {
            sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        }
        return SQLITE_OK;
    }
    std::uint64_t frames_ = 0;
    std::uint64_t last_ = 0;
};

void setWriteCounters(benchmark::State& state, const WalFrameCounter& wal) {
    state.SetItemsProcessed(state.iterations());
    state.counters["wal_frames/write"] =
        static_cast<double>(wal.frames()) / static_cast<double>(state.iterations());
}

// The anchor: BEGIN IMMEDIATE, one INSERT, COMMIT, each statement prepared once.
void BM_RawOneRowWriteTransaction(benchmark::State& state) {
    Database db = openBenchDb("raw");
    db.exec("CREATE TABLE raw_anchor(id TEXT PRIMARY KEY, schema_id TEXT NOT NULL, content TEXT "
            "NOT NULL, facets_json TEXT NOT NULL, workspace_id TEXT NOT NULL, source_ref TEXT, "
            "doc_id INTEGER UNIQUE)");
    Statement begin(db, "BEGIN IMMEDIATE");
    Statement insert(db, "INSERT INTO raw_anchor(id, schema_id, content, facets_json, "
                         "workspace_id, source_ref, doc_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    Statement commit(db, "COMMIT");
    WalFrameCounter wal(db);
    std::mt19937_64 rng(42);
    std::int64_t n = 0;
    for (auto _ : state) {
        const FactInput in = nextFact(rng, ++n);
        begin.stepDone();
        begin.reset();
        insert.bindText(1, "id-" + std::to_string(n))
            .bindText(2, "bench")
            .bindText(3, in.content)
            .bindText(4, in.facets_json)
            .bindText(5, kWorkspace)
            .bindText(6, in.source_ref)
            .bindInt64(7, n);
        insert.stepDone();
        insert.reset();
        commit.stepDone();
        commit.reset();
    }
    setWriteCounters(state, wal);
}
BENCHMARK(BM_RawOneRowWriteTransaction);

// The statements of one connection, or none: every statement prepared per call.
struct Caches {
    std::optional<facts_sqlite::FactWriteCache> facts;
    std::optional<answer_artifacts::LiveViewStaleCache> views;

    Caches(const Database& db, bool cached) {
        if (cached) {
            facts.emplace(db);
            views.emplace(db);
        }
    }
    facts_sqlite::FactWriteCache* factCache() { return facts ? &*facts : nullptr; }
    answer_artifacts::LiveViewStaleCache* viewCache() { return views ? &*views : nullptr; }
};

// A new fact per write, then the staleness mark, as the backend's fact write route does.
void BM_FactWriteNew(benchmark::State& state, bool cached) {
    Database db = openBenchDb("new");
    Caches caches(db, cached);
    WalFrameCounter wal(db);
    std::mt19937_64 rng(42);
    std::int64_t n = 0;
    for (auto _ : state) {
        const FactInput in = nextFact(rng, ++n);
        benchmark::DoNotOptimize(facts_sqlite::writeFact(db, caches.factCache(), factWrite(in)));
        benchmark::DoNotOptimize(
            answer_artifacts::markWorkspaceLiveViewsStale(db, caches.viewCache(), kWorkspace));
    }
    setWriteCounters(state, wal);
}
BENCHMARK_CAPTURE(BM_FactWriteNew, uncached, false);
BENCHMARK_CAPTURE(BM_FactWriteNew, cached, true);

// The same source reference every time: the write updates the stored fact in place.
void BM_FactWriteUpdate(benchmark::State& state, bool cached) {
    Database db = openBenchDb("update");
    Caches caches(db, cached);
    std::mt19937_64 rng(42);
    FactInput in = nextFact(rng, 1);
    facts_sqlite::writeFact(db, factWrite(in));
    for (auto _ : state) {
        in.content = content(rng);
        benchmark::DoNotOptimize(facts_sqlite::writeFact(db, caches.factCache(), factWrite(in)));
        benchmark::DoNotOptimize(
            answer_artifacts::markWorkspaceLiveViewsStale(db, caches.viewCache(), kWorkspace));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_FactWriteUpdate, uncached, false);
BENCHMARK_CAPTURE(BM_FactWriteUpdate, cached, true);

// The staleness mark alone, for a workspace without live views.
void BM_StaleMarkNothingToMark(benchmark::State& state, bool cached) {
    Database db = openBenchDb("stale");
    Caches caches(db, cached);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            answer_artifacts::markWorkspaceLiveViewsStale(db, caches.viewCache(), kWorkspace));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_StaleMarkNothingToMark, uncached, false);
BENCHMARK_CAPTURE(BM_StaleMarkNothingToMark, cached, true);

// ---------------------------------------------------------------------------------------------
// Fact writes with the search sync

constexpr std::size_t kVocabulary = 50000;
constexpr int kIndexedDocumentTokens = 40;
constexpr int kFactTokens = 24;
// Every run writes this many facts, so each index grows by the same amount during the timing.
constexpr benchmark::IterationCount kSyncedWrites = 2000;

// Words with a roughly Zipfian frequency (log-uniform rank), so a few terms have postings that
// span much of the index, as in real text.
class ZipfText {
  public:
    explicit ZipfText(std::uint64_t seed) : rng_(seed) {
        std::mt19937_64 words_rng(seed ^ 0xabcdefULL);
        words_.reserve(kVocabulary);
        for (std::size_t i = 0; i < kVocabulary; ++i) {
            std::string word;
            const std::size_t length = 2 + words_rng() % 9;
            for (std::size_t k = 0; k < length; ++k) {
                word.push_back(static_cast<char>('a' + words_rng() % 26));
            }
            words_.push_back(std::move(word));
        }
    }

    std::string text(int tokens) {
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        std::string out;
        for (int i = 0; i < tokens; ++i) {
            const auto rank = static_cast<std::size_t>(
                std::exp(unit(rng_) * std::log(static_cast<double>(kVocabulary))) - 1.0);
            out += (i == 0 ? "" : " ") + words_[rank < kVocabulary ? rank : kVocabulary - 1];
        }
        return out;
    }

  private:
    std::mt19937_64 rng_;
    std::vector<std::string> words_;
};

// The anchor: one row and its FTS5 row per transaction, over an FTS5 table already holding
// `documents` rows of indexed-document size.
void BM_RawRowAndFtsTransaction(benchmark::State& state) {
    const auto documents = state.range(0);
    Database db = openBenchDb("raw_fts_" + std::to_string(documents));
    db.exec("CREATE TABLE raw_anchor(id TEXT PRIMARY KEY, schema_id TEXT NOT NULL, content TEXT "
            "NOT NULL, facets_json TEXT NOT NULL, workspace_id TEXT NOT NULL, source_ref TEXT, "
            "doc_id INTEGER UNIQUE);"
            "CREATE VIRTUAL TABLE raw_anchor_fts USING fts5(content)");
    ZipfText text(kSeedText);
    {
        facet_sqlite::Transaction tx(db);
        Statement fill(db, "INSERT INTO raw_anchor_fts(rowid, content) VALUES (?1, ?2)");
        for (std::int64_t n = 1; n <= documents; ++n) {
            fill.bindInt64(1, n).bindText(2, text.text(kIndexedDocumentTokens));
            fill.stepDone();
            fill.reset();
        }
        tx.commit();
    }
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    WalFrameCounter wal(db);
    Statement begin(db, "BEGIN IMMEDIATE");
    Statement insert(db, "INSERT INTO raw_anchor(id, schema_id, content, facets_json, "
                         "workspace_id, source_ref, doc_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    Statement insert_fts(db, "INSERT INTO raw_anchor_fts(rowid, content) VALUES (?1, ?2)");
    Statement commit(db, "COMMIT");
    std::int64_t n = documents;
    for (auto _ : state) {
        ++n;
        const std::string content = text.text(kFactTokens);
        begin.stepDone();
        begin.reset();
        insert.bindText(1, "id-" + std::to_string(n))
            .bindText(2, "bench")
            .bindText(3, content)
            .bindText(4, "{\"n\":" + std::to_string(n) + "}")
            .bindText(5, kWorkspace)
            .bindText(6, "ref-" + std::to_string(n))
            .bindInt64(7, n);
        insert.stepDone();
        insert.reset();
        insert_fts.bindInt64(1, n).bindText(2, content);
        insert_fts.stepDone();
        insert_fts.reset();
        commit.stepDone();
        commit.reset();
    }
    setWriteCounters(state, wal);
}
BENCHMARK(BM_RawRowAndFtsTransaction)
    ->Arg(1000)
    ->Arg(20000)
    ->Iterations(kSyncedWrites)
    ->Unit(benchmark::kMicrosecond);

// The fact write route's path with the facts' table under the search sync: the fact, the sync of
// its content as search document (1, doc_id), the staleness mark. The index already holds
// `documents` facts of indexed-document size. Uncached: every sync prepares its statements and
// reads its stopwords; cached: the writer's caches; the page cache in KiB (0: SQLite's default).
void BM_FactWriteWithSearchSync(benchmark::State& state) {
    const auto documents = state.range(0);
    const bool cached = state.range(1) != 0;
    const auto cache_kib = state.range(2);
    Database db = openBenchDb("synced_" + std::to_string(documents));
    ZipfText text(kSeedText);
    {
        facet_sqlite::Transaction tx(db);
        Statement fact(db, "INSERT INTO agent_facts(id, schema_id, content, workspace_id, "
                           "source_ref, doc_id) VALUES (?1, 'bench', ?2, ?3, ?1, ?4)");
        Statement doc(db, "INSERT INTO search_documents(table_id, doc_id, content, language) "
                          "VALUES (1, ?1, ?2, 'english')");
        for (std::int64_t n = 1; n <= documents; ++n) {
            const std::string content = text.text(kIndexedDocumentTokens);
            fact.bindText(1, "seed-" + std::to_string(n))
                .bindText(2, content)
                .bindText(3, kWorkspace)
                .bindInt64(4, n);
            fact.stepDone();
            fact.reset();
            doc.bindInt64(1, n).bindText(2, content);
            doc.stepDone();
            doc.reset();
        }
        db.exec("INSERT INTO bm25_sync_triggers(table_id, id_column, content_column) "
                "VALUES (1, 'doc_id', 'content')");
        tx.commit();
    }
    search_sqlite::rebuildSearchArtifacts(db);
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    if (cache_kib != 0) {
        db.exec("PRAGMA cache_size = -" + std::to_string(cache_kib));
    }
    WalFrameCounter wal(db);
    Caches caches(db, true);
    std::optional<search_sqlite::SearchSyncCache> sync_cache;
    if (cached) {
        sync_cache.emplace(db);
    }
    std::int64_t n = documents;
    for (auto _ : state) {
        ++n;
        const FactInput in{text.text(kFactTokens), "{\"n\":" + std::to_string(n) + "}",
                           "ref-" + std::to_string(n)};
        const facts_sqlite::FactWriteResult result =
            facts_sqlite::writeFact(db, caches.factCache(), factWrite(in));
        search_sqlite::syncSearchDocumentIfTriggered(db, sync_cache ? &*sync_cache : nullptr, 1,
                                                     result.doc_id, in.content, "english");
        benchmark::DoNotOptimize(
            answer_artifacts::markWorkspaceLiveViewsStale(db, caches.viewCache(), kWorkspace));
    }
    setWriteCounters(state, wal);
}
BENCHMARK(BM_FactWriteWithSearchSync)
    ->ArgNames({"documents", "cached", "cache_kib"})
    ->ArgsProduct({{1000, 20000}, {0, 1}, {0, 65536}})
    ->Iterations(kSyncedWrites)
    ->Unit(benchmark::kMicrosecond);

} // namespace
