// The apply of a structured import in process: ids and metadata texts, the transaction of a run
// (everything or nothing), the rules of the modes and the planes, the faults where a failed step
// or another workspace's rows used to slip through, the reindex's selections, the orphan counts
// and the plans of the hot statements. The commands' options and output are covered end to end
// in e2e/structured_import_apply_cli_test.cpp.
#include "structured_import/structured_import_apply.hpp"

#include "base/logging.hpp"
#include "bundles/collections_io.hpp"
#include "ontology/owl2_import.hpp"
#include "store/collections_sqlite.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

namespace structured_import_apply_test {
namespace {

namespace si = structured_import;
using test_support::errorOf;
using test_support::lines;
using test_support::scalar;
using test_support::TempDir;
using test_support::text;
using test_support::writeFile;

// Two customers, of which only 42 carries an account_ref. With the mapping below, this makes two
// facts but a single derived relation. Doubled quotes are the CSV form of a quote inside a quoted
// cell.
constexpr std::string_view kFacets =
    "workspace_id,source_ref,schema_id,content,facets\n"
    "w1,customer:42,crm.customer,Ada,\"{\"\"entity_type\"\":\"\"customer\"\",\"\"account_ref\"\":"
    "\"\"7\"\"}\"\n"
    "w1,customer:43,crm.customer,Bob,\"{\"\"entity_type\"\":\"\"customer\"\"}\"\n";
// For a facets row whose entity type is "customer", the value under account_ref names the account
// at the source end of an owned_by relation. A row without that member, such as customer 43,
// yields no relation.
constexpr std::string_view kMapping =
    R"({"workspace_id":"w1","contract_relations":[{"source_type":"account",)"
    R"("target_type":"customer","edge_label":"owned_by","source_ref_column":"account_ref"}]})";

// What a run wrote: every row an import can leave, whatever its workspace.
constexpr std::string_view kRunRows =
    "SELECT 'fact', workspace_id, source_ref, facets_json FROM agent_facts "
    "UNION ALL SELECT 'entity', workspace_id, external_id, metadata_json FROM entities_raw "
    "UNION ALL SELECT 'relation', workspace_id, external_id, metadata_json FROM relations_raw "
    "UNION ALL SELECT 'provenance', workspace_id, source_ref, source_tag "
    "FROM structured_import_provenance ORDER BY 1, 2, 3";

// Interrupts every statement whose text contains `needle` while it runs, so that its step fails
// the way a real I/O or lock error would.
class StepFailure {
  public:
    // The connection is borrowed and must outlive this object. SQLite keeps one progress handler
    // per connection, so a second StepFailure on the same database would displace the first.
    StepFailure(const facet_sqlite::Database& db, std::string needle)
        : db_(db.handle()), needle_(std::move(needle)) {
        // An interval of one virtual machine instruction makes SQLite call the handler as often as
        // it can. With a longer interval, a short indexed lookup could finish before the handler
        // was ever asked.
        sqlite3_progress_handler(db_, 1, &StepFailure::onProgress, this);
    }
    // Taking the handler off ends the failures, so the scope of the object is the span in which
    // statements fail. It also has to happen because SQLite would otherwise keep a pointer to a
    // destroyed object.
    ~StepFailure() { sqlite3_progress_handler(db_, 0, nullptr, nullptr); }
    // SQLite holds the address of this very object, and a copy's destructor would take the handler
    // off while the first object was still meant to be at work.
    StepFailure(const StepFailure&) = delete;
    StepFailure& operator=(const StepFailure&) = delete;

  private:
    // SQLite does not tell the handler which statement is running, so this walks through the
    // prepared statements of the connection and looks for a busy one that contains the needle. A
    // non-zero return interrupts the running operation, and zero lets it go on.
    static int onProgress(void* self) {
        const auto* failure = static_cast<const StepFailure*>(self);
        for (sqlite3_stmt* stmt = sqlite3_next_stmt(failure->db_, nullptr); stmt != nullptr;
             stmt = sqlite3_next_stmt(failure->db_, stmt)) {
            const char* sql = sqlite3_sql(stmt);
            // Being prepared is not enough: a statement is busy once it has been stepped and has
            // neither finished nor been reset. A cached statement with the needle in it thus does
            // no harm while idle, but one left open in the middle of its rows also interrupts
            // other statements run meanwhile.
            if (sqlite3_stmt_busy(stmt) != 0 && sql != nullptr &&
                std::string_view(sql).find(failure->needle_) != std::string_view::npos) {
                return 1;
            }
        }
        return 0;
    }

    sqlite3* db_;
    std::string needle_;
};

// The number of colons decides the expansion. Without one, the given type is put in front twice;
// with one, the prefix is doubled and the given type is ignored, so "account:42" for a customer
// becomes "account:account:42"; with two, the reference counts as expanded already. An empty
// prefix is doubled like any other, which turns ":7" into "::7".
TEST(StructuredImportIds, ExpandJoinAndType) {
    const struct {
        std::string_view type, reference, expanded;
    } expansions[] = {
        {"customer", "42", "customer:customer:42"},
        {"customer", "account:42", "account:account:42"},
        {"customer", "a:b:c", "a:b:c"},
        {"customer", "", "customer:customer:"},
        {"orders", ":7", "::7"},
    };
    for (const auto& c : expansions) {
        EXPECT_EQ(si::expandEntityExternalId(c.type, c.reference), c.expanded) << c.reference;
    }
    EXPECT_EQ(si::edgeExternalId("a", "owns", "b"), "a|owns|b");
    // The type of an endpoint is the text before the first colon, or the whole text if there is
    // none, put behind the workspace id. The local type below is stricter: with no colon or
    // nothing before it, there is no type.
    EXPECT_EQ(si::endpointEntityType("w1", "customer:customer:42"), "w1:customer");
    EXPECT_EQ(si::endpointEntityType("w1", "plain"), "w1:plain");
    EXPECT_EQ(si::entityLocalTypeFromSourceRef("customer:42"), "customer");
    EXPECT_EQ(si::entityLocalTypeFromSourceRef("plain"), std::nullopt);
    EXPECT_EQ(si::entityLocalTypeFromSourceRef(":42"), std::nullopt);
}

// The expected values are written out instead of computed, so a change in how ids or fingerprints
// are derived shows here even if the code stays consistent with itself. Rows already stored carry
// the values of the present derivation.
TEST(StructuredImportIds, StableFactIdAndFingerprintOfAKnownRow) {
    EXPECT_EQ(si::stableFactId("w1", "customer:42"), "facet_34376ec99ef8630fca4bad2fda95bc4d");
    const std::string normalized = si::normalizeFacetsJsonSource(
        R"({"entity_type":"customer","account_ref":"7"})", "structured_import");
    EXPECT_EQ(normalized,
              R"({"source":"structured_import","entity_type":"customer","account_ref":"7"})");
    // The fingerprint is taken over the normalized text, in which the source member has been put
    // first, and not over the text as it stood in the file.
    EXPECT_EQ(si::rowFingerprint("customer:42", normalized),
              "7a50464956a21b9570e5e6c7188f60ef1967e300c8061d511b4b02c1a2607ecd");
}

TEST(StructuredImportMetadata, SourceFirstReservedMembersReplacedNumberTextsKept) {
    // Typed as an optional string_view so that the cases can name the absent target endpoint. An
    // absent target leaves out the member altogether.
    const std::optional<std::string_view> none;
    const struct {
        std::string_view existing, tag, source;
        std::optional<std::string_view> target;
        std::string_view expected;
    } cases[] = {
        {R"({"a":1,"source":"x","target_endpoint":"y"})", "t", "", none, R"({"source":"t","a":1})"},
        {"not json", "t", "", none, R"({"source":"t","source_endpoint":""})"},
        {"[1,2]", "t", "", none, R"({"source":"t","source_endpoint":""})"},
        {"", "t", "e", "f", R"({"source":"t","source_endpoint":"e","target_endpoint":"f"})"},
        // A member named twice is no object to merge: nothing of it is kept.
        {R"({"a":1,"a":2})", "t", "e", none, R"({"source":"t","source_endpoint":"e"})"},
        {R"({"since":"2020","source_endpoint":"old"})", "t", "s", "u",
         R"({"source":"t","source_endpoint":"s","target_endpoint":"u","since":"2020"})"},
        // Number texts survive as written, so a fingerprint never depends on float formatting.
        {R"({"x":1.50,"y":1e400,"z":-0.0,"n":[1E2,{"k":null}]})", "t", "", none,
         R"({"source":"t","x":1.50,"y":1e400,"z":-0.0,"n":[1E2,{"k":null}]})"},
        // A tag that is not UTF-8 becomes the writer's byte array.
        {"{}", "\xff", "", none, R"({"source":[255]})"},
    };
    // Two paths can be told apart by the empty source endpoint. When the existing text is an
    // object, the endpoint is left out, as in the first case; when the text cannot be merged, a
    // fresh object is written that carries "source_endpoint" even if it is empty. In both, members
    // of reserved names in the old object give way to the import's own.
    for (const auto& c : cases) {
        EXPECT_EQ(si::mergeImportMetadata(c.existing, c.tag, c.source, c.target), c.expected)
            << c.existing;
    }
}

// An empty string member is a value, and callers get it as such. A number, an array, free text or
// an empty notes column all give no value, and none of them raises an error.
TEST(StructuredImportMetadata, NotesFieldOnlyFromAStringMember) {
    const struct {
        std::string_view notes;
        std::optional<std::string> expected;
    } cases[] = {
        {R"({"schema_id":"s"})", "s"},
        {R"({"schema_id":""})", ""},
        {R"({"schema_id":5})", std::nullopt},
        {R"(["schema_id"])", std::nullopt},
        {"", std::nullopt},
        {"free text", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(si::parseNotesJsonField(c.notes, "schema_id"), c.expected) << c.notes;
    }
}

// GoogleTest builds a new fixture for each test, so the database and the directory start empty but
// for the two input files written here. Tests change an input by writing a file of the same name
// again.
class StructuredApply : public ::testing::Test {
  protected:
    StructuredApply() {
        write("facets.csv", kFacets);
        write("map.json", kMapping);
    }

    void write(const std::string& name, std::string_view bytes) {
        writeFile(dir_.file(name), bytes);
    }

    // The ontology takes the workspace's id unless a test sets another. No mapping is read, so a
    // run with these options derives no relations from the facets.
    si::ApplyOptions options(std::string_view workspace = "w1") const {
        si::ApplyOptions o;
        o.workspace_id = std::string(workspace);
        o.ontology_id = std::string(workspace);
        o.facets_path = dir_.file("facets.csv");
        return o;
    }

    // The contract is parsed at the time of the call. A test that rewrites map.json has to do so
    // before calling this, or the options carry the old contract.
    si::ApplyOptions withMapping(std::string_view workspace = "w1") const {
        si::ApplyOptions o = options(workspace);
        o.mapping_path = dir_.file("map.json");
        o.mapping = si::readMappingContract(*o.mapping_path);
        return o;
    }

    std::vector<std::string> runRows() const { return lines(db_, kRunRows); }

    facet_sqlite::Database db_ = test_support::schemaDb();
    TempDir dir_;
};

TEST_F(StructuredApply, AFailingRowLeavesNothingOfItsRun) {
    const si::ApplyReport first = si::applyImportReady(db_, withMapping());
    // The report counts facts inserted, updated and skipped, then entities, then relations written
    // and relations skipped. Here that is two new facts, two entities and the one relation of
    // customer 42.
    EXPECT_EQ(first, (si::ApplyReport{2, 0, 0, 2, 1, 0}));
    const std::vector<std::string> before = runRows();
    // Three of the four files have a good first row and go wrong in the second, so a run that kept
    // what came before the error would leave c:1 behind. The first shows that workspace ids are
    // compared by case: W1 is not w1.
    const struct {
        std::string_view facets;
        Error error;
    } cases[] = {
        {"workspace_id,source_ref,schema_id,content,facets\nw1,c:1,s,x,{}\nW1,c:2,s,y,{}\n",
         Error::WorkspaceMismatch},
        {"workspace_id,source_ref,schema_id,facets\nw1,c:1,s,{}\n", Error::InvalidFacetsCsv},
        {"workspace_id,source_ref,schema_id,content,facets\nw1,c:1,s,x,{}\nw1,c:2,s,,{}\n",
         Error::InvalidFactWrite},
        {"workspace_id,source_ref,schema_id,content,facets\nw1,c:1,s,x,{}\nw1,c:2,s,y\n",
         Error::InvalidFacetsCsv},
    };
    for (const auto& c : cases) {
        write("bad.csv", c.facets);
        si::ApplyOptions o = withMapping();
        o.mode = si::ImportMode::reset; // the purge must come back too
        o.facets_path = dir_.file("bad.csv");
        EXPECT_EQ(errorOf([&] { si::applyImportReady(db_, o); }), c.error) << c.facets;
        // The comparison covers the rows of the earlier import as well, which the reset would have
        // removed. Because they are back, the next case starts from the same state.
        EXPECT_EQ(runRows(), before) << c.facets;
        // An error has to close the transaction and not just undo its rows. If it were left open,
        // the next run would start inside it.
        EXPECT_TRUE(db_.inAutocommit());
    }
}

TEST_F(StructuredApply, ModesRerunAndResetOnlyTaggedRowsOfTheWorkspace) {
    si::applyImportReady(db_, withMapping());
    const std::string ids = "SELECT id, doc_id FROM agent_facts ORDER BY source_ref";
    const std::string provenance =
        "SELECT source_ref, row_fingerprint, fact_id FROM structured_import_provenance "
        "ORDER BY source_ref";
    const std::vector<std::string> first_ids = lines(db_, ids);
    const std::vector<std::string> first_provenance = lines(db_, provenance);
    // Text values come back in SQL quotes, with a bar between columns. The id is the same one that
    // the known-row test above expects for customer:42, and the first document id is 1.
    EXPECT_EQ(first_ids.front(), "'facet_34376ec99ef8630fca4bad2fda95bc4d'|1");

    // Without a mode being chosen, a rerun updates both facts in place. Ids, document ids and
    // provenance stay as they were, and the version goes from 1 to 2.
    EXPECT_EQ(si::applyImportReady(db_, withMapping()), (si::ApplyReport{0, 2, 0, 2, 1, 0}));
    EXPECT_EQ(lines(db_, ids), first_ids);
    EXPECT_EQ(lines(db_, "SELECT DISTINCT version FROM agent_facts"),
              std::vector<std::string>{"2"});
    EXPECT_EQ(lines(db_, provenance), first_provenance);

    si::ApplyOptions ignore = withMapping();
    ignore.mode = si::ImportMode::ignore_duplicates;
    // A skipped fact takes its graph part with it: the counts for entities and relations are zero
    // too, though the rows exist from the first run.
    EXPECT_EQ(si::applyImportReady(db_, ignore), (si::ApplyReport{0, 0, 2, 0, 0, 0}));

    // Rows of other tags and workspaces beside the import of w1.
    std::string w2_facets(kFacets);
    // Turns w1 into w2 at the start of each data row. The match begins at the line break, so the
    // digit lies two characters further on. The header does not match, and "w1" inside a cell
    // would not either.
    for (std::size_t at = w2_facets.find("\nw1,"); at != std::string::npos;
         at = w2_facets.find("\nw1,", at + 1)) {
        w2_facets[at + 2] = '2';
    }
    write("w2.csv", w2_facets);
    si::ApplyOptions w2 = withMapping("w2");
    w2.facets_path = dir_.file("w2.csv");
    EXPECT_EQ(si::applyImportReady(db_, w2).facets_inserted, 2U);
    // Two foreign tags within w1, each with a fact, an entity and a provenance row. The reset
    // below must treat them differently: the rows tagged fake_data go along with the import's own,
    // and those tagged crm stay.
    db_.exec(R"sql(
        INSERT INTO agent_facts(id, schema_id, content, facets_json, workspace_id, source_ref)
        VALUES ('fake', 's', 'x', '{"source":"fake_data"}', 'w1', 'fake:1'),
               ('crm', 's', 'x', '{"source":"crm"}', 'w1', 'crm:1');
        INSERT INTO entities_raw(workspace_id, ontology_id, external_id, entity_type, name,
                                 metadata_json)
        VALUES ('w1', 'w1', 'fake:1', 'w1:fake', 'fake', '{"source":"fake_data"}'),
               ('w1', 'w1', 'crm:1', 'w1:crm', 'crm', '{"source":"crm"}');
        INSERT INTO structured_import_provenance(workspace_id, source_ref, source_tag)
        VALUES ('w1', 'fake:1', 'fake_data'), ('w1', 'crm:1', 'crm');
    )sql");
    const std::string w2_rows =
        "SELECT count(*) FROM agent_facts WHERE workspace_id = 'w2' UNION ALL "
        "SELECT count(*) FROM entities_raw WHERE workspace_id = 'w2' UNION ALL "
        "SELECT count(*) FROM relations_raw WHERE workspace_id = 'w2' UNION ALL "
        "SELECT count(*) FROM structured_import_provenance WHERE workspace_id = 'w2'";
    const std::vector<std::string> w2_before = lines(db_, w2_rows);
    write("one.csv", "workspace_id,source_ref,schema_id,content,facets\nw1,c:9,s,Cy,{}\n");
    // These options hold no mapping, so the reset uses the default tag and the single new row
    // brings no relation. The relation left from the first import must therefore be gone
    // afterwards, not written again.
    si::ApplyOptions reset = options();
    reset.mode = si::ImportMode::reset;
    reset.facets_path = dir_.file("one.csv");
    // The report counts what the run wrote and not what it purged: one fact and one entity for
    // c:9, although the purge removed several rows before.
    EXPECT_EQ(si::applyImportReady(db_, reset), (si::ApplyReport{1, 0, 0, 1, 0, 0}));
    EXPECT_EQ(lines(db_, "SELECT source_ref FROM agent_facts WHERE workspace_id = 'w1' "
                         "ORDER BY source_ref"),
              (std::vector<std::string>{"'c:9'", "'crm:1'"}));
    EXPECT_EQ(lines(db_, "SELECT external_id FROM entities_raw WHERE workspace_id = 'w1' "
                         "ORDER BY external_id"),
              (std::vector<std::string>{"'c:9'", "'crm:1'"}));
    EXPECT_EQ(scalar(db_, "SELECT count(*) FROM relations_raw WHERE workspace_id = 'w1'"), 0);
    EXPECT_EQ(lines(db_, "SELECT source_ref FROM structured_import_provenance "
                         "WHERE workspace_id = 'w1' ORDER BY source_ref"),
              (std::vector<std::string>{"'c:9'", "'crm:1'"}));
    EXPECT_EQ(lines(db_, w2_rows), w2_before);

    // A contract's tag goes on everything of its run, and its reset purges that tag.
    write("map.json", R"({"workspace_id":"w1","source_tag":"crm"})");
    // Read after map.json was rewritten, so these options carry the tag crm. The reset removes
    // crm:1 and brings both customers back under crm, while c:9 keeps the tag of the run that
    // wrote it. That leaves two distinct tags in w1.
    si::ApplyOptions crm = withMapping();
    crm.mode = si::ImportMode::reset;
    si::applyImportReady(db_, crm);
    EXPECT_EQ(lines(db_, "SELECT DISTINCT json_extract(facets_json, '$.source') FROM agent_facts "
                         "WHERE workspace_id = 'w1' UNION SELECT DISTINCT "
                         "json_extract(metadata_json, '$.source') FROM entities_raw "
                         "WHERE workspace_id = 'w1' UNION SELECT DISTINCT source_tag "
                         "FROM structured_import_provenance WHERE workspace_id = 'w1'"),
              (std::vector<std::string>{"'crm'", "'structured_import'"}));
    EXPECT_EQ(scalar(db_, "SELECT count(*) FROM agent_facts WHERE source_ref = 'crm:1'"), 0);
}

TEST_F(StructuredApply, AFailedExistenceCheckOrLookupIsAnErrorNotAbsence) {
    write("edges.csv", "workspace_id,source,target,label\nw1,customer:42,customer:43,knows\n");
    // Each needle picks out one read whose failure could pass for "no such row". The two existence
    // checks belong to the mode that skips duplicates, so that mode is set for them; the table
    // lookup fails in append mode.
    const struct {
        std::string_view needle;
        si::ImportMode::Value mode;
    } cases[] = {
        {si::sql::kFactExists, si::ImportMode::ignore_duplicates},
        {si::sql::kRelationExists, si::ImportMode::ignore_duplicates},
        {"SELECT table_id FROM table_semantics WHERE workspace_id", si::ImportMode::append},
    };
    for (const auto& c : cases) {
        si::ApplyOptions o = withMapping();
        o.mode = c.mode;
        o.edges_path = dir_.file("edges.csv");
        {
            // The inner braces end the failure before runRows reads the tables, so that check runs
            // on an undisturbed connection.
            const StepFailure failure(db_, std::string(c.needle));
            EXPECT_EQ(errorOf([&] { si::applyImportReady(db_, o); }), Error::StepFailed)
                << c.needle;
        }
        EXPECT_EQ(runRows(), std::vector<std::string>{}) << c.needle;
    }
    // The same database accepts the import now and reports full counts. An update or a skip here
    // would mean that one of the failed runs had left rows behind.
    EXPECT_EQ(si::applyImportReady(db_, withMapping()), (si::ApplyReport{2, 0, 0, 2, 1, 0}));
}

TEST_F(StructuredApply, EdgesOfManyHeadersAndShortRowsTakeLinearTime) {
    // The optional columns (confidence, metadata_json) were looked for among all the headers at
    // every row: a 6 MB file took minutes. Every row is the same edge, so all but the first are
    // skipped and the run is mostly the reading of the cells.
    const auto seconds = [&](std::size_t count) {
        // The header gains as many extra columns as the file gains rows, and the rows stay short.
        // Any search through the headers done per row then costs count times count.
        std::string edges = "workspace_id,source,target,label";
        for (std::size_t i = 0; i < count; ++i) {
            edges += ",x" + std::to_string(i);
        }
        for (std::size_t i = 0; i < count; ++i) {
            edges += "\nw1,customer:42,customer:43,knows";
        }
        write("edges.csv", edges);
        si::ApplyOptions o = withMapping();
        o.mode = si::ImportMode::ignore_duplicates;
        o.edges_path = dir_.file("edges.csv");
        // A new database per measurement. In a reused one, the first edge of the file would
        // already exist and the skipped count would be off by one.
        const facet_sqlite::Database db = test_support::schemaDb();
        si::ApplyReport report;
        // Only the apply itself is measured; building and writing the large input file stays
        // outside.
        const double spent =
            test_support::threadCpuSeconds([&] { report = si::applyImportReady(db, o); });
        // One edge derived from the facets by the mapping, one from the file.
        EXPECT_EQ(report, (si::ApplyReport{2, 0, 0, 2, 2, count - 1}));
        return spent;
    };
    // With eight times the input, linear work takes about 8 times as long and quadratic work about
    // 64 times. The limit of 24 lies between the two, with room for noise on either side.
    EXPECT_LT(test_support::cpuGrowth(seconds, 9375, 8), 24.0)
        << "the edges file is read in quadratic time";
}

TEST_F(StructuredApply, ManyContractRelationsOfOtherTargetsTakeLinearTime) {
    // Every facets row went through every contract relation to find those aimed at its entity
    // type: rows times relations, whatever the few that apply. A run has a hundred relations of
    // other targets per row.
    const auto seconds = [&](std::size_t count) {
        // At a count of 62500 this gives 625 rows against 62500 relations, or some 39 million
        // pairs if each row looked at each relation. Eight times the count makes 64 times the
        // pairs.
        const std::size_t rows = count / 100;
        std::string facets = "workspace_id,source_ref,schema_id,content,facets";
        for (std::size_t i = 0; i < rows; ++i) {
            facets += "\nw1,customer:" + std::to_string(i) +
                      R"(,s,c,"{""entity_type"":""customer"",""account_ref"":""7""}")";
        }
        write("facets.csv", facets);
        si::ApplyOptions o = withMapping();
        // Changes the parsed contract in memory, so the measured run does not read a huge mapping
        // file. Inserting at the front puts the one relation that applies to customers at the very
        // end, the worst place for a search in order.
        std::vector<si::ContractRelation>& relations = o.mapping->contract_relations;
        relations.insert(relations.begin(), count, {"account", "order", "owned_by", "account_ref"});
        const facet_sqlite::Database db = test_support::schemaDb();
        si::ApplyReport report;
        const double spent =
            test_support::threadCpuSeconds([&] { report = si::applyImportReady(db, o); });
        // Each row derives its one edge from the relation aimed at customers, after the others.
        EXPECT_EQ(report, (si::ApplyReport{rows, 0, 0, rows, rows, 0}));
        return spent;
    };
    EXPECT_LT(test_support::cpuGrowth(seconds, 62500, 8), 24.0)
        << "the contract relations are matched in quadratic time";
}

TEST_F(StructuredApply, AFactOfAnotherWriterKeepsItsIdAndProvenanceNamesIt) {
    collections_sqlite::ensureWorkspace(db_, {"w1", "Sales"});
    // The fact has the workspace and source_ref of the first facets row but an id the import would
    // not have chosen. An import has to find it by source_ref, since a search by the derived id
    // would miss it.
    db_.exec("INSERT INTO agent_facts(id, schema_id, content, facets_json, workspace_id, "
             "source_ref, doc_id) VALUES ('f-1', 's', 'old', '{}', 'w1', 'customer:42', 7)");
    // Customer 43 is inserted and customer 42 updated.
    EXPECT_EQ(si::applyImportReady(db_, withMapping()), (si::ApplyReport{1, 1, 0, 2, 1, 0}));
    EXPECT_EQ(text(db_, "SELECT id FROM agent_facts WHERE source_ref = 'customer:42'"), "f-1");
    EXPECT_EQ(text(db_, "SELECT fact_id FROM structured_import_provenance "
                        "WHERE source_ref = 'customer:42'"),
              "f-1");
    // Had provenance recorded the derived id for customer 42, it would point to a fact that does
    // not exist and be counted here.
    EXPECT_EQ(
        si::validateImportProvenance(db_, "w1", "structured_import", false).provenance_without_fact,
        0U);
    // The apply ensures its workspace without renaming it.
    EXPECT_EQ(text(db_, "SELECT label FROM workspaces WHERE workspace_id = 'w1'"), "Sales");
}

TEST_F(StructuredApply, AnOntologyOfAnotherWorkspaceIsRefusedBeforeAnyWrite) {
    collections_sqlite::ensureWorkspace(db_, {"w2"});
    collections_sqlite::OntologySpec theirs;
    theirs.ontology_id = "o2";
    theirs.workspace_id = "w2";
    theirs.name = "Theirs";
    theirs.version = "2.0.0";
    // The frozen flag and the unusual version and name give the row contents that an import
    // creating its own ontology would be unlikely to write, so an overwrite would show in the
    // SELECT * below.
    theirs.frozen = true;
    collections_sqlite::ensureOntology(db_, theirs);
    const std::string ontologies = "SELECT * FROM ontologies ORDER BY ontology_id";
    const std::vector<std::string> before = lines(db_, ontologies);

    si::ApplyOptions by_option = options();
    by_option.ontology_id = "o2";
    EXPECT_EQ(errorOf([&] { si::applyImportReady(db_, by_option); }), Error::WorkspaceMismatch);
    write("map.json", R"({"workspace_id":"w1","ontology_id":"o2"})");
    si::ApplyOptions by_mapping = withMapping();
    // withMapping sets the ontology id from the workspace, so the contract's value has to be
    // carried over by hand. Naming the foreign ontology in the contract must be refused just like
    // naming it in the options.
    by_mapping.ontology_id = by_mapping.mapping->ontology_id;
    EXPECT_EQ(errorOf([&] { si::applyImportReady(db_, by_mapping); }), Error::WorkspaceMismatch);
    EXPECT_EQ(lines(db_, ontologies), before);
    // Workspace w1 was never created, which shows that the refusal comes before the apply ensures
    // its workspace.
    EXPECT_EQ(scalar(db_, "SELECT count(*) FROM workspaces WHERE workspace_id = 'w1'"), 0);

    // No workspace_id is set, so this ontology belongs to no single workspace, and an import into
    // w1 may use it.
    collections_sqlite::OntologySpec shared;
    shared.ontology_id = "shared";
    shared.name = "shared";
    collections_sqlite::ensureOntology(db_, shared);
    si::ApplyOptions on_shared = options();
    on_shared.ontology_id = "shared";
    EXPECT_EQ(si::applyImportReady(db_, on_shared).facets_inserted, 2U);
}

class WsPlane : public StructuredApply {
  protected:
    // The data tables carry the prefix ws_, while table_semantics lists them without it under the
    // schema "structured". The second table is complete in both places, so that its hyphenated
    // name alone can be the reason for refusing it.
    WsPlane() {
        collections_sqlite::ensureWorkspace(db_, {"w1"});
        collections_sqlite::ensureWorkspace(db_, {"w2"});
        db_.exec(R"sql(
            CREATE TABLE ws_orders(id TEXT PRIMARY KEY, amount TEXT, customer_id TEXT);
            INSERT INTO ws_orders VALUES ('1', '9.5', 'c1'), ('2', '3', 'c2');
            CREATE TABLE "ws_customer-2"(id TEXT PRIMARY KEY);
            INSERT INTO table_semantics(table_id, workspace_id, table_schema, table_name,
                                        key_column, content_column)
            VALUES (5, 'w1', 'structured', 'orders', 'id', 'content'),
                   (6, 'w1', 'structured', 'customer-2', 'id', 'id');
            INSERT INTO column_semantics(workspace_id, table_id, table_schema, table_name,
                                         column_name)
            VALUES ('w1', 5, 'structured', 'orders', 'id'),
                   ('w1', 6, 'structured', 'customer-2', 'id');
        )sql");
    }

    // The facets path is cleared because on this plane the rows come from a ws_ table and not from
    // a file. Each call overwrites ws.json, and the options returned hold the contract as parsed.
    si::ApplyOptions ws(std::string_view mapping) {
        write("ws.json", mapping);
        si::ApplyOptions o = options();
        o.facets_path.reset();
        o.mapping_path = dir_.file("ws.json");
        o.mapping = si::readMappingContract(*o.mapping_path);
        return o;
    }
};

TEST_F(WsPlane, AppliesEveryRowOfTheDescribedTable) {
    const si::ApplyOptions o = ws(
        R"({"workspace_id":"w1","data_plane":"ws","entities":{"orders":{"schema_id":"crm.order"}}})");
    EXPECT_EQ(si::applyImportReady(db_, o), (si::ApplyReport{2, 0, 0, 2, 0, 0}));
    // The facets JSON starts with the source, goes on with the table's columns in their order and
    // ends with entity_type, ontology and record_id. The table's description names a content
    // column that ws_orders does not have, and the fact's content is the row's id. The source_ref
    // "orders:orders:1" is the expanded form of key 1.
    EXPECT_EQ(lines(db_, "SELECT f.content, f.schema_id, f.facets_json, p.table_id "
                         "FROM agent_facts f JOIN structured_import_provenance p "
                         "USING (workspace_id, source_ref) "
                         "WHERE f.source_ref = 'orders:orders:1'"),
              std::vector<std::string>{
                  R"('1'|'crm.order'|'{"source":"structured_import","id":"1","amount":"9.5",)"
                  R"("customer_id":"c1","entity_type":"orders","ontology":"core",)"
                  R"("record_id":"1"}'|5)"});
}

TEST_F(WsPlane, RefusesWhatItCannotReadAsTheWorkspacesOwnRows) {
    // A contract entry that is no object is treated like an empty contract: there is nothing to
    // read. In the case with an empty schema_id in the notes, the notes win over the contract's
    // crm.order, and the fact is then refused. The last case registers the same table for w2,
    // which makes the owner of the rows ambiguous.
    const struct {
        std::string_view entities;
        std::string_view setup;
        Error error;
    } cases[] = {
        {R"({"orders":"x"})", "", Error::WsTableEmpty},
        {R"({})", "", Error::WsTableEmpty},
        {R"({"customer-2":{"schema_id":"s"}})", "", Error::InvalidTableName},
        {R"({"missing":{"schema_id":"s"}})", "", Error::MissingTableSemantics},
        {R"({"orders":{}})", "", Error::MissingTableSemantics},
        {R"({"orders":{"schema_id":"crm.order"}})",
         R"(UPDATE table_semantics SET notes = '{"schema_id":""}' WHERE table_id = 5)",
         Error::InvalidFactWrite},
        {R"({"orders":{"schema_id":"crm.order"}})", "DELETE FROM ws_orders", Error::WsTableEmpty},
        {R"({"orders":{"schema_id":"crm.order"}})",
         "UPDATE table_semantics SET key_column = 'nope' WHERE table_id = 5", Error::InvalidWsRow},
        // ws_orders holds whichever workspace registered it: w2's rows must not become w1's.
        {R"({"orders":{"schema_id":"crm.order"}})",
         "INSERT INTO table_semantics(table_id, workspace_id, table_schema, table_name) "
         "VALUES (9, 'w2', 'structured', 'orders')",
         Error::WorkspaceMismatch},
    };
    for (const auto& c : cases) {
        if (!c.setup.empty()) {
            // The setups change shared tables, so the loop ends by restoring them. A new case
            // whose setup touches something else needs its own undoing there, or it alters the
            // cases after it.
            db_.exec(c.setup);
        }
        const si::ApplyOptions o = ws(R"({"workspace_id":"w1","data_plane":"ws","entities":)" +
                                      std::string(c.entities) + "}");
        EXPECT_EQ(errorOf([&] { si::applyImportReady(db_, o); }), c.error) << c.setup;
        EXPECT_EQ(runRows(), std::vector<std::string>{}) << c.setup;
        // Undo the setup for the next case.
        db_.exec("UPDATE table_semantics SET notes = NULL, key_column = 'id' WHERE table_id = 5;"
                 "DELETE FROM table_semantics WHERE table_id = 9;"
                 "INSERT OR IGNORE INTO ws_orders VALUES ('1', '9.5', 'c1'), ('2', '3', 'c2')");
    }
}

TEST_F(StructuredApply, ReindexSelectsFactsAndEndsOnAFailedSync) {
    si::applyImportReady(db_, withMapping());
    // Limits the run to the search side, which is why no graph projection is reported.
    si::ReindexOptions facets;
    facets.scope = si::ReindexScope::facets;
    const si::ReindexReport report = si::reindexStructured(db_, "w1", facets);
    EXPECT_EQ(report.graph_projected, 0U);
    EXPECT_EQ(report.facet_assignments, 2U);
    {
        // The failure hits a statement of the sync that follows the selection. The reindex must
        // pass it on instead of returning a report that looks complete.
        const StepFailure failure(db_, "bm25_sync_triggers");
        EXPECT_EQ(errorOf([&] { si::reindexStructured(db_, "w1", facets); }), Error::StepFailed);
    }

    const std::string f42 = text(db_, "SELECT row_fingerprint FROM structured_import_provenance "
                                      "WHERE source_ref = 'customer:42'");
    const std::string f43 = text(db_, "SELECT row_fingerprint FROM structured_import_provenance "
                                      "WHERE source_ref = 'customer:43'");
    // Which customer has the greater fingerprint depends on the hash, so the order is worked out
    // here. Fingerprints are lower-case hex, for which std::string and SQLite's default text
    // comparison agree.
    const std::string low = std::min(f42, f43);
    const std::string high = std::max(f42, f43);
    const std::string high_ref = high == f42 ? "customer:42" : "customer:43";
    const std::string low_ref = high == f42 ? "customer:43" : "customer:42";
    // An absent value switches its filter off. The lower bound is inclusive: from the low
    // fingerprint on there are two rows, from the high one on just one. "z" sorts after all hex
    // digits and selects nothing. In the last two cases both filters must hold, so only the row
    // with the high fingerprint passes.
    const struct {
        std::optional<std::string> source_ref, since;
        std::int64_t count;
    } selections[] = {
        {std::nullopt, std::nullopt, 2},
        {"customer:42", std::nullopt, 1},
        {std::nullopt, "z", 0},
        {std::nullopt, low, 2},
        {std::nullopt, high, 1},
        {high_ref, high, 1},
        {low_ref, high, 0},
    };
    for (const auto& s : selections) {
        facet_sqlite::Statement stmt(db_, si::sql::kProvenanceFactsForSearch);
        stmt.bindText(1, "w1").bindOptionalText(2, s.source_ref).bindOptionalText(3, s.since);
        std::int64_t count = 0;
        while (stmt.step()) {
            ++count;
        }
        EXPECT_EQ(count, s.count) << s.source_ref.value_or("-") << " " << s.since.value_or("-");
    }
}

TEST(StructuredImportAudit, CountsTaggedEntitiesWithoutAnyRelationOfTheirWorkspace) {
    const facet_sqlite::Database db = test_support::schemaDb();
    // The rows name workspaces and an ontology that are not created here, and relation r3 of w2
    // starts at an entity of w1. Enforced foreign keys could turn such rows away.
    db.exec("PRAGMA foreign_keys = OFF");
    db.exec(R"sql(
        INSERT INTO entities_raw(entity_id, workspace_id, ontology_id, external_id, entity_type,
                                 name, metadata_json) VALUES
          (1, 'w1', 'o', 'a', 't', 'a', '{"source":"structured_import"}'),
          (2, 'w1', 'o', 'b', 't', 'b', '{"source":"structured_import"}'),
          (3, 'w1', 'o', 'c', 't', 'c', '{"source":"fake_data"}'),
          (4, 'w1', 'o', 'd', 't', 'd', '{"source":"varnel_structured_import"}'),
          (5, 'w1', 'o', 'e', 't', 'e', '{"source":"crm"}'),
          (6, 'w1', 'o', 'f', 't', 'f', '{}'),
          (7, 'w1', 'o', 'g', 't', 'g', '{"source":"structured_import"}'),
          (8, 'w2', 'o', 'h', 't', 'h', '{"source":"structured_import"}');
        INSERT INTO relations_raw(workspace_id, ontology_id, external_id, edge_type,
                                  source_entity_id, target_entity_id) VALUES
          ('w1', 'o', 'r1', 'e', 1, 2),
          ('w1', 'o', 'r2', 'e', 4, 4),
          ('w2', 'o', 'r3', 'e', 7, 8);
    )sql");
    // Under structured_import, w1 counts entities 1, 2, 3, 4 and 7, of which 3 and 7 are orphans.
    // Under crm it counts 3, 4 and 5, with 3 and 5 as orphans. Entity 6 has no source and is
    // counted in neither.
    const struct {
        std::string_view workspace, tag;
        std::uint64_t tagged, orphans;
    } cases[] = {
        // 1 and 2 linked, 4 linked to itself; 3 and 7 (w2's relation does not count) alone.
        {"w1", "structured_import", 5, 2},
        // Legacy tags count under any tag; the default tag does not under crm.
        {"w1", "crm", 3, 2},
        {"w2", "structured_import", 1, 0},
        {"w3", "structured_import", 0, 0},
    };
    for (const auto& c : cases) {
        const si::OrphanAuditReport report = si::auditOrphans(db, c.workspace, c.tag);
        EXPECT_EQ(report.tagged_entities, c.tagged) << c.workspace << c.tag;
        EXPECT_EQ(report.orphan_entities, c.orphans) << c.workspace << c.tag;
    }
    // With nothing tagged, the ratio is defined as 0 instead of the result of dividing zero by
    // zero.
    EXPECT_EQ(si::auditOrphans(db, "w3", "structured_import").orphan_ratio, 0.0);

    // A ratio equal to the maximum is still within it. A NaN maximum accepts nothing, as a
    // comparison with NaN is false, and so even a ratio of 0 does not pass; infinity accepts a
    // ratio of 1.
    const struct {
        double ratio, maximum;
        bool within;
    } thresholds[] = {
        {0.15, 0.15, true},
        {0.2, 0.15, false},
        {0.0, -0.1, false},
        {0.0, std::numeric_limits<double>::quiet_NaN(), false},
        {1.0, std::numeric_limits<double>::infinity(), true},
    };
    for (const auto& t : thresholds) {
        si::OrphanAuditReport report;
        report.orphan_ratio = t.ratio;
        EXPECT_EQ(report.withinThreshold(t.maximum), t.within) << t.ratio << " " << t.maximum;
    }
    // Broken metadata in a single row ends the audit with an error. Skipping the row would give a
    // ratio over fewer entities without saying so.
    db.exec("UPDATE entities_raw SET metadata_json = 'not json' WHERE entity_id = 1");
    EXPECT_EQ(errorOf([&] { si::auditOrphans(db, "w1", "structured_import"); }), Error::StepFailed);
}

TEST(StructuredImportPlans, HotStatementsUseTheirIndexes) {
    const facet_sqlite::Database db = test_support::schemaDb();
    namespace sql = si::sql;
    // An entry gives a statement, the table or alias as it appears in the query plan, and the
    // index text expected for it. The orphan query is listed twice because it has to find a
    // relation from its source end and from its target end, each by its own index. Names with
    // sqlite_autoindex are given by SQLite to the indexes behind UNIQUE and PRIMARY KEY
    // constraints, numbered per table, so reordering constraints can change them.
    const test_support::IndexedPlan plans[] = {
        {std::string(sql::kFactExists), "agent_facts", "agent_facts_source_ref_workspace_uniq"},
        {std::string(sql::kRelationExists), "relations_raw",
         "sqlite_autoindex_relations_raw_1 (workspace_id=? AND external_id=?"},
        {std::string(sql::kPurgeFacts), "agent_facts", "agent_facts_workspace_schema_idx"},
        {std::string(sql::kPurgeRelations), "relations_raw",
         "relations_raw_target_idx (workspace_id=?"},
        {std::string(sql::kPurgeEntities), "entities_raw",
         "entities_raw_ontology_idx (workspace_id=?"},
        {std::string(sql::kPurgeProvenance), "structured_import_provenance",
         "sqlite_autoindex_structured_import_provenance_1 (workspace_id=?"},
        {std::string(sql::kTaggedEntities), "e", "entities_raw_ontology_idx (workspace_id=?"},
        {std::string(sql::kOrphanEntities), "r", "relations_raw_source_idx"},
        {std::string(sql::kOrphanEntities), "r", "relations_raw_target_idx"},
        {std::string(sql::kProvenanceFactsForSearch), "p",
         "structured_import_provenance_table_idx (workspace_id=?"},
        {std::string(sql::kProvenanceFactsForSearch), "f",
         "agent_facts_source_ref_workspace_uniq (source_ref=? AND workspace_id=?"},
        {std::string(sql::kTableSemanticsForEntity), "cs",
         "sqlite_autoindex_column_semantics_1 (workspace_id=? AND table_schema=? AND table_name=?"},
    };
    test_support::expectIndexedPlans(db, plans);
}

// The raw graph of workspace ?1 (collection ?2, ontology ?3): ?4 entities from id ?5 on, each with
// a relation to the next, all tagged as a structured import's; then the rows that name them (an
// alias, a document and a chunk link per entity, a property per relation).
constexpr std::string_view kRawGraphSql[] = {
    "INSERT INTO workspaces(id, workspace_id) VALUES (?1, ?1)",
    "INSERT INTO collections(collection_id, workspace_id, name) VALUES (?2, ?1, 'c')",
    "INSERT INTO ontologies(ontology_id, workspace_id, name) VALUES (?3, ?1, 'o')",
    "INSERT INTO documents_raw(workspace_id, collection_id, doc_id, content) "
    "VALUES (?1, ?2, 1, 'd')",
    "INSERT INTO chunks_raw(workspace_id, collection_id, doc_id, chunk_index, content) "
    "VALUES (?1, ?2, 1, 0, 'c')",
    R"sql(WITH RECURSIVE n(i) AS (SELECT 0 WHERE ?4 > 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?4)
INSERT INTO entities_raw(workspace_id, ontology_id, entity_id, external_id, entity_type, name,
    metadata_json)
SELECT ?1, ?3, ?5 + i, 'e' || i, 'T', 'n' || i, '{"source":"structured_import"}' FROM n)sql",
    R"sql(WITH RECURSIVE n(i) AS (SELECT 0 WHERE ?4 > 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?4)
INSERT INTO relations_raw(workspace_id, ontology_id, relation_id, external_id, edge_type,
    source_entity_id, target_entity_id, metadata_json)
SELECT ?1, ?3, ?5 + i, 'r' || i, 'E', ?5 + i, ?5 + (i + 1) % ?4,
    '{"source":"structured_import"}' FROM n)sql",
    "INSERT INTO entity_aliases_raw(workspace_id, entity_id, term) "
    "SELECT ?1, entity_id, 'a' || name FROM entities_raw WHERE workspace_id = ?1",
    "INSERT INTO entity_documents_raw(workspace_id, entity_id, collection_id, doc_id) "
    "SELECT ?1, entity_id, ?2, 1 FROM entities_raw WHERE workspace_id = ?1",
    "INSERT INTO entity_chunks_raw(workspace_id, entity_id, collection_id, doc_id, chunk_index) "
    "SELECT ?1, entity_id, ?2, 1, 0 FROM entities_raw WHERE workspace_id = ?1",
    "INSERT INTO relation_properties_raw(workspace_id, relation_id, property_key, value_type, "
    "value_text) SELECT ?1, relation_id, 'k', 'text', 'v' FROM relations_raw "
    "WHERE workspace_id = ?1",
};

// The number of statements at the end of kRawGraphSql that add rows naming entities or relations:
// aliases, document links, chunk links and properties. They must stay last and match this number,
// since addRawGraph leaves them out by stopping early.
constexpr std::size_t kNamingRows = 4;

// Entity and relation ids both count up from first_id, so two graphs in one database need ranges
// that do not overlap. With zero entities the recursive queries start empty: the workspace,
// collection, ontology, document and chunk are still written, but no entities or relations, nor
// rows naming them.
void addRawGraph(const facet_sqlite::Database& db, std::string_view workspace,
                 std::int64_t entities, std::int64_t first_id, bool naming_rows) {
    const std::string collection = std::string(workspace) + ".c";
    const std::string ontology = std::string(workspace) + ".o";
    const std::size_t count = std::size(kRawGraphSql) - (naming_rows ? 0 : kNamingRows);
    for (std::size_t s = 0; s < count; ++s) {
        facet_sqlite::Statement stmt(db, kRawGraphSql[s]);
        // Each statement names the first few parameters only.
        const int named = sqlite3_bind_parameter_count(stmt.raw());
        stmt.bindText(1, workspace);
        // SQLite reports the highest parameter number in the statement and rejects a binding
        // beyond it. A number skipped in between may be bound, as ?2 is for the entities. No
        // statement ends at ?4, so ?4 and ?5 are bound together.
        if (named >= 2) {
            stmt.bindText(2, collection);
        }
        if (named >= 3) {
            stmt.bindText(3, ontology);
        }
        if (named >= 5) {
            stmt.bindInt64(4, entities).bindInt64(5, first_id);
        }
        stmt.stepDone();
    }
}

// Another workspace's raw graph costs the three commands that remove a workspace's raw entities
// and relations no work per row they remove: the foreign key checks behind each removed row find
// the rows still naming it by index, not by reading every workspace's relations, aliases, links
// and properties.
TEST(RawGraphRemoval, OtherWorkspacesRowsCostNothingPerRowRemoved) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing and get their
        // database as an argument.
        void (*run)(const facet_sqlite::Database&);
    };
    const Case cases[] = {
        {"an ontology replace with the raw graph",
         [](const facet_sqlite::Database& db) {
             // A single triple is enough to replace the old graph of w2.o: importing it removes
             // the earlier entities and relations and leaves one new relation.
             owl2_import::StringSource source("<http://e/a> <http://e/p> <http://e/b> .\n");
             owl2_import::LineReader reader(source);
             owl2_import::ImportOptions options;
             options.materialize_graph = true;
             EXPECT_EQ(owl2_import::importNTriplesReader(db, "w2", "w2.o", reader, options)
                           .graph_relations,
                       1U);
         }},
        {"a bundle overwrite's purge",
         [](const facet_sqlite::Database& db) {
             // The purge runs within a transaction that its caller has opened, so it is opened and
             // committed here. The reset below is called in the same way.
             facet_sqlite::Transaction tx(db);
             collections_io::purgeBundleWorkspaceInOpenTransaction(db, "w2");
             tx.commit();
         }},
        {"a structured import's reset",
         [](const facet_sqlite::Database& db) {
             facet_sqlite::Transaction tx(db);
             si::purgeTaggedImport(db, "w2", "structured_import");
             tx.commit();
         }},
    };
    // Virtual machine steps of `run` over w2's `removed` entities (named by nothing else, which the
    // replace and the reset require) beside w3's `others` and the rows naming them.
    const auto steps = [](const Case& c, std::int64_t removed, std::int64_t others) {
        const facet_sqlite::Database db = test_support::schemaDb();
        addRawGraph(db, "w2", removed, 1, false);
        // Ids from 1000000 on keep clear of w2's, which start at 1 and go up to 80 at most.
        addRawGraph(db, "w3", others, 1000000, true);
        // Virtual machine steps are counted instead of time, so the load of the machine does not
        // enter into the result.
        const std::uint64_t count = test_support::vmStepsOf(db, [&] { c.run(db); });
        // The graph's entities are named e0, e1 and so on. The pattern leaves out entities that
        // the ontology replace has just put into w2 itself, so it asks only whether the old ones
        // are gone.
        EXPECT_EQ(scalar(db, "SELECT count(*) FROM entities_raw WHERE workspace_id = 'w2' AND "
                             "external_id LIKE 'e%'"),
                  0);
        // There is one property per relation of w3, and all of them must still be there. The count
        // shows both that the neighbour's rows were present during the measurement and that the
        // removal did not touch them.
        EXPECT_EQ(scalar(db, "SELECT count(*) FROM relation_properties_raw"), others);
        return count;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // What w3's rows add to removing 20 entities of w2, and to removing 80.
        const auto added = [&](std::int64_t removed) {
            // The same removal is measured with and without w3's 1000 entities, so the difference
            // is what w3 costs. The casts to signed matter because that difference can be
            // negative, which unsigned counts would wrap around.
            return static_cast<std::int64_t>(steps(c, removed, 1000)) -
                   static_cast<std::int64_t>(steps(c, removed, 0));
        };
        const std::int64_t few = added(20);
        const std::int64_t many = added(80);
        // A cost that w3 adds once per command is the same for 20 and for 80 removed entities and
        // cancels out here. A scan of w3's 1000 rows for each removed entity would instead add at
        // least 60 times 1000 steps, far above the limit of 200.
        EXPECT_LT(many - few, 200)
            << few << " steps added beside 20 removed, " << many << " beside 80";
    }
}

} // namespace
} // namespace structured_import_apply_test
