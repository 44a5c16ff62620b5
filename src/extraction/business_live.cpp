/*
 * Turns the stored documents of one collection into a single business envelope by asking a
 * language model. The run loads the documents, groups their ids into batches by a fixed size or by
 * the context budget, and builds one prompt pair per batch. A lone batch holding every document
 * goes straight to the model; otherwise the batches become jobs, run in sequence or in waves of
 * threads, and their envelopes are merged in batch order. Database reads and prompt building
 * finish before the first job runs, so workers touch only their own job and shared read-only data.
 * The first failure in batch order discards the envelopes gathered so far and ends the run.
 */
#include "extraction/business_live.hpp"

#include "base/ascii.hpp"
#include "base/decimal.hpp"
#include "base/errors.hpp"
#include "base/fd_io.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "documents/llm/anthropic_client.hpp"
#include "documents/llm/gemini_client.hpp"
#include "documents/llm/http_client.hpp"
#include "documents/llm/manager.hpp"
#include "documents/llm/openai_compat_chat.hpp"
#include "documents/llm_context_budget.hpp"
#include "extraction/business_envelope.hpp"

#include <algorithm>
#include <cerrno>
#include <new>
#include <utility>

namespace tool {
namespace {

// The system prompt is this text, the ontology id, the middle piece, the workspace id and the
// tail. The quotes around both ids are split across neighbouring pieces, so an edit to one piece
// must keep its partner's quote.
constexpr std::string_view kSystemHead =
    "Extract the business graph described by the source documents.\n"
    "\n"
    "Use ontology_id \"";
constexpr std::string_view kSystemAfterOntology = "\".\nUse workspace_id \"";
// Must stay the last fixed piece and end with the vocabulary heading, because the vocabulary read
// from the database is appended directly behind it. The list and member names asked for here are
// the ones the envelope carries.
constexpr std::string_view kSystemTail =
    "\".\n"
    "\n"
    "Return exactly one JSON object with these arrays:\n"
    "- entities_raw: rows with external_id, entity_type, name, confidence, metadata_json object\n"
    "- relations_raw: rows with external_id, edge_type, source_external_id, target_external_id, "
    "valid_from, valid_to, confidence, metadata_json object\n"
    "- entity_aliases_raw: rows with entity_external_id, term, confidence\n"
    "- entity_documents_raw: rows with entity_external_id, doc_id, role, confidence\n"
    "- entity_chunks_raw: rows with entity_external_id, doc_id, chunk_index, role, confidence\n"
    "- relation_properties_raw: rows with relation_external_id, property_key, value_type, "
    "value_text, value_number, value_integer, ref_doc_id, currency\n"
    "\n"
    "Do not return internal numeric IDs. Use stable external_id strings and reference those "
    "strings.\n"
    "\n"
    "Entity types and relation edge types must come from the syndic ontology vocabulary.\n"
    "Use canonical edge_type names from the ontology (for example \"contains\", \"owns\") rather "
    "than LinkML slot aliases.\n"
    "Extract entities and relations for every document listed in expected coverage, not only the "
    "first document.\n"
    "Preserve exact apartment identity: building, block, floor, lot, door_label, tantiemes, "
    "quota_basis.\n"
    "\n"
    "Ontology vocabulary:\n";

// The user prompt is this line, the contract text, the next constant and then the JSON array of
// documents.
constexpr std::string_view kUserPrefixHead =
    "Expected coverage contract (cover all listed documents):\n";
constexpr std::string_view kUserPrefixTail = "\n\nSource documents:\n\n";

// {"doc_id": ,"source_ref": ,"content":""} around the id's digits and the encoded source.
constexpr std::size_t kEntryFrameChars = 10 + 14 + 14;

// The length of the writer's form of `text`: a string with its escapes, or, for text that is
// not UTF-8, the array of its byte values.
std::size_t encodedTextChars(std::string_view text) noexcept {
    // Counts the array form: two brackets, the digits of each byte and a comma before each byte
    // but the first. The bytes FF 41 become [255,65], which is 2 + 3 + (2 + 1) = 8.
    if (!json_writer::isWellFormedUtf8(text)) {
        std::size_t chars = 2;
        for (std::size_t i = 0; i < text.size(); ++i) {
            chars += decimal::digitCount(static_cast<unsigned char>(text[i])) + (i > 0 ? 1 : 0);
        }
        return chars;
    }
    // Starts at 2 for the quotes. The text a"b followed by a line feed gives 2 + 1 + 2 + 1 + 2 =
    // 8.
    std::size_t chars = 2;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' ||
            c == '\r') {
            // These characters have a two-character escape, a backslash and one sign.
            chars += 2;
        } else if (byte < 0x20) {
            chars += 6;
        } else {
            // Counts bytes, not characters: a two-byte UTF-8 letter adds 2, in line with the byte
            // sizes used for the prompt texts.
            chars += 1;
        }
    }
    return chars;
}

// Saturates instead of wrapping, so 4294967296 is shown as 4294967295 and not as 0.
std::uint32_t narrow(std::uint64_t value) noexcept {
    return value > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(value);
}

// Lines about the run as a whole pass doc_id 0 and an empty source_ref; lines about a document
// pass its id, its source and its content size in bytes.
void progress(std::string_view step, std::uint64_t batch_index, std::uint64_t batch_total,
              std::uint64_t doc_id, std::string_view source_ref, std::uint64_t chars,
              std::string_view detail) {
    writeBusinessExtractProgress(step, narrow(batch_index), narrow(batch_total), doc_id, source_ref,
                                 chars, detail);
}

// Gives the worker the signature pthread_create expects. The argument must point to an
// LlmWorkerCtx that lives until the thread is joined. The worker is noexcept, so no exception can
// leave the thread's start function.
void* workerThreadBody(void* argument) {
    businessExtractLlmWorker(*static_cast<LlmWorkerCtx*>(argument));
    return nullptr;
}

// Attributes of every extraction thread, destroyed with the wave.
class WorkerAttributes {
  public:
    WorkerAttributes() {
        if (::pthread_attr_init(&attributes_) != 0) {
            raise(Error::SystemResources, "thread attributes");
        }
        // A destructor does not run for an object whose constructor throws, so the initialised
        // attributes are destroyed by hand before the error is raised.
        if (::pthread_attr_setstacksize(&attributes_, kExtractWorkerStackBytes) != 0 ||
            ::pthread_attr_setguardsize(&attributes_, kExtractWorkerGuardBytes) != 0 ||
            ::pthread_attr_setdetachstate(&attributes_, PTHREAD_CREATE_JOINABLE) != 0) {
            ::pthread_attr_destroy(&attributes_);
            raise(Error::SystemResources, "thread attributes");
        }
    }
    ~WorkerAttributes() { ::pthread_attr_destroy(&attributes_); }
    // A copy would make two destructors destroy the same attributes.
    WorkerAttributes(const WorkerAttributes&) = delete;
    WorkerAttributes& operator=(const WorkerAttributes&) = delete;

    const pthread_attr_t* get() const noexcept { return &attributes_; }

  private:
    pthread_attr_t attributes_{};
};

void releaseParts(std::span<ExtractBatchJob> jobs) noexcept {
    for (ExtractBatchJob& job : jobs) {
        job.part.reset();
    }
}

// Drops the envelopes of the whole run, those of earlier successful waves included, before
// raising: a partial result is not handed on.
[[noreturn]] void failRun(std::span<ExtractBatchJob> jobs, Error code, std::string detail) {
    releaseParts(jobs);
    raise(code, std::move(detail));
}

// The error of the first job in `wave` that failed or left no part, if any.
std::optional<std::pair<Error, std::string>> firstFailure(std::span<const ExtractBatchJob> wave) {
    // Walks in batch order rather than in order of completion, so the reported error does not
    // depend on which thread finished first.
    for (const ExtractBatchJob& job : wave) {
        if (job.llm_err) {
            return std::pair{*job.llm_err, job.llm_err_detail};
        }
        // A job that ended without an error but also without an envelope counts as failed. The
        // merge step relies on this when it dereferences each part.
        if (!job.part) {
            return std::pair{Error::InvalidLlmBusinessExtractionResponse,
                             std::string("batch ended without an envelope")};
        }
    }
    return std::nullopt;
}

// Starts one thread per job of the wave, joins the started ones and only then looks at failures.
// `all` is the whole run, needed so that a failure can release the parts of earlier waves too.
void runWave(std::span<ExtractBatchJob> all, std::span<ExtractBatchJob> wave,
             const ExtractBatchRunner& run_one, const ThreadStarter& start) {
    // Sized once and not resized afterwards, because the threads hold pointers to its elements.
    std::vector<LlmWorkerCtx> contexts(wave.size());
    std::vector<pthread_t> threads;
    // With the room reserved, recording a started thread cannot fail on allocation and leave that
    // thread unjoined.
    threads.reserve(wave.size());
    std::optional<std::pair<Error, std::string>> start_failure;
    {
        const WorkerAttributes attributes;
        for (std::size_t j = 0; j < wave.size(); ++j) {
            // Filled in before the start, since the new thread may read its context at once.
            contexts[j] = {&run_one, &wave[j]};
            pthread_t thread{};
            std::optional<Error> refused;
            try {
                const int rc = start(&thread, attributes.get(), workerThreadBody, &contexts[j]);
                if (rc != 0) {
                    // pthread_create reports EAGAIN when it lacks the resources for another
                    // thread; other codes are treated as unexpected.
                    refused = rc == EAGAIN ? Error::SystemResources : Error::Unexpected;
                }
            } catch (const std::bad_alloc&) {
                // Even a starter that throws must not leave the started threads unjoined.
                refused = Error::OutOfMemory;
            } catch (...) {
                refused = Error::Unexpected;
            }
            if (refused) {
                start_failure =
                    std::pair{*refused, std::string("cannot start an extraction thread")};
                // Starts no further threads but still reaches the join below, as raising here
                // would destroy the contexts while started threads use them.
                break;
            }
            threads.push_back(thread);
        }
    }
    // Every started thread writes into its job and context: none may outlive them.
    for (const pthread_t thread : threads) {
        ::pthread_join(thread, nullptr);
    }
    // A refused start takes precedence over errors of the jobs that did run, because the rest of
    // the wave was not attempted.
    if (start_failure) {
        failRun(all, start_failure->first, start_failure->second);
    }
    // Raising here keeps the next wave, and its model calls, from starting.
    if (const auto failure = firstFailure(wave)) {
        failRun(all, failure->first, failure->second);
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Prompts

std::string buildBusinessExtractionSystemPrompt(const facet_sqlite::Database& db,
                                                const BusinessExtractionPromptOptions& options) {
    std::string prompt;
    prompt.append(kSystemHead)
        .append(options.ontology_id)
        .append(kSystemAfterOntology)
        .append(options.workspace_id)
        .append(kSystemTail);
    appendQualificationVocabulary(prompt, db, options.workspace_id, options.collection_id,
                                  options.ontology_id, "");
    return prompt;
}

std::string businessExtractionUserPrefix(std::string_view expected_json) {
    std::string prefix;
    prefix.reserve(kUserPrefixHead.size() + expected_json.size() + kUserPrefixTail.size());
    prefix.append(kUserPrefixHead).append(expected_json).append(kUserPrefixTail);
    return prefix;
}

// Appends one array element to `out`; the brackets and the commas between elements are the
// caller's. The member order and names must match the frame length used by the size estimate.
void appendBusinessExtractionDocEntry(std::string& out, const PromptDocumentRow& row,
                                      std::size_t limit) {
    json_writer::Writer w(out);
    w.beginObject();
    w.key("doc_id");
    w.integer(row.doc_id);
    w.key("source_ref");
    w.string(row.source_ref);
    w.key("content");
    // A byte cut inside a character would turn the whole content into an array of byte values,
    // which the model reads as numbers; the cut steps back to the character's start instead.
    w.string(llm_context_budget::limitedContent(row.content, limit));
    w.endObject();
}

// The length of an entry with empty content, used as the fixed cost of a document in the budget.
// With doc_id 42 and source_ref a.pdf it is 38 + 2 + 7 = 47. A change to the entry's members must
// be made here as well.
std::size_t estimateBusinessExtractDocMetadataChars(const PromptDocumentRow& row) noexcept {
    return kEntryFrameChars + decimal::digitCount(row.doc_id) + encodedTextChars(row.source_ref);
}

PromptPair buildBusinessExtractionPrompts(const facet_sqlite::Database& db,
                                          const BusinessExtractionPromptOptions& options,
                                          const PromptBudgetContext& context) {
    PromptPair pair;
    // Built first because its length is an input to the document limits computed below.
    pair.system = buildBusinessExtractionSystemPrompt(db, options);
    const std::string prefix = businessExtractionUserPrefix(options.expected_json);
    const PromptDocumentSelection selection = selectPromptDocuments(
        db, options.workspace_id, options.collection_id, options.limit, context);
    const llm_context_budget::PromptBudgetReport report =
        computePromptDocumentLimits(context, selection.rows, pair.system.size(), prefix.size(),
                                    estimateBusinessExtractDocMetadataChars);
    // Prompts restricted to certain documents, as the batch prompts are, write no budget report
    // even when the flag is set.
    if (context.write_budget_report && !context.doc_ids) {
        llm_context_budget::writeContextBudgetReport(report);
    }
    pair.user = prefix;
    pair.user.push_back('[');
    for (std::size_t i = 0; i < selection.rows.size(); ++i) {
        if (i > 0) {
            pair.user.push_back(',');
        }
        // The limits run parallel to the selected rows, so both are read with the same index.
        appendBusinessExtractionDocEntry(pair.user, *selection.rows[i], report.per_doc_limits[i]);
    }
    pair.user.push_back(']');
    return pair;
}

// ---------------------------------------------------------------------------------------------
// Batches and worker threads

std::vector<std::vector<std::uint64_t>> splitDocIdBatches(std::span<const std::uint64_t> ids,
                                                          std::uint64_t batch_size) {
    std::vector<std::vector<std::uint64_t>> batches;
    if (ids.empty()) {
        // No ids give one empty batch, not zero batches, so a run over an empty collection with a
        // fixed batch size still plans one model call.
        batches.emplace_back();
        return batches;
    }
    // A size of 0 or one beyond the number of ids means a single batch. Capping it also ensures
    // that the value fits size_t and that the loop below advances.
    const std::size_t size = batch_size == 0 || batch_size > ids.size()
                                 ? ids.size()
                                 : static_cast<std::size_t>(batch_size);
    for (std::size_t start = 0; start < ids.size(); start += size) {
        // The last batch takes what is left: five ids with size 2 give batches of 2, 2 and 1.
        const std::size_t count = std::min(size, ids.size() - start);
        batches.emplace_back(ids.begin() + static_cast<std::ptrdiff_t>(start),
                             ids.begin() + static_cast<std::ptrdiff_t>(start + count));
    }
    return batches;
}

// The starter used for real threads. It is passed in as a function, so a caller can substitute one
// that refuses or throws.
ThreadStarter systemThreadStarter() {
    return [](pthread_t* thread, const pthread_attr_t* attributes, void* (*body)(void*),
              void* argument) { return ::pthread_create(thread, attributes, body, argument); };
}

// Runs one job on its thread and turns whatever it throws into the job's error fields, which the
// starting thread reads after the join.
void businessExtractLlmWorker(LlmWorkerCtx& ctx) noexcept {
    ExtractBatchJob& job = *ctx.job;
    try {
        (*ctx.run_one)(job);
        return;
    } catch (const Failure& failure) {
        job.llm_err = failure.code();
        job.llm_err_detail = failure.detail();
    } catch (const std::bad_alloc&) {
        job.llm_err = Error::OutOfMemory;
    } catch (...) {
        job.llm_err = Error::Unexpected;
    }
    // Reached only after an exception. The runner may have stored an envelope before it failed,
    // for example when a later progress line raises, and a failed job must not keep one.
    job.part.reset();
}

// Runs the jobs and returns only if each of them left an envelope; otherwise the parts are
// released and an error is raised. No thread is left running in either case.
void runExtractBatchLlmJobs(std::span<ExtractBatchJob> jobs, std::uint64_t llm_parallel,
                            const ExtractBatchRunner& run_one, const ThreadStarter& start) {
    const std::uint64_t parallel = llm_parallel == 0 ? 1 : llm_parallel;
    progress("llm_parallelism", 0, jobs.size(), 0, "", 0,
             "llm_parallel=" + std::to_string(parallel));
    // Without parallelism the jobs run on the calling thread. An exception stops the loop and
    // passes through unchanged instead of going into the job's error fields.
    if (parallel < 2) {
        try {
            for (ExtractBatchJob& job : jobs) {
                run_one(job);
            }
        } catch (...) {
            releaseParts(jobs);
            throw;
        }
    } else {
        for (std::size_t first = 0; first < jobs.size();) {
            // Five jobs with a parallelism of 2 run as waves of 2, 2 and 1. A wave is joined
            // before the next begins, so its slowest job holds up the following one.
            const std::size_t count =
                static_cast<std::size_t>(std::min<std::uint64_t>(parallel, jobs.size() - first));
            runWave(jobs, jobs.subspan(first, count), run_one, start);
            first += count;
        }
    }
    // For the sequential road this is the first check that each job left an envelope; the waves
    // have already made it.
    if (const auto failure = firstFailure(jobs)) {
        failRun(jobs, failure->first, failure->second);
    }
}

// The result points into `rows` and is valid as long as they are; null means the id was not
// loaded.
const PromptDocumentRow* findPromptDocumentRow(std::span<const PromptDocumentRow> rows,
                                               std::uint64_t doc_id) noexcept {
    for (const PromptDocumentRow& row : rows) {
        if (row.doc_id == doc_id) {
            return &row;
        }
    }
    return nullptr;
}

// The size reported is that of the loaded content, not of the possibly shortened text that goes
// into the prompt.
void logBusinessExtractBatchDocs(std::string_view step, std::uint64_t batch_index,
                                 std::uint64_t batch_total, std::span<const std::uint64_t> batch,
                                 std::span<const PromptDocumentRow> rows) {
    for (const std::uint64_t id : batch) {
        if (const PromptDocumentRow* row = findPromptDocumentRow(rows, id)) {
            progress(step, batch_index, batch_total, id, row->source_ref, row->content.size(), "");
        } else {
            progress(step, batch_index, batch_total, id, "?", 0, "doc_not_loaded");
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Model calls and the run

namespace {

std::string summaryDetail(std::string_view envelope_json) {
    return businessExtractionSummaryDetail(summarizeBusinessExtractionEnvelope(envelope_json),
                                           envelope_json.size());
}

void writeDebugFile(const std::optional<std::string>& path, std::string_view bytes) {
    if (path) {
        fd_io::writeFileAtomically(*path, bytes);
    }
}

void writeReplyFailure(const LiveBusinessExtractOptions& options, std::string_view reason,
                       const llm::types::ChatResponse& reply,
                       std::optional<std::string> parse_error) {
    writeLlmBusinessExtractionFailure({std::string(reason), options.provider.model, reply.content,
                                       reply.raw_json, std::move(parse_error)},
                                      options.provider.api_key);
}

} // namespace

// Rebuilds the request body from the options instead of capturing the one that is sent, so changes
// to how the request is made must be repeated here. For Gemini the renderer is not given the model
// name.
std::string renderChatRequestForDebug(const LiveBusinessExtractOptions& options,
                                      const PromptPair& prompt) {
    llm::types::ChatRequest request;
    request.messages = llm::types::systemAndUserMessages(prompt.system, prompt.user);
    request.temperature = options.temperature;
    request.max_tokens = options.max_tokens;
    request.json_mode = true;
    switch (options.provider.kind) {
    case llm::types::ProviderKind::gemini:
        return llm::gemini::client::renderGenerateContentRequest(request);
    case llm::types::ProviderKind::anthropic:
        return llm::anthropic::client::renderMessagesRequest(options.provider.model, request);
    default:
        return llm::openai_compat::chat::renderRequest(options.provider.model, request);
    }
}

// Checks the syntax and the root kind only; the reader's own errors pass through, and the members
// are left to the sanitiser.
void validateJsonObject(std::string_view text) {
    if (json_reader::parse(text).kind != json_reader::Kind::object) {
        raise(Error::InvalidResponse, "reply is not a JSON object");
    }
}

std::string acceptBusinessExtractReply(const LiveBusinessExtractOptions& options,
                                       const llm::types::ChatResponse& reply) {
    // A model that quotes its key would otherwise carry it into the graph, the result and the
    // merge dumps; a key is never business data.
    const std::string content =
        llm::http_client::redactOptionalKey(reply.content, options.provider.api_key);
    // Models may surround the object with blanks or line feeds; a reply made up of nothing else is
    // reported as empty rather than as invalid JSON.
    const std::string_view trimmed = ascii::trim(content, ascii::kJsonBlanks);
    if (trimmed.empty()) {
        writeReplyFailure(options, "empty_content", reply, std::nullopt);
        raise(Error::InvalidLlmBusinessExtractionResponse, "empty reply");
    }
    try {
        // Must come before the sanitiser, which turns a root that is not an object into {}. A
        // reply of [] would otherwise pass as a valid extraction without rows.
        validateJsonObject(trimmed);
    } catch (const Failure& failure) {
        // The failure record keeps the precise error name, while the caller sees one code for
        // syntax errors and wrong roots alike.
        writeReplyFailure(options, "invalid_json", reply, std::string(errorName(failure.code())));
        raise(Error::InvalidLlmBusinessExtractionResponse, "reply is not a JSON object");
    }
    return sanitizeBusinessExtractionJson(trimmed);
}

// The request file is written before the call and the raw reply before it is checked, so both are
// there to look at when the call or the check fails.
std::string callBusinessExtractLlm(const LiveBusinessExtractOptions& options,
                                   const PromptPair& prompt, bool write_debug_outputs) {
    if (write_debug_outputs && options.request_output_path) {
        // The body only: the URL and the headers, which carry the key, stay out of the file.
        writeDebugFile(options.request_output_path, renderChatRequestForDebug(options, prompt));
    }
    const llm::types::ChatResponse reply =
        chatJson(options.provider, llm::types::systemAndUserMessages(prompt.system, prompt.user),
                 options.temperature, options.max_tokens, &options.retry_io);
    if (write_debug_outputs && options.raw_output_path) {
        // A reply may quote the key it was sent with.
        writeDebugFile(options.raw_output_path, llm::http_client::redactOptionalKey(
                                                    reply.raw_json, options.provider.api_key));
    }
    return acceptBusinessExtractReply(options, reply);
}

void runOneExtractBatchLlm(const LiveBusinessExtractOptions& options, ExtractBatchJob& job,
                           std::span<const PromptDocumentRow> rows, std::uint64_t batch_total) {
    logBusinessExtractBatchDocs("llm_start", job.batch_index, batch_total, job.batch, rows);
    // Only batch 0 writes the debug files: the paths are shared by the run, and parallel batches
    // would overwrite each other's output.
    job.part = callBusinessExtractLlm(options, job.prompt, job.batch_index == 0);
    // The counts cover the whole batch and are repeated on the line of each of its documents; they
    // are not counts per document.
    const std::string detail = summaryDetail(*job.part);
    for (const std::uint64_t id : job.batch) {
        if (const PromptDocumentRow* row = findPromptDocumentRow(rows, id)) {
            progress("llm_done", job.batch_index, batch_total, id, row->source_ref,
                     row->content.size(), detail);
        }
    }
}

std::string runLiveBusinessExtraction(const facet_sqlite::Database& db,
                                      const LiveBusinessExtractOptions& options,
                                      const ThreadStarter& start) {
    // libcurl's global set-up is not thread-safe: it must be done before a worker exists.
    llm::http_client::initialiseForProcess();
    // Loaded once for the whole run. The prompt context and the workers refer to these rows
    // without copying them, so the vector must stay unchanged until the jobs are done.
    const std::vector<PromptDocumentRow> rows = loadPromptDocuments(
        db, options.workspace_id, options.collection_id, options.limit, std::nullopt);
    const std::size_t n = rows.size();
    // Parallel arrays in row order: the budget functions below take the id and the size of a
    // document from the same position.
    std::vector<std::uint64_t> ids;
    std::vector<std::size_t> sizes;
    ids.reserve(n);
    sizes.reserve(n);
    for (const PromptDocumentRow& row : rows) {
        ids.push_back(row.doc_id);
        sizes.push_back(row.content.size());
    }
    progress("docs_loaded", 0, n, 0, "", 0,
             "doc_count=" + std::to_string(n) +
                 " batch_size=" + std::to_string(options.batch_size == 0 ? n : options.batch_size));
    for (const PromptDocumentRow& row : rows) {
        progress("doc_inventory", 0, n, row.doc_id, row.source_ref, row.content.size(), "");
    }

    const BusinessExtractionPromptOptions prompt_options{options.workspace_id,
                                                         options.collection_id, options.ontology_id,
                                                         options.expected_json, options.limit};
    const std::string provider_name = budgetProviderName(options.provider);
    std::vector<std::vector<std::uint64_t>> batches;
    // A fixed batch size skips the budget planning and its reports; the documents are then cut by
    // count alone.
    if (options.batch_size > 0) {
        batches = splitDocIdBatches(ids, options.batch_size);
    } else {
        const std::size_t system_chars =
            buildBusinessExtractionSystemPrompt(db, prompt_options).size();
        // The part of the user prompt that is there whatever the content limits are: the prefix
        // plus each document's entry without its content.
        std::size_t fixed_user_chars = businessExtractionUserPrefix(options.expected_json).size();
        for (const PromptDocumentRow& row : rows) {
            fixed_user_chars += estimateBusinessExtractDocMetadataChars(row);
        }
        const llm_context_budget::BudgetSpec spec = llm_context_budget::loadBudget(
            provider_name, options.provider.model, options.context_budget_json);
        llm_context_budget::PromptBudgetReport report =
            llm_context_budget::computeDocumentCharLimits(spec, ids, sizes, system_chars,
                                                          fixed_user_chars);
        report.provider = provider_name;
        report.model = options.provider.model;
        llm_context_budget::writeContextBudgetReport(report);
        // When the budget holds all documents in one prompt they stay together; otherwise the
        // planner splits them with the same figures.
        if (!report.needs_batch) {
            batches.push_back(ids);
        } else {
            batches = llm_context_budget::planBudgetBatches(spec, ids, sizes, system_chars,
                                                            fixed_user_chars);
            llm_context_budget::writeContextBudgetBatchReport(batches);
        }
    }
    const std::size_t k = batches.size();
    progress("batches_planned", 0, k, 0, "", 0, "batch_count=" + std::to_string(k));

    PromptBudgetContext context{provider_name,
                                options.provider.model,
                                options.context_budget_json,
                                std::nullopt,
                                std::span<const PromptDocumentRow>(rows),
                                false};
    // A single batch with every document needs no job and no merge, so the sanitised reply is
    // returned as it is. The context still has no document filter at this point.
    if (k == 1 && batches[0].size() == n) {
        return callBusinessExtractLlm(
            options, buildBusinessExtractionPrompts(db, prompt_options, context), true);
    }

    std::vector<ExtractBatchJob> jobs(k);
    for (std::size_t i = 0; i < k; ++i) {
        logBusinessExtractBatchDocs("prompt_build", i, k, batches[i], rows);
        // The one context is pointed at each batch in turn. The prompts are built here, on the
        // calling thread, because they read the database; the workers get finished text.
        context.doc_ids = std::span<const std::uint64_t>(batches[i]);
        jobs[i].batch_index = i;
        jobs[i].batch = batches[i];
        jobs[i].prompt = buildBusinessExtractionPrompts(db, prompt_options, context);
    }
    runExtractBatchLlmJobs(
        jobs, options.llm_parallel,
        [&](ExtractBatchJob& job) { runOneExtractBatchLlm(options, job, rows, k); }, start);

    std::vector<std::string> parts;
    parts.reserve(k);
    for (ExtractBatchJob& job : jobs) {
        // The dereference relies on the run above having raised if a job had no envelope. Moving
        // in job order keeps the parts in batch order, which decides whose row wins when two
        // batches name the same external id.
        parts.push_back(std::move(*job.part));
        // Moving the string out leaves the optional engaged with a moved-from value; the reset
        // makes the job plainly empty.
        job.part.reset();
    }
    progress("merge_start", 0, parts.size(), 0, "", 0, "");
    std::string merged = mergeBusinessExtractionEnvelopes(parts);
    progress("merge_done", 0, parts.size(), 0, "", 0, summaryDetail(merged));
    return merged;
}

} // namespace tool
