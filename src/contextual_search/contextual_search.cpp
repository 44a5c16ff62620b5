// The parts of the contextual search that the command composes: the provider words, the query
// embedding, the fusion of the two channels and the model rerank.
#include "contextual_search/contextual_search.hpp"

#include "base/errors.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "documents/llm/manager.hpp"
#include "documents/llm_context_budget.hpp"
#include "search/hybrid_search.hpp"
#include "search/search_sqlite.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace tool {

using llm::types::ProviderKind;

// The words are compared byte for byte with no case folding, so "OpenAI" gives nothing while
// "openai" gives a kind.
std::optional<ProviderKind> parseProviderKind(std::string_view word) {
    // The array size is written out by hand and must follow the entries. With fewer than 9 entries
    // the spare slots would be value-initialised pairs, whose empty text would match an empty
    // word.
    static constexpr std::array<std::pair<std::string_view, ProviderKind>, 9> kWords = {{
        {"openai_compatible", ProviderKind::openai_compatible},
        {"openai", ProviderKind::openai},
        {"openrouter", ProviderKind::openrouter},
        {"ollama", ProviderKind::ollama},
        {"vllm", ProviderKind::vllm},
        {"llama_cpp", ProviderKind::llama_cpp},
        {"deepseek", ProviderKind::deepseek},
        {"gemini", ProviderKind::gemini},
        {"anthropic", ProviderKind::anthropic},
    }};
    for (const auto& [text, kind] : kWords) {
        if (text == word) {
            return kind;
        }
    }
    return std::nullopt;
}

std::vector<float> embedContextualText(std::string_view text,
                                       const std::optional<std::string>& base_url,
                                       const std::optional<std::string>& api_key,
                                       const std::optional<std::string>& model,
                                       const llm::http_client::Io& io) {
    // Only an absent URL or model is refused here. The key may be absent, since it is handed on as
    // an optional.
    if (!base_url || !model) {
        raise(Error::InvalidArguments, "the query embedding needs a base URL and a model");
    }
    llm::types::ProviderConfig provider;
    provider.name = "contextual-embedding";
    provider.base_url = *base_url;
    provider.api_key = api_key;
    provider.model = *model;
    provider.capabilities = {llm::types::Capability::embeddings};
    provider.max_response_bytes = kSearchProviderMaxResponseBytes;
    provider.kind = ProviderKind::openai_compatible;
    llm::types::ManagerConfig config;
    // The name is copied before the provider is moved into the list on the next line; swapping the
    // two lines would read a moved-from string.
    config.default_provider = provider.name;
    config.providers.push_back(std::move(provider));
    const llm::manager::Manager manager(std::move(config));
    llm::types::EmbeddingResponse response = manager.embedTexts({std::string(text)}, io);
    // One text went in, so one vector must come back. This check also guarantees that front()
    // below has an element to take.
    if (response.vectors.size() != 1) {
        raise(Error::InvalidResponse,
              "expected one query vector, got " + std::to_string(response.vectors.size()));
    }
    return std::move(response.vectors.front().values);
}

// ---------------------------------------------------------------------------------------------
// Fusion

FusionScore& getOrPutFusionScore(FusionScoreMap& scores, std::uint64_t doc_id) {
    // try_emplace leaves an existing entry alone, so the second channel adds to what the first one
    // stored. The reference survives a rehash of the map, but not the erasure of its entry.
    return scores.try_emplace(doc_id).first->second;
}

// Both channels are gathered into one entry per document, so a document found by one channel keeps
// 0 for the other. With a weight of 0.25, a BM25 score of 2.0 and a similarity of 0.8 give 0.75 *
// 2.0 + 0.25 * 0.8 = 1.7.
std::vector<interfaces::HybridSearchMatch>
fuseBm25AndVectorMatches(std::span<const interfaces::DocScore> bm25,
                         std::span<const interfaces::VectorSearchMatch> vector,
                         double vector_weight, std::size_t limit) {
    FusionScoreMap scores;
    // This is an upper bound, reached when no document is in both lists; it avoids rehashing while
    // the map fills.
    scores.reserve(bm25.size() + vector.size());
    for (const interfaces::DocScore& hit : bm25) {
        getOrPutFusionScore(scores, hit.doc_id).bm25_score = hit.score;
    }
    for (const interfaces::VectorSearchMatch& hit : vector) {
        FusionScore& entry = getOrPutFusionScore(scores, hit.doc_id);
        // An entry starts at 0, so a similarity of 0 or below never counts.
        if (hit.similarity > entry.vector_score) {
            entry.vector_score = hit.similarity;
        }
    }
    // Raw scores, unscaled: the sum of the two channels is this command's own rule.
    return hybrid_search::bestFusedMatches(scores, limit,
                                           [vector_weight](std::uint64_t, double b, double v) {
                                               // A weight of 0 ranks by BM25 alone and 1 by
                                               // similarity alone. The range of the weight is not
                                               // checked here.
                                               return (1.0 - vector_weight) * b + vector_weight * v;
                                           });
}

// Keeps the order of the fused list and leaves the rerank score unset, which is what later tells
// an unscored candidate from one scored 0.
std::vector<ContextualSearchMatch>
contextualMatchesFromHybrid(std::span<const interfaces::HybridSearchMatch> fused) {
    std::vector<ContextualSearchMatch> matches;
    matches.reserve(fused.size());
    for (const interfaces::HybridSearchMatch& hit : fused) {
        matches.push_back(
            {hit.doc_id, hit.bm25_score, hit.vector_score, hit.combined_score, std::nullopt});
    }
    return matches;
}

// ---------------------------------------------------------------------------------------------
// Reranking

std::string buildRerankPrompt(const facet_sqlite::Database& db, std::uint64_t table_id,
                              std::string_view query,
                              std::span<const ContextualSearchMatch> candidates,
                              std::size_t max_doc_chars) {
    std::string prompt = "Query: ";
    {
        // The query is written as a JSON string, so quotes and line breaks in it are escaped and
        // cannot disturb the line layout of the prompt. The block ends this writer before plain
        // text is appended to the same string.
        json_writer::Writer writer(prompt);
        writer.string(query);
    }
    prompt += "\nCandidates JSON lines:\n";
    for (const ContextualSearchMatch& candidate : candidates) {
        const std::optional<std::string> content =
            search_sqlite::loadSearchDocumentContent(db, table_id, candidate.doc_id);
        // A candidate without a stored document is left out of the prompt only. It stays in the
        // caller's list, and without a score it later sorts as 0.
        if (!content) {
            continue;
        }
        // A cut inside a character would turn the whole text into an array of byte values.
        const std::string_view shown = llm_context_budget::limitedContent(*content, max_doc_chars);
        // A fresh writer for each candidate makes each line a complete JSON object of its own
        // instead of a member of one larger value.
        json_writer::Writer writer(prompt);
        writer.beginObject();
        writer.key("doc_id");
        writer.integer(candidate.doc_id);
        writer.key("bm25_score");
        writer.floating(candidate.bm25_score);
        writer.key("vector_score");
        writer.floating(candidate.vector_score);
        writer.key("combined_score");
        writer.floating(candidate.combined_score);
        writer.key("content");
        writer.string(shown);
        writer.endObject();
        prompt += '\n';
    }
    prompt += kRerankPromptTail;
    return prompt;
}

RerankResponse parseRerankResponse(std::string_view text) {
    const json_reader::Value root = json_reader::parse(text);
    json_reader::ObjectReader reader(root, /*ignore_unknown=*/true);
    // This refers into the parsed tree, so root has to outlive the loop below.
    const json_reader::Value& scores = reader.value("scores");
    if (scores.kind != json_reader::Kind::array) {
        raise(Error::UnexpectedToken, "\"scores\" is not an array");
    }
    RerankResponse response;
    response.scores.reserve(scores.items.size());
    for (const json_reader::Value& item : scores.items) {
        json_reader::ObjectReader row(item, /*ignore_unknown=*/true);
        RerankScoreRow parsed;
        parsed.doc_id = row.uint64("doc_id");
        parsed.score = row.number("score");
        response.scores.push_back(parsed);
    }
    return response;
}

// Rows are applied in reply order, so a repeated doc id overwrites the earlier score and still
// counts. Rows of 0.4 and 0.9 for one document leave 0.9 and return 2.
std::size_t applyRerankScores(std::span<ContextualSearchMatch> candidates,
                              std::span<const RerankScoreRow> rows) {
    std::size_t applied = 0;
    for (const RerankScoreRow& row : rows) {
        // This has to come before the clamp: std::clamp passes a NaN through, and a NaN score
        // would break the ordering that the sort relies on.
        if (!std::isfinite(row.score)) {
            continue;
        }
        const auto found =
            std::find_if(candidates.begin(), candidates.end(),
                         [&](const ContextualSearchMatch& c) { return c.doc_id == row.doc_id; });
        if (found == candidates.end()) {
            continue;
        }
        // A score of 1.7 becomes 1.0 and one of -0.2 becomes 0.0.
        found->rerank_score = std::clamp(row.score, 0.0, 1.0);
        ++applied;
    }
    return applied;
}

// Take A unscored with combined 3.0, B reranked 0.2 with combined 1.0, and C reranked 0.0 with
// combined 2.0. The order becomes B, A, C, because A and C tie at 0 and fall back to the combined
// score.
void sortContextualMatchesByRerank(std::vector<ContextualSearchMatch>& candidates) {
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const ContextualSearchMatch& a, const ContextualSearchMatch& b) {
                         const double ra = a.rerank_score.value_or(0.0);
                         const double rb = b.rerank_score.value_or(0.0);
                         if (ra != rb) {
                             return ra > rb;
                         }
                         return a.combined_score > b.combined_score;
                     });
}

void applyLlmRerank(const facet_sqlite::Database& db, std::uint64_t table_id,
                    std::string_view query, std::vector<ContextualSearchMatch>& candidates,
                    const RerankOptions& options, const llm::http_client::Io& io) {
    // The prompt is built first, so a failed document look-up ends the call before any request is
    // sent to the model.
    std::string prompt = buildRerankPrompt(db, table_id, query, candidates, options.max_doc_chars);

    llm::types::ProviderConfig provider;
    provider.name = "search-reranker";
    provider.base_url = options.base_url.value_or("");
    provider.api_key = options.api_key;
    provider.model = options.model.value_or("");
    provider.capabilities = {llm::types::Capability::chat, llm::types::Capability::json_output};
    provider.max_response_bytes = kSearchProviderMaxResponseBytes;
    provider.kind = options.provider_kind;
    llm::types::ManagerConfig config;
    config.default_provider = provider.name;
    config.providers.push_back(std::move(provider));
    const llm::manager::Manager manager(std::move(config));

    const std::vector<llm::types::Message> messages =
        llm::types::systemAndUserMessages(std::string(kRerankSystemPrompt), std::move(prompt));
    llm::types::ChatOptions chat;
    chat.temperature = 0.0F;
    chat.max_tokens = 1200;
    // parseRerankResponse accepts nothing but JSON, hence the JSON mode. A reply cut off at the
    // token limit would be incomplete JSON and fail there too.
    chat.json_mode = true;
    const llm::types::ChatResponse reply = manager.chat(messages, chat, io);

    const RerankResponse parsed = parseRerankResponse(reply.content);
    // One applied row is enough to go on. When none applies, the error leaves the candidates with
    // their old order and scores, since sorting comes last.
    if (applyRerankScores(candidates, parsed.scores) == 0) {
        raise(Error::InvalidResponse, "the rerank reply scores no candidate");
    }
    sortContextualMatchesByRerank(candidates);
}

} // namespace tool
