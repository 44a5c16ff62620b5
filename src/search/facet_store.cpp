/*
 * Turns chunked postings into document bitmaps and answers two questions from them: how many
 * documents each value of a facet has, and which documents satisfy a set of filters. Both query
 * paths resolve the table configuration first, then the facet id, then the postings, because the
 * ids and the chunk width come from the earlier steps. Counting picks one of two strategies by the
 * repository's concrete type and sorts the result in one place, which the TOON rendering then
 * reuses. The indexing side is separate: it just appends entries to vectors.
 */
#include "search/facet_store.hpp"

#include "search/facet_sqlite_facets.hpp"
#include "toon/encoder.hpp"
#include "toon/toon_exports.hpp"
#include "toon/value.hpp"

#include <algorithm>
#include <utility>

namespace facet_store {
namespace {

using toon::value::Field;
using toon::value::Value;

// Values within a facet break ties on cardinality, so counts of 5 for "b", 5 for "a" and 9 for "c"
// come out as c, a, b.
bool countBefore(const interfaces::FacetCount& a, const interfaces::FacetCount& b) {
    if (a.cardinality != b.cardinality) {
        return a.cardinality > b.cardinality;
    }
    // std::string compares as unsigned bytes (char_traits<char>::lt), a proper prefix first.
    return a.facet_value < b.facet_value;
}

// Works through the repository interface alone, at the price of one postings read per value. The
// result follows the order of the value list; the caller sorts it.
std::vector<interfaces::FacetCount> countGeneric(interfaces::FacetRepository& repository,
                                                 std::string_view table_name,
                                                 std::string_view facet_name,
                                                 const roaring::Bitmap* filter) {
    const interfaces::FacetTableConfig config = repository.getTableConfig(table_name);
    const std::optional<std::uint32_t> facet_id =
        repository.getFacetId(config.table_id, facet_name);
    std::vector<interfaces::FacetCount> counts;
    if (!facet_id) {
        return counts;
    }
    // The postings lookup takes a list of values, so this one-element list is reused for each
    // value in turn.
    std::vector<std::string> one(1);
    for (std::string& value : repository.listFacetValues(config.table_id, *facet_id)) {
        // This must stay a copy: `value` is moved into the result further down, after the lookup.
        one[0] = value;
        const std::vector<interfaces::FacetPosting> postings =
            repository.getPostings(config.table_id, *facet_id, one);
        const std::optional<roaring::Bitmap> bitmap =
            reconstructFacetBitmap(config.chunk_bits, postings);
        if (!bitmap) {
            continue;
        }
        // The filter is intersected into a new bitmap, so the caller's filter is unchanged for the
        // next value.
        const std::uint64_t count =
            filter != nullptr ? bitmap->andNew(*filter).cardinality() : bitmap->cardinality();
        // Reached when the filter shares no document with this value, or when its postings are all
        // empty.
        if (count == 0) {
            continue;
        }
        counts.push_back({std::string(facet_name), std::move(value), count, *facet_id});
    }
    return counts;
}

} // namespace

std::optional<roaring::Bitmap>
reconstructFacetBitmap(std::uint8_t chunk_bits,
                       std::span<const interfaces::FacetPosting> postings) {
    // Keeps "no postings at all" distinct from "postings without members", which callers would
    // otherwise both see as an empty bitmap.
    if (postings.empty()) {
        return std::nullopt;
    }
    roaring::Bitmap result;
    for (const interfaces::FacetPosting& posting : postings) {
        // Members are relative to their chunk: with 4 chunk bits, member 5 of chunk 2 is document
        // 2 * 16 + 5 = 37.
        facet_sqlite::uniteShiftedChunk(result, posting.bitmap, posting.chunk_id, chunk_bits);
    }
    return result;
}

std::vector<interfaces::FacetCount> countFacetValues(interfaces::FacetRepository& repository,
                                                     std::string_view table_name,
                                                     std::string_view facet_name,
                                                     const roaring::Bitmap* filter) {
    std::vector<interfaces::FacetCount> counts;
    // The cast gives null for any other repository, which then takes the value-by-value path.
    if (auto* sqlite = dynamic_cast<facet_sqlite::Repository*>(&repository)) {
        counts = facet_sqlite::countFacetValuesSingleScan(sqlite->database(), table_name,
                                                          facet_name, filter);
    } else {
        counts = countGeneric(repository, table_name, facet_name, filter);
    }
    // Sorting after the branches gives both strategies the same output order.
    std::stable_sort(counts.begin(), counts.end(), countBefore);
    return counts;
}

// Values within a filter are united and filters are intersected: if one filter matches {1, 2, 3}
// and the next {2, 3, 4}, the result is {2, 3}.
std::optional<roaring::Bitmap>
filterDocuments(interfaces::FacetRepository& repository, std::string_view table_name,
                std::span<const interfaces::FacetValueFilter> filters) {
    // Read before the loop, so an unknown table raises even when the filter list is empty.
    const interfaces::FacetTableConfig config = repository.getTableConfig(table_name);
    std::optional<roaring::Bitmap> intersection;
    for (const interfaces::FacetValueFilter& filter : filters) {
        const std::optional<std::uint32_t> facet_id =
            repository.getFacetId(config.table_id, filter.facet_name);
        if (!facet_id) {
            return std::nullopt;
        }
        std::optional<roaring::Bitmap> matched = reconstructFacetBitmap(
            config.chunk_bits, repository.getPostings(config.table_id, *facet_id, filter.values));
        if (!matched) {
            return std::nullopt;
        }
        // An unset `intersection` means no filter has been applied yet. Starting from an empty
        // bitmap instead would make every intersection empty.
        if (!intersection) {
            intersection = std::move(matched);
        } else {
            intersection->andInPlace(*matched);
        }
        // Later filters can only shrink the set, so the remaining lookups are skipped. This also
        // guarantees that a returned bitmap has at least one document.
        if (intersection->isEmpty()) {
            return std::nullopt;
        }
    }
    return intersection;
}

std::string countFacetValuesToon(interfaces::FacetRepository& repository,
                                 std::string_view table_name, std::string_view facet_name,
                                 const roaring::Bitmap* filter) {
    const std::vector<interfaces::FacetCount> counts =
        countFacetValues(repository, table_name, facet_name, filter);
    Value::Array items;
    items.reserve(counts.size());
    for (const interfaces::FacetCount& count : counts) {
        items.push_back(Value::object({
            {"facet_name", Value::string(count.facet_name)},
            {"facet_value", Value::string(count.facet_value)},
            {"cardinality", toon_exports::intValue(count.cardinality)},
            {"facet_id", Value::integer(count.facet_id)},
        }));
    }
    // The table and facet names are repeated at the top level, so they are present even when
    // `counts` is empty.
    const Value document = Value::object({
        {"kind", Value::string("facet_counts")},
        {"table_name", Value::string(table_name)},
        {"facet_name", Value::string(facet_name)},
        {"counts", Value::array(std::move(items))},
    });
    return toon::encoder::encodeAlloc(document);
}

void Store::registerTable(const interfaces::FacetTableConfig& config) {
    table_configs.push_back(config);
}

// `low_part` is the position inside the chunk, not the full document id. Each call adds its own
// entry without looking for an existing one with the same key and chunk.
void Store::addPosting(std::uint64_t table_id, std::string_view facet_value, std::uint32_t facet_id,
                       std::uint32_t chunk_id, std::uint32_t low_part) {
    roaring::Bitmap bitmap;
    bitmap.add(low_part);
    postings.push_back(
        {PostingKey{table_id, std::string(facet_value), facet_id}, {std::move(bitmap), chunk_id}});
}

} // namespace facet_store
