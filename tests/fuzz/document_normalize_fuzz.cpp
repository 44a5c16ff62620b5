// libFuzzer target for the text rules of document normalisation, all fed the same bytes.
// Built by the "fuzz" preset (clang). For a longer run:
//
//   cmake --preset fuzz && cmake --build --preset fuzz --target document_normalize_fuzz
//   mkdir -p corpus && build/fuzz/tests/fuzz/document_normalize_fuzz -max_total_time=120 corpus
//
// Besides memory and undefined-behaviour faults it checks that:
// - the HTML stripper never makes a text longer than its input and never writes two spaces in a
//   row;
// - the French/Dutch split puts every input line into exactly one of its two outputs (in input
//   order, each line ended by a line feed), or gives back the whole input unchanged;
// - an output stem holds only [a-z0-9-], is never empty and never ends in "-".
#include "documents/document_normalize.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "property broken: %s\n", what);
        std::abort();
    }
}

// Lines as the split takes them: a final line without a line feed counts, a final line feed
// starts no new line.
std::vector<std::string_view> linesOf(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

bool isSubsequence(const std::vector<std::string_view>& part,
                   const std::vector<std::string_view>& whole) {
    std::size_t i = 0;
    for (const std::string_view line : whole) {
        if (i < part.size() && part[i] == line) {
            ++i;
        }
    }
    return i == part.size();
}

void checkStrip(std::string_view input) {
    const std::string out = document_normalize::stripHtml(input);
    check(out.size() <= input.size(), "stripped text longer than its input");
    check(out.find("  ") == std::string::npos, "two spaces in a row");
}

void checkSplit(std::string_view input) {
    const std::vector<document_normalize::LangText> texts =
        document_normalize::splitFrenchDutch(input);
    if (texts.size() == 1) {
        check(texts[0].language == "und" && texts[0].needs_language_split, "single output label");
        check(texts[0].text == input, "single output is not the whole input");
        return;
    }
    check(texts.size() == 2 && texts[0].language == "fr" && texts[1].language == "nl",
          "two outputs, French first");
    const std::vector<std::string_view> all = linesOf(input);
    std::vector<std::string_view> french = linesOf(texts[0].text);
    std::vector<std::string_view> dutch = linesOf(texts[1].text);
    check(texts[0].text.ends_with('\n') && texts[1].text.ends_with('\n'), "line feed kept");
    check(french.size() + dutch.size() == all.size(), "a line lost or doubled");
    check(isSubsequence(french, all) && isSubsequence(dutch, all), "lines out of order");
    std::vector<std::string_view> merged = french;
    merged.insert(merged.end(), dutch.begin(), dutch.end());
    std::vector<std::string_view> sorted_all = all;
    std::sort(merged.begin(), merged.end());
    std::sort(sorted_all.begin(), sorted_all.end());
    check(merged == sorted_all, "the outputs' lines are not the input's lines");
}

void checkStem(std::string_view input) {
    const std::string stem = document_normalize::outputStem(input);
    check(!stem.empty(), "empty stem");
    check(stem.back() != '-', "stem ends in a dash");
    for (const char c : stem) {
        check((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-',
              "byte outside [a-z0-9-]");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    checkStrip(input);
    checkSplit(input);
    checkStem(input);
    return 0;
}
