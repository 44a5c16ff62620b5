// The "document-business-extract" command's own steps: its options, the live road and the last
// stage that applies an envelope and writes it as the command's result. The envelope, its apply
// step and the live extraction are extraction's; this is the command around them.
//
// Single-threaded: the command runs on the main thread.
#pragma once

#include "documents/llm/types.hpp"
#include "extraction/business_envelope.hpp"
#include "store/facet_sqlite.hpp"
#include "tool/tool.hpp"
#include "tool/tool_output.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tool {

enum class BusinessReindexMode : std::uint8_t { none = 0, graph = 1 };

inline constexpr std::uint64_t kBusinessEnvelopeFileLimit = 67108864;
inline constexpr std::uint64_t kBusinessContractFileLimit = 16777216;

// The command's options after reading and checking, texts borrowed from the arguments.
struct BusinessExtractCommandOptions {
    std::string_view db_path;
    // Canonical form.
    std::string workspace_id;
    std::string_view collection_id;
    std::string_view ontology_id;
    std::optional<std::string_view> expected_coverage_path;
    std::optional<std::string_view> input_json_path;
    std::optional<std::string_view> output_path;
    BusinessReindexMode reindex = BusinessReindexMode::none;
    std::uint64_t limit = 20;
    // 0: the context-budget planner decides the batches.
    std::uint64_t batch_size = 0;
    // At least 1.
    std::uint64_t llm_parallel = 1;
    std::optional<std::string_view> llm_provider;
    std::optional<std::string_view> base_url;
    std::optional<std::string_view> api_key;
    std::optional<std::string_view> model;
    std::optional<std::string_view> context_budget_path;
    float temperature = 0.0F;
    std::optional<std::uint32_t> max_tokens;
    std::optional<std::string_view> request_output_path;
    std::optional<std::string_view> raw_output_path;
};

// Reads the options as name/value pairs and runs the checks: numbers, "--reindex" words and a
// zero "--llm-parallel" fail with InvalidArguments; the workspace id is canonicalised (its error
// unchanged); the four ids and one of "--input-json"/"--expected-coverage-json" are required
// (InvalidArguments). Touches no file.
BusinessExtractCommandOptions readBusinessExtractCommandOptions(Args args);

// The live road, called by the command after the contract is read, the provider resolved, the
// output opened and the database open with its schema: runs the live extraction and hands the
// merged envelope to `applyAndWriteBusinessExtraction`, with the "command_start", "apply_start"
// and "command_done" lines.
void runBusinessExtractLiveRoad(const facet_sqlite::Database& db,
                                const BusinessExtractCommandOptions& options,
                                const llm::types::ProviderConfig& provider,
                                const std::string& contract, DocumentOutput& output);

// The whole last stage: `applyBusinessExtractionEnvelope`, the "apply_done" progress line, the
// graph reindex when asked ("reindex_start"/"reindex_done" around it), the coverage report when a
// contract is given, then the envelope text as the result into `output`: the "--output" file
// (written beside it and renamed, no line feed), opened by the command before anything was
// applied, or standard output followed by a line feed. The file's bytes are written and flushed
// (a device's or FIFO's sent) inside the apply's transaction, before its commit, so that an
// output that cannot take them rolls the apply back; the rename and standard output come last.
// Failures after the commit leave the rows committed.
void applyAndWriteBusinessExtraction(const facet_sqlite::Database& db,
                                     const BusinessExtractionApplyOptions& opts,
                                     DocumentOutput& output, BusinessReindexMode reindex_mode);

} // namespace tool
