/*
 * Checks live business extraction from prompt to batch result, without a real model service. A
 * fixture database supplies an ontology and two documents, from which the system and user prompts
 * are built and compared byte for byte, along with the budget figures derived from them. Batches
 * of document ids are then split, and jobs are run through a scripted runner, on the calling
 * thread or in waves of threads, to check which batches run and which error is reported. Stderr is
 * captured where progress or budget lines are written. The last test exercises the fake HTTP
 * provider itself, whose event order other checks can rely on.
 */
#include "extraction/business_live.hpp"

#include "base/errors.hpp"
#include "documents/llm/http_client.hpp"
#include "store/collections_sqlite.hpp"
#include "support/fake_llm_provider.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace business_live_test {
namespace {

namespace cs = collections_sqlite;
using test_support::errorOf;
using test_support::StderrCapture;

// Starts with the quote and full stop that close the workspace id, because the text before it ends
// directly after that id. It ends with a newline, so the vocabulary JSON starts on its own line.
constexpr std::string_view kFixedSystemText =
    R"(".

Return exactly one JSON object with these arrays:
- entities_raw: rows with external_id, entity_type, name, confidence, metadata_json object
- relations_raw: rows with external_id, edge_type, source_external_id, target_external_id, valid_from, valid_to, confidence, metadata_json object
- entity_aliases_raw: rows with entity_external_id, term, confidence
- entity_documents_raw: rows with entity_external_id, doc_id, role, confidence
- entity_chunks_raw: rows with entity_external_id, doc_id, chunk_index, role, confidence
- relation_properties_raw: rows with relation_external_id, property_key, value_type, value_text, value_number, value_integer, ref_doc_id, currency

Do not return internal numeric IDs. Use stable external_id strings and reference those strings.

Entity types and relation edge types must come from the syndic ontology vocabulary.
Use canonical edge_type names from the ontology (for example "contains", "owns") rather than LinkML slot aliases.
Extract entities and relations for every document listed in expected coverage, not only the first document.
Preserve exact apartment identity: building, block, floor, lot, door_label, tantiemes, quota_basis.

Ontology vocabulary:
)";

// Holds a small collection with an attached ontology, one dimension, one entity type and two
// documents. Each test gets a new fixture object and so its own database.
class BusinessPrompts : public ::testing::Test {
  protected:
    // The order matters because each call names ids made by earlier ones: workspace, then
    // collection and ontology, then the link between them, then the contents of the ontology.
    // Document 2 is stored before document 1, so prompts that list 1 first can't be following
    // insertion order.
    void SetUp() override {
        cs::ensureWorkspace(db, {.workspace_id = "ws"});
        cs::ensureCollection(db, {.workspace_id = "ws", .collection_id = "c", .name = "c"});
        cs::ensureOntology(
            db, {.ontology_id = "ws::o", .workspace_id = std::string_view("ws"), .name = "o"});
        cs::attachOntologyToCollection(db, "ws", "c", "ws::o", "primary");
        cs::ensureNamespace(db, {.ontology_id = "ws::o", .namespace_ = "domain"});
        cs::ensureDimension(
            db, {.ontology_id = "ws::o", .namespace_ = "domain", .dimension = "building"});
        cs::ensureEntityType(db, {.ontology_id = "ws::o", .entity_type = "unit"});
        // The content is four characters but five bytes, which the budget test counts on, and the
        // source_ref holds quotes so that its escaping in the user prompt shows.
        cs::upsertDocumentRaw(db, {.workspace_id = "ws",
                                   .collection_id = "c",
                                   .doc_id = 2,
                                   .content = "ab\xc3\xa9z",
                                   .source_ref = std::string_view("b \"q\".txt")});
        cs::upsertDocumentRaw(
            db, {.workspace_id = "ws", .collection_id = "c", .doc_id = 1, .content = "one"});
    }

    // The limit is the number of documents to select; the default of 20 takes in both, and 0
    // selects none.
    tool::BusinessExtractionPromptOptions options(std::uint64_t limit = 20) const {
        return {"ws", "c", "ws::o", R"({"counts":{"units":1}})", limit};
    }

    // Initialised before SetUp runs, so the schema is in place when the first row is added.
    facet_sqlite::Database db = test_support::schemaDb();
};

TEST_F(BusinessPrompts, SystemPromptInsertsIdsRawAndEndsWithTheVocabulary) {
    // The expected vocabulary is produced by the same function the prompt uses, so this test pins
    // its position in the prompt. The two find checks then make sure it isn't empty, which would
    // make the comparison below say little.
    std::string vocabulary;
    tool::appendQualificationVocabulary(vocabulary, db, "ws", "c", std::string_view("ws::o"), "");
    EXPECT_NE(vocabulary.find("\"entity_type\":\"unit\""), std::string::npos) << vocabulary;
    EXPECT_NE(vocabulary.find("\"id\":\"domain.building\""), std::string::npos) << vocabulary;

    EXPECT_EQ(tool::buildBusinessExtractionSystemPrompt(db, options()),
              "Extract the business graph described by the source documents.\n\nUse ontology_id "
              "\"ws::o\".\nUse workspace_id \"ws" +
                  std::string(kFixedSystemText) + vocabulary);

    // Quotes go in unescaped; the vocabulary of an ontology nobody has is empty but present.
    const std::string quoted =
        tool::buildBusinessExtractionSystemPrompt(db, {"w\"s", "c", "o\"x", "", 20});
    // Ids are inserted as they are: `o"x` appears as `"o"x"`, with no backslash. That differs from
    // the document entries of the user prompt, which are JSON and must escape quotes.
    EXPECT_TRUE(quoted.starts_with("Extract the business graph described by the source "
                                   "documents.\n\nUse ontology_id \"o\"x\".\nUse workspace_id "
                                   "\"w\"s\".\n\nReturn exactly"))
        << quoted;
    EXPECT_TRUE(quoted.ends_with("Ontology vocabulary:\n{\"taxonomies\":[],\"facets\":[],"
                                 "\"entity_types\":[],\"edge_types\":[]}"))
        << quoted;
}

TEST_F(BusinessPrompts, UserPromptCarriesTheContractAndOneEntryPerDocument) {
    const std::string prefix =
        "Expected coverage contract (cover all listed documents):\n{\"counts\":{\"units\":1}}"
        "\n\nSource documents:\n\n";
    EXPECT_EQ(tool::businessExtractionUserPrefix(R"({"counts":{"units":1}})"), prefix);
    EXPECT_EQ(
        tool::businessExtractionUserPrefix(""),
        "Expected coverage contract (cover all listed documents):\n\n\nSource documents:\n\n");

    // doc_ids is left unset, which selects the whole collection, and the final false turns the
    // budget line off.
    const tool::PromptBudgetContext context{"openai",     "gpt-5-mini", std::nullopt,
                                            std::nullopt, std::nullopt, false};
    const tool::PromptPair pair = tool::buildBusinessExtractionPrompts(db, options(), context);
    EXPECT_EQ(pair.system, tool::buildBusinessExtractionSystemPrompt(db, options()));
    // Entries come in doc_id order inside a JSON array. A document stored without a source_ref
    // still carries the member, as an empty string.
    EXPECT_EQ(pair.user, prefix + "[{\"doc_id\":1,\"source_ref\":\"\",\"content\":\"one\"},"
                                  "{\"doc_id\":2,\"source_ref\":\"b \\\"q\\\".txt\",\"content\":"
                                  "\"ab\xc3\xa9z\"}]");

    // No document selected, whether by the limit or by an empty batch.
    EXPECT_EQ(tool::buildBusinessExtractionPrompts(db, options(0), context).user, prefix + "[]");
    const std::vector<std::uint64_t> none;
    tool::PromptBudgetContext empty_batch = context;
    // A set but empty span is not the same as an unset one: it means a batch of no documents,
    // whereas unset means the collection. The span only points into `none`, so that vector has to
    // outlive the context.
    empty_batch.doc_ids = std::span<const std::uint64_t>(none);
    EXPECT_EQ(tool::buildBusinessExtractionPrompts(db, options(), empty_batch).user, prefix + "[]");
}

TEST_F(BusinessPrompts, BudgetLineMeasuresThePrefixAndEntriesAndOnlyForTheWholeCollection) {
    tool::PromptBudgetContext context{"openai",     "gpt-5-mini", std::nullopt,
                                      std::nullopt, std::nullopt, true};
    // One capture spans both builds. As the text is later compared with a single line, the batch
    // build must have printed nothing even though the flag is on.
    StderrCapture capture;
    const tool::PromptPair pair = tool::buildBusinessExtractionPrompts(db, options(), context);
    const std::vector<std::uint64_t> batch = {2};
    context.doc_ids = std::span<const std::uint64_t>(batch);
    const tool::PromptPair batch_pair =
        tool::buildBusinessExtractionPrompts(db, options(), context);
    const std::string err = capture.take();

    // The part of the user prompt that does not shrink when content is cut: the prefix plus, for
    // each document, its entry with empty content.
    const std::size_t fixed =
        tool::businessExtractionUserPrefix(options().expected_json).size() +
        tool::estimateBusinessExtractDocMetadataChars({1, "", "", "one"}) +
        tool::estimateBusinessExtractDocMetadataChars({2, "b \"q\".txt", "", "ab\xc3\xa9z"});
    // Nothing is cut, so the user prompt is exactly the fixed part plus the contents.
    EXPECT_EQ(pair.user.size(), fixed + 3 + 5 + 2 + 1);
    // The limits `[3,5]` are the full content sizes in bytes, in doc_id order, which is why
    // truncated_doc_ids is empty and no batching is asked for.
    EXPECT_EQ(err, "CONTEXT_BUDGET_JSON={\"input_budget_chars\":960000,\"system_chars\":" +
                       std::to_string(pair.system.size()) +
                       ",\"fixed_user_chars\":" + std::to_string(fixed) +
                       ",\"per_doc_limits\":[3,5],\"truncated_doc_ids\":[],\"needs_batch\":"
                       "false}\n");
    // The batch `{2}` restricts the entries themselves, not just the log output.
    EXPECT_NE(batch_pair.user.find("\"doc_id\":2"), std::string::npos);
    EXPECT_EQ(batch_pair.user.find("\"doc_id\":1"), std::string::npos);
}

TEST(BusinessPromptEntries, CutsKeepWholeCharactersAndTheEstimateMatchesTheEntry) {
    // The limit counts bytes, but a cut never splits a character. The accented letter takes bytes
    // 3 and 4, so a limit of 3 drops back to `ab`, and 4 keeps it. The three-byte euro sign at a
    // limit of 2 leaves nothing.
    struct Cut {
        std::string content;
        std::size_t limit;
        std::string entry;
    };
    for (const Cut& c : std::vector<Cut>{
             {"ab\xc3\xa9", 3, R"({"doc_id":1,"source_ref":"s","content":"ab"})"},
             {"ab\xc3\xa9", 4, "{\"doc_id\":1,\"source_ref\":\"s\",\"content\":\"ab\xc3\xa9\"}"},
             {"ab\xc3\xa9", 99, "{\"doc_id\":1,\"source_ref\":\"s\",\"content\":\"ab\xc3\xa9\"}"},
             {"abc", 0, R"({"doc_id":1,"source_ref":"s","content":""})"},
             {"\xe2\x82\xac", 2, R"({"doc_id":1,"source_ref":"s","content":""})"}}) {
        std::string entry;
        tool::appendBusinessExtractionDocEntry(entry, {1, "s", "", c.content}, c.limit);
        EXPECT_EQ(entry, c.entry) << c.limit;
    }

    // Rows chosen for lengths that are easy to miscount: ids of one and of twenty digits,
    // characters that need escapes, bytes that are not UTF-8, and an embedded NUL. The explicit
    // length 8 keeps that NUL, as a plain literal would end there. The summary in the first row
    // must not add to the size.
    const std::vector<tool::PromptDocumentRow> rows = {
        {7, "a.txt", "a summary that is never sent", "x"},
        {0, "", "", ""},
        {UINT64_MAX, "q\"\\/\n\t\x01\x1f\x7f \xc3\xa9", "", "y"},
        {42, "\xff\xfe a", "", "z"},
        {10, std::string("nul\0byte", 8), "", ""}};
    for (const tool::PromptDocumentRow& row : rows) {
        // With a limit of 0 the content is empty, so the length of the real entry is exactly what
        // the estimate has to return. An estimate that drifted from the writer would make the
        // budget wrong.
        std::string entry;
        tool::appendBusinessExtractionDocEntry(entry, row, 0);
        EXPECT_EQ(tool::estimateBusinessExtractDocMetadataChars(row), entry.size()) << entry;
    }
}

TEST(BusinessBatches, FixedSizeBatchesAndTheEmptyCollection) {
    using Batches = std::vector<std::vector<std::uint64_t>>;
    const std::vector<std::uint64_t> ids = {5, 6, 7, 8, 9};
    // Order is kept and the last batch takes the remainder: five ids by two give 2, 2 and 1.
    // UINT64_MAX as a size must still give one batch, which a rounded-up division could get wrong
    // by overflowing.
    EXPECT_EQ(tool::splitDocIdBatches(ids, 2), (Batches{{5, 6}, {7, 8}, {9}}));
    EXPECT_EQ(tool::splitDocIdBatches(ids, 5), (Batches{{5, 6, 7, 8, 9}}));
    EXPECT_EQ(tool::splitDocIdBatches(ids, UINT64_MAX), (Batches{{5, 6, 7, 8, 9}}));
    EXPECT_EQ(tool::splitDocIdBatches(ids, 1), (Batches{{5}, {6}, {7}, {8}, {9}}));
    // An empty collection gives one batch with no ids rather than no batches, so the code that
    // runs batches still has one to run.
    EXPECT_EQ(tool::splitDocIdBatches({}, 3), (Batches{{}}));
}

// ---------------------------------------------------------------------------------------------
// Jobs on the calling thread and in waves

// A runner that records which batches ran and fails the ones it is told to.
struct ScriptedRunner {
    // Guards `ran`, which workers of the same wave write at the same time.
    std::mutex mutex;
    std::set<std::uint64_t> ran;
    // Optional. When set, it runs after the part is stored and can throw, or take the part away,
    // to play a failing batch.
    std::function<void(tool::ExtractBatchJob&)> behaviour;

    tool::ExtractBatchRunner runner() {
        // The returned callable keeps a pointer to this object, so the script must stay alive
        // until the run has ended.
        return [this](tool::ExtractBatchJob& job) {
            {
                // The lock covers only the insert. Holding it during the behaviour would make the
                // workers take turns, and a slow batch would hold up the others.
                const std::lock_guard lock(mutex);
                ran.insert(job.batch_index);
            }
            // Stored before the behaviour runs, so a batch that throws has already left a part
            // behind. The failure tests need that to see whether the run clears it.
            job.part = "part" + std::to_string(job.batch_index);
            if (behaviour) {
                behaviour(job);
            }
        };
    }
};

std::vector<tool::ExtractBatchJob> makeJobs(std::size_t count) {
    std::vector<tool::ExtractBatchJob> jobs(count);
    for (std::size_t i = 0; i < count; ++i) {
        // The index equals the position in the vector, which the tests use to match results and
        // expected failures to jobs.
        jobs[i].batch_index = i;
    }
    return jobs;
}

bool noPartLeft(const std::vector<tool::ExtractBatchJob>& jobs) {
    for (const tool::ExtractBatchJob& job : jobs) {
        if (job.part) {
            return false;
        }
    }
    return true;
}

TEST(BusinessJobs, AllSucceedInEitherModeWithTheParallelismLine) {
    // 0 is treated and logged as 1. 8 is more than the five jobs, yet is logged as given, not
    // lowered to the number of batches.
    for (const std::uint64_t parallel : {0U, 1U, 2U, 8U}) {
        ScriptedRunner script;
        std::vector<tool::ExtractBatchJob> jobs = makeJobs(5);
        StderrCapture capture;
        tool::runExtractBatchLlmJobs(jobs, parallel, script.runner());
        EXPECT_EQ(capture.take(),
                  "BUSINESS_EXTRACT_PROGRESS step=llm_parallelism batch=1/5 doc_id=0 source_ref= "
                  "chars=0 llm_parallel=" +
                      std::to_string(parallel == 0 ? 1 : parallel) + "\n");
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            // Each part must land in its own job whichever worker finished first, so the index is
            // checked and not just that a part exists.
            EXPECT_EQ(jobs[i].part, "part" + std::to_string(i)) << parallel;
            EXPECT_FALSE(jobs[i].llm_err);
        }
    }
}

// One failing run: `ran` lists the batches expected to have started, which tells a run that stops
// at once from one that lets its wave finish.
struct FailureCase {
    const char* name;
    std::uint64_t parallel;
    // Batch index -> what that batch does instead of succeeding.
    std::function<void(tool::ExtractBatchJob&)> behaviour;
    Error error;
    std::set<std::uint64_t> ran;
};

// Does nothing for other batches, so several calls in one behaviour give different batches
// different errors.
void failAt(tool::ExtractBatchJob& job, std::uint64_t index, Error error) {
    if (job.batch_index == index) {
        raise(error, "scripted");
    }
}

TEST(BusinessJobs, TheFirstFailedBatchEndsTheRunAndNoPartSurvives) {
    // With five jobs, a width of 2 gives the waves {0,1}, {2,3} and {4}. A failure in batch 2
    // therefore still lets batch 3 run but keeps batch 4 from starting, while the sequential run
    // stops right after the failing batch.
    const std::vector<FailureCase> cases = {
        {"sequential stops at the failure",
         1,
         [](tool::ExtractBatchJob& j) { failAt(j, 1, Error::HttpRequestFailed); },
         Error::HttpRequestFailed,
         {0, 1}},
        {"the wave finishes, wave 3 never starts",
         2,
         [](tool::ExtractBatchJob& j) {
             failAt(j, 2, Error::InvalidLlmBusinessExtractionResponse);
         },
         Error::InvalidLlmBusinessExtractionResponse,
         {0, 1, 2, 3}},
        {"second of a wave fails, the first succeeds",
         2,
         [](tool::ExtractBatchJob& j) { failAt(j, 3, Error::UnexpectedToken); },
         Error::UnexpectedToken,
         {0, 1, 2, 3}},
        {"the lowest failed batch of the wave wins",
         3,
         [](tool::ExtractBatchJob& j) {
             // Both batches fail in the same wave, in no fixed order in time. The error reported
             // must be that of batch 0, the lower index, so that the outcome doesn't depend on
             // timing.
             failAt(j, 1, Error::HttpRequestFailed);
             failAt(j, 0, Error::DuplicateField);
         },
         Error::DuplicateField,
         {0, 1, 2}},
        {"memory exhaustion in a worker",
         2,
         [](tool::ExtractBatchJob& j) {
             if (j.batch_index == 0) {
                 // An exception that leaves a thread's start function ends the process, so the
                 // worker has to catch it and hand it over as an error. This one must keep its
                 // meaning as OutOfMemory.
                 throw std::bad_alloc();
             }
         },
         Error::OutOfMemory,
         {0, 1}},
        {"a foreign exception in a worker",
         2,
         [](tool::ExtractBatchJob& j) {
             if (j.batch_index == 4) {
                 // Not one of the program's own errors, so it is reported as Unexpected. Batch 4
                 // is alone in the last wave, hence all five have run.
                 throw std::runtime_error("boom");
             }
         },
         Error::Unexpected,
         {0, 1, 2, 3, 4}},
        {"a batch that ends without a part, threaded",
         4,
         [](tool::ExtractBatchJob& j) {
             if (j.batch_index == 2) {
                 // Returning normally is not enough: a job without a part counts as an invalid
                 // response, in threads and on the calling thread alike.
                 j.part.reset();
             }
         },
         Error::InvalidLlmBusinessExtractionResponse,
         {0, 1, 2, 3}},
        {"a batch that ends without a part, sequential",
         1,
         [](tool::ExtractBatchJob& j) {
             if (j.batch_index == 4) {
                 j.part.reset();
             }
         },
         Error::InvalidLlmBusinessExtractionResponse,
         {0, 1, 2, 3, 4}},
    };
    for (const FailureCase& c : cases) {
        ScriptedRunner script;
        script.behaviour = c.behaviour;
        std::vector<tool::ExtractBatchJob> jobs = makeJobs(5);
        StderrCapture capture;
        EXPECT_EQ(errorOf([&] { tool::runExtractBatchLlmJobs(jobs, c.parallel, script.runner()); }),
                  c.error)
            << c.name;
        capture.take();
        EXPECT_EQ(script.ran, c.ran) << c.name;
        // Parts of batches that succeeded before the failure must go as well, so a caller can't
        // merge an incomplete set.
        EXPECT_TRUE(noPartLeft(jobs)) << c.name;
    }
}

TEST(BusinessJobs, ThreadsAreJoinableWithTheirStackAndGuard) {
    ScriptedRunner script;
    std::vector<tool::ExtractBatchJob> jobs = makeJobs(3);
    std::vector<std::pair<std::size_t, std::size_t>> seen;
    // Stands in for pthread_create, records what the run asked for and then starts a real thread
    // with the same attributes, so the jobs still complete.
    const tool::ThreadStarter starter = [&](pthread_t* thread, const pthread_attr_t* attributes,
                                            void* (*body)(void*), void* argument) {
        std::size_t stack = 0;
        std::size_t guard = 0;
        int detach = -1;
        pthread_attr_getstacksize(attributes, &stack);
        pthread_attr_getguardsize(attributes, &guard);
        pthread_attr_getdetachstate(attributes, &detach);
        // The run has to join its workers, and joining a detached thread is undefined, so the
        // attribute is checked at each start.
        EXPECT_EQ(detach, PTHREAD_CREATE_JOINABLE);
        seen.emplace_back(stack, guard);
        return pthread_create(thread, attributes, body, argument);
    };
    StderrCapture capture;
    tool::runExtractBatchLlmJobs(jobs, 2, script.runner(), starter);
    capture.take();
    // Three jobs at a width of 2 mean three starts: the last wave has one job and still uses a
    // thread with the same stack and guard sizes.
    EXPECT_EQ(seen, (std::vector<std::pair<std::size_t, std::size_t>>(
                        3, {tool::kExtractWorkerStackBytes, tool::kExtractWorkerGuardBytes})));
    EXPECT_EQ(jobs[2].part, "part2");
}

TEST(BusinessJobs, AThreadThatCannotStartEndsTheRunAfterTheStartedOnesAreJoined) {
    struct StartCase {
        // 0: the starter throws instead of refusing.
        int refusal;
        Error error;
    };
    for (const StartCase& c :
         {StartCase{EAGAIN, Error::SystemResources}, StartCase{EPERM, Error::Unexpected},
          StartCase{0, Error::OutOfMemory}}) {
        std::atomic<int> finished{0};
        ScriptedRunner script;
        // Only the first thread starts, and the pause keeps it busy while the second start fails.
        // If the run returned without joining it, `finished` would still be 0, and the worker
        // would go on using locals of this loop.
        script.behaviour = [&](tool::ExtractBatchJob&) {
            // Still running when the second start is refused: the run must wait for it.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            finished.fetch_add(1);
        };
        int starts = 0;
        const tool::ThreadStarter starter = [&](pthread_t* thread, const pthread_attr_t* attr,
                                                void* (*body)(void*), void* argument) {
            // The first start goes through and the second is refused, so the failure comes with
            // one worker already running.
            if (++starts == 2) {
                if (c.refusal == 0) {
                    throw std::bad_alloc();
                }
                return c.refusal;
            }
            return pthread_create(thread, attr, body, argument);
        };
        std::vector<tool::ExtractBatchJob> jobs = makeJobs(4);
        StderrCapture capture;
        EXPECT_EQ(errorOf([&] { tool::runExtractBatchLlmJobs(jobs, 2, script.runner(), starter); }),
                  c.error);
        capture.take();
        EXPECT_EQ(finished.load(), 1);
        // No third start: a refusal ends the run, so the second wave of the four jobs is never
        // tried.
        EXPECT_EQ(starts, 2);
        // The refused batch never reached the runner, and batch 0 finished but loses its part like
        // the rest.
        EXPECT_EQ(script.ran, (std::set<std::uint64_t>{0}));
        EXPECT_TRUE(noPartLeft(jobs));
    }
}

TEST(BusinessJobs, BatchDocumentLinesNameUnloadedIds) {
    // Two rows share id 7 and the first one is used, giving `a.txt` and 3 chars. Id 9 has no row,
    // so its line shows `?` and says that the document was not loaded. Index 1 of 3 is shown as
    // `2/3`.
    const std::vector<tool::PromptDocumentRow> rows = {{7, "a.txt", "", "abc"},
                                                       {7, "later.txt", "", "x"}};
    const std::vector<std::uint64_t> batch = {7, 9};
    StderrCapture capture;
    tool::logBusinessExtractBatchDocs("prompt_build", 1, 3, batch, rows);
    EXPECT_EQ(capture.take(),
              "BUSINESS_EXTRACT_PROGRESS step=prompt_build batch=2/3 doc_id=7 source_ref=a.txt "
              "chars=3 \n"
              "BUSINESS_EXTRACT_PROGRESS step=prompt_build batch=2/3 doc_id=9 source_ref=? "
              "chars=0 doc_not_loaded\n");
}

// ---------------------------------------------------------------------------------------------
// The fake provider's body rules and event log

const llm::http_client::Io& noWaitHttp() {
    // Uses the real clock, but the second callable returns true at once without waiting, so a
    // pause in the client costs no time. It is static because callers get a reference.
    static const llm::http_client::Io io{[] { return std::chrono::steady_clock::now(); },
                                         [](std::uint64_t) { return true; }};
    return io;
}

std::string postBody(const fake_llm::FakeProvider& fake, std::string_view body) {
    llm::http_client::RequestOptions options;
    // A single attempt means one request for each call. Retries would add arrivals to the event
    // log and upset the counts below.
    options.retry.max_attempts = 1;
    return llm::http_client::post(fake.baseUrl() + "/v1/chat/completions", body, {}, options,
                                  noWaitHttp());
}

TEST(FakeProviderAdditions, RepliesByBodyTextAndLogsArrivalsAndAnswers) {
    using Kind = fake_llm::Event::Kind;
    // Declared outside the block so that it outlives the provider. The held request is never
    // answered, so the join has to come after the provider is destroyed; inside the block it would
    // wait for a reply that doesn't come.
    std::thread held;
    {
        fake_llm::FakeProvider fake({fake_llm::reply(200, "scripted")});
        fake.setBodyRules({{"alpha", fake_llm::reply(200, "A")},
                           {"beta", fake_llm::reply(200, "B")},
                           {"hold", fake_llm::neverReply()}});
        // The scripted reply is used up first, even though this body matches two rules. Only later
        // requests fall through to the rules.
        EXPECT_EQ(postBody(fake, "alpha beta"), "scripted");
        // The order of the rules decides, not the order of the words in the body: `beta` comes
        // first in the text, but `alpha` is the first rule.
        EXPECT_EQ(postBody(fake, "xx beta alpha"), "A");
        EXPECT_EQ(postBody(fake, "beta"), "B");
        // With no scripted reply left and no matching rule, the provider gives its default answer.
        EXPECT_NE(postBody(fake, "gamma").find("\"content\":\"ok\""), std::string::npos);
        EXPECT_EQ(fake.maxInFlight(), 1U);

        held =
            std::thread([&fake] { static_cast<void>(errorOf([&] { postBody(fake, "hold"); })); });
        // Waits until the held request has arrived as the fifth. Without this, the next post could
        // overtake it and the request numbers below would change places.
        while (fake.requestCount() < 5) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(postBody(fake, "alpha"), "A");
        const std::vector<fake_llm::Event> events = fake.events();
        // Four answered requests give eight events, the held one adds only its arrival, and the
        // last request adds two: 8 + 1 + 2 = 11. ASSERT guards the indexing that follows.
        ASSERT_EQ(events.size(), 11U);
        for (std::size_t i = 0; i < 4; ++i) {
            // Requests made one after another log in pairs, so request i has its arrival at 2i and
            // its answer at 2i + 1.
            EXPECT_EQ(events[2 * i].kind, Kind::arrived);
            EXPECT_EQ(events[2 * i].request, i);
            EXPECT_EQ(events[2 * i + 1].kind, Kind::answered);
            EXPECT_EQ(events[2 * i + 1].request, i);
        }
        EXPECT_EQ(events[8].request, 4U);
        EXPECT_EQ(events[9].kind, Kind::arrived);
        EXPECT_EQ(events[9].request, 5U);
        EXPECT_EQ(events[10].kind, Kind::answered);
        EXPECT_EQ(events[10].request, 5U);
        // The held request was still open while the last one was served, so two were in flight at
        // once.
        EXPECT_EQ(fake.maxInFlight(), 2U);
    }
    held.join();
}

} // namespace
} // namespace business_live_test
