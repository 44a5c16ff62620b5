/*
 * Checks how a model's context budget is found, turned into characters and spread over documents.
 * loadBudget takes a named file, the default file or a built-in table; the resulting spec gives
 * the input budget that computeDocumentCharLimits shares out and planBudgetBatches fills batch by
 * batch. The report functions then write both results as JSON lines, to standard error unless
 * given another descriptor. Tests that load without naming a file depend on the process's working
 * directory, so they enter a temporary one first and leave it at the end.
 */
#include "documents/llm_context_budget.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

namespace llm_context_budget_test {
namespace {

namespace budget = llm_context_budget;
using budget::BudgetSpec;
using test_support::errorOf;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Runs the test body in a directory of its own, so the default budget file is what the test puts
// there (or nothing).
class ScopedCwd {
  public:
    // The initializer list runs before the body, so previous_ already holds the old directory when
    // the switch is made.
    explicit ScopedCwd(const std::filesystem::path& dir)
        : previous_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    // Tests declare this object after their TempDir; destruction runs in reverse, so the process
    // is out of the directory before the TempDir goes.
    ~ScopedCwd() { std::filesystem::current_path(previous_); }
    // Destroying a copy would bring the old directory back while the test may still be running.
    ScopedCwd(const ScopedCwd&) = delete;
    ScopedCwd& operator=(const ScopedCwd&) = delete;

  private:
    std::filesystem::path previous_;
};

// The members are context, output, prompt reserve and characters per token, in that order. With
// nothing held back and one character per token, the input budget equals chars.
BudgetSpec specWithInput(std::uint64_t chars) {
    return {chars, 0, 0, 1};
}

TEST(ContextBudget, BuiltInTableWhenNoFileIsNamedOrPresent) {
    test_support::TempDir dir;
    ScopedCwd cwd(dir.path());
    // Names are compared with their case: "OpenAI" misses the "openai" entries and gets the 413696
    // of an unknown model. "gpt-5-mini" under "anthropic" gets it too, so provider and model must
    // both fit.
    const struct {
        const char* provider;
        const char* model;
        std::size_t input_chars;
    } cases[] = {
        {"openai", "gpt-5-mini", 960000}, {"openai", "gpt-5.1", 960000},
        {"openai", "gpt-5", 960000},      {"openai", "gpt-5-nano", 315392},
        {"openai", "gpt-4o", 413696},     {"anthropic", "gpt-5-mini", 413696},
        {"anthropic", "claude", 413696},  {"OpenAI", "gpt-5-mini", 413696},
    };
    for (const auto& c : cases) {
        const BudgetSpec spec = budget::loadBudget(c.provider, c.model, std::nullopt);
        EXPECT_EQ(budget::inputBudgetChars(spec), c.input_chars) << c.provider << " " << c.model;
    }
    // (400000 - 128000 - 32000) * 4 is the 960000 expected above.
    EXPECT_EQ(budget::loadBudget("openai", "gpt-5-mini", std::nullopt),
              (BudgetSpec{400000, 128000, 32000, 4}));
}

TEST(ContextBudget, DefaultFileIsUsedWhenValidAndSilentlyReplacedWhenNot) {
    test_support::TempDir dir;
    ScopedCwd cwd(dir.path());
    // (100 - 10 - 0) * 2 gives 180, where the built-in table gives 960000 for this model, so the
    // result shows that the file was used.
    const std::string good = R"({"default":{"context_tokens":100,"output_tokens":10,
        "prompt_reserve_tokens":0,"chars_per_token":2},"models":[]})";
    test_support::writeFile(budget::kDefaultBudgetPath, good);
    EXPECT_EQ(budget::inputBudgetChars(budget::loadBudget("openai", "gpt-5-mini", std::nullopt)),
              180U);

    // Valid JSON, but without "models"; were it accepted, the budget would be 19. The other two
    // contents are a cut-off object and a file one byte over the size limit.
    const std::string without_models =
        R"({"default":{"context_tokens":19,"output_tokens":0,"prompt_reserve_tokens":0,"chars_per_token":1}})";
    for (const std::string& broken :
         {without_models, std::string("{"), std::string(budget::kMaxBudgetFileBytes + 1, ' ')}) {
        test_support::writeFile(budget::kDefaultBudgetPath, broken);
        // Capturing starts before the load and is read before the named load below, so the empty
        // text speaks for the fallback alone.
        test_support::StderrCapture capture;
        EXPECT_EQ(
            budget::inputBudgetChars(budget::loadBudget("openai", "gpt-5-mini", std::nullopt)),
            960000U);
        EXPECT_EQ(capture.take(), "");
        // The same file named explicitly is the user's own: its fault is reported.
        EXPECT_TRUE(errorOf([&] {
                        budget::loadBudget("openai", "gpt-5-mini",
                                           std::string(budget::kDefaultBudgetPath));
                    }).has_value());
    }
    // A directory where the file should be is as good as no file.
    std::filesystem::remove(budget::kDefaultBudgetPath);
    std::filesystem::create_directory(budget::kDefaultBudgetPath);
    EXPECT_EQ(budget::inputBudgetChars(budget::loadBudget("x", "y", std::nullopt)), 413696U);
}

TEST(ContextBudget, NamedFileErrorsReachTheCaller) {
    test_support::TempDir dir;
    // Members without their braces, so that the same text fits inside "default" and behind other
    // members of a model entry.
    const std::string spec =
        R"("context_tokens":19,"output_tokens":0,"prompt_reserve_tokens":0,"chars_per_token":1)";
    // An entry may leave out chars_per_token, so the entry without context_tokens fails on that
    // one member. 4294967296 is 2^32, one past the largest 32-bit value; a negative count is
    // reported as Overflow too, while a fraction is InvalidNumber.
    const struct {
        const char* name;
        std::string content;
        Error error;
    } cases[] = {
        {"no models", "{\"default\":{" + spec + "}}", Error::MissingField},
        {"no default", R"({"models":[]})", Error::MissingField},
        {"a spec member missing", R"({"default":{"context_tokens":1},"models":[]})",
         Error::MissingField},
        {"an entry without context_tokens",
         "{\"default\":{" + spec +
             R"(},"models":[{"model":"m","output_tokens":1,"prompt_reserve_tokens":1}]})",
         Error::MissingField},
        {"models not an array", "{\"default\":{" + spec + "},\"models\":{}}",
         Error::UnexpectedToken},
        {"a count as a string",
         R"({"default":{"context_tokens":"19","output_tokens":0,"prompt_reserve_tokens":0,"chars_per_token":1},"models":[]})",
         Error::UnexpectedToken},
        {"a provider as a number",
         "{\"default\":{" + spec + R"(},"models":[{"provider":1,"model":"m",)" + spec + "}]}",
         Error::UnexpectedToken},
        {"the top level an array", "[]", Error::UnexpectedToken},
        {"a repeated member", "{\"default\":{" + spec + "},\"models\":[],\"models\":[]}",
         Error::DuplicateField},
        {"a negative count",
         R"({"default":{"context_tokens":-1,"output_tokens":0,"prompt_reserve_tokens":0,"chars_per_token":1},"models":[]})",
         Error::Overflow},
        {"chars_per_token past 32 bits",
         R"({"default":{"context_tokens":1,"output_tokens":0,"prompt_reserve_tokens":0,"chars_per_token":4294967296},"models":[]})",
         Error::Overflow},
        {"a fraction",
         R"({"default":{"context_tokens":1.5,"output_tokens":0,"prompt_reserve_tokens":0,"chars_per_token":1},"models":[]})",
         Error::InvalidNumber},
        {"text after the object", "{\"default\":{" + spec + "},\"models\":[]} x",
         Error::SyntaxError},
        {"cut short", "{\"default\":{" + spec, Error::UnexpectedEndOfInput},
        {"over one MiB", std::string(budget::kMaxBudgetFileBytes + 1, ' '), Error::StreamTooLong},
    };
    for (const auto& c : cases) {
        const std::string path = dir.file("budget.json");
        test_support::writeFile(path, c.content);
        EXPECT_EQ(errorOf([&] { budget::loadBudget("openai", "m", path); }), c.error) << c.name;
    }
    // Unlike a missing default file, a missing named file is an error.
    EXPECT_EQ(errorOf([&] { budget::loadBudget("openai", "m", dir.file("missing.json")); }),
              Error::FileNotFound);
    // Exactly one MiB is still read.
    const std::string body = "{\"default\":{" + spec + "},\"models\":[]}";
    // Padding with trailing spaces, which JSON permits, brings the file to the limit without
    // changing its meaning; one byte more is StreamTooLong above.
    test_support::writeFile(dir.file("big.json"),
                            body + std::string(budget::kMaxBudgetFileBytes - body.size(), ' '));
    EXPECT_EQ(budget::inputBudgetChars(budget::loadBudget("openai", "m", dir.file("big.json"))),
              19U);
}

TEST(ContextBudget, LookupPrefersExactThenTheLastPrefixThenTheDefault) {
    // context_tokens doubles as a tag: the default has 1 and the entries have 2 to 9, so the
    // number returned tells which one was picked. Unknown members such as "note", "comment" and
    // "extra" are accepted.
    const budget::BudgetFile file = budget::loadBudgetFromJson(R"({
      "default": {"context_tokens": 1, "output_tokens": 0, "prompt_reserve_tokens": 0,
                  "chars_per_token": 1, "note": "ignored"},
      "comment": {"anything": [1, 2]},
      "models": [
        {"provider": "p", "model": "m-*", "match": "prefix", "context_tokens": 2,
         "output_tokens": 0, "prompt_reserve_tokens": 0},
        {"provider": "p", "model": "m-exact", "context_tokens": 3, "output_tokens": 0,
         "prompt_reserve_tokens": 0, "chars_per_token": 1},
        {"model": "m-", "match": "prefix", "context_tokens": 4, "output_tokens": 0,
         "prompt_reserve_tokens": 0, "chars_per_token": 1, "extra": null},
        {"provider": "p", "model": "Cap", "match": "Prefix", "context_tokens": 5,
         "output_tokens": 0, "prompt_reserve_tokens": 0, "chars_per_token": 1},
        {"provider": "p", "model": "*", "match": "prefix", "context_tokens": 6,
         "output_tokens": 0, "prompt_reserve_tokens": 0, "chars_per_token": 1},
        {"provider": "p", "match": "prefix", "context_tokens": 7, "output_tokens": 0,
         "prompt_reserve_tokens": 0, "chars_per_token": 1},
        {"provider": "", "model": "", "context_tokens": 8, "output_tokens": 0,
         "prompt_reserve_tokens": 0, "chars_per_token": 1},
        {"provider": null, "model": "m-exact", "match": null, "context_tokens": 9,
         "output_tokens": 0, "prompt_reserve_tokens": 0, "chars_per_token": 1}
      ]})");
    // Entries with a missing or empty model stay in the list. The size is asserted because the
    // lines below index into it.
    ASSERT_EQ(file.models.size(), 8U);
    EXPECT_EQ(file.models[0].spec.chars_per_token, 4U) << "entries default to 4 per token";
    // The match word is case-sensitive, and "Prefix" falls back to exact instead of raising an
    // error.
    EXPECT_EQ(file.models[3].match, budget::MatchKind::exact);
    // An empty provider is a value of its own, unlike a missing or null one, which applies to
    // every provider.
    ASSERT_TRUE(file.models[6].provider.has_value());
    EXPECT_EQ(*file.models[6].provider, "");
    // For p/m-exact the last entry, with 9, fits exactly as well, yet the earlier one with 3 is
    // taken. Prefixes go the other way: p/m-other takes 4 from the third entry over 2 from the
    // first.
    const struct {
        const char* provider;
        const char* model;
        std::uint64_t context;
    } cases[] = {
        {"p", "m-exact", 3}, // exact wins over the earlier and later prefix matches
        {"p", "m-other", 4}, // of two prefix matches the later wins
        {"q", "m-other", 4}, // an entry without provider applies to every provider
        {"q", "m-exact", 9}, // the "p" entries are skipped for "q"
        {"p", "Cap", 5},     // "Prefix" is not "prefix": an exact entry
        {"p", "Capital", 1}, // ... so it matches nothing longer
        {"p", "zzz", 1},     // "*" is an empty pattern, and an entry without a model never matches
        {"", "", 8},         // an empty provider and model are present texts
        {"p", "", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(budget::resolveBudgetSpec(file, c.provider, c.model).context_tokens, c.context)
            << c.provider << "/" << c.model;
    }
}

TEST(ContextBudget, InputBudgetStopsAtZeroAndSaturates) {
    // Taking 20 output tokens from a context of 10 would wrap in unsigned arithmetic; the result
    // has to be 0. The next row gets through the first subtraction, 10 - 5, and runs short at the
    // second, 5 - 6.
    EXPECT_EQ(budget::inputBudgetChars({10, 20, 0, 4}), 0U);
    EXPECT_EQ(budget::inputBudgetChars({10, 5, 6, 4}), 0U);
    EXPECT_EQ(budget::inputBudgetChars({10, 5, 5, 4}), 0U);
    EXPECT_EQ(budget::inputBudgetChars({10, 5, 4, 4}), 4U);
    EXPECT_EQ(budget::inputBudgetChars({kMax, 0, 0, 4294967295U}), kMax);
    EXPECT_EQ(budget::inputBudgetChars({kMax, 0, 0, 1}), kMax);
    // 2^62 * 4 is 2^64, which would wrap to 0 in 64 bits; the product is held at the maximum
    // instead.
    EXPECT_EQ(budget::inputBudgetChars({std::uint64_t{1} << 62, 0, 0, 4}), kMax);
}

TEST(ContextBudget, LimitsShareTheBudgetByRowsOfCases) {
    // Sharing starts once the documents exceed what the overhead leaves. 19 over two documents is
    // 9 each, and the one left over goes to the first; 10 over four is 2 each, with the other two
    // going to the first two. Empty documents take no share, so {0, 30} gives all 15 to the
    // second. The truncated list names each non-empty document of such a row, even document 1 of
    // the first row, whose limit equals its size.
    const struct {
        const char* name;
        BudgetSpec spec;
        std::vector<std::size_t> sizes;
        std::size_t system_chars;
        std::size_t fixed_user_chars;
        std::vector<std::size_t> limits;
        std::vector<std::uint64_t> truncated;
    } cases[] = {
        {"remainder to the first", specWithInput(19), {10, 10}, 0, 0, {10, 9}, {1, 2}},
        {"an empty document is not truncated", specWithInput(15), {0, 30}, 0, 0, {0, 15}, {2}},
        {"all fit", specWithInput(100), {10, 20, 0}, 30, 40, {10, 20, 0}, {}},
        {"overhead takes it all", specWithInput(100), {10, 0, 5}, 60, 40, {0, 0, 0}, {1, 3}},
        {"overhead beyond 64 bits", specWithInput(100), {10}, kMax, 1, {0}, {1}},
        {"remainder over several documents",
         specWithInput(10),
         {3, 3, 3, 3},
         0,
         0,
         {3, 3, 2, 2},
         {1, 2, 3, 4}},
        {"sizes near 2^64 do not wrap",
         specWithInput(kMax - 1),
         {kMax, kMax},
         0,
         0,
         {kMax / 2, kMax / 2},
         {1, 2}},
        {"no documents", specWithInput(10), {}, 0, 0, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint64_t> ids;
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            ids.push_back(i + 1);
        }
        // In the row with overhead beyond 64 bits, kMax + 1 would wrap to 0 and leave the whole
        // budget of 100; the limit must be 0.
        const budget::PromptBudgetReport report = budget::computeDocumentCharLimits(
            c.spec, ids, c.sizes, c.system_chars, c.fixed_user_chars);
        EXPECT_EQ(report.input_budget_chars, budget::inputBudgetChars(c.spec));
        EXPECT_EQ(report.system_chars, c.system_chars);
        EXPECT_EQ(report.fixed_user_chars, c.fixed_user_chars);
        EXPECT_EQ(report.per_doc_limits, c.limits);
        EXPECT_EQ(report.truncated_doc_ids, c.truncated);
        EXPECT_EQ(report.needs_batch, !c.truncated.empty());
        // The calculation leaves batch_doc_ids, provider and model empty; a caller that wants the
        // names sets them itself, as the report test below does.
        EXPECT_TRUE(report.batch_doc_ids.empty());
        EXPECT_TRUE(report.provider.empty() && report.model.empty());
    }
}

TEST(ContextBudget, BatchesGreedilyInDocumentOrder) {
    using Batches = std::vector<std::vector<std::uint64_t>>;
    // A batch is closed when the next document would take it over the budget: 5 + 5 reaches 10
    // exactly and stays together, 20 gets a batch of its own although it exceeds the budget by
    // itself, and 1 no longer fits beside it. With kMax, an empty document still fits into a full
    // batch, so ids 2 and 3 share one.
    const struct {
        const char* name;
        std::uint64_t budget;
        std::vector<std::size_t> sizes;
        Batches expected;
    } cases[] = {
        {"a large document alone between small ones", 10, {5, 5, 20, 1}, {{1, 2}, {3}, {4}}},
        {"budget 0: one batch per document", 0, {1, 0, 2}, {{1}, {2}, {3}}},
        {"everything fits", 100, {5, 5, 20, 1}, {{1, 2, 3, 4}}},
        {"sums near 2^64 do not wrap", kMax, {kMax, kMax, 0}, {{1}, {2, 3}}},
        {"no documents", 10, {}, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::uint64_t> ids;
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            ids.push_back(i + 1);
        }
        EXPECT_EQ(budget::planBudgetBatches(specWithInput(c.budget), ids, c.sizes, 0, 0),
                  c.expected)
            << c.name;
    }
    // Two ids but one size: the lists belong together by position, so both functions refuse
    // unequal lengths instead of pairing what they can.
    const std::vector<std::uint64_t> ids{1, 2};
    const std::vector<std::size_t> sizes{1};
    EXPECT_EQ(errorOf([&] { budget::planBudgetBatches(specWithInput(1), ids, sizes, 0, 0); }),
              Error::ArrayLengthMismatch);
    EXPECT_EQ(
        errorOf([&] { budget::computeDocumentCharLimits(specWithInput(1), ids, sizes, 0, 0); }),
        Error::ArrayLengthMismatch);
}

TEST(ContextBudget, LimitedContentNeverSplitsACharacter) {
    // The limit counts bytes of UTF-8, and a cut inside a character moves back to its start: a
    // limit of 2 on "a" plus a two-byte letter leaves "a", and 3 bytes of a four-byte character
    // leave nothing. Two literals are written in halves because a hex escape takes in the hex
    // digits after it and would swallow the "b".
    const struct {
        std::string_view content;
        std::size_t limit;
        std::string_view expected;
    } cases[] = {
        {"a\xc3\xa9", 2, "a"},
        {"a\xc3\xa9", 3, "a\xc3\xa9"},
        {"a\xc3\xa9", 99, "a\xc3\xa9"},
        {"\xe2\x82\xac"
         "b",
         2, ""},
        {"\xe2\x82\xac"
         "b",
         3, "\xe2\x82\xac"},
        {"\xf0\x9d\x84\x9ez", 3, ""},
        {"abc", 0, ""},
        {"abc", 2, "ab"},
        {"", 5, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(budget::limitedContent(c.content, c.limit), c.expected)
            << c.content << " limit " << c.limit;
    }
}

TEST(ContextBudgetReport, PrintsBothLinesOnStandardErrorOnly) {
    test_support::TempDir dir;
    const std::string path = dir.file("budget.json");
    test_support::writeFile(
        path,
        R"({"default":{"context_tokens":19,"output_tokens":0,"prompt_reserve_tokens":0,"chars_per_token":1},"models":[]})");
    // Two documents of 10 against a budget of 19 give the limits 10 and 9 and two batches, as 10 +
    // 10 is over.
    const std::vector<std::uint64_t> ids{1, 2};
    const std::vector<std::size_t> sizes{10, 10};

    testing::internal::CaptureStdout();
    std::string err;
    {
        test_support::StderrCapture capture;
        const BudgetSpec spec = budget::loadBudget("openai", "gpt-5-mini", path);
        budget::PromptBudgetReport report =
            budget::computeDocumentCharLimits(spec, ids, sizes, 0, 0);
        // Both names are set, yet the expected JSON line has no member for them.
        report.provider = "openai";
        report.model = "gpt-5-mini";
        budget::writeContextBudgetReport(report);
        ASSERT_TRUE(report.needs_batch);
        budget::writeContextBudgetBatchReport(budget::planBudgetBatches(spec, ids, sizes, 0, 0));
        err = capture.take();
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(err, "CONTEXT_BUDGET_JSON={\"input_budget_chars\":19,\"system_chars\":0,"
                   "\"fixed_user_chars\":0,\"per_doc_limits\":[10,9],\"truncated_doc_ids\":[1,2],"
                   "\"needs_batch\":true}\n"
                   "CONTEXT_BUDGET_BATCH_JSON={\"batches\":[[1],[2]]}\n");
}

TEST(ContextBudgetReport, WritesEdgeValuesExactly) {
    budget::PromptBudgetReport empty;
    empty.input_budget_chars = kMax;
    EXPECT_EQ(budget::contextBudgetReportJson(empty),
              "{\"input_budget_chars\":18446744073709551615,\"system_chars\":0,"
              "\"fixed_user_chars\":0,\"per_doc_limits\":[],\"truncated_doc_ids\":[],"
              "\"needs_batch\":false}");
    budget::PromptBudgetReport big;
    big.per_doc_limits = {kMax};
    // 2^53 + 1 = 9007199254740993 has no exact double, so a detour through floating point would
    // print a neighbouring number.
    big.truncated_doc_ids = {kMax, (std::uint64_t{1} << 53) + 1};
    big.needs_batch = true;
    EXPECT_EQ(budget::contextBudgetReportJson(big),
              "{\"input_budget_chars\":0,\"system_chars\":0,\"fixed_user_chars\":0,"
              "\"per_doc_limits\":[18446744073709551615],"
              "\"truncated_doc_ids\":[18446744073709551615,9007199254740993],"
              "\"needs_batch\":true}");
    EXPECT_EQ(budget::contextBudgetBatchJson({}), "{\"batches\":[]}");
    EXPECT_EQ(budget::contextBudgetBatchJson({{7, kMax}}),
              "{\"batches\":[[7,18446744073709551615]]}");
}

TEST(ContextBudgetReport, AFailedWriteIsRaised) {
    // /dev/full opens normally and fails writes with ENOSPC, so the error arises in the write
    // itself.
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    EXPECT_EQ(errorOf([&] { budget::writeContextBudgetReport({}, full); }), Error::NoSpaceLeft);
    ::close(full);
    // Writing to a descriptor opened for reading fails for a cause other than lack of space, which
    // is reported as the general WriteFailed.
    const int read_only = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(read_only, 0);
    EXPECT_EQ(errorOf([&] { budget::writeContextBudgetBatchReport({}, read_only); }),
              Error::WriteFailed);
    ::close(read_only);
}

} // namespace
} // namespace llm_context_budget_test
