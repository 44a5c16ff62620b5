// End-to-end tests of "document-profile", "document-profile-enqueue" and
// "document-profile-worker": the real tool in a temporary working directory, with the fake model
// provider on loopback. The environment is scrubbed of every LLM and proxy variable; the
// profiling key reaches the tool only through the environment given here or a ".env" file.
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "store/collections_sqlite.hpp"
#include "store/facet_sqlite.hpp"
#include "support/fake_llm_provider.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace profile_cli_test {
namespace {

namespace fs = std::filesystem;
using facet_sqlite::Database;
using fake_llm::chatCompletion;
using test_support::expectToolFailure;
using test_support::expectToolSuccess;
using test_support::lines;
using test_support::Outcome;
using test_support::TempDir;

// Reaches the tool through the environment or ".env" and is then looked for in request headers and
// in the tool's output. It is long and distinctive so that a plain substring search cannot match
// by chance.
constexpr std::string_view kKey = "sk-profile-env-key-0123456789";
// Given only through --api-key. It differs from kKey so that a match shows which of the two routes
// the key took.
constexpr std::string_view kDummyKey = "sk-dummy-command-line-key-987654";

// Serves as the model's reply, as a mock file and as the expected output. The tool's output is
// compared with it byte for byte, so the member order, the spacing and the form of the numbers
// must stay as the tool prints them.
constexpr std::string_view kTechnicalProfile =
    R"({"document_kind":"technical","recommended_splitter":"technical_structure",)"
    R"("structure_markers":["heading"],"target_tokens":300,"confidence":0.75})";
// Together with kTwoArticles this makes the splitter produce two chunks, one per article. It sets
// no token budget and no language; the contextual test relies on the latter when it expects
// language="unknown".
constexpr std::string_view kAmendmentProfile =
    R"({"document_kind":"legal_amendment","recommended_splitter":"legal_amendment",)"
    R"("structure_markers":["article"],"confidence":0.9})";
// The tests count on exactly two chunks from this text: chunk_count 2, two context requests, two
// embedding inputs and the synthetic ids 768 and 769 for document 3. Changing the number of
// articles changes all of these.
constexpr std::string_view kTwoArticles =
    "Article 1 replaces a word.\n\nArticle 2 repeals a rule.\n";

// A 401 whose body is the authorization header the request carried.
fake_llm::Step echoKey() {
    fake_llm::Step step = fake_llm::reply(401, "");
    step.echo_header = "authorization";
    return step;
}

// Every message content of a chat body is a JSON string (not a byte array).
bool contentsAreStrings(const std::string& body) {
    // The body must have a "messages" array whose entries each have "content": the results of
    // find() are dereferenced without a check. A text that is not valid UTF-8 is what would make
    // the tool send something other than a string here.
    const json_reader::Value v = json_reader::parse(body);
    for (const auto& m : v.find("messages")->items) {
        if (m.find("content")->kind != json_reader::Kind::string) {
            return false;
        }
    }
    return true;
}

// GoogleTest builds a new fixture for each test, so each one starts with its own directory, an
// empty request log and the default replies. Within a test, the database and the request count
// carry over from one tool run to the next.
class ProfileCli : public ::testing::Test {
  protected:
    ProfileCli() {
        // The handler reads profile_reply and short_by_one when a request arrives, not when it is
        // installed, so a test can change them between two runs of the tool. Steps given to
        // setScript are used up first; after them this handler answers again.
        fake.setHandler([this](const fake_llm::Request& r) {
            if (r.path.ends_with("/chat/completions")) {
                // Turns a badly encoded message into a failed run: the tool gets a 400 and exits
                // with an error. ContextCutsKeepCharactersWhole depends on this check, as it does
                // not look at the request bodies itself.
                if (!contentsAreStrings(r.body)) {
                    return fake_llm::reply(400, R"({"error":"content must be a string"})");
                }
                // A profiling request asks for JSON mode and a chunk context request does not, so
                // this one field decides which of the two answers is sent back.
                const bool json_mode = r.body.find("response_format") != std::string::npos;
                return fake_llm::reply(200,
                                       chatCompletion(json_mode ? profile_reply : "The context."));
            }
            if (r.path.ends_with("/embeddings")) {
                // One vector per input, less one when short_by_one is set: two inputs then get one
                // vector back, which the tool must notice. The count is unsigned, so with
                // short_by_one the request must carry at least one input.
                const std::size_t inputs =
                    json_reader::parse(r.body).find("input")->items.size() - (short_by_one ? 1 : 0);
                std::string data = R"({"data":[)";
                for (std::size_t i = 0; i < inputs; ++i) {
                    data += (i > 0 ? "," : "") + std::string(R"({"embedding":[1,2,3]})");
                }
                return fake_llm::reply(200, data + "]}");
            }
            // The Anthropic route "/messages" ends here too, so a test that uses it has to script
            // the reply first.
            return fake_llm::reply(404, "{}");
        });
    }

    // Runs the tool to its end and returns its status and output. The variables named here are
    // dropped from the inherited environment and `env` is added. The working directory is the
    // temporary one, so "q.db", ".env" and relative content paths all resolve inside it. `args` is
    // taken by value because the program's path is put in front.
    Outcome tool(std::vector<std::string> args, std::vector<std::string> env = {}) {
        args.insert(args.begin(), QUELLFIN_DOCUMENT_BIN);
        return test_support::run(
            {args,
             test_support::inheritedEnvironment({"LC_", "OPENAI", "OPENROUTER", "ANTHROPIC",
                                                 "LOOMCORE_SQLITE_FOREIGN_KEYS", "http_proxy",
                                                 "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                                                 "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"},
                                                env),
             dir.path().string(),
             {},
             {}});
    }

    // Names are relative to the test's directory and may contain folders that do not exist yet, as
    // in "d/sub/c.md".
    void write(const std::string& name, std::string_view bytes) {
        test_support::writeFile(dir.file(name), bytes);
    }

    // The "/v1" belongs to the base URL and the tool appends the route, which gives
    // "/v1/chat/completions" or "/v1/messages" in the request log.
    std::string url() const { return fake.baseUrl() + "/v1"; }

    // Fixes the database to "q.db", the file that queueRows and searchTable's default also use. A
    // test that needs another database builds its arguments itself.
    std::vector<std::string> worker(std::vector<std::string> extra) {
        std::vector<std::string> args = {"document-profile-worker", "--db", "q.db"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    // Facet table `table_id` of `workspace` (created when missing) in `db`: where the worker may
    // index that workspace's contextual chunks.
    void searchTable(std::uint64_t table_id, const std::string& workspace,
                     const std::string& db = "q.db") {
        // Works in the test process, before the tool may have made the database, so it installs
        // the schema first. The workspace is ensured before the rows that refer to it, and
        // ensuring it twice does no harm: one test gives two tables to the same workspace.
        const Database handle = Database::open(dir.file(db));
        handle.applyStandaloneSchema();
        collections_sqlite::ensureWorkspace(handle, {workspace});
        const std::string name = "chunks" + std::to_string(table_id);
        facet_sqlite::Statement semantics(handle, "INSERT INTO table_semantics(table_id, "
                                                  "workspace_id, table_name) VALUES (?1, ?2, ?3)");
        semantics.bindUint64(1, table_id).bindText(2, workspace).bindText(3, name);
        semantics.stepDone();
        // These 16 chunk bits are the facet table's own and do not shape the ids the worker
        // writes. The tests expect document 3 at 768, which is 3 shifted left by 8.
        facet_sqlite::Statement facet(handle,
                                      "INSERT INTO facet_tables(table_id, schema_name, "
                                      "table_name, chunk_bits) VALUES (?1, 'public', ?2, 16)");
        facet.bindUint64(1, table_id).bindText(2, name);
        facet.stepDone();
    }

    // Each row reads "msg_id|read_ct|archived". For example "2|3|1" is message 2, delivered three
    // times and archived, and "2|1|0" was delivered once and is still in the queue.
    std::vector<std::string> queueRows() {
        return lines(Database::open(dir.file("q.db")),
                     "SELECT msg_id, read_ct, archived FROM queue_messages ORDER BY msg_id");
    }

    // Returns copies of the logged requests whose path ends in `suffix`, in the order of the log,
    // so a test can look at chat and embedding calls separately even though one run mixes them.
    std::vector<fake_llm::Request> requests(std::string_view suffix) const {
        std::vector<fake_llm::Request> out;
        for (auto& r : fake.requests()) {
            if (r.path.ends_with(suffix)) {
                out.push_back(r);
            }
        }
        return out;
    }

    TempDir dir;
    fake_llm::FakeProvider fake;
    // The text the fake model gives as its answer to a JSON-mode request. A test overwrites it to
    // have the tool judge another profile.
    std::string profile_reply = std::string(kTechnicalProfile);
    // Makes the embeddings route return one vector fewer than it was asked for.
    bool short_by_one = false;
};

// ---------------------------------------------------------------------------------------------
// document-profile-enqueue

TEST_F(ProfileCli, EnqueueWritesOneJobPerSelectedFile) {
    // "a.txt" sorts first but is dropped by the extension filter before ids are given out. The
    // numbering from 100 therefore has no gap: b.md gets 100 and c.md gets 101.
    write("d/b.md", "b");
    write("d/a.txt", "a");
    write("d/c.md", "c");
    expectToolSuccess(
        tool({"document-profile-enqueue", "--db", "q.db", "--content-dir", "d", "--include-ext",
              "md", "--workspace-id", "W", "--collection-id", "c", "--doc-id-start", "100"}),
        "{\"queue\":\"document_profile\",\"enqueued\":2}\n");
    // This connection stays open while later tool runs write to the same file from another
    // process. Each query reads anew, so it sees what those runs have committed.
    const Database db = Database::open(dir.file("q.db"));
    // Pins the whole message, since the worker reads it back field by field. The workspace typed
    // as "W" is stored in its canonical form "w", and the sample size and the language take their
    // defaults.
    EXPECT_EQ(
        lines(db, "SELECT queue_name, message FROM queue_messages ORDER BY msg_id"),
        (std::vector<std::string>{
            R"('document_profile'|'{"content_path":"d/b.md","source_ref":"d/b.md","sample_chars":12000,"workspace_id":"w","collection_id":"c","doc_id":100,"language":"english"}')",
            R"('document_profile'|'{"content_path":"d/c.md","source_ref":"d/c.md","sample_chars":12000,"workspace_id":"w","collection_id":"c","doc_id":101,"language":"english"}')"}));

    // The sidecar names the source and the language; the document file itself is never opened.
    write("d/c.md.metadata.json", R"({"source_path":"orig/c.html","language":"fr","x":1})");
    // The sidecar wins over the command line: --language says "nl" but the job carries "fr". Its
    // unknown member "x" is ignored.
    expectToolSuccess(tool({"document-profile-enqueue", "--db", "q.db", "--queue", "other",
                            "--content-file", "d/c.md", "--language", "nl"}),
                      "{\"queue\":\"other\",\"enqueued\":1}\n");
    // There is no "gone.md", and the job is accepted all the same; a missing file only shows when
    // the worker takes the job. Without a sidecar, --source-ref and the default language apply.
    expectToolSuccess(tool({"document-profile-enqueue", "--db", "q.db", "--queue", "other",
                            "--content-file", "gone.md", "--source-ref", "s"}),
                      "{\"queue\":\"other\",\"enqueued\":1}\n");
    EXPECT_EQ(
        lines(db, "SELECT message FROM queue_messages WHERE queue_name = 'other' ORDER BY msg_id"),
        (std::vector<std::string>{
            R"('{"content_path":"d/c.md","source_ref":"orig/c.html","sample_chars":12000,"workspace_id":null,"collection_id":null,"doc_id":null,"language":"fr"}')",
            R"('{"content_path":"gone.md","source_ref":"s","sample_chars":12000,"workspace_id":null,"collection_id":null,"doc_id":null,"language":"english"}')"}));
}

TEST_F(ProfileCli, EnqueueFailures) {
    write("d/a.md", "a");
    // Each case breaks a rule about the options, such as a single --doc-id for a whole directory,
    // a target without its collection, or two content sources at once. The last case also lacks
    // --db yet expects InvalidWorkspaceId, so the workspace id has to be checked before the
    // missing database is reported.
    const struct {
        std::vector<std::string> args;
        std::string_view error;
    } cases[] = {
        {{}, "InvalidArguments"},
        {{"--db", "x.db", "--content-dir", "d", "--doc-id", "1", "--workspace-id", "w",
          "--collection-id", "c"},
         "InvalidArguments"},
        {{"--db", "x.db", "--content-file", "d/a.md", "--doc-id", "1", "--workspace-id", "w"},
         "InvalidArguments"},
        {{"--db", "x.db", "--content-file", "d/a.md", "--workspace-id", "w", "--collection-id", "c",
          "--doc-id", "1", "--doc-id-start", "2"},
         "InvalidArguments"},
        {{"--db", "x.db", "--content-file", "d/a.md", "--content-dir", "d"}, "InvalidArguments"},
        {{"--db", "x.db"}, "InvalidArguments"},
        {{"--content-file", "d/a.md"}, "InvalidArguments"},
        {{"--db", "x.db", "--content-file", "d/a.md", "--sample-chars", "+5"}, "InvalidArguments"},
        {{"--db", "x.db", "--content-file", "d/a.md", "--bogus", "1"}, "InvalidArguments"},
        {{"--db", "x.db", "--content-file"}, "InvalidArguments"},
        {{"--workspace-id", "---", "--content-file", "d/a.md"}, "InvalidWorkspaceId"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"document-profile-enqueue"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        expectToolFailure(tool(args), c.error);
    }
    // Many of the cases name x.db, so its absence shows that the options are checked before the
    // database is opened, which would create it.
    EXPECT_FALSE(fs::exists(dir.file("x.db")));

    // A broken sidecar ends the run; the job sent before it stays.
    write("e/a.md", "a");
    write("e/b.md", "b");
    // Files are handled in name order and each job is sent on its own: e/a.md is already in the
    // queue when this sidecar fails to parse, and it is not rolled back.
    write("e/b.md.metadata.json", "{not json");
    const Outcome o = tool({"document-profile-enqueue", "--db", "q.db", "--content-dir", "e"});
    EXPECT_EQ(o.status, 1);
    // The summary line is printed only by a run that completes, so a caller cannot take a partial
    // run for a full one.
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(lines(Database::open(dir.file("q.db")),
                    "SELECT json_extract(message, '$.content_path') FROM queue_messages"),
              std::vector<std::string>{"'e/a.md'"});
}

// ---------------------------------------------------------------------------------------------
// document-profile

TEST_F(ProfileCli, DryRunShowsTheRequestAndTheSample) {
    // A dry run needs neither a provider nor a key, and the mock file named here does not exist:
    // opening it would end the run with an error.
    const Outcome o = tool({"document-profile", "--content", "hello", "--dry-run",
                            "--mock-profile-json", "never-read.json"});
    ASSERT_EQ(o.status, 0) << o.err;
    const json_reader::Value v = json_reader::parse(o.out);
    const std::string& system = v.find("messages")->items[0].find("content")->text;
    // The system prompt is taken from the output and put into the expected text below, so that
    // comparison cannot catch a change in it. The length here and the first line checked further
    // down are what pin it; an edit to the prompt has to update this number.
    EXPECT_EQ(system.size(), 1561U);
    // Built with the JSON writer so that escaping matches the tool's. The comparison is on the
    // full text, which makes the order of the keys and the empty "parts" arrays part of the
    // contract.
    std::string expected;
    {
        json_writer::Writer w(expected);
        w.beginObject();
        w.key("source_ref");
        w.string("unknown");
        w.key("messages");
        w.beginArray();
        for (const auto& [role, content] :
             {std::pair<std::string, std::string>{"system", system},
              {"user", "Analyze this document sample and choose the best splitter.\n\nSource "
                       "reference: unknown\n\nDocument sample:\nhello"}}) {
            w.beginObject();
            w.key("role");
            w.string(role);
            w.key("content");
            w.string(content);
            w.key("parts");
            w.beginArray();
            w.endArray();
            w.endObject();
        }
        w.endArray();
        w.key("sample_chars");
        w.integer(12000);
        w.endObject();
    }
    EXPECT_EQ(o.out, expected + "\n");
    EXPECT_TRUE(system.starts_with("You classify documents before ingestion.\n"));

    std::string hundred;
    for (int i = 0; i < 100; ++i) {
        // Alternates runs of ten: the digits 0 to 9, then the letters a to j, because '0' + 49 is
        // 'a'. Neighbouring runs differ, so a sample taken ten bytes off shows up. Bytes 45 to 54,
        // for instance, read "56789abcde".
        hundred += static_cast<char>('0' + i % 10 + (i / 10 % 2) * 49);
    }
    // With 30 of 100 bytes, each of the three parts gets 10: they start at 0, at (100 - 10) / 2 =
    // 45 and at 90. Zero means no limit, and a limit equal to the length leaves the text whole.
    // The tiny limits give a plain prefix that does not split a character: one byte of a text
    // starting with the two-byte "é" leaves nothing.
    const struct {
        std::string text;
        std::string_view sample_chars;
        std::string sample;
    } cases[] = {
        {hundred, "30",
         "[BEGINNING]\n" + hundred.substr(0, 10) + "\n\n[MIDDLE]\n" + hundred.substr(45, 10) +
             "\n\n[END]\n" + hundred.substr(90)},
        {hundred, "0", hundred},
        {hundred, "100", hundred},
        {"\xc3\xa9t\xc3\xa9", "1", ""},
        {"ab\xc3\xa9", "2", "ab"},
        {"", "5", ""},
    };
    for (const auto& c : cases) {
        const Outcome d =
            tool({"document-profile", "--content", c.text, "--dry-run", "--sample-chars",
                  std::string(c.sample_chars), "--source-ref", "r"});
        ASSERT_EQ(d.status, 0) << d.err;
        const json_reader::Value dv = json_reader::parse(d.out);
        EXPECT_EQ(dv.find("messages")->items[1].find("content")->text,
                  "Analyze this document sample and choose the best splitter.\n\nSource "
                  "reference: r\n\nDocument sample:\n" +
                      c.sample)
            << c.sample_chars;
        EXPECT_EQ(dv.find("source_ref")->text, "r");
    }
}

TEST_F(ProfileCli, OptionErrors) {
    write("a.md", "a");
    // Several cases sit on a boundary: 4294967296 is 2^32, one more than 32 unsigned bits hold,
    // and 64 chunk bits is one above the 63 accepted below. The two contextual cases each give
    // only one of the search table and the embedding model.
    const std::vector<std::vector<std::string>> cases = {
        {"document-profile"},
        {"document-profile", "--dry-run"},
        {"document-profile", "--content", "x", "--content-file", "a.md", "--dry-run"},
        {"document-profile", "--content", "x", "--temperature", "nan", "--dry-run"},
        {"document-profile", "--content", "x", "--sample-chars", "-1", "--dry-run"},
        {"document-profile", "--content", "x", "--max-tokens", "4294967296", "--dry-run"},
        {"document-profile", "--content", "x", "--unknown"},
        {"document-profile-worker"},
        {"document-profile-worker", "--db", "w.db", "--temperature", "nan"},
        {"document-profile-worker", "--db", "w.db", "--vt", "1.5"},
        {"document-profile-worker", "--db", "w.db", "--contextual-chunk-bits", "64"},
        {"document-profile-worker", "--db", "w.db", "--contextual-retrieval",
         "--contextual-search-table-id", "5"},
        {"document-profile-worker", "--db", "w.db", "--contextual-retrieval", "--embedding-model",
         "e"},
        {"document-profile-worker", "--vt", "0"},
    };
    for (const auto& args : cases) {
        expectToolFailure(tool(args), "InvalidArguments");
    }
    // Must come before the next run, which does create w.db. It shows that a refused worker
    // command leaves no database behind.
    EXPECT_FALSE(fs::exists(dir.file("w.db")));
    // The largest accepted number of chunk bits. With --limit 0 the worker takes no message and
    // prints an empty array, so the option is accepted without any job depending on it.
    expectToolSuccess(tool({"document-profile-worker", "--db", "w.db", "--contextual-chunk-bits",
                            "63", "--limit", "0"}),
                      "[]\n");
    expectToolFailure(tool({"document-profile", "--content-file", "missing.md", "--dry-run"}),
                      "FileNotFound");
}

TEST_F(ProfileCli, LiveProfilingSendsOneJsonModeRequest) {
    const Outcome o = tool({"document-profile", "--llm-provider", "openai", "--base-url", url(),
                            "--model", "m", "--content", "hello"},
                           {"OPENAI_API_KEY=" + std::string(kKey)});
    expectToolSuccess(o, std::string(kTechnicalProfile) + "\n");
    // A copy of the log taken after the run, holding one entry: a good first answer leads to no
    // second request.
    const auto sent = fake.requests();
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].path, "/v1/chat/completions");
    EXPECT_EQ(sent[0].header("authorization"), "Bearer " + std::string(kKey));
    const json_reader::Value body = json_reader::parse(sent[0].body);
    EXPECT_EQ(body.find("model")->text, "m");
    // The numbers are compared by their JSON text, so a temperature written as 0.0 would fail here
    // although it has the same value.
    EXPECT_EQ(body.find("temperature")->text, "0");
    EXPECT_EQ(body.find("max_tokens")->text, "1200");
    EXPECT_NE(sent[0].body.find(R"("response_format":{"type":"json_object"})"), std::string::npos);

    // ".env" supplies what the environment does not.
    write(".env", "LC_DOCUMENTS_LLM_BASE_URL=\"" + url() +
                      "\"\nOPENAI_API_KEY=" + std::string(kKey) + "\n");
    // No environment, provider, model or base URL is given here. The address comes from ".env" in
    // the working directory, with its double quotes removed, and the header checked below shows
    // that the key came from there too.
    expectToolSuccess(tool({"document-profile", "--content", "hello"}),
                      std::string(kTechnicalProfile) + "\n");
    ASSERT_EQ(fake.requestCount(), 2U);
    EXPECT_EQ(fake.requests()[1].header("authorization"), "Bearer " + std::string(kKey));

    // Anthropic goes to its messages route.
    fake.setScript({fake_llm::reply(
        200, R"({"content":[{"type":"text","text":)" +
                 std::string(R"("{\"document_kind\":\"unknown\",\"recommended_splitter\":)"
                             R"(\"fallback_recursive\"}")") +
                 "}]}")});
    // The profile arrives as a string inside a text block, with its quotes escaped, and has to be
    // unwrapped before it is parsed. Fields the model left out, such as confidence, are left out
    // of the output as well rather than filled in.
    expectToolSuccess(tool({"document-profile", "--llm-provider", "anthropic", "--base-url", url(),
                            "--content", "hello"}),
                      R"({"document_kind":"unknown","recommended_splitter":"fallback_recursive"})"
                      "\n");
    EXPECT_EQ(fake.requests()[2].path, "/v1/messages");
}

TEST_F(ProfileCli, LiveProfilingFailures) {
    const std::vector<std::string> env = {"OPENAI_API_KEY=" + std::string(kKey)};
    const std::vector<std::string> args = {"document-profile", "--base-url", url(), "--content",
                                           "hello"};
    fake.setScript({fake_llm::reply(400, R"({"error":"bad"})")});
    Outcome o = tool(args, env);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find("LLM_HTTP_FAILURE_JSON={\"ok\":false,\"error\":\"HttpRequestFailed\","
                         "\"status\":400"),
              std::string::npos)
        << o.err;
    EXPECT_TRUE(o.err.ends_with("error: HttpRequestFailed\n")) << o.err;
    // One request only: a 400 is final and is not tried again.
    EXPECT_EQ(fake.requestCount(), 1U);

    // A 503 is tried three times in all, which brings the count from 1 to 4. Exactly three replies
    // are scripted, so a fourth attempt would reach the handler, get a good profile and make the
    // run succeed.
    fake.setScript(
        {fake_llm::reply(503, "{}"), fake_llm::reply(503, "{}"), fake_llm::reply(503, "{}")});
    o = tool(args, env);
    EXPECT_TRUE(o.err.ends_with("error: HttpRequestFailed\n")) << o.err;
    // The retries stay silent: the error output must not contain a line for each attempt.
    EXPECT_EQ(o.err.find("llm_http_retry"), std::string::npos) << o.err;
    EXPECT_EQ(fake.requestCount(), 4U);

    // The script is used up, so the handler answers with this text. It is valid JSON with known
    // names, and only the confidence of 1.5 is out of range, which shows that a live reply is
    // validated and not just parsed.
    profile_reply = R"({"document_kind":"unknown","recommended_splitter":"fallback_recursive",)"
                    R"("confidence":1.5})";
    expectToolFailure(tool(args, env), "InvalidConfidence");

    // A 401 that echoes the key: the key shows nowhere.
    fake.setScript({echoKey()});
    o = tool(args, env);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out.find(kKey), std::string::npos);
    EXPECT_EQ(o.err.find(kKey), std::string::npos) << o.err;
    // Without this check the two above would also pass if the tool dropped the response body
    // altogether. The marker shows that the body was reported with the key replaced.
    EXPECT_NE(o.err.find("[redacted]"), std::string::npos) << o.err;
}

TEST_F(ProfileCli, DirectoryModeListsFilesInByteOrder) {
    // Byte order puts capitals first: 'A' is 0x41 and 'b' is 0x62. A listing sorted without regard
    // to case would give the same order here, but the subdirectory's file must still follow the
    // files b.md and A.md.
    write("d/b.md", "b");
    write("d/A.md", "a");
    write("d/sub/c.md", "c");
    // The link points to a regular Markdown file and has the right extension, yet it must not be
    // listed. If it were followed, the same text would be profiled twice.
    fs::create_symlink(dir.file("d/b.md"), dir.file("d/link.md"));
    write("mock.json", kTechnicalProfile);
    // In directory mode --source-ref is a prefix set directly before each path: "base/" and
    // "d/A.md" give "base/d/A.md". No separator is added.
    expectToolSuccess(tool({"document-profile", "--content-dir", "d", "--mock-profile-json",
                            "mock.json", "--source-ref", "base/"}),
                      "[{\"source_ref\":\"base/d/A.md\",\"ok\":true,\"profile\":" +
                          std::string(kTechnicalProfile) +
                          "},{\"source_ref\":\"base/d/b.md\",\"ok\":true,\"profile\":" +
                          std::string(kTechnicalProfile) +
                          "},{\"source_ref\":\"base/d/sub/c.md\",\"ok\":true,\"profile\":" +
                          std::string(kTechnicalProfile) + "}]\n");

    // A limit of 100 characters is refused as a chunk budget. In directory mode such a fault is
    // recorded with its file and the run still exits with success, whereas a single document ends
    // with an error.
    write("small.json", R"({"document_kind":"unknown","recommended_splitter":"fallback_recursive",)"
                        R"("max_chars":100})");
    expectToolSuccess(
        tool({"document-profile", "--content-dir", "d/sub", "--mock-profile-json", "small.json"}),
        "[{\"source_ref\":\"d/sub/c.md\",\"ok\":false,\"error\":\"InvalidChunkBudget\"}]\n");

    const Outcome dry = tool({"document-profile", "--content-dir", "d", "--dry-run"});
    ASSERT_EQ(dry.status, 0) << dry.err;
    const json_reader::Value items = json_reader::parse(dry.out);
    // Three and not four: the symbolic link is left out of a dry run too.
    ASSERT_EQ(items.items.size(), 3U);
    EXPECT_EQ(items.items[2].find("source_ref")->text, "d/sub/c.md");
    // A directory without files is a valid, empty answer, while a directory that does not exist is
    // an error.
    fs::create_directory(dir.file("empty"));
    expectToolSuccess(tool({"document-profile", "--content-dir", "empty", "--dry-run"}), "[]\n");
    expectToolFailure(tool({"document-profile", "--content-dir", "none", "--dry-run"}),
                      "FileNotFound");
}

// ---------------------------------------------------------------------------------------------
// document-profile-worker

TEST_F(ProfileCli, WorkerProfilesAndArchives) {
    write("d/a.md", "# Title\n\nSome text.\n");
    write("mock.json", kTechnicalProfile);
    // The job names no workspace, collection or document id, so the worker only profiles it: the
    // record says persisted false with zero chunks.
    ASSERT_EQ(tool({"document-profile-enqueue", "--db", "q.db", "--content-file", "d/a.md"}).status,
              0);
    expectToolSuccess(tool(worker({"--mock-profile-json", "mock.json"})),
                      "[{\"msg_id\":1,\"source_ref\":\"d/a.md\",\"ok\":true,\"persisted\":false,"
                      "\"chunk_count\":0,\"profile\":" +
                          std::string(kTechnicalProfile) + "}]\n");
    // The first run archived the message, so this one finds nothing. The delivery count below
    // stays at 1 because an archived message is not leased again.
    expectToolSuccess(tool(worker({"--mock-profile-json", "mock.json"})), "[]\n");
    EXPECT_EQ(queueRows(), std::vector<std::string>{"1|1|1"});

    // A missing file comes back at once under "--vt 0", and is archived when asked.
    ASSERT_EQ(
        tool({"document-profile-enqueue", "--db", "q.db", "--content-file", "gone.md"}).status, 0);
    // This message has no source_ref, which the worker requires. The record therefore gives
    // MissingField and has no source_ref to show, but it still carries the message id.
    ASSERT_EQ(tool({"queue-send", "--db", "q.db", "--queue", "document_profile", "--message",
                    R"({"content_path":"d/a.md"})"})
                  .status,
              0);
    const std::string missing =
        "[{\"msg_id\":2,\"source_ref\":\"gone.md\",\"ok\":false,\"error\":\"FileNotFound\"},"
        "{\"msg_id\":3,\"ok\":false,\"error\":\"MissingField\"}]\n";
    // Under --vt 0 a lease ends at once, so each run gets both messages again. These two runs and
    // the archiving one below make three deliveries, hence the read count of 3, which is still
    // below the fifth delivery at which a job that ends the run is archived.
    for (int run = 0; run < 2; ++run) {
        expectToolSuccess(
            tool(worker({"--mock-profile-json", "mock.json", "--vt", "0", "--limit", "5"})),
            missing);
    }
    expectToolSuccess(tool(worker({"--mock-profile-json", "mock.json", "--vt", "0", "--limit", "5",
                                   "--archive-failures"})),
                      missing);
    expectToolSuccess(tool(worker({"--mock-profile-json", "mock.json", "--vt", "0"})), "[]\n");
    EXPECT_EQ(queueRows(), (std::vector<std::string>{"1|1|1", "2|3|1", "3|3|1"}));
}

// A job's file is read when the job is handled, long after it was named: by then it may be a pipe
// or a device, and opening a pipe that nobody writes waits for ever, holding up every job behind
// it. Such a file is a failure of its job alone.
TEST_F(ProfileCli, WorkerRefusesAJobWhoseFileIsNoRegularFile) {
    write("mock.json", kTechnicalProfile);
    write("b.md", "text");
    const std::string pipe = dir.file("pipe.md");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // The regular file comes last on purpose: its success shows that neither the pipe nor the
    // endless device stopped the queue.
    for (const char* file : {"pipe.md", "/dev/zero", "b.md"}) {
        ASSERT_EQ(tool({"document-profile-enqueue", "--db", "q.db", "--content-file", file}).status,
                  0);
    }
    std::vector<std::string> args = worker({"--mock-profile-json", "mock.json", "--limit", "5"});
    args.insert(args.begin(), QUELLFIN_DOCUMENT_BIN);
    // Started directly rather than through tool(), because the loop below has to act while the
    // worker is still running. Its output goes to files, which are read once it has ended.
    test_support::Process run({args, test_support::inheritedEnvironment({"OPENAI"}),
                               dir.path().string(), dir.file("out.json"), dir.file("err.txt")});
    // A worker stuck opening the pipe is let go by a writer that comes and goes at once: it then
    // reads an empty text, and the record below tells the fault.
    while (run.running()) {
        // Opening a pipe for writing with O_NONBLOCK fails at once when nobody has it open for
        // reading, so this loop cannot hang itself. It succeeds only while a reader is waiting,
        // and that open releases the reader.
        const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) {
            ::close(writer);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(run.wait(), 0) << test_support::readFile(dir.file("err.txt"));
    EXPECT_EQ(test_support::readFile(dir.file("out.json")),
              "[{\"msg_id\":1,\"source_ref\":\"pipe.md\",\"ok\":false,\"error\":\"BadRequest\"},"
              "{\"msg_id\":2,\"source_ref\":\"/dev/zero\",\"ok\":false,\"error\":"
              "\"BadRequest\"},{\"msg_id\":3,\"source_ref\":\"b.md\",\"ok\":true,"
              "\"persisted\":false,\"chunk_count\":0,\"profile\":" +
                  std::string(kTechnicalProfile) + "}]\n");
}

// A job sent by hand (or by another producer) is checked like the enqueue command's options: its
// workspace, named as typed, is canonicalised (the document goes where every reader looks for
// it), and a workspace id without a canonical form or a document id the store cannot hold is a
// failure of that job alone, recorded while the jobs behind it are handled.
TEST_F(ProfileCli, WorkerChecksAJobsTargetLikeTheEnqueueCommand) {
    write("d/a.md", "# Title\n\nSome text.\n");
    write("mock.json", kTechnicalProfile);
    expectToolSuccess(tool(worker({"--limit", "0"})), "[]\n");
    // The document id is kept as text because it is pasted into the message as a JSON number, and
    // one of the cases does not fit a signed 64-bit integer.
    struct Job {
        std::string_view workspace;
        std::string_view doc_id;
        std::string_view error; // empty: stored
    };
    // The first and last jobs mean the same document: "Mon Équipe" becomes "mon-equipe". The third
    // id is 2^63, one more than the largest integer SQLite can store. The good job at the end
    // shows that the refusals before it did not end the run.
    const Job jobs[] = {
        {"Mon Équipe", "7", ""},
        {"!!!", "7", "InvalidWorkspaceId"},
        {"mon-equipe", "9223372036854775808", "ValueOutOfRange"},
        {"mon-equipe", "7", ""},
    };
    for (const Job& job : jobs) {
        ASSERT_EQ(tool({"queue-send", "--db", "q.db", "--queue", "document_profile", "--message",
                        R"({"content_path":"d/a.md","source_ref":"s","workspace_id":")" +
                            std::string(job.workspace) + R"(","collection_id":"c","doc_id":)" +
                            std::string(job.doc_id) + "}"})
                      .status,
                  0);
    }
    const Outcome run = tool(worker({"--mock-profile-json", "mock.json", "--limit", "5"}));
    ASSERT_EQ(run.status, 0) << run.err;
    const json_reader::Value records = json_reader::parse(run.out);
    // Asserted before the loop, which reads one record per job by position and relies on the
    // records coming in the order of the messages.
    ASSERT_EQ(records.items.size(), std::size(jobs)) << run.out;
    for (std::size_t i = 0; i < std::size(jobs); ++i) {
        const json_reader::Value& record = records.items[i];
        EXPECT_EQ(record.find("ok")->boolean, jobs[i].error.empty()) << run.out;
        if (!jobs[i].error.empty()) {
            EXPECT_EQ(record.find("error")->text, jobs[i].error) << run.out;
        }
    }
    const Database db = Database::open(dir.file("q.db"));
    // "default" is left out because it does not come from these jobs. Any other row would mean
    // that a workspace was created under its typed name or for a refused job.
    EXPECT_EQ(lines(db, "SELECT workspace_id FROM workspaces WHERE workspace_id <> 'default'"),
              std::vector<std::string>{"'mon-equipe'"});
    EXPECT_EQ(lines(db, "SELECT DISTINCT workspace_id, collection_id, doc_id FROM chunks_raw"),
              std::vector<std::string>{"'mon-equipe'|'c'|7"});
    // The refused jobs were not archived: they come back after their lease, like any job failure.
    EXPECT_EQ(queueRows(), (std::vector<std::string>{"1|1|1", "2|1|0", "3|1|0", "4|1|1"}));
}

// A job that ends the run comes back first on every run; from its fifth delivery it is recorded
// and archived so that the jobs behind it are handled.
TEST_F(ProfileCli, PoisonJobsAreArchivedOnTheirFifthDelivery) {
    write("d/a.md", "text");
    write("mock.json", kTechnicalProfile);
    // queue-send needs the schema in place; a run that takes nothing installs it.
    expectToolSuccess(tool(worker({"--limit", "0"})), "[]\n");
    // Has a workspace and a collection but no doc_id. The enqueue command would refuse such a
    // partial target, so the message is sent by hand; in the worker it ends the whole run instead
    // of being recorded as a failed job.
    ASSERT_EQ(tool({"queue-send", "--db", "q.db", "--queue", "document_profile", "--message",
                    R"({"content_path":"d/a.md","source_ref":"d/a.md","workspace_id":"w",)"
                    R"("collection_id":"c"})"})
                  .status,
              0);
    ASSERT_EQ(tool({"document-profile-enqueue", "--db", "q.db", "--content-file", "d/a.md",
                    "--source-ref", "good"})
                  .status,
              0);
    // The limit of 2 makes each run lease both messages together, and --vt 0 makes them available
    // again for the next run, so the deliveries can be counted without waiting.
    const std::vector<std::string> args =
        worker({"--mock-profile-json", "mock.json", "--vt", "0", "--limit", "2"});
    for (int run = 1; run <= 4; ++run) {
        expectToolFailure(tool(args), "InvalidArguments");
    }
    const Outcome fifth = tool(args);
    EXPECT_EQ(fifth.status, 0) << fifth.err;
    EXPECT_EQ(fifth.out, "[{\"msg_id\":1,\"source_ref\":\"d/a.md\",\"ok\":false,\"error\":"
                         "\"InvalidArguments\"},{\"msg_id\":2,\"source_ref\":\"good\",\"ok\":true,"
                         "\"persisted\":false,\"chunk_count\":0,\"profile\":" +
                             std::string(kTechnicalProfile) + "}]\n");
    // One warning line, without a scope in parentheses, names the message and its error.
    EXPECT_EQ(fifth.err,
              "warning: queue message 1 failed on delivery 5 with InvalidArguments; archived\n");
    // The good message also shows five deliveries, because it was leased along with the bad one
    // each time although it was handled only in the last run. A high count alone does not archive
    // a job as failed.
    EXPECT_EQ(queueRows(), (std::vector<std::string>{"1|5|1", "2|5|1"}));

    // A persistence error (a second chunk under zero chunk bits) rolls the document back on
    // every run until the fifth delivery records and archives it.
    write("law.md", kTwoArticles);
    write("law.json", kAmendmentProfile);
    ASSERT_EQ(tool({"document-profile-enqueue", "--db", "q.db", "--content-file", "law.md",
                    "--workspace-id", "w", "--collection-id", "c", "--doc-id", "3"})
                  .status,
              0);
    // With zero chunk bits a document has room for one synthetic id, so chunk 0 fits and chunk 1
    // does not. No facet table 5 is set up in this test, so the chunk index has to be refused
    // before the table is looked up; otherwise the error would be TableNotFound.
    const std::vector<std::string> contextual =
        worker({"--mock-profile-json", "law.json", "--vt", "0", "--contextual-retrieval",
                "--base-url", url(), "--model", "cm", "--contextual-search-table-id", "5",
                "--embedding-model", "e", "--contextual-chunk-bits", "0"});
    for (int run = 1; run <= 4; ++run) {
        expectToolFailure(tool(contextual), "ChunkIndexExceedsChunkBits");
        // Looked at after each failed run: the job's error may only surface once writing has
        // begun, and no part of the document may remain for the next delivery to meet.
        EXPECT_EQ(lines(Database::open(dir.file("q.db")), "SELECT count(*) FROM documents_raw"),
                  std::vector<std::string>{"0"});
    }
    const Outcome last = tool(contextual);
    // Once the job is recorded and archived the run counts as a success, although the only job it
    // took has failed.
    EXPECT_EQ(last.status, 0) << last.err;
    EXPECT_EQ(last.out, "[{\"msg_id\":3,\"source_ref\":\"law.md\",\"ok\":false,"
                        "\"error\":\"ChunkIndexExceedsChunkBits\"}]\n");
    EXPECT_EQ(last.err, "warning: queue message 3 failed on delivery 5 with "
                        "ChunkIndexExceedsChunkBits; archived\n");
    const Database db = Database::open(dir.file("q.db"));
    EXPECT_EQ(lines(db, "SELECT count(*) FROM documents_raw"), std::vector<std::string>{"0"});
    EXPECT_EQ(lines(db, "SELECT read_ct, archived FROM queue_messages WHERE msg_id = 3"),
              std::vector<std::string>{"5|1"});
}

TEST_F(ProfileCli, WorkerWithContextualRetrieval) {
    write("d/a.md", kTwoArticles);
    write("law.json", kAmendmentProfile);
    // Table 5 must belong to the job's workspace, otherwise the worker refuses to write the chunks
    // there.
    searchTable(5, "w");
    ASSERT_EQ(tool({"document-profile-enqueue", "--db", "q.db", "--content-file", "d/a.md",
                    "--workspace-id", "w", "--collection-id", "c", "--doc-id", "3"})
                  .status,
              0);
    // Leaves out --vt, so a message whose run fails stays hidden for the default time; the last
    // part of this test relies on that. No --api-key is given either, which is why the requests
    // below must carry no authorization header.
    const std::vector<std::string> args =
        worker({"--mock-profile-json", "law.json", "--contextual-retrieval", "--base-url", url(),
                "--model", "cm", "--contextual-search-table-id", "5", "--embedding-model", "e"});
    expectToolSuccess(tool(args),
                      "[{\"msg_id\":1,\"source_ref\":\"d/a.md\",\"ok\":true,\"persisted\":true,"
                      "\"chunk_count\":2,\"profile\":" +
                          std::string(kAmendmentProfile) + "}]\n");
    const auto chats = requests("/chat/completions");
    // One context request per chunk. The profile itself comes from the mock file, so no JSON-mode
    // request may appear among them.
    ASSERT_EQ(chats.size(), 2U);
    for (const auto& chat : chats) {
        EXPECT_EQ(chat.body.find("response_format"), std::string::npos);
        EXPECT_NE(chat.body.find("\"max_tokens\":180"), std::string::npos);
        EXPECT_EQ(chat.header("authorization"), std::nullopt);
        const json_reader::Value body = json_reader::parse(chat.body);
        // Entry 1 is the user message, after the system message. The kind and the splitter come
        // from the profile, while the language reads "unknown" although the job carries "english".
        EXPECT_TRUE(body.find("messages")
                        ->items[1]
                        .find("content")
                        ->text.starts_with("<document_context source=\"d/a.md\" "
                                           "kind=\"legal_amendment\" language=\"unknown\" "
                                           "splitter=\"legal_amendment\">"));
    }
    const auto embeddings = requests("/embeddings");
    // Both chunks go out in a single embeddings request. Each input is the generated context, a
    // blank line and then the chunk's own text, so the vector covers both.
    ASSERT_EQ(embeddings.size(), 1U);
    const json_reader::Value input = *json_reader::parse(embeddings[0].body).find("input");
    ASSERT_EQ(input.items.size(), 2U);
    EXPECT_EQ(input.items[0].text, "The context.\n\nArticle 1 replaces a word.");
    const Database db = Database::open(dir.file("q.db"));
    // A synthetic id is the document id shifted left by the chunk bits, 8 by default, plus the
    // chunk index: 3 * 256 + 0 = 768 and 3 * 256 + 1 = 769.
    EXPECT_EQ(lines(db, "SELECT table_id, doc_id FROM search_documents ORDER BY doc_id"),
              (std::vector<std::string>{"5|768", "5|769"}));
    EXPECT_EQ(lines(db, "SELECT count(*) FROM chunks_raw_vector"), std::vector<std::string>{"2"});

    // One vector too few: InvalidResponse, no document row, the message comes back.
    write("d/b.md", kTwoArticles);
    ASSERT_EQ(tool({"document-profile-enqueue", "--db", "q.db", "--content-file", "d/b.md",
                    "--workspace-id", "w", "--collection-id", "c", "--doc-id", "4"})
                  .status,
              0);
    // Two chunks are sent and one vector comes back. Accepting that would leave a chunk without
    // its vector, so the whole document has to be refused.
    short_by_one = true;
    expectToolFailure(tool(args), "InvalidResponse");
    EXPECT_EQ(lines(db, "SELECT count(*) FROM documents_raw WHERE doc_id = 4"),
              std::vector<std::string>{"0"});
    EXPECT_EQ(lines(db, "SELECT archived FROM queue_messages WHERE msg_id = 2"),
              std::vector<std::string>{"0"});

    // Document 3 profiled again, now one article long: its second chunk goes with its vector and
    // its contextual search document. (Message 2 stays hidden for its visibility timeout.)
    short_by_one = false;
    // Overwrites the file under the same document id, so that the next job replaces a document of
    // two chunks with one of a single chunk.
    write("d/a.md", "Article 1 replaces a word.\n");
    ASSERT_EQ(tool({"document-profile-enqueue", "--db", "q.db", "--content-file", "d/a.md",
                    "--workspace-id", "w", "--collection-id", "c", "--doc-id", "3"})
                  .status,
              0);
    expectToolSuccess(tool(args),
                      "[{\"msg_id\":3,\"source_ref\":\"d/a.md\",\"ok\":true,\"persisted\":true,"
                      "\"chunk_count\":1,\"profile\":" +
                          std::string(kAmendmentProfile) + "}]\n");
    // The left join keeps a search document that has lost its vector and would show it with a null
    // dimension. One row means that 769 is gone; its dimension of 3 comes from the fake vector
    // [1,2,3].
    EXPECT_EQ(lines(db, "SELECT table_id, doc_id, dimensions FROM search_documents LEFT JOIN "
                        "search_embeddings USING (table_id, doc_id)"),
              std::vector<std::string>{"5|768|3"});
    // The literal in the first column tells the two tables apart, so a leftover chunk and a
    // leftover vector would each show under their own name.
    EXPECT_EQ(lines(db, "SELECT 'chunk', chunk_index FROM chunks_raw WHERE doc_id = 3 UNION ALL "
                        "SELECT 'vector', chunk_index FROM chunks_raw_vector WHERE doc_id = 3"),
              (std::vector<std::string>{"'chunk'|0", "'vector'|0"}));
}

// The rows of `path` as the sqlite3 shell dumps them, less the queue (a run leases what it takes)
// and the stopwords (each schema installation stamps them).
std::string rowsBesideTheQueue(const std::string& path) {
    std::string out;
    std::size_t start = 0;
    const std::string all = test_support::sqliteShell(path, ".dump");
    while (start < all.size()) {
        const std::size_t end = all.find('\n', start);
        // The last line may have no newline; `next` is then the end of the text, so `start` still
        // moves forward and the loop ends.
        const std::size_t next = end == std::string::npos ? all.size() : end + 1;
        const std::string_view line(all.data() + start, next - start);
        // The space after each table name keeps a table whose name merely begins the same way
        // inside the comparison.
        if (!line.starts_with("INSERT INTO queue_messages ") &&
            !line.starts_with("INSERT INTO bm25_stopwords ")) {
            out += line;
        }
        start = next;
    }
    return out;
}

// A job writes only its own workspace's rows: its collection must be its workspace's, and its
// contextual chunks go only to a facet table of that workspace, at synthetic ids that no other
// document holds there. A refused job ends the run before any model is asked and changes no
// row; the document itself may be profiled again, replacing its own search rows.
TEST_F(ProfileCli, WorkerWritesOnlyItsOwnWorkspacesSearchRows) {
    write("law.md", kTwoArticles);
    write("law.json", kAmendmentProfile);
    searchTable(10, "wa");
    searchTable(20, "wb");
    searchTable(30, "wa");
    for (const char* workspace : {"wa", "wb"}) {
        // Takes the second letter of the workspace: "wa" gets the collection "ca" and "wb" gets
        // "cb". The cases below use these names.
        const std::string collection = std::string("c") + workspace[1];
        ASSERT_EQ(tool({"collection-create", "--db", "q.db", "--workspace-id", workspace,
                        "--collection-id", collection, "--name", collection})
                      .status,
                  0);
    }
    // The rows are placed where a wrong write would hit them: 768 in table 20 is the id that
    // document 3 would get there, and 1 in table 10 is an id that document 0 would get. The blob
    // is the 32-bit float 1.0 in little-endian order.
    Database::open(dir.file("q.db"))
        .exec("INSERT INTO search_documents(table_id, doc_id, content) VALUES (1, 1, 'a fact'), "
              "(10, 1, 'plain one'), (10, 2, 'plain two'), (20, 768, 'wb document');"
              "INSERT INTO search_embeddings VALUES (20, 768, 1, x'0000803F')");
    const auto enqueue = [&](const std::string& db, const std::string& workspace,
                             const std::string& collection, const std::string& doc_id) {
        ASSERT_EQ(
            tool({"document-profile-enqueue", "--db", db, "--content-file", "law.md",
                  "--workspace-id", workspace, "--collection-id", collection, "--doc-id", doc_id})
                .status,
            0);
    };
    // An empty table id leaves contextual retrieval off, so such a run has no search table to
    // check and can only be refused because of its collection.
    const auto run = [&](const std::string& db, const std::string& table_id) {
        std::vector<std::string> args = {"document-profile-worker", "--db", db,
                                         "--mock-profile-json", "law.json"};
        if (!table_id.empty()) {
            args.insert(args.end(),
                        {"--contextual-retrieval", "--base-url", url(), "--model", "cm",
                         "--contextual-search-table-id", table_id, "--embedding-model", "e"});
        }
        return tool(args);
    };
    // wa's document 3 of ca in its chunk table: ids 768 and 769.
    enqueue("q.db", "wa", "ca", "3");
    ASSERT_EQ(run("q.db", "30").status, 0);

    // Document 0 gets the ids 0 and 1, so in wa's own table 10 it meets the plain document 1.
    // Document 3 of "cx" would get 768 and 769, which the document of "ca" already holds in table
    // 30. The "wnew" case also shows that a refused job leaves no new workspace row behind.
    const struct {
        std::string_view name;
        std::string workspace;
        std::string collection;
        std::string doc_id;
        std::string table_id;
        std::string_view error;
    } cases[] = {
        {"the agent facts' table", "wa", "ca", "0", "1", "WorkspaceMismatch"},
        {"another workspace's table", "wa", "ca", "3", "20", "WorkspaceMismatch"},
        {"a table id no facet table has", "wa", "ca", "3", "99", "TableNotFound"},
        {"ids of plain documents of the own table", "wa", "ca", "0", "10", "WorkspaceMismatch"},
        {"the same doc id in another collection", "wa", "cx", "3", "30", "WorkspaceMismatch"},
        {"a job of another workspace", "wb", "cb", "3", "30", "WorkspaceMismatch"},
        {"another workspace's collection, new workspace", "wnew", "cb", "3", "",
         "WorkspaceMismatch"},
        {"another workspace's collection, own table", "wa", "cb", "5", "30", "WorkspaceMismatch"},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string db = "case" + std::to_string(index++) + ".db";
        // Each case works on its own copy, so it starts from the same rows and the unfinished job
        // of one case is not waiting in the queue of the next.
        fs::copy_file(dir.file("q.db"), dir.file(db));
        enqueue(db, c.workspace, c.collection, c.doc_id);
        // Taken after the job is enqueued, so that a difference can only come from the worker's
        // run.
        const std::string before = rowsBesideTheQueue(dir.file(db));
        const std::size_t requests = fake.requestCount();
        expectToolFailure(run(db, c.table_id), c.error);
        EXPECT_EQ(rowsBesideTheQueue(dir.file(db)), before);
        // The target has to be checked before the first context request: a refused job must not
        // cost a call to the model.
        EXPECT_EQ(fake.requestCount(), requests);
    }

    // Profiled again, the document replaces its own search rows.
    fake.setHandler([](const fake_llm::Request& r) {
        // The new vectors have one dimension and other values than the first run's, and the
        // context text differs too, so a row left over from that run cannot pass for a new one.
        return r.path.ends_with("/embeddings")
                   ? fake_llm::reply(200, R"({"data":[{"embedding":[4]},{"embedding":[5]}]})")
                   : fake_llm::reply(200, chatCompletion("New context."));
    });
    enqueue("q.db", "wa", "ca", "3");
    ASSERT_EQ(run("q.db", "30").status, 0);
    const Database db = Database::open(dir.file("q.db"));
    // The blobs are little-endian floats: 00008040 is 4.0 and 0000A040 is 5.0. The plain rows of
    // tables 1 and 10 have no vector and drop out of the join, while wb's row must still hold its
    // old text and its 1.0.
    EXPECT_EQ(lines(db, "SELECT table_id, doc_id, substr(content, 1, 12), hex(embedding_blob) "
                        "FROM search_documents JOIN search_embeddings USING (table_id, doc_id) "
                        "ORDER BY table_id, doc_id"),
              (std::vector<std::string>{"20|768|'wb document'|'0000803F'",
                                        "30|768|'New context.'|'00008040'",
                                        "30|769|'New context.'|'0000A040'"}));
}

// The document context is cut at 32 bytes from each end: an "é" across byte 32 must not be split,
// or the request would carry a byte array instead of a string.
TEST_F(ProfileCli, ContextCutsKeepCharactersWhole) {
    // "Article 1 " is 10 bytes and the 21 letters bring it to 31, so the "é" occupies bytes 31 and
    // 32, counted from 0. A cut after 32 bytes would keep only its first half; the head has to
    // stop at 31.
    std::string doc = "Article 1 " + std::string(21, 'a') + "\xc3\xa9" + std::string(40, 'b') +
                      "\nArticle 2 " + std::string(40, 'c') + "\n";
    write("d/a.md", doc);
    write("law.json", kAmendmentProfile);
    searchTable(5, "w");
    ASSERT_EQ(tool({"document-profile-enqueue", "--db", "q.db", "--content-file", "d/a.md",
                    "--workspace-id", "w", "--collection-id", "c", "--doc-id", "1"})
                  .status,
              0);
    // The limit of 64 is shared between head and tail, 32 bytes each. If a character were split,
    // the fake provider would answer 400 and the status check below would fail.
    const Outcome o =
        tool(worker({"--mock-profile-json", "law.json", "--contextual-retrieval", "--base-url",
                     url(), "--model", "cm", "--contextual-search-table-id", "5",
                     "--embedding-model", "e", "--contextual-doc-chars", "64"}));
    ASSERT_EQ(o.status, 0) << o.err;
    const Database db = Database::open(dir.file("q.db"));
    // DISTINCT gives one row because both chunks were given a context of the same length. The
    // stored length is above the limit of 64, so it counts more than the two cut ends.
    EXPECT_EQ(lines(db, "SELECT DISTINCT json_extract(metadata_json, "
                        "'$.contextual_retrieval.doc_context_chars') FROM chunks_raw"),
              std::vector<std::string>{"118"});
}

// The context and embedding keys come only from the command line; one echoed back by a failing
// endpoint appears in no output and no row.
TEST_F(ProfileCli, CommandLineKeyIsNeverShown) {
    write("d/a.md", kTwoArticles);
    write("law.json", kAmendmentProfile);
    searchTable(5, "w");
    ASSERT_EQ(tool({"document-profile-enqueue", "--db", "q.db", "--content-file", "d/a.md",
                    "--workspace-id", "w", "--collection-id", "c", "--doc-id", "1"})
                  .status,
              0);
    // Only one 401 is scripted, and a second attempt would get a good answer from the handler. The
    // run must therefore fail on the first reply. The profile comes from a file, so that reply
    // goes to the first context request.
    fake.setScript({echoKey()});
    const Outcome o =
        tool(worker({"--mock-profile-json", "law.json", "--contextual-retrieval", "--base-url",
                     url(), "--model", "cm", "--api-key", std::string(kDummyKey),
                     "--contextual-search-table-id", "5", "--embedding-model", "e"}));
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(o.err.ends_with("error: HttpRequestFailed\n")) << o.err;
    EXPECT_EQ(o.err.find(kDummyKey), std::string::npos) << o.err;
    ASSERT_GE(fake.requestCount(), 1U);
    // Shows that the key really was sent, and so came back in the reply. Without this the searches
    // for it would prove nothing.
    EXPECT_EQ(fake.requests()[0].header("authorization"), "Bearer " + std::string(kDummyKey));
    // Searches the raw bytes of the database file instead of chosen columns, so the check needs no
    // list of the tables where an error text might have been stored.
    EXPECT_EQ(test_support::readFile(dir.file("q.db")).find(kDummyKey), std::string::npos);
}

} // namespace
} // namespace profile_cli_test
