// libFuzzer target for the registration of a semantics proposal.
// Built by the "fuzz" preset (clang). For a longer run, seeded with a proposal:
//
//   cmake --preset fuzz && cmake --build --preset fuzz --target ws_register_semantics_fuzz
//   mkdir -p corpus && build/fuzz/tests/fuzz/ws_register_semantics_fuzz \
//       -max_total_time=120 corpus tests/fixtures/structured_import/proposal
//
// Whatever the text, registration either commits or changes nothing at all: a failure leaves
// every row of the store as it was; a success counts no more entries than the lists hold, leaves
// the connection in autocommit mode, and every JSON column it wrote holds valid JSON.
#include "ws_tables_fuzz.hpp"

#include "base/errors.hpp"
#include "base/json_reader.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

constexpr const char* kTarget = "ws_register_semantics_fuzz";

std::size_t listSize(const json_reader::Value& proposal, std::string_view name) {
    const json_reader::Value* list = proposal.find(name);
    return list && list->kind == json_reader::Kind::array ? list->items.size() : 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using ws_tables_fuzz::fault;
    static const std::vector<std::string> tables = ws_tables_fuzz::fixtureTables();
    static const std::vector<std::string> rows =
        ws_tables_fuzz::rowsDigest(ws_tables_fuzz::fixture(), tables);

    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const facet_sqlite::Database db = ws_tables_fuzz::copyOfFixture();
    structured_import_semantics::RegisterReport report;
    try {
        // The fixture's own workspace, so that the text can name its tables.
        report = structured_import_semantics::registerSemanticsJson(db, "w1", text);
    } catch (const Failure&) {
        if (ws_tables_fuzz::rowsDigest(db, tables) != rows) {
            fault(kTarget, "a failed registration changed a row");
        }
        if (!db.inAutocommit()) {
            fault(kTarget, "a failed registration left its transaction open");
        }
        return 0;
    }
    if (!db.inAutocommit()) {
        fault(kTarget, "a registration did not commit");
    }
    const json_reader::Value proposal = json_reader::parse(text);
    if (report.tables > listSize(proposal, "table_semantics") ||
        report.columns > listSize(proposal, "column_semantics") ||
        report.relations > listSize(proposal, "relation_semantics") ||
        report.source_mappings > listSize(proposal, "source_mappings")) {
        fault(kTarget, "more entries counted than the lists hold");
    }
    const char* const invalid_json =
        "SELECT (SELECT count(*) FROM source_mappings WHERE NOT json_valid(metadata_json)) + "
        "(SELECT count(*) FROM relation_semantics WHERE NOT json_valid(metadata_json)) + "
        "(SELECT count(*) FROM column_semantics WHERE rich_meta IS NOT NULL AND "
        "NOT json_valid(rich_meta))";
    if (ws_tables_fuzz::rowLines(db, invalid_json).front() != std::string("0\x02")) {
        fault(kTarget, "a JSON column holds text that is not JSON");
    }
    return 0;
}
