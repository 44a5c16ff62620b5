// libFuzzer target for the FTS5 OR query built from free text. For a longer run:
//
//   cmake --preset fuzz && cmake --build --preset fuzz
//   mkdir -p corpus && build/fuzz/tests/fuzz/fts5_or_query_fuzz -max_total_time=120 corpus
//
// Checks what the BM25 search relies on: the query is only double-quoted terms (no quote, space
// or operator character inside) joined by " OR ", and FTS5 accepts every non-empty one.
#include "base/errors.hpp"
#include "search/search_sqlite.hpp"
#include "store/facet_sqlite.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

bool termByte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c >= 0x80;
}

void checkShape(std::string_view query) {
    std::size_t i = 0;
    while (i < query.size()) {
        if (i > 0) {
            if (query.substr(i, 4) != " OR ") {
                std::abort();
            }
            i += 4;
        }
        if (i >= query.size() || query[i] != '"') {
            std::abort();
        }
        ++i;
        const std::size_t start = i;
        while (i < query.size() && termByte(static_cast<unsigned char>(query[i]))) {
            ++i;
        }
        if (i == start || i >= query.size() || query[i] != '"') {
            std::abort();
        }
        ++i;
    }
}

const facet_sqlite::Database& database() {
    static const facet_sqlite::Database db = [] {
        facet_sqlite::Database opened = facet_sqlite::Database::openInMemory();
        opened.exec("CREATE VIRTUAL TABLE t USING fts5(content);"
                    "INSERT INTO t(content) VALUES ('quick brown fox')");
        return opened;
    }();
    return db;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string query = search_sqlite::buildFts5OrQuery(input);
    checkShape(query);
    if (query.empty()) {
        return 0;
    }
    try {
        facet_sqlite::Statement stmt(database(), "SELECT rowid FROM t WHERE t MATCH ?1");
        stmt.bindText(1, query);
        while (stmt.step()) {
        }
    } catch (const Failure&) {
        std::abort();
    }
    return 0;
}
