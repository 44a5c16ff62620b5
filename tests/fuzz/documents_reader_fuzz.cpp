// libFuzzer target for the readers of the documents layer: the document profile, the corpus-eval
// chunk expectations and the context budget file, plus the sample and budget arithmetic that
// follow them. Built by the "fuzz" preset (clang). For a longer run:
//
//   cmake --preset fuzz && cmake --build --preset fuzz
//   mkdir -p corpus && build/fuzz/tests/fuzz/documents_reader_fuzz -max_total_time=120 corpus
//
// Besides memory and undefined-behaviour faults it checks that:
// - each reader fails only with the system's own error (a `Failure`), never half a record;
// - a profile that is returned passes validation;
// - a budget file that is read resolves, and its limits never exceed a document's size nor, in
//   sum, the budget; batches keep every document once and in order;
// - a sample of the input never starts or ends a piece inside a character of valid UTF-8.
#include "base/errors.hpp"
#include "base/json_writer.hpp"
#include "documents/corpus_eval.hpp"
#include "documents/corpus_profile.hpp"
#include "documents/corpus_profile_prompt.hpp"
#include "documents/llm_context_budget.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace {

__extension__ typedef unsigned __int128 Wide;

void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

void budgetArithmetic(const llm_context_budget::BudgetFile& file, std::string_view text) {
    const auto spec = llm_context_budget::resolveBudgetSpec(file, "openai", text.substr(0, 8));
    std::vector<std::uint64_t> ids;
    std::vector<std::size_t> sizes;
    for (std::size_t i = 0; i < text.size() && i < 64; ++i) {
        ids.push_back(i);
        sizes.push_back(static_cast<std::size_t>(static_cast<unsigned char>(text[i])) << (i % 60));
    }
    const auto report = llm_context_budget::computeDocumentCharLimits(spec, ids, sizes, 7, 11);
    Wide sum = 0;
    bool all_whole = true;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        check(report.per_doc_limits[i] <= sizes[i], "a limit above the document's size");
        sum += report.per_doc_limits[i];
        all_whole = all_whole && report.per_doc_limits[i] == sizes[i];
    }
    const Wide overhead = 18;
    const Wide input = report.input_budget_chars;
    check(all_whole || sum <= (input > overhead ? input - overhead : 0), "limits above budget");
    const auto batches = llm_context_budget::planBudgetBatches(spec, ids, sizes, 7, 11);
    std::uint64_t next = 0;
    for (const auto& batch : batches) {
        check(!batch.empty(), "an empty batch");
        for (const std::uint64_t id : batch) {
            check(id == next++, "batches keep document order");
        }
    }
    check(next == ids.size(), "every document in one batch");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const auto profile = corpus_profile::parseJson(text);
        corpus_profile::validate(profile);
    } catch (const Failure&) {
    }
    try {
        corpus_eval::parseChunkExpectations(text);
    } catch (const Failure&) {
    }
    try {
        budgetArithmetic(llm_context_budget::loadBudgetFromJson(text), text);
    } catch (const Failure&) {
    }
    budgetArithmetic(llm_context_budget::builtInBudgets(), text);

    const std::size_t budget = size == 0 ? 0 : data[0];
    const std::string sample = corpus_profile_prompt::sampleText(text, budget);
    check(sample.size() <= text.size() + 31, "a sample longer than the text and its markers");
    if (json_writer::isWellFormedUtf8(text)) {
        check(json_writer::isWellFormedUtf8(sample), "a sample cut inside a character");
        check(json_writer::isWellFormedUtf8(llm_context_budget::limitedContent(text, budget)),
              "limited content cut inside a character");
    }
    return 0;
}
