// Document profiling: the profiling job and its queue, the model call that classifies one
// document, the contextual retrieval that gives each stored chunk a model-written context and an
// embedding, the storing of a profiled document with the chunking policy's chunks, and the worker
// that drains the profiling queue. The tool's profiling commands are built on it.
//
// Model and embedding calls are always made before a transaction is opened, so a slow endpoint
// never holds the database's write lock. Single-threaded: one request at a time.
#pragma once

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "documents/chunker.hpp"
#include "documents/chunking_policy.hpp"
#include "documents/corpus_profile.hpp"
#include "documents/legal_chunker.hpp"
#include "documents/llm/llm_provider.hpp"
#include "store/facet_sqlite.hpp"
#include "store/queue_sqlite.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace search_sqlite {
class SearchSyncCache;
}

namespace tool {

inline constexpr std::string_view kDefaultProfileQueue = "document_profile";
inline constexpr std::uint64_t kDefaultSampleChars = 12000;

// ---------------------------------------------------------------------------------------------
// Jobs, sidecars and file listing

// One profiling job: the document file, its origin, the prompt's sample budget and, all three
// or none, where the profiled document is stored.
struct DocumentProfileJob {
    std::string content_path;
    std::string source_ref;
    std::uint64_t sample_chars = 12000;
    std::optional<std::string> workspace_id;
    std::optional<std::string> collection_id;
    std::optional<std::uint64_t> doc_id;
    std::string language = "english";
};

// A job as the queue carries it: all seven members, absent ones as null.
struct DocumentProfileJobRecord {
    const DocumentProfileJob& job;
    void writeJson(json_writer::Writer& writer) const;
};

// The job's message text.
std::string documentProfileJobJson(const DocumentProfileJob& job);

// Reads a job. Unknown members are skipped; MissingField without "content_path" or
// "source_ref"; DuplicateField for a repeated member; the JSON reader's errors otherwise.
DocumentProfileJob parseDocumentProfileJob(std::string_view text);

// What the enqueue command takes from the normaliser's sidecar beside a text file.
struct NormalizedSidecar {
    std::optional<std::string> source_path;
    std::optional<std::string> language;
};

// Only "source_path" and "language" are read, each a string or null.
NormalizedSidecar parseNormalizedSidecar(std::string_view text);

// The most the enqueue command reads of a sidecar. The normaliser writes seven short members,
// two of them paths: even two paths of PATH_MAX bytes, every byte written as a \u escape, stay
// under 50 KiB. 1 MiB leaves room for members a user adds by hand and still refuses a file that
// is no sidecar before it is read into memory.
inline constexpr std::size_t kMaxSidecarBytes = std::size_t{1} << 20;

// Appends the path of every regular file below `dir` ("<dir>/<name>", recursively), in the
// directory's own order. Symbolic links, even to files or directories, and special files are
// skipped. Raises the file error of the first directory that cannot be opened or read; paths
// appended before it stay.
void collectRegularFilesRecursive(const std::string& dir, std::vector<std::string>& out);

// Whether the path's extension is one of `extensions` (a leading "." optional on both sides,
// ASCII case ignored). An empty list selects everything; only an item "." selects a file
// without extension.
bool matchesIncludedExtension(std::string_view path, std::span<const std::string> extensions);

// Stable ascending byte order, bytes compared as unsigned; a proper prefix sorts first.
void sortStringsAscending(std::vector<std::string>& values);

struct EnqueueProfilePathOptions {
    std::string path;
    std::optional<std::string> source_ref;
    std::uint64_t sample_chars = kDefaultSampleChars;
    std::optional<std::string> workspace_id;
    std::optional<std::string> collection_id;
    std::optional<std::uint64_t> doc_id;
    std::string language = "english";
};

// Builds one file's job (its sidecar, when there is one, giving the source and language) and
// sends it as one autocommitted message. The document file itself is not opened.
void enqueueProfilePath(const queue_sqlite::QueueStore& queue, std::string_view queue_name,
                        const EnqueueProfilePathOptions& options);

// ---------------------------------------------------------------------------------------------
// Profiling one document

struct DocumentProfileOptions {
    std::string_view text;
    std::optional<std::string> source_ref;
    std::optional<std::string> llm_provider_arg;
    std::optional<std::string> base_url;
    std::optional<std::string> api_key;
    std::optional<std::string> model;
    const llm_provider::EnvValues* env_values = nullptr;
    std::uint64_t sample_chars = kDefaultSampleChars;
    std::optional<std::string> mock_profile_file;
    float temperature = 0.0F;
    std::uint32_t max_tokens = 1200;
    bool dry_run = false;
};

// The profile JSON text: the dry-run object, the mock file's bytes once they validate, or the
// model's reply once it validates (one chat call, no retry wrapper beyond the HTTP client's
// own). An HTTP failure with a status leaves the LLM_HTTP_FAILURE_JSON line on standard error.
std::string profileDocumentContent(const DocumentProfileOptions& options);

// ---------------------------------------------------------------------------------------------
// Contextual retrieval

// How chunks get a model-written context and embeddings before they are stored. Off by default;
// the profiling worker fills the rest when it turns it on.
struct ContextualRetrievalOptions {
    std::optional<std::string> base_url;
    std::optional<std::string> api_key;
    std::optional<std::string> model;
    std::uint64_t max_doc_chars = 0;
    std::optional<std::uint64_t> search_table_id;
    std::optional<std::string> embedding_base_url;
    std::optional<std::string> embedding_api_key;
    std::optional<std::string> embedding_model;
    float temperature = 0.0F;
    std::uint32_t max_tokens = 0;
    bool enabled = false;
    // Low bits of a chunk's search id that hold its chunk index (0 to 63).
    std::uint8_t chunk_bits = 8;
};

// The contextual result of one chunk.
struct ChunkContextualMetadata {
    std::string context;
    std::string contextualized_content;
    std::uint64_t doc_context_chars = 0;
};

// The document as shown with each chunk: whole when `max_chars` is 0 or it fits, a prefix below
// 64, else its first and last halves around a truncation marker. No cut falls inside a UTF-8
// character: each moves back to the character's first byte (the tail then starts earlier).
std::string boundedDocumentContext(std::string_view text, std::uint64_t max_chars);

// A copy without leading and trailing spaces, tabs, line feeds and carriage returns.
std::string trimAndDupe(std::string_view text);

// The two messages of one context request.
std::string contextSystemText();
std::string contextUserText(std::string_view document_context, std::string_view source_ref,
                            const corpus_profile::DocumentProfile& profile,
                            const chunking_policy::ChunkingDecision& decision,
                            const chunker::Chunk& chunk);

// Asks the "default" chat endpoint for one chunk's context. InvalidArguments without base URL or
// model; the chat client's errors.
ChunkContextualMetadata contextualizeChunk(std::string_view text, std::string_view source_ref,
                                           const corpus_profile::DocumentProfile& profile,
                                           const chunking_policy::ChunkingDecision& decision,
                                           const chunker::Chunk& chunk,
                                           const ContextualRetrievalOptions& options);

inline constexpr std::size_t kEmbeddingBatchSize = 64;

// One vector per text, in order, asked in batches of at most 64. Nothing is sent for no texts;
// InvalidArguments without embedding URL or model; InvalidResponse when a batch's answer holds
// another number of vectors.
std::vector<std::vector<float>> embedContextualTexts(std::span<const std::string> texts,
                                                     const ContextualRetrievalOptions& options);

// (doc_id << chunk_bits) | chunk_index. ChunkIndexExceedsChunkBits, DocIdExceedsChunkBits.
std::uint64_t chunkSyntheticId(std::uint64_t doc_id, std::uint64_t chunk_index,
                               unsigned chunk_bits);

// One chunk's search document, chunk vector and search embedding, in the caller's transaction.
struct ContextualChunkIndex {
    std::string_view workspace_id;
    std::string_view collection_id;
    std::uint64_t doc_id = 0;
    std::uint32_t chunk_index = 0;
    std::string_view contextualized_content;
    std::string_view language;
    std::span<const float> vector;
};
// `search_cache`, when given, is a sync cache of `db` (nullptr: the sync prepares its own).
void indexContextualChunk(const facet_sqlite::Database& db, const ContextualChunkIndex& chunk,
                          const ContextualRetrievalOptions& options,
                          search_sqlite::SearchSyncCache* search_cache = nullptr);

// Where one document's contextual chunks are indexed: the search table and the synthetic ids of
// its chunks, in chunk order.
struct ContextualSearchTarget {
    std::uint64_t table_id = 0;
    std::string_view workspace_id;
    std::string_view collection_id;
    std::uint64_t doc_id = 0;
    // The id chunk 0 has (the doc id shifted by the chunk bits).
    std::uint64_t first_id = 0;
    std::vector<std::uint64_t> search_ids;
};

// Decides, reading only, where a document's contextual chunks may go. The search table must be a
// facet table of the document's own workspace: never the agent facts' table (it holds every
// workspace's facts under their own ids), never another workspace's table. Then the ids are
// checked as `refuseTakenSearchIds` does. Raises InvalidArguments (no search table id),
// TableNotFound (no facet table has the id), WorkspaceMismatch, ChunkIndexExceedsChunkBits,
// DocIdExceedsChunkBits, ValueOutOfRange (an id beyond the stored 63 bits) and the store's errors.
ContextualSearchTarget contextualSearchTarget(const facet_sqlite::Database& db,
                                              std::string_view workspace_id,
                                              std::string_view collection_id, std::uint64_t doc_id,
                                              std::span<const chunker::Chunk> chunks,
                                              const ContextualRetrievalOptions& options);

// Raises WorkspaceMismatch when a search document already holds one of the target's ids and is
// not that same chunk's own contextual document (the chunk's stored contextualised text, in its
// row's metadata, equals the document's text): the synthetic id is made of the doc id and the
// chunk index alone, so a document of another collection or workspace, or a plain document of
// the table, can hold it. One range read of the table's documents and the chunk rows they meet.
void refuseTakenSearchIds(const facet_sqlite::Database& db, const ContextualSearchTarget& target);

// The contextual documents of one document's chunks in a range of indexes, found through the
// chunks' rows: the document at a chunk's synthetic id (`?5`, the id of chunk 0, plus the index)
// in search table `?1` whose text is the contextualised text the chunk's row records, unless a
// chunk of another collection of the workspace (same doc id and index, so the same id) records
// that text too. `?6` and `?7` bound the indexes. The other collections are looked up one by one
// (CROSS JOIN keeps that order), each on the chunk key.
inline constexpr std::string_view kOwnContextualIdsFromSql =
    "SELECT s.doc_id FROM chunks_raw c "
    "JOIN search_documents s ON s.table_id = ?1 AND s.doc_id = ?5 + c.chunk_index "
    "WHERE c.workspace_id = ?2 AND c.collection_id = ?3 AND c.doc_id = ?4 "
    "AND c.chunk_index BETWEEN ?6 AND ?7 "
    "AND CASE WHEN json_valid(c.metadata_json) THEN json_extract(c.metadata_json, "
    "'$.contextual_retrieval.contextualized_content') IS s.content ELSE 0 END "
    "AND NOT EXISTS (SELECT 1 FROM collections k CROSS JOIN chunks_raw o "
    "ON o.workspace_id = ?2 AND o.collection_id = k.collection_id AND o.doc_id = ?4 "
    "AND o.chunk_index = c.chunk_index "
    "WHERE k.workspace_id = ?2 AND k.collection_id <> ?3 "
    "AND CASE WHEN json_valid(o.metadata_json) THEN json_extract(o.metadata_json, "
    "'$.contextual_retrieval.contextualized_content') IS s.content ELSE 0 END) "
    "ORDER BY c.chunk_index";

// The chunks of one document from `first_index` on, whose contextual documents are to go.
struct ContextualChunksFrom {
    std::string_view workspace_id;
    std::string_view collection_id;
    std::uint64_t doc_id = 0;
    std::uint32_t first_index = 0;
};

// Takes the contextual documents of the chunks from `first_index` on (see
// `kOwnContextualIdsFromSql`) out of the options' search table, with `search_sqlite::
// removeSearchDocument`; every other document of the table stays. Reads the chunks' rows, so it
// runs before they are removed. Nothing without a search table id, or when no chunk from
// `first_index` on has an id under the options' chunk bits. Raises TableNotFound or
// WorkspaceMismatch when there is something to remove and the table is not a facet table of the
// workspace, and the search index's and the store's errors.
void removeContextualChunksFrom(const facet_sqlite::Database& db,
                                const ContextualChunksFrom& chunks,
                                const ContextualRetrievalOptions& options,
                                search_sqlite::SearchSyncCache* search_cache = nullptr);

// ---------------------------------------------------------------------------------------------
// Storing a profiled document

struct PersistProfiledDocumentResult {
    std::uint32_t chunk_count = 0;
};

// The legal chunker's label for a splitter profile: legal_consolidated and legal_amendment map to
// themselves, every other profile to legal_article.
legal_chunker::LegalProfile legalProfileFor(corpus_profile::SplitterProfile profile) noexcept;

// A document cut as the chunking decision says: the legal chunker with the decision's sizes when
// it asks for the specialised splitter, the generic chunker otherwise. The profiling worker and
// the offline corpus evaluation both cut this way, so that the evaluation scores what is stored.
std::vector<chunker::Chunk> chunkByDecision(std::string_view text,
                                            const chunking_policy::ChunkingDecision& decision);

// The stored document's metadata: {"pipeline","document_profile","chunking_decision"}, the
// profile written back with its members in the order received.
std::string profileMetadataJson(const json_reader::Value& profile_value,
                                const chunking_policy::ChunkingDecision& decision);

// A stored chunk's metadata: {"pipeline","splitter_profile","rationale","contextual_retrieval"},
// the last {"enabled":false} without a contextual result.
std::string chunkingMetadataJson(const chunking_policy::ChunkingDecision& decision,
                                 const ChunkContextualMetadata* contextual);

// Stores a profiled document: the workspace and collection (each committed on its own first),
// then, in one transaction, the document (keeping a stored nanoid) and its chunks cut by the
// chunking policy. With contextual retrieval every chunk's context and embedding are asked for
// first, outside the transaction, and its search rows written with it (through `search_cache`
// when given, a cache of `db` kept by the caller across documents). A document stored before
// with more chunks loses those past the new end (`collections_sqlite::deleteChunksFrom`) and,
// with contextual retrieval, their contextual documents in the search table
// (`removeContextualChunksFrom`). A job whose collection belongs to another workspace, or whose
// chunks may not go to the search table named (see `contextualSearchTarget`), is refused before
// anything is written or asked of a model. Raises InvalidArguments for a job without its
// workspace, collection or doc id, WorkspaceMismatch, the search target's errors, the model and
// embedding errors, and the store's errors.
PersistProfiledDocumentResult
persistProfiledDocument(const facet_sqlite::Database& db, const DocumentProfileJob& job,
                        std::string_view text, const corpus_profile::DocumentProfile& profile,
                        const json_reader::Value& profile_value,
                        const ContextualRetrievalOptions& contextual_options,
                        search_sqlite::SearchSyncCache* search_cache = nullptr);

// ---------------------------------------------------------------------------------------------
// The worker

struct ProfileWorkerOptions {
    std::string queue = std::string(kDefaultProfileQueue);
    std::optional<std::string> llm_provider_arg;
    std::optional<std::string> base_url;
    std::optional<std::string> api_key;
    std::optional<std::string> model;
    const llm_provider::EnvValues* env_values = nullptr;
    std::optional<std::string> mock_profile_file;
    float temperature = 0.0F;
    std::uint32_t max_tokens = 1200;
    bool archive_failures = false;
    ContextualRetrievalOptions contextual;
};

// A message delivered this many times or more whose handling meets an error that would end the
// run is recorded as failed and archived instead, so that one bad job cannot hold the queue.
inline constexpr std::int64_t kPoisonDeliveryLimit = 5;

// Handles one message and appends its result record to `out` (no separator); a targeted job is
// stored through `db`, the queue's own connection. Raises what ends the run: queue archive
// errors, OutOfMemory, and, on deliveries before the fifth, a job naming only part of its target
// (InvalidArguments) and persistence errors. `search_cache`, when given, is a sync cache of `db`
// that the run keeps for all its messages.
void processProfileQueueMessage(const facet_sqlite::Database& db,
                                const queue_sqlite::QueueStore& queue,
                                const queue_sqlite::Message& message,
                                const ProfileWorkerOptions& options, std::string& out,
                                search_sqlite::SearchSyncCache* search_cache = nullptr);

} // namespace tool
