// Chunker throughput, the legal chunker on a large statute, the context budget arithmetic and the
// profile sample. Texts are generated with fixed seeds:
// - prose: sentences of words (some non-ASCII) in paragraphs;
// - markdown: prose under headings, with fenced code blocks;
// - one line with no separator at all, which sends the recursive strategy to its deepest level
//   and hard-splits the whole text.
// countTokens over the same bytes is the floor each strategy is compared with: one pass over the
// text through the byte classes.
#include "documents/chunker.hpp"
#include "documents/corpus_profile_prompt.hpp"
#include "documents/legal_chunker.hpp"
#include "documents/llm_context_budget.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// Times the chunkers, the budget functions and the profile sampler on inputs that are built on
// first use and kept in function-local statics, so generation stays outside the timed loops and
// repeated calls of a benchmark reuse the same bytes. The registrations at the end pass text kind,
// size in MiB and strategy as plain integers, which each benchmark reads back by position and
// casts. Results go to DoNotOptimize so that the measured work is not discarded. The enum's values
// also offset the generator seed, so renumbering them changes the texts.
enum Kind : int { kProse = 0, kMarkdown = 1, kOneLine = 2 };

// Writes 6 to 19 words and ends with a space, so sentences can be appended back to back. Every
// draw advances the shared rng, so adding or reordering draws changes all text generated after it.
void appendSentence(std::string& out, std::mt19937_64& rng) {
    static const char* words[] = {
        "the",         "court",        "shall", "decide", "within", "thirty",           "days",
        "caf\xc3\xa9", "r\xc3\xa8gle", "data",  "3.14",   "it's",   "state-of-the-art", "and",
        "per"};
    const int count = 6 + static_cast<int>(rng() % 14);
    for (int i = 0; i < count; ++i) {
        out += words[rng() % std::size(words)];
        // The last word draws nothing and gets no separator, since the end mark follows it
        // directly.
        out += i + 1 < count ? (rng() % 9 == 0 ? ", " : " ") : "";
    }
    out += rng() % 5 == 0 ? "? " : ". ";
}

// For prose and markdown, size is a minimum: the loop stops only after a whole section. For
// kOneLine it is the exact byte length.
std::string generate(Kind kind, std::size_t size) {
    std::mt19937_64 rng(42 + kind);
    std::string out;
    // The slack covers the overshoot of the last section: at most 9 sentences of about 342 bytes
    // plus heading and code block, near 3,200 bytes, so the string does not reallocate.
    out.reserve(size + 4096);
    if (kind == kOneLine) {
        while (out.size() < size) {
            out += rng() % 7 == 0 ? "\xc3\xa9" : "abcdefgh";
        }
        // The last piece can run up to 7 bytes past size; the cut counts bytes, not characters.
        out.resize(size);
        return out;
    }
    while (out.size() < size) {
        if (kind == kMarkdown) {
            const int level = 1 + static_cast<int>(rng() % 3);
            out.append(static_cast<std::size_t>(level), '#');
            out += " Section heading\n";
            if (rng() % 3 == 0) {
                out += "```\nint main() { return 0; }\nfor (auto& x : xs) { f(x); }\n```\n";
            }
        }
        const int sentences = 2 + static_cast<int>(rng() % 8);
        for (int i = 0; i < sentences; ++i) {
            appendSentence(out, rng);
            // A single newline breaks a line inside the paragraph; only the blank line after the
            // loop ends it.
            if (rng() % 4 == 0) {
                out += "\n";
            }
        }
        out += "\n\n";
    }
    return out;
}

const std::string& text(Kind kind, std::size_t size) {
    static std::map<std::pair<int, std::size_t>, std::string> cache;
    // try_emplace leaves an empty string for a new key, and inserted says it still has to be
    // filled. Map nodes do not move, so references returned earlier stay valid as entries are
    // added.
    auto [it, inserted] = cache.try_emplace({kind, size});
    if (inserted) {
        it->second = generate(kind, size);
    }
    return it->second;
}

const char* kindName(Kind kind) {
    return kind == kProse ? "prose" : kind == kMarkdown ? "markdown" : "one_line";
}

void BM_Chunk(benchmark::State& state) {
    const auto kind = static_cast<Kind>(state.range(0));
    // The argument is in MiB: 32 << 20 gives 33,554,432 bytes.
    const std::size_t size = static_cast<std::size_t>(state.range(1)) << 20;
    const auto strategy = static_cast<chunker::Strategy>(state.range(2));
    const std::string& input = text(kind, size);
    chunker::Options options;
    options.strategy = strategy;
    options.max_chars = 2048;
    options.min_chars = 128;
    options.target_tokens = 256;
    options.overlap_tokens = 32;
    // Lives outside the loop so the last iteration's count can be reported as a counter.
    std::size_t chunks = 0;
    for (auto _ : state) {
        const auto result = chunker::chunk(input, options);
        chunks = result.size();
        benchmark::DoNotOptimize(result.data());
    }
    // Uses the real text length, which for prose and markdown can exceed the requested size.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
    state.counters["chunks"] = static_cast<double>(chunks);
    state.SetLabel(std::string(kindName(kind)) + " " +
                   std::string(chunker::strategyName(strategy)));
}

void BM_CountTokensFloor(benchmark::State& state) {
    const auto kind = static_cast<Kind>(state.range(0));
    const std::size_t size = static_cast<std::size_t>(state.range(1)) << 20;
    // The same cache key as in BM_Chunk gives the same text, so the two byte rates compare
    // directly.
    const std::string& input = text(kind, size);
    for (auto _ : state) {
        benchmark::DoNotOptimize(chunker::countTokens(input));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
    state.SetLabel(std::string(kindName(kind)) + " countTokens");
}

// Registers 3 kinds by 2 sizes by 5 strategies, 30 runs. The order inside Args must match the
// range indexes BM_Chunk reads.
void chunkArgs(benchmark::internal::Benchmark* b) {
    for (const int kind : {kProse, kMarkdown, kOneLine}) {
        for (const int mib : {1, 32}) {
            for (int strategy = 0; strategy <= 4; ++strategy) {
                b->Args({kind, mib, strategy});
            }
        }
    }
}

void floorArgs(benchmark::internal::Benchmark* b) {
    for (const int kind : {kProse, kMarkdown, kOneLine}) {
        for (const int mib : {1, 32}) {
            b->Args({kind, mib});
        }
    }
}

// About 10 MB in 5000 articles, some with blank-line paragraphs, some over the budget.
const std::string& statute() {
    static const std::string out = [] {
        std::mt19937_64 rng(7);
        std::string s = "Preamble of the act.\n\n";
        for (int article = 1; article <= 5000; ++article) {
            // Every tenth article uses the short heading form, 500 of the 5000.
            s += (article % 10 == 0 ? "Art. " : "Article ") + std::to_string(article) + "\n";
            // Measured from the end of the heading, so each body gets at least 1000 to 2999 bytes;
            // those above 2048 exceed the max_chars that BM_LegalChunker sets.
            const std::size_t target = s.size() + 1000 + rng() % 2000;
            while (s.size() < target) {
                appendSentence(s, rng);
                if (rng() % 6 == 0) {
                    s += "\n\n";
                }
            }
            s += "\n";
        }
        return s;
    }();
    return out;
}

void BM_LegalChunker(benchmark::State& state) {
    const std::string& input = statute();
    legal_chunker::Options options;
    options.max_chars = 2048;
    options.min_chars = 128;
    std::size_t chunks = 0;
    for (auto _ : state) {
        const auto result = legal_chunker::chunkLegal(input, options);
        chunks = result.size();
        benchmark::DoNotOptimize(result.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
    state.counters["chunks"] = static_cast<double>(chunks);
}

// Parallel arrays: sizes[i] belongs to ids[i], so both must keep the same length.
struct Documents {
    std::vector<std::uint64_t> ids;
    std::vector<std::size_t> sizes;
};

const Documents& documents() {
    static const Documents docs = [] {
        Documents d;
        std::mt19937_64 rng(11);
        for (std::uint64_t i = 0; i < 100000; ++i) {
            d.ids.push_back(i + 1);
            // Sizes run from 0 to 49,999, so empty documents can occur.
            d.sizes.push_back(rng() % 50000);
        }
        return d;
    }();
    return docs;
}

void BM_DocumentCharLimits(benchmark::State& state) {
    const Documents& d = documents();
    const llm_context_budget::BudgetSpec spec{400000, 128000, 32000, 4};
    for (auto _ : state) {
        auto report =
            llm_context_budget::computeDocumentCharLimits(spec, d.ids, d.sizes, 2000, 500);
        benchmark::DoNotOptimize(report.per_doc_limits.data());
    }
    // An item is one document, so each iteration counts 100,000.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * d.ids.size()));
}

void BM_BudgetBatches(benchmark::State& state) {
    const Documents& d = documents();
    // Same spec and trailing arguments as BM_DocumentCharLimits, so both timings describe the same
    // workload.
    const llm_context_budget::BudgetSpec spec{400000, 128000, 32000, 4};
    for (auto _ : state) {
        auto batches = llm_context_budget::planBudgetBatches(spec, d.ids, d.sizes, 2000, 500);
        benchmark::DoNotOptimize(batches.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * d.ids.size()));
}

void BM_SampleText(benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0)) << 20;
    static std::map<std::size_t, std::string> texts;
    // operator[] creates an empty string on first use, and the emptiness test below then fills it
    // once per size.
    std::string& input = texts[size];
    if (input.empty()) {
        input = generate(kProse, size);
    }
    for (auto _ : state) {
        // The limit stays at 6000 while the input grows, which shows how far the cost depends on
        // text length.
        const std::string sample = corpus_profile_prompt::sampleText(input, 6000);
        benchmark::DoNotOptimize(sample.data());
    }
    state.SetLabel(std::to_string(state.range(0)) + " MiB");
}

} // namespace

BENCHMARK(BM_CountTokensFloor)->Apply(floorArgs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Chunk)->Apply(chunkArgs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LegalChunker)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DocumentCharLimits)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BudgetBatches)->Unit(benchmark::kMicrosecond);
// The arguments are MiB, so the second input is 100 times the first.
BENCHMARK(BM_SampleText)->Arg(1)->Arg(100)->Unit(benchmark::kMicrosecond);
