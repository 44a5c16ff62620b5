// libFuzzer target for the TOON table reader.
// Built by the "fuzz" preset (clang). For a longer run, seeded with the fixtures:
//
//   cmake --preset fuzz && cmake --build --preset fuzz --target structured_import_toon_table_fuzz
//   mkdir -p corpus && build/fuzz/tests/fuzz/structured_import_toon_table_fuzz \
//       -max_total_time=120 corpus tests/fixtures/structured_import/toon
//
// Besides memory and undefined-behaviour faults it checks that the reader fails only with the
// system's own errors (a cell the writer cannot lay out, such as a NaN, must not escape as
// anything else), and that it returns at least one table whose rows have the header width.
#include "structured_import_fuzz.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        structured_import_fuzz::checkFixedWidthBundle(
            "structured_import_toon_table_fuzz", structured_import::parseToonTabularBundle(bytes));
    } catch (const Failure& failure) {
        // The JSON writer refuses a non-finite float with InvalidArguments; reaching it would
        // mean a decoded cell was laid out without the reader's own words for those values.
        if (failure.code() == Error::InvalidArguments) {
            structured_import_fuzz::fault("structured_import_toon_table_fuzz",
                                          "a cell reached the writer's refusal");
        }
    }
    return 0;
}
