// Generated data shared by the benchmarks, each generator with its own fixed seed so that every
// program measures the same rows: a workspace graph with gap rules (the rule evaluation data), a
// workspace's agent facts with registry records among them (the convergence data), stored rule
// events and remediation actions, and a document collection with facet assignments (the reindex
// data).
#pragma once

#include "search/facet_sqlite_facets.hpp"
#include "search/search_sqlite.hpp"
#include "store/facet_sqlite.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>

namespace bench_data {

using facet_sqlite::Database;
using facet_sqlite::Statement;

// ---------------------------------------------------------------------------------------------
// Graph with gap rules: workspace "b", ontology "b::core"

inline constexpr int kRelationTypes = 5;

struct BenchRule {
    const char* relation;
    const char* direction;
    std::int64_t min;
    std::optional<std::int64_t> max;
    const char* metadata;
};

// All five on the one entity type, so each reads every entity: 5 x entities pairs.
inline const BenchRule kRules[] = {
    {"R0", "out", 1, std::nullopt, "{}"},
    {"R1", "in", 1, 2, "{}"},
    {"R2", "either", 2, std::nullopt, "{}"},
    {"R3", "out", 0, 1, R"({"remediation_action":{"mcp_tool":"link"}})"},
    {"R4", "in", 1, std::nullopt,
     R"({"entity_filter":{"metadata":{"tier":{"not_one_of":["x"]}}}})"},
};

// Workspace "b" with ontology "b::core", `entities` live entities of type "Node" (ids from 1),
// `relations` relations of five types between random entities, and the five rules above.
inline void seedGraph(const Database& db, std::int64_t entities, std::int64_t relations) {
    std::mt19937_64 rng(7);
    facet_sqlite::Transaction tx(db);
    db.exec("INSERT INTO workspaces (id, workspace_id) VALUES ('b', 'b');"
            "INSERT INTO ontologies (ontology_id, workspace_id, name) VALUES ('b::core', 'b', "
            "'core')");
    {
        Statement entity(db, "INSERT INTO graph_entity (entity_id, workspace_id, entity_type, "
                             "name, metadata_json) VALUES (?1, 'b', 'Node', ?2, ?3)");
        for (std::int64_t i = 1; i <= entities; ++i) {
            entity.bindInt64(1, i)
                .bindText(2, "entity " + std::to_string(i))
                .bindText(3, R"({"tier":")" + std::to_string(rng() % 4) + "\"}");
            entity.stepDone();
            entity.reset();
        }
    }
    {
        Statement relation(db, "INSERT INTO graph_relation (relation_id, workspace_id, "
                               "relation_type, source_id, target_id) VALUES (?1, 'b', ?2, ?3, ?4)");
        for (std::int64_t i = 1; i <= relations; ++i) {
            relation.bindInt64(1, i)
                .bindText(2, "R" + std::to_string(rng() % kRelationTypes))
                .bindInt64(3, static_cast<std::int64_t>(1 + rng() % entities))
                .bindInt64(4, static_cast<std::int64_t>(1 + rng() % entities));
            relation.stepDone();
            relation.reset();
        }
    }
    Statement rule(db, "INSERT INTO graph_gap_rules (rule_id, ontology_id, workspace_id, "
                       "entity_type, relation_type, direction, min_count, max_count, label, "
                       "metadata_json) VALUES (?1, 'b::core', 'b', 'Node', ?2, ?3, ?4, ?5, "
                       "'rule label', ?6)");
    int n = 0;
    for (const BenchRule& r : kRules) {
        rule.bindText(1, "rule" + std::to_string(n++))
            .bindText(2, r.relation)
            .bindText(3, r.direction)
            .bindInt64(4, r.min)
            .bindOptionalInt64(5, r.max)
            .bindText(6, r.metadata);
        rule.stepDone();
        rule.reset();
    }
    tx.commit();
}

// ---------------------------------------------------------------------------------------------
// Agent facts of workspace "b"

inline constexpr int kTypes = 5;

// `count` facts of workspace "b" with document numbers 1 to `count`; one in ten is a registry
// record: schemas aimed at nodes or edges, and facet definitions, some of them property facets.
// The caller owns the transaction.
inline void insertFacts(const Database& db, std::mt19937_64& rng, std::int64_t count) {
    Statement fact(db, "INSERT INTO agent_facts (id, schema_id, content, facets, facets_json, "
                       "workspace_id, doc_id) VALUES (?1, ?2, ?3, ?4, ?4, 'b', ?5)");
    for (std::int64_t i = 1; i <= count; ++i) {
        std::string schema = "note";
        std::string facets = R"({"topic":"t)" + std::to_string(rng() % 100) + R"("})";
        if (i % 10 == 0) {
            switch ((i / 10) % 4) {
            case 0:
                schema = "loomcore:schema";
                facets =
                    R"({"target":"graph_node","name":"T)" + std::to_string(i % kTypes) + R"("})";
                break;
            case 1:
                schema = "loomcore:schema";
                facets =
                    R"({"target":"graph_edge","name":"R)" + std::to_string(i % kTypes) + R"("})";
                break;
            case 2:
                schema = "loomcore:facet-definition";
                facets = R"({"facet_name":"T1.property.p)" + std::to_string(i % 50) + R"("})";
                break;
            default:
                schema = "loomcore:facet-definition";
                facets = R"({"facet_name":"topic.t)" + std::to_string(i % 50) + R"("})";
                break;
            }
        }
        fact.bindText(1, "fact" + std::to_string(i))
            .bindText(2, schema)
            .bindText(3, "content of fact " + std::to_string(i))
            .bindText(4, facets)
            .bindInt64(5, i);
        fact.stepDone();
        fact.reset();
    }
}

// ---------------------------------------------------------------------------------------------
// Stored rule events and remediation actions

// `count` rule events of workspace "b" and ontology "b::core" over entities 1 to 1000 (which
// must exist) and the five rules, 1000 per second of creation time.
inline void insertRuleEvents(const Database& db, std::int64_t count) {
    db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
            std::to_string(count) +
            ") INSERT INTO graph_rule_events (event_id, workspace_id, ontology_id, rule_id, "
            "subject_entity_id, from_state, to_state, observed_count, expected_min, "
            "expected_max, idempotency_key, created_at_unix) SELECT printf('e%08d', i), 'b', "
            "'b::core', 'rule' || (i % 5), 1 + i % 1000, 'unknown', 'valid', 1, 1, NULL, "
            "printf('k%08d', i), 1700000000 + i / 1000 FROM n");
}

// Runs "run0" to "run<runs - 1>" of workspace "b" (which must exist), each with `per_run`
// actions of the five severities in turn, one in seven approved and the rest proposed.
inline void insertRemediationActions(const Database& db, int runs, int per_run) {
    const char* const severities[] = {"critical", "high", "medium", "warning", "low"};
    facet_sqlite::Transaction tx(db);
    Statement run(db, "INSERT INTO quality_convergence_run (run_id, workspace_id, "
                      "input_fingerprint) VALUES (?1, 'b', 'f')");
    Statement action(
        db, "INSERT INTO quality_remediation_action (action_id, run_id, workspace_id, "
            "issue_type, severity, confidence, reason, evidence_json, tool_args_json, "
            "execution_mode, idempotency_key, status) VALUES (?1, ?2, 'b', "
            "'graph_diagnostics_issues', ?3, 0.9, 'Graph diagnostics reported 7 issues.', "
            "'{\"diagnostics_issues\":7}', '{\"workspace_id\":\"b\",\"ontology_id\":\"b::core\"}', "
            "'manual', ?1, ?4)");
    for (int r = 0; r < runs; ++r) {
        const std::string run_id = "run" + std::to_string(r);
        run.bindText(1, run_id);
        run.stepDone();
        run.reset();
        for (int i = 0; i < per_run; ++i) {
            action.bindText(1, run_id + "-action" + std::to_string(i))
                .bindText(2, run_id)
                .bindText(3, severities[i % 5])
                .bindText(4, i % 7 == 0 ? "approved" : "proposed");
            action.stepDone();
            action.reset();
        }
    }
    tx.commit();
}

// ---------------------------------------------------------------------------------------------
// A document collection: workspace "w", ontology "o", collection "docs"

inline void removeDb(const std::filesystem::path& path) {
    std::filesystem::remove(path);
    std::filesystem::remove(path.string() + "-journal");
    std::filesystem::remove(path.string() + "-wal");
    std::filesystem::remove(path.string() + "-shm");
}

inline void seedWorkspace(const Database& db) {
    db.exec("INSERT INTO workspaces(id, workspace_id) VALUES ('w', 'w');"
            "INSERT INTO ontologies(ontology_id, workspace_id, name) VALUES ('o', 'w', 'o');"
            "INSERT INTO collections(collection_id, workspace_id, name) VALUES ('docs', 'w', "
            "'docs')");
}

// A collection of N documents of twelve words, two document-level assignments each over 64
// values, table 7 with the search sync on, and a raw entity linked to every tenth document.
inline std::unique_ptr<Database> collectionDb(const std::filesystem::path& path,
                                              std::uint32_t documents) {
    removeDb(path);
    auto db = std::make_unique<Database>(Database::open(path.string()));
    db->applyStandaloneSchema();
    db->exec("PRAGMA cache_size = -262144");
    seedWorkspace(*db);
    facet_sqlite::upsertFacetTable(*db, 7, "public", "docs", 16);
    search_sqlite::bm25CreateSyncTrigger(*db, {7, "doc_id", "content", "english"});
    std::mt19937 rng(7);
    std::uniform_int_distribution<std::uint32_t> word(0, 4999);
    std::uniform_int_distribution<std::uint32_t> value(0, 63);
    facet_sqlite::Transaction tx(*db);
    Statement doc(*db, "INSERT INTO documents_raw(workspace_id, collection_id, doc_id, content) "
                       "VALUES ('w', 'docs', ?1, ?2)");
    Statement assign(*db, "INSERT OR IGNORE INTO facet_assignments_raw(workspace_id, "
                          "collection_id, target_kind, doc_id, ontology_id, namespace, dimension, "
                          "value) VALUES ('w', 'docs', 'doc', ?1, 'o', 'topic', ?2, ?3)");
    for (std::uint32_t id = 1; id <= documents; ++id) {
        std::string content;
        for (int i = 0; i < 12; ++i) {
            content += "w" + std::to_string(word(rng)) + " ";
        }
        doc.bindInt64(1, id).bindText(2, content);
        doc.stepDone();
        doc.reset();
        for (const char* dimension : {"kind", "area"}) {
            assign.bindInt64(1, id)
                .bindText(2, dimension)
                .bindText(3, "v" + std::to_string(value(rng)));
            assign.stepDone();
            assign.reset();
        }
    }
    db->exec("INSERT INTO entities_raw(workspace_id, ontology_id, entity_id, entity_type, name) "
             "VALUES ('w', 'o', 1, 'T', 'e1')");
    db->exec("INSERT INTO entity_documents_raw(workspace_id, entity_id, collection_id, doc_id) "
             "SELECT 'w', 1, 'docs', doc_id FROM documents_raw WHERE doc_id % 10 = 0");
    tx.commit();
    return db;
}

} // namespace bench_data
