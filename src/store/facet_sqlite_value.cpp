/*
 * Measures a stored value through a blob handle's metadata; the keyed lookup first runs the
 * caller's query, then passes the rowid it found to the direct measurement.
 */
#include "store/facet_sqlite_value.hpp"

#include "base/errors.hpp"

#include <sqlite3.h>
#include <string>

namespace facet_sqlite {

std::uint64_t storedValueBytes(const Database& db, const char* table, const char* column,
                               std::int64_t rowid) {
    sqlite3_blob* blob = nullptr;
    if (sqlite3_blob_open(db.handle(), "main", table, column, rowid, 0, &blob) != SQLITE_OK) {
        // Copied before the close, since a later SQLite call on this connection may overwrite the
        // error text.
        std::string message = sqlite3_errmsg(db.handle());
        sqlite3_blob_close(blob);
        raise(Error::StepFailed, std::string(table) + "." + column + " size: " + message);
    }
    const int bytes = sqlite3_blob_bytes(blob);
    sqlite3_blob_close(blob);
    return static_cast<std::uint64_t>(bytes);
}

std::optional<std::uint64_t> storedValueBytesAt(const Database& db, std::string_view place_sql,
                                                std::string_view key, const char* table,
                                                const char* column) {
    Statement place(db, place_sql, Statement::Reuse::keep);
    place.bindText(1, key);
    if (!place.step()) {
        return std::nullopt;
    }
    // The kind flag is tested first because a blob handle cannot open on an integer or NULL: a row
    // (7, 0) gives 0 unopened.
    return place.columnInt64(1) != 0 ? storedValueBytes(db, table, column, place.columnInt64(0))
                                     : 0;
}

} // namespace facet_sqlite
