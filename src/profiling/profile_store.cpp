// Storing a profiled document: the chunks the chunking policy cuts, their metadata, and with
// contextual retrieval each chunk's context, embedding and search rows.
#include "profiling/profile.hpp"

#include "base/errors.hpp"
#include "base/json_writer.hpp"
#include "store/collections_sqlite.hpp"

#include <cstdint>
#include <optional>

namespace tool {
namespace {

using facet_sqlite::Transaction;

// Written as "pipeline" into both the document's metadata and each chunk's, so the two can be
// matched on the same value.
constexpr std::string_view kProfilePipeline = "document_profile_worker";

} // namespace

// Only the two named profiles have a counterpart of their own. Any other value, a profile that is
// not legal included, comes out as legal_article, so the switch has an answer for each input and a
// newly added profile lands there until it gets its own case.
legal_chunker::LegalProfile legalProfileFor(corpus_profile::SplitterProfile profile) noexcept {
    switch (profile) {
    case corpus_profile::SplitterProfile::legal_consolidated:
        return legal_chunker::LegalProfile::legal_consolidated;
    case corpus_profile::SplitterProfile::legal_amendment:
        return legal_chunker::LegalProfile::legal_amendment;
    default:
        return legal_chunker::LegalProfile::legal_article;
    }
}

// Picks the splitter from the decision. The legal one is given just the size bounds and the mapped
// profile: strategy, target_tokens and overlap_tokens are not passed to it, although the stored
// metadata still lists them.
std::vector<chunker::Chunk> chunkByDecision(std::string_view text,
                                            const chunking_policy::ChunkingDecision& decision) {
    if (decision.requires_specialized_splitter) {
        legal_chunker::Options legal;
        legal.max_chars = decision.options.max_chars;
        legal.min_chars = decision.options.min_chars;
        legal.profile = legalProfileFor(decision.profile);
        return legal_chunker::chunkLegal(text, legal);
    }
    return chunker::chunk(text, decision.options);
}

// Builds the metadata of the document row: which pipeline ran, the profile and the decision drawn
// from it. The profile is copied from its parsed JSON value rather than rebuilt from the typed
// profile, so what is stored follows the JSON that was read.
std::string profileMetadataJson(const json_reader::Value& profile_value,
                                const chunking_policy::ChunkingDecision& decision) {
    std::string out;
    json_writer::Writer writer(out);
    writer.beginObject();
    writer.key("pipeline");
    writer.string(kProfilePipeline);
    writer.key("document_profile");
    json_reader::write(writer, profile_value);
    writer.key("chunking_decision");
    writer.beginObject();
    writer.key("splitter_profile");
    writer.string(corpus_profile::name(decision.profile));
    writer.key("requires_specialized_splitter");
    writer.boolean(decision.requires_specialized_splitter);
    writer.key("rationale");
    writer.string(decision.rationale);
    // These are the options as decided. For a document cut by the legal splitter only max_chars
    // and min_chars had an effect on the chunks.
    writer.key("options");
    writer.beginObject();
    writer.key("strategy");
    writer.string(chunker::strategyName(decision.options.strategy));
    writer.key("target_tokens");
    writer.integer(decision.options.target_tokens);
    writer.key("overlap_tokens");
    writer.integer(decision.options.overlap_tokens);
    writer.key("max_chars");
    writer.integer(decision.options.max_chars);
    writer.key("min_chars");
    writer.integer(decision.options.min_chars);
    writer.endObject();
    writer.endObject();
    writer.endObject();
    return out;
}

// Builds the metadata of one chunk row. A null `contextual` means the chunk has no model-written
// context: "contextual_retrieval" is then just {"enabled":false}, without the four members below.
std::string chunkingMetadataJson(const chunking_policy::ChunkingDecision& decision,
                                 const ChunkContextualMetadata* contextual) {
    std::string out;
    json_writer::Writer writer(out);
    writer.beginObject();
    writer.key("pipeline");
    writer.string(kProfilePipeline);
    writer.key("splitter_profile");
    writer.string(corpus_profile::name(decision.profile));
    writer.key("rationale");
    writer.string(decision.rationale);
    writer.key("contextual_retrieval");
    writer.beginObject();
    writer.key("enabled");
    writer.boolean(contextual != nullptr);
    if (contextual != nullptr) {
        writer.key("method");
        writer.string("llm_chunk_context");
        writer.key("context");
        writer.string(contextual->context);
        writer.key("contextualized_content");
        writer.string(contextual->contextualized_content);
        writer.key("doc_context_chars");
        writer.integer(contextual->doc_context_chars);
    }
    writer.endObject();
    writer.endObject();
    return out;
}

// Works in three stages whose order matters: decide, cut and check; make the slow model calls with
// no write lock held; then write the rows in one transaction. The document, its chunks, their
// search rows and the removal of surplus chunks are committed together. Returns the number of
// chunks the text was cut into.
PersistProfiledDocumentResult
persistProfiledDocument(const facet_sqlite::Database& db, const DocumentProfileJob& job,
                        std::string_view text, const corpus_profile::DocumentProfile& profile,
                        const json_reader::Value& profile_value,
                        const ContextualRetrievalOptions& contextual_options,
                        search_sqlite::SearchSyncCache* search_cache) {
    // The ids are optional in a job because profiling alone can do without them, but the code
    // below dereferences them, so this test has to stay first.
    if (!job.workspace_id || !job.collection_id || !job.doc_id) {
        raise(Error::InvalidArguments, "the job names no workspace, collection and doc id");
    }
    const std::string& workspace_id = *job.workspace_id;
    const std::string& collection_id = *job.collection_id;

    const chunking_policy::ChunkingDecision decision = chunking_policy::decide(profile);
    const std::string document_metadata = profileMetadataJson(profile_value, decision);

    const std::vector<chunker::Chunk> chunks = chunkByDecision(text, decision);

    // A job that may not write where it points is refused before the workspace and collection
    // below are committed, and before any model is asked.
    collections_sqlite::refuseCollectionOfAnotherWorkspace(db, collection_id, workspace_id);
    // Stays empty when contextual retrieval is off or the text gave no chunks. No search ids are
    // needed then, and the second check under the write lock is skipped as well.
    std::optional<ContextualSearchTarget> search_target;
    if (contextual_options.enabled && !chunks.empty()) {
        search_target = contextualSearchTarget(db, workspace_id, collection_id, *job.doc_id, chunks,
                                               contextual_options);
    }

    // Committed on their own, before the document's transaction: a later failure keeps them.
    collections_sqlite::ensureIngestTarget(db, workspace_id, collection_id, job.language);

    // The model and embedding calls must all be made here, before the write lock is taken.
    std::vector<ChunkContextualMetadata> contexts;
    // Runs parallel to `chunks` and `contexts`: entry i belongs to chunk i. The loop below fills
    // `texts` in chunk order to keep it so, and the write loop relies on it when it takes
    // vectors[i].
    std::vector<std::vector<float>> vectors;
    if (contextual_options.enabled) {
        contexts.reserve(chunks.size());
        std::vector<std::string> texts;
        texts.reserve(chunks.size());
        for (const chunker::Chunk& chunk : chunks) {
            // The model sees the whole text beside the chunk. What gets embedded is the
            // contextualized content, and the same string is later handed to the search index, so
            // vector and indexed text match.
            contexts.push_back(contextualizeChunk(text, job.source_ref, profile, decision, chunk,
                                                  contextual_options));
            texts.push_back(contexts.back().contextualized_content);
        }
        vectors = embedContextualTexts(texts, contextual_options);
    }

    // Everything from here to the commit stands or falls together, so a reader does not see a new
    // document row beside chunks of the old text.
    Transaction tx(db);
    if (search_target) {
        // Again under the write lock: another worker may have taken an id since the first look.
        refuseTakenSearchIds(db, *search_target);
    }
    collections_sqlite::DocumentRawSpec document;
    document.workspace_id = workspace_id;
    document.collection_id = collection_id;
    document.doc_id = *job.doc_id;
    // Empty: a stored document keeps its nanoid.
    document.doc_nanoid = "";
    document.content = text;
    document.language = job.language;
    document.source_ref = job.source_ref;
    document.metadata_json = document_metadata;
    collections_sqlite::upsertDocumentRaw(db, document);

    // Depends on the decision alone, so one string serves each chunk that has no context.
    const std::string plain_chunk_metadata = chunkingMetadataJson(decision, nullptr);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const chunker::Chunk& chunk = chunks[i];
        // `contexts` is either empty or as long as `chunks`, so in one run the chunks have a
        // context all together or not at all.
        const ChunkContextualMetadata* contextual = i < contexts.size() ? &contexts[i] : nullptr;
        collections_sqlite::ChunkRawSpec row =
            chunker::chunkRow(chunk, workspace_id, collection_id, *job.doc_id, job.language);
        const std::string contextual_metadata =
            contextual != nullptr ? chunkingMetadataJson(decision, contextual) : std::string();
        row.metadata_json = contextual != nullptr ? contextual_metadata : plain_chunk_metadata;
        collections_sqlite::upsertChunkRaw(db, row);
        // The chunk's own index goes into the search row, while i picks its vector. The row is
        // written in the same transaction as the chunk it describes.
        if (contextual != nullptr) {
            indexContextualChunk(db,
                                 {workspace_id, collection_id, *job.doc_id, chunk.index,
                                  contextual->contextualized_content, job.language, vectors[i]},
                                 contextual_options, search_cache);
        }
    }
    // The chunkers number their chunks with 32-bit indexes and refuse longer lists.
    const auto count = static_cast<std::uint32_t>(chunks.size());
    // A text that now cuts into fewer chunks: the chunks past the new end hold text the document
    // no longer has, and so do the contextual documents this worker indexed for them.
    if (contextual_options.enabled) {
        // `count` is the first index to go. If an earlier run stored 7 chunks and this one cuts 5,
        // count is 5 and the entries with index 5 and 6 are removed. With no chunks, count is 0
        // and the removal starts at the first one.
        removeContextualChunksFrom(db, {workspace_id, collection_id, *job.doc_id, count},
                                   contextual_options, search_cache);
    }
    // Runs whether or not contextual retrieval is on, since a shorter text leaves surplus chunk
    // rows in both cases.
    collections_sqlite::deleteChunksFrom(db, workspace_id, collection_id, *job.doc_id, count);
    tx.commit();
    return PersistProfiledDocumentResult{count};
}

} // namespace tool
