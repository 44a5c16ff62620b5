/*
 * Tests the steps that turn stored documents and ontologies into a qualification prompt, and the
 * handling of assignment envelopes. The fixture fills a database with one workspace, two
 * ontologies and three documents; its tests go from list parsing and size estimates through
 * document selection to the finished prompts. The last two tests need none of those rows: one
 * merges and validates envelopes as plain strings, the other compares query plans with expected
 * index names. Several outputs are matched byte for byte, so a change of wording or key order
 * shows up here.
 */
#include "extraction/qualification.hpp"

#include "base/errors.hpp"
#include "base/json_writer.hpp"
#include "store/collections_sqlite.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qualification_test {
namespace {

namespace cs = collections_sqlite;
using test_support::errorOf;
using test_support::StderrCapture;

// GoogleTest builds a new fixture object for each test and db is a plain member, so document 4,
// added by the cutting test, is not seen by the selection test.
class QualificationPrompts : public ::testing::Test {
  protected:
    void SetUp() override {
        cs::ensureWorkspace(db, {.workspace_id = "ws"});
        cs::ensureCollection(db, {.workspace_id = "ws", .collection_id = "c", .name = "c"});
        cs::ensureOntology(
            db, {.ontology_id = "ws::t", .workspace_id = std::string_view("ws"), .name = "t"});
        cs::ensureOntology(
            db, {.ontology_id = "ws::u", .workspace_id = std::string_view("ws"), .name = "u"});
        // Both ontologies get the same domain.building dimension, so the facet name alone cannot
        // tell them apart; the vocabulary checks rely on taxonomy_id for that.
        for (const char* ontology : {"ws::t", "ws::u"}) {
            cs::attachOntologyToCollection(db, "ws", "c", ontology, "primary");
            cs::ensureNamespace(db, {.ontology_id = ontology, .namespace_ = "domain"});
            cs::ensureDimension(
                db, {.ontology_id = ontology, .namespace_ = "domain", .dimension = "building"});
        }
        // Only ws::t has an entity type, so the empty entity_types expected for two ontology ids
        // means that the type was left out, not that none is stored.
        cs::ensureEntityType(db, {.ontology_id = "ws::t", .entity_type = "unit"});
        // Stored as 3, 1, 2, so a selection in insertion order would fail the tests that expect
        // ascending ids.
        for (std::uint64_t id : {3U, 1U, 2U}) {
            cs::upsertDocumentRaw(db, {.workspace_id = "ws",
                                       .collection_id = "c",
                                       .doc_id = id,
                                       .content = "doc " + std::to_string(id)});
        }
    }

    facet_sqlite::Database db = test_support::schemaDb();
};

TEST_F(QualificationPrompts, ListsFramingAndFirstValue) {
    struct Csv {
        std::optional<std::string_view> list;
        std::string_view value;
        bool contained;
    };
    // An absent list accepts x, whereas a present but empty list matches the empty value and
    // refuses x. Items are trimmed before an exact comparison, so the tab and newline around b do
    // not matter but the case of A does.
    for (const Csv& c : std::vector<Csv>{{std::nullopt, "x", true},
                                         {std::string_view(""), "", true},
                                         {std::string_view(""), "x", false},
                                         {std::string_view(" a ,\tb\n"), "b", true},
                                         {std::string_view("A"), "a", false}}) {
        EXPECT_EQ(tool::csvContains(c.list, c.value), c.contained) << c.value;
    }
    // Blank items are skipped and the first real one is trimmed. A list of blanks gives no value
    // rather than an empty one.
    EXPECT_EQ(tool::firstCsvValue(" , \t,ws::t , ws::u"), "ws::t");
    EXPECT_EQ(tool::firstCsvValue(" , ,"), std::nullopt);
    // The estimate is 43 fixed characters plus the digits of the id and the lengths of the second
    // and third fields: 43 + 1 + 5 + 0 = 49. The fourth field adds nothing.
    EXPECT_EQ(tool::estimateQualificationDocMetadataChars({7, "a.txt", "", "whatever"}), 49U);
    EXPECT_EQ(tool::estimateQualificationDocMetadataChars({1234567890, "", "sum", ""}),
              43U + 10U + 3U);
}

TEST_F(QualificationPrompts, SelectionFromTheDatabaseOrFromPreloadedRows) {
    // Copies the ids out while the selection still exists, because several calls below pass a
    // temporary that ends with the statement.
    const auto ids = [](const tool::PromptDocumentSelection& s) {
        std::vector<std::uint64_t> out;
        for (const auto* row : s.rows) {
            out.push_back(row->doc_id);
        }
        return out;
    };
    tool::PromptBudgetContext context{"openai",     "gpt-5-mini", std::nullopt,
                                      std::nullopt, std::nullopt, false};
    EXPECT_EQ(ids(tool::selectPromptDocuments(db, "ws", "c", 2, context)),
              (std::vector<std::uint64_t>{1, 2}));
    // Without preloaded rows a limit of 0 selects nothing; with them, further down, the same 0
    // does not cut the result.
    EXPECT_TRUE(ids(tool::selectPromptDocuments(db, "ws", "c", 0, context)).empty());
    // The wanted ids are a filter, not an order: 9 is not stored and drops out, the repeated 3
    // counts once, and the result is ascending. The context holds only a span, so this vector must
    // outlive the calls that use it.
    const std::vector<std::uint64_t> wanted = {3, 1, 9, 3};
    context.doc_ids = std::span<const std::uint64_t>(wanted);
    EXPECT_EQ(ids(tool::selectPromptDocuments(db, "ws", "c", 20, context)),
              (std::vector<std::uint64_t>{1, 3}));

    const std::vector<tool::PromptDocumentRow> preloaded =
        tool::loadPromptDocuments(db, "ws", "c", 20, std::nullopt);
    context.preloaded_docs = std::span<const tool::PromptDocumentRow>(preloaded);
    // doc_ids is still set from above, which is why document 2 is absent. The returned pointers
    // lead into preloaded, so that vector must stay alive and unchanged while picked is in use.
    const tool::PromptDocumentSelection picked =
        tool::selectPromptDocuments(db, "ws", "c", 0, context);
    EXPECT_EQ(ids(picked), (std::vector<std::uint64_t>{1, 3}));
    // Viewed, not copied.
    EXPECT_EQ(picked.rows[0], &preloaded[0]);
    // An empty span of ids is not the same as no span: the first selects no document, while
    // nullopt lifts the filter and gives all three.
    const std::vector<std::uint64_t> none;
    context.doc_ids = std::span<const std::uint64_t>(none);
    EXPECT_TRUE(ids(tool::selectPromptDocuments(db, "ws", "c", 0, context)).empty());
    context.doc_ids = std::nullopt;
    EXPECT_EQ(ids(tool::selectPromptDocuments(db, "ws", "c", 0, context)),
              (std::vector<std::uint64_t>{1, 2, 3}));
}

TEST_F(QualificationPrompts, SystemPromptEndsWithTheVocabularyOfOneOntology) {
    const std::string prompt =
        tool::buildQualificationSystemPrompt(db, "ws", "c", "ws::t", "domain.building", "both");
    EXPECT_NE(prompt.find("use \"ws::t\" when needed.\n"), std::string::npos);
    EXPECT_NE(prompt.find("\nAllowed target: both.\nAllowed facets (namespace.dimension): "
                          "domain.building.\n"),
              std::string::npos);
    // As a suffix check this allows nothing after the vocabulary, and ws::u must not be listed
    // although it is attached to the same collection. No values are stored for building, hence the
    // count of 0 and the empty preview.
    EXPECT_TRUE(prompt.ends_with(
        "\n\nVocabulary:\n{\"taxonomies\":[{\"id\":\"ws::t\",\"name\":\"t\",\"version\":\"1.0.0\","
        "\"source_kind\":\"constructed\",\"role\":\"primary\"}],\"facets\":[{\"id\":\"domain."
        "building\","
        "\"taxonomy_id\":\"ws::t\",\"namespace\":\"domain\",\"dimension\":\"building\","
        "\"value_type\":\"text\",\"is_multi\":false,\"hierarchy_kind\":\"flat\",\"values_count\":"
        "0,\"values_preview\":[]}],\"entity_types\":[{\"entity_type\":\"unit\",\"label\":\"\"}],"
        "\"edge_types\":[]}"))
        << prompt;

    // Two ids filter taxonomies and facets but name no single ontology; an empty facet list
    // means all facets.
    std::string vocabulary;
    tool::appendQualificationVocabulary(vocabulary, db, "ws", std::nullopt,
                                        std::string_view("ws::t,ws::u"), "");
    EXPECT_NE(vocabulary.find("\"taxonomy_id\":\"ws::u\""), std::string::npos);
    EXPECT_TRUE(vocabulary.ends_with("\"entity_types\":[],\"edge_types\":[]}")) << vocabulary;
}

TEST_F(QualificationPrompts, ContentCutsNeverSplitACharacter) {
    // Two-byte characters behind one byte: every even cut would fall inside one.
    std::string accented = "a";
    // Gives 1 + 2 * 2000 = 4001 bytes. A prefix that ends between characters therefore has an odd
    // length, which the parity check below relies on.
    for (int i = 0; i < 2000; ++i) {
        accented += "\xc3\xa9";
    }
    cs::upsertDocumentRaw(
        db, {.workspace_id = "ws", .collection_id = "c", .doc_id = 4, .content = accented});
    test_support::TempDir dir;
    const std::string budget = dir.file("budget.json");
    // System prompt + framing + 4001 bytes do not fit; each document gets a share.
    for (int tokens : {2800, 2801, 2802, 2803}) {
        // With one character per token and nothing set aside for output or reserve, context_tokens
        // is the whole budget in characters. Even 2803 is below the 4001 bytes of document 4
        // alone.
        test_support::writeFile(budget,
                                "{\"default\":{\"context_tokens\":" + std::to_string(tokens) +
                                    ",\"output_tokens\":0,\"prompt_reserve_tokens\":0,"
                                    "\"chars_per_token\":1},\"models\":[]}");
        const tool::PromptBudgetContext context{"openai",     "m",          budget,
                                                std::nullopt, std::nullopt, true};
        // Must exist before the prompts are built, since the budget report is written to stderr
        // during that call.
        StderrCapture capture;
        const tool::PromptPair pair = tool::buildQualificationPrompts(
            db, "ws", "c", "ws::t", "domain.building", "doc", 20, context);
        const std::string err = capture.take();
        SCOPED_TRACE(err);
        EXPECT_TRUE(err.starts_with("CONTEXT_BUDGET_JSON={"));
        EXPECT_NE(err.find("\"needs_batch\":true"), std::string::npos);
        EXPECT_TRUE(json_writer::isWellFormedUtf8(pair.user));
        const std::size_t start = pair.user.find("doc_id=4\n");
        ASSERT_NE(start, std::string::npos);
        // Skips the label and its newline, 9 bytes. The accented text has no newline, so the first
        // separator found after body closes this document.
        const std::size_t body = pair.user.find("content:\n", start) + 9;
        const std::size_t end = pair.user.find("\n---\n", body);
        // Shows that a cut took place. Without this the parity check would prove little, since the
        // uncut 4001 is odd too.
        EXPECT_LT(end - body, accented.size());
        EXPECT_EQ((end - body) % 2, 1U);
    }
}

TEST(QualificationEnvelopes, MergeConcatenatesAndValidationRefusesNonEnvelopes) {
    const std::vector<std::string> parts = {
        R"({"assignments":[{"doc_id":1,"namespace":"n","dimension":"d","value":"v"}]})", "{}",
        R"({"assignments":[{"doc_id":1,"namespace":"n","dimension":"d","value":"v","weight":0.5}]})"};
    // Nothing is deduplicated: the same assignment appears twice, in input order, with weights 1
    // and 0.5, and the empty object adds nothing. Omitted fields are written out, target_kind as
    // doc, weight as 1 and the others as null.
    EXPECT_EQ(tool::mergeQualificationEnvelopes(parts),
              R"({"assignments":[{"target_kind":"doc","doc_id":1,"chunk_index":null,)"
              R"("ontology_id":null,"namespace":"n","dimension":"d","value":"v","value_id":null,)"
              R"("weight":1,"source":null},{"target_kind":"doc","doc_id":1,"chunk_index":null,)"
              R"("ontology_id":null,"namespace":"n","dimension":"d","value":"v","value_id":null,)"
              R"("weight":0.5,"source":null}]})");
    EXPECT_EQ(tool::mergeQualificationEnvelopes({}), R"({"assignments":[]})");
    // A Markdown fence around the JSON is refused, not stripped. An assignment without its fields
    // fails too, while an object without assignments is valid, just as the merge accepts it as a
    // part.
    EXPECT_EQ(errorOf([] { tool::validateQualificationEnvelope("```json\n{}\n```"); }),
              Error::SyntaxError);
    EXPECT_EQ(errorOf([] { tool::validateQualificationEnvelope(R"({"assignments":[{}]})"); }),
              Error::MissingField);
    EXPECT_EQ(errorOf([] { tool::validateQualificationEnvelope("{}"); }), std::nullopt);
}

TEST(QualificationVocabulary, HotStatementsUseTheirKeys) {
    const facet_sqlite::Database db = test_support::schemaDb();
    namespace q = tool::qualification_sql;
    // SQLite numbers the automatic indexes of a table's PRIMARY KEY and UNIQUE constraints, so
    // adding or reordering constraints in the schema can change these names. The columns in
    // parentheses are the ones looked up; an entry without them walks the index.
    const std::vector<test_support::IndexedPlan> plans = {
        {std::string(q::kValuesPreview), "ontology_values",
         "sqlite_autoindex_ontology_values_1 (ontology_id=? AND namespace=? AND dimension=?)",
         false},
        {std::string(q::kPromptDocuments), "documents_raw",
         "sqlite_autoindex_documents_raw_1 (workspace_id=? AND collection_id=?)", false},
        {std::string(q::kEntityTypes), "ontology_entity_types",
         "sqlite_autoindex_ontology_entity_types_1 (ontology_id=?)", false},
        {std::string(q::kEdgeTypes), "ontology_edge_types",
         "sqlite_autoindex_ontology_edge_types_1 (ontology_id=?)", false},
        // The two listings keep any ontology of the workspace, shared or attached (an OR no
        // index serves), so they read ontologies, or every dimension, in key order; what each
        // row joins is reached through its key.
        {std::string(q::kTaxonomies), "co",
         "sqlite_autoindex_collection_ontologies_1 (workspace_id=? AND collection_id=? AND "
         "ontology_id=?)",
         false},
        {std::string(q::kTaxonomies), "", "sqlite_autoindex_ontologies_1", false},
        {std::string(q::kFacets), "o", "sqlite_autoindex_ontologies_1 (ontology_id=?)", true},
        {std::string(q::kFacets), "co",
         "sqlite_autoindex_collection_ontologies_1 (workspace_id=? AND collection_id=? AND "
         "ontology_id=?)",
         true},
        {std::string(q::kFacets), "v",
         "sqlite_autoindex_ontology_values_2 (ontology_id=? AND namespace=? AND dimension=?)",
         true},
        {std::string(q::kFacets), "", "sqlite_autoindex_ontology_dimensions_1", true},
    };
    test_support::expectIndexedPlans(db, plans);
}

} // namespace
} // namespace qualification_test
