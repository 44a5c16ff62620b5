// libFuzzer target for the CSV table parser.
// Built by the "fuzz" preset (clang). For a longer run, seeded with the fixtures:
//
//   cmake --preset fuzz && cmake --build --preset fuzz --target structured_import_csv_fuzz
//   mkdir -p corpus && build/fuzz/tests/fuzz/structured_import_csv_fuzz -max_total_time=120 \
//       corpus tests/fixtures/structured_import/csv
//
// Besides memory and undefined-behaviour faults it checks that the parser fails only with
// EmptyCsv, that a table always has a header row with at least one name, and that the table
// written back with every cell quoted (quotes doubled, rows ended by LF) parses to the same
// table: quoted cells keep every byte, so nothing the parser returned can be lost on the way.
#include "structured_import_fuzz.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

constexpr const char* kTarget = "structured_import_csv_fuzz";

std::string quotedCsv(const structured_import::CsvTable& table) {
    std::string out;
    const auto row = [&out](const std::vector<std::string>& cells) {
        for (std::size_t i = 0; i < cells.size(); ++i) {
            if (i > 0) {
                out += ',';
            }
            out += '"';
            for (const char c : cells[i]) {
                out += c;
                if (c == '"') {
                    out += '"';
                }
            }
            out += '"';
        }
        out += '\n';
    };
    row(table.headers);
    for (const auto& cells : table.rows) {
        row(cells);
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    structured_import::CsvTable table;
    try {
        table = structured_import::parseCsv(bytes);
    } catch (const Failure& failure) {
        if (failure.code() != Error::EmptyCsv) {
            structured_import_fuzz::fault(kTarget, "an error other than EmptyCsv");
        }
        return 0;
    }
    if (table.headers.empty()) {
        structured_import_fuzz::fault(kTarget, "a table without a header name");
    }
    for (const auto& cells : table.rows) {
        if (cells.empty()) {
            structured_import_fuzz::fault(kTarget, "a row without a cell");
        }
    }
    const structured_import::CsvTable again = structured_import::parseCsv(quotedCsv(table));
    if (again.headers != table.headers || again.rows != table.rows) {
        structured_import_fuzz::fault(kTarget, "the table changed when written back quoted");
    }
    return 0;
}
