// The bundle exporter: which rows each scope carries, the exact document of a store with a row
// in every section, one snapshot across all sections, the plans of its statements, and the
// schema preflight.
#include "bundles/collections_io.hpp"

#include "base/errors.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace collections_io_export_test {
namespace {

using collections_io::Bundle;
using collections_io::CollectionScope;
using collections_io::exportBundle;
using collections_io::TaxonomiesScope;
using collections_io::WorkspaceScope;
using facet_sqlite::Database;
using test_support::errorOf;

// One row in every section for workspace w1 (collections docs and other), plus rows the scopes
// must leave out: workspace w2's rows, a global ontology not attached to docs, a relation whose
// target belongs to w2. Odd values: a NUL inside a text, malformed UTF-8, an all-zero and a
// malformed embedding, a 64-bit id, an infinite confidence.
constexpr std::string_view kFixture = R"sql(
PRAGMA foreign_keys = OFF;
INSERT INTO workspaces (id, workspace_id, label, description, domain_profile)
    VALUES ('w1', 'w1', 'Work one', NULL, 'generic'), ('w2', 'w2', 'Work two', 'd', NULL);
INSERT INTO collections (collection_id, workspace_id, name, key_kind, chunk_bits,
    default_language, metadata_json)
    VALUES ('docs', 'w1', 'Docs', 'integer', 8, 'english', '{"a":1}'),
           ('other', 'w1', 'Other', 'integer', 4, 'french', '{}'),
           ('w2docs', 'w2', 'Docs', 'integer', 8, 'english', '{}');
INSERT INTO ontologies (ontology_id, workspace_id, name, version, frozen, source_kind,
    metadata_json)
    VALUES ('o1', 'w1', 'Onto', '1.0.0', 1, 'constructed', '{}'),
           ('og', NULL, 'Global', '2.0', 0, 'owl2', '{}'),
           ('ow2', 'w2', 'Onto', '1.0.0', 0, 'auto', '{}');
INSERT INTO ontology_namespaces VALUES ('o1', 'ns', 'Ns', NULL, '{}'), ('og', 'g', NULL, NULL, '{}'),
    ('ow2', 'ns', NULL, NULL, '{}');
INSERT INTO ontology_dimensions VALUES ('o1', 'ns', 'topic', 'text', 1, 'tree', '{}');
INSERT INTO ontology_values VALUES ('o1', 'ns', 'topic', 4294967295, 'tax', NULL, 'Tax', '{}'),
    ('o1', 'ns', 'topic', 2, 'vat', 4294967295, NULL, '{}');
INSERT INTO ontology_entity_types VALUES ('o1', 'Company', 'A company', '{}');
INSERT INTO ontology_edge_types VALUES ('o1', 'owns', 0, 'Company', NULL, '{}');
INSERT INTO ontology_entities_raw VALUES ('o1', 9223372036854775807, 'Company', 'Acme', '{}');
INSERT INTO ontology_relations_raw VALUES ('o1', 1, 'owns', 9223372036854775807, 2, '{}');
INSERT INTO ontology_triples_raw VALUES ('o1', 0, 'iri', 'http://s', 'http://p', 'literal',
    'v', 'http://www.w3.org/2001/XMLSchema#string', NULL, '<http://s> <http://p> "v" .', '{}');
INSERT INTO collection_ontologies (workspace_id, collection_id, ontology_id, role)
    VALUES ('w1', 'docs', 'o1', 'primary'), ('w1', 'other', 'og', 'secondary');
INSERT INTO workspace_settings (workspace_id, default_ontology_id) VALUES ('w1', 'o1'), ('w2', NULL);
INSERT INTO agent_facts (id, schema_id, content, facets, facets_json, embedding, created_by,
    created_at, created_at_unix, updated_at, updated_at_unix, version, supersedes,
    valid_from_unix, valid_until_unix, workspace_id, source_ref, doc_id)
    VALUES ('f2', 's', 'second', '{}', '{}', NULL, NULL, '2026-01-01 00:00:00', 20,
            '2026-01-01 00:00:00', 20, 1, NULL, NULL, NULL, 'w1', NULL, 78),
           ('f1', 's', 'first', '{"k":"v"}', '{"k":"v"}', '[0.5]', 'agent', '2026-01-01 00:00:00',
            10, '2026-01-02 00:00:00', 11, 2, 'f0', 1, 2, 'w1', 'ref', 77);
INSERT INTO search_embeddings VALUES (1, 78, 2, X'0000803F000000BF'), (2, 77, 1, X'0000803F');
INSERT INTO table_semantics (table_id, workspace_id, table_name, key_column, content_column,
    metadata_column, language) VALUES (5, 'w1', 'docs', NULL, 'body', NULL, 'french'),
    (6, 'w1', 'other', NULL, NULL, NULL, 'english'), (7, 'w2', 'w2docs', NULL, NULL, NULL, 'english');
INSERT INTO facet_tables VALUES (5, 'public', 'docs', 8), (6, 'public', 'other', 4),
    (7, 'public', 'w2docs', 8);
INSERT INTO bm25_sync_triggers (table_id, id_column, content_column) VALUES (5, 'doc_id', 'body');
INSERT INTO facet_definitions VALUES (5, 1, 'topic'), (6, 1, 'topic'), (7, 1, 'topic');
INSERT INTO documents_raw (workspace_id, collection_id, doc_id, doc_nanoid, content, language,
    source_ref, summary, metadata_json)
    VALUES ('w1', 'docs', -9223372036854775808, 'nano1', 'a' || char(0) || 'b', 'en', NULL, NULL, '{}'),
           ('w1', 'other', 2, '', CAST(X'61FF62' AS TEXT), NULL, 'src', 'sum', '{}'),
           ('w2', 'w2docs', 3, '', 'w2 doc', NULL, NULL, NULL, '{}');
INSERT INTO chunks_raw VALUES ('w1', 'docs', -9223372036854775808, 0, 'chunk', 'en', 0, 5,
    'fixed_token', 2, NULL, '{}'), ('w1', 'other', 2, 0, 'c', NULL, NULL, NULL, NULL, NULL, NULL, '{}');
INSERT INTO documents_raw_vector VALUES ('w1', 'docs', -9223372036854775808, 1, X'00000000'),
    ('w1', 'other', 2, 1, X'0000803F');
INSERT INTO chunks_raw_vector VALUES ('w1', 'docs', -9223372036854775808, 0, 1, X'0000803F');
INSERT INTO facet_assignments_raw (workspace_id, collection_id, target_kind, doc_id, chunk_index,
    ontology_id, namespace, dimension, value, value_id, weight, source)
    VALUES ('w1', 'docs', 'doc', 1, -1, 'o1', 'ns', 'topic', 'tax', 4294967295, 0.25, NULL),
           ('w1', 'other', 'chunk', 2, 0, 'o1', 'ns', 'topic', 'vat', NULL, 1, 'llm');
INSERT INTO entities_raw (workspace_id, ontology_id, entity_id, external_id, entity_type, name,
    confidence, metadata_json)
    VALUES ('w1', 'o1', 1, 'ext-1', 'Company', 'Acme', 1e999, '{}'),
           ('w1', 'o1', 2, NULL, 'Company', 'Beta', 0.5, '{}'),
           ('w2', 'ow2', 3, NULL, 'Company', 'Gamma', 1, '{}');
INSERT INTO entity_aliases_raw VALUES ('w1', 1, 'ACME', 1.0), ('w2', 3, 'G', 1.0);
INSERT INTO relations_raw (workspace_id, ontology_id, relation_id, external_id, edge_type,
    source_entity_id, target_entity_id, valid_from, valid_to, confidence, metadata_json)
    VALUES ('w1', 'o1', 10, NULL, 'owns', 1, 2, '2020', NULL, 1, '{}'),
           ('w1', 'o1', 11, NULL, 'owns', 1, 3, NULL, NULL, 1, '{}');
INSERT INTO relation_properties_raw (workspace_id, relation_id, property_key, value_type,
    value_text, value_number, value_integer, ref_doc_id, currency)
    VALUES ('w1', 10, 'share', 'number', NULL, 0.5, NULL, NULL, NULL),
           ('w1', 11, 'share', 'number', NULL, 0.5, NULL, NULL, NULL);
INSERT INTO entity_documents_raw VALUES ('w1', 1, 'docs', 1, 'mention', 0.9),
    ('w1', 1, 'other', 2, NULL, 1);
INSERT INTO entity_chunks_raw VALUES ('w1', 1, 'docs', 1, 0, NULL, 0.9),
    ('w1', 2, 'other', 2, 0, 'subject', 1);
INSERT INTO graph_entity (entity_id, workspace_id, entity_type, name, confidence, deprecated_at,
    metadata_json, created_at_unix)
    VALUES (1, 'w1', 'Company', 'Acme', 1, NULL, '{}', 100), (2, 'w1', 'Company', 'Beta', 1, 5, '{}', 100),
           (3, 'w2', 'Company', 'Gamma', 1, NULL, '{}', 100);
INSERT INTO graph_entity_alias VALUES ('ACME', 1, 1), ('G', 3, 1);
INSERT INTO graph_relation (relation_id, workspace_id, relation_type, source_id, target_id,
    valid_from_unix, valid_to_unix, confidence, deprecated_at, run_id, patch_id, metadata_json,
    created_at_unix)
    VALUES (20, 'w1', 'owns', 1, 2, NULL, NULL, 1, NULL, 7, NULL, '{}', 100),
           (21, 'w1', 'owns', 1, 3, NULL, NULL, 1, NULL, NULL, NULL, '{}', 100);
INSERT INTO graph_relation_property (relation_id, property_key, value_type, value_text,
    value_number, value_integer, ref_doc_id, currency)
    VALUES (20, 'price', 'money_minor', NULL, NULL, 1000, NULL, 'EUR'),
           (21, 'price', 'money_minor', NULL, NULL, 1000, NULL, 'EUR');
INSERT INTO graph_entity_document VALUES (1, 1, 5, NULL, 1), (3, 3, 7, NULL, 1);
INSERT INTO graph_entity_chunk VALUES (1, 'w1', 'docs', 1, 0, 'subject', 1, '{}');
INSERT INTO document_links_raw (workspace_id, link_id, ontology_id, edge_type,
    source_collection_id, source_doc_id, source_chunk_index, target_collection_id, target_doc_id,
    target_chunk_index, weight, metadata_json, source)
    VALUES ('w1', 1, 'o1', 'cites', 'other', 2, NULL, 'docs', 1, 0, 1, '{}', NULL),
           ('w1', 2, 'o1', 'cites', 'other', 2, NULL, 'other', 2, NULL, 1, '{}', 'manual');
INSERT INTO external_links_raw (workspace_id, link_id, source_collection_id, source_doc_id,
    source_chunk_index, target_uri, edge_type, weight, metadata_json)
    VALUES ('w1', 1, 'docs', 1, 0, 'https://example.com/a', 'external_link', 1, '{}'),
           ('w1', 2, 'other', 2, NULL, 'https://example.com/b', 'see_also', 0.5, '{}');
INSERT INTO loomcore_answer_artifacts (artifact_id, slug, workspace_id, agent_id, scope,
    artifact_kind, public_label_key, public_label, lifecycle, state, current_version,
    payload_json, legacy_ref, created_at_unix, updated_at_unix)
    VALUES ('a1', 'view', 'w1', NULL, 'w1', 'live_answer_view', NULL, 'View', 'active', 'fresh', 2,
            '{}', NULL, 1, 2);
INSERT INTO loomcore_answer_events VALUES ('e2', 'a1', 'answer_update_event', 1, 2, '{}', 5),
    ('e1', 'a1', 'answer_update_event', NULL, 1, '{}', 5);
INSERT INTO quality_convergence_run (run_id, workspace_id, ontology_id, run_kind, status,
    canonical_layer, input_fingerprint, summary_json, report_json, created_at_unix,
    updated_at_unix)
    VALUES ('r1', 'w1', NULL, 'convergence', 'completed', 'quellfin_runtime_registry', 'fp', '{}',
            '{}', 3, 4);
INSERT INTO quality_remediation_action (action_id, run_id, workspace_id, ontology_id, issue_type,
    severity, confidence, reason, schema_id, entity_type, projection_id, evidence_json, mcp_tool,
    tool_args_json, execution_mode, idempotency_key, status, decision_actor, decision_note,
    result_json, created_at_unix, updated_at_unix, decided_at_unix, applied_at_unix)
    VALUES ('x1', 'r1', 'w1', 'o1', 'gap', 'high', 0.75, 'because', NULL, 'Company', NULL, '{}',
            'tool', '{}', 'manual', 'k1', 'approved', 'me', NULL, '{}', 3, 4, 5, NULL);
)sql";

class BundleExport : public ::testing::Test {
  protected:
    BundleExport() : db_(test_support::schemaDb()) { db_.exec(kFixture); }
    Database db_;
};

// The whole-workspace document, byte for byte: member order, layout, nulls, byte arrays, 64-bit
// ids, the infinite confidence as "inf", rows of w2 left out.
TEST_F(BundleExport, WorkspaceDocumentMatchesGoldenFile) {
    const std::string text = collections_io::exportToJson(db_, WorkspaceScope{"w1"});
    const std::string path = std::string(QUELLFIN_FIXTURES_DIR) + "/bundle_golden.json";
    const std::string golden = test_support::readFile(path);
    if (text != golden) {
        test_support::writeFile(::testing::TempDir() + "bundle_golden.actual.json", text);
    }
    EXPECT_EQ(text, golden) << "actual text in " << ::testing::TempDir()
                            << "bundle_golden.actual.json";
}

std::set<std::string> docIds(const Bundle& b) {
    std::set<std::string> ids;
    for (const auto& d : b.documents_raw) {
        ids.insert(d.collection_id + ":" + std::to_string(d.doc_id));
    }
    return ids;
}

TEST_F(BundleExport, ScopesCarryTheirSections) {
    const Bundle w = exportBundle(db_, WorkspaceScope{"w1"});
    EXPECT_EQ(w.scope, (collections_io::ScopeJson{"workspace", "w1", std::nullopt}));
    EXPECT_EQ(w.ontologies.size(), 2U); // own and global, not w2's
    EXPECT_EQ(w.collections.size(), 2U);
    EXPECT_EQ(w.agent_facts.size(), 2U);
    EXPECT_EQ(w.agent_facts[0].id, "f1");  // by created_at_unix
    EXPECT_EQ(w.relations_raw.size(), 1U); // the relation into w2 is left out
    EXPECT_EQ(w.relation_properties_raw.size(), 1U);
    EXPECT_EQ(w.graph_relation.size(), 1U);
    EXPECT_EQ(w.graph_relation_property.size(), 1U);
    EXPECT_EQ(w.graph_entity_alias.size(), 1U);
    EXPECT_EQ(w.loomcore_answer_events[0].event_id, "e1");
    EXPECT_TRUE(std::isinf(w.entities_raw[0].confidence));

    const Bundle t = exportBundle(db_, TaxonomiesScope{"w1"});
    EXPECT_EQ(t.scope.kind, "taxonomies");
    EXPECT_EQ(t.workspaces.size(), 1U);
    EXPECT_EQ(t.ontologies.size(), 2U);
    EXPECT_EQ(t.ontology_values.size(), 2U);
    EXPECT_EQ(t.workspace_settings.size(), 1U);
    EXPECT_EQ(t.loomcore_answer_artifacts.size(), 1U);
    EXPECT_EQ(t.loomcore_answer_events.size(), 2U);
    EXPECT_TRUE(t.collections.empty());
    EXPECT_TRUE(t.collection_ontologies.empty());
    EXPECT_TRUE(t.documents_raw.empty());
    EXPECT_TRUE(t.agent_facts.empty());
    EXPECT_TRUE(t.entities_raw.empty());
    EXPECT_TRUE(t.graph_entity.empty());
    EXPECT_TRUE(t.quality_convergence_run.empty());
    EXPECT_TRUE(t.quality_remediation_action.empty());

    const Bundle c = exportBundle(db_, CollectionScope{"w1", "docs"});
    EXPECT_EQ(c.scope, (collections_io::ScopeJson{"collection", "w1", "docs"}));
    EXPECT_EQ(c.collections.size(), 1U);
    ASSERT_EQ(c.ontologies.size(), 1U); // only the attached one; the global one is not attached
    EXPECT_EQ(c.ontologies[0].ontology_id, "o1");
    EXPECT_EQ(docIds(c), (std::set<std::string>{"docs:-9223372036854775808"}));
    EXPECT_EQ(c.chunks_raw.size(), 1U);
    EXPECT_EQ(c.documents_raw_vector.size(), 1U);
    EXPECT_EQ(c.facet_assignments_raw.size(), 1U);
    ASSERT_EQ(c.facet_tables.size(), 1U);
    EXPECT_EQ(c.facet_tables[0].collection_id, "docs");
    EXPECT_EQ(c.facet_tables[0].key_column, "doc_id"); // NULL in table_semantics
    EXPECT_EQ(c.facet_tables[0].content_column, "body");
    EXPECT_TRUE(c.facet_tables[0].bm25_enabled);
    EXPECT_EQ(c.facet_definitions.size(), 1U);
    EXPECT_EQ(c.entities_raw.size(), 2U); // the whole workspace's raw graph
    EXPECT_EQ(c.relations_raw.size(), 1U);
    EXPECT_EQ(c.entity_documents_raw.size(), 1U);
    EXPECT_EQ(c.entity_chunks_raw.size(), 1U);
    EXPECT_EQ(c.document_links_raw.size(), 1U); // the link into docs from other
    ASSERT_EQ(c.external_links_raw.size(), 1U); // only the one whose source is in docs
    EXPECT_EQ(c.external_links_raw[0].link_id, 1);
    EXPECT_TRUE(c.agent_facts.empty());
    EXPECT_TRUE(c.graph_entity.empty());
    EXPECT_TRUE(c.loomcore_answer_artifacts.empty());
    EXPECT_TRUE(c.quality_convergence_run.empty());

    const Bundle no_vectors =
        exportBundle(db_, WorkspaceScope{"w1"}, collections_io::ExportOptions{false});
    EXPECT_TRUE(no_vectors.documents_raw_vector.empty());
    EXPECT_TRUE(no_vectors.chunks_raw_vector.empty());
    EXPECT_EQ(no_vectors.documents_raw.size(), 2U);

    // Unknown workspace or collection: no error, the header and whatever the statements find.
    const Bundle nobody = exportBundle(db_, WorkspaceScope{"nobody"});
    EXPECT_EQ(nobody.scope.workspace_id, "nobody");
    EXPECT_EQ(nobody.ontologies.size(), 1U); // the global one
    const Bundle no_collection = exportBundle(db_, CollectionScope{"w1", "nothing"});
    EXPECT_TRUE(no_collection.documents_raw.empty());
    EXPECT_EQ(no_collection.workspaces.size(), 1U);
    EXPECT_EQ(no_collection.entities_raw.size(), 2U);
}

// A collection bundle carries the ontologies attached to the collection and every own or global
// ontology one of its rows names, each once with all it defines, so that it loads into a file
// that has none of them. o3 is w1's own ontology, attached nowhere; og is global and attached only
// to the other collection.
TEST_F(BundleExport, CollectionCarriesTheOntologiesItsRowsName) {
    struct Case {
        std::string_view name;
        std::string_view sql;
        std::set<std::string> ontologies;
    };
    const std::vector<Case> cases = {
        {"attached and named; unused own and global ones stay out", "", {"o1"}},
        {"a facet assignment of the collection",
         "INSERT INTO facet_assignments_raw (workspace_id, collection_id, target_kind, doc_id, "
         "ontology_id, namespace, dimension, value) VALUES ('w1', 'docs', 'doc', 1, 'o3', 'n3', "
         "'d', 'v')",
         {"o1", "o3"}},
        {"a facet assignment of another collection",
         "INSERT INTO facet_assignments_raw (workspace_id, collection_id, target_kind, doc_id, "
         "ontology_id, namespace, dimension, value) VALUES ('w1', 'other', 'doc', 2, 'o3', 'n3', "
         "'d', 'v')",
         {"o1"}},
        {"the workspace's default ontology",
         "UPDATE workspace_settings SET default_ontology_id = 'o3' WHERE workspace_id = 'w1'",
         {"o1", "o3"}},
        {"a raw entity under a global ontology",
         "INSERT INTO entities_raw (workspace_id, ontology_id, entity_type, name) "
         "VALUES ('w1', 'og', 'Company', 'Delta')",
         {"o1", "og"}},
        {"a raw relation between two of the workspace's entities",
         "INSERT INTO relations_raw (workspace_id, ontology_id, edge_type, source_entity_id, "
         "target_entity_id) VALUES ('w1', 'o3', 'owns', 2, 1)",
         {"o1", "o3"}},
        {"a raw relation the bundle leaves out (target in w2)",
         "INSERT INTO relations_raw (workspace_id, ontology_id, edge_type, source_entity_id, "
         "target_entity_id) VALUES ('w1', 'o3', 'owns', 2, 3)",
         {"o1"}},
        {"a document link into the collection",
         "INSERT INTO document_links_raw (workspace_id, link_id, ontology_id, edge_type, "
         "source_collection_id, source_doc_id, target_collection_id, target_doc_id) "
         "VALUES ('w1', 3, 'o3', 'cites', 'other', 2, 'docs', 1)",
         {"o1", "o3"}},
        {"a document link between other documents",
         "INSERT INTO document_links_raw (workspace_id, link_id, ontology_id, edge_type, "
         "source_collection_id, source_doc_id, target_collection_id, target_doc_id) "
         "VALUES ('w1', 3, 'o3', 'cites', 'other', 2, 'other', 2)",
         {"o1"}},
        {"another workspace's ontology is never carried",
         "INSERT INTO entities_raw (workspace_id, ontology_id, entity_type, name) "
         "VALUES ('w1', 'ow2', 'Company', 'Delta')",
         {"o1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Database db = test_support::schemaDb();
        db.exec(kFixture);
        db.exec("INSERT INTO ontologies (ontology_id, workspace_id, name) VALUES ('o3', 'w1', 'T');"
                "INSERT INTO ontology_namespaces VALUES ('o3', 'n3', NULL, NULL, '{}');"
                "INSERT INTO ontology_dimensions VALUES ('o3', 'n3', 'd', 'text', 0, 'flat', '{}');"
                "INSERT INTO ontology_values VALUES ('o3', 'n3', 'd', 1, 'v', NULL, NULL, '{}');");
        if (!c.sql.empty()) {
            db.exec(c.sql);
        }
        const Bundle b = exportBundle(db, CollectionScope{"w1", "docs"});
        std::vector<std::string> listed;
        for (const auto& o : b.ontologies) {
            listed.push_back(o.ontology_id);
        }
        // Each once, and with everything defined in it.
        EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), c.ontologies);
        EXPECT_EQ(listed.size(), c.ontologies.size());
        std::set<std::string> with_namespaces;
        for (const auto& n : b.ontology_namespaces) {
            with_namespaces.insert(n.ontology_id);
        }
        EXPECT_EQ(with_namespaces, c.ontologies);
        const std::size_t o3_values = c.ontologies.count("o3") == 1 ? 1U : 0U;
        EXPECT_EQ(b.ontology_values.size(), 2U + o3_values);
        EXPECT_EQ(b.ontology_dimensions.size(), 1U + o3_values);
        EXPECT_EQ(b.ontology_triples.size(), 1U); // o1's
        // The attachments stay what they are.
        ASSERT_EQ(b.collection_ontologies.size(), 1U);
        EXPECT_EQ(b.collection_ontologies[0].ontology_id, "o1");
    }
}

// The text handed out a piece at a time as rows are read is the written bundle, in every scope.
TEST_F(BundleExport, StreamedTextIsTheWrittenBundle) {
    const std::vector<std::pair<collections_io::Scope, collections_io::ExportOptions>> cases = {
        {WorkspaceScope{"w1"}, {}},
        {WorkspaceScope{"w1"}, collections_io::ExportOptions{false}},
        {TaxonomiesScope{"w1"}, {}},
        {CollectionScope{"w1", "docs"}, {}},
        {WorkspaceScope{"nobody"}, {}},
    };
    for (const auto& [scope, options] : cases) {
        std::string written;
        collections_io::writeBundleJson(exportBundle(db_, scope, options), written);
        std::string streamed;
        collections_io::exportToSink(db_, scope, options,
                                     [&](std::string_view piece) { streamed.append(piece); });
        EXPECT_EQ(streamed, written);
    }
}

TEST_F(BundleExport, BytesSurviveTheRoundTrip) {
    const std::string text = collections_io::exportToJson(db_, WorkspaceScope{"w1"});
    const Bundle back = collections_io::parseBundleJson(text).value;
    EXPECT_EQ(back.documents_raw.size(), 2U);
    std::set<std::string> contents;
    for (const auto& d : back.documents_raw) {
        contents.insert(d.content);
    }
    EXPECT_EQ(contents, (std::set<std::string>{std::string("a\0b", 3), "a\xFF"
                                                                       "b"}));
    EXPECT_EQ(back.ontology_entities.at(0).entity_id, INT64_MAX);
    EXPECT_EQ(back.ontology_entities.at(0).label, "Acme");
    EXPECT_EQ(back.documents_raw_vector.at(0).embedding_blob.size(), 4U);
}

// The bytes a fact write stored as the fact's embedding_blob come back with the fact after an
// export and a load, exactly; a fact without them stays without.
TEST(BundleExportFacts, EmbeddingBytesComeBackAfterALoad) {
    const Database source = test_support::schemaDb();
    source.exec(R"sql(
INSERT INTO workspaces (id, workspace_id, label) VALUES ('w1', 'w1', 'One');
INSERT INTO agent_facts (id, schema_id, content, workspace_id, embedding_blob, doc_id)
    VALUES ('f1', 's', 'one', 'w1', X'0000803F00FF', 1), ('f2', 's', 'two', 'w1', NULL, 2);
)sql");
    const std::string text = collections_io::exportToJson(source, WorkspaceScope{"w1"});
    const Database restored = test_support::schemaDb();
    collections_io::importBundleJson(restored, text);
    EXPECT_EQ(
        test_support::lines(restored, "SELECT id, embedding_blob FROM agent_facts ORDER BY id"),
        (std::vector<std::string>{"'f1'|x0000803f00ff", "'f2'|NULL"}));
}

// A fact carries its vector in fact search (table 1, under its doc_id) as its embedding, and
// otherwise what its older embedding column holds; a vector under its doc_id in another table is
// not its own. Left out with the other vectors, the member holds the column again. A vector whose
// blob is not its dimensions' 32-bit floats, or a column text that is not UTF-8, fails the export
// rather than carry other values.
TEST_F(BundleExport, FactsCarryTheirVectorsInFactSearch) {
    using collections_io::FactEmbedding;
    using collections_io::FactVector;
    const auto embeddings = [&](bool vectors) {
        std::vector<std::optional<FactEmbedding>> out;
        for (const auto& row : exportBundle(db_, WorkspaceScope{"w1"}, {vectors}).agent_facts) {
            out.push_back(row.embedding);
        }
        return out;
    };
    const std::optional<FactEmbedding> legacy = FactEmbedding{std::string("[0.5]")};
    EXPECT_EQ(embeddings(true), (std::vector<std::optional<FactEmbedding>>{
                                    legacy, FactEmbedding{FactVector{1, -0.5F}}}));
    EXPECT_EQ(embeddings(false), (std::vector<std::optional<FactEmbedding>>{legacy, std::nullopt}));

    // Bytes planted in the text column are still the column's text.
    db_.exec("UPDATE agent_facts SET embedding = X'00E282AC' WHERE id = 'f1'");
    EXPECT_EQ(embeddings(true).at(0), (FactEmbedding{std::string("\0\xE2\x82\xAC", 4)}));

    // Refused, with vectors or without, where each is the fact's embedding.
    struct Case {
        const char* change;
        bool with_vectors;
        bool without;
    };
    const Case cases[] = {
        {"UPDATE search_embeddings SET dimensions = 3 WHERE doc_id = 78", true, false},
        {"UPDATE search_embeddings SET embedding_blob = X'0000803F00' WHERE doc_id = 78", true,
         false},
        // Not UTF-8, the text would be written as an array of byte values and read back as a
        // vector.
        {"UPDATE agent_facts SET embedding = X'00FF' WHERE id = 'f1'", true, true},
        {"UPDATE agent_facts SET embedding = X'00FF' WHERE id = 'f2'", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change);
        Database db = test_support::schemaDb();
        db.exec(kFixture);
        db.exec(c.change);
        const auto expected = [](bool refused) {
            return refused ? std::optional<Error>(Error::ValueOutOfRange) : std::nullopt;
        };
        EXPECT_EQ(errorOf([&] { exportBundle(db, WorkspaceScope{"w1"}); }),
                  expected(c.with_vectors));
        EXPECT_EQ(errorOf([&] { exportBundle(db, WorkspaceScope{"w1"}, {false}); }),
                  expected(c.without));
    }
}

// Every section lists its rows in its table's primary-key order, whatever order an index or a join
// would hand them out in: a load gives entities and relations new ids in bundle order, so only
// then do ids keep their relative order through a backup and a load. The rows below are laid out
// against every such order: entity ids alternate between two ontologies, relation targets and
// graph entity names run against the ids, alias terms against their entities.
TEST(BundleExportOrder, RowsComeInPrimaryKeyOrder) {
    const Database db = test_support::schemaDb();
    db.exec(R"sql(
PRAGMA foreign_keys = OFF;
INSERT INTO workspaces (id, workspace_id, label) VALUES ('w1', 'w1', 'One');
INSERT INTO ontologies (ontology_id, workspace_id, name) VALUES ('ob', 'w1', 'b'), ('oa', 'w1', 'a');
INSERT INTO collections (collection_id, workspace_id, name) VALUES ('zeta', 'w1', 'Z'),
    ('alpha', 'w1', 'A');
INSERT INTO documents_raw (workspace_id, collection_id, doc_id, content) VALUES
    ('w1', 'zeta', 1, 'z'), ('w1', 'alpha', 2, 'a2'), ('w1', 'alpha', 1, 'a1');
INSERT INTO entities_raw (entity_id, workspace_id, ontology_id, entity_type, name) VALUES
    (1, 'w1', 'ob', 'T', 'e1'), (2, 'w1', 'oa', 'T', 'e2'), (3, 'w1', 'ob', 'T', 'e3'),
    (4, 'w1', 'oa', 'T', 'e4');
INSERT INTO entity_aliases_raw VALUES ('w1', 2, 'a', 1), ('w1', 1, 'z', 1), ('w1', 1, 'b', 1);
INSERT INTO relations_raw (relation_id, workspace_id, ontology_id, edge_type, source_entity_id,
    target_entity_id) VALUES (1, 'w1', 'oa', 'r', 1, 4), (2, 'w1', 'oa', 'r', 2, 3),
    (3, 'w1', 'ob', 'r', 3, 2), (4, 'w1', 'ob', 'r', 4, 1);
INSERT INTO entity_documents_raw VALUES ('w1', 2, 'alpha', 1, NULL, 1), ('w1', 1, 'zeta', 1, NULL, 1),
    ('w1', 1, 'alpha', 2, NULL, 1);
INSERT INTO graph_entity (entity_id, workspace_id, entity_type, name) VALUES
    (1, 'w1', 'T', 'd'), (2, 'w1', 'T', 'c'), (3, 'w1', 'T', 'b'), (4, 'w1', 'T', 'a');
INSERT INTO graph_entity_alias VALUES ('b', 1, 1), ('a', 2, 1), ('a', 1, 1);
INSERT INTO graph_relation (relation_id, workspace_id, relation_type, source_id, target_id) VALUES
    (1, 'w1', 'r', 1, 4), (2, 'w1', 'r', 2, 3), (3, 'w1', 'r', 3, 2), (4, 'w1', 'r', 4, 1);
INSERT INTO graph_relation_property (relation_id, property_key, value_type, value_text) VALUES
    (4, 'k', 'text', 'x'), (1, 'k', 'text', 'y');
INSERT INTO graph_entity_document VALUES (3, 1, 5, NULL, 1), (1, 2, 5, NULL, 1);
INSERT INTO document_links_raw (workspace_id, link_id, ontology_id, edge_type,
    source_collection_id, source_doc_id, target_collection_id, target_doc_id) VALUES
    ('w1', 2, 'oa', 'cites', 'alpha', 1, 'alpha', 2), ('w1', 1, 'oa', 'cites', 'zeta', 1, 'alpha', 1);
)sql");
    // Each section's keys, in bundle order; `expected` sorts them.
    using Keys = std::vector<std::string>;
    const auto keys = [](const auto& rows, auto key) {
        Keys out;
        for (const auto& row : rows) {
            out.push_back(key(row));
        }
        return out;
    };
    // Fixed width, so that text order is number order.
    const auto id = [](std::int64_t n) {
        std::string digits = std::to_string(n);
        return std::string(8 - digits.size(), '0') + digits;
    };
    for (const collections_io::Scope& scope :
         {collections_io::Scope{WorkspaceScope{"w1"}},
          collections_io::Scope{CollectionScope{"w1", "alpha"}}}) {
        const Bundle b = exportBundle(db, scope);
        const std::vector<std::pair<std::string, Keys>> sections = {
            {"ontologies", keys(b.ontologies, [](const auto& r) { return r.ontology_id; })},
            {"documents_raw",
             keys(b.documents_raw, [&](const auto& r) { return r.collection_id + id(r.doc_id); })},
            {"entities_raw", keys(b.entities_raw, [&](const auto& r) { return id(r.entity_id); })},
            {"entity_aliases_raw",
             keys(b.entity_aliases_raw, [&](const auto& r) { return id(r.entity_id) + r.term; })},
            {"relations_raw",
             keys(b.relations_raw, [&](const auto& r) { return id(r.relation_id); })},
            {"entity_documents_raw",
             keys(b.entity_documents_raw,
                  [&](const auto& r) { return id(r.entity_id) + r.collection_id + id(r.doc_id); })},
            {"document_links_raw",
             keys(b.document_links_raw, [&](const auto& r) { return id(r.link_id); })},
        };
        for (const auto& [name, in_bundle] : sections) {
            SCOPED_TRACE(name);
            Keys expected = in_bundle;
            std::sort(expected.begin(), expected.end());
            EXPECT_GE(in_bundle.size(), 2u);
            EXPECT_EQ(in_bundle, expected);
        }
    }
    const Bundle w = exportBundle(db, WorkspaceScope{"w1"});
    const std::vector<std::pair<std::string, Keys>> workspace_sections = {
        {"collections", keys(w.collections, [](const auto& r) { return r.collection_id; })},
        {"graph_entity", keys(w.graph_entity, [&](const auto& r) { return id(r.entity_id); })},
        {"graph_entity_alias",
         keys(w.graph_entity_alias, [&](const auto& r) { return r.term + id(r.entity_id); })},
        {"graph_relation",
         keys(w.graph_relation, [&](const auto& r) { return id(r.relation_id); })},
        {"graph_relation_property",
         keys(w.graph_relation_property,
              [&](const auto& r) { return id(r.relation_id) + r.property_key; })},
        {"graph_entity_document",
         keys(w.graph_entity_document,
              [&](const auto& r) { return id(r.entity_id) + id(r.doc_id) + id(r.table_id); })},
    };
    for (const auto& [name, in_bundle] : workspace_sections) {
        SCOPED_TRACE(name);
        Keys expected = in_bundle;
        std::sort(expected.begin(), expected.end());
        EXPECT_GE(in_bundle.size(), 2u);
        EXPECT_EQ(in_bundle, expected);
    }
}

// Finding which of the workspace's ontologies a collection's rows name reads the workspace's
// relations at most once per section, however many ontologies nothing names: each further one
// costs a few index look-ups, not another walk over the relations.
TEST(BundleExportCollection, UnnamedOntologiesDoNotEachWalkTheRelations) {
    const auto steps = [](int unnamed, int relations) {
        const Database db = test_support::schemaDb();
        db.exec(R"sql(
PRAGMA foreign_keys = OFF;
INSERT INTO workspaces (id, workspace_id, label) VALUES ('w1', 'w1', 'One');
INSERT INTO collections (collection_id, workspace_id, name, key_kind, chunk_bits,
    default_language, metadata_json) VALUES ('docs', 'w1', 'docs', 'integer', 8, 'english', '{}');
INSERT INTO ontologies (ontology_id, workspace_id, name, version, frozen, source_kind,
    metadata_json) VALUES ('o1', 'w1', 'o1', '1', 0, 'x', '{}');
)sql");
        facet_sqlite::Statement entity(
            db, "INSERT INTO entities_raw (workspace_id, ontology_id, entity_id, entity_type, "
                "name) VALUES ('w1', 'o1', ?1, 'T', 'e' || ?1)");
        facet_sqlite::Statement relation(
            db, "INSERT INTO relations_raw (workspace_id, ontology_id, relation_id, edge_type, "
                "source_entity_id, target_entity_id) VALUES ('w1', 'o1', ?1, 'r', ?1, ?1 + 1)");
        for (int i = 1; i <= relations + 1; ++i) {
            entity.reset();
            entity.bindInt64(1, i).stepDone();
            if (i <= relations) {
                relation.reset();
                relation.bindInt64(1, i).stepDone();
            }
        }
        facet_sqlite::Statement ontology(
            db,
            "INSERT INTO ontologies (ontology_id, workspace_id, name, version, frozen, "
            "source_kind, metadata_json) VALUES ('u' || ?1, 'w1', 'u' || ?1, '1', 0, 'x', '{}')");
        for (int i = 1; i <= unnamed; ++i) {
            ontology.reset();
            ontology.bindInt64(1, i).stepDone();
        }
        return test_support::vmStepsOf(db, [&] {
            exportBundle(db, CollectionScope{"w1", "docs"});
        });
    };
    // Forty more unnamed ontologies, beside few and beside many relations.
    const auto forty_more = [&](int relations) {
        return steps(41, relations) - steps(1, relations);
    };
    const std::uint64_t beside_few = forty_more(50);
    const std::uint64_t beside_many = forty_more(800);
    EXPECT_LT(beside_many, beside_few * 2)
        << beside_few << " steps beside 50 relations, " << beside_many << " beside 800";
}

// A required text member never turns NULL into an empty text: a table that lets NULL in (an
// older or hand-made file) fails the export.
TEST_F(BundleExport, RequiredTextColumnThatIsNullFails) {
    db_.exec("DROP TABLE collection_ontologies; CREATE TABLE collection_ontologies "
             "(workspace_id TEXT, collection_id TEXT, ontology_id TEXT, role TEXT)");
    db_.exec("INSERT INTO collection_ontologies VALUES ('w1', 'docs', 'o1', NULL)");
    EXPECT_EQ(errorOf([&] { exportBundle(db_, WorkspaceScope{"w1"}); }), Error::MissingRow);
    EXPECT_TRUE(db_.inAutocommit());
}

// A number member never passes off another value as a number: SQLite keeps what a column cannot
// convert (a fraction in an integer column, a word in a number column) as it is, and reading it
// as a number would write 1 for 1.5 or 0 for a word into the bundle. The export fails instead.
TEST_F(BundleExport, NumberColumnHoldingAnotherValueFails) {
    const std::vector<std::string> cases = {
        "UPDATE agent_facts SET valid_from_unix = 1.5 WHERE id = 'f1'",
        "UPDATE agent_facts SET created_at_unix = 'yesterday' WHERE id = 'f2'",
        "UPDATE graph_entity SET created_at_unix = X'01' WHERE entity_id = 1",
        "UPDATE external_links_raw SET weight = 'heavy' WHERE link_id = 2",
        "UPDATE graph_entity SET confidence = X'00' WHERE entity_id = 2",
        "UPDATE ontologies SET frozen = 'yes' WHERE ontology_id = 'o1'",
    };
    for (const std::string& change : cases) {
        SCOPED_TRACE(change);
        Database db = test_support::schemaDb();
        db.exec(kFixture);
        db.exec(change);
        EXPECT_EQ(errorOf([&] { exportBundle(db, WorkspaceScope{"w1"}); }), Error::ValueOutOfRange);
        EXPECT_TRUE(db.inAutocommit());
    }
    // A whole number stored in a number column, or a fraction in one that takes reals, is a
    // number.
    db_.exec("UPDATE relation_properties_raw SET value_number = 2 WHERE relation_id = 10");
    db_.exec("UPDATE relations_raw SET confidence = 0.25 WHERE relation_id = 10");
    const Bundle bundle = exportBundle(db_, WorkspaceScope{"w1"});
    EXPECT_EQ(bundle.relation_properties_raw.at(0).value_number, 2.0);
    EXPECT_EQ(bundle.relations_raw.at(0).confidence, 0.25);
}

TEST_F(BundleExport, MissingTableFailsToPrepare) {
    db_.exec("DROP TABLE quality_remediation_action");
    EXPECT_EQ(errorOf([&] { exportBundle(db_, WorkspaceScope{"w1"}); }), Error::PrepareFailed);
    EXPECT_TRUE(db_.inAutocommit());
}

// One read transaction covers every section, and a transaction the caller holds is joined.
TEST_F(BundleExport, ReadsEverySectionFromOneTransaction) {
    const auto statements =
        test_support::statementsRunBy(db_, [&] { exportBundle(db_, WorkspaceScope{"w1"}); });
    EXPECT_TRUE(statements.count("BEGIN") == 1) << "no read transaction";
    EXPECT_TRUE(db_.inAutocommit());

    db_.exec("BEGIN");
    db_.exec("INSERT INTO entities_raw (workspace_id, ontology_id, entity_type, name) "
             "VALUES ('w1', 'o1', 'Company', 'Uncommitted')");
    EXPECT_EQ(exportBundle(db_, WorkspaceScope{"w1"}).entities_raw.size(), 3U);
    EXPECT_FALSE(db_.inAutocommit()); // the caller's transaction is still open
    db_.exec("ROLLBACK");
}

TEST_F(BundleExport, SectionStatementsUseIndexes) {
    std::vector<test_support::IndexedPlan> plans;
    for (const auto& section : collections_io::sql::sectionStatements()) {
        SCOPED_TRACE(std::string(section.key));
        // Every statement prepares against the installed schema.
        EXPECT_EQ(errorOf([&] { facet_sqlite::Statement(db_, section.workspace); }), std::nullopt);
    }
    // The sections that grow with the corpus: documents, chunks, vectors, assignments and the
    // raw graph, by workspace and by collection.
    const auto& all = collections_io::sql::sectionStatements();
    const auto find = [&](std::string_view key) {
        return *std::find_if(all.begin(), all.end(), [&](const auto& s) { return s.key == key; });
    };
    plans.push_back({std::string(find("documents_raw").workspace), "documents_raw",
                     "sqlite_autoindex_documents_raw_1"});
    plans.push_back({std::string(find("documents_raw").collection), "documents_raw",
                     "sqlite_autoindex_documents_raw_1"});
    plans.push_back(
        {std::string(find("chunks_raw").workspace), "chunks_raw", "sqlite_autoindex_chunks_raw_1"});
    plans.push_back({std::string(find("chunks_raw").collection), "chunks_raw",
                     "sqlite_autoindex_chunks_raw_1"});
    plans.push_back({std::string(find("chunks_raw_vector").collection), "chunks_raw_vector",
                     "sqlite_autoindex_chunks_raw_vector_1"});
    plans.push_back({std::string(find("documents_raw_vector").workspace), "documents_raw_vector",
                     "sqlite_autoindex_documents_raw_vector_1"});
    plans.push_back(
        {std::string(find("facet_assignments_raw").collection), "facet_assignments_raw",
         "sqlite_autoindex_facet_assignments_raw_1 (workspace_id=? AND collection_id=?"});
    // A collection's ontology rows are looked up by the set of its ontologies, worked out once;
    // the file's other ontologies are not walked row by row.
    plans.push_back({std::string(find("ontology_values").collection), "v",
                     "sqlite_autoindex_ontology_values_1 (ontology_id=?"});
    // Sections in primary-key order that no index of the workspace hands out in that order are
    // sorted after the workspace's rows are reached through an index.
    plans.push_back({std::string(find("entities_raw").workspace), "entities_raw",
                     "entities_raw_ontology_idx", true});
    plans.push_back(
        {std::string(find("relations_raw").workspace), "r", "relations_raw_target_idx", true});
    plans.push_back({std::string(find("relation_properties_raw").workspace), "p",
                     "sqlite_autoindex_relation_properties_raw_1", true});
    plans.push_back({std::string(find("graph_entity").workspace), "graph_entity",
                     "sqlite_autoindex_graph_entity_1", true});
    plans.push_back(
        {std::string(find("graph_relation").workspace), "r", "graph_relation_workspace_id_idx"});
    plans.push_back({std::string(find("graph_entity_chunk").workspace), "graph_entity_chunk",
                     "graph_entity_chunk_source_idx", true});
    // A collection's rows through the collection's index, not the workspace's.
    plans.push_back({std::string(find("entity_documents_raw").collection), "entity_documents_raw",
                     "entity_documents_raw_doc_idx (workspace_id=? AND collection_id=?", true});
    plans.push_back({std::string(find("entity_chunks_raw").collection), "entity_chunks_raw",
                     "entity_chunks_raw_chunk_idx (workspace_id=? AND collection_id=?", true});
    plans.push_back({std::string(find("external_links_raw").collection), "external_links_raw",
                     "external_links_raw_doc_idx (workspace_id=? AND source_collection_id=?",
                     true});
    // A fact's vector is looked up by its key.
    plans.push_back({std::string(find("agent_facts").workspace), "e",
                     "sqlite_autoindex_search_embeddings_1 (table_id=? AND doc_id=?", true});
    test_support::expectIndexedPlans(db_, plans);
}

} // namespace
} // namespace collections_io_export_test
