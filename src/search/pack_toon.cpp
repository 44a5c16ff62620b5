/*
 * Renders packed context rows as a "pack_context" TOON document in three layers, each built on the
 * one before: the row array, the document value around it, and the encoded text.
 */
#include "search/pack_toon.hpp"

#include "toon/toon_exports.hpp"

namespace toon_exports {

using toon::value::Value;

// Rows keep the order they are given in, and no rows yield an empty array. `rank_hint` goes
// through the optional helper because a row may lack one, while `confidence` is always a number.
Value buildPackRows(std::span<const pragma_sqlite::PackedContextRow> rows) {
    Value::Array items;
    items.reserve(rows.size());
    for (const pragma_sqlite::PackedContextRow& row : rows) {
        items.push_back(Value::object({
            {"id", Value::string(row.id)},
            {"item_id", Value::string(row.item_id)},
            {"projection_type", Value::string(row.projection_type)},
            {"content", Value::string(row.content)},
            {"rank_hint", optionalFloatValue(row.rank_hint)},
            {"confidence", Value::floating(row.confidence)},
        }));
    }
    return Value::array(std::move(items));
}

// Stops short of encoding, so a caller can use the document as a value; `encodePackContextAlloc`
// adds just the encoding step.
Value buildPackContextValue(std::string_view user_id, std::string_view query,
                            std::optional<std::string_view> scope,
                            std::span<const pragma_sqlite::PackedContextRow> rows) {
    return Value::object({
        {"kind", Value::string("pack_context")},
        {"user_id", Value::string(user_id)},
        {"query", Value::string(query)},
        {"scope", optionalStringValue(scope)},
        {"rows", buildPackRows(rows)},
    });
}

std::string encodePackContextAlloc(std::string_view user_id, std::string_view query,
                                   std::optional<std::string_view> scope,
                                   std::span<const pragma_sqlite::PackedContextRow> rows) {
    return encodeValueAlloc(buildPackContextValue(user_id, query, scope, rows));
}

} // namespace toon_exports
