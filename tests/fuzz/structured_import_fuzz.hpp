// What the structured-import fuzz targets share: a fault report that stops the run, and the
// invariants every table a reader returns must hold.
#pragma once

#include "base/errors.hpp"
#include "structured_import/structured_import.hpp"

#include <cstdio>
#include <cstdlib>

namespace structured_import_fuzz {

[[noreturn]] inline void fault(const char* target, const char* what) {
    std::fprintf(stderr, "%s: %s\n", target, what);
    std::abort();
}

// The JSON and TOON readers give at least one table, and rows of exactly header width.
inline void checkFixedWidthBundle(const char* target,
                                  const structured_import::TabularBundle& bundle) {
    if (bundle.tables.empty()) {
        fault(target, "a bundle without tables");
    }
    for (const auto& named : bundle.tables) {
        for (const auto& row : named.table.rows) {
            if (row.size() != named.table.headers.size()) {
                fault(target, "a row not as wide as the headers");
            }
        }
    }
}

} // namespace structured_import_fuzz
