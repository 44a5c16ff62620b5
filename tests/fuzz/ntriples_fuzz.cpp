// libFuzzer target for the N-Triples line splitter and line parser: any bytes must either parse
// or raise one of the named errors, never crash or read out of bounds. A parsed line keeps its
// text as the source line and never has a literal subject. For a longer run:
//
//   cmake --preset fuzz && cmake --build --preset fuzz
//   mkdir -p corpus && build/fuzz/tests/fuzz/ntriples_fuzz -max_total_time=300 corpus
#include "base/errors.hpp"
#include "ontology/owl2_import.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // A small buffer so that the overlong-line path is reached as often as the others.
    owl2_import::StringSource source(input);
    owl2_import::LineReader reader(source, 64);
    owl2_import::Triple triple;
    try {
        while (const auto line = reader.next()) {
            const std::string_view trimmed = owl2_import::trimLine(*line);
            if (owl2_import::isSkippedLine(trimmed)) {
                continue;
            }
            try {
                owl2_import::parseNTripleLine(trimmed, triple);
                if (triple.source_line != trimmed ||
                    triple.subject.kind == owl2_import::TermKind::literal) {
                    std::abort();
                }
            } catch (const Failure&) {
            }
        }
    } catch (const Failure&) {
    }
    // The parser alone on the raw bytes, including LF and the bytes the trim removes.
    try {
        owl2_import::parseNTripleLine(input, triple);
    } catch (const Failure&) {
    }
    return 0;
}
