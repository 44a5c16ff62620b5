/*
 * Fills a SQLite database with a small fixed data set and keeps one finished file per test
 * program. The builder applies the schema, then writes parents before the rows that name them by
 * id: workspace, collections and ontologies first, then attachments, vocabulary and documents. The
 * accessor runs the builder on its first call and returns the same path from then on.
 */
#include "support/acme_fixture.hpp"

#include "store/collections_sqlite.hpp"
#include "store/facet_sqlite.hpp"
#include "support/process.hpp"

#include <cstdint>

namespace test_support {

namespace cs = collections_sqlite;
using facet_sqlite::Database;

void buildAcmeFixture(const std::string& path) {
    const Database db = Database::open(path);
    db.applyStandaloneSchema();
    cs::ensureWorkspace(db, {.workspace_id = "acme-corp"});
    for (const char* c : {"c1", "c2"}) {
        cs::ensureCollection(db, {.workspace_id = "acme-corp", .collection_id = c, .name = c});
    }
    cs::ensureOntology(db, {.ontology_id = "acme-corp::syndic",
                            .workspace_id = std::string_view("acme-corp"),
                            .name = "syndic",
                            .version = "1.0.0",
                            .source_kind = "linkml"});
    // No workspace is given here, and the attachment loop below names only the syndic ontology.
    cs::ensureOntology(db, {.ontology_id = "geo", .name = "geo"});
    for (const char* c : {"c1", "c2"}) {
        cs::attachOntologyToCollection(db, "acme-corp", c, "acme-corp::syndic", "primary");
    }
    for (const char* ns : {"domain", "finance"}) {
        cs::ensureNamespace(db, {.ontology_id = "acme-corp::syndic", .namespace_ = ns});
    }
    cs::ensureDimension(
        db, {.ontology_id = "acme-corp::syndic", .namespace_ = "domain", .dimension = "building"});
    cs::ensureDimension(db, {.ontology_id = "acme-corp::syndic",
                             .namespace_ = "finance",
                             .dimension = "amount",
                             .value_type = "number"});
    // Ids are set explicitly to match the names: i = 3 gives value "B3" with value_id 3.
    for (std::uint32_t i = 1; i <= 10; ++i) {
        const std::string value = "B" + std::to_string(i);
        cs::ensureValue(db, {.ontology_id = "acme-corp::syndic",
                             .namespace_ = "domain",
                             .dimension = "building",
                             .value = value,
                             .value_id = i});
    }
    for (const char* type : {"building", "block", "unit"}) {
        cs::ensureEntityType(db, {.ontology_id = "acme-corp::syndic", .entity_type = type});
    }
    // Both endpoint types come from the loop above; "unit" takes part in no edge type.
    cs::ensureEdgeType(db, {.ontology_id = "acme-corp::syndic",
                            .edge_type = "contains",
                            .source_entity_type = std::string_view("building"),
                            .target_entity_type = std::string_view("block")});
    // The escapes are the two UTF-8 bytes of one accented letter, so this text has 31 characters
    // but 32 bytes.
    cs::upsertDocumentRaw(db, {.workspace_id = "acme-corp",
                               .collection_id = "c1",
                               .doc_id = 7,
                               .content = "R\xc3\xa9sidence Les Tilleuls, bloc A.",
                               .source_ref = std::string_view("a.txt")});
    // Repeats the first 23 bytes of document 7, so edit the two together.
    cs::upsertChunkRaw(db, {.workspace_id = "acme-corp",
                            .collection_id = "c1",
                            .doc_id = 7,
                            .chunk_index = 0,
                            .content = "R\xc3\xa9sidence Les Tilleuls"});
    // The space in the source_ref directory is part of the data.
    cs::upsertDocumentRaw(db, {.workspace_id = "acme-corp",
                               .collection_id = "c1",
                               .doc_id = 8,
                               .content = "Lot 2 of block A",
                               .source_ref = std::string_view("b dir/b.txt"),
                               .summary = std::string_view("s")});
    // Collection c2 reuses doc ids 7 and 8, so a doc_id identifies a document only together with
    // its collection. The differing filler letters show which one was read.
    const std::string big7(6000, 'x');
    const std::string big8(6000, 'y');
    cs::upsertDocumentRaw(
        db, {.workspace_id = "acme-corp", .collection_id = "c2", .doc_id = 7, .content = big7});
    cs::upsertDocumentRaw(
        db, {.workspace_id = "acme-corp", .collection_id = "c2", .doc_id = 8, .content = big8});
}

const std::string& acmeFixtureFile() {
    // Static, and declared before the path, so the directory object outlives this call. If the
    // build throws, the path stays uninitialised and the next call builds again in the same
    // directory.
    static TempDir dir;
    static const std::string path = [] {
        const std::string p = dir.file("fixture.db");
        buildAcmeFixture(p);
        return p;
    }();
    return path;
}

} // namespace test_support
