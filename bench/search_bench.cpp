// The search index's hot paths: the tokenizer and term hashing, the incremental per-document sync
// against corpora of 10k and 100k documents, and the full rebuild at 100k documents with its peak
// memory. Corpora are generated from a fixed seed and built once per process (documents written,
// then indexed by one rebuild), in a file under the temporary directory.
#include "base/wyhash.hpp"
#include "search/bm25_stopwords_sqlite.hpp"
#include "search/search_sqlite.hpp"
#include "search/tokenization_sqlite.hpp"
#include "store/facet_sqlite.hpp"

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <vector>

// Heap accounting for the rebuild's peak-memory figure: every C++ allocation of the process goes
// through these, so the accumulators' high-water mark can be read around one rebuild.
namespace {
std::atomic<std::int64_t> g_heap_current{0};
std::atomic<std::int64_t> g_heap_peak{0};
constexpr std::size_t kHeader = 16;

void* countedAlloc(std::size_t size) {
    void* block = std::malloc(size + kHeader);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    *static_cast<std::size_t*>(block) = size;
    const std::int64_t now =
        g_heap_current.fetch_add(static_cast<std::int64_t>(size)) + static_cast<std::int64_t>(size);
    std::int64_t peak = g_heap_peak.load();
    while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now)) {
    }
    return static_cast<char*>(block) + kHeader;
}

void countedFree(void* p) noexcept {
    if (p == nullptr) {
        return;
    }
    void* block = static_cast<char*>(p) - kHeader;
    g_heap_current.fetch_sub(static_cast<std::int64_t>(*static_cast<std::size_t*>(block)));
    std::free(block);
}
} // namespace

void* operator new(std::size_t size) {
    return countedAlloc(size);
}
void* operator new[](std::size_t size) {
    return countedAlloc(size);
}
void operator delete(void* p) noexcept {
    countedFree(p);
}
void operator delete[](void* p) noexcept {
    countedFree(p);
}
void operator delete(void* p, std::size_t) noexcept {
    countedFree(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    countedFree(p);
}

namespace {

constexpr std::uint64_t kSeed = 0x5eed5eedULL;
constexpr std::size_t kVocabulary = 50000;
constexpr int kCorpusDocTokens = 40;

// Words with a roughly Zipfian frequency (log-uniform rank), so a few terms have postings that
// span most of the corpus, as real text does.
class TextGenerator {
  public:
    explicit TextGenerator(std::uint64_t seed) : rng_(seed) {
        std::mt19937_64 words_rng(seed ^ 0xabcdefULL);
        words_.reserve(kVocabulary);
        for (std::size_t i = 0; i < kVocabulary; ++i) {
            std::string word;
            const std::size_t length = 2 + words_rng() % 9;
            for (std::size_t k = 0; k < length; ++k) {
                const char c = static_cast<char>('a' + words_rng() % 26);
                word.push_back(k == 0 && words_rng() % 8 == 0 ? static_cast<char>(c - 32) : c);
            }
            words_.push_back(std::move(word));
        }
        words_[0] = "the";
        words_[1] = "and";
        words_[2] = "of";
    }

    std::string text(int tokens) {
        static const char* separators[] = {" ", " ", " ", ", ", ". ", "-", "\n"};
        std::string out;
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        for (int i = 0; i < tokens; ++i) {
            const auto rank = static_cast<std::size_t>(
                std::exp(unit(rng_) * std::log(static_cast<double>(kVocabulary))) - 1.0);
            out += words_[rank < kVocabulary ? rank : kVocabulary - 1];
            out += separators[rng_() % 7];
        }
        return out;
    }

  private:
    std::mt19937_64 rng_;
    std::vector<std::string> words_;
};

struct Corpus {
    std::filesystem::path path;
    facet_sqlite::Database db;
    ~Corpus() {
        db.close();
        std::filesystem::remove(path);
        std::filesystem::remove(path.string() + "-journal");
    }
};

// One indexed corpus per size for the whole process.
Corpus& corpus(std::size_t documents) {
    static std::map<std::size_t, std::unique_ptr<Corpus>> corpora;
    auto& slot = corpora[documents];
    if (slot) {
        return *slot;
    }
    slot = std::make_unique<Corpus>();
    slot->path = std::filesystem::temp_directory_path() /
                 ("quellfin-search-bench-" + std::to_string(::getpid()) + "-" +
                  std::to_string(documents) + ".sqlite");
    std::filesystem::remove(slot->path);
    slot->db = facet_sqlite::Database::open(slot->path.string());
    const facet_sqlite::Database& db = slot->db;
    db.applyStandaloneSchema();
    TextGenerator generator(kSeed);
    {
        facet_sqlite::Transaction tx(db);
        facet_sqlite::Statement insert(
            db, "INSERT INTO search_documents(table_id, doc_id, content, language) "
                "VALUES (1, ?1, ?2, 'english')");
        for (std::size_t doc = 1; doc <= documents; ++doc) {
            insert.reset();
            insert.bindInt64(1, static_cast<std::int64_t>(doc));
            insert.bindText(2, generator.text(kCorpusDocTokens));
            insert.stepDone();
        }
        tx.commit();
    }
    search_sqlite::rebuildSearchArtifacts(db);
    return *slot;
}

void BM_TokenizeAndHash(benchmark::State& state) {
    TextGenerator generator(kSeed);
    const std::string text = generator.text(200000);
    auto db = facet_sqlite::Database::openInMemory();
    db.applyStandaloneSchema();
    bm25_stopwords_sqlite::StopwordCache cache;
    const auto* stopwords = state.range(0) != 0 ? &cache.sliceFor(&db, "english") : nullptr;
    std::size_t tokens = 0;
    for (auto _ : state) {
        const auto hashes = tokenization_sqlite::tokenizeSearchHashes(text, stopwords);
        tokens = hashes.size();
        benchmark::DoNotOptimize(hashes.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * tokens));
    state.SetLabel(state.range(0) != 0 ? "english stopwords" : "no stopwords");
}
BENCHMARK(BM_TokenizeAndHash)->Arg(0)->Arg(1);

// The stopwords a sync reads while `bm25_stopwords` stays as it is, inside the sync's transaction:
// the kept English set behind a `WatchedStopwordCache`'s checks (arg 1), or a fresh load of the
// set (arg 0), which is what every sync read without the cache.
void BM_StopwordsOfASync(benchmark::State& state) {
    const bool kept = state.range(0) != 0;
    static Corpus file;
    if (!file.db.isOpen()) {
        file.path = std::filesystem::temp_directory_path() /
                    ("quellfin-search-bench-" + std::to_string(::getpid()) + "-stopwords.sqlite");
        std::filesystem::remove(file.path);
        file.db = facet_sqlite::Database::open(file.path.string());
        file.db.applyStandaloneSchema();
    }
    const facet_sqlite::Database& db = file.db;
    std::optional<bm25_stopwords_sqlite::WatchedStopwordCache> watched;
    if (kept) {
        watched.emplace(db);
    }
    db.exec("BEGIN IMMEDIATE");
    std::size_t words = 0;
    for (auto _ : state) {
        if (kept) {
            words = watched->sliceFor(db, "english").size();
        } else {
            bm25_stopwords_sqlite::StopwordCache fresh;
            words = fresh.sliceFor(&db, "english").size();
        }
        benchmark::DoNotOptimize(words);
    }
    db.exec("ROLLBACK");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.SetLabel(std::to_string(words) + " words, " + (kept ? "kept" : "loaded"));
}
BENCHMARK(BM_StopwordsOfASync)->Arg(0)->Arg(1);

// The tokenizer's floor: one Wyhash over the whole text, no splitting and no lower-casing.
void BM_HashWholeText(benchmark::State& state) {
    TextGenerator generator(kSeed);
    const std::string text = generator.text(200000);
    for (auto _ : state) {
        benchmark::DoNotOptimize(wyhash::hash(0, text));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_HashWholeText);

// One document of the corpus's table rewritten with fresh text each iteration: every old term
// leaves and every new term arrives, the costliest incremental case.
void BM_IncrementalSync(benchmark::State& state) {
    const auto doc_tokens = static_cast<int>(state.range(0));
    const auto documents = static_cast<std::size_t>(state.range(1));
    const facet_sqlite::Database& db = corpus(documents).db;
    TextGenerator generator(kSeed + static_cast<std::uint64_t>(doc_tokens));
    std::vector<std::string> texts;
    for (int i = 0; i < 8; ++i) {
        texts.push_back(generator.text(doc_tokens));
    }
    const std::uint64_t doc_id = documents + 1;
    std::size_t i = 0;
    for (auto _ : state) {
        search_sqlite::syncSearchDocument(db, 1, doc_id, texts[i++ % texts.size()], "english");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.counters["tokens/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * doc_tokens, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IncrementalSync)
    ->ArgNames({"doc_tokens", "corpus"})
    ->ArgsProduct({{100, 1000, 10000}, {10000, 100000}})
    ->Unit(benchmark::kMillisecond);

void BM_FullRebuild(benchmark::State& state) {
    const auto documents = static_cast<std::size_t>(state.range(0));
    const facet_sqlite::Database& db = corpus(documents).db;
    std::int64_t heap_peak = 0;
    std::int64_t sqlite_peak = 0;
    for (auto _ : state) {
        const std::int64_t heap_before = g_heap_current.load();
        g_heap_peak.store(heap_before);
        sqlite3_memory_highwater(1);
        search_sqlite::rebuildSearchArtifacts(db);
        heap_peak = std::max(heap_peak, g_heap_peak.load() - heap_before);
        sqlite_peak = std::max(sqlite_peak, static_cast<std::int64_t>(sqlite3_memory_highwater(0)));
    }
    // Rows written per run: the six counted side tables plus the FTS row and rowid map entry of
    // every document.
    const auto snapshot = search_sqlite::compactSearchSnapshot(db);
    const auto rows = snapshot.collection_stats + snapshot.document_stats + snapshot.term_stats +
                      snapshot.term_frequencies + snapshot.postings + 2 * documents;
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * documents));
    state.counters["rows/s"] =
        benchmark::Counter(static_cast<double>(rows) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
    state.counters["heap_peak_MiB"] = static_cast<double>(heap_peak) / (1024.0 * 1024.0);
    state.counters["sqlite_peak_MiB"] = static_cast<double>(sqlite_peak) / (1024.0 * 1024.0);
}
BENCHMARK(BM_FullRebuild)->Arg(10000)->Arg(100000)->Iterations(2)->Unit(benchmark::kMillisecond);

} // namespace
