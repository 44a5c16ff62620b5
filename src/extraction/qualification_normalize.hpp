// Facet ids in qualification envelopes: the allowed-facet list test and the repair of facet ids
// that a model wrote in the wrong shape (an ontology id as namespace, or "namespace.dimension"
// packed into one member).
//
// Pure functions over borrowed text; results are views into the texts they were given.
#pragma once

#include <optional>
#include <string_view>

namespace qualification_normalize {

struct QualificationFacetRow {
    std::string_view namespace_;
    std::string_view dimension;
};

// Whether the comma list holds exactly "<namespace>.<dimension>" as one trimmed item. An absent
// list allows every facet; a present but empty one allows none.
bool facetCsvContains(std::optional<std::string_view> facet_list, std::string_view namespace_,
                      std::string_view dimension);

// Splits at the first full stop; nothing when there is none, it comes first, or nothing follows.
std::optional<QualificationFacetRow> splitFacetId(std::string_view text);

// Whether the namespace is really an ontology id ("ws::default").
bool namespaceLooksLikeOntologyId(std::string_view namespace_);

// The facet that a model most likely meant, first matching rule wins: an ontology-like namespace
// with a splittable dimension gives the dimension's halves; a splittable namespace gives its
// halves; an ontology-like namespace takes the namespace of the first listed facet with the same
// dimension; anything else stays as given.
QualificationFacetRow normalizeQualificationFacet(std::string_view namespace_,
                                                  std::string_view dimension,
                                                  std::optional<std::string_view> facet_list);

// The list's items, trimmed of blanks, tabs, CR and LF, empty ones included; calls `on(item)`
// for each until it returns true. Returns whether one did.
template <typename OnItem> bool anyFacetListItem(std::string_view list, OnItem&& on) {
    constexpr std::string_view blanks = " \t\r\n";
    for (;;) {
        const std::size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        const std::size_t first = item.find_first_not_of(blanks);
        item = first == std::string_view::npos
                   ? std::string_view{}
                   : item.substr(first, item.find_last_not_of(blanks) - first + 1);
        if (on(item)) {
            return true;
        }
        if (comma == std::string_view::npos) {
            return false;
        }
        list.remove_prefix(comma + 1);
    }
}

} // namespace qualification_normalize
