/*
 * Follows qualification assignments from facet text to rows in facet_assignments_raw. The first
 * tests cover the pure steps: matching a facet against a comma-separated list, splitting it,
 * repairing it, and reading the JSON envelope. The fixture tests then apply whole envelopes to a
 * small seeded database and look at the stored rows, the stderr line and the transaction state. An
 * envelope is read completely before a transaction begins, and a failing assignment undoes those
 * before it. Dry runs go through the same checks but leave no rows.
 */
#include "extraction/qualification_apply.hpp"
#include "extraction/qualification_normalize.hpp"

#include "base/errors.hpp"
#include "store/collections_sqlite.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace qualification_apply_test {
namespace {

namespace qa = qualification_apply;
namespace qn = qualification_normalize;
using test_support::errorOf;
using test_support::lines;
using test_support::StderrCapture;

TEST(QualificationNormalize, MembershipSplittingAndRepairRules) {
    // No list at all allows any facet, whereas an empty list allows none.
    EXPECT_TRUE(qn::facetCsvContains(std::nullopt, "any", "thing"));
    EXPECT_FALSE(qn::facetCsvContains(std::string_view(""), "a", "b"));
    // Blanks, tabs and line ends around an entry are trimmed. What remains must match whole, in
    // the same case and with a real dot, as the three refusals below show.
    EXPECT_TRUE(qn::facetCsvContains(std::string_view("x.y, \t domain.building \r\n"), "domain",
                                     "building"));
    EXPECT_FALSE(qn::facetCsvContains(std::string_view("Domain.building"), "domain", "building"));
    EXPECT_FALSE(qn::facetCsvContains(std::string_view("domain.buildings"), "domain", "building"));
    EXPECT_FALSE(qn::facetCsvContains(std::string_view("domainXbuilding"), "domain", "building"));

    struct Split {
        std::string_view text;
        std::optional<std::pair<std::string_view, std::string_view>> halves;
    };
    // The split is at the first dot, so "a.b.c" gives "a" and "b.c". Both halves must be
    // non-empty, otherwise there is no result.
    for (const Split& c : std::vector<Split>{{"a.b", {{"a", "b"}}},
                                             {"a.b.c", {{"a", "b.c"}}},
                                             {".b", std::nullopt},
                                             {"a.", std::nullopt},
                                             {"ab", std::nullopt}}) {
        SCOPED_TRACE(c.text);
        const auto got = qn::splitFacetId(c.text);
        ASSERT_EQ(got.has_value(), c.halves.has_value());
        if (got) {
            EXPECT_EQ(got->namespace_, c.halves->first);
            EXPECT_EQ(got->dimension, c.halves->second);
        }
    }

    struct Norm {
        std::string_view namespace_, dimension;
        std::optional<std::string_view> list;
        std::string_view want_namespace, want_dimension;
    };
    // A dotted dimension wins and replaces the namespace. Failing that, a dotted namespace
    // supplies both parts and the given dimension is dropped. Failing that, the list may supply
    // the namespace: "building" finds "domain.building" past a blank entry. With no matching
    // entry, or with ".building", which cannot be split, the input stays as it was.
    const std::vector<Norm> norms = {
        {"ws::default", "domain.building", std::nullopt, "domain", "building"},
        {"domain.building", "ignored", std::nullopt, "domain", "building"},
        {"ws::default", "building", std::string_view("source.kind, ,domain.building"), "domain",
         "building"},
        {"ws::default", "building", std::string_view("source.kind"), "ws::default", "building"},
        {".building", "x", std::nullopt, ".building", "x"},
        {"domain", "building", std::nullopt, "domain", "building"},
    };
    for (const Norm& c : norms) {
        SCOPED_TRACE(std::string(c.namespace_) + " / " + std::string(c.dimension));
        const auto got = qn::normalizeQualificationFacet(c.namespace_, c.dimension, c.list);
        EXPECT_EQ(got.namespace_, c.want_namespace);
        EXPECT_EQ(got.dimension, c.want_dimension);
    }
}

TEST(QualificationEnvelopeReader, DefaultsNumbersAndRefusals) {
    // Unknown members such as x and confidence are skipped, so 0.4 never reaches the weight.
    // Numbers may arrive as JSON strings: "7", "0.25" and "3" are read as values.
    const qa::QualificationEnvelope envelope = qa::readQualificationEnvelope(
        R"({"x":1,"assignments":[{"doc_id":"7","namespace":"n","dimension":"d","value":"v",)"
        R"("confidence":0.4,"weight":"0.25","chunk_index":"3","value_id":9},)"
        R"({"target_kind":"chunk","doc_id":8,"namespace":"n","dimension":"d","value":"w",)"
        R"("ontology_id":null,"source":"s","weight":2.5}]})");
    ASSERT_EQ(envelope.assignments.size(), 2U);
    const qa::QualificationAssignmentRow& first = envelope.assignments[0];
    // The first assignment has no target_kind, so this is the reader's default.
    EXPECT_EQ(first.target_kind, "doc");
    EXPECT_EQ(first.doc_id, 7U);
    EXPECT_EQ(first.chunk_index, 3U);
    EXPECT_EQ(first.value_id, 9U);
    EXPECT_EQ(first.weight, 0.25);
    // The output shows the values as read, not the input text: doc_id is a number again, the
    // default kind is filled in, and absent optional members appear as null.
    EXPECT_EQ(qa::assignmentJson(first),
              R"({"target_kind":"doc","doc_id":7,"chunk_index":3,"ontology_id":null,)"
              R"("namespace":"n","dimension":"d","value":"v","value_id":9,"weight":0.25,)"
              R"("source":null})");
    EXPECT_EQ(envelope.assignments[1].weight, 2.5);
    EXPECT_EQ(envelope.assignments[1].source, "s");
    // A missing assignments member counts as an empty list, but an explicit null is refused below.
    EXPECT_TRUE(qa::readQualificationEnvelope("{}").assignments.empty());
    EXPECT_TRUE(qa::readQualificationEnvelope(" {\"assignments\":[]} \n").assignments.empty());

    // The required members without their braces, so that each case below can add a single faulty
    // member to an otherwise valid assignment.
    const std::string base = R"("doc_id":1,"namespace":"n","dimension":"d","value":"v")";
    struct Bad {
        std::string json;
        Error error;
    };
    // Weights given as strings must be plain finite decimals, so nan, inf, hex and a leading blank
    // are invalid numbers. 1e999 exceeds the range of a double, and 4294967296 is 2^32, one more
    // than 32 unsigned bits can hold; both count as overflow.
    const std::vector<Bad> bad = {
        {"[]", Error::UnexpectedToken},
        {R"({"assignments":null})", Error::UnexpectedToken},
        {R"({"assignments":[{"namespace":"n","dimension":"d","value":"v"}]})", Error::MissingField},
        {R"({"assignments":[{)" + base + R"(,"value":"again"}]})", Error::DuplicateField},
        {R"({"assignments":[{)" + base + R"(,"weight":"nan"}]})", Error::InvalidNumber},
        {R"({"assignments":[{)" + base + R"(,"weight":"inf"}]})", Error::InvalidNumber},
        {R"({"assignments":[{)" + base + R"(,"weight":"0x7"}]})", Error::InvalidNumber},
        {R"({"assignments":[{)" + base + R"(,"weight":" 1"}]})", Error::InvalidNumber},
        {R"({"assignments":[{)" + base + R"(,"weight":1e999}]})", Error::Overflow},
        {R"({"assignments":[{)" + base + R"(,"chunk_index":4294967296}]})", Error::Overflow},
    };
    for (const Bad& c : bad) {
        SCOPED_TRACE(c.json);
        const auto error = errorOf([&] { qa::readQualificationEnvelope(c.json); });
        ASSERT_TRUE(error.has_value());
        // Comparing names instead of enum values makes a mismatch readable in the test output.
        EXPECT_EQ(errorName(*error), errorName(c.error));
    }
    // Text after the closing brace is refused; which error it raises is left open here.
    EXPECT_TRUE(errorOf([] { qa::readQualificationEnvelope("{} x"); }).has_value());
}

// Seeds one workspace with two collections. Document 7 with its single chunk 0 is in c1, the
// collection that envelopes are applied to, and document 9 is in c2 only, so it serves as a
// document that exists but is out of reach.
class QualificationApply : public ::testing::Test {
  protected:
    void SetUp() override {
        namespace cs = collections_sqlite;
        cs::ensureWorkspace(db, {.workspace_id = "ws"});
        cs::ensureCollection(db, {.workspace_id = "ws", .collection_id = "c1", .name = "c1"});
        cs::ensureCollection(db, {.workspace_id = "ws", .collection_id = "c2", .name = "c2"});
        // Assignments reference their ontology.
        for (const char* ontology : {"ws::tax", "own::tax"}) {
            cs::ensureOntology(db, {.ontology_id = ontology, .name = ontology});
        }
        cs::upsertDocumentRaw(
            db, {.workspace_id = "ws", .collection_id = "c1", .doc_id = 7, .content = "a"});
        cs::upsertDocumentRaw(
            db, {.workspace_id = "ws", .collection_id = "c2", .doc_id = 9, .content = "b"});
        cs::upsertChunkRaw(db, {.workspace_id = "ws",
                                .collection_id = "c1",
                                .doc_id = 7,
                                .chunk_index = 0,
                                .content = "a"});
    }

    // Returns the number of assignments handled. The ontology and source passed here are the run's
    // defaults for rows that name none, and the filter serves both as the list of allowed facets
    // and as the source for namespace repair.
    std::uint64_t apply(const std::string& json, bool dry_run = false) {
        return qa::applyQualificationEnvelope(db, {.workspace_id = "ws",
                                                   .collection_id = "c1",
                                                   .ontology_id = "ws::tax",
                                                   .facet_filter = "domain.building, source.kind",
                                                   .source = "run-source",
                                                   .json = json,
                                                   .dry_run = dry_run});
    }

    // Each row becomes one string with its values joined by bars and text in single quotes.
    // Ordering by rowid keeps the order of insertion, so positions match those in the envelope.
    std::vector<std::string> stored() {
        return lines(db, "SELECT target_kind, doc_id, chunk_index, ontology_id, namespace, "
                         "dimension, value, value_id, weight, source FROM facet_assignments_raw "
                         "ORDER BY rowid");
    }

    // Initialised before SetUp runs, and anew for each test, since gtest builds a separate fixture
    // object every time.
    facet_sqlite::Database db = test_support::schemaDb();
};

TEST_F(QualificationApply, WritesNormalisedRowsWithTheirOwnOrTheRunsDefaults) {
    const std::string json =
        R"({"assignments":[)"
        R"({"doc_id":7,"namespace":"ws::default","dimension":"domain.building","value":"B1"},)"
        R"({"doc_id":7,"chunk_index":0,"namespace":"domain","dimension":"building","value":"B2",)"
        R"("ontology_id":"own::tax","value_id":4,"weight":0.5,"source":"own"},)"
        R"({"target_kind":"chunk","doc_id":7,"chunk_index":0,"namespace":"x::y",)"
        R"("dimension":"kind","value":"pdf"}]})";
    // A dry run reports the same count as a real one, yet the table stays empty.
    EXPECT_EQ(apply(json, true), 3U);
    EXPECT_TRUE(stored().empty());
    EXPECT_EQ(apply(json), 3U);
    const std::vector<std::string> first = stored();
    ASSERT_EQ(first.size(), 3U);
    // The dotted dimension has been split into domain and building, a document target stores -1 as
    // its chunk index, and the missing weight becomes 1.0. Selecting 1.0 through the same helper
    // yields the expected text however it prints floating-point values.
    EXPECT_EQ(first[0], "'doc'|7|-1|'ws::tax'|'domain'|'building'|'B1'|NULL|" +
                            test_support::lines(db, "SELECT 1.0")[0] + "|'run-source'");
    // This row gave chunk_index 0, but its target is the document, so -1 is stored all the same.
    // Its own ontology, value_id and source take precedence over the run's defaults.
    EXPECT_TRUE(first[1].starts_with("'doc'|7|-1|'own::tax'|'domain'|'building'|'B2'|4|"));
    EXPECT_TRUE(first[1].ends_with("|'own'"));
    // Namespace "x::y" with dimension "kind" is repaired through the list entry "source.kind".
    EXPECT_TRUE(first[2].starts_with("'chunk'|7|0|'ws::tax'|'source'|'kind'|'pdf'|NULL|"));
    // A second run updates in place: one row per key, every assignment counted again.
    EXPECT_EQ(apply(json), 3U);
    EXPECT_EQ(stored(), first);
}

TEST_F(QualificationApply, FirstFailingAssignmentRollsEverythingBack) {
    const std::string ok =
        R"({"doc_id":7,"namespace":"domain","dimension":"building","value":"B1"})";
    // failure_line tells the refusals of a facet, which print a diagnostic line, from the others,
    // which raise the error silently.
    struct Case {
        const char* name;
        std::string second;
        bool failure_line;
    };
    // The fixture has only chunk 0, so index 1 is missing, and document 9 exists but in c2.
    // "Domain" shows that a namespace differing only in case is refused, not repaired from the
    // list.
    const std::vector<Case> cases = {
        {"facet not allowed",
         R"({"doc_id":7,"namespace":"finance","dimension":"amount","value":"3"})", true},
        {"facet differs in case",
         R"({"doc_id":7,"namespace":"Domain","dimension":"building","value":"3"})", true},
        {"unknown target kind",
         R"({"target_kind":"page","doc_id":7,"namespace":"domain","dimension":"building","value":"x"})",
         false},
        {"chunk without index",
         R"({"target_kind":"chunk","doc_id":7,"namespace":"domain","dimension":"building","value":"x"})",
         false},
        {"missing chunk",
         R"({"target_kind":"chunk","doc_id":7,"chunk_index":1,"namespace":"domain","dimension":"building","value":"x"})",
         false},
        {"missing document",
         R"({"doc_id":999,"namespace":"domain","dimension":"building","value":"x"})", false},
        {"document of another collection",
         R"({"doc_id":9,"namespace":"domain","dimension":"building","value":"x"})", false},
    };
    for (const bool dry_run : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (dry_run ? " (dry run)" : ""));
            // The faulty assignment stands between two valid ones. The first has already been
            // accepted when the failure occurs, so an empty table proves that it was rolled back.
            const std::string json = "{\"assignments\":[" + ok + "," + c.second + "," + ok + "]}";
            StderrCapture capture;
            EXPECT_EQ(errorOf([&] { apply(json, dry_run); }), Error::InvalidArguments);
            const std::string err = capture.take();
            EXPECT_TRUE(stored().empty());
            // Back in autocommit mode means that the failed run left no transaction open on the
            // connection.
            EXPECT_TRUE(db.inAutocommit());
            if (c.failure_line) {
                // The expected row goes through the same reader and writer as the real one, so the
                // defaults filled in on reading appear in both.
                const qa::QualificationAssignmentRow row =
                    qa::readQualificationEnvelope("{\"assignments\":[" + c.second + "]}")
                        .assignments[0];
                // assignment_index counts from zero, so 1 is the middle assignment. The whole
                // envelope follows as an escaped string, not as nested JSON.
                EXPECT_EQ(
                    err, "QUALIFICATION_APPLY_FAILURE_JSON={\"reason\":\"facet_not_allowed\","
                         "\"assignment_index\":1,\"allowed_facets\":\"domain.building, "
                         "source.kind\",\"row\":" +
                             qa::assignmentJson(row) + ",\"envelope_json\":" +
                             [&] {
                                 // Escaping double quotes is enough here because these envelopes
                                 // hold no backslashes or control characters.
                                 std::string quoted = "\"";
                                 for (char ch : json) {
                                     if (ch == '"') {
                                         quoted += '\\';
                                     }
                                     quoted += ch;
                                 }
                                 return quoted + "\"";
                             }() +
                             "}\n");
            } else {
                EXPECT_EQ(err, "");
            }
        }
    }
}

TEST_F(QualificationApply, AnotherWorkspacesTaxonomyIsRefusedAndNothingWritten) {
    collections_sqlite::ensureWorkspace(db, {.workspace_id = "other"});
    // The fixture's ontologies are registered without a workspace. This one belongs to "other", so
    // a run in "ws" may not refer to it.
    collections_sqlite::ensureOntology(
        db, {.ontology_id = "other::tax", .workspace_id = "other", .name = "tax"});
    const std::string ok =
        R"({"doc_id":7,"namespace":"domain","dimension":"building","value":"B1"})";
    const std::string own_foreign =
        R"({"doc_id":7,"namespace":"domain","dimension":"building","value":"B2",)"
        R"("ontology_id":"other::tax"})";
    struct Case {
        const char* name;
        std::string_view run_ontology;
        std::string json;
    };
    // The foreign taxonomy can come from the run's settings or from a row. In the second case a
    // valid assignment comes first, so the check also covers undoing it.
    const std::vector<Case> cases = {
        {"the run's taxonomy", "other::tax", "{\"assignments\":[" + ok + "]}"},
        {"a row's own taxonomy", "ws::tax", "{\"assignments\":[" + ok + "," + own_foreign + "]}"},
    };
    // The ownership rule holds in a dry run too, and it raises WorkspaceMismatch, not the
    // InvalidArguments used for bad rows.
    for (const bool dry_run : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (dry_run ? " (dry run)" : ""));
            EXPECT_EQ(errorOf([&] {
                          qa::applyQualificationEnvelope(db, {.workspace_id = "ws",
                                                              .collection_id = "c1",
                                                              .ontology_id = c.run_ontology,
                                                              .facet_filter = "domain.building",
                                                              .source = "run-source",
                                                              .json = c.json,
                                                              .dry_run = dry_run});
                      }),
                      Error::WorkspaceMismatch);
            EXPECT_TRUE(stored().empty());
            EXPECT_TRUE(db.inAutocommit());
        }
    }
}

TEST_F(QualificationApply, ReaderErrorsComeBeforeAnyTransactionAndEmptyEnvelopesCommit) {
    // An envelope without assignments is still a successful run: it opens a transaction, commits
    // it and reports 0.
    const std::set<std::string> statements =
        test_support::statementsRunBy(db, [&] { EXPECT_EQ(apply("{}"), 0U); });
    // In SQLite, BEGIN IMMEDIATE takes the write lock at the start, not at the first write.
    EXPECT_TRUE(statements.count("BEGIN IMMEDIATE"));
    EXPECT_TRUE(statements.count("COMMIT"));
    // No statement at all may run here: the array is refused while reading, before the database is
    // touched.
    EXPECT_TRUE(test_support::statementsRunBy(db, [&] {
                    EXPECT_EQ(errorOf([&] { apply("[1]"); }), Error::UnexpectedToken);
                }).empty());
}

TEST_F(QualificationApply, ExistenceCountsUseTheirKeys) {
    // SQLite gives sqlite_autoindex names to the indexes behind PRIMARY KEY and UNIQUE
    // constraints. Each plan must bind every listed key column by equality, so dropping a column
    // from the query or changing the key order in the schema breaks this test.
    const std::vector<test_support::IndexedPlan> plans = {
        {std::string(qa::sql::kDocumentExists), "documents_raw",
         "sqlite_autoindex_documents_raw_1 (workspace_id=? AND collection_id=? AND doc_id=?)",
         false},
        {std::string(qa::sql::kChunkExists), "chunks_raw",
         "sqlite_autoindex_chunks_raw_1 (workspace_id=? AND collection_id=? AND doc_id=? AND "
         "chunk_index=?)",
         false},
    };
    test_support::expectIndexedPlans(db, plans);
}

} // namespace
} // namespace qualification_apply_test
