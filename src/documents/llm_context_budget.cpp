/*
 * Works out how much document text fits into a model's context and either shortens the documents
 * or spreads them over batches. A spec is resolved from a budget file or the built-in table, then
 * turned into a character budget from which the prompt's own text is taken off. That remainder
 * drives two independent plans: per-document limits in proportion to size, or batches filled in
 * document order. The results can be written to a descriptor as tagged JSON lines.
 */
#include "documents/llm_context_budget.hpp"

#include "base/errors.hpp"
#include "base/fd_io.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "documents/corpus_profile_prompt.hpp"

#include <cerrno>
#include <limits>

namespace llm_context_budget {

namespace {

// Wide enough for any product or sum of two 64-bit counts.
__extension__ typedef unsigned __int128 Wide;

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();
// Sizes and 64-bit counts are assigned to each other throughout without checks, which loses
// nothing only while both have the same width.
static_assert(sizeof(std::size_t) == sizeof(std::uint64_t), "sizes are 64-bit words");

std::uint64_t saturate(Wide value) noexcept {
    return value > kMax64 ? kMax64 : static_cast<std::uint64_t>(value);
}

// Unsigned subtraction would wrap to a huge budget when the reserves exceed the context; this
// gives zero instead.
std::uint64_t subtractToZero(std::uint64_t a, std::uint64_t b) noexcept {
    return a > b ? a - b : 0;
}

// Unknown keys must be tolerated here because a model entry holds its spec beside "provider",
// "model" and "match". The default spec has to state chars_per_token, while a model entry may omit
// it and gets 4.
BudgetSpec readSpec(const json_reader::Value& value, bool chars_per_token_optional) {
    json_reader::ObjectReader reader(value, /*ignore_unknown=*/true);
    BudgetSpec spec;
    spec.context_tokens = reader.uint64("context_tokens");
    spec.output_tokens = reader.uint64("output_tokens");
    spec.prompt_reserve_tokens = reader.uint64("prompt_reserve_tokens");
    const std::uint64_t per_token = chars_per_token_optional
                                        ? reader.optionalUint64("chars_per_token").value_or(4)
                                        : reader.uint64("chars_per_token");
    // The field is 32 bits wide, so a larger value is refused before the cast could cut it down to
    // an unrelated number.
    if (per_token > std::numeric_limits<std::uint32_t>::max()) {
        raise(Error::Overflow, "chars_per_token out of range");
    }
    spec.chars_per_token = static_cast<std::uint32_t>(per_token);
    return spec;
}

// The planners index both spans with one counter, so a shorter one would be read past its end.
void checkParallel(std::span<const std::uint64_t> doc_ids, std::span<const std::size_t> doc_chars) {
    if (doc_ids.size() != doc_chars.size()) {
        raise(Error::ArrayLengthMismatch, "document ids and sizes differ in length");
    }
}

// The characters left for document text once the prompt's own text is taken off.
std::uint64_t documentBudget(const BudgetSpec& spec, std::size_t system_chars,
                             std::size_t fixed_user_chars) {
    // Widening the first operand makes the addition 128-bit, so two huge sizes cannot wrap to a
    // small overhead. The difference is at most the 64-bit input budget, which keeps the cast
    // below lossless.
    const Wide overhead = Wide{system_chars} + fixed_user_chars;
    const Wide input = inputBudgetChars(spec);
    return input > overhead ? static_cast<std::uint64_t>(input - overhead) : 0;
}

Error writeError(int err) noexcept {
    switch (err) {
    case EPIPE:
        return Error::BrokenPipe;
    case ENOSPC:
        return Error::NoSpaceLeft;
    default:
        return Error::WriteFailed;
    }
}

// The line goes out as three writes, so a failure in a later one leaves the earlier pieces already
// written.
void writeLine(int fd, std::string_view tag, std::string_view json) {
    for (const std::string_view part : {tag, json, std::string_view("\n")}) {
        if (const int err = fd_io::writeAll(fd, part); err != 0) {
            raise(writeError(err), "writing a context budget line");
        }
    }
}

} // namespace

BudgetFile builtInBudgets() {
    BudgetFile file;
    // Fields are context, output, prompt reserve and characters per token: 128000 - 16384 - 8192
    // leaves 103424 tokens, or 413696 characters.
    file.default_spec = {128000, 16384, 8192, 4};
    file.models.push_back({"openai", "gpt-5-mini", {400000, 128000, 32000, 4}, MatchKind::exact});
    file.models.push_back({"openai", "gpt-5-nano", {128000, 32768, 16384, 4}, MatchKind::exact});
    // This pattern also covers the two names above, but an exact match wins wherever it stands, so
    // "gpt-5-nano" keeps its smaller context.
    file.models.push_back({"openai", "gpt-5*", {400000, 128000, 32000, 4}, MatchKind::prefix});
    return file;
}

BudgetFile loadBudgetFromJson(std::string_view json_text) {
    const json_reader::Value root = json_reader::parse(json_text);
    json_reader::ObjectReader reader(root, /*ignore_unknown=*/true);
    BudgetFile file;
    file.default_spec = readSpec(reader.value("default"), /*chars_per_token_optional=*/false);
    const json_reader::Value& models = reader.value("models");
    if (models.kind != json_reader::Kind::array) {
        raise(Error::UnexpectedToken, "\"models\" must be an array");
    }
    file.models.reserve(models.items.size());
    for (const json_reader::Value& item : models.items) {
        json_reader::ObjectReader entry_reader(item, /*ignore_unknown=*/true);
        ModelEntry entry;
        entry.provider = entry_reader.optionalText("provider");
        entry.model = entry_reader.optionalText("model");
        const std::optional<std::string> match = entry_reader.optionalText("match");
        // Only the exact word "prefix" selects prefix matching; an absent or different value means
        // exact.
        entry.match = match && *match == "prefix" ? MatchKind::prefix : MatchKind::exact;
        // The same item is read a second time, now for its numbers.
        entry.spec = readSpec(item, /*chars_per_token_optional=*/true);
        file.models.push_back(std::move(entry));
    }
    return file;
}

BudgetSpec loadBudget(std::string_view provider, std::string_view model,
                      const std::optional<std::string>& path) {
    // A path given by the caller is binding: a failure to read or parse that file reaches the
    // caller and does not fall back to the built-in table.
    if (path) {
        const std::string text =
            fd_io::readWholeFile(*path, fd_io::kFileErrors, kMaxBudgetFileBytes);
        return resolveBudgetSpec(loadBudgetFromJson(text), provider, model);
    }
    try {
        const std::string text =
            fd_io::readWholeFile(kDefaultBudgetPath, fd_io::kFileErrors, kMaxBudgetFileBytes);
        return resolveBudgetSpec(loadBudgetFromJson(text), provider, model);
    } catch (const Failure&) {
        // The default file is optional: a missing or broken one means the built-in table, and the
        // command goes on without a message.
    }
    return resolveBudgetSpec(builtInBudgets(), provider, model);
}

// The first exact match returns at once, even after a prefix has matched. Among prefixes the last
// match in file order wins, whatever its length, so the order of entries matters. With no match
// the default spec applies.
BudgetSpec resolveBudgetSpec(const BudgetFile& file, std::string_view provider,
                             std::string_view model) {
    const BudgetSpec* prefix_match = nullptr;
    for (const ModelEntry& entry : file.models) {
        // An entry without a provider applies to every provider; one without a model can match
        // nothing and is skipped.
        if ((entry.provider && *entry.provider != provider) || !entry.model) {
            continue;
        }
        if (entry.match == MatchKind::exact) {
            if (*entry.model == model) {
                return entry.spec;
            }
            continue;
        }
        std::string_view pattern = *entry.model;
        // The star is optional, and just one is removed. A bare "*" becomes empty and is rejected
        // below, so it does not act as a catch-all.
        if (!pattern.empty() && pattern.back() == '*') {
            pattern.remove_suffix(1);
        }
        if (!pattern.empty() && model.starts_with(pattern)) {
            prefix_match = &entry.spec;
        }
    }
    return prefix_match != nullptr ? *prefix_match : file.default_spec;
}

std::size_t inputBudgetChars(const BudgetSpec& spec) {
    const std::uint64_t available = subtractToZero(
        subtractToZero(spec.context_tokens, spec.output_tokens), spec.prompt_reserve_tokens);
    // The product can need up to 96 bits; it is formed in 128 and clamped to the 64-bit maximum
    // rather than wrapping.
    return saturate(Wide{available} * spec.chars_per_token);
}

// Shares the budget among the documents in proportion to their sizes. Sizes 10, 20 and 5 with a
// budget of 20 give rounded-down shares 5, 11 and 2; the 2 characters left over go to the first
// two documents, for limits of 6, 12 and 2. The limits stand in the order of the input documents.
PromptBudgetReport computeDocumentCharLimits(const BudgetSpec& spec,
                                             std::span<const std::uint64_t> doc_ids,
                                             std::span<const std::size_t> doc_chars,
                                             std::size_t system_chars,
                                             std::size_t fixed_user_chars) {
    checkParallel(doc_ids, doc_chars);
    PromptBudgetReport report;
    report.input_budget_chars = inputBudgetChars(spec);
    report.system_chars = system_chars;
    report.fixed_user_chars = fixed_user_chars;
    const std::uint64_t budget = documentBudget(spec, system_chars, fixed_user_chars);
    Wide total = 0;
    for (const std::size_t size : doc_chars) {
        total += size;
    }
    report.per_doc_limits.reserve(doc_chars.size());
    // When everything fits, each document keeps its full size. This return also covers a total of
    // zero, so the division below cannot divide by zero.
    if (total <= budget) {
        report.per_doc_limits.assign(doc_chars.begin(), doc_chars.end());
        return report;
    }
    // Here budget < total, so every share fits below its document's size and the shares sum to at
    // most the budget.
    Wide assigned = 0;
    for (std::size_t i = 0; i < doc_chars.size(); ++i) {
        // Multiplying before dividing keeps the precision, and the 128-bit product cannot
        // overflow.
        const std::uint64_t share = static_cast<std::uint64_t>(Wide{doc_chars[i]} * budget / total);
        const std::uint64_t limit = share < doc_chars[i] ? share : doc_chars[i];
        // An empty document has share 0 and size 0, so it is not listed as truncated.
        if (share < doc_chars[i]) {
            report.truncated_doc_ids.push_back(doc_ids[i]);
        }
        report.per_doc_limits.push_back(limit);
        assigned += limit;
    }
    // Rounding down left fewer than one character per document; hand it out in document order.
    std::uint64_t remainder = static_cast<std::uint64_t>(budget - assigned);
    while (remainder > 0) {
        bool grew = false;
        for (std::size_t i = 0; i < doc_chars.size() && remainder > 0; ++i) {
            if (report.per_doc_limits[i] < doc_chars[i]) {
                ++report.per_doc_limits[i];
                --remainder;
                grew = true;
            }
        }
        // Stops the loop when a pass finds no document with room, which would otherwise repeat
        // forever.
        if (!grew) {
            break;
        }
    }
    report.needs_batch = !report.truncated_doc_ids.empty();
    return report;
}

// Fills batches greedily without reordering, so ids keep their input order and each position lands
// in exactly one batch. With a budget of 100, sizes 60, 50, 40 and 120 give three batches: 60
// alone, 50 with 40, and 120 alone. No documents give no batches.
std::vector<std::vector<std::uint64_t>> planBudgetBatches(const BudgetSpec& spec,
                                                          std::span<const std::uint64_t> doc_ids,
                                                          std::span<const std::size_t> doc_chars,
                                                          std::size_t system_chars,
                                                          std::size_t fixed_user_chars) {
    checkParallel(doc_ids, doc_chars);
    std::vector<std::vector<std::uint64_t>> batches;
    const std::uint64_t budget = documentBudget(spec, system_chars, fixed_user_chars);
    std::size_t i = 0;
    while (i < doc_ids.size()) {
        // The first document is taken without a size test. This guarantees progress, and it means
        // a document larger than the budget forms a batch of its own that still exceeds it.
        std::vector<std::uint64_t> batch{doc_ids[i]};
        Wide size = doc_chars[i];
        ++i;
        while (i < doc_ids.size() && size + doc_chars[i] <= budget) {
            size += doc_chars[i];
            batch.push_back(doc_ids[i]);
            ++i;
        }
        batches.push_back(std::move(batch));
    }
    return batches;
}

std::size_t truncateToCharLimit(std::string_view content, std::size_t limit) noexcept {
    // The limit is compared with the view's size, so it counts bytes. Past this test it lies
    // strictly inside the content, which is the position the helper receives.
    if (limit >= content.size()) {
        return content.size();
    }
    return corpus_profile_prompt::snapToCodepointStart(content, limit);
}

// The result is a view into the caller's text and must not outlive it. Starting at position 0
// keeps substr from throwing, as noexcept requires.
std::string_view limitedContent(std::string_view content, std::size_t limit) noexcept {
    return content.substr(0, truncateToCharLimit(content, limit));
}

// The limits are listed by position and carry no ids, so a reader needs the original document
// order to pair them; truncated documents are listed by id.
std::string contextBudgetReportJson(const PromptBudgetReport& report) {
    std::string json;
    json_writer::Writer writer(json);
    writer.beginObject();
    writer.key("input_budget_chars");
    writer.integer(report.input_budget_chars);
    writer.key("system_chars");
    writer.integer(report.system_chars);
    writer.key("fixed_user_chars");
    writer.integer(report.fixed_user_chars);
    writer.key("per_doc_limits");
    writer.beginArray();
    for (const std::size_t limit : report.per_doc_limits) {
        writer.integer(limit);
    }
    writer.endArray();
    writer.key("truncated_doc_ids");
    writer.beginArray();
    for (const std::uint64_t id : report.truncated_doc_ids) {
        writer.integer(id);
    }
    writer.endArray();
    writer.key("needs_batch");
    writer.boolean(report.needs_batch);
    writer.endObject();
    return json;
}

// Each batch becomes an inner array of ids, so batches 1, 2 and 3 alone give [[1,2],[3]] under
// "batches".
std::string contextBudgetBatchJson(const std::vector<std::vector<std::uint64_t>>& batches) {
    std::string json;
    json_writer::Writer writer(json);
    writer.beginObject();
    writer.key("batches");
    writer.beginArray();
    for (const std::vector<std::uint64_t>& batch : batches) {
        writer.beginArray();
        for (const std::uint64_t id : batch) {
            writer.integer(id);
        }
        writer.endArray();
    }
    writer.endArray();
    writer.endObject();
    return json;
}

// The JSON is complete before the first write, so a failure while building it leaves nothing on
// the descriptor.
void writeContextBudgetReport(const PromptBudgetReport& report, int fd) {
    writeLine(fd, "CONTEXT_BUDGET_JSON=", contextBudgetReportJson(report));
}

void writeContextBudgetBatchReport(const std::vector<std::vector<std::uint64_t>>& batches, int fd) {
    writeLine(fd, "CONTEXT_BUDGET_BATCH_JSON=", contextBudgetBatchJson(batches));
}

} // namespace llm_context_budget
