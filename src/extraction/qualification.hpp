// Document qualification: the vocabulary a model may use, the documents and prompts it is shown
// and the live requests whose envelopes the tool's "document-qualify" command applies. The prompt
// rows and the limit computation are shared with business extraction.
//
// Nothing here holds a transaction while a model is asked: the replies are gathered first and
// applied afterwards in one transaction. Single-threaded.
#pragma once

#include "documents/llm/types.hpp"
#include "documents/llm_context_budget.hpp"
#include "extraction/llm_lines.hpp"
#include "store/facet_sqlite.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace json_writer {
class Writer;
}

namespace tool {

// ---------------------------------------------------------------------------------------------
// Vocabulary

namespace qualification_sql {
inline constexpr std::string_view kTaxonomies =
    R"(SELECT o.ontology_id, o.name, o.version, o.source_kind, co.role
FROM ontologies o
LEFT JOIN collection_ontologies co
  ON co.workspace_id = ?1
 AND co.collection_id = ?2
 AND co.ontology_id = o.ontology_id
WHERE (o.workspace_id = ?1 OR o.workspace_id IS NULL OR co.ontology_id IS NOT NULL)
  AND (?2 IS NULL OR co.collection_id = ?2)
ORDER BY o.ontology_id)";
inline constexpr std::string_view kFacets =
    R"(SELECT d.ontology_id, d.namespace, d.dimension, d.value_type, d.is_multi, d.hierarchy_kind,
       COUNT(v.value) AS values_count
FROM ontology_dimensions d
JOIN ontologies o ON o.ontology_id = d.ontology_id
LEFT JOIN collection_ontologies co
  ON co.workspace_id = ?1
 AND co.collection_id = ?2
 AND co.ontology_id = d.ontology_id
LEFT JOIN ontology_values v
  ON v.ontology_id = d.ontology_id
 AND v.namespace = d.namespace
 AND v.dimension = d.dimension
WHERE (o.workspace_id = ?1 OR o.workspace_id IS NULL OR co.ontology_id IS NOT NULL)
  AND (?2 IS NULL OR co.collection_id = ?2)
GROUP BY d.ontology_id, d.namespace, d.dimension, d.value_type, d.is_multi, d.hierarchy_kind
ORDER BY d.ontology_id, d.namespace, d.dimension)";
inline constexpr std::string_view kValuesPreview = R"(SELECT value
FROM ontology_values
WHERE ontology_id = ?1 AND namespace = ?2 AND dimension = ?3
ORDER BY value_id
LIMIT 8)";
inline constexpr std::string_view kEntityTypes = R"(SELECT entity_type, label
FROM ontology_entity_types
WHERE ontology_id = ?1
ORDER BY entity_type)";
inline constexpr std::string_view kEdgeTypes =
    R"(SELECT edge_type, source_entity_type, target_entity_type
FROM ontology_edge_types
WHERE ontology_id = ?1
ORDER BY edge_type)";
inline constexpr std::string_view kPromptDocuments =
    "SELECT doc_id, source_ref, summary, content\nFROM documents_raw\nWHERE workspace_id = ?1 "
    "AND collection_id = ?2\nORDER BY doc_id\nLIMIT ?3";
} // namespace qualification_sql

// Whether some trimmed item of the comma list is exactly `value`; an absent list holds every
// value, an empty one only the empty value.
bool csvContains(std::optional<std::string_view> list, std::string_view value);

// The entries of the two lists, written into an array the caller has opened.
void writeQualificationTaxonomiesJson(json_writer::Writer& w, const facet_sqlite::Database& db,
                                      std::string_view workspace_id,
                                      std::optional<std::string_view> collection_id,
                                      std::optional<std::string_view> taxonomies);
void writeQualificationFacetsJson(json_writer::Writer& w, const facet_sqlite::Database& db,
                                  std::string_view workspace_id,
                                  std::optional<std::string_view> collection_id,
                                  std::optional<std::string_view> taxonomies,
                                  std::optional<std::string_view> facets);

// Appends {"taxonomies","facets","entity_types","edge_types"} to `out`. An empty facet list
// means every facet; the entity and edge types are those of `taxonomies` taken as one id.
void appendQualificationVocabulary(std::string& out, const facet_sqlite::Database& db,
                                   std::string_view workspace_id,
                                   std::optional<std::string_view> collection_id,
                                   std::optional<std::string_view> taxonomies,
                                   std::string_view facets);

// ---------------------------------------------------------------------------------------------
// Prompt documents and prompts

struct PromptDocumentRow {
    std::uint64_t doc_id = 0;
    std::string source_ref;
    std::string summary;
    std::string content;
};

// Rows either owned (read from the database) or pointing into rows the caller keeps alive.
struct PromptDocumentSelection {
    std::vector<PromptDocumentRow> owned_rows;
    std::vector<const PromptDocumentRow*> rows;
};

struct PromptBudgetContext {
    std::string_view provider;
    std::string_view model;
    std::optional<std::string> context_budget_json;
    std::optional<std::span<const std::uint64_t>> doc_ids;
    std::optional<std::span<const PromptDocumentRow>> preloaded_docs;
    bool write_budget_report = false;
};

struct PromptPair {
    std::string system;
    std::string user;
};

inline constexpr std::string_view kQualificationUserHeader =
    "Classify the following LoomCore documents.\n\nDocuments:\n";

// The collection's documents in doc_id order, at most `limit` read, then filtered by `doc_ids`.
// Raises MissingRow for a NULL content and the statement errors.
std::vector<PromptDocumentRow>
loadPromptDocuments(const facet_sqlite::Database& db, std::string_view workspace_id,
                    std::string_view collection_id, std::uint64_t limit,
                    std::optional<std::span<const std::uint64_t>> doc_ids);

PromptDocumentSelection selectPromptDocuments(const facet_sqlite::Database& db,
                                              std::string_view workspace_id,
                                              std::string_view collection_id, std::uint64_t limit,
                                              const PromptBudgetContext& context);

// The bytes of a row's entry in the user prompt apart from its content.
std::size_t estimateQualificationDocMetadataChars(const PromptDocumentRow& row) noexcept;

llm_context_budget::PromptBudgetReport
computePromptDocumentLimits(const PromptBudgetContext& context,
                            std::span<const PromptDocumentRow* const> rows,
                            std::size_t system_chars, std::size_t fixed_user_chars,
                            const std::function<std::size_t(const PromptDocumentRow&)>& estimate);

std::string buildQualificationSystemPrompt(const facet_sqlite::Database& db,
                                           std::string_view workspace_id,
                                           std::string_view collection_id,
                                           std::string_view ontology_id, std::string_view facets,
                                           std::string_view target);

PromptPair buildQualificationPrompts(const facet_sqlite::Database& db,
                                     std::string_view workspace_id, std::string_view collection_id,
                                     std::string_view ontology_id, std::string_view facets,
                                     std::string_view target, std::uint64_t limit,
                                     const PromptBudgetContext& context);

// ---------------------------------------------------------------------------------------------
// Live requests and the dry run

struct LiveQualificationOptions {
    std::string_view workspace_id;
    std::string_view collection_id;
    std::string_view ontology_id;
    std::string_view facet_filter;
    std::string_view target;
    std::uint64_t limit = 20;
    llm::types::ProviderConfig provider;
    std::optional<std::string> context_budget_json;
    float temperature = 0.0F;
    std::optional<std::uint32_t> max_tokens;
    TransientRetryIo retry_io = TransientRetryIo::system();
};

// Raises the reader's error when `text` is not a qualification envelope.
void validateQualificationEnvelope(std::string_view text);
std::string mergeQualificationEnvelopes(std::span<const std::string> parts);

// One request; the reply trimmed and checked, never repaired. Raises HttpRequestFailed (after
// the HTTP failure line) and InvalidLlmQualificationResponse (after the reply failure line).
std::string callQualificationLlm(const LiveQualificationOptions& options,
                                 const PromptPair& prompts);

// The envelope of the whole collection: one request, or one per batch when a document would
// otherwise be cut, merged by concatenation.
std::string runLiveDocumentQualification(const facet_sqlite::Database& db,
                                         const LiveQualificationOptions& options);

std::optional<std::string_view> firstCsvValue(std::string_view text);

std::string buildQualificationDryRunEnvelope(const facet_sqlite::Database& db,
                                             std::string_view workspace_id,
                                             std::string_view collection_id,
                                             std::string_view ontology_id, std::string_view facets,
                                             std::string_view target, std::uint64_t limit);

} // namespace tool
