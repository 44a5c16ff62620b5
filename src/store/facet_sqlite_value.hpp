// The size of a value stored in a row, known without reading the value.
//
// A text or blob that is copied whole (a stored payload that becomes a reply) may be large enough
// that whoever copies it must take its room before reading it. length() reads all of a text to
// count its characters; SQLite's incremental blob handle opens on a row with the row's header
// alone, and gives the value's size in bytes.
//
// Thread-safety: as the connection's.
#pragma once

#include "store/facet_sqlite.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace facet_sqlite {

// The size in bytes of the text or blob stored in `column` of the row `rowid` of `table` (in the
// main database), read without the value. `table` and `column` are names of the caller's own.
// Raises StepFailed when the row is gone or holds no text or blob there.
std::uint64_t storedValueBytes(const Database& db, const char* table, const char* column,
                               std::int64_t rowid);

// The size in bytes of a value found by `place_sql`, a statement of one row (or none) of two
// columns, the rowid of the value's row in `table` and whether the value in `column` there is a
// text or blob, with `key` bound as ?1. Nothing when there is no such row; 0 for a value of
// another kind (a few bytes at most). Raises the errors of storedValueBytes, PrepareFailed,
// BindFailed.
std::optional<std::uint64_t> storedValueBytesAt(const Database& db, std::string_view place_sql,
                                                std::string_view key, const char* table,
                                                const char* column);

} // namespace facet_sqlite
