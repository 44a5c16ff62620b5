// End-to-end tests of "qualification-vocab-list" and "document-qualify": the real tool on a
// fixture database, with the fake model provider on loopback. Keys reach the tool only through a
// ".env" file in its working directory, and no other LLM variable is inherited.
#include "store/collections_sqlite.hpp"
#include "store/facet_sqlite.hpp"
#include "support/acme_fixture.hpp"
#include "support/fake_llm_provider.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace document_qualify_cli_test {
namespace {

namespace fs = std::filesystem;
using facet_sqlite::Database;
using test_support::expectToolFailure;
using test_support::lines;
using test_support::Outcome;
using test_support::TempDir;

// Both provider entries in the .env file hold this one value, so a single search for it in the
// tool's output covers a leak of either.
constexpr std::string_view kKey = "sk-qualify-test-key-0123456789";

// Each test gets its own temporary directory with a fresh copy of the fixture database, so rows
// written by one test never reach another. The tests compare exact output and row counts and
// depend on this.
class DocumentQualifyCli : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::copy_file(test_support::acmeFixtureFile(), db_path);
        // The file must lie in the directory that tool() uses as the working directory, since that
        // is where the tool looks for it.
        test_support::writeFile(dir.file(".env"), "OPENAI_API_KEY=" + std::string(kKey) +
                                                      "\nANTHROPIC_API_KEY=" + std::string(kKey) +
                                                      "\n");
    }

    // Puts the binary's path in front of the arguments and runs the tool inside the test's
    // directory. Relative paths in the arguments, such as "absent.json", therefore resolve there
    // and not in the directory of the test runner. A test passes extra_env when it has to set a
    // variable of its own.
    Outcome tool(std::vector<std::string> args, const std::vector<std::string>& extra_env = {}) {
        args.insert(args.begin(), QUELLFIN_DOCUMENT_BIN);
        return test_support::run(
            {args,
             test_support::inheritedEnvironment({"LC_", "OPENAI", "OPENROUTER", "ANTHROPIC",
                                                 "LOOMCORE_SQLITE_FOREIGN_KEYS", "QUELLFIN_TEST_"},
                                                extra_env),
             dir.path().string(),
             {},
             {}});
    }

    // Builds a complete command for collection c1 and appends the extra options at the end. Some
    // tests patch the result by position: index 2 is the database path and index 6 the collection
    // id, so inserting an option before those breaks them without a compile error.
    std::vector<std::string> qualify(std::vector<std::string> extra) {
        std::vector<std::string> args = {
            "document-qualify", "--db", db_path,        "--workspace-id",    "Acme Corp",
            "--collection-id",  "c1",   "--taxonomies", "acme-corp::syndic", "--facets",
            "domain.building"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    // Opens the database anew for each call and returns one text line per stored row, in the order
    // of insertion. The weight is compared with 1.0 inside SQL, so the line shows a plain 1 and
    // does not depend on how a floating-point number is printed.
    std::vector<std::string> assignments() {
        return lines(Database::open(db_path),
                     "SELECT target_kind, doc_id, chunk_index, ontology_id, namespace, dimension, "
                     "value, weight = 1.0, source FROM facet_assignments_raw ORDER BY rowid");
    }

    // Each call overwrites the same mock.json, so only the latest content is there when the tool
    // runs. Do not build two mock arguments first and run them afterwards.
    std::string mock(std::string_view json) {
        const std::string path = dir.file("mock.json");
        test_support::writeFile(path, json);
        return path;
    }

    // Must stay declared before db_path: members are initialised in declaration order, and the
    // initialiser of db_path calls dir.file().
    TempDir dir;
    std::string db_path = dir.file("f.db");
};

// Returns the first budget line without its newline, or an empty string when there is none. The
// callers' checks then fail on the empty string, so a missing line is noticed.
std::string budgetLine(const std::string& err) {
    std::smatch m;
    const std::regex re("CONTEXT_BUDGET_JSON=[^\n]*");
    return std::regex_search(err, m, re) ? m.str() : "";
}

// Compares the whole JSON output byte for byte, so field order, nulls and the final newline are
// all part of what is fixed here.
TEST_F(DocumentQualifyCli, VocabularyListsWhatTheCollectionOrWorkspaceSees) {
    Outcome o = tool({"qualification-vocab-list", "--db", db_path, "--workspace-id", "Acme Corp",
                      "--collection-id", "c1", "--facets", "domain.building"});
    // The workspace is given as "Acme Corp" but reported as "acme-corp". The facet has 10 values
    // while the preview stops after eight, at B8, so values_count must not be derived from the
    // preview's length.
    test_support::expectToolSuccess(
        o, "{\"workspace_id\":\"acme-corp\",\"collection_id\":\"c1\",\"taxonomies\":[{\"id\":"
           "\"acme-corp::syndic\",\"name\":\"syndic\",\"version\":\"1.0.0\",\"source_kind\":"
           "\"linkml\",\"role\":\"primary\"}],\"facets\":[{\"id\":\"domain.building\","
           "\"taxonomy_id\":\"acme-corp::syndic\",\"namespace\":\"domain\",\"dimension\":"
           "\"building\",\"value_type\":\"text\",\"is_multi\":false,\"hierarchy_kind\":\"flat\","
           "\"values_count\":10,\"values_preview\":[\"B1\",\"B2\",\"B3\",\"B4\",\"B5\",\"B6\","
           "\"B7\",\"B8\"]}]}\n");

    // Without a collection the answer covers the whole workspace: the geo taxonomy appears as
    // well, and role is null because it describes a taxonomy's place in a collection.
    o = tool({"qualification-vocab-list", "--db", db_path, "--workspace-id", "Acme Corp",
              "--facets", ""});
    test_support::expectToolSuccess(
        o, "{\"workspace_id\":\"acme-corp\",\"collection_id\":null,\"taxonomies\":[{\"id\":"
           "\"acme-corp::syndic\",\"name\":\"syndic\",\"version\":\"1.0.0\",\"source_kind\":"
           "\"linkml\",\"role\":null},{\"id\":\"geo\",\"name\":\"geo\",\"version\":\"1.0.0\","
           "\"source_kind\":\"constructed\",\"role\":null}],\"facets\":[]}\n");

    // Two failures that must stay distinct: a file that can be opened but not queried fails when a
    // statement is prepared, while a path that does not exist already fails on opening.
    test_support::writeFile(dir.file("empty.db"), "");
    expectToolFailure(
        tool({"qualification-vocab-list", "--db", dir.file("empty.db"), "--workspace-id", "w"}),
        "PrepareFailed");
    expectToolFailure(
        tool({"qualification-vocab-list", "--db", dir.file("missing.db"), "--workspace-id", "w"}),
        "OpenFailed");
    // SQLite's plain open call creates a missing file, so the refusal alone does not prove that
    // nothing was left on disk.
    EXPECT_FALSE(fs::exists(dir.file("missing.db")));
    // Here --db is the last argument and has no value.
    expectToolFailure(tool({"qualification-vocab-list", "--db"}), "InvalidArguments");
}

TEST_F(DocumentQualifyCli, RefusalsThatNeedNoDatabaseLeaveNoFile) {
    // A mistyped --db path must not become a new database file when the command is refused anyway.
    const std::string missing = dir.file("never.db");
    test_support::writeFile(dir.file("bad.json"), "{");
    // Each case fails for a reason that lies outside the database: a taxonomy list of just a
    // comma, a mock file that does not exist, and a directory given in place of a mock file.
    const struct {
        std::vector<std::string> extra;
        std::string error;
    } cases[] = {
        {{"--taxonomies", ",", "--dry-run"}, "InvalidArguments"},
        {{"--mock-qualification-json", "absent.json"}, "FileNotFound"},
        {{"--mock-qualification-json", dir.path().string()}, "IsDir"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = qualify(c.extra);
        // Index 2 is the database path in the list built by qualify().
        args[2] = missing;
        // The database path is wrong too, yet the error must name the argument's or mock file's
        // problem.
        expectToolFailure(tool(args), c.error);
        // The empty suffix checks the database itself; the others are the side files SQLite keeps
        // next to it for its write-ahead log, shared memory and rollback journal.
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
            EXPECT_FALSE(fs::exists(missing + suffix)) << c.error << suffix;
        }
    }
}

TEST_F(DocumentQualifyCli, DryRunWritesNothingAndShowsThePrompts) {
    const Outcome o = tool(qualify({"--dry-run"}));
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(assignments().empty());
    const std::string prefix =
        "{\"ok\":true,\"workspace_id\":\"acme-corp\",\"collection_id\":\"c1\",\"dry_run\":true,"
        "\"accepted\":0,\"payload\":{\"assignments\":[],\"dry_run_system_prompt\":\"";
    ASSERT_TRUE(o.out.starts_with(prefix)) << o.out;
    EXPECT_NE(o.out.find("doc_id=7\\nsource_ref=a.txt\\nsummary=\\ncontent:\\nR\xc3\xa9sidence Les "
                         "Tilleuls, bloc A.\\n---\\ndoc_id=8\\nsource_ref=b dir/b.txt\\nsummary=s"),
              std::string::npos)
        << o.out;
    // Only system_chars is left open, so rewording the system prompt does not break the test. All
    // other fields are fixed.
    const std::regex budget("CONTEXT_BUDGET_JSON=\\{\"input_budget_chars\":960000,\"system_chars\":"
                            "([0-9]+),\"fixed_user_chars\":160,\"per_doc_limits\":\\[32,16\\],"
                            "\"truncated_doc_ids\":\\[\\],\"needs_batch\":false\\}");
    std::smatch m;
    // Needs a name of its own: the match results point into the string, and the standard library
    // rejects a temporary for this form of regex_match.
    const std::string line = budgetLine(o.err);
    ASSERT_TRUE(std::regex_match(line, m, budget)) << o.err;

    // The provider name is checked even though the run is dry.
    const Outcome bad = tool(qualify({"--dry-run", "--llm-provider", "foo"}));
    expectToolFailure(bad, "InvalidProvider");
    // The same bad provider with a database that does not exist: the provider error must win, and
    // no file may appear.
    const Outcome nodb = tool({"document-qualify", "--db", dir.file("none.db"), "--workspace-id",
                               "w", "--collection-id", "c", "--taxonomies", "t", "--facets", "a.b",
                               "--dry-run", "--llm-provider", "foo"});
    expectToolFailure(nodb, "InvalidProvider");
    EXPECT_FALSE(fs::exists(dir.file("none.db")));
    // C's strtod accepts the first three spellings, and the decimal comma under some locales. The
    // option must refuse them all, so replacing its parser with a bare strtod call would fail
    // here.
    for (const char* temperature : {"nan", "inf", "0x7", "1,5"}) {
        expectToolFailure(tool(qualify({"--dry-run", "--temperature", temperature})),
                          "InvalidArguments");
    }
    // An explicit plus sign is refused, although common integer parsers accept it.
    expectToolFailure(tool(qualify({"--dry-run", "--limit", "+3"})), "InvalidArguments");
    expectToolFailure(tool(qualify({"--dry-run", "--target", "page"})), "InvalidArguments");
}

TEST_F(DocumentQualifyCli, MockEnvelopesAreAppliedAllOrNothing) {
    // An envelope without an "assignments" field counts as zero assignments and succeeds.
    Outcome o = tool(qualify({"--mock-qualification-json", mock("{}")}));
    test_support::expectToolSuccess(o, "{\"ok\":true,\"workspace_id\":\"acme-corp\","
                                       "\"collection_id\":\"c1\",\"dry_run\":false,"
                                       "\"accepted\":0}\n");
    // A looser spelling than the stored one: the namespace holds the taxonomy id, the dimension
    // holds "domain.building" and the document id is a string. The row checked below shows it
    // resolved to namespace domain, dimension building and document 7.
    const std::string one = R"({"namespace":"acme-corp::syndic","dimension":"domain.building",)"
                            R"("doc_id":"7","value":"B1"})";
    // A dry run checks the file's assignments, writes nothing and echoes the file's bytes.
    const std::string file = "{\"assignments\":[" + one + "]}\n";
    o = tool(qualify({"--dry-run", "--mock-qualification-json", mock(file)}));
    // The mock file ends in a newline, so the output has that newline between the payload and the
    // last closing brace. Parsing and printing the JSON again would lose it.
    test_support::expectToolSuccess(o, "{\"ok\":true,\"workspace_id\":\"acme-corp\","
                                       "\"collection_id\":\"c1\",\"dry_run\":true,"
                                       "\"accepted\":1,\"payload\":" +
                                           file + "}\n");
    EXPECT_TRUE(assignments().empty());
    // The same assignment without --dry-run. The row it stores stays in the database and is the
    // one row that the cases below count.
    o = tool(qualify({"--mock-qualification-json", mock("{\"assignments\":[" + one + "]}")}));
    ASSERT_EQ(o.status, 0) << o.err;
    // A row for a whole document has chunk index -1, and its source names the road it came by,
    // here the mock option.
    EXPECT_EQ(assignments(), std::vector<std::string>{"'doc'|7|-1|'acme-corp::syndic'|'domain'|"
                                                      "'building'|'B1'|1|"
                                                      "'mock-qualification-json'"});

    // failure_line tells whether stderr must carry the facet_not_allowed line for the second
    // assignment. The other refusals must not print it.
    struct Case {
        const char* name;
        std::string second;
        bool failure_line;
    };
    const std::vector<Case> cases = {
        {"facet outside the list",
         R"({"namespace":"finance","dimension":"amount","doc_id":7,"value":"3"})", true},
        {"missing document",
         R"({"namespace":"domain","dimension":"building","doc_id":999,"value":"B2"})", false},
        {"page target",
         R"({"target_kind":"page","namespace":"domain","dimension":"building","doc_id":7,"value":"B2"})",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // This first assignment is valid, so a tool that stored rows one at a time would leave it
        // behind when the second is refused.
        const std::string first =
            R"({"namespace":"domain","dimension":"building","doc_id":8,"value":"B3"})";
        o = tool(qualify({"--mock-qualification-json",
                          mock("{\"assignments\":[" + first + "," + c.second + "]}")}));
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, "");
        // The index counts from zero, so the refused second assignment is number 1.
        EXPECT_EQ(o.err.find("QUALIFICATION_APPLY_FAILURE_JSON={\"reason\":\"facet_not_allowed\","
                             "\"assignment_index\":1,") != std::string::npos,
                  c.failure_line)
            << o.err;
        EXPECT_TRUE(o.err.ends_with("error: InvalidArguments\n")) << o.err;
        // Still the single row from the successful run above. A count of 2 would mean that B3 for
        // document 8 had been stored despite the refusal.
        EXPECT_EQ(assignments().size(), 1U);
    }
}

// A run that produces no assignment (every dry run, an empty envelope) must still refuse another
// workspace's taxonomy, and the live road before the model hears of it.
TEST_F(DocumentQualifyCli, AnotherWorkspacesTaxonomyIsRefusedOnEveryRoad) {
    {
        // The inner block destroys this connection before the tool opens the same file.
        const Database db = Database::open(db_path);
        db.exec("INSERT INTO workspaces(id, workspace_id) VALUES ('other', 'other');"
                "INSERT INTO ontologies(ontology_id, workspace_id, name) VALUES "
                "('other::tax', 'other', 'tax');");
    }
    fake_llm::FakeProvider fake;
    // The first two roads yield no assignment, so a check made only while applying assignments
    // would miss them. The third would reach the model if the check came too late.
    const std::vector<std::pair<const char*, std::vector<std::string>>> roads = {
        {"dry run", {"--dry-run"}},
        {"empty envelope", {"--mock-qualification-json", mock("{\"assignments\":[]}")}},
        {"live", {"--llm-provider", "openai", "--base-url", fake.baseUrl(), "--model", "m"}},
    };
    for (const auto& [name, extra] : roads) {
        SCOPED_TRACE(name);
        std::vector<std::string> args = qualify(extra);
        *std::find(args.begin(), args.end(), "acme-corp::syndic") = "other::tax";
        expectToolFailure(tool(args), "WorkspaceMismatch");
    }
    // Counted after all three roads, so the live one was refused before any request went out.
    EXPECT_EQ(fake.requestCount(), 0U);
    EXPECT_TRUE(assignments().empty());
}

TEST_F(DocumentQualifyCli, LiveRunSendsTheDryRunsPromptsAndAppliesTheReply) {
    // Runs first to obtain the prompts. It stores nothing, so the live run below starts from the
    // same database and must build the same texts.
    const Outcome dry = tool(qualify({"--dry-run"}));
    ASSERT_EQ(dry.status, 0) << dry.err;
    // The completion has spaces before the JSON and a newline after it; such surrounding
    // whitespace must not make the reply invalid.
    fake_llm::FakeProvider fake(
        {fake_llm::reply(200, fake_llm::openAiCompletion(
                                  "  {\"assignments\":[{\"doc_id\":7,\"namespace\":\"domain\","
                                  "\"dimension\":\"building\",\"value\":\"B1\"}]}\n"))});
    const Outcome o =
        tool(qualify({"--llm-provider", "openai", "--base-url", fake.baseUrl(), "--model", "m"}));
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "{\"ok\":true,\"workspace_id\":\"acme-corp\",\"collection_id\":\"c1\","
                     "\"dry_run\":false,\"accepted\":1}\n");
    EXPECT_EQ(assignments(),
              std::vector<std::string>{"'doc'|7|-1|'acme-corp::syndic'|'domain'|'building'|'B1'|"
                                       "1|'llm-document-qualify'"});
    // A fatal check, because the next line reads the first request and there must be one.
    ASSERT_EQ(fake.requestCount(), 1U);
    const std::string body = fake.requests()[0].body;
    EXPECT_NE(body.find("\"response_format\":{\"type\":\"json_object\"}"), std::string::npos);
    // The prompts travel as JSON strings: the dry run's payload holds the very same texts.
    const std::size_t sys = dry.out.find("\"dry_run_system_prompt\":");
    const std::size_t user = dry.out.find(",\"dry_run_user_prompt\":");
    // 24 is the length of "dry_run_system_prompt": with its quotes and colon. The cut keeps the
    // JSON string's own quotes, so the request must contain the complete prompt and not just a
    // part of a longer one.
    const std::string system_json = dry.out.substr(sys + 24, user - sys - 24);
    // 23 is the length of the searched key, including its leading comma. The 3 characters dropped
    // at the end are the two closing braces and the newline, which works only while the user
    // prompt is the last field of the payload.
    const std::string user_json = dry.out.substr(user + 23, dry.out.size() - user - 23 - 3);
    EXPECT_NE(body.find(system_json), std::string::npos);
    EXPECT_NE(body.find(user_json), std::string::npos) << user_json;
    // "CONTEXT_BUDGET_JSON=" has 20 characters and the opening brace takes position 20, so 21
    // means that input_budget_chars is the first field. A missing line gives npos and fails as
    // well.
    EXPECT_EQ(budgetLine(o.err).find("\"input_budget_chars\":"), 21U);
}

TEST_F(DocumentQualifyCli, AnthropicKindSendsSystemAndUsesTheDefaultBudget) {
    fake_llm::FakeProvider fake;
    const Outcome o = tool(
        qualify({"--llm-provider", "anthropic", "--base-url", fake.baseUrl(), "--model", "m"}));
    // The canned reply "ok" is no envelope.
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(o.err.ends_with("error: InvalidLlmQualificationResponse\n")) << o.err;
    // The dry run without provider options prints 960000; with this provider and model another
    // budget applies.
    EXPECT_NE(o.err.find("\"input_budget_chars\":413696"), std::string::npos) << o.err;
    ASSERT_EQ(fake.requestCount(), 1U);
    // Anthropic's interface takes the system prompt in a field of its own. The colon in the search
    // keeps a message with "role":"system" from matching.
    EXPECT_NE(fake.requests()[0].body.find("\"system\":"), std::string::npos);
}

TEST_F(DocumentQualifyCli, BatchesCarryOnlyTheirOwnDocuments) {
    // By its own fields this budget gives 3000 * 4 = 12000 characters with nothing held back,
    // small enough that the two documents of c2 cannot share a request.
    test_support::writeFile(dir.file("budget.json"),
                            R"({"default":{"context_tokens":3000,"output_tokens":0,)"
                            R"("prompt_reserve_tokens":0,"chars_per_token":4},"models":[]})");
    // Leaves the value of --base-url as a placeholder, because each part of the test starts its
    // own provider. The placeholder is the fifth element from the end, so options added after it
    // shift the index that the callers patch.
    const auto args = [&] {
        std::vector<std::string> a =
            qualify({"--llm-provider", "openai", "--base-url", "", "--model", "m",
                     "--context-budget-json", dir.file("budget.json")});
        // Index 6 is the collection id in the list built by qualify().
        a[6] = "c2";
        return a;
    };
    {
        // The replies are served in order, one per batch: the first assigns document 7, the second
        // document 8.
        fake_llm::FakeProvider fake(
            {fake_llm::reply(
                 200,
                 fake_llm::openAiCompletion(
                     R"({"assignments":[{"doc_id":7,"namespace":"domain","dimension":"building","value":"B1"}]})")),
             fake_llm::reply(
                 200,
                 fake_llm::openAiCompletion(
                     R"({"assignments":[{"doc_id":8,"namespace":"domain","dimension":"building","value":"B2"}]})"))});
        auto a = args();
        a[a.size() - 5] = fake.baseUrl();
        const Outcome o = tool(a);
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_NE(o.err.find("CONTEXT_BUDGET_BATCH_JSON={\"batches\":[[7],[8]]}\n"),
                  std::string::npos)
            << o.err;
        ASSERT_EQ(fake.requestCount(), 2U);
        const auto requests = fake.requests();
        // The run of x belongs to document 7 and the run of y to document 8. Each request must
        // hold its own text and lack the other's.
        EXPECT_NE(requests[0].body.find("xxxx"), std::string::npos);
        EXPECT_EQ(requests[0].body.find("yyyy"), std::string::npos);
        EXPECT_NE(requests[1].body.find("yyyy"), std::string::npos);
        EXPECT_EQ(requests[1].body.find("xxxx"), std::string::npos);
        EXPECT_EQ(assignments().size(), 2U);
    }
    // The first part stored two rows, so the final check for an empty table needs a fresh copy.
    // The old file has to go first, because copy_file fails when the target exists.
    fs::remove(db_path);
    fs::copy_file(test_support::acmeFixtureFile(), db_path);
    // The first batch gets a valid reply and the second an unreadable one.
    fake_llm::FakeProvider fake(
        {fake_llm::reply(
             200,
             fake_llm::openAiCompletion(
                 R"({"assignments":[{"doc_id":7,"namespace":"domain","dimension":"building","value":"B1"}]})")),
         fake_llm::reply(200, fake_llm::openAiCompletion("not json"))});
    auto a = args();
    a[a.size() - 5] = fake.baseUrl();
    const Outcome o = tool(a);
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(o.err.ends_with("error: InvalidLlmQualificationResponse\n")) << o.err;
    // The valid assignment B1 from the first batch must not be kept either: a run over several
    // batches is stored as a whole or not at all.
    EXPECT_TRUE(assignments().empty());
}

TEST_F(DocumentQualifyCli, FailureLinesNeverShowTheKey) {
    // expected_line is a fragment to be found in stderr, not necessarily a whole line; error is
    // the name on the last line.
    struct Case {
        const char* name;
        fake_llm::Step step;
        std::string expected_line;
        const char* error;
    };
    // The key can come back in an HTTP error body or in the model's own text, and both are printed
    // for diagnosis, so each has a case with the replacement "[redacted]". The fenced reply holds
    // "{}", which is valid when bare, but the code fence around it makes it invalid JSON.
    const std::vector<Case> cases = {
        {"400", fake_llm::reply(400, "bad request"),
         "LLM_HTTP_FAILURE_JSON={\"ok\":false,\"error\":\"HttpRequestFailed\",\"status\":400,",
         "HttpRequestFailed"},
        {"401 echoing the key", fake_llm::reply(401, "invalid key " + std::string(kKey)),
         "LLM_HTTP_FAILURE_JSON={\"ok\":false,\"error\":\"HttpRequestFailed\",\"status\":401,"
         "\"body\":\"invalid key [redacted]\"}",
         "HttpRequestFailed"},
        {"fenced reply", fake_llm::reply(200, fake_llm::openAiCompletion("```json\n{}\n```")),
         "LLM_QUALIFICATION_FAILURE_JSON={\"reason\":\"invalid_json\",\"model\":\"m\",",
         "InvalidLlmQualificationResponse"},
        {"invalid reply quoting the key",
         fake_llm::reply(200, fake_llm::openAiCompletion("your key is " + std::string(kKey))),
         "\"content\":\"your key is [redacted]\"", "InvalidLlmQualificationResponse"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new provider for each case, so a request is always answered by that case's own step.
        fake_llm::FakeProvider fake({c.step});
        const Outcome o = tool(
            qualify({"--llm-provider", "openai", "--base-url", fake.baseUrl(), "--model", "m"}));
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, "");
        EXPECT_NE(o.err.find(c.expected_line), std::string::npos) << o.err;
        // Searches all of stderr, so the key may not appear in another line than the one checked
        // above either.
        EXPECT_EQ(o.err.find(kKey), std::string::npos) << o.err;
        EXPECT_TRUE(o.err.ends_with("error: " + std::string(c.error) + "\n")) << o.err;
        EXPECT_TRUE(assignments().empty());
    }
}

// The one test that really waits: the HTTP client absorbs three 503s within one attempt, the
// wrapper then pauses 20 seconds and the second attempt succeeds.
TEST_F(DocumentQualifyCli, TransientFailuresAreRetriedAfterAPause) {
    // The final reply "{}" is an envelope without assignments, which is enough for the run to
    // succeed.
    fake_llm::FakeProvider fake({fake_llm::reply(503, "busy"), fake_llm::reply(503, "busy"),
                                 fake_llm::reply(503, "busy"),
                                 fake_llm::reply(200, fake_llm::openAiCompletion("{}"))});
    // The test build's pause is 50 ms instead of 20 s; the progress line still names 20 s.
    const Outcome o =
        tool(qualify({"--llm-provider", "openai", "--base-url", fake.baseUrl(), "--model", "m"}),
             {"QUELLFIN_TEST_RETRY_PAUSE_MS=50"});
    ASSERT_EQ(o.status, 0) << o.err;
    // Three requests in the first attempt and one in the second.
    EXPECT_EQ(fake.requestCount(), 4U);
    std::vector<std::string> progress;
    std::istringstream in(o.err);
    // Collects just the progress lines, as stderr carries other diagnostics too.
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("BUSINESS_EXTRACT_PROGRESS")) {
            progress.push_back(line);
        }
    }
    // Exactly one line for three 503 answers: the client's inner retries stay silent, and only the
    // pause between attempts is reported. The attempt number is that of the one that failed, 1 of
    // 4.
    EXPECT_EQ(progress, std::vector<std::string>{
                            "BUSINESS_EXTRACT_PROGRESS step=llm_http_retry batch=1/0 doc_id=0 "
                            "source_ref= chars=0 delay_s=20 attempt=1/4 status=503"});
}

} // namespace
} // namespace document_qualify_cli_test
