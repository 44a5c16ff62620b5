// Document normalisation's hot paths, each beside a floor that does the least possible work on
// the same bytes: the HTML stripper on 64 MB of generated HTML against a plain copy, the
// French/Dutch split on 50 MB of mixed lines, and the process runner capturing 256 MB from `cat`
// against reading the same file directly.
#include "base/fd_io.hpp"
#include "base/process_runner.hpp"
#include "documents/document_normalize.hpp"
#include "support/process.hpp"

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Built on the first call and kept until the program ends, so both HTML benchmarks read the same
// bytes and generation stays outside their timed loops.
const std::string& html64() {
    static const std::string html = [] {
        std::mt19937 rng(20261214);
        const char* const words[] = {"la", "commune", "de",       "gemeente",         "article",
                                     "12", "&amp;",   "Quellfin", "r\xC3\xA9glement", "besluit"};
        // Tags are drawn independently of each other, so opening and closing ones don't pair up
        // and nesting is arbitrary.
        const char* const tags[] = {"<p>",
                                    "</p>",
                                    "<b>",
                                    "</b>",
                                    "<div class=\"c\">",
                                    "</div>",
                                    "<br/>",
                                    "<a href=\"/x?y=1\">",
                                    "</a>",
                                    "<li>"};
        std::string out;
        out.reserve(64u << 20);
        // The size is checked before each append, so the text can end a few bytes past 64 MiB.
        while (out.size() < (64u << 20)) {
            // Picks 0 to 59 add a word, 60 to 96 a tag, 97 and 98 a comment, and 99 a script: 60,
            // 37, 2 and 1 percent of the pieces. The script's body holds a bare '<' that opens no
            // tag.
            const unsigned pick = rng() % 100;
            if (pick < 60) {
                out += words[rng() % 10];
                // About one word in eight is followed by a line feed and two spaces, which gives
                // runs of whitespace as well as single ones.
                out += rng() % 8 == 0 ? "\n  " : " ";
            } else if (pick < 97) {
                out += tags[rng() % 10];
            } else if (pick < 99) {
                out += "<!-- note -->";
            } else {
                out += "<script>var a = b < c;</script>";
            }
        }
        return out;
    }();
    return html;
}

const std::string& mixed50() {
    static const std::string text = [] {
        std::mt19937 rng(20261215);
        // Two French lines, two Dutch ones, one with only digits and dashes, and an empty one, all
        // equally likely. The accent is left off "abrogee", so the text is plain ASCII.
        const char* const lines[] = {"Le service de la commune est ouvert pour les habitants.",
                                     "De dienst van de gemeente is open voor de inwoners.",
                                     "Article 3. La loi du 12 mars est abrogee.",
                                     "Artikel 3. De wet van 12 maart wordt opgeheven.",
                                     "--- 2026 ---",
                                     ""};
        std::string out;
        out.reserve(50u << 20);
        while (out.size() < (50u << 20)) {
            out += lines[rng() % 6];
            // Added after the empty line too, so each pass grows the text by at least one byte and
            // blank lines occur.
            out += '\n';
        }
        return out;
    }();
    return text;
}

void BM_StripHtml(benchmark::State& state) {
    const std::string& html = html64();
    for (auto _ : state) {
        benchmark::DoNotOptimize(document_normalize::stripHtml(html));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_StripHtml)->Unit(benchmark::kMillisecond);

void BM_StripHtmlFloorCopy(benchmark::State& state) {
    const std::string& html = html64();
    for (auto _ : state) {
        // Constructed inside the loop, so the floor includes allocating and releasing the buffer
        // as well as copying it.
        std::string copy(html);
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_StripHtmlFloorCopy)->Unit(benchmark::kMillisecond);

void BM_SplitFrenchDutch(benchmark::State& state) {
    const std::string& text = mixed50();
    for (auto _ : state) {
        benchmark::DoNotOptimize(document_normalize::splitFrenchDutch(text));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SplitFrenchDutch)->Unit(benchmark::kMillisecond);

// 256 MB in a temporary directory, written once for both benchmarks below.
const std::string& bigFile() {
    // Static, so the directory object outlives this call and isn't destroyed while the benchmarks
    // still use the file. It is set up before the path, whose initialiser needs it.
    static const test_support::TempDir dir;
    static const std::string path = [] {
        const std::string file = dir.file("big");
        std::string bytes(256u << 20, 'q');
        // Overwrites one byte in every 4096, starting with the first, and leaves the size
        // unchanged: 65,536 line feeds, with 4095 'q' bytes after each.
        for (std::size_t i = 0; i < bytes.size(); i += 4096) {
            bytes[i] = '\n';
        }
        test_support::writeFile(file, bytes);
        return file;
    }();
    return path;
}

void BM_RunProcessCat256MB(benchmark::State& state) {
    // Calling bigFile here, ahead of the loop, keeps the writing of the file out of the timing.
    const std::vector<std::string> args{"cat", bigFile()};
    for (auto _ : state) {
        const std::string out = process_runner::runProcess(args, 512u << 20);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (256u << 20)));
}
// Wall-clock time is used because cat works in a child process, whose CPU time would not show in
// this process's own figure.
BENCHMARK(BM_RunProcessCat256MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadFileDirect256MB(benchmark::State& state) {
    const std::string& path = bigFile();
    for (auto _ : state) {
        const std::string bytes = fd_io::readWholeFile(path);
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (256u << 20)));
}
// Uses wall-clock time like the cat benchmark, so the two rates are on the same footing.
BENCHMARK(BM_ReadFileDirect256MB)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
