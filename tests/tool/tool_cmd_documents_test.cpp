// The document commands' helpers in-process: strategy words, comma lists, the legal profile
// mapping, and storing a profiled document (metadata, chunks, nanoid, what a failure leaves).
// The commands themselves run end to end in tests/e2e/document_cli_test.cpp.
#include "base/errors.hpp"
#include "base/json_reader.hpp"
#include "documents/corpus_profile.hpp"
#include "profiling/profile.hpp"
#include "store/collections_sqlite.hpp"
#include "support/test_support.hpp"
#include "tool/tool.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tool_cmd_documents_test {
namespace {

using test_support::errorOf;
using test_support::lines;
using test_support::scalar;
using test_support::text;

// Checks the helpers behind the document commands from small to large. The first tests feed option
// words, comma lists, splitter profiles and chunking decisions to pure functions and compare the
// results exactly, including the member order of the JSON. The PersistProfiled tests then send one
// job, a body text and a fixed profile through persistProfiledDocument and read the outcome back
// with SQL. They share the fixture's database and job, so a second persist in the same test meets
// the rows of the first. Strategy words match exactly: a capital, a trailing space or a hyphen for
// an underscore gives nullopt.
TEST(DocumentOptions, ChunkerStrategyWords) {
    using chunker::Strategy;
    EXPECT_EQ(tool::parseChunkerStrategy("fixed_token"), Strategy::fixed_token);
    EXPECT_EQ(tool::parseChunkerStrategy("sentence"), Strategy::sentence);
    EXPECT_EQ(tool::parseChunkerStrategy("paragraph"), Strategy::paragraph);
    EXPECT_EQ(tool::parseChunkerStrategy("recursive_character"), Strategy::recursive_character);
    EXPECT_EQ(tool::parseChunkerStrategy("structure_aware"), Strategy::structure_aware);
    for (const std::string_view bad :
         {"semantic", "late", "Sentence", "sentence ", "", "recursive-character", "fixed"}) {
        EXPECT_EQ(tool::parseChunkerStrategy(bad), std::nullopt) << bad;
    }
}

// The list is split at commas, each piece is trimmed of spaces, tabs and line ends, and empty
// pieces are dropped. For " fr , ,nl,," the pieces are " fr ", " ", "nl" and two empty ones, which
// leaves fr and nl. Case and duplicates are kept, so FR, fr, FR stays three entries, and a space
// inside a piece survives, as in "a b".
TEST(DocumentOptions, LanguageLists) {
    using List = std::vector<std::string>;
    struct Case {
        // An absent option and an empty one are separate inputs, though both give an empty list.
        std::optional<std::string_view> text;
        List expected;
    };
    const Case cases[] = {
        {std::nullopt, {}},
        {"", {}},
        {" fr , ,nl,,", {"fr", "nl"}},
        {"\tFR\r\n,fr,FR", {"FR", "fr", "FR"}},
        {",,, \t", {}},
        {"en-GB", {"en-GB"}},
        {"a b , c", {"a b", "c"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text.value_or("<absent>")));
        EXPECT_EQ(tool::parseLanguageList(c.text), c.expected);
    }
}

// Two legal splitters map to the profile of the same name. The others listed here, the non-legal
// ones included, fall back to legal_article, so the mapping has an answer for them instead of an
// error.
TEST(DocumentOptions, LegalProfileForEverySplitter) {
    using corpus_profile::SplitterProfile;
    using legal_chunker::LegalProfile;
    EXPECT_EQ(tool::legalProfileFor(SplitterProfile::legal_consolidated),
              LegalProfile::legal_consolidated);
    EXPECT_EQ(tool::legalProfileFor(SplitterProfile::legal_amendment),
              LegalProfile::legal_amendment);
    for (const auto other : {SplitterProfile::legal_article, SplitterProfile::technical_structure,
                             SplitterProfile::business_rule, SplitterProfile::fallback_recursive}) {
        EXPECT_EQ(tool::legalProfileFor(other), LegalProfile::legal_article);
    }
}

// The pointer to the contextual metadata decides the shape. With null, contextual_retrieval holds
// only enabled:false; with a value it also carries the method, the context, the contextualized
// text and the character count, here 12 exactly as passed in.
TEST(DocumentOptions, ChunkMetadataWithAndWithoutContext) {
    corpus_profile::DocumentProfile profile;
    profile.recommended_splitter = corpus_profile::SplitterProfile::business_rule;
    // The rationale in the expected JSON comes from this decision, so a change of wording in the
    // policy breaks these strings too.
    const auto decision = chunking_policy::decide(profile);
    EXPECT_EQ(tool::chunkingMetadataJson(decision, nullptr),
              R"({"pipeline":"document_profile_worker","splitter_profile":"business_rule",)"
              R"("rationale":"split around actor, condition, action, exception, and deadline )"
              R"(blocks","contextual_retrieval":{"enabled":false}})");
    const tool::ChunkContextualMetadata contextual{"ctx", "ctx\n\nbody", 12};
    EXPECT_EQ(tool::chunkingMetadataJson(decision, &contextual),
              R"({"pipeline":"document_profile_worker","splitter_profile":"business_rule",)"
              R"("rationale":"split around actor, condition, action, exception, and deadline )"
              R"(blocks","contextual_retrieval":{"enabled":true,"method":"llm_chunk_context",)"
              R"("context":"ctx","contextualized_content":"ctx\n\nbody","doc_context_chars":12}})");
}

// ---------------------------------------------------------------------------------------------
// persistProfiledDocument

// Members deliberately out of the reader's order: the metadata keeps the order received.
constexpr std::string_view kAmendmentProfile =
    R"({"target_tokens":300,"recommended_splitter":"legal_amendment",)"
    R"("document_kind":"legal_amendment","max_chars":1000,"structure_markers":["Article"],)"
    R"("confidence":0.5})";

// Each heading begins a chunk. The first article takes 10 bytes for its heading line, 42 for its
// sentence and 2 for the line breaks, so the second starts at offset 54, the value the chunk test
// expects.
constexpr std::string_view kTwoArticles =
    "Article 1\nThe word \"lease\" is replaced by \"tenancy\".\n\n"
    "Article 2\nParagraph 3 of the act is repealed.\n";

// Holds a database with the schema in place and a job that names its full target: workspace,
// collection and document id. A test changes job_ or db_ before calling persist to set up its own
// case.
class PersistProfiled : public ::testing::Test {
  protected:
    PersistProfiled() : db_(test_support::schemaDb()) {
        job_.content_path = "a.md";
        job_.source_ref = "file:///acts/a.md";
        job_.workspace_id = "acme";
        job_.collection_id = "laws";
        job_.doc_id = 4;
        // This language is expected in three places after a store: the document row, its chunk
        // rows and the collection's default.
        job_.language = "french";
    }

    // Runs the function under test on the fixture's database and job with the fixed amendment
    // profile. Contextual retrieval is off unless a test passes its own options.
    tool::PersistProfiledDocumentResult persist(std::string_view body,
                                                const tool::ContextualRetrievalOptions& ctx = {}) {
        // The same text is parsed twice because the function takes both forms: the typed profile,
        // and the JSON value, which still has its members in the order received.
        const auto profile = corpus_profile::parseJson(kAmendmentProfile);
        const auto value = json_reader::parse(kAmendmentProfile);
        return tool::persistProfiledDocument(db_, job_, body, profile, value, ctx);
    }

    facet_sqlite::Database db_;
    tool::DocumentProfileJob job_;
};

TEST_F(PersistProfiled, LegalAmendmentStoresArticlesAndTheDecision) {
    EXPECT_EQ(persist(kTwoArticles).chunk_count, 2U);
    // The target of 300 tokens comes from the profile. The profile's max_chars of 1000 does not
    // show up here: the decision's options carry 3072, while 1000 remains in the stored copy of
    // the profile.
    const std::string decision =
        R"({"splitter_profile":"legal_amendment","requires_specialized_splitter":true,)"
        R"("rationale":"keep amendment/repeal/replace operations as coherent chunks",)"
        R"("options":{"strategy":"structure_aware","target_tokens":300,"overlap_tokens":48,)"
        R"("max_chars":3072,"min_chars":64}})";
    EXPECT_EQ(text(db_, "SELECT metadata_json FROM documents_raw WHERE doc_id = 4"),
              R"({"pipeline":"document_profile_worker","document_profile":)" +
                  std::string(kAmendmentProfile) + R"(,"chunking_decision":)" + decision + "}");
    // The nanoid is an empty string after a first store, since no earlier row had one to keep.
    EXPECT_EQ(lines(db_, "SELECT workspace_id, collection_id, doc_nanoid, language, source_ref "
                         "FROM documents_raw"),
              std::vector<std::string>{"'acme'|'laws'|''|'french'|'file:///acts/a.md'"});
    // The strategy column holds the splitter's name, legal_amendment, and not the structure_aware
    // strategy from the decision's options.
    EXPECT_EQ(lines(db_, "SELECT chunk_index, strategy, language, substr(content, 1, 9), "
                         "offset_start FROM chunks_raw ORDER BY chunk_index"),
              (std::vector<std::string>{"0|'legal_amendment'|'french'|'Article 1'|0",
                                        "1|'legal_amendment'|'french'|'Article 2'|54"}));
    // Comparing the whole metadata text and counting 2 shows that both chunks carry identical
    // metadata, down to the member order.
    EXPECT_EQ(scalar(db_, "SELECT count(*) FROM chunks_raw WHERE metadata_json = "
                          "'{\"pipeline\":\"document_profile_worker\",\"splitter_profile\":"
                          "\"legal_amendment\",\"rationale\":\"keep amendment/repeal/replace "
                          "operations as coherent chunks\",\"contextual_retrieval\":"
                          "{\"enabled\":false}}'"),
              2);
    // The collection did not exist before; persisting creates it, with the job's language as its
    // default.
    EXPECT_EQ(lines(db_, "SELECT name, default_language FROM collections"),
              std::vector<std::string>{"'laws'|'french'"});
    // The default ontology id is the workspace id followed by ::default.
    EXPECT_EQ(text(db_, "SELECT default_ontology_id FROM workspace_settings"), "acme::default");
    // Storing a profiled document writes no search rows, vectors or facets.
    EXPECT_EQ(scalar(db_, "SELECT (SELECT count(*) FROM chunks_raw_vector) + (SELECT count(*) "
                          "FROM facet_assignments_raw)"),
              0);
}

// Profiled again into fewer chunks, a document keeps its nanoid and loses the chunks past the
// new end with what hangs on them (here a vector and a facet); the chunk that is left keeps its.
TEST_F(PersistProfiled, KeepsAStoredNanoidAndDropsTheChunksPastTheNewEnd) {
    persist(kTwoArticles);
    // Writes over the row just stored, under the same workspace, collection and document id, to
    // give it a nanoid and a content that the next persist can be measured against.
    collections_sqlite::DocumentRawSpec stored;
    stored.workspace_id = "acme";
    stored.collection_id = "laws";
    stored.doc_id = 4;
    stored.doc_nanoid = "N1";
    stored.content = "old";
    collections_sqlite::upsertDocumentRaw(db_, stored);
    // Selecting from chunks_raw gives chunks 0 and 1 one vector and one facet each, so something
    // hangs on the chunk that goes as well as on the one that stays.
    db_.exec("INSERT INTO chunks_raw_vector(workspace_id, collection_id, doc_id, chunk_index, dim, "
             "embedding_blob) SELECT workspace_id, collection_id, doc_id, chunk_index, 1, "
             "x'0000803f' FROM chunks_raw;"
             "INSERT INTO facet_assignments_raw(workspace_id, collection_id, target_kind, doc_id, "
             "chunk_index, ontology_id, namespace, dimension, value) SELECT workspace_id, "
             "collection_id, 'chunk', doc_id, chunk_index, 'acme::default', 'topic', 'subject', "
             "'x' FROM chunks_raw");
    EXPECT_EQ(persist("Article 1\nOnly one now.\n").chunk_count, 1U);
    // The nanoid survives although the content is replaced, so the second store must carry over
    // the old value and not write the empty one of a first store.
    EXPECT_EQ(text(db_, "SELECT doc_nanoid FROM documents_raw WHERE doc_id = 4"), "N1");
    EXPECT_EQ(text(db_, "SELECT content FROM documents_raw WHERE doc_id = 4"),
              "Article 1\nOnly one now.\n");
    EXPECT_EQ(lines(db_, "SELECT chunk_index, content FROM chunks_raw ORDER BY chunk_index"),
              std::vector<std::string>{"0|'Article 1\nOnly one now.'"});
    // UNION ALL keeps duplicates, so two zeros mean one row left in each table. A plain UNION
    // would merge them and hide a loss in one table.
    EXPECT_EQ(lines(db_, "SELECT chunk_index FROM chunks_raw_vector UNION ALL "
                         "SELECT chunk_index FROM facet_assignments_raw"),
              (std::vector<std::string>{"0", "0"}));
}

// An empty body is valid input: the document row is written and the chunk count is 0.
TEST_F(PersistProfiled, EmptyTextStoresTheDocumentWithoutChunks) {
    EXPECT_EQ(persist("").chunk_count, 0U);
    EXPECT_EQ(scalar(db_, "SELECT count(*) FROM documents_raw"), 1);
    EXPECT_EQ(scalar(db_, "SELECT count(*) FROM chunks_raw"), 0);
}

TEST_F(PersistProfiled, AJobWithoutItsTargetWritesNothing) {
    for (int missing = 0; missing < 3; ++missing) {
        tool::DocumentProfileJob job = job_;
        if (missing == 0) {
            job.workspace_id.reset();
        } else if (missing == 1) {
            job.collection_id.reset();
        } else {
            job.doc_id.reset();
        }
        job_ = job;
        EXPECT_EQ(errorOf([&] { persist(kTwoArticles); }), Error::InvalidArguments) << missing;
    }
    // The workspace and collection are normally committed first, so finding neither shows that the
    // job's target is checked before that step.
    EXPECT_EQ(scalar(db_, "SELECT (SELECT count(*) FROM workspaces) + (SELECT count(*) FROM "
                          "collections)"),
              0);
}

// The workspace and collection are committed before the document's transaction; a failure in
// that transaction takes the document and all its chunks with it.
TEST_F(PersistProfiled, AFailureInTheTransactionLeavesOnlyWorkspaceAndCollection) {
    // The trigger refuses only chunk index 1, so the body needs two articles for the store to
    // fail.
    db_.exec("CREATE TEMP TRIGGER refuse_second BEFORE INSERT ON chunks_raw "
             "WHEN NEW.chunk_index = 1 BEGIN SELECT RAISE(ABORT, 'refused'); END");
    // RAISE(ABORT) undoes the failing statement but leaves the transaction open in SQLite, so the
    // rollback has to come from the function itself.
    EXPECT_EQ(errorOf([&] { persist(kTwoArticles); }), Error::StepFailed);
    // An open transaction left behind here would swallow the later writes on this connection.
    EXPECT_TRUE(db_.inAutocommit());
    EXPECT_EQ(lines(db_, "SELECT workspace_id FROM workspaces"),
              std::vector<std::string>{"'acme'"});
    EXPECT_EQ(lines(db_, "SELECT collection_id FROM collections"),
              std::vector<std::string>{"'laws'"});
    EXPECT_EQ(scalar(db_, "SELECT (SELECT count(*) FROM documents_raw) + (SELECT count(*) FROM "
                          "chunks_raw)"),
              0);

    // Contextual retrieval without its endpoint fails before the transaction begins.
    db_.exec("DROP TRIGGER temp.refuse_second");
    // With the trigger gone, the enabled option without an endpoint is the one remaining cause of
    // failure, and its error differs from the StepFailed above.
    tool::ContextualRetrievalOptions contextual;
    contextual.enabled = true;
    EXPECT_EQ(errorOf([&] { persist(kTwoArticles, contextual); }), Error::InvalidArguments);
    EXPECT_EQ(scalar(db_, "SELECT count(*) FROM documents_raw"), 0);
}

} // namespace
} // namespace tool_cmd_documents_test
