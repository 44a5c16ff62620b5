// The contextual search's hot paths: the whole search road in process (embedding count, BM25,
// optionally the exact vector scan, fusion) over 10k and 100k documents with D = 384, beside the
// BM25 and vector primitives alone in the same run, so the command's own share shows; the fusion
// and the rerank sort for 20, 200 and 2000 candidates; and the batch command's store loop (one
// autocommitted upsert per row) beside the same upserts in one transaction.
//
// The query embedding and the rerank are model calls and stay out: the road starts from a query
// vector already in hand. Corpora come from a fixed seed, built once per process in files under
// the temporary directory.
#include "contextual_search/contextual_search.hpp"
#include "search/search_sqlite.hpp"
#include "store/facet_sqlite.hpp"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using facet_sqlite::Database;
using facet_sqlite::Statement;

// These benchmarks draw on fixtures that are built on first use and kept in function-local
// statics. corpus() holds one filled database per document count, and storeDatabase() holds a
// separate one for the upsert loop. Each benchmark fetches its fixture before its timed loop, so
// building it isn't measured. The fusion and rerank cases need no database and work on lists made
// by candidates(). Rows written by the store case stay in its database from one iteration and one
// run to the next.
constexpr std::uint64_t kTable = 5;
constexpr std::size_t kDimensions = 384;
constexpr std::size_t kVocabulary = 5000;
constexpr std::size_t kWordsPerDocument = 12;
constexpr std::uint64_t kLimit = 20;

// The process id in the name keeps two benchmark processes running at once from sharing, or
// deleting, each other's files.
std::filesystem::path scratchDir() {
    return std::filesystem::temp_directory_path() /
           ("quellfin_contextual_search_bench_" + std::to_string(::getpid()));
}

// g_cleanup is initialized before main, while the databases in function-local statics are
// constructed later. Statics are destroyed in reverse order, so the databases close before their
// directory is removed.
struct ScratchCleanup {
    ~ScratchCleanup() {
        // With an error_code, remove_all reports a failure there instead of throwing; an exception
        // leaving a destructor would terminate the process.
        std::error_code ignored;
        std::filesystem::remove_all(scratchDir(), ignored);
    }
} g_cleanup;

std::string scratchPath(const std::string& name) {
    // SQLite creates a missing file but not a missing directory, so this has to come before the
    // open. It does nothing when the directory already exists.
    std::filesystem::create_directories(scratchDir());
    return (scratchDir() / name).string();
}

// Draws one normal value per component and advances the caller's generator, so the order of calls
// decides which vector comes out. The vectors aren't scaled to unit length.
std::vector<float> randomVector(std::mt19937_64& rng, std::size_t dimensions) {
    std::normal_distribution<float> normal(0.0F, 1.0F);
    std::vector<float> out(dimensions);
    for (float& v : out) {
        v = normal(rng);
    }
    return out;
}

// Table 5 with `documents` texts of Zipf-like words and one embedding of D = 384 each, indexed
// the way the rebuild does it.
Database& corpus(std::size_t documents) {
    static std::map<std::size_t, std::unique_ptr<Database>> corpora;
    auto& slot = corpora[documents];
    if (!slot) {
        slot = std::make_unique<Database>(
            Database::open(scratchPath("corpus_" + std::to_string(documents))));
        // Both settings must come before the transaction below, since SQLite won't switch to WAL
        // inside one. Turning synchronous off gives up durability, which a file deleted at exit
        // doesn't need.
        slot->exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = OFF");
        slot->applyStandaloneSchema();
        // The document count is the seed, so each size is reproducible, but the small corpus isn't
        // a prefix of the large one.
        std::mt19937_64 rng(documents);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        // Four inserts per document share this transaction; in autocommit, 100000 documents would
        // mean 400000 commits.
        facet_sqlite::Transaction tx(*slot);
        Statement doc(*slot, "INSERT INTO search_documents(table_id, doc_id, content) VALUES "
                             "(?1, ?2, ?3)");
        Statement fts(*slot, "INSERT INTO search_fts(rowid, content) VALUES (?1, ?2)");
        Statement map(
            *slot, "INSERT INTO search_fts_docs(fts_rowid, table_id, doc_id) VALUES (?1, ?2, ?3)");
        Statement emb(*slot, "INSERT INTO search_embeddings(table_id, doc_id, dimensions, "
                             "embedding_blob) VALUES (?1, ?2, ?3, ?4)");
        for (std::size_t i = 1; i <= documents; ++i) {
            std::string content;
            for (std::size_t w = 0; w < kWordsPerDocument; ++w) {
                // A uniform u becomes floor(5000^u): u = 0 gives rank 1, u = 0.5 gives 70, and
                // values near 1 give up to 4999. Rank r then has a chance of about ln((r+1)/r) /
                // ln 5000, roughly 8% for rank 1 and 0.17% for rank 70.
                const auto rank =
                    static_cast<std::size_t>(std::pow(static_cast<double>(kVocabulary), u(rng)));
                content += (w == 0 ? "w" : " w") + std::to_string(rank);
            }
            doc.bindUint64(1, kTable).bindUint64(2, i).bindText(3, content);
            doc.stepDone();
            // SQLite refuses new bindings on a statement that has been stepped and not reset,
            // hence the reset after each row.
            doc.reset();
            fts.bindInt64(1, static_cast<std::int64_t>(i)).bindText(2, content);
            fts.stepDone();
            fts.reset();
            // The FTS rowid and the document id are both i; this row ties the rowid back to its
            // table and document.
            map.bindInt64(1, static_cast<std::int64_t>(i)).bindUint64(2, kTable).bindUint64(3, i);
            map.stepDone();
            map.reset();
            emb.bindUint64(1, kTable)
                .bindUint64(2, i)
                .bindUint64(3, kDimensions)
                .bindBlob(4, search_sqlite::encodeEmbedding(randomVector(rng, kDimensions)));
            emb.stepDone();
            emb.reset();
        }
        tx.commit();
    }
    return *slot;
}

// With 12 words per document, about 4.5% of the documents contain w30, 2% contain w70 and 0.9%
// contain w150. That is near 450, 200 and 90 of 10000.
const std::string kQuery = "w30 w70 w150";

// The fixed seed gives the hybrid road and the vector primitive the same query, so their times can
// be compared.
std::vector<float> queryVector() {
    std::mt19937_64 rng(42);
    return randomVector(rng, kDimensions);
}

// The command's road without the two model calls: count, BM25, (vector scan), fusion.
void BM_ContextualSearchRoad(benchmark::State& state) {
    const Database& db = corpus(static_cast<std::size_t>(state.range(0)));
    const bool hybrid = state.range(1) != 0;
    const std::vector<float> vector = queryVector();
    for (auto _ : state) {
        benchmark::DoNotOptimize(search_sqlite::countSearchEmbeddings(db, kTable));
        const auto bm25 = search_sqlite::searchFts5Bm25(db, kTable, kQuery, kLimit);
        // Stays empty in the "bm25" runs, so fusion still runs there, with only one list to merge.
        std::vector<interfaces::VectorSearchMatch> near;
        if (hybrid) {
            near = search_sqlite::searchEmbeddingExactTopK(
                db, kTable, vector, kLimit, interfaces::VectorDistanceMetric::cosine);
        }
        benchmark::DoNotOptimize(tool::contextualMatchesFromHybrid(
            tool::fuseBm25AndVectorMatches(bm25, near, 0.5, kLimit)));
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(hybrid ? "hybrid" : "bm25");
}
BENCHMARK(BM_ContextualSearchRoad)
    ->ArgsProduct({{10000, 100000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// Uses the same query and limit as the road, so the gap to a "bm25" road run is the embedding
// count, the fusion and the conversion.
void BM_Bm25Primitive(benchmark::State& state) {
    const Database& db = corpus(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(search_sqlite::searchFts5Bm25(db, kTable, kQuery, kLimit));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Bm25Primitive)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_VectorPrimitive(benchmark::State& state) {
    const Database& db = corpus(static_cast<std::size_t>(state.range(0)));
    const std::vector<float> vector = queryVector();
    for (auto _ : state) {
        benchmark::DoNotOptimize(search_sqlite::searchEmbeddingExactTopK(
            db, kTable, vector, kLimit, interfaces::VectorDistanceMetric::cosine));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VectorPrimitive)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------
// Fusion and rerank order

struct Candidates {
    std::vector<interfaces::DocScore> bm25;
    std::vector<interfaces::VectorSearchMatch> vector;
};

// k BM25 and k vector candidates, half of them the same documents.
Candidates candidates(std::size_t k) {
    std::mt19937_64 rng(k);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Candidates c;
    for (std::size_t i = 0; i < k; ++i) {
        // BM25 gets ids 0, 2, 4, 6 and the vector list 0, 3, 4, 7 for k = 4: even i gives a shared
        // id, odd i a different one. For even k that makes 3k/2 distinct documents. Scores are
        // random, so neither list is ordered by score.
        c.bm25.push_back({i * 2, 10.0 * u(rng)});
        c.vector.push_back({i * 2 + (i % 2), 0.0, u(rng)});
    }
    return c;
}

void BM_Fusion(benchmark::State& state) {
    const auto k = static_cast<std::size_t>(state.range(0));
    const Candidates c = candidates(k);
    for (auto _ : state) {
        // The limit k is below the 3k/2 distinct ids, so the fusion has more documents than it may
        // return.
        benchmark::DoNotOptimize(tool::fuseBm25AndVectorMatches(c.bm25, c.vector, 0.5, k));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * k));
}
BENCHMARK(BM_Fusion)->Arg(20)->Arg(200)->Arg(2000);

// Half the candidates scored by the reply, the sort that follows.
void BM_RerankApplyAndSort(benchmark::State& state) {
    const auto k = static_cast<std::size_t>(state.range(0));
    const Candidates c = candidates(k);
    const std::vector<tool::ContextualSearchMatch> fused =
        tool::contextualMatchesFromHybrid(tool::fuseBm25AndVectorMatches(c.bm25, c.vector, 0.5, k));
    std::vector<tool::RerankScoreRow> rows;
    std::mt19937_64 rng(7);
    // Takes every second fused match, and the scores run from 0/999 = 0.0 to 999/999 = 1.0
    // inclusive.
    for (std::size_t i = 0; i < fused.size(); i += 2) {
        rows.push_back({fused[i].doc_id, static_cast<double>(rng() % 1000) / 999.0});
    }
    for (auto _ : state) {
        // Scoring and sorting change the list in place, so each iteration starts from a fresh
        // copy, whose cost is part of the time.
        std::vector<tool::ContextualSearchMatch> list = fused;
        benchmark::DoNotOptimize(tool::applyRerankScores(list, rows));
        tool::sortContextualMatchesByRerank(list);
        benchmark::DoNotOptimize(list.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * k));
}
BENCHMARK(BM_RerankApplyAndSort)->Arg(20)->Arg(200)->Arg(2000);

// ---------------------------------------------------------------------------------------------
// Embedding store loop

constexpr std::size_t kStoreRows = 100;

Database& storeDatabase() {
    static std::unique_ptr<Database> db;
    if (!db) {
        // Default journal and synchronous settings, as the tool leaves them.
        db = std::make_unique<Database>(Database::open(scratchPath("store.db")));
        db->applyStandaloneSchema();
        facet_sqlite::Transaction tx(*db);
        Statement doc(*db, "INSERT INTO search_documents(table_id, doc_id, content) VALUES (?1, "
                           "?2, 'x')");
        // Ids 1 to 100 are the ones the store loop addresses as i + 1.
        for (std::size_t i = 1; i <= kStoreRows; ++i) {
            doc.bindUint64(1, kTable).bindUint64(2, i);
            doc.stepDone();
            doc.reset();
        }
        tx.commit();
    }
    return *db;
}

void BM_EmbeddingStore(benchmark::State& state) {
    const auto dimensions = static_cast<std::size_t>(state.range(0));
    const bool one_transaction = state.range(1) != 0;
    const Database& db = storeDatabase();
    std::mt19937_64 rng(dimensions);
    std::vector<std::vector<float>> vectors;
    // Vectors are generated ahead of the loop to keep random number generation out of the timing.
    for (std::size_t i = 0; i < kStoreRows; ++i) {
        vectors.push_back(randomVector(rng, dimensions));
    }
    for (auto _ : state) {
        // Left empty, each upsert commits by itself. When filled, one transaction spans the 100
        // upserts of this iteration and ends with it.
        std::optional<facet_sqlite::Transaction> tx;
        if (one_transaction) {
            tx.emplace(db);
        }
        for (std::size_t i = 0; i < kStoreRows; ++i) {
            search_sqlite::upsertSearchEmbedding(db, kTable, i + 1, vectors[i]);
        }
        // The commit sits inside the timed loop, so its cost counts against the single-transaction
        // runs.
        if (tx) {
            tx->commit();
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kStoreRows));
    state.SetLabel(one_transaction ? "one transaction" : "autocommit per row");
}
BENCHMARK(BM_EmbeddingStore)->ArgsProduct({{384, 1536}, {0, 1}})->Unit(benchmark::kMillisecond);

} // namespace
