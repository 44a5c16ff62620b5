// The in-memory index of `projection_types`: which memory projection types exist and how the
// context pack ranks them. Built afresh from the table by `loadIndex` and owned by the caller;
// nothing is cached between calls. Type names are matched without regard to ASCII case. A built
// index is only read, so any number of threads may use it.
#pragma once

#include "store/facet_sqlite.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace pragma_projection_types {

class ProjectionTypeIndex {
  public:
    // One projection type. Only `pack_priority` drives the pack; the other fields are kept for
    // callers that read the index.
    struct Entry {
        double rank_bias = 0.0;
        double next_hop_multiplier = 0.0;
        std::vector<std::string> aliases;
        std::int32_t pack_priority = 0;
        bool structured = false;
    };

    // The entry whose type name equals `name` ignoring ASCII case, or null. The pointer is valid
    // while the index lives.
    const Entry* findExact(std::string_view name) const;
    const Entry* lookup(std::string_view name) const { return findExact(name); }
    // The type's pack priority, or 100 for a type without an entry.
    std::int32_t packPriority(std::string_view name) const;

    // Keyed by the type name with ASCII letters lower-cased.
    std::unordered_map<std::string, Entry> rows;
};

// Reads every `projection_types` row; of two names that differ only in case the later row wins.
// Raises PrepareFailed, StepFailed.
ProjectionTypeIndex loadIndex(const facet_sqlite::Database& db);

// The string elements of a JSON array, in order and unchanged. Empty, absent or invalid text, or
// JSON that is not an array, gives no aliases; elements of other kinds are skipped.
std::vector<std::string> parseAliasArray(std::optional<std::string_view> json_text);

} // namespace pragma_projection_types
