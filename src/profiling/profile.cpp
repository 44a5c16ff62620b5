// Profiling jobs, the profiling call, contextual retrieval of chunks and the handling of one
// queued profiling job. The commands that use them are in commands/tool_cmd_profile.cpp.
#include "profiling/profile.hpp"

#include "base/diagnostics.hpp"
#include "base/errors.hpp"
#include "base/fd_io.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "documents/corpus_profile_prompt.hpp"
#include "documents/document_normalize.hpp"
#include "documents/llm/http_client.hpp"
#include "documents/llm/manager.hpp"
#include "documents/llm/types.hpp"
#include "extraction/llm_lines.hpp"
#include "search/search_sqlite.hpp"
#include "store/collections_sqlite.hpp"
#include "store/workspace_slug.hpp"

#include <algorithm>

namespace tool {

// ---------------------------------------------------------------------------------------------
// Enqueueing

void enqueueProfilePath(const queue_sqlite::QueueStore& queue, std::string_view queue_name,
                        const EnqueueProfilePathOptions& options) {
    // Stays default-constructed when there is no sidecar file, so the value_or calls below fall
    // through to the options.
    NormalizedSidecar sidecar;
    try {
        // The sidecar's name is the full content path plus a suffix: "a/b.txt" is described by
        // "a/b.txt.metadata.json".
        sidecar = parseNormalizedSidecar(fd_io::readWholeFile(
            options.path + ".metadata.json", fd_io::kFileErrors, kMaxSidecarBytes));
    } catch (const Failure& failure) {
        // A missing sidecar is normal. One that cannot be read or parsed stops the enqueueing, so
        // that no job is queued with metadata silently left out.
        if (failure.code() != Error::FileNotFound) {
            throw;
        }
    }
    DocumentProfileJob job;
    job.content_path = options.path;
    // The most explicit source wins: the caller's source_ref, then the original path noted in the
    // sidecar, then the content path itself.
    job.source_ref = options.source_ref.value_or(sidecar.source_path.value_or(options.path));
    job.sample_chars = options.sample_chars;
    job.workspace_id = options.workspace_id;
    job.collection_id = options.collection_id;
    job.doc_id = options.doc_id;
    // The order is the reverse of source_ref: a language recorded in the sidecar wins over the one
    // in the options, which serves as the fallback.
    job.language = sidecar.language.value_or(options.language);
    queue.sendJson(queue_name, DocumentProfileJobRecord{job});
}

// ---------------------------------------------------------------------------------------------
// Profiling

namespace {

// Renders the request a dry run would have sent: the source, the system and user messages in
// sending order, and the sample size. It takes the finished prompt, so what is printed is the text
// that a real run passes to the model.
std::string dryRunObject(const corpus_profile_prompt::Prompt& prompt, std::string_view source_ref,
                         std::uint64_t sample_chars) {
    std::string out;
    json_writer::Writer writer(out);
    writer.beginObject();
    writer.key("source_ref");
    writer.string(source_ref);
    writer.key("messages");
    writer.beginArray();
    for (const auto& [role, content] :
         {std::pair<std::string_view, std::string_view>{"system", prompt.system},
          {"user", prompt.user}}) {
        writer.beginObject();
        writer.key("role");
        writer.string(role);
        writer.key("content");
        writer.string(content);
        // The messages here are plain text, so "parts" is written as an empty array.
        writer.key("parts");
        writer.beginArray();
        writer.endArray();
        writer.endObject();
    }
    writer.endArray();
    writer.key("sample_chars");
    writer.integer(sample_chars);
    writer.endObject();
    return out;
}

} // namespace

// Returns the profile as JSON text by one of three routes, tested in this order: a dry run returns
// the request instead of a profile, a mock file stands in for the reply, and otherwise the model
// is asked. The last two pass corpus_profile::parseJson before they are returned, so a caller gets
// text that parses as a profile or an exception. A dry run wins over a mock file, needs no
// provider settings and reads no file.
std::string profileDocumentContent(const DocumentProfileOptions& options) {
    std::optional<std::string_view> source_ref;
    if (options.source_ref) {
        source_ref = *options.source_ref;
    }
    const corpus_profile_prompt::Prompt prompt =
        corpus_profile_prompt::build(options.text, source_ref, options.sample_chars);
    if (options.dry_run) {
        // The "unknown" placeholder belongs to the printed object; the prompt builder above was
        // given the absent value itself.
        return dryRunObject(prompt, source_ref.value_or("unknown"), options.sample_chars);
    }
    if (options.mock_profile_file) {
        std::string bytes = fd_io::readWholeFile(*options.mock_profile_file, fd_io::kFileErrors,
                                                 llm_provider::kMaxResponseBytes);
        // Parsed for its errors alone. The bytes are returned as read, so a bad mock file fails
        // here just as a bad model reply would.
        static_cast<void>(corpus_profile::parseJson(bytes));
        return bytes;
    }
    // A static empty set gives the conditional below a named object to refer to when the caller
    // supplies no environment.
    static const llm_provider::EnvValues kNoEnvironment;
    const llm_provider::Resolved resolved = llm_provider::resolve(
        {options.llm_provider_arg, options.base_url, options.api_key, options.model},
        options.env_values != nullptr ? *options.env_values : kNoEnvironment);
    const llm::types::ChatResponse reply =
        chatJson(resolved.config, llm::types::systemAndUserMessages(prompt.system, prompt.user),
                 options.temperature, options.max_tokens, nullptr);
    // A model that quotes its key would otherwise carry it into the printed profile and the
    // document's stored metadata.
    std::string content =
        llm::http_client::redactOptionalKey(reply.content, resolved.config.api_key);
    // The check comes after the redaction, so it covers the exact text that is returned, including
    // the case where removing the key has changed it.
    static_cast<void>(corpus_profile::parseJson(content));
    return content;
}

// ---------------------------------------------------------------------------------------------
// Contextual retrieval

std::string contextSystemText() {
    return "You generate retrieval context for document chunks.\n"
           "Return only one concise sentence or short paragraph.\n"
           "Do not summarize the whole document. Explain what this chunk is about\n"
           "and how it fits in the document so retrieval can match specific queries.\n"
           "Do not invent facts beyond the document and chunk.";
}

namespace {

// Writes the leading space itself, so calls can follow a tag name or one another directly: source
// with the value a.txt becomes source="a.txt" after one space.
void attribute(std::string& out, std::string_view name, std::string_view value) {
    out += ' ';
    out += name;
    out += "=\"";
    out += value;
    out += '"';
}

} // namespace

// Builds a prompt of two tagged blocks followed by the instruction. The document block carries the
// source, kind, language and splitter, the chunk block its index and strategy, so the model can
// tell the surrounding text from the piece it has to describe.
std::string contextUserText(std::string_view document_context, std::string_view source_ref,
                            const corpus_profile::DocumentProfile& profile,
                            const chunking_policy::ChunkingDecision& decision,
                            const chunker::Chunk& chunk) {
    // Values go in as they are, unescaped: the model reads them, no parser does.
    std::string out = "<document_context";
    attribute(out, "source", source_ref);
    attribute(out, "kind", corpus_profile::name(profile.document_kind));
    attribute(out, "language", profile.language);
    attribute(out, "splitter", corpus_profile::name(decision.profile));
    out += ">\n";
    out += document_context;
    out += "\n</document_context>\n\n<chunk";
    attribute(out, "index", std::to_string(chunk.index));
    attribute(out, "strategy", chunk.strategy);
    out += ">\n";
    out += chunk.content;
    out += "\n</chunk>\n\nWrite 50-100 tokens of context to prepend before this chunk for "
           "contextual embeddings and contextual BM25.";
    return out;
}

// Asks the chat model for a short context for one chunk and puts it in front of the chunk's text.
// It builds a manager per call and stores nothing; the returned contextualized_content is what
// indexContextualChunk and embedContextualTexts are meant to be fed with.
ChunkContextualMetadata contextualizeChunk(std::string_view text, std::string_view source_ref,
                                           const corpus_profile::DocumentProfile& profile,
                                           const chunking_policy::ChunkingDecision& decision,
                                           const chunker::Chunk& chunk,
                                           const ContextualRetrievalOptions& options) {
    // The document goes along with each chunk's request, so its size is capped by max_doc_chars
    // before it enters the prompt.
    const std::string document_context = boundedDocumentContext(text, options.max_doc_chars);
    if (!options.base_url || !options.model) {
        raise(Error::InvalidArguments, "contextual retrieval needs a base URL and a model");
    }
    llm::types::ProviderConfig provider;
    provider.name = "default";
    provider.base_url = *options.base_url;
    provider.api_key = options.api_key;
    provider.model = *options.model;
    provider.capabilities = {llm::types::Capability::chat, llm::types::Capability::json_output};
    provider.max_response_bytes = llm_provider::kMaxResponseBytes;
    provider.kind = llm::types::ProviderKind::openai_compatible;
    llm::types::ManagerConfig config;
    config.providers.push_back(std::move(provider));
    // Has to repeat the name given to the provider above, since this is how the configuration
    // points to it.
    config.default_provider = "default";
    const llm::manager::Manager manager(std::move(config));

    const std::vector<llm::types::Message> messages = llm::types::systemAndUserMessages(
        contextSystemText(),
        contextUserText(document_context, source_ref, profile, decision, chunk));
    llm::types::ChatOptions chat;
    chat.temperature = options.temperature;
    chat.max_tokens = options.max_tokens;
    // The reply is prose, so JSON mode is off, in contrast to the profiling call.
    chat.json_mode = false;
    const llm::types::ChatResponse reply = manager.chat(messages, chat);

    ChunkContextualMetadata result;
    // The context is stored, indexed and sent to the embedding provider: a key the model quotes
    // stays behind.
    result.context =
        trimAndDupe(llm::http_client::redactOptionalKey(reply.content, options.api_key));
    // A blank line separates the two parts: context "C" and chunk "T" give "C", an empty line,
    // then "T". The chunk text itself is kept whole, and an empty reply still leaves the separator
    // in front of it.
    result.contextualized_content = result.context + "\n\n" + std::string(chunk.content);
    // Counts the bytes of the bounded context that was sent, not of the whole document.
    result.doc_context_chars = document_context.size();
    return result;
}

// Returns one vector per text in the order of the texts, so vector i belongs to text i. Callers
// can pair the two lists by position because a reply of the wrong length raises instead of being
// padded or cut.
std::vector<std::vector<float>> embedContextualTexts(std::span<const std::string> texts,
                                                     const ContextualRetrievalOptions& options) {
    std::vector<std::vector<float>> vectors;
    // Tested before the settings, so a document without chunks needs no embedding provider to be
    // configured.
    if (texts.empty()) {
        return vectors;
    }
    if (!options.embedding_base_url || !options.embedding_model) {
        raise(Error::InvalidArguments,
              "contextual retrieval needs an embedding base URL and an embedding model");
    }
    llm::types::ProviderConfig provider;
    provider.name = "contextual-embedding";
    provider.base_url = *options.embedding_base_url;
    provider.api_key = options.embedding_api_key;
    provider.model = *options.embedding_model;
    provider.capabilities = {llm::types::Capability::embeddings};
    provider.max_response_bytes = llm_provider::kMaxResponseBytes;
    provider.kind = llm::types::ProviderKind::openai_compatible;
    llm::types::ManagerConfig config;
    config.providers.push_back(std::move(provider));
    // Has to equal the provider's name set above.
    config.default_provider = "contextual-embedding";
    const llm::manager::Manager manager(std::move(config));

    vectors.reserve(texts.size());
    // The last batch takes what is left: with a batch size of 4, ten texts would go out as 4, 4
    // and 2.
    for (std::size_t start = 0; start < texts.size(); start += kEmbeddingBatchSize) {
        const std::size_t count = std::min(kEmbeddingBatchSize, texts.size() - start);
        const std::vector<std::string> batch(texts.begin() + static_cast<std::ptrdiff_t>(start),
                                             texts.begin() +
                                                 static_cast<std::ptrdiff_t>(start + count));
        llm::types::EmbeddingResponse reply = manager.embedTexts(batch);
        // Checked per batch, because a single missing vector would shift the ones behind it onto
        // the wrong texts.
        if (reply.vectors.size() != count) {
            raise(Error::InvalidResponse, "the embedding reply holds " +
                                              std::to_string(reply.vectors.size()) +
                                              " vectors for " + std::to_string(count) + " texts");
        }
        // Runs while the reply is still whole, before its vectors are moved out below.
        llm::types::requireStorableVectors(reply);
        for (auto& vector : reply.vectors) {
            vectors.push_back(std::move(vector.values));
        }
    }
    return vectors;
}

// Stores one contextualized chunk in three places: its text in the search index, its vector in the
// chunk vectors and the same vector as a search embedding. The search document and the search
// embedding share the synthetic id, which is what ties a text hit to a vector hit. No transaction
// is opened here, so a caller that needs the three writes to stand or fall together has to hold
// one.
void indexContextualChunk(const facet_sqlite::Database& db, const ContextualChunkIndex& chunk,
                          const ContextualRetrievalOptions& options,
                          search_sqlite::SearchSyncCache* search_cache) {
    if (!options.search_table_id) {
        raise(Error::InvalidArguments, "contextual retrieval needs a search table id");
    }
    // Has to be computed with the same chunk_bits as in contextualSearchTarget, otherwise the ids
    // checked there are not the ids written here.
    const std::uint64_t id = chunkSyntheticId(chunk.doc_id, chunk.chunk_index, options.chunk_bits);
    search_sqlite::syncSearchDocument(db, search_cache, *options.search_table_id, id,
                                      chunk.contextualized_content, chunk.language);
    const std::string blob = search_sqlite::encodeEmbedding(chunk.vector);
    collections_sqlite::VectorSpec vector;
    vector.workspace_id = chunk.workspace_id;
    vector.collection_id = chunk.collection_id;
    vector.doc_id = chunk.doc_id;
    vector.chunk_index = chunk.chunk_index;
    // The dimension is the number of floats, not the byte length of the blob.
    vector.dim = static_cast<std::uint32_t>(chunk.vector.size());
    vector.embedding_blob = blob;
    collections_sqlite::upsertChunkVector(db, vector);
    search_sqlite::upsertSearchEmbedding(db, *options.search_table_id, id, chunk.vector);
}

namespace {

// The join needs a table_semantics row as well, so a facet table without one gives no row and is
// reported by requireOwnSearchTable as not found.
constexpr std::string_view kSearchTableOwnerSql =
    "SELECT s.workspace_id FROM facet_tables f JOIN table_semantics s ON s.table_id = f.table_id "
    "WHERE f.table_id = ?1";

// The table's documents in the id range of one document's chunks, each with whether it is the
// contextual document of the chunk whose id it has: ?7 is the id of the document's chunk 0, so
// the chunk index is the distance from it.
constexpr std::string_view kSearchIdsHeldSql =
    "SELECT s.doc_id, CASE WHEN json_valid(c.metadata_json) THEN "
    "json_extract(c.metadata_json, '$.contextual_retrieval.contextualized_content') IS s.content "
    "ELSE 0 END FROM search_documents s LEFT JOIN chunks_raw c ON c.workspace_id = ?4 AND "
    "c.collection_id = ?5 AND c.doc_id = ?6 AND c.chunk_index = s.doc_id - ?7 "
    "WHERE s.table_id = ?1 AND s.doc_id BETWEEN ?2 AND ?3";

// Raises unless the table may hold this workspace's contextual documents: the fact search table is
// refused before the lookup, then an unknown table, then one whose semantics name another
// workspace.
void requireOwnSearchTable(const facet_sqlite::Database& db, std::uint64_t table_id,
                           std::string_view workspace_id) {
    search_sqlite::refuseFactSearchTable(table_id);
    facet_sqlite::Statement stmt(db, kSearchTableOwnerSql);
    stmt.bindUint64(1, table_id);
    if (!stmt.step()) {
        raise(Error::TableNotFound, "no facet table " + std::to_string(table_id));
    }
    // The view is compared before the statement is stepped again or closed, while the column text
    // is still valid.
    if (stmt.columnTextView(0) != workspace_id) {
        raise(Error::WorkspaceMismatch, "search table " + std::to_string(table_id) +
                                            " belongs to another workspace than '" +
                                            std::string(workspace_id) + "'");
    }
}

} // namespace

// Works out where the chunks of a document will go in the search table and checks that they may go
// there. It writes nothing, so calling it before the chunks are stored makes a refusal cost no
// cleanup. The returned target holds what refuseTakenSearchIds needs, which allows that check to
// be repeated later.
ContextualSearchTarget contextualSearchTarget(const facet_sqlite::Database& db,
                                              std::string_view workspace_id,
                                              std::string_view collection_id, std::uint64_t doc_id,
                                              std::span<const chunker::Chunk> chunks,
                                              const ContextualRetrievalOptions& options) {
    if (!options.search_table_id) {
        raise(Error::InvalidArguments, "contextual retrieval needs a search table id");
    }
    ContextualSearchTarget target;
    target.table_id = *options.search_table_id;
    target.workspace_id = workspace_id;
    target.collection_id = collection_id;
    target.doc_id = doc_id;
    // The id of chunk 0 is kept even if the list has no such chunk, because the query gets a chunk
    // index by subtracting it from a search id.
    target.first_id = chunkSyntheticId(doc_id, 0, options.chunk_bits);
    target.search_ids.reserve(chunks.size());
    for (const chunker::Chunk& chunk : chunks) {
        target.search_ids.push_back(chunkSyntheticId(doc_id, chunk.index, options.chunk_bits));
    }
    // The owner of the table is settled first, so the id check then reads a table known to belong
    // to this workspace.
    requireOwnSearchTable(db, target.table_id, workspace_id);
    refuseTakenSearchIds(db, target);
    return target;
}

// Raises if one of the target's ids is held by a search document that is not this document's own
// contextual chunk. Own ones are let through, which is what allows a document to be indexed again
// over its earlier rows.
void refuseTakenSearchIds(const facet_sqlite::Database& db, const ContextualSearchTarget& target) {
    if (target.search_ids.empty()) {
        return;
    }
    // One range read: the documents between the least and the greatest id, of which only those
    // with one of the chunks' ids count.
    std::vector<std::uint64_t> ids = target.search_ids;
    // Sorting serves two ends: front and back become the bounds of the range read, and
    // binary_search below requires the order.
    std::sort(ids.begin(), ids.end());
    facet_sqlite::Statement stmt(db, kSearchIdsHeldSql);
    stmt.bindUint64(1, target.table_id)
        .bindUint64(2, ids.front())
        .bindUint64(3, ids.back())
        .bindText(4, target.workspace_id)
        .bindText(5, target.collection_id)
        .bindUint64(6, target.doc_id)
        .bindUint64(7, target.first_id);
    while (stmt.step()) {
        const auto id = static_cast<std::uint64_t>(stmt.columnInt64(0));
        // The second column is 0 when no chunk row has that index, when its metadata is not valid
        // JSON, or when the stored contextualized content differs from the search document. The id
        // must also be one of the chunks' ids: with ids 768 and 770, a foreign document at 769
        // lies in the range but is in nobody's way.
        if (stmt.columnInt64(1) == 0 && std::binary_search(ids.begin(), ids.end(), id)) {
            raise(Error::WorkspaceMismatch,
                  "search document " + std::to_string(id) + " of table " +
                      std::to_string(target.table_id) + " belongs to another document than " +
                      std::string(target.collection_id) + "/" + std::to_string(target.doc_id));
        }
    }
}

// Removes the contextual search documents of one document from chunk first_index upwards, as
// needed when it now has fewer chunks. Settings under which no such document could exist make it
// return quietly instead of raising.
void removeContextualChunksFrom(const facet_sqlite::Database& db,
                                const ContextualChunksFrom& chunks,
                                const ContextualRetrievalOptions& options,
                                search_sqlite::SearchSyncCache* search_cache) {
    // Shifting a 64-bit value by 64 or more is undefined, so larger chunk_bits are turned away
    // before the shifts below.
    if (!options.search_table_id || options.chunk_bits > 63) {
        return;
    }
    const unsigned bits = options.chunk_bits;
    // A doc id the chunk bits cannot hold, or one whose ids lie beyond the stored 63 bits, never
    // had a contextual document in the table.
    constexpr auto kMaxStoredId = static_cast<std::uint64_t>(INT64_MAX);
    // The first test has to precede the second, since it ensures that the shift loses no high
    // bits. With 16 chunk bits the first lets doc ids through up to 2^48 - 1, and the second
    // lowers that to 2^47 - 1.
    if (chunks.doc_id > (UINT64_MAX >> bits) || (chunks.doc_id << bits) > kMaxStoredId) {
        return;
    }
    // The document number fills the high bits and the chunk index the low ones. With 8 chunk bits,
    // document 3 starts at 768 and has last index 255, so its ids run from 768 to 1023.
    const std::uint64_t first_id = chunks.doc_id << bits;
    const std::uint64_t last_index =
        std::min((std::uint64_t{1} << bits) - 1, kMaxStoredId - first_id);
    // Such an index does not fit the chunk bits; going on would reach into the ids of the next
    // document.
    if (chunks.first_index > last_index) {
        return;
    }
    const std::uint64_t table_id = *options.search_table_id;
    std::vector<std::uint64_t> ids;
    {
        // The ids are collected first and the statement ends with this block, so no read is open
        // on the table while its rows are removed.
        facet_sqlite::Statement stmt(db, kOwnContextualIdsFromSql);
        stmt.bindUint64(1, table_id)
            .bindText(2, chunks.workspace_id)
            .bindText(3, chunks.collection_id)
            .bindUint64(4, chunks.doc_id)
            .bindUint64(5, first_id)
            .bindUint64(6, chunks.first_index)
            .bindUint64(7, last_index);
        while (stmt.step()) {
            ids.push_back(static_cast<std::uint64_t>(stmt.columnInt64(0)));
        }
    }
    // The ownership check below comes after this return, so a table id that is unknown or belongs
    // elsewhere raises an error just when there is something to remove.
    if (ids.empty()) {
        return;
    }
    requireOwnSearchTable(db, table_id, chunks.workspace_id);
    for (const std::uint64_t id : ids) {
        // Goes through the cache passed in by the caller, the same way indexContextualChunk adds
        // documents.
        search_sqlite::removeSearchDocument(db, search_cache, table_id, id);
    }
}

// ---------------------------------------------------------------------------------------------
// One queued job

namespace {

// Appends one failure object to the output. source_ref is null while the job has not been parsed,
// and the key is then left out: {"msg_id":7,"ok":false,"error":"..."}, with the error's name as
// the last value.
void appendFailure(std::string& out, std::int64_t msg_id, const std::string* source_ref,
                   Error error) {
    json_writer::Writer writer(out);
    writer.beginObject();
    writer.key("msg_id");
    writer.integer(msg_id);
    if (source_ref != nullptr) {
        writer.key("source_ref");
        writer.string(*source_ref);
    }
    writer.key("ok");
    writer.boolean(false);
    writer.key("error");
    writer.string(errorName(error));
    writer.endObject();
}

// A job failure (parse, read, profile): recorded, and archived only when asked.
void recordJobFailure(const queue_sqlite::QueueStore& queue, const queue_sqlite::Message& message,
                      const ProfileWorkerOptions& options, std::string& out,
                      const std::string* source_ref, const Failure& failure) {
    // The bare throw passes on the exception being handled, so this function may be called from a
    // catch block only. Running out of memory says nothing about the job, hence it is neither
    // recorded nor archived.
    if (failure.code() == Error::OutOfMemory) {
        throw;
    }
    // Without archive_failures the message stays in the queue and can be delivered again.
    // Archiving comes before the record, so if it raises, no failure object has been written for a
    // message that is still queued.
    if (options.archive_failures) {
        queue.archive(options.queue, message.msg_id);
    }
    appendFailure(out, message.msg_id, source_ref, failure.code());
}

} // namespace

// Takes one message through parsing, reading, profiling and persisting, and appends one JSON
// object to out unless it throws. A failure in the first three stages is recorded and the function
// returns, so the batch goes on. A failure while persisting is thrown to the caller until the
// message has reached the delivery limit. The separators between the objects are left to the
// caller.
void processProfileQueueMessage(const facet_sqlite::Database& db,
                                const queue_sqlite::QueueStore& queue,
                                const queue_sqlite::Message& message,
                                const ProfileWorkerOptions& options, std::string& out,
                                search_sqlite::SearchSyncCache* search_cache) {
    DocumentProfileJob job;
    try {
        job = parseDocumentProfileJob(message.message);
        // The enqueue command writes the canonical id, but a job sent by hand or by another
        // producer names the workspace as it was typed: stored as such, its document would sit in
        // a workspace no reader (all of which canonicalise) ever looks in.
        if (job.workspace_id) {
            job.workspace_id = workspace_slug::canonicalize(*job.workspace_id);
        }
        // Ids are stored as signed 64-bit integers (the enqueue command refuses larger ones):
        // refused at persistence instead, the job would end this run and the next ones.
        if (job.doc_id) {
            static_cast<void>(facet_sqlite::checkedInt64(*job.doc_id));
        }
    } catch (const Failure& failure) {
        // The job may not have been parsed, so there is no source reference to report yet.
        recordJobFailure(queue, message, options, out, nullptr, failure);
        return;
    }
    std::string text;
    try {
        // The job names its file long before it is read: a pipe nobody writes would hold the
        // whole batch up for ever, and a device would be read to the size limit.
        text = fd_io::readWholeFile(job.content_path, fd_io::kFileErrors,
                                    document_normalize::kMaxDocumentTextBytes,
                                    fd_io::InputKind::regular_only);
    } catch (const Failure& failure) {
        recordJobFailure(queue, message, options, out, &job.source_ref, failure);
        return;
    }
    std::string profile_text;
    try {
        DocumentProfileOptions profiling;
        profiling.text = text;
        profiling.source_ref = job.source_ref;
        profiling.llm_provider_arg = options.llm_provider_arg;
        profiling.base_url = options.base_url;
        profiling.api_key = options.api_key;
        profiling.model = options.model;
        profiling.env_values = options.env_values;
        // The sample size travels with the job, while provider, model and sampling settings come
        // from the worker's options.
        profiling.sample_chars = job.sample_chars;
        profiling.mock_profile_file = options.mock_profile_file;
        profiling.temperature = options.temperature;
        profiling.max_tokens = options.max_tokens;
        profile_text = profileDocumentContent(profiling);
    } catch (const Failure& failure) {
        recordJobFailure(queue, message, options, out, &job.source_ref, failure);
        return;
    }

    // Declared outside the try block because the success object at the end writes it out.
    json_reader::Value profile_value;
    bool persisted = false;
    std::uint32_t chunk_count = 0;
    try {
        // The text is parsed twice: the generic value keeps the reply's JSON for storing and
        // printing, while the typed profile gives the code checked fields to work with.
        profile_value = json_reader::parse(profile_text);
        const corpus_profile::DocumentProfile profile = corpus_profile::parseJson(profile_text);
        // Counts how many parts of the target are named. Three mean the document is stored, none
        // means it is profiled for the output alone, and one or two are refused, since there would
        // be no complete place to store it.
        const int targets = static_cast<int>(job.workspace_id.has_value()) +
                            static_cast<int>(job.collection_id.has_value()) +
                            static_cast<int>(job.doc_id.has_value());
        if (targets == 3) {
            chunk_count = persistProfiledDocument(db, job, text, profile, profile_value,
                                                  options.contextual, search_cache)
                              .chunk_count;
            persisted = true;
        } else if (targets != 0) {
            // Caught just below, so an incomplete target follows the same delivery limit as a
            // failed write.
            raise(Error::InvalidArguments, "the job names only part of its target");
        }
    } catch (const Failure& failure) {
        // Left to come back, a job that always ends the run would be read first again, oldest
        // first, and end every later run too: the jobs behind it would never be handled. Past
        // the delivery limit it is recorded and archived instead; the document's transaction has
        // been rolled back on the way out.
        if (message.read_ct < kPoisonDeliveryLimit || failure.code() == Error::OutOfMemory) {
            // Leaves before anything is archived or appended, so the message remains in the queue
            // for another delivery.
            throw;
        }
        diagnostics::warning("queue message " + std::to_string(message.msg_id) +
                             " failed on delivery " + std::to_string(message.read_ct) + " with " +
                             std::string(errorName(failure.code())) + "; archived");
        // Done regardless of archive_failures, because leaving the message in the queue is what
        // would block the jobs behind it.
        queue.archive(options.queue, message.msg_id);
        appendFailure(out, message.msg_id, &job.source_ref, failure.code());
        return;
    }
    // Comes after the persisting, so a run that stops in between leaves the message to be
    // delivered and processed again rather than losing the document. It also precedes the success
    // object, which is therefore not written if archiving raises.
    queue.archive(options.queue, message.msg_id);

    json_writer::Writer writer(out);
    writer.beginObject();
    writer.key("msg_id");
    writer.integer(message.msg_id);
    writer.key("source_ref");
    writer.string(job.source_ref);
    writer.key("ok");
    writer.boolean(true);
    writer.key("persisted");
    writer.boolean(persisted);
    // Stays 0 for a job without a target, together with persisted being false.
    writer.key("chunk_count");
    writer.integer(chunk_count);
    writer.key("profile");
    json_reader::write(writer, profile_value);
    writer.endObject();
}

} // namespace tool
