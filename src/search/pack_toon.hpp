// The TOON document of a user's context pack, shared by the tool's "pack" command and the
// backend's pack route. It sits with the pack rather than with the other TOON exporters because
// the toon layer lies below the search store and cannot see the pack's rows.
#pragma once

#include "search/pragma_sqlite.hpp"
#include "toon/value.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace toon_exports {

// "kind" ("pack_context"), "user_id", "query", "scope" (null when absent) and "rows", in that
// order.
toon::value::Value buildPackContextValue(std::string_view user_id, std::string_view query,
                                         std::optional<std::string_view> scope,
                                         std::span<const pragma_sqlite::PackedContextRow> rows);
// One object per row, in pack order: "id", "item_id", "projection_type", "content",
// "rank_hint" (null when absent), "confidence".
toon::value::Value buildPackRows(std::span<const pragma_sqlite::PackedContextRow> rows);

// The encoded document, without a final line feed. Raises the encoder's errors.
std::string encodePackContextAlloc(std::string_view user_id, std::string_view query,
                                   std::optional<std::string_view> scope,
                                   std::span<const pragma_sqlite::PackedContextRow> rows);

} // namespace toon_exports
