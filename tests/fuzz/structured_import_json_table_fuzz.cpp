// libFuzzer target for the JSON table reader.
// Built by the "fuzz" preset (clang). For a longer run, seeded with the fixtures:
//
//   cmake --preset fuzz && cmake --build --preset fuzz --target structured_import_json_table_fuzz
//   mkdir -p corpus && build/fuzz/tests/fuzz/structured_import_json_table_fuzz \
//       -max_total_time=120 corpus tests/fixtures/structured_import/json
//
// Besides memory and undefined-behaviour faults it checks that the reader fails only with the
// system's own errors, and that what it returns holds at least one table whose rows all have
// exactly the header width.
#include "structured_import_fuzz.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        structured_import_fuzz::checkFixedWidthBundle(
            "structured_import_json_table_fuzz", structured_import::parseJsonTabularBundle(bytes));
    } catch (const Failure&) {
        // Refusals are the reader's to make; only their kind (a Failure) is checked.
    }
    return 0;
}
