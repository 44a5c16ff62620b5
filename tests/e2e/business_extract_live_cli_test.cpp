// End-to-end tests of the live road of "document-business-extract": the real tool on a copy of the
// syndic fixture, with the fake model provider on loopback answering each batch by a text of its
// document. The key reaches the tool through its environment only.
#include "store/collections_sqlite.hpp"
#include "store/facet_sqlite.hpp"
#include "support/acme_fixture.hpp"
#include "support/fake_llm_provider.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace business_extract_live_cli_test {
namespace {

namespace fs = std::filesystem;
namespace cs = collections_sqlite;
using facet_sqlite::Database;
using test_support::lines;
using test_support::Outcome;
using test_support::TempDir;

// The leak test looks for the first part of this value in the database by a literal in its SQL, so
// the two must be changed together.
constexpr std::string_view kKey = "sk-business-live-key-0123456789";

// Wraps `content` as the model's message in a completion of the OpenAI shape with status 200. A
// delay holds the answer back, which the wave tests use to make requests overlap.
fake_llm::Step answer(std::string_view content, int delay_ms = 0) {
    fake_llm::Step step = fake_llm::reply(200, fake_llm::openAiCompletion(content),
                                          {{"content-type", "application/json"}});
    step.delay_ms = delay_ms;
    return step;
}

// Written as a model might drift from the schema: "type" for entity_type, "entity_id" for
// entity_external_id, and the document id as text. The merged envelope must show the proper names
// and the number 7.
constexpr std::string_view kDoc7Reply =
    R"({"entities_raw":[{"external_id":"b1","type":"building","name":"B1"}],"entity_documents_raw":[{"entity_id":"b1","doc_id":"7"}]})";
// The relation has no external_id and points to b1, which only the reply for document 7 defines.
// It can therefore be resolved only after the two parts are merged.
constexpr std::string_view kDoc8Reply =
    R"({"entities_raw":[{"external_id":"blk_a","entity_type":"block","name":"Block A"}],"relations_raw":[{"from":"b1","to":"blk_a","type":"building_contains_block"}]})";

// The words that tell the documents of c3 apart in a request body.
const std::vector<std::string> kWords = {"ALPHA", "BRAVO", "CHARLIE", "DELTA", "ECHO"};

// One building whose id and name carry the index, so 0 gives b0 and "Building 0". Distinct ids
// keep the replies of different batches from merging into one entity.
std::string buildingReply(std::size_t i) {
    return R"({"entities_raw":[{"external_id":"b)" + std::to_string(i) +
           R"(","entity_type":"building","name":"Building )" + std::to_string(i) + R"("}]})";
}

// Reduces standard error to the names of the progress steps in the order they were printed; other
// lines, such as the budget records, are skipped.
std::vector<std::string> progressSteps(const std::string& err) {
    std::vector<std::string> steps;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("BUSINESS_EXTRACT_PROGRESS step=")) {
            // The length of "BUSINESS_EXTRACT_PROGRESS step=": 25 for the word, one space and 5
            // for "step=". The name runs from there to the next space.
            const std::size_t start = 31;
            steps.push_back(line.substr(start, line.find(' ', start) - start));
        }
    }
    return steps;
}

bool hasLine(const std::string& err, const std::string& line) {
    // Line feeds on both sides force a match of the whole line, trailing spaces included. The one
    // put in front of `err` lets the first line match too.
    return ("\n" + err).find("\n" + line + "\n") != std::string::npos;
}

class BusinessExtractLiveCli : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::copy_file(test_support::acmeFixtureFile(), db_path);
        // `tool` passes this contract on every call. A single building is expected, so a run that
        // finds just b1 reports no gap.
        test_support::writeFile(dir.file("cov.json"), R"({"counts":{"buildings":1}})");
    }

    // Collection c3 with `count` small documents, 21, 22, ...
    void addC3(std::size_t count) {
        const Database db = Database::open(db_path);
        // The collection is created first, so that the documents below have one to belong to.
        cs::ensureCollection(db,
                             {.workspace_id = "acme-corp", .collection_id = "c3", .name = "c3"});
        // Index 0 gives document 21 with the text "Document ALPHA", so with one document to a
        // batch, batch n holds document 20 + n. `count` may be at most 5, the size of kWords.
        for (std::size_t i = 0; i < count; ++i) {
            cs::upsertDocumentRaw(db, {.workspace_id = "acme-corp",
                                       .collection_id = "c3",
                                       .doc_id = 21 + i,
                                       .content = "Document " + kWords[i],
                                       .source_ref = std::string_view("c3.txt")});
        }
    }

    // The old file has to go first, since copy_file refuses to overwrite. Documents added by addC3
    // are lost with it, so tests on c3 restore from a copy of their own.
    void resetDb() {
        fs::remove(db_path);
        fs::copy_file(test_support::acmeFixtureFile(), db_path);
    }

    // Runs the command without --input-json, which selects the live road, and points it at `fake`.
    // The provider must stay alive until the call returns.
    Outcome tool(const fake_llm::FakeProvider& fake, std::vector<std::string> extra,
                 std::string_view provider = "openai") {
        std::vector<std::string> args = {QUELLFIN_DOCUMENT_BIN,
                                         "document-business-extract",
                                         "--db",
                                         db_path,
                                         "--workspace-id",
                                         "Acme Corp",
                                         "--collection-id",
                                         "c1",
                                         "--ontology-id",
                                         "acme-corp::syndic",
                                         "--expected-coverage-json",
                                         dir.file("cov.json"),
                                         "--llm-provider",
                                         std::string(provider),
                                         "--base-url",
                                         fake.baseUrl(),
                                         "--model",
                                         "m"};
        // Later occurrences replace earlier ones, so a test can name another collection.
        args.insert(args.end(), extra.begin(), extra.end());
        // Both keys are set, so the same helper serves either value of `provider`. They travel in
        // the environment and not in `args`, and the prefixes keep the caller's real keys out.
        return test_support::run(
            {args,
             test_support::inheritedEnvironment(
                 {"LC_", "OPENAI", "OPENROUTER", "ANTHROPIC", "GEMINI",
                  "LOOMCORE_SQLITE_FOREIGN_KEYS"},
                 {"OPENAI_API_KEY=" + std::string(kKey), "ANTHROPIC_API_KEY=" + std::string(kKey)}),
             dir.path().string(),
             {},
             {}});
    }

    std::vector<std::string> entities() {
        return lines(Database::open(db_path),
                     "SELECT external_id, entity_type, name FROM entities_raw ORDER BY entity_id");
    }
    // The fixture starts with none of these rows, so tests of failed runs can simply expect 0.
    std::int64_t rowCount() {
        return test_support::scalar(
            Database::open(db_path),
            "SELECT (SELECT COUNT(*) FROM entities_raw) + (SELECT COUNT(*) FROM relations_raw) + "
            "(SELECT COUNT(*) FROM entity_documents_raw)");
    }

    TempDir dir;
    std::string db_path = dir.file("f.db");
};

TEST_F(BusinessExtractLiveCli, SequentialBatchesAreMergedAppliedAndReported) {
    fake_llm::FakeProvider fake;
    // A rule picks the answer by a text found in the request body, here one phrase from document 7
    // and one from document 8, so the answers do not depend on the order of the requests.
    fake.setBodyRules({{"Tilleuls", answer(kDoc7Reply)}, {"Lot 2 of block A", answer(kDoc8Reply)}});
    const Outcome o = tool(fake, {"--batch-size", "1"});
    ASSERT_EQ(o.status, 0) << o.err;
    // The whole envelope is pinned: aliases are replaced by the schema's names, absent fields
    // filled in, and empty lists kept. The relation gets an id built from its type and ends,
    // building_contains_block:b1->blk_a.
    EXPECT_EQ(
        o.out,
        R"({"entities_raw":[{"external_id":"b1","entity_type":"building","name":"B1","confidence":1,"metadata_json":null},{"external_id":"blk_a","entity_type":"block","name":"Block A","confidence":1,"metadata_json":null}],"relations_raw":[{"external_id":"building_contains_block:b1->blk_a","edge_type":"building_contains_block","source_external_id":"b1","target_external_id":"blk_a","valid_from":null,"valid_to":null,"confidence":1,"metadata_json":null}],"entity_aliases_raw":[],"entity_documents_raw":[{"entity_external_id":"b1","doc_id":7,"role":null,"evidence_kind":null,"confidence":1}],"entity_chunks_raw":[],"relation_properties_raw":[]})"
        "\n");
    // Both prompts are built before the first request goes out, and with a width of one each
    // llm_start is followed by its own llm_done.
    EXPECT_EQ(progressSteps(o.err),
              (std::vector<std::string>{"command_start", "docs_loaded", "doc_inventory",
                                        "doc_inventory", "batches_planned", "prompt_build",
                                        "prompt_build", "llm_parallelism", "llm_start", "llm_done",
                                        "llm_start", "llm_done", "merge_start", "merge_done",
                                        "apply_start", "apply_done", "command_done"}))
        << o.err;
    // Some of the numbers can be checked by hand: chars=16 is the length of "Lot 2 of block A",
    // and json_chars=632 is the length of the printed envelope without its line feed. The
    // doc_inventory line ends in a space because its detail is empty.
    for (const std::string line :
         {"BUSINESS_EXTRACT_PROGRESS step=command_start batch=1/1 doc_id=0 source_ref= chars=0 "
          "live_extract",
          "BUSINESS_EXTRACT_PROGRESS step=docs_loaded batch=1/2 doc_id=0 source_ref= chars=0 "
          "doc_count=2 batch_size=1",
          "BUSINESS_EXTRACT_PROGRESS step=doc_inventory batch=1/2 doc_id=8 source_ref=b dir/b.txt "
          "chars=16 ",
          "BUSINESS_EXTRACT_PROGRESS step=llm_parallelism batch=1/2 doc_id=0 source_ref= chars=0 "
          "llm_parallel=1",
          "BUSINESS_EXTRACT_PROGRESS step=llm_done batch=1/2 doc_id=7 source_ref=a.txt chars=32 "
          "entities=1 relations=0 entity_documents=1 json_chars=285",
          "BUSINESS_EXTRACT_PROGRESS step=merge_done batch=1/2 doc_id=0 source_ref= chars=0 "
          "entities=2 relations=1 entity_documents=1 json_chars=632",
          "BUSINESS_EXTRACT_PROGRESS step=apply_start batch=1/1 doc_id=0 source_ref= chars=0 "
          "db_apply",
          "BUSINESS_EXTRACT_PROGRESS step=command_done batch=1/1 doc_id=0 source_ref= chars=0 "
          "ok"}) {
        EXPECT_TRUE(hasLine(o.err, line)) << line << "\n" << o.err;
    }
    EXPECT_EQ(o.err.find("COVERAGE_GAP_JSON="), std::string::npos) << o.err;
    // A placeholder would mean that the relation was applied without the b1 found in the other
    // batch.
    EXPECT_EQ(o.err.find("\"inferred_placeholder\""), std::string::npos);
    EXPECT_EQ(entities(),
              (std::vector<std::string>{"'b1'|'building'|'B1'", "'blk_a'|'block'|'Block A'"}));
    const Database db = Database::open(db_path);
    // The table holds the short edge type, while the envelope printed above keeps
    // building_contains_block.
    EXPECT_EQ(lines(db, "SELECT r.edge_type, s.external_id, t.external_id FROM relations_raw r "
                        "JOIN entities_raw s ON s.entity_id = r.source_entity_id "
                        "JOIN entities_raw t ON t.entity_id = r.target_entity_id"),
              std::vector<std::string>{"'contains'|'b1'|'blk_a'"});
    // The helper prints text in quotes, so the bare 7 shows that the id "7" from the reply was
    // stored as a number.
    EXPECT_EQ(lines(db, "SELECT e.external_id, d.doc_id FROM entity_documents_raw d "
                        "JOIN entities_raw e ON e.entity_id = d.entity_id"),
              std::vector<std::string>{"'b1'|7"});
}

TEST_F(BusinessExtractLiveCli, WavesKeepAtMostTheirWidthInFlightAndGiveTheSameEnvelope) {
    addC3(3);
    // The copy is made before the first run, so the sequential run later starts from the same
    // documents and no extracted rows.
    fs::copy_file(db_path, dir.file("twin.db"));
    std::vector<fake_llm::BodyRule> rules;
    for (std::size_t i = 0; i < 3; ++i) {
        // The delay keeps the first two requests open for a while, so a third one sent too early
        // would be seen.
        rules.push_back({kWords[i], answer(buildingReply(i), 300)});
    }
    fake_llm::FakeProvider fake;
    fake.setBodyRules(rules);
    const Outcome waves =
        tool(fake, {"--collection-id", "c3", "--batch-size", "1", "--llm-parallel", "2"});
    ASSERT_EQ(waves.status, 0) << waves.err;
    EXPECT_NE(waves.err.find("step=llm_parallelism batch=1/3 doc_id=0 source_ref= chars=0 "
                             "llm_parallel=2\n"),
              std::string::npos);
    // An upper limit rather than an exact 2, since how far two requests really overlap depends on
    // timing.
    EXPECT_LE(fake.maxInFlight(), 2U);
    // The third request starts only after both of the first wave were answered.
    const std::vector<fake_llm::Event> events = fake.events();
    // Three requests, each with one arrival and one answer, make six events.
    ASSERT_EQ(events.size(), 6U);
    std::size_t answered_before_third = 0;
    for (const fake_llm::Event& event : events) {
        // Requests are numbered from zero, so 2 is the third. The loop counts the answers recorded
        // up to its arrival and stops there.
        if (event.kind == fake_llm::Event::Kind::arrived && event.request == 2) {
            break;
        }
        answered_before_third += event.kind == fake_llm::Event::Kind::answered ? 1 : 0;
    }
    EXPECT_EQ(answered_before_third, 2U);

    // `tool` reads `db_path` at each call, so changing it is enough to send the second run to the
    // twin.
    db_path = dir.file("twin.db");
    fake_llm::FakeProvider sequential;
    sequential.setBodyRules(rules);
    const Outcome one = tool(sequential, {"--collection-id", "c3", "--batch-size", "1"});
    ASSERT_EQ(one.status, 0) << one.err;
    // Equal output shows that the merge follows the order of the batches and not the order in
    // which answers come in.
    EXPECT_EQ(one.out, waves.out);
    EXPECT_EQ(sequential.maxInFlight(), 1U);
}

TEST_F(BusinessExtractLiveCli, PlannerBatchesOnlyUnderBudgetPressure) {
    // With nothing reserved, 3000 tokens at 4 characters each give the 12000 characters expected
    // as input_budget_chars below.
    test_support::writeFile(dir.file("budget.json"),
                            R"({"default":{"context_tokens":3000,"output_tokens":0,)"
                            R"("prompt_reserve_tokens":0,"chars_per_token":4},"models":[]})");
    {
        fake_llm::FakeProvider fake;
        fake.setBodyRules({{"xxxx", answer(buildingReply(7))}, {"yyyy", answer(buildingReply(8))}});
        // No --batch-size is given, so the split is the planner's own. The two runs of 6000
        // letters alone would use up the 12000 characters and leave no room for the prompt.
        const Outcome o =
            tool(fake, {"--collection-id", "c2", "--context-budget-json", dir.file("budget.json")});
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_NE(o.err.find("\nCONTEXT_BUDGET_JSON={\"input_budget_chars\":12000,"),
                  std::string::npos)
            << o.err;
        EXPECT_NE(o.err.find("\"needs_batch\":true}\nCONTEXT_BUDGET_BATCH_JSON={\"batches\":[[7],"
                             "[8]]}\n"),
                  std::string::npos)
            << o.err;
        const auto requests = fake.requests();
        // Each request must carry its own document uncut and nothing of the other; looking for
        // four letters is enough to notice a leak between batches.
        ASSERT_EQ(requests.size(), 2U);
        EXPECT_NE(requests[0].body.find(std::string(6000, 'x')), std::string::npos);
        EXPECT_EQ(requests[0].body.find("yyyy"), std::string::npos);
        EXPECT_NE(requests[1].body.find(std::string(6000, 'y')), std::string::npos);
        EXPECT_EQ(requests[1].body.find("xxxx"), std::string::npos);
        EXPECT_EQ(entities().size(), 2U);
    }
    // The second half uses the small documents of c1 without a budget file, where both fit into
    // one request. The reset removes the two buildings just written.
    resetDb();
    fake_llm::FakeProvider fake;
    fake.setBodyRules({{"Tilleuls", answer(kDoc7Reply)}});
    const Outcome o = tool(fake, {});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(fake.requestCount(), 1U);
    EXPECT_NE(o.err.find("\"needs_batch\":false}\n"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("CONTEXT_BUDGET_BATCH_JSON"), std::string::npos);
    // A single request takes a shorter path: there are no prompt, llm or merge steps between
    // batches_planned and apply_start.
    EXPECT_EQ(
        progressSteps(o.err),
        (std::vector<std::string>{"command_start", "docs_loaded", "doc_inventory", "doc_inventory",
                                  "batches_planned", "apply_start", "apply_done", "command_done"}))
        << o.err;
    // Unsplit, the batch size is reported as the number of documents.
    EXPECT_NE(o.err.find("doc_count=2 batch_size=2\n"), std::string::npos);
}

TEST_F(BusinessExtractLiveCli, DebugFilesHoldTheFirstBatchsRequestAndReply) {
    const std::vector<std::string> debug = {"--request-output", "req.json", "--raw-output",
                                            "raw.json"};
    {
        fake_llm::FakeProvider fake;
        fake.setBodyRules({{"Tilleuls", answer(kDoc7Reply)}});
        const Outcome o = tool(fake, debug);
        ASSERT_EQ(o.status, 0) << o.err;
        ASSERT_EQ(fake.requestCount(), 1U);
        const std::string req = test_support::readFile(dir.file("req.json"));
        // The file must equal what the provider received byte for byte, not a reformatted copy.
        EXPECT_EQ(req, fake.requests()[0].body);
        EXPECT_NE(req.find("\"response_format\":{\"type\":\"json_object\"}"), std::string::npos);
        // The raw file holds the provider's complete response, with the completion around the
        // model's text and not just that text.
        EXPECT_EQ(test_support::readFile(dir.file("raw.json")),
                  fake_llm::openAiCompletion(kDoc7Reply));
    }
    // Removed so that the next part cannot pass on files left by this one.
    fs::remove(dir.file("req.json"));
    fs::remove(dir.file("raw.json"));
    resetDb();
    {
        fake_llm::FakeProvider fake;
        fake.setBodyRules(
            {{"Tilleuls", answer(kDoc7Reply)}, {"Lot 2 of block A", answer(kDoc8Reply)}});
        std::vector<std::string> extra = debug;
        extra.insert(extra.end(), {"--batch-size", "1"});
        const Outcome o = tool(fake, extra);
        ASSERT_EQ(o.status, 0) << o.err;
        ASSERT_EQ(fake.requestCount(), 2U);
        // Two requests were made, and neither file may be overwritten by the second. The run is
        // sequential, so request 0 belongs to the first batch.
        EXPECT_EQ(test_support::readFile(dir.file("req.json")), fake.requests()[0].body);
        EXPECT_EQ(test_support::readFile(dir.file("raw.json")),
                  fake_llm::openAiCompletion(kDoc7Reply));
    }
    resetDb();
    fake_llm::FakeProvider fake;
    std::string escaped;
    // The reply is embedded in another JSON string here. Escaping the quotes is enough because
    // kDoc7Reply has no backslashes or control characters; a richer reply would need full
    // escaping.
    for (const char ch : kDoc7Reply) {
        escaped += ch == '"' ? std::string("\\\"") : std::string(1, ch);
    }
    fake.setBodyRules({{"Tilleuls", fake_llm::reply(200, R"({"content":[{"type":"text","text":")" +
                                                             escaped + "\"}]}")}});
    const Outcome o = tool(fake, debug, "anthropic");
    ASSERT_EQ(o.status, 0) << o.err;
    ASSERT_EQ(fake.requestCount(), 1U);
    EXPECT_TRUE(fake.requests()[0].path.ends_with("/messages"));
    const std::string req = test_support::readFile(dir.file("req.json"));
    EXPECT_EQ(req, fake.requests()[0].body);
    // For this provider the instructions are sent in a "system" field of their own.
    EXPECT_NE(req.find("\"system\":\"Extract the business graph"), std::string::npos) << req;
}

// One faulty answer for the second of three batches. `in_stderr` lists fragments to be found in
// any order, `error` is the name on the last line, and `requests` tells how far the run got.
struct BadReply {
    const char* name;
    fake_llm::Step step;
    std::vector<std::string> in_stderr;
    std::string error;
    std::size_t requests;
};

TEST_F(BusinessExtractLiveCli, BadRepliesStopTheRunBeforeAnyWrite) {
    addC3(3);
    // Kept as a clean original with the c3 documents; every case below starts from a new copy of
    // it.
    fs::copy_file(db_path, dir.file("c3.db"));
    // A reply refused on arrival stops the run after 2 requests. The last case is a proper JSON
    // object whose bad element, the 7, is noticed only when the parts are merged, so the third
    // batch has been asked by then.
    const std::vector<BadReply> cases = {
        {"not json",
         answer("not json"),
         {"LLM_BUSINESS_EXTRACTION_FAILURE_JSON={\"reason\":\"invalid_json\",\"model\":\"m\","
          "\"content\":\"not json\"",
          "\"parse_error\":\"SyntaxError\"}\n"},
         "InvalidLlmBusinessExtractionResponse",
         2},
        {"blank",
         answer("   "),
         {"LLM_BUSINESS_EXTRACTION_FAILURE_JSON={\"reason\":\"empty_content\",\"model\":\"m\","
          "\"content\":\"   \"",
          "\"parse_error\":null}\n"},
         "InvalidLlmBusinessExtractionResponse",
         2},
        {"array",
         answer("[]"),
         {"{\"reason\":\"invalid_json\"", "\"parse_error\":\"InvalidResponse\"}\n"},
         "InvalidLlmBusinessExtractionResponse",
         2},
        {"repeated key",
         answer(R"({"a":1,"a":2})"),
         {"{\"reason\":\"invalid_json\"", "\"parse_error\":\"DuplicateField\"}\n"},
         "InvalidLlmBusinessExtractionResponse",
         2},
        {"http 400",
         fake_llm::reply(400, R"({"error":"bad request"})"),
         {"LLM_HTTP_FAILURE_JSON={\"ok\":false,\"error\":\"HttpRequestFailed\",\"status\":400,"
          "\"body\":\"{\\\"error\\\":\\\"bad request\\\"}\"}\n"},
         "HttpRequestFailed",
         2},
        {"unreadable after sanitising",
         answer(R"({"entity_aliases_raw":[7]})"),
         {"step=merge_parse_failed batch=2/3 ", " err=UnexpectedToken "},
         "UnexpectedToken",
         3},
    };
    for (const BadReply& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(db_path);
        fs::copy_file(dir.file("c3.db"), db_path);
        fake_llm::FakeProvider fake;
        // The first batch succeeds in every case, so there is a good part that must not be written
        // when the second one fails.
        fake.setBodyRules({{"ALPHA", answer(buildingReply(0))},
                           {"BRAVO", c.step},
                           {"CHARLIE", answer(buildingReply(2))}});
        const Outcome o = tool(fake, {"--collection-id", "c3", "--batch-size", "1"});
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, "");
        EXPECT_TRUE(o.err.ends_with("error: " + c.error + "\n")) << o.err;
        for (const std::string& text : c.in_stderr) {
            EXPECT_NE(o.err.find(text), std::string::npos) << text << "\n" << o.err;
        }
        EXPECT_EQ(o.err.find("step=apply_start"), std::string::npos);
        EXPECT_EQ(rowCount(), 0);
        EXPECT_EQ(fake.requestCount(), c.requests);
        std::smatch dump;
        // The dump path is absolute and ends at the line feed; the group captures the path alone.
        if (std::regex_search(o.err, dump, std::regex(" dump=(/[^\n ]+)\n"))) {
            const std::string path = dump[1].str();
            struct stat info {};
            ASSERT_EQ(::stat(path.c_str(), &info), 0) << path;
            // The mask keeps the permission bits. The dump holds extracted content, so only its
            // owner may read or write it.
            EXPECT_EQ(info.st_mode & 0777, 0600U);
            EXPECT_EQ(
                test_support::readFile(path),
                // The sanitised part: the lists it lacked added after the one it had.
                R"({"entity_aliases_raw":[7],"entities_raw":[],"relations_raw":[],"entity_documents_raw":[],"entity_chunks_raw":[],"relation_properties_raw":[]})");
            // The tool leaves its dump in place, so the test has to clear it away.
            fs::remove(path);
        } else {
            // Reached when no dump was named, which is allowed for the other errors but not for
            // the merge failure.
            EXPECT_NE(c.error, "UnexpectedToken") << o.err;
        }
    }
}

TEST_F(BusinessExtractLiveCli, AFailedBatchOfALaterWaveStopsTheWavesAfterIt) {
    addC3(5);
    fake_llm::FakeProvider fake;
    std::vector<fake_llm::BodyRule> rules;
    for (std::size_t i = 0; i < 5; ++i) {
        // With a width of 2 the waves are batches 1 and 2, then 3 and 4, then 5. Index 3 is batch
        // 4; its delay gives batch 3 time to finish first, so that its llm_done is expected in the
        // log.
        rules.push_back({kWords[i], i == 3 ? answer("not json", 200) : answer(buildingReply(i))});
    }
    fake.setBodyRules(rules);
    const Outcome o =
        tool(fake, {"--collection-id", "c3", "--batch-size", "1", "--llm-parallel", "2"});
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(o.err.ends_with("error: InvalidLlmBusinessExtractionResponse\n")) << o.err;
    // A set, because the two requests of one wave may arrive in either order.
    std::set<std::string> asked;
    for (const fake_llm::Request& request : fake.requests()) {
        for (const std::string& word : kWords) {
            if (request.body.find(word) != std::string::npos) {
                asked.insert(word);
            }
        }
    }
    // ECHO is missing: the third wave never started.
    EXPECT_EQ(asked, (std::set<std::string>{"ALPHA", "BRAVO", "CHARLIE", "DELTA"}));
    EXPECT_NE(o.err.find("step=llm_done batch=3/5 doc_id=23 "), std::string::npos) << o.err;
    // Three batches had succeeded, yet none of their entities may be stored.
    EXPECT_EQ(rowCount(), 0);
}

TEST_F(BusinessExtractLiveCli, NoDocumentsStillAskOnceAndKeysNeverLeak) {
    {
        fake_llm::FakeProvider fake;
        const Outcome o = tool(fake, {"--limit", "0"});
        // The canned "ok" is no JSON object, which is beside the point here.
        EXPECT_EQ(o.status, 1);
        ASSERT_EQ(fake.requestCount(), 1U);
        const std::string body = fake.requests()[0].body;
        // The body is itself JSON, so the line feeds of the prompt appear in it as a backslash and
        // an n. The empty list shows that the model is asked even when no document is left.
        EXPECT_NE(body.find("Source documents:\\n\\n[]\"}"), std::string::npos) << body;
    }
    const std::string key(kKey);
    // The provider echoes the key back at a different point in each case. An empty `error` marks
    // the run that is expected to succeed.
    struct Leak {
        const char* name;
        fake_llm::Step step;
        std::string error;
    };
    const std::vector<Leak> leaks = {
        {"accepted reply",
         answer(R"({"entities_raw":[{"external_id":"b1","entity_type":"building","name":")" + key +
                R"("}],"notes":")" + key + "\"}"),
         ""},
        {"rejected reply", answer("not json " + key), "InvalidLlmBusinessExtractionResponse"},
        {"unauthorised", fake_llm::reply(401, R"({"error":"bad key )" + key + "\"}"),
         "HttpRequestFailed"},
        {"unreadable part", answer(R"({"entity_aliases_raw":[")" + key + "\"]}"),
         "UnexpectedToken"},
    };
    for (const Leak& c : leaks) {
        SCOPED_TRACE(c.name);
        resetDb();
        fake_llm::FakeProvider fake;
        fake.setBodyRules({{"Tilleuls", c.step}, {"Lot 2 of block A", answer(kDoc8Reply)}});
        const Outcome o = tool(fake, {"--batch-size", "1", "--request-output", "req.json",
                                      "--raw-output", "raw.json"});
        EXPECT_EQ(o.status, c.error.empty() ? 0 : 1) << o.err;
        if (!c.error.empty()) {
            EXPECT_TRUE(o.err.ends_with("error: " + c.error + "\n")) << o.err;
        }
        ASSERT_GE(fake.requestCount(), 1U);
        // Proves that the key was in use at all; without this the searches below would pass even
        // if the tool had never read it.
        EXPECT_NE(fake.requests()[0].header("authorization").value_or("").find(key),
                  std::string::npos);
        EXPECT_EQ(o.out.find(key), std::string::npos) << o.out;
        EXPECT_EQ(o.err.find(key), std::string::npos) << o.err;
        for (const char* file : {"req.json", "raw.json"}) {
            // Which of the two files exists may depend on how far the run got, so a missing one is
            // passed over.
            if (fs::exists(dir.file(file))) {
                EXPECT_EQ(test_support::readFile(dir.file(file)).find(key), std::string::npos)
                    << file;
            }
        }
        std::smatch dump;
        if (std::regex_search(o.err, dump, std::regex(" dump=(/[^\n ]+)\n"))) {
            EXPECT_EQ(test_support::readFile(dump[1].str()).find(key), std::string::npos);
            fs::remove(dump[1].str());
        }
        // Searching for just the beginning of the key also catches a name in which it was only
        // partly masked. instr counts from 1 and gives 0 when nothing is found.
        EXPECT_EQ(lines(Database::open(db_path),
                        "SELECT name FROM entities_raw WHERE instr(name, 'sk-business') > 0"),
                  std::vector<std::string>{});
    }
}

} // namespace
} // namespace business_extract_live_cli_test
