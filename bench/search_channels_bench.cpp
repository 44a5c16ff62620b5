// The search routes' hot paths: BM25 over 10k and 100k documents beside the raw FTS5 bm25() query
// with the same MATCH, order and limit, and with the backend's own bm25 beside FTS5's; the exact
// vector scan in embedding bytes per second beside the machine's streaming read bandwidth and the
// in-memory cosine kernel alone (so SQLite's share shows); hybrid search (both channels and the
// fusion) over 10^5 documents; the facet postings path against the raw assignments; graph keyword
// search over 100k entities; and the case-blind substring test that scores its terms, on a part
// that almost matches everywhere, beside memmem over the same bytes lower-cased beforehand.
//
// Corpora come from a fixed seed and are built once per process in files under the temporary
// directory, so a filter that selects a few benchmarks builds only what they read.
#include "backend/routes/routes_search.hpp"
#include "backend/writer/client_sql_refusals.hpp"
#include "base/ascii.hpp"
#include "bundles/reindex_http.hpp"
#include "graph/graph_sqlite_views.hpp"
#include "search/facet_sqlite_facets.hpp"
#include "search/hybrid_search.hpp"
#include "search/search_sqlite.hpp"
#include "search/vector_distance.hpp"
#include "search/vector_matrix.hpp"
#include "store/facet_sqlite.hpp"
#include "store/roaring.hpp"
#include "vector_anchor.hpp"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using facet_sqlite::Database;
using facet_sqlite::Statement;

constexpr std::uint64_t kTable = 7;
constexpr std::size_t kVocabulary = 5000;
constexpr std::size_t kWordsPerDocument = 12;

std::string scratchPath(const std::string& name) {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("quellfin_search_channels_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return (dir / name).string();
}

struct ScratchCleanup {
    ~ScratchCleanup() {
        std::error_code ignored;
        std::filesystem::remove_all(
            std::filesystem::temp_directory_path() /
                ("quellfin_search_channels_bench_" + std::to_string(::getpid())),
            ignored);
    }
} g_cleanup;

std::string word(std::size_t rank) {
    return "w" + std::to_string(rank);
}

// Zipf-like ranks: a few frequent words, a long tail.
std::size_t zipfRank(std::mt19937_64& rng) {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    return static_cast<std::size_t>(std::pow(static_cast<double>(kVocabulary), u(rng))) - 1;
}

Database openCorpus(const std::string& name) {
    Database db = Database::open(scratchPath(name));
    db.exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = OFF");
    db.applyStandaloneSchema();
    return db;
}

// ---------------------------------------------------------------------------------------------
// Text

Database& textCorpus(std::size_t documents) {
    static std::map<std::size_t, std::unique_ptr<Database>> corpora;
    auto& slot = corpora[documents];
    if (!slot) {
        slot = std::make_unique<Database>(openCorpus("text_" + std::to_string(documents)));
        std::mt19937_64 rng(documents);
        facet_sqlite::Transaction tx(*slot);
        Statement fts(*slot, "INSERT INTO search_fts(rowid, content) VALUES (?1, ?2)");
        Statement map(
            *slot, "INSERT INTO search_fts_docs(fts_rowid, table_id, doc_id) VALUES (?1, ?2, ?3)");
        for (std::size_t i = 1; i <= documents; ++i) {
            std::string content;
            for (std::size_t w = 0; w < kWordsPerDocument; ++w) {
                content += (w == 0 ? "" : " ") + word(zipfRank(rng));
            }
            fts.bindInt64(1, static_cast<std::int64_t>(i)).bindText(2, content);
            fts.stepDone();
            fts.reset();
            map.bindInt64(1, static_cast<std::int64_t>(i)).bindUint64(2, kTable).bindUint64(3, i);
            map.stepDone();
            map.reset();
        }
        tx.commit();
    }
    return *slot;
}

// `terms` words of middling frequency (ranks 20 to 200), fixed per term count; with `repeated`,
// the most frequent word `terms` times instead (it is in about 60% of the documents, and every
// phrase of the OR query matches every row that holds it: the costliest query of that length).
std::string textQuery(std::size_t terms, bool repeated = false) {
    std::mt19937_64 rng(terms);
    std::string query;
    for (std::size_t i = 0; i < terms; ++i) {
        query += (i == 0 ? "" : " ") + word(repeated ? 0 : 20 + rng() % 180);
    }
    return query;
}

std::string textQuery(const benchmark::State& state) {
    return textQuery(static_cast<std::size_t>(state.range(1)), state.range(2) != 0);
}

// Candidate limit of a search for the best 10.
constexpr std::uint64_t kCandidates = 40;

// Arguments: documents, query terms, 1 for the one frequent word repeated (see textQuery). The
// largest term count is the bound a search takes.
void BM_Bm25Search(benchmark::State& state) {
    const Database& db = textCorpus(static_cast<std::size_t>(state.range(0)));
    const std::string query = textQuery(state);
    for (auto _ : state) {
        benchmark::DoNotOptimize(search_sqlite::searchFts5Bm25(db, kTable, query, kCandidates));
    }
    state.SetItemsProcessed(state.iterations());
}
constexpr auto kMaxTerms = static_cast<std::int64_t>(search_sqlite::kMaxFts5QueryTerms);
BENCHMARK(BM_Bm25Search)
    ->ArgsProduct({{10000, 100000}, {1, 3, 8, kMaxTerms}, {0}})
    ->Args({100000, kMaxTerms, 1})
    ->Unit(benchmark::kMicrosecond);

// The search on a connection as the backend opens them, where bm25 is the backend's own (each
// phrase's matches read once, for client SQL's sake): beside BM_Bm25Search, whose connection has
// FTS5's.
void BM_Bm25SearchBackendBm25(benchmark::State& state) {
    const auto documents = static_cast<std::size_t>(state.range(0));
    textCorpus(documents);
    static std::map<std::size_t, std::unique_ptr<Database>> connections;
    auto& db = connections[documents];
    if (!db) {
        db = std::make_unique<Database>(
            Database::open(scratchPath("text_" + std::to_string(documents))));
        http_app::installClientSqlRefusals(*db);
    }
    const std::string query = textQuery(state);
    for (auto _ : state) {
        benchmark::DoNotOptimize(search_sqlite::searchFts5Bm25(*db, kTable, query, kCandidates));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Bm25SearchBackendBm25)
    ->ArgsProduct({{10000, 100000}, {1, 3, 8, kMaxTerms}, {0}})
    ->Args({100000, kMaxTerms, 1})
    ->Unit(benchmark::kMicrosecond);

// The same MATCH, order and limit on the FTS5 table alone: no map join, no OR-query building.
void BM_Bm25RawFts5(benchmark::State& state) {
    const Database& db = textCorpus(static_cast<std::size_t>(state.range(0)));
    const std::string match = search_sqlite::buildFts5OrQuery(textQuery(state));
    for (auto _ : state) {
        Statement stmt(db, "SELECT rowid, -bm25(search_fts) FROM search_fts WHERE search_fts "
                           "MATCH ?1 ORDER BY bm25(search_fts) ASC LIMIT ?2");
        stmt.bindText(1, match).bindInt64(2, static_cast<std::int64_t>(kCandidates));
        std::size_t rows = 0;
        while (stmt.step()) {
            benchmark::DoNotOptimize(stmt.columnDouble(1));
            ++rows;
        }
        benchmark::DoNotOptimize(rows);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Bm25RawFts5)
    ->ArgsProduct({{10000, 100000}, {1, 3, 8, kMaxTerms}, {0}})
    ->Args({100000, kMaxTerms, 1})
    ->Unit(benchmark::kMicrosecond);

// Preparing the search statement alone: what a statement kept per connection saves per search.
void BM_Bm25Prepare(benchmark::State& state) {
    const Database& db = textCorpus(10000);
    const std::string_view sql = state.range(0) == 0 ? search_sqlite::sql::kFts5Bm25Sql
                                                     : search_sqlite::sql::kFts5Bm25WorkspaceSql;
    for (auto _ : state) {
        Statement stmt(db, sql);
        benchmark::DoNotOptimize(stmt.raw());
    }
    state.SetLabel(state.range(0) == 0 ? "table" : "workspace");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Bm25Prepare)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------------------------
// Vectors

std::vector<float> randomVectors(std::size_t count, std::size_t dimensions, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<float> normal(0.0F, 1.0F);
    std::vector<float> out(count * dimensions);
    for (float& v : out) {
        v = normal(rng);
    }
    return out;
}

// Embeddings of table 7 with their search documents (text and embedding of one document each).
Database& vectorCorpus(std::size_t documents, std::size_t dimensions) {
    static std::map<std::pair<std::size_t, std::size_t>, std::unique_ptr<Database>> corpora;
    auto& slot = corpora[{documents, dimensions}];
    if (!slot) {
        slot = std::make_unique<Database>(
            openCorpus("vectors_" + std::to_string(documents) + "_" + std::to_string(dimensions)));
        facet_sqlite::Transaction tx(*slot);
        Statement doc(*slot, "INSERT INTO search_documents(table_id, doc_id, content) "
                             "VALUES (?1, ?2, '')");
        Statement emb(*slot, "INSERT INTO search_embeddings(table_id, doc_id, dimensions, "
                             "embedding_blob) VALUES (?1, ?2, ?3, ?4)");
        constexpr std::size_t kBatch = 1000;
        for (std::size_t start = 0; start < documents; start += kBatch) {
            const std::vector<float> batch = randomVectors(kBatch, dimensions, start + dimensions);
            for (std::size_t i = 0; i < kBatch && start + i < documents; ++i) {
                const std::uint64_t id = start + i + 1;
                doc.bindUint64(1, kTable).bindUint64(2, id);
                doc.stepDone();
                doc.reset();
                emb.bindUint64(1, kTable)
                    .bindUint64(2, id)
                    .bindUint64(3, dimensions)
                    .bindBlob(4, search_sqlite::encodeEmbedding(std::span<const float>(
                                     batch.data() + i * dimensions, dimensions)));
                emb.stepDone();
                emb.reset();
            }
        }
        tx.commit();
    }
    return *slot;
}

void setVectorCounters(benchmark::State& state, std::size_t documents, std::size_t dimensions) {
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * documents));
    state.SetBytesProcessed(
        static_cast<std::int64_t>(state.iterations() * documents * dimensions * sizeof(float)));
}

void BM_VectorExactTopK(benchmark::State& state) {
    const auto documents = static_cast<std::size_t>(state.range(0));
    const auto dimensions = static_cast<std::size_t>(state.range(1));
    const auto k = static_cast<std::size_t>(state.range(2));
    const Database& db = vectorCorpus(documents, dimensions);
    const std::vector<float> query = randomVectors(1, dimensions, 99);
    for (auto _ : state) {
        benchmark::DoNotOptimize(search_sqlite::searchEmbeddingExactTopK(
            db, kTable, query, k, interfaces::VectorDistanceMetric::cosine));
    }
    setVectorCounters(state, documents, dimensions);
}
BENCHMARK(BM_VectorExactTopK)
    ->ArgsProduct({{10000, 100000}, {384, 768, 1536}, {10, 1000}})
    ->Unit(benchmark::kMillisecond);

// The same scoring and selection over vectors already decoded in memory.
void BM_VectorKernelInMemory(benchmark::State& state) {
    const auto documents = static_cast<std::size_t>(state.range(0));
    const auto dimensions = static_cast<std::size_t>(state.range(1));
    const auto k = static_cast<std::size_t>(state.range(2));
    const std::vector<float> stored = randomVectors(documents, dimensions, 7);
    const std::vector<float> query = randomVectors(1, dimensions, 99);
    for (auto _ : state) {
        std::vector<interfaces::VectorSearchMatch> kept;
        for (std::size_t i = 0; i < documents; ++i) {
            const double s = vector_distance::cosineSimilarity(
                query, std::span<const float>(stored.data() + i * dimensions, dimensions));
            vector_distance::insertTopMatch(kept, {i, 1 - s, s}, k);
        }
        vector_distance::sortMatches(kept);
        benchmark::DoNotOptimize(kept.data());
    }
    setVectorCounters(state, documents, dimensions);
}
BENCHMARK(BM_VectorKernelInMemory)
    ->ArgsProduct({{10000, 100000}, {384, 768, 1536}, {10, 1000}})
    ->Unit(benchmark::kMillisecond);

// The backend's path: the matrix of (table, dimension) kept decoded in memory, checked against the
// file's data version before every search. The first two searches (outside the timing) read
// SQLite and build it.
void BM_VectorMatrixTopK(benchmark::State& state) {
    const auto documents = static_cast<std::size_t>(state.range(0));
    const auto dimensions = static_cast<std::size_t>(state.range(1));
    const auto k = static_cast<std::size_t>(state.range(2));
    const Database& db = vectorCorpus(documents, dimensions);
    vector_matrix::MatrixCache cache(
        scratchPath("vectors_" + std::to_string(documents) + "_" + std::to_string(dimensions)),
        1000);
    const std::vector<float> query = randomVectors(1, dimensions, 99);
    const auto expected = search_sqlite::searchEmbeddingExactTopK(
        db, kTable, query, k, interfaces::VectorDistanceMetric::cosine);
    search_sqlite::searchEmbeddingExactTopK(db, &cache, kTable, query, k,
                                            interfaces::VectorDistanceMetric::cosine);
    const auto first = search_sqlite::searchEmbeddingExactTopK(
        db, &cache, kTable, query, k, interfaces::VectorDistanceMetric::cosine);
    if (first.size() != expected.size() ||
        !std::equal(first.begin(), first.end(), expected.begin(), [](const auto& a, const auto& b) {
            return a.doc_id == b.doc_id && a.similarity == b.similarity;
        })) {
        state.SkipWithError("the matrix search differs from the scan through SQLite");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(search_sqlite::searchEmbeddingExactTopK(
            db, &cache, kTable, query, k, interfaces::VectorDistanceMetric::cosine));
    }
    setVectorCounters(state, documents, dimensions);
}
BENCHMARK(BM_VectorMatrixTopK)
    ->ArgsProduct({{19000, 100000}, {384, 768}, {10, 40}})
    ->Unit(benchmark::kMillisecond);

// The anchor over the same number of rows and dimensions (see vector_anchor.hpp).
void BM_VectorNumpyAnchor(benchmark::State& state) {
    const auto documents = static_cast<std::size_t>(state.range(0));
    const auto dimensions = static_cast<std::size_t>(state.range(1));
    const auto k = static_cast<std::size_t>(state.range(2));
    const vector_anchor::FloatMatrix matrix(randomVectors(documents, dimensions, 7), dimensions);
    const std::vector<float> query = randomVectors(1, dimensions, 99);
    std::vector<float> scores;
    std::vector<std::uint32_t> order;
    for (auto _ : state) {
        vector_anchor::topK(matrix, query, k, scores, order);
        benchmark::DoNotOptimize(order.data());
    }
    setVectorCounters(state, documents, dimensions);
}
BENCHMARK(BM_VectorNumpyAnchor)
    ->ArgsProduct({{19000, 100000}, {384, 768}, {10, 40}})
    ->Unit(benchmark::kMillisecond);

// One pass over a 512 MiB buffer, far beyond the last-level cache: the read bandwidth the scan
// could at best reach.
void BM_StreamingReadBandwidth(benchmark::State& state) {
    const std::size_t words = (std::size_t{512} << 20) / sizeof(std::uint64_t);
    std::vector<std::uint64_t> buffer(words);
    for (std::size_t i = 0; i < words; ++i) {
        buffer[i] = i;
    }
    for (auto _ : state) {
        std::uint64_t sum = 0;
        for (const std::uint64_t v : buffer) {
            sum += v;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(
        static_cast<std::int64_t>(state.iterations() * words * sizeof(std::uint64_t)));
}
BENCHMARK(BM_StreamingReadBandwidth)->Unit(benchmark::kMillisecond);

// Both channels and the fusion, as the search route runs them for the best 10: BM25 over the
// text corpus, the vector scan over 384-dimension embeddings of as many documents.
void BM_HybridSearch(benchmark::State& state) {
    const auto documents = static_cast<std::size_t>(state.range(0));
    const Database& text = textCorpus(documents);
    const Database& vectors = vectorCorpus(documents, 384);
    const std::string query = textQuery(3);
    const std::vector<float> embedding = randomVectors(1, 384, 99);
    for (auto _ : state) {
        hybrid_search::CandidateMap candidates;
        hybrid_search::addBm25Hits(candidates,
                                   search_sqlite::searchFts5Bm25(text, kTable, query, kCandidates));
        hybrid_search::addVectorHits(candidates, search_sqlite::searchEmbeddingExactTopK(
                                                     vectors, kTable, embedding, kCandidates,
                                                     interfaces::VectorDistanceMetric::cosine));
        benchmark::DoNotOptimize(hybrid_search::fuseCandidatesRrf(candidates, 10, 0.5));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HybridSearch)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The fusion alone on two full candidate lists of 1000.
void BM_FuseCandidates(benchmark::State& state) {
    std::mt19937_64 rng(3);
    std::vector<interfaces::DocScore> bm25;
    std::vector<interfaces::VectorSearchMatch> vec;
    for (std::uint64_t i = 0; i < 1000; ++i) {
        bm25.push_back({rng() % 5000, static_cast<double>(rng() % 1000) / 100});
        const double s = static_cast<double>(rng() % 1000) / 1000;
        vec.push_back({rng() % 5000, 1 - s, s});
    }
    for (auto _ : state) {
        hybrid_search::CandidateMap candidates;
        hybrid_search::addBm25Hits(candidates, bm25);
        hybrid_search::addVectorHits(candidates, vec);
        benchmark::DoNotOptimize(hybrid_search::fuseCandidatesRrf(candidates, 250, 0.5));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FuseCandidates)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------------------------
// Facets: 100k documents of collection "docs", facet color.name with 64 values.

constexpr std::size_t kFacetDocuments = 100000;
constexpr std::size_t kFacetValues = 64;

std::string facetValue(std::size_t i) {
    return (i % 4 == 0 ? "red-" : "tone-") + std::to_string(i);
}

Database& facetCorpus() {
    static std::unique_ptr<Database> db;
    if (!db) {
        db = std::make_unique<Database>(openCorpus("facets"));
        db->exec("PRAGMA foreign_keys = OFF");
        facet_sqlite::Transaction tx(*db);
        facet_sqlite::upsertFacetTable(*db, kTable, "public", "docs", 16);
        facet_sqlite::upsertFacetDefinition(*db, kTable, 1, "color.name");
        std::vector<std::vector<std::vector<std::uint32_t>>> chunks(
            kFacetValues, std::vector<std::vector<std::uint32_t>>(kFacetDocuments / 65536 + 1));
        Statement raw(*db, "INSERT INTO facet_assignments_raw(workspace_id, collection_id, "
                           "target_kind, doc_id, ontology_id, namespace, dimension, value, "
                           "weight) VALUES ('acme', 'docs', 'doc', ?1, 'o', 'color', 'name', ?2, "
                           "?3)");
        std::mt19937_64 rng(5);
        for (std::uint32_t doc = 0; doc < kFacetDocuments; ++doc) {
            const std::size_t value = rng() % kFacetValues;
            chunks[value][doc >> 16].push_back(doc & 0xFFFF);
            raw.bindInt64(1, doc).bindText(2, facetValue(value)).bindDouble(3, 0.5);
            raw.stepDone();
            raw.reset();
        }
        for (std::size_t value = 0; value < kFacetValues; ++value) {
            for (std::size_t chunk = 0; chunk < chunks[value].size(); ++chunk) {
                facet_sqlite::upsertPostingBitmap(*db, kTable, 1, facetValue(value),
                                                  static_cast<std::uint32_t>(chunk),
                                                  roaring::Bitmap::fromSlice(chunks[value][chunk]));
            }
        }
        tx.commit();
    }
    return *db;
}

void BM_FacetSearch(benchmark::State& state) {
    const Database& db = facetCorpus();
    const bool postings = state.range(0) == 1;
    const reindex_http::CollectionFacetQuery query{"acme", "docs", std::nullopt, "color",
                                                   "name", "RED",  100};
    const auto table = reindex_http::tryResolveFacetTable(db, "docs", std::nullopt);
    for (auto _ : state) {
        benchmark::DoNotOptimize(postings ? reindex_http::searchCollectionFacetsPostings(
                                                db, *table, "color", "name", "RED", 100)
                                          : reindex_http::searchCollectionFacetsRaw(db, query));
    }
    state.SetLabel(postings ? "postings" : "raw");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FacetSearch)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// The route's entry: the owner checks and the choice of path before the path itself. Arg 1 takes
// the postings, arg 0 (no dimension) the raw rows.
void BM_FacetSearchDispatch(benchmark::State& state) {
    const Database& db = facetCorpus();
    const bool postings = state.range(0) == 1;
    const reindex_http::CollectionFacetQuery query{
        "acme",
        "docs",
        std::nullopt,
        "color",
        postings ? std::optional<std::string_view>("name") : std::nullopt,
        "RED",
        100};
    for (auto _ : state) {
        benchmark::DoNotOptimize(reindex_http::searchCollectionFacets(db, query));
    }
    state.SetLabel(postings ? "postings" : "raw");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FacetSearchDispatch)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------------------------
// Graph keyword search over 100k live entities of one workspace.

Database& graphCorpus() {
    static std::unique_ptr<Database> db;
    if (!db) {
        db = std::make_unique<Database>(openCorpus("graph"));
        facet_sqlite::Transaction tx(*db);
        Statement insert(*db, "INSERT INTO graph_entity(entity_id, workspace_id, entity_type, "
                              "name, confidence, metadata_json) VALUES (?1, 'w', ?2, ?3, ?4, ?5)");
        std::mt19937_64 rng(9);
        const char* types[] = {"Person", "Company", "Place", "Product"};
        for (std::int64_t id = 1; id <= 100000; ++id) {
            insert.bindInt64(1, id)
                .bindText(2, types[rng() % 4])
                .bindText(3, word(zipfRank(rng)) + " " + word(zipfRank(rng)) + " " +
                                 std::to_string(id))
                .bindDouble(4, static_cast<double>(rng() % 100) / 100)
                .bindText(5, R"({"note":")" + word(zipfRank(rng)) + R"("})");
            insert.stepDone();
            insert.reset();
        }
        tx.commit();
    }
    return *db;
}

void BM_GraphKeywordSearch(benchmark::State& state) {
    const Database& db = graphCorpus();
    const std::string query = state.range(0) == 0 ? "" : "w42 person";
    for (auto _ : state) {
        benchmark::DoNotOptimize(http_app::loadQuellfinGraphSearchEntities(
            db, "w", std::nullopt, std::nullopt, {}, query, 20));
    }
    state.SetLabel(query.empty() ? "no terms" : "2 terms");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GraphKeywordSearch)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond);

// The candidate statement alone, every row stepped as with terms (LIMIT -1), nothing scored.
void BM_GraphCandidateStatement(benchmark::State& state) {
    const Database& db = graphCorpus();
    for (auto _ : state) {
        Statement stmt(db, graph_sqlite::sql::kKeywordSearchCandidatesSql);
        stmt.bindText(1, "w").bindNull(2).bindNull(3).bindNull(4).bindInt64(5, -1);
        std::size_t rows = 0;
        while (stmt.step()) {
            ++rows;
        }
        benchmark::DoNotOptimize(rows);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GraphCandidateStatement)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------
// A term that almost matches at every position of a stored text: 1 MiB of 'a' against a part of
// N bytes, all 'A' but a final 'b'. Parts up to 16 bytes take the plain scan, longer ones the
// hashed windows.

std::string almostMatchingPart(std::int64_t length) {
    std::string part(static_cast<std::size_t>(length), 'A');
    part.back() = 'b';
    return part;
}

void BM_ContainsIgnoringCase(benchmark::State& state) {
    const std::string text(1 << 20, 'a');
    const std::string part = almostMatchingPart(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(ascii::containsIgnoringCase(text, part));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ContainsIgnoringCase)->Arg(16)->Arg(64)->Arg(4096)->Unit(benchmark::kMicrosecond);

// The anchor: glibc's memmem (linear) over text and part lower-cased before the clock starts.
void BM_MemmemLowerCasedAnchor(benchmark::State& state) {
    const std::string text(1 << 20, 'a');
    const std::string part = ascii::toLower(almostMatchingPart(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(memmem(text.data(), text.size(), part.data(), part.size()) !=
                                 nullptr);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MemmemLowerCasedAnchor)->Arg(16)->Arg(64)->Arg(4096)->Unit(benchmark::kMicrosecond);

} // namespace
