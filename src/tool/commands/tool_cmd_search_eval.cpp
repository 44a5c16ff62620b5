// "contextual-search", "search-embedding-batch" and "corpus-eval": option reading, the road of
// each command and its printed result. Every option check runs before the database is opened, so
// a mistyped command neither creates a file nor calls an endpoint.
#include "base/errors.hpp"
#include "base/json_writer.hpp"
#include "contextual_search/contextual_search.hpp"
#include "documents/llm/manager.hpp"
#include "profiling/corpus_evaluation.hpp"
#include "search/search_sqlite.hpp"
#include "tool/tool.hpp"
#include "tool/tool_output.hpp"

#include <algorithm>
#include <system_error>

namespace tool {
namespace {

using facet_sqlite::Database;

// The checked input of one contextual search. Its strings are owned copies, so the value does not
// depend on the argument text. The initial values are the defaults of the command: 20 matches and
// a vector weight of 0.5.
struct ContextualSearchOptions {
    std::string db_path;
    std::uint64_t table_id = 0;
    std::string query;
    std::optional<std::string> base_url;
    std::optional<std::string> api_key;
    std::optional<std::string> embedding_model;
    // Has no option of its own; it is derived from the presence of the embedding options.
    bool vector_requested = false;
    std::uint64_t limit = 20;
    double vector_weight = 0.5;
    RerankOptions rerank;
};

// Works in two passes: first each value that was given is parsed, then required options, ranges
// and combinations are checked. A malformed "--limit" is therefore reported even when "--db" is
// missing as well.
ContextualSearchOptions readContextualSearchOptions(Args args) {
    // Numbers are taken as text too, so that "not given" stays distinct from any number and the
    // parsing below can name the option it refuses.
    std::optional<std::string_view> db, table_id, query, base_url, api_key, embedding_model, limit,
        weight, rerank_base_url, rerank_api_key, rerank_model, rerank_kind, rerank_candidates,
        rerank_max_doc_chars;
    ContextualSearchOptions o;
    readOptions(args, {
                          Option::text("--db", &db),
                          Option::text("--table-id", &table_id),
                          Option::text("--query", &query),
                          Option::text("--base-url", &base_url),
                          Option::text("--api-key", &api_key),
                          Option::text("--embedding-model", &embedding_model),
                          Option::text("--limit", &limit),
                          Option::text("--vector-weight", &weight),
                          Option::text("--rerank-base-url", &rerank_base_url),
                          Option::text("--rerank-api-key", &rerank_api_key),
                          Option::text("--rerank-model", &rerank_model),
                          Option::text("--rerank-provider-kind", &rerank_kind),
                          Option::text("--rerank-candidates", &rerank_candidates),
                          Option::text("--rerank-max-doc-chars", &rerank_max_doc_chars),
                          Option::flag("--rerank", &o.rerank.enabled),
                      });
    // Every value is read, used or not, so a malformed one fails even without "--rerank".
    if (table_id) {
        o.table_id = parseStoredIdOption(*table_id, "--table-id", NumberRule::usage_errors);
    }
    if (limit) {
        o.limit = parseUnsignedOption(*limit, "--limit");
    }
    if (weight) {
        o.vector_weight = parseFloatOption(*weight, "--vector-weight");
    }
    if (rerank_kind) {
        // An unknown provider kind is refused, not replaced by a default. Without the option, the
        // kind that RerankOptions starts with is kept.
        const std::optional<llm::types::ProviderKind> kind = parseProviderKind(*rerank_kind);
        if (!kind) {
            raise(Error::InvalidArguments, "unknown --rerank-provider-kind");
        }
        o.rerank.provider_kind = *kind;
    }
    if (rerank_candidates) {
        o.rerank.candidate_limit = parseUnsignedOption(*rerank_candidates, "--rerank-candidates");
    }
    if (rerank_max_doc_chars) {
        o.rerank.max_doc_chars =
            parseUnsignedOption(*rerank_max_doc_chars, "--rerank-max-doc-chars");
    }
    o.db_path = std::string(requiredOption(db, "--db"));
    // Presence is judged by the optional, not by o.table_id, whose starting 0 would not tell a
    // missing option from a given one.
    requiredOption(table_id, "--table-id");
    o.query = std::string(requiredOption(query, "--query"));
    // The search's own bound, checked here so that a refused query opens no database.
    search_sqlite::requireFts5QueryTermsWithinBound(o.query, Error::InvalidArguments);
    // Only a typed "--limit 0" can get here, since the default is 20.
    if (o.limit == 0) {
        raise(Error::InvalidArguments, "--limit must not be 0");
    }
    // Both ends are allowed: 0 and 1 pass, 1.2 and -0.1 are refused.
    if (o.vector_weight < 0.0 || o.vector_weight > 1.0) {
        raise(Error::InvalidArguments, "--vector-weight must lie in 0..1");
    }
    // Any one of the three asks for vector search, and then the base URL and the model are both
    // needed. "--api-key" alone is thus refused for the missing "--base-url", while the key itself
    // may be left out.
    o.vector_requested = base_url || api_key || embedding_model;
    if (o.vector_requested) {
        o.base_url = std::string(requiredOption(base_url, "--base-url"));
        o.embedding_model = std::string(requiredOption(embedding_model, "--embedding-model"));
        o.api_key = owned(api_key);
    }
    // The text options for reranking are demanded and copied only under "--rerank"; without the
    // flag they are accepted and left unused.
    if (o.rerank.enabled) {
        o.rerank.base_url = std::string(requiredOption(rerank_base_url, "--rerank-base-url"));
        o.rerank.model = std::string(requiredOption(rerank_model, "--rerank-model"));
        o.rerank.api_key = owned(rerank_api_key);
        // Zero is refused only when reranking is on, so "--rerank-candidates 0" without "--rerank"
        // passes.
        if (o.rerank.candidate_limit == 0 || o.rerank.max_doc_chars == 0) {
            raise(Error::InvalidArguments, "--rerank-candidates and --rerank-max-doc-chars > 0");
        }
    }
    return o;
}

// Builds the printed result. "retrieval_mode" tells which search ran and "semantic_status" tells
// why, so a BM25-only result shows whether vectors were not asked for or not there.
// "vector_weight" is printed in both modes, also when no vector took part.
std::string contextualSearchJson(const ContextualSearchOptions& o, bool hybrid,
                                 std::string_view semantic_status, std::uint64_t indexed,
                                 std::span<const ContextualSearchMatch> matches) {
    std::string out;
    json_writer::Writer w(out);
    w.beginObject();
    w.key("table_id");
    w.integer(o.table_id);
    w.key("query");
    w.string(o.query);
    w.key("retrieval_mode");
    w.string(hybrid ? "hybrid_bm25_vector" : "bm25");
    w.key("semantic_status");
    w.string(semantic_status);
    w.key("indexed_embeddings");
    w.integer(indexed);
    w.key("vector_weight");
    w.floating(o.vector_weight);
    w.key("rerank_enabled");
    w.boolean(o.rerank.enabled);
    w.key("matches");
    w.beginArray();
    for (const ContextualSearchMatch& m : matches) {
        w.beginObject();
        w.key("doc_id");
        w.integer(m.doc_id);
        w.key("bm25_score");
        w.floating(m.bm25_score);
        w.key("vector_score");
        w.floating(m.vector_score);
        w.key("combined_score");
        w.floating(m.combined_score);
        w.key("rerank_score");
        // Optional because the rerank step runs only when it is enabled and there are matches to
        // rank.
        w.optionalFloating(m.rerank_score);
        w.endObject();
    }
    w.endArray();
    w.endObject();
    return out;
}

} // namespace

// Collects BM25 matches, adds vector matches when they were asked for and the table has
// embeddings, fuses both lists, reranks if enabled, and only then cuts to the limit. The embedding
// call and the rerank both come after the checks in readContextualSearchOptions.
void runContextualSearchCommand(Args args) {
    const ContextualSearchOptions o = readContextualSearchOptions(args);

    const Database db = openWithSchema(o.db_path);
    // Counted before any embedding is requested: for a table without stored vectors the endpoint
    // is not called, and the search runs on BM25 alone. The count is printed as well.
    const std::uint64_t indexed = search_sqlite::countSearchEmbeddings(db, o.table_id);
    // With reranking, the searches must fetch enough for the reranker to choose from. A limit of
    // 20 with 50 candidates gives a depth of 50, cut back to 20 at the end; a limit of 100 with 50
    // candidates keeps 100.
    const std::uint64_t depth =
        o.rerank.enabled ? std::max<std::uint64_t>(o.limit, o.rerank.candidate_limit) : o.limit;
    // The vector search and the fusion take a size_t. Clamping first keeps a huge limit from
    // wrapping to a small number where size_t is narrower than 64 bits; elsewhere it changes
    // nothing.
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(depth, SIZE_MAX));

    const std::vector<interfaces::DocScore> bm25 =
        search_sqlite::searchFts5Bm25(db, o.table_id, o.query, depth);
    // Stays empty when the search is not hybrid, and the fusion below then receives BM25 matches
    // only.
    std::vector<interfaces::VectorSearchMatch> vector;
    const bool hybrid = o.vector_requested && indexed > 0;
    if (hybrid) {
        // No fallback to BM25 alone: once asked for and possible, a failing embedding fails.
        const std::vector<float> query_vector =
            embedContextualText(o.query, o.base_url, o.api_key, o.embedding_model);
        vector = search_sqlite::searchEmbeddingExactTopK(db, o.table_id, query_vector, k,
                                                         interfaces::VectorDistanceMetric::cosine);
    }
    std::vector<ContextualSearchMatch> matches =
        contextualMatchesFromHybrid(fuseBm25AndVectorMatches(bm25, vector, o.vector_weight, k));
    // Runs before the cut, on the deeper list, so that a match below the limit can still be moved
    // up. With no matches there is nothing to rank, and the step is skipped.
    if (o.rerank.enabled && !matches.empty()) {
        applyLlmRerank(db, o.table_id, o.query, matches, o.rerank);
    }
    // Needed because the depth may exceed the limit. The test also keeps resize from growing a
    // shorter list with empty matches.
    if (matches.size() > o.limit) {
        matches.resize(static_cast<std::size_t>(o.limit));
    }
    // Follows the same two conditions as "hybrid", so "ok" appears exactly when the mode is
    // hybrid. A change to one must be made in the other.
    const std::string_view status = !o.vector_requested ? "not_requested"
                                    : indexed == 0      ? "no_indexed_embeddings"
                                                        : "ok";
    writeStdout(contextualSearchJson(o, hybrid, status, indexed, matches));
}

// Embeds one page of a table's search documents and stores the vectors. One run handles at most
// "--limit" documents, so a larger table takes several runs.
void runSearchEmbeddingBatchCommand(Args args) {
    std::optional<std::string_view> db_path, table_id_text, base_url, api_key, model, limit_text;
    bool missing_only = false;
    // "--base-url" and "--api-key" are other names of the embedding options.
    readOptions(args, {
                          Option::text("--db", &db_path),
                          Option::text("--table-id", &table_id_text),
                          Option::text("--embedding-base-url", &base_url),
                          Option::text("--base-url", &base_url),
                          Option::text("--embedding-api-key", &api_key),
                          Option::text("--api-key", &api_key),
                          Option::text("--embedding-model", &model),
                          Option::text("--limit", &limit_text),
                          Option::flag("--missing-only", &missing_only),
                      });
    // The 0 is only a filler for the missing option: requiredOption refuses that case below,
    // before the id is used.
    const std::uint64_t table_id =
        table_id_text ? parseStoredIdOption(*table_id_text, "--table-id", NumberRule::usage_errors)
                      : std::uint64_t{0};
    const std::uint64_t limit = limit_text ? parseUnsignedOption(*limit_text, "--limit") : 100;
    const std::string path(requiredOption(db_path, "--db"));
    requiredOption(table_id_text, "--table-id");
    // The results of these two checks are dropped, but the checks are what allows base_url and
    // model to be dereferenced when the provider is built. The API key has no such check and may
    // be absent.
    requiredOption(base_url, "--embedding-base-url");
    requiredOption(model, "--embedding-model");
    if (limit == 0) {
        raise(Error::InvalidArguments, "--limit must not be 0");
    }

    const Database db = openWithSchema(path);
    const std::vector<search_sqlite::SearchDocumentRow> rows =
        search_sqlite::loadSearchDocumentsForEmbeddingBatch(db, table_id, limit, missing_only);
    // With an empty page no provider is set up and no request is sent; the command still succeeds
    // and reports 0 processed.
    if (!rows.empty()) {
        llm::types::ProviderConfig provider;
        provider.name = "search-embedding-batch";
        provider.base_url = std::string(*base_url);
        provider.api_key = owned(api_key);
        provider.model = std::string(*model);
        provider.capabilities = {llm::types::Capability::embeddings};
        provider.max_response_bytes = kSearchProviderMaxResponseBytes;
        llm::types::ManagerConfig config;
        // The manager's default refers to the provider by name, so both must carry the same text.
        // The name has to be copied before the move on the next line, after which provider no
        // longer holds it reliably.
        config.default_provider = provider.name;
        config.providers.push_back(std::move(provider));
        const llm::manager::Manager manager(std::move(config));

        // Texts are added in row order, so texts[i] belongs to rows[i]. The storing loop relies on
        // that same index to give each vector to its document.
        std::vector<std::string> texts;
        texts.reserve(rows.size());
        for (const search_sqlite::SearchDocumentRow& row : rows) {
            texts.push_back(row.content);
        }
        // The whole page in one request, stored only once the count is known to match.
        const llm::types::EmbeddingResponse response = manager.embedTexts(texts);
        // Without this check a short answer would be indexed past its end. For 3 rows and 2
        // vectors the command stops with "expected 3 vectors, got 2" and stores nothing.
        if (response.vectors.size() != rows.size()) {
            raise(Error::InvalidResponse, "expected " + std::to_string(rows.size()) +
                                              " vectors, got " +
                                              std::to_string(response.vectors.size()));
        }
        // Checked for the whole response ahead of the loop, so a vector refused here leaves none
        // of this page stored.
        llm::types::requireStorableVectors(response);
        // One autocommitted row each: a later failure keeps the vectors already stored, and a
        // rerun with "--missing-only" picks up where this one stopped.
        for (std::size_t i = 0; i < rows.size(); ++i) {
            search_sqlite::upsertSearchEmbedding(db, rows[i].table_id, rows[i].doc_id,
                                                 response.vectors[i].values);
        }
    }
    std::string out;
    json_writer::Writer w(out);
    w.beginObject();
    w.key("table_id");
    w.integer(table_id);
    w.key("processed");
    // The row count is the number stored, because a failure in the loop above leaves the command
    // before this line.
    w.integer(rows.size());
    w.key("missing_only");
    w.boolean(missing_only);
    w.endObject();
    writeStdout(out);
}

// ---------------------------------------------------------------------------------------------
// Corpus evaluation

void runCorpusEvalCommand(Args args) {
    std::optional<std::string_view> fixtures;
    std::optional<std::string_view> only_case;
    // Both options have a fallback, so the command may also run without arguments.
    readOptions(args, {Option::text("--fixtures", &fixtures), Option::text("--case", &only_case)},
                NoArguments::allowed);
    // The default is a relative path and is therefore looked up from the current working
    // directory.
    const std::string_view root = fixtures.value_or("fixtures/corpus_eval");
    std::vector<CorpusEvalCaseResult> results;
    for (const std::string_view name : kCorpusEvalCases) {
        // Without "--case" every known case runs, in the order of kCorpusEvalCases. With it the
        // others are skipped before any evaluation work is done on them.
        if (only_case && *only_case != name) {
            continue;
        }
        results.push_back(evalCorpusCase(root, name));
    }
    // The filter itself does not notice an unknown name; it merely skips every case. The empty
    // result is what reveals the mistake.
    if (results.empty()) {
        raise(Error::InvalidArguments, "--case names no known case");
    }
    writeStdout(corpusEvalJson(results));
}

} // namespace tool
