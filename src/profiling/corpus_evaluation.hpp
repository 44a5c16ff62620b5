// The offline corpus evaluation: each fixture case's source cut as the profiling worker cuts it
// (its expected profile, the chunking policy, `chunkByDecision`) and scored against the case's
// expected profile and chunks. Reads files only; no database, no model. Single-threaded.
#pragma once

#include "documents/corpus_eval.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tool {

// The cases "corpus-eval" knows, in evaluation order.
inline constexpr std::string_view kCorpusEvalCases[] = {
    "legal_article", "legal_consolidated", "legal_amendment", "technical_doc", "business_rule"};

struct CorpusEvalCaseResult {
    std::string case_name;
    std::string_view splitter;
    std::size_t chunk_count = 0;
    double profile_score = 0.0;
    double chunk_score = 0.0;
    double overall_score = 0.0;
    std::uint32_t profile_matched = 0;
    std::uint32_t profile_total = 0;
    std::uint32_t chunk_matched = 0;
    std::uint32_t chunk_total = 0;
    bool specialized_splitter = false;
};

// The components joined by single '/' separators; empty components are skipped.
std::string fixturePath(std::string_view fixtures_dir, std::string_view case_name,
                        std::string_view file_name);

// The expectations of the file, none when it does not exist. Other read errors and the parser's
// errors are raised.
std::vector<corpus_eval::ChunkExpectation> loadOptionalChunkExpectations(const std::string& path);

// Reads, chunks (as the profiling worker does) and scores one case.
CorpusEvalCaseResult evalCorpusCase(std::string_view fixtures_dir, std::string_view case_name);

// The printed document: {"case_count","overall_score","cases":[...]}.
std::string corpusEvalJson(std::span<const CorpusEvalCaseResult> results);

} // namespace tool
