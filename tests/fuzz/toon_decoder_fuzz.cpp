// libFuzzer target for the TOON decoder.
// Built by the "fuzz" preset (clang); scripts/test.sh runs it briefly. For a longer run:
//
//   cmake --preset fuzz && cmake --build --preset fuzz
//   mkdir -p corpus && build/fuzz/tests/fuzz/toon_decoder_fuzz -max_total_time=120 corpus
//
// Besides memory and undefined-behaviour faults it checks two properties: the decoder fails
// only with the system's own error (a `Failure`), and once a decoded tree has been written by
// the encoder, reading and writing it again gives the same text (types settle after one pass:
// a float 5.0 is written "5" and reads back as an integer, so the first text is not compared).
#include "base/errors.hpp"
#include "toon/decoder.hpp"
#include "toon/encoder.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

std::optional<std::string> encodeOrRefuse(const toon::value::Value& tree) {
    try {
        return toon::encoder::encodeAlloc(tree);
    } catch (const Failure& failure) {
        // NaN, infinities, negative zero and floats too long to lay out are not writable.
        if (failure.code() == Error::UnsupportedFloatValue ||
            failure.code() == Error::NoSpaceLeft) {
            return std::nullopt;
        }
        throw;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    toon::value::Value tree;
    try {
        tree = toon::decoder::decodeAlloc(text);
    } catch (const Failure&) {
        return 0;
    }
    const auto first = encodeOrRefuse(tree);
    if (!first) {
        return 0;
    }
    toon::value::Value again;
    try {
        again = toon::decoder::decodeAlloc(*first);
    } catch (const Failure& failure) {
        std::fprintf(stderr, "encoder output does not decode (%s):\n%s\n", failure.what(),
                     first->c_str());
        std::abort();
    }
    const auto second = encodeOrRefuse(again);
    if (!second) {
        std::fprintf(stderr, "re-decoded tree does not encode:\n%s\n", first->c_str());
        std::abort();
    }
    const auto third = encodeOrRefuse(toon::decoder::decodeAlloc(*second));
    if (!third || *third != *second) {
        std::fprintf(stderr, "text does not settle:\n%s\n---\n%s\n", second->c_str(),
                     third ? third->c_str() : "<refused>");
        std::abort();
    }
    return 0;
}
