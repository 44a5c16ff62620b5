/*
 * Compares and repairs facet ids without copying text. normalizeQualificationFacet tries its
 * repairs in order and returns at the first that fits, using splitFacetId to cut ids and the list
 * walk to look up a namespace; facetCsvContains then answers whether a pair is listed.
 */
#include "extraction/qualification_normalize.hpp"

namespace qualification_normalize {

bool facetCsvContains(std::optional<std::string_view> facet_list, std::string_view namespace_,
                      std::string_view dimension) {
    if (!facet_list) {
        return true;
    }
    return anyFacetListItem(*facet_list, [&](std::string_view item) {
        // The length test comes first: it keeps the index in range and stops prefix and suffix
        // from overlapping. "topic.color" has 11 bytes, 5 + 1 + 5.
        return item.size() == namespace_.size() + 1 + dimension.size() &&
               item.starts_with(namespace_) && item[namespace_.size()] == '.' &&
               item.ends_with(dimension);
    });
}

std::optional<QualificationFacetRow> splitFacetId(std::string_view text) {
    const std::size_t dot = text.find('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == text.size()) {
        return std::nullopt;
    }
    return QualificationFacetRow{text.substr(0, dot), text.substr(dot + 1)};
}

bool namespaceLooksLikeOntologyId(std::string_view namespace_) {
    return namespace_.find("::") != std::string_view::npos;
}

QualificationFacetRow normalizeQualificationFacet(std::string_view namespace_,
                                                  std::string_view dimension,
                                                  std::optional<std::string_view> facet_list) {
    const bool ontology_like = namespaceLooksLikeOntologyId(namespace_);
    if (ontology_like && dimension.find('.') != std::string_view::npos) {
        if (auto halves = splitFacetId(dimension)) {
            return *halves;
        }
    }
    if (namespace_.find('.') != std::string_view::npos) {
        if (auto halves = splitFacetId(namespace_)) {
            return *halves;
        }
    }
    // With the list "topic.color,shape.size", the pair "ws::default" and "size" becomes "shape"
    // and "size". If no listed item has that dimension, the pair falls through unchanged.
    if (ontology_like && facet_list) {
        std::optional<QualificationFacetRow> found;
        anyFacetListItem(*facet_list, [&](std::string_view item) {
            if (item.empty()) {
                return false;
            }
            auto halves = splitFacetId(item);
            if (halves && halves->dimension == dimension) {
                found = QualificationFacetRow{halves->namespace_, dimension};
                return true;
            }
            return false;
        });
        if (found) {
            return *found;
        }
    }
    return {namespace_, dimension};
}

} // namespace qualification_normalize
