// Live business extraction: how many batches a second the model calls get through when the
// provider answers each one after 50 ms, one after another and in waves of 2, 4 and 8 threads
// (the real client against the tests' fake on 127.0.0.1); and the prompt building of a large
// collection cut into batches, in bytes of prompt per second, with the peak resident memory.
#include "documents/llm/http_client.hpp"
#include "documents/llm/llm_provider.hpp"
#include "extraction/business_live.hpp"
#include "peak_memory.hpp"
#include "store/collections_sqlite.hpp"
#include "store/facet_sqlite.hpp"
#include "support/fake_llm_provider.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

namespace cs = collections_sqlite;
using facet_sqlite::Database;

namespace {

constexpr int kReplyDelayMs = 50;
constexpr std::size_t kCallBatches = 16;
constexpr std::size_t kPromptDocuments = 10000;
constexpr std::size_t kPromptBatches = 100;
constexpr std::size_t kDocumentBytes = 2000;

// A collection with one ontology (one entity type) and `documents` documents of about
// kDocumentBytes each.
Database collectionDb(std::size_t documents) {
    Database db = Database::openInMemory();
    db.applyStandaloneSchema();
    cs::ensureWorkspace(db, {.workspace_id = "ws"});
    cs::ensureCollection(db, {.workspace_id = "ws", .collection_id = "c", .name = "c"});
    cs::ensureOntology(
        db, {.ontology_id = "ws::o", .workspace_id = std::string_view("ws"), .name = "o"});
    cs::attachOntologyToCollection(db, "ws", "c", "ws::o", "primary");
    cs::ensureEntityType(db, {.ontology_id = "ws::o", .entity_type = "unit"});
    facet_sqlite::Transaction tx(db);
    for (std::size_t d = 1; d <= documents; ++d) {
        std::string content;
        while (content.size() < kDocumentBytes) {
            content += "Lot " + std::to_string(d) + " of building \"B\" holds " +
                       std::to_string(d % 97) + " tantiemes.\n";
        }
        const std::string source = "docs/" + std::to_string(d) + ".md";
        cs::upsertDocumentRaw(db, {.workspace_id = "ws",
                                   .collection_id = "c",
                                   .doc_id = d,
                                   .content = content,
                                   .source_ref = std::string_view(source)});
    }
    tx.commit();
    return db;
}

std::string chatReply() {
    return R"({"choices":[{"message":{"role":"assistant","content":)"
           R"("{\"entities_raw\":[],\"relations_raw\":[]}"}}]})";
}

// Range: threads per wave. Each iteration runs kCallBatches batches with small prompts, so the
// time is the waiting on the provider, not the prompts.
void BM_BatchesPerSecond(benchmark::State& state) {
    llm::http_client::initialiseForProcess();
    fake_llm::FakeProvider fake;
    fake.setHandler([](const fake_llm::Request&) {
        fake_llm::Step step =
            fake_llm::reply(200, chatReply(), {{"content-type", "application/json"}});
        step.delay_ms = kReplyDelayMs;
        return step;
    });
    tool::LiveBusinessExtractOptions options;
    options.workspace_id = "ws";
    options.collection_id = "c";
    options.ontology_id = "ws::o";
    // The provider the command would resolve, with no environment: only the address differs.
    options.provider =
        llm_provider::resolve({"openai", fake.baseUrl() + "/v1", std::nullopt, "m"}, {}).config;
    const std::vector<std::uint64_t> ids = {1};
    const auto parallel = static_cast<std::uint64_t>(state.range(0));
    std::size_t batches = 0;
    for (auto _ : state) {
        std::vector<tool::ExtractBatchJob> jobs(kCallBatches);
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            jobs[i].batch_index = i;
            jobs[i].batch = ids;
            jobs[i].prompt = {"Extract the business graph.", "[{\"doc_id\":1}]"};
        }
        tool::runExtractBatchLlmJobs(jobs, parallel, [&](tool::ExtractBatchJob& job) {
            job.part = tool::callBusinessExtractLlm(options, job.prompt, false);
        });
        batches += jobs.size();
        benchmark::DoNotOptimize(jobs);
    }
    state.counters["batches/s"] =
        benchmark::Counter(static_cast<double>(batches), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BatchesPerSecond)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Iterations(3);

// The prompts of 10^4 documents in 100 batches of 100, with the rows read once beforehand as the
// run does. Bytes: the system and user prompts built.
void BM_BuildBatchPrompts(benchmark::State& state) {
    const Database db = collectionDb(kPromptDocuments);
    const tool::BusinessExtractionPromptOptions prompt_options{
        "ws", "c", "ws::o", R"({"counts":{"units":10000}})", kPromptDocuments};
    const std::vector<tool::PromptDocumentRow> rows =
        tool::loadPromptDocuments(db, "ws", "c", kPromptDocuments, std::nullopt);
    std::vector<std::uint64_t> ids;
    for (const tool::PromptDocumentRow& row : rows) {
        ids.push_back(row.doc_id);
    }
    const std::vector<std::vector<std::uint64_t>> batches =
        tool::splitDocIdBatches(ids, kPromptDocuments / kPromptBatches);
    tool::PromptBudgetContext context{"openai",
                                      "gpt-5-mini",
                                      std::nullopt,
                                      std::nullopt,
                                      std::span<const tool::PromptDocumentRow>(rows),
                                      false};
    bench_memory::resetPeakMemory();
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::vector<tool::PromptPair> prompts;
        prompts.reserve(batches.size());
        for (const std::vector<std::uint64_t>& batch : batches) {
            context.doc_ids = std::span<const std::uint64_t>(batch);
            prompts.push_back(tool::buildBusinessExtractionPrompts(db, prompt_options, context));
            bytes += prompts.back().system.size() + prompts.back().user.size();
        }
        benchmark::DoNotOptimize(prompts);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["peak_MiB"] = bench_memory::peakMemoryMb();
}
BENCHMARK(BM_BuildBatchPrompts)->Unit(benchmark::kMillisecond);

} // namespace
