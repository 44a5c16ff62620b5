// Fits the documents of one LLM prompt into the model's context window: the token budget of a
// provider and model (from a budget file, the default file in the working directory, or a built-in
// table), a character limit per document, a plan of batches when the documents do not all fit
// whole, and the two report lines on standard error (CONTEXT_BUDGET_JSON and
// CONTEXT_BUDGET_BATCH_JSON).
//
// All arithmetic is exact: products and sums are taken in 128 bits and every result that would
// pass 2^64 - 1 stays there, so huge sizes or budgets never wrap into small ones. Everything but
// loadBudget (one file read) is pure; all functions are thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace llm_context_budget {

struct BudgetSpec {
    std::uint64_t context_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t prompt_reserve_tokens = 0;
    std::uint32_t chars_per_token = 0;
    bool operator==(const BudgetSpec&) const = default;
};

enum class MatchKind : std::uint8_t { exact = 0, prefix = 1 };

struct ModelEntry {
    // Absent: the entry applies to every provider.
    std::optional<std::string> provider;
    // Absent: the entry never matches. For prefix entries, one trailing '*' is ignored.
    std::optional<std::string> model;
    BudgetSpec spec;
    MatchKind match = MatchKind::exact;
};

struct BudgetFile {
    // The file's "default" member (a keyword in C++, hence the longer name).
    BudgetSpec default_spec;
    // In file order, which is the order of lookup.
    std::vector<ModelEntry> models;
};

struct PromptBudgetReport {
    // Left empty by computeDocumentCharLimits; the caller fills them in. Borrowed texts.
    std::string_view provider;
    std::string_view model;
    std::size_t input_budget_chars = 0;
    std::size_t system_chars = 0;
    std::size_t fixed_user_chars = 0;
    // One limit per document, in the caller's order.
    std::vector<std::size_t> per_doc_limits;
    // The documents whose proportional share was smaller than their size, in document order.
    std::vector<std::uint64_t> truncated_doc_ids;
    // Empty as computed here.
    std::vector<std::vector<std::uint64_t>> batch_doc_ids;
    bool needs_batch = false;
};

// Read from the working directory when no file is named; a missing or broken one is replaced by
// builtInBudgets() without a word.
inline constexpr const char* kDefaultBudgetPath = "fixtures/llm_context_budgets.json";
inline constexpr std::size_t kMaxBudgetFileBytes = 1048576;

// The table used when no budget file is named and the default file cannot be read or parsed.
BudgetFile builtInBudgets();

// Parses a budget file. Unknown members are ignored at every level; raises DuplicateField,
// MissingField ("default", "models", a spec member), UnexpectedToken (a value of the wrong JSON
// type), Overflow (a negative count, or chars_per_token beyond 32 bits), InvalidNumber and the
// JSON reader's own errors.
BudgetFile loadBudgetFromJson(std::string_view json_text);

// The budget of `model` at `provider`. With a path, the named file (at most kMaxBudgetFileBytes,
// else StreamTooLong) and every error of reading or parsing it is raised; without one, the default
// file or the built-in table, and nothing is ever raised.
BudgetSpec loadBudget(std::string_view provider, std::string_view model,
                      const std::optional<std::string>& path);

// An exact entry wins wherever it stands; among prefix entries the last match in file order wins;
// otherwise the file's default.
BudgetSpec resolveBudgetSpec(const BudgetFile& file, std::string_view provider,
                             std::string_view model);

// (context - output - reserve) tokens, each subtraction stopping at 0, times chars_per_token.
std::size_t inputBudgetChars(const BudgetSpec& spec);

// Per-document limits: every document whole when all fit, otherwise a share proportional to its
// size with the rounding remainder handed out one character at a time in document order.
// `doc_ids` and `doc_chars` are parallel (ArrayLengthMismatch otherwise).
PromptBudgetReport computeDocumentCharLimits(const BudgetSpec& spec,
                                             std::span<const std::uint64_t> doc_ids,
                                             std::span<const std::size_t> doc_chars,
                                             std::size_t system_chars,
                                             std::size_t fixed_user_chars);

// Greedy batches in document order by full size; a document larger than the budget is a batch of
// its own. ArrayLengthMismatch when the lists differ in length.
std::vector<std::vector<std::uint64_t>> planBudgetBatches(const BudgetSpec& spec,
                                                          std::span<const std::uint64_t> doc_ids,
                                                          std::span<const std::size_t> doc_chars,
                                                          std::size_t system_chars,
                                                          std::size_t fixed_user_chars);

// The number of bytes of `content` that fit in `limit` without splitting a UTF-8 character: the
// cut steps back to the start of the character it would fall into.
std::size_t truncateToCharLimit(std::string_view content, std::size_t limit) noexcept;

// The leading part of `content` that a document may bring into a prompt under `limit`; a cut that
// would fall inside a character stops before it, so the prompt stays valid UTF-8.
std::string_view limitedContent(std::string_view content, std::size_t limit) noexcept;

// The JSON objects of the two report lines, without their tags.
std::string contextBudgetReportJson(const PromptBudgetReport& report);
std::string contextBudgetBatchJson(const std::vector<std::vector<std::uint64_t>>& batches);

// Write "CONTEXT_BUDGET_JSON=" (or "CONTEXT_BUDGET_BATCH_JSON="), the JSON object and a line feed
// straight to `fd` (standard error unless a test says otherwise) in three writes, unbuffered and
// not through the logger. A failed write raises BrokenPipe, NoSpaceLeft or WriteFailed; part of
// the line may be written by then.
void writeContextBudgetReport(const PromptBudgetReport& report, int fd = 2);
void writeContextBudgetBatchReport(const std::vector<std::vector<std::uint64_t>>& batches,
                                   int fd = 2);

} // namespace llm_context_budget
