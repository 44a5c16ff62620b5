// libFuzzer target for the graph pattern language: parser, validation and the SQLite plans.
// Built by the "fuzz" preset (clang). Seed it with the query texts beside the fixtures:
//
//   cmake --preset fuzz && cmake --build --preset fuzz
//   mkdir -p corpus && cp tests/fixtures/graph_pattern_seeds/* corpus/
//   build/fuzz/tests/fuzz/graph_pattern_fuzz -max_total_time=300 corpus
//
// Besides memory and undefined-behaviour faults it checks that:
// - parsing and validation fail only with the system's own error (a `Failure`);
// - every query that validates runs on an in-memory database holding the schema and no rows and
//   answers a document or UnsupportedQuery, never PrepareFailed or BindFailed: either would
//   mean that request text reached a statement's text, or that the text and its parameter
//   numbers disagree;
// - for input that is valid UTF-8 the document parses as JSON.
#include "base/errors.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "graph/graph_pattern.hpp"
#include "store/facet_sqlite.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void fault(const char* what, Error code) {
    std::fprintf(stderr, "graph_pattern_fuzz: %s: %s\n", what,
                 std::string(errorName(code)).c_str());
    std::abort();
}

const facet_sqlite::Database& emptyStore() {
    static const facet_sqlite::Database db = [] {
        facet_sqlite::Database opened = facet_sqlite::Database::openInMemory();
        opened.applyStandaloneSchema();
        return opened;
    }();
    return db;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    graph_pattern::Query query;
    try {
        query = graph_pattern::parse(text);
        graph_pattern::validateQuery(query);
    } catch (const Failure&) {
        return 0;
    }
    std::string document;
    try {
        document = graph_pattern::executeQuery(emptyStore(), query);
    } catch (const Failure& failure) {
        if (failure.code() == Error::UnsupportedQuery) {
            return 0;
        }
        fault("a validated query failed", failure.code());
    }
    if (json_writer::isWellFormedUtf8(text)) {
        try {
            json_reader::parse(document, {.allow_duplicate_members = true});
        } catch (const Failure& failure) {
            fault("the document is not JSON", failure.code());
        }
    }
    return 0;
}
