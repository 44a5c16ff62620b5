// The contextual search over one search table: BM25 and vector candidates fused by a weighted
// sum of their raw scores, optionally reordered by a chat model, and the provider words and query
// embedding it needs. The tool's "contextual-search" and "search-embedding-batch" commands are
// built on it; it sits above the search library because it calls the LLM clients.
//
// No model or embedding endpoint is called while a transaction is open: the search only reads.
// Keys come only from the caller and are never printed. Single-threaded.
#pragma once

#include "documents/llm/http_client.hpp"
#include "documents/llm/types.hpp"
#include "store/facet_sqlite.hpp"
#include "store/interfaces.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tool {

// ---------------------------------------------------------------------------------------------
// Providers

// "openai_compatible", "openai", "openrouter", "ollama", "vllm", "llama_cpp", "deepseek",
// "gemini" or "anthropic", matched exactly; any other word gives nothing.
std::optional<llm::types::ProviderKind> parseProviderKind(std::string_view word);

// The reply limit of every provider these commands configure.
inline constexpr std::uint64_t kSearchProviderMaxResponseBytes = 4194304;

// The embedding of one text from an OpenAI-compatible endpoint, through a manager whose only
// provider is `provider_name`. Raises InvalidArguments when the URL or the model is missing,
// InvalidResponse unless the reply holds exactly one vector, and the LLM layer's errors.
std::vector<float>
embedContextualText(std::string_view text, const std::optional<std::string>& base_url,
                    const std::optional<std::string>& api_key,
                    const std::optional<std::string>& model,
                    const llm::http_client::Io& io = llm::http_client::Io::system());

// ---------------------------------------------------------------------------------------------
// Fusion

struct FusionScore {
    double bm25_score = 0.0;
    double vector_score = 0.0;
};

using FusionScoreMap = std::unordered_map<std::uint64_t, FusionScore>;

// The entry of `doc_id`, inserted as {0, 0} when new.
FusionScore& getOrPutFusionScore(FusionScoreMap& scores, std::uint64_t doc_id);

// The weighted sum (1 - w) * b + w * v of the raw scores, best first, at most `limit`: the last
// BM25 score of a document counts, its highest positive similarity counts (0 when it has none),
// and a non-finite b, v or sum counts as 0. Equal sums go by the smaller doc id, so the order does
// not depend on hashing.
std::vector<interfaces::HybridSearchMatch>
fuseBm25AndVectorMatches(std::span<const interfaces::DocScore> bm25,
                         std::span<const interfaces::VectorSearchMatch> vector,
                         double vector_weight, std::size_t limit);

struct ContextualSearchMatch {
    std::uint64_t doc_id = 0;
    double bm25_score = 0.0;
    double vector_score = 0.0;
    double combined_score = 0.0;
    // Set only for documents the reranker scored.
    std::optional<double> rerank_score;
    bool operator==(const ContextualSearchMatch&) const = default;
};

std::vector<ContextualSearchMatch>
contextualMatchesFromHybrid(std::span<const interfaces::HybridSearchMatch> fused);

// ---------------------------------------------------------------------------------------------
// Reranking

struct RerankOptions {
    std::optional<std::string> base_url;
    std::optional<std::string> api_key;
    std::optional<std::string> model;
    // Least retrieval depth while reranking; the search uses it, the reranker does not.
    std::size_t candidate_limit = 50;
    // Bytes of each document shown to the model, at least 1.
    std::size_t max_doc_chars = 1200;
    bool enabled = false;
    llm::types::ProviderKind provider_kind = llm::types::ProviderKind::openai_compatible;
};

struct RerankScoreRow {
    std::uint64_t doc_id = 0;
    double score = 0.0;
};

struct RerankResponse {
    std::vector<RerankScoreRow> scores;
};

inline constexpr std::string_view kRerankSystemPrompt =
    "You rerank search candidates. Return only JSON with a scores array. Each score must use an "
    "input doc_id and a relevance score from 0 to 1.";

inline constexpr std::string_view kRerankPromptTail =
    R"(Return JSON: {"scores":[{"doc_id":<number>,"score":<0..1>}]})";

// "Query: ", the query as a JSON string, "\nCandidates JSON lines:\n", one compact line per
// candidate whose document exists ({doc_id, bm25_score, vector_score, combined_score, content}
// with the content cut to `max_doc_chars` bytes, never inside a character) and the reply format.
// Raises the look-up's statement errors (StepFailed for a failed step).
std::string buildRerankPrompt(const facet_sqlite::Database& db, std::uint64_t table_id,
                              std::string_view query,
                              std::span<const ContextualSearchMatch> candidates,
                              std::size_t max_doc_chars);

// The reply text, unchanged (a code fence is a syntax error): one object whose "scores" array
// holds {"doc_id","score"} objects; other members are skipped. Raises the JSON reader's errors,
// MissingField and DuplicateField.
RerankResponse parseRerankResponse(std::string_view text);

// Scores each candidate a row names (the first candidate of that doc id), clamped to 0..1; rows
// with a non-finite score or an unknown doc id are skipped. Returns the number of rows applied.
std::size_t applyRerankScores(std::span<ContextualSearchMatch> candidates,
                              std::span<const RerankScoreRow> rows);

// Stable: rerank score first (unscored as 0), then combined score, both highest first.
void sortContextualMatchesByRerank(std::vector<ContextualSearchMatch>& candidates);

// One chat call ("search-reranker" of the options' kind, temperature 0, max_tokens 1200, JSON
// mode), the reply applied and the list reordered. Raises InvalidResponse when no row applies,
// and the errors of the prompt, the LLM layer and the reply reader, with no fallback.
void applyLlmRerank(const facet_sqlite::Database& db, std::uint64_t table_id,
                    std::string_view query, std::vector<ContextualSearchMatch>& candidates,
                    const RerankOptions& options,
                    const llm::http_client::Io& io = llm::http_client::Io::system());

} // namespace tool
