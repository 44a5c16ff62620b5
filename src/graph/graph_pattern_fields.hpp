// How projected fields map to the extra columns of a plan's statement. Shared by the statement
// builders and the result writer, which must agree on every column number.
#pragma once

#include "graph/graph_pattern.hpp"

#include <optional>
#include <string_view>

namespace graph_pattern::fields {

inline const FieldList* projectedFields(const Query& query) {
    return std::get_if<FieldList>(&query.project);
}

// The suffix of `path` after `variable` and ".", when the path belongs to the variable.
inline std::optional<std::string_view> suffixOf(std::string_view path, std::string_view variable) {
    if (!startsWithVariable(path, variable)) {
        return std::nullopt;
    }
    return path.substr(variable.size() + 1);
}

// The metadata key of a "variable.metadata.key" field.
inline std::optional<std::string_view> metadataKeyOf(std::string_view field,
                                                     std::string_view variable) {
    const auto suffix = suffixOf(field, variable);
    if (!suffix || !suffix->starts_with("metadata.")) {
        return std::nullopt;
    }
    return suffix->substr(9);
}

// The property key of a "relation.prop.key" path.
inline std::optional<std::string_view> relationPropertyKeyOf(std::string_view path,
                                                             const EdgePattern& edge) {
    const auto suffix = suffixOf(path, edge.relation_variable);
    if (!suffix || !suffix->starts_with("prop.")) {
        return std::nullopt;
    }
    return suffix->substr(5);
}

// A projected "metadata." field of one of the plan's entity variables: the node's, or the
// source's or target's of an edge pattern (edge and HOPS plans alike).
inline bool isPlanMetadataField(const Query& query, std::string_view field) {
    if (const auto* node = std::get_if<NodePattern>(&query.match)) {
        return metadataKeyOf(field, node->variable).has_value();
    }
    const auto& edge = std::get<EdgePattern>(query.match);
    return metadataKeyOf(field, edge.source.variable).has_value() ||
           metadataKeyOf(field, edge.target.variable).has_value();
}

// The projected fields that select a metadata key of `variable`'s entity, or of `other`'s (the
// other end of an edge; empty: none): a plan's result has one column for each.
inline int countProjectedMetadataOf(const Query& query, std::string_view variable,
                                    std::string_view other = {}) {
    const FieldList* list = projectedFields(query);
    int count = 0;
    if (list != nullptr) {
        for (const auto& field : *list) {
            count +=
                metadataKeyOf(field, variable) || (!other.empty() && metadataKeyOf(field, other))
                    ? 1
                    : 0;
        }
    }
    return count;
}

inline int countProjectedRelationProperties(const Query& query, const EdgePattern& edge) {
    const FieldList* list = projectedFields(query);
    int count = 0;
    if (list != nullptr) {
        for (const auto& field : *list) {
            count += relationPropertyKeyOf(field, edge).has_value() ? 1 : 0;
        }
    }
    return count;
}

} // namespace graph_pattern::fields
