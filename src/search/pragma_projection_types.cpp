/*
 * Reads the projection type table into a map and answers priority look-ups from it. loadIndex
 * makes one entry per row, sending the alias column through parseAliasArray, and files it under
 * the lower-cased name; findExact folds the name it is asked for in the same way, and packPriority
 * builds on findExact.
 */
#include "search/pragma_projection_types.hpp"

#include "base/ascii.hpp"
#include "base/errors.hpp"
#include "base/json_reader.hpp"

#include <utility>

namespace pragma_projection_types {

const ProjectionTypeIndex::Entry* ProjectionTypeIndex::findExact(std::string_view name) const {
    const auto it = rows.find(ascii::toLower(name));
    return it == rows.end() ? nullptr : &it->second;
}

std::int32_t ProjectionTypeIndex::packPriority(std::string_view name) const {
    const Entry* entry = findExact(name);
    // The entry's own number is returned whatever it is, 0 and negatives included; 100 stands in
    // only when there is no entry.
    return entry != nullptr ? entry->pack_priority : 100;
}

std::vector<std::string> parseAliasArray(std::optional<std::string_view> json_text) {
    std::vector<std::string> aliases;
    if (!json_text || json_text->empty()) {
        return aliases;
    }
    json_reader::Value root;
    try {
        root = json_reader::parse(*json_text);
    } catch (const Failure&) {
        // A malformed alias list only means the type has no aliases; it never fails a load.
        return aliases;
    }
    if (root.kind != json_reader::Kind::array) {
        return aliases;
    }
    for (json_reader::Value& item : root.items) {
        if (item.kind == json_reader::Kind::string) {
            // The parsed tree belongs to this call alone, so its text can be moved out instead of
            // copied.
            aliases.push_back(std::move(item.text));
        }
    }
    return aliases;
}

ProjectionTypeIndex loadIndex(const facet_sqlite::Database& db) {
    static constexpr const char* kSql =
        R"(SELECT type_name, compatibility_aliases, rank_bias, pack_priority, next_hop_multiplier, structured FROM projection_types)";
    facet_sqlite::Statement stmt(db, kSql);
    ProjectionTypeIndex index;
    while (stmt.step()) {
        ProjectionTypeIndex::Entry entry;
        entry.aliases = parseAliasArray(stmt.columnOptionalTextView(1));
        entry.rank_bias = stmt.columnDouble(2);
        // Read as SQLite's 32-bit column accessor would: the low 32 bits.
        entry.pack_priority = static_cast<std::int32_t>(stmt.columnInt64(3));
        entry.next_hop_multiplier = stmt.columnDouble(4);
        entry.structured = stmt.columnInt64(5) != 0;
        // The key must be folded exactly as findExact folds its argument: a row named "Raw" is
        // filed as "raw" and found by "RAW".
        index.rows.insert_or_assign(ascii::toLower(stmt.columnTextView(0)), std::move(entry));
    }
    return index;
}

} // namespace pragma_projection_types
