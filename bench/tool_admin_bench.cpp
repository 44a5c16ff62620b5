// The administration writes and lookups of the tool: an external link added with the next id of a
// workspace holding 10^6 links, beside the same upsert with a given id (the next-id query is the
// difference); and workspace resolution over 10^5 workspaces, by stored id beside by business
// domain (a domain match reads every workspace's profile). In-memory databases, fixed data.
#include "ontology/ontology_sqlite.hpp"
#include "store/collections_sqlite.hpp"
#include "store/facet_sqlite.hpp"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace {

using facet_sqlite::Database;
using facet_sqlite::Statement;

constexpr std::int64_t kLinks = 1000000;
constexpr std::int64_t kWorkspaces = 100000;

const Database& linkDb() {
    static std::unique_ptr<Database> db;
    if (db) {
        return *db;
    }
    db = std::make_unique<Database>(Database::openInMemory());
    db->applyStandaloneSchema();
    db->exec(
        "INSERT INTO workspaces(id, workspace_id) VALUES ('w', 'w');"
        "INSERT INTO collections(collection_id, workspace_id, name) VALUES ('c', 'w', 'c');"
        "INSERT INTO documents_raw(workspace_id, collection_id, doc_id) VALUES ('w', 'c', 1);");
    facet_sqlite::Transaction tx(*db);
    Statement insert(*db, "INSERT INTO external_links_raw(workspace_id, link_id, "
                          "source_collection_id, source_doc_id, target_uri) VALUES ('w', ?1, "
                          "'c', 1, 'https://example.org/')");
    for (std::int64_t id = 1; id <= kLinks; ++id) {
        insert.bindInt64(1, id);
        insert.stepDone();
        insert.reset();
    }
    tx.commit();
    return *db;
}

collections_sqlite::ExternalLinkRawSpec linkSpec() {
    collections_sqlite::ExternalLinkRawSpec spec;
    spec.workspace_id = "w";
    spec.source_collection_id = "c";
    spec.source_doc_id = 1;
    spec.target_uri = "https://example.org/new";
    return spec;
}

// Each iteration adds one link in its own transaction, as the command does, then rolls it back
// so the table keeps its size.
void BM_ExternalLinkAddNextId(benchmark::State& state) {
    const Database& db = linkDb();
    collections_sqlite::ExternalLinkRawSpec spec = linkSpec();
    for (auto _ : state) {
        db.exec("SAVEPOINT bench");
        spec.link_id = collections_sqlite::nextExternalLinkId(db, "w");
        collections_sqlite::upsertExternalLinkRaw(db, spec);
        db.exec("ROLLBACK TO bench; RELEASE bench");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExternalLinkAddNextId);

void BM_ExternalLinkUpsertGivenId(benchmark::State& state) {
    const Database& db = linkDb();
    collections_sqlite::ExternalLinkRawSpec spec = linkSpec();
    spec.link_id = kLinks + 1;
    for (auto _ : state) {
        db.exec("SAVEPOINT bench");
        collections_sqlite::upsertExternalLinkRaw(db, spec);
        db.exec("ROLLBACK TO bench; RELEASE bench");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExternalLinkUpsertGivenId);

const Database& workspaceDb() {
    static std::unique_ptr<Database> db;
    if (db) {
        return *db;
    }
    db = std::make_unique<Database>(Database::openInMemory());
    db->applyStandaloneSchema();
    facet_sqlite::Transaction tx(*db);
    Statement insert(*db, "INSERT INTO workspaces(id, workspace_id, domain_profile, "
                          "domain_profile_json) VALUES (?1, ?1, ?2, ?3)");
    for (std::int64_t i = 0; i < kWorkspaces; ++i) {
        const std::string id = "ws-" + std::to_string(i);
        insert.bindText(1, id)
            .bindText(2, "plain-" + std::to_string(i))
            .bindText(3, R"({"domain":"domain-)" + std::to_string(i) + R"("})");
        insert.stepDone();
        insert.reset();
    }
    tx.commit();
    return *db;
}

void BM_ResolveWorkspaceById(benchmark::State& state) {
    const Database& db = workspaceDb();
    for (auto _ : state) {
        benchmark::DoNotOptimize(ontology_sqlite::resolveWorkspace(db, "ws-77777"));
    }
}
BENCHMARK(BM_ResolveWorkspaceById);

void BM_ResolveWorkspaceByDomain(benchmark::State& state) {
    const Database& db = workspaceDb();
    for (auto _ : state) {
        benchmark::DoNotOptimize(ontology_sqlite::resolveWorkspace(db, "domain-77777"));
    }
}
BENCHMARK(BM_ResolveWorkspaceByDomain);

} // namespace
