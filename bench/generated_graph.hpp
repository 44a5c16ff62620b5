// The generated graph several benchmarks share: 100k entities, 1M relations, ten hubs of
// out-degree 10k, the rest random, built with a fixed seed into a database file with the
// standalone schema and its adjacency (about 13 s). Entity i is named "e<i>" and typed "node";
// relations are typed "a" to "d" at random, all in the "default" workspace.
#pragma once

#include "graph/graph_sqlite_adjacency.hpp"
#include "store/facet_sqlite.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace generated_graph {

constexpr std::uint32_t kEntities = 100'000;
constexpr std::uint32_t kRelations = 1'000'000;
constexpr std::uint32_t kHubs = 10;
constexpr std::uint32_t kHubDegree = 10'000;
inline const char* const kTypes[] = {"a", "b", "c", "d"};

// Built by appending: g++ 12 at -O3 warns falsely (-Wrestrict) on entityName(id).
inline std::string entityName(std::uint32_t id) {
    std::string name("e");
    name += std::to_string(id);
    return name;
}

// Fixed, non-hub start entities and (source, target) pairs drawn after the relations.
struct Samples {
    std::vector<std::uint32_t> starts;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
};

// Writes the entities and relations (not the adjacency) in one transaction.
inline Samples generate(const facet_sqlite::Database& db) {
    using facet_sqlite::Statement;
    std::mt19937 rng(20240601);
    std::uniform_int_distribution<std::uint32_t> any(1, kEntities);
    facet_sqlite::Transaction tx(db);
    {
        Statement insert(db, "INSERT INTO graph_entity(entity_id, entity_type, name) VALUES "
                             "(?1, 'node', ?2)");
        for (std::uint32_t id = 1; id <= kEntities; ++id) {
            insert.reset();
            insert.bindInt64(1, id).bindText(2, entityName(id));
            insert.stepDone();
        }
    }
    {
        Statement insert(db, "INSERT INTO graph_relation(relation_id, relation_type, "
                             "source_id, target_id, confidence) VALUES (?1, ?2, ?3, ?4, 1.0)");
        for (std::uint32_t id = 1; id <= kRelations; ++id) {
            // The first kHubs * kHubDegree relations leave the hubs (entities 1..kHubs).
            const std::uint32_t source =
                id <= kHubs * kHubDegree ? (id - 1) / kHubDegree + 1 : any(rng);
            insert.reset();
            insert.bindInt64(1, id)
                .bindText(2, kTypes[rng() % 4])
                .bindInt64(3, source)
                .bindInt64(4, any(rng));
            insert.stepDone();
        }
    }
    tx.commit();
    Samples samples;
    for (int i = 0; i < 64; ++i) {
        samples.starts.push_back(kHubs + 1 + any(rng) % (kEntities - kHubs));
        samples.pairs.emplace_back(kHubs + 1 + any(rng) % (kEntities - kHubs),
                                   kHubs + 1 + any(rng) % (kEntities - kHubs));
    }
    return samples;
}

// Creates the file (replacing one already there) with the schema, the graph and its adjacency.
inline Samples writeFile(const std::filesystem::path& path) {
    std::filesystem::remove(path);
    const auto started = std::chrono::steady_clock::now();
    facet_sqlite::Database db = facet_sqlite::Database::open(path.string());
    db.applyStandaloneSchema();
    // A large page cache only for building: random endpoint ids make every index insert a
    // random B-tree probe. The measured connections keep SQLite's default cache.
    db.exec("PRAGMA cache_size = -524288");
    Samples samples = generate(db);
    graph_sqlite::rebuildAdjacency(db);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::fprintf(stderr, "generated %u entities, %u relations in %.1f s\n", kEntities, kRelations,
                 seconds);
    return samples;
}

// The graph in a temporary file named after `stem` and the process, removed with the object.
class TempGraph : public Samples {
  public:
    explicit TempGraph(const std::string& stem)
        : path_(std::filesystem::temp_directory_path() /
                (stem + "-" + std::to_string(::getpid()) + ".sqlite")) {
        static_cast<Samples&>(*this) = writeFile(path_);
    }
    ~TempGraph() {
        std::filesystem::remove(path_);
        std::filesystem::remove(path_.string() + "-journal");
    }
    TempGraph(const TempGraph&) = delete;
    TempGraph& operator=(const TempGraph&) = delete;

    facet_sqlite::Database open() const { return facet_sqlite::Database::open(path_.string()); }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

} // namespace generated_graph
