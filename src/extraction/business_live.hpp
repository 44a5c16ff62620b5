// Live business extraction: the prompts that ask a model for a collection's business graph, the
// batches the documents are cut into, the model calls (one after another, or in waves of POSIX
// threads) and the merge of their answers into the one envelope that the command then applies.
//
// Nothing here writes to the database, and no transaction is open while a model is asked. Every
// prompt pair is built before the first call. The calling thread owns every list; a worker thread
// reads the options, the rows and its batch, writes only its own job, never touches the database
// and never lets an exception escape. The calling thread reads the jobs only after the join.
#pragma once

#include "base/errors.hpp"
#include "documents/llm/types.hpp"
#include "extraction/llm_lines.hpp"
#include "extraction/qualification.hpp"
#include "store/facet_sqlite.hpp"

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tool {

// ---------------------------------------------------------------------------------------------
// Prompts

struct BusinessExtractionPromptOptions {
    std::string_view workspace_id;
    std::string_view collection_id;
    std::string_view ontology_id;
    // The expected-coverage contract, inserted unchecked.
    std::string_view expected_json;
    std::uint64_t limit = 20;
};

// The fixed instructions with both ids inserted raw (a quote in an id is not escaped), then the
// vocabulary of the one ontology with every facet.
std::string buildBusinessExtractionSystemPrompt(const facet_sqlite::Database& db,
                                                const BusinessExtractionPromptOptions& options);

// "Expected coverage contract (cover all listed documents):\n", the contract, then
// "\n\nSource documents:\n\n".
std::string businessExtractionUserPrefix(std::string_view expected_json);

// Appends {"doc_id","source_ref","content"} with the content cut to `limit` bytes, stepping back
// to the start of a character the cut would fall into.
void appendBusinessExtractionDocEntry(std::string& out, const PromptDocumentRow& row,
                                      std::size_t limit);

// The bytes of the row's entry with an empty content, counted without building it.
std::size_t estimateBusinessExtractDocMetadataChars(const PromptDocumentRow& row) noexcept;

// The system prompt and the user prompt (prefix, then "[" entries "]") of the documents the
// budget context selects. Writes the context budget line when the context asks for it and names
// no batch.
PromptPair buildBusinessExtractionPrompts(const facet_sqlite::Database& db,
                                          const BusinessExtractionPromptOptions& options,
                                          const PromptBudgetContext& context);

// ---------------------------------------------------------------------------------------------
// Batches and worker threads

// One batch of documents and, once its call succeeded, its sanitised envelope.
struct ExtractBatchJob {
    std::uint64_t batch_index = 0;
    // Borrowed from the run's batch list, which outlives every job.
    std::span<const std::uint64_t> batch;
    PromptPair prompt;
    std::optional<std::string> part;
    // Set by a worker whose batch failed; the part is then absent.
    std::optional<Error> llm_err;
    std::string llm_err_detail;
};

// Consecutive runs of `batch_size` ids (the last one shorter). No ids give one empty batch, so
// an empty collection still makes one request.
std::vector<std::vector<std::uint64_t>> splitDocIdBatches(std::span<const std::uint64_t> ids,
                                                          std::uint64_t batch_size);

// Runs one batch and stores its part in the job; raises on failure.
using ExtractBatchRunner = std::function<void(ExtractBatchJob& job)>;

// pthread_create's shape, so that tests can refuse a thread.
using ThreadStarter = std::function<int(pthread_t* thread, const pthread_attr_t* attributes,
                                        void* (*body)(void*), void* argument)>;
ThreadStarter systemThreadStarter();

inline constexpr std::size_t kExtractWorkerStackBytes = 16777216;
inline constexpr std::size_t kExtractWorkerGuardBytes = 4096;

// What one worker thread is handed.
struct LlmWorkerCtx {
    const ExtractBatchRunner* run_one = nullptr;
    ExtractBatchJob* job = nullptr;
};

// The thread body: runs the batch and records its outcome in the job. Never throws: a failure
// becomes the job's error, memory exhaustion OutOfMemory, anything else Unexpected.
void businessExtractLlmWorker(LlmWorkerCtx& ctx) noexcept;

// Writes "llm_parallelism", then runs the jobs: in batch order on the calling thread when
// `llm_parallel` is below 2, otherwise in waves of that many joinable threads (16 MiB stack,
// 4096-byte guard) joined in start order. The first failed batch (sequentially), or the lowest
// failed batch of a wave, ends the run: every part is released and its error raised, and later
// batches or waves are never started. A thread that cannot be started raises SystemResources
// (lack of resources, or attributes that cannot be set) or Unexpected, after the threads already
// started have been joined.
void runExtractBatchLlmJobs(std::span<ExtractBatchJob> jobs, std::uint64_t llm_parallel,
                            const ExtractBatchRunner& run_one,
                            const ThreadStarter& start = systemThreadStarter());

// One progress line per id of the batch: loaded ids with their source and size, others with
// source "?" and detail "doc_not_loaded".
void logBusinessExtractBatchDocs(std::string_view step, std::uint64_t batch_index,
                                 std::uint64_t batch_total, std::span<const std::uint64_t> batch,
                                 std::span<const PromptDocumentRow> rows);

// The first row with that id, or none.
const PromptDocumentRow* findPromptDocumentRow(std::span<const PromptDocumentRow> rows,
                                               std::uint64_t doc_id) noexcept;

// ---------------------------------------------------------------------------------------------
// Model calls and the run

struct LiveBusinessExtractOptions {
    std::string_view workspace_id;
    std::string_view collection_id;
    std::string_view ontology_id;
    std::string_view expected_json;
    std::uint64_t limit = 20;
    // 0 lets the context budget plan the batches.
    std::uint64_t batch_size = 0;
    // Threads per wave; 0 and 1 start none.
    std::uint64_t llm_parallel = 1;
    llm::types::ProviderConfig provider;
    std::optional<std::string> context_budget_json;
    std::optional<std::string> request_output_path;
    std::optional<std::string> raw_output_path;
    float temperature = 0.0F;
    std::optional<std::uint32_t> max_tokens;
    TransientRetryIo retry_io = TransientRetryIo::system();
};

// The request body the provider kind's renderer makes for these prompts (json mode on).
std::string renderChatRequestForDebug(const LiveBusinessExtractOptions& options,
                                      const PromptPair& prompt);

// Raises the reader's error when `text` is not one JSON value, and InvalidResponse when that
// value is not an object. Repeated member names are an error.
void validateJsonObject(std::string_view text);

// A reply judged: the provider's key redacted wherever it is quoted, trimmed of blanks; empty, or
// not one JSON object, writes its failure line
// ("empty_content" or "invalid_json", keys redacted) and raises
// InvalidLlmBusinessExtractionResponse; otherwise the sanitised envelope (the sanitiser's errors
// raised without a line).
std::string acceptBusinessExtractReply(const LiveBusinessExtractOptions& options,
                                       const llm::types::ChatResponse& reply);

// One model call and its judgement. With `write_debug_outputs`, the rendered request goes to the
// request file before the call and the raw reply (keys redacted) to the reply file before it is
// judged. Raises HttpRequestFailed after the HTTP failure line, and
// InvalidLlmBusinessExtractionResponse after the reply failure line for an empty reply or one
// that is not a JSON object; returns the sanitised envelope.
std::string callBusinessExtractLlm(const LiveBusinessExtractOptions& options,
                                   const PromptPair& prompt, bool write_debug_outputs);

// "llm_start" lines, the call (debug files for batch 0 only), the part stored in the job, then
// one "llm_done" line per loaded id of the batch.
void runOneExtractBatchLlm(const LiveBusinessExtractOptions& options, ExtractBatchJob& job,
                           std::span<const PromptDocumentRow> rows, std::uint64_t batch_total);

// The merged envelope of the collection's documents, with every progress line of the run.
std::string runLiveBusinessExtraction(const facet_sqlite::Database& db,
                                      const LiveBusinessExtractOptions& options,
                                      const ThreadStarter& start = systemThreadStarter());

} // namespace tool
