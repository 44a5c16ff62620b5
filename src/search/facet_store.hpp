// The query side of the facet layer: rebuilds a value's document bitmap from its chunked postings,
// counts the documents of every value of a facet (optionally within a set of documents), selects
// the documents that match facet-value filters and renders counts as the "facet_counts" TOON
// document. Everything reads through an `interfaces::FacetRepository`; counting over the SQLite
// repository takes a single ordered scan of the posting rows instead.
//
// Also holds `Store`, the in-memory facet side of one indexing run.
//
// Document ids are 32-bit: a posting member whose id would be 2^32 or more is dropped by every
// path alike. Functions keep no state and raise `Failure`; one thread per repository.
#pragma once

#include "store/interfaces.hpp"
#include "store/roaring.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace facet_store {

// The union of every posting's members shifted to full document ids. nullopt for an empty list
// (a list of empty postings gives an empty bitmap).
std::optional<roaring::Bitmap>
reconstructFacetBitmap(std::uint8_t chunk_bits, std::span<const interfaces::FacetPosting> postings);

// Documents per value of one facet, within `filter` when it is given. Values without documents
// are left out. Sorted by cardinality descending, then value bytes ascending. An undefined facet
// gives an empty list; an unknown table raises MissingRow.
std::vector<interfaces::FacetCount> countFacetValues(interfaces::FacetRepository& repository,
                                                     std::string_view table_name,
                                                     std::string_view facet_name,
                                                     const roaring::Bitmap* filter);

// The documents that match every filter (a filter matches any of its values). nullopt when no
// document matches, when a filter's facet is undefined or when none of its values has postings.
// An empty filter list matches nothing. Raises MissingRow for an unknown table.
std::optional<roaring::Bitmap>
filterDocuments(interfaces::FacetRepository& repository, std::string_view table_name,
                std::span<const interfaces::FacetValueFilter> filters);

// The counts as the "facet_counts" TOON document.
std::string countFacetValuesToon(interfaces::FacetRepository& repository,
                                 std::string_view table_name, std::string_view facet_name,
                                 const roaring::Bitmap* filter);

struct FacetIdEntry {
    std::uint64_t table_id = 0;
    std::string facet_name;
    std::uint32_t facet_id = 0;
};

struct PostingKey {
    std::uint64_t table_id = 0;
    std::string facet_value;
    std::uint32_t facet_id = 0;
};

struct PostingEntry {
    PostingKey key;
    interfaces::FacetPosting posting;
};

struct ValueNodeKey {
    std::uint64_t table_id = 0;
    std::uint32_t facet_id = 0;
    std::uint32_t value_id = 0;
};

struct ValueNodeEntry {
    ValueNodeKey key;
    interfaces::FacetValueNode node;
};

// The facet data gathered during one indexing run. Owns everything it holds; nothing reads it
// back after the run.
class Store {
  public:
    Store() = default;
    Store(Store&&) noexcept = default;
    Store& operator=(Store&&) noexcept = default;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Keeps a copy of the configuration.
    void registerTable(const interfaces::FacetTableConfig& config);
    // Appends one posting entry holding just `low_part`.
    void addPosting(std::uint64_t table_id, std::string_view facet_value, std::uint32_t facet_id,
                    std::uint32_t chunk_id, std::uint32_t low_part);

    std::vector<interfaces::FacetTableConfig> table_configs;
    std::vector<FacetIdEntry> facet_ids;
    std::vector<PostingEntry> postings;
    std::vector<ValueNodeEntry> value_nodes;
};

} // namespace facet_store
