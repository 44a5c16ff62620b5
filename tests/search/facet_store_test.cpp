// Facet counting, filtering, bitmap reconstruction and the "facet_counts" document, over the SQLite
// repository (single-scan path) and over a repository that is not recognised (generic path).
#include "search/facet_store.hpp"

#include "base/errors.hpp"
#include "search/facet_sqlite_facets.hpp"
#include "store/facet_sqlite.hpp"
#include "store/roaring.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace facet_store_test {
namespace {

using facet_sqlite::Database;
using test_support::errorOf;

// The table id and facet ids that the helpers below write under. The random model test draws a
// facet as 1 + rng() % 2, so the two facet ids have to stay 1 and 2.
constexpr std::uint64_t kTable = 1;
constexpr std::uint32_t kCategory = 1;
constexpr std::uint32_t kRegion = 2;

// Forwards to the SQLite repository without being one, so counting takes the generic path.
class GenericRepository final : public interfaces::FacetRepository {
  public:
    explicit GenericRepository(const Database& db) : inner_(db) {}
    interfaces::FacetTableConfig getTableConfig(std::string_view table_name) override {
        return inner_.getTableConfig(table_name);
    }
    std::optional<std::uint32_t> getFacetId(std::uint64_t table_id,
                                            std::string_view facet_name) override {
        return inner_.getFacetId(table_id, facet_name);
    }
    std::vector<std::string> listFacetValues(std::uint64_t table_id,
                                             std::uint32_t facet_id) override {
        return inner_.listFacetValues(table_id, facet_id);
    }
    std::optional<interfaces::FacetValueNode>
    getFacetValueNode(std::uint64_t table_id, std::uint32_t facet_id,
                      std::string_view facet_value) override {
        return inner_.getFacetValueNode(table_id, facet_id, facet_value);
    }
    std::vector<interfaces::FacetValueNode> getFacetChildren(std::uint64_t table_id,
                                                             std::uint32_t value_id) override {
        return inner_.getFacetChildren(table_id, value_id);
    }
    std::vector<interfaces::FacetPosting>
    getPostings(std::uint64_t table_id, std::uint32_t facet_id,
                const std::vector<std::string>& values) override {
        return inner_.getPostings(table_id, facet_id, values);
    }

  private:
    // Built from the same Database as the direct path, so both test parameters read the same rows
    // and differ only in the concrete type behind the interface.
    facet_sqlite::Repository inner_;
};

// Opens an in-memory database, applies the schema and registers main.docs with both facets.
// chunk_bits decides how a document id splits: the low bits are the member inside a chunk and the
// rest is the chunk id, so with 8 bits document 300 is member 44 of chunk 1. The schema has to
// exist before the table can be registered.
Database registeredDb(std::uint8_t chunk_bits) {
    Database db = Database::openInMemory();
    db.applyStandaloneSchema();
    const std::vector<facet_sqlite::FacetDefinitionSpec> facets = {{"category", kCategory},
                                                                   {"region", kRegion}};
    facet_sqlite::setupFacetTable(db, kTable, "main", "docs", chunk_bits, facets);
    return db;
}

// Queues one +1 delta per document and then merges the table, so the postings are in place when it
// returns. Separate calls are separate merges, so the order of the calls is also the order in
// which values are written.
void assign(const Database& db, std::uint32_t facet_id, std::string_view value,
            std::initializer_list<std::uint64_t> docs) {
    for (auto doc : docs) {
        facet_sqlite::queueFacetDelta(db, kTable, facet_id, value, doc, 1);
    }
    facet_sqlite::mergeDeltasSafe(db, kTable);
}

using Summary = std::vector<std::pair<std::string, std::uint64_t>>;
// Keeps the order it is given, so comparing two summaries checks the sort as well as the numbers.
Summary summarise(const std::vector<interfaces::FacetCount>& counts) {
    Summary out;
    for (const auto& c : counts) {
        out.emplace_back(c.facet_value, c.cardinality);
    }
    return out;
}

// Turns a missing bitmap and an empty one into the same empty vector. A test that has to tell them
// apart must check has_value() itself.
std::vector<std::uint32_t> members(const std::optional<roaring::Bitmap>& bitmap) {
    return bitmap ? bitmap->toArray() : std::vector<std::uint32_t>{};
}

// Both paths must give identical answers, so every behaviour test runs on both.
class FacetStorePaths : public ::testing::TestWithParam<bool> {
  protected:
    // True gives the SQLite repository itself, false the forwarding wrapper. Both come back as the
    // interface type, so the test bodies cannot depend on which one they hold.
    std::unique_ptr<interfaces::FacetRepository> repository(const Database& db) {
        if (GetParam()) {
            return std::make_unique<facet_sqlite::Repository>(db);
        }
        return std::make_unique<GenericRepository>(db);
    }
};

// The values are written out of order, and three of them tie at 3 documents, so neither insertion
// order nor cardinality alone can produce the expected list.
TEST_P(FacetStorePaths, CountsSortByCardinalityThenValueBytes) {
    const Database db = registeredDb(8);
    assign(db, kCategory, "y", {4, 5, 6});
    assign(db, kCategory, "x", {1, 2, 3});
    assign(db, kCategory, "z", {7});
    assign(db, kCategory, "xx", {8, 9, 10});
    assign(db, kRegion, "eu", {1});
    // A value whose only rows hold empty sets is not listed.
    facet_sqlite::upsertPostingBitmap(db, kTable, kCategory, "hollow", 0, roaring::Bitmap());
    auto repo = repository(db);

    // The tie at 3 is broken by bytes, where a prefix sorts before the longer value: x, xx, y.
    // Then comes z with 1. The region value eu must not leak into the category counts.
    const auto counts = facet_store::countFacetValues(*repo, "docs", "category", nullptr);
    EXPECT_EQ(summarise(counts), (Summary{{"x", 3}, {"xx", 3}, {"y", 3}, {"z", 1}}));
    EXPECT_EQ(counts[0].facet_name, "category");
    EXPECT_EQ(counts[0].facet_id, kCategory);

    // With a filter the cardinality is the size of the intersection, and values left with no hit
    // are omitted instead of being listed with 0. Only x holds document 2.
    const roaring::Bitmap only2 = roaring::Bitmap::fromSlice(std::vector<std::uint32_t>{2});
    EXPECT_EQ(summarise(facet_store::countFacetValues(*repo, "docs", "category", &only2)),
              (Summary{{"x", 1}}));

    // An unknown facet is an empty answer, while an unknown table is an error.
    EXPECT_TRUE(facet_store::countFacetValues(*repo, "docs", "colour", nullptr).empty());
    EXPECT_EQ(errorOf([&] { facet_store::countFacetValues(*repo, "nope", "category", nullptr); }),
              Error::MissingRow);
}

// With 4 bits a chunk spans 16 documents. Member 1 of chunk 0 is document 1, and member 3 of chunk
// 2 is document 2 * 16 + 3 = 35. The bitmaps are written directly, so the expected ids rest on the
// shift alone.
TEST_P(FacetStorePaths, ChunksAreShiftedBackToDocumentIds) {
    const Database db = registeredDb(4);
    facet_sqlite::upsertPostingBitmap(db, kTable, kCategory, "v", 0,
                                      roaring::Bitmap::fromSlice(std::vector<std::uint32_t>{1}));
    facet_sqlite::upsertPostingBitmap(db, kTable, kCategory, "v", 2,
                                      roaring::Bitmap::fromSlice(std::vector<std::uint32_t>{3}));
    auto repo = repository(db);
    EXPECT_EQ(summarise(facet_store::countFacetValues(*repo, "docs", "category", nullptr)),
              (Summary{{"v", 2}}));
    const std::vector<interfaces::FacetValueFilter> filters = {{"category", {"v"}}};
    EXPECT_EQ(members(facet_store::filterDocuments(*repo, "docs", filters)),
              (std::vector<std::uint32_t>{1, 35}));
    // Reconstruction from raw postings has to agree with filterDocuments. It is given the chunk
    // bits by the caller, so the 4 here must match the registered table.
    const auto postings = repo->getPostings(kTable, kCategory, {"v"});
    EXPECT_EQ(members(facet_store::reconstructFacetBitmap(4, postings)),
              (std::vector<std::uint32_t>{1, 35}));
    // No postings give no bitmap at all, not an empty one.
    EXPECT_FALSE(facet_store::reconstructFacetBitmap(4, {}).has_value());
}

// Values inside one filter are alternatives and separate filters must all hold. Document 300 lies
// in chunk 1 at 8 bits, so the union also has to span chunks.
TEST_P(FacetStorePaths, FilterUnitesValuesAndIntersectsFilters) {
    const Database db = registeredDb(8);
    assign(db, kCategory, "search", {1, 2, 300});
    assign(db, kCategory, "news", {3, 4});
    assign(db, kRegion, "eu", {2, 3, 5});
    assign(db, kRegion, "us", {9});
    auto repo = repository(db);
    using Filters = std::vector<interfaces::FacetValueFilter>;

    EXPECT_EQ(members(facet_store::filterDocuments(*repo, "docs",
                                                   Filters{{"category", {"search", "news"}}})),
              (std::vector<std::uint32_t>{1, 2, 3, 4, 300}));
    // The category union is {1, 2, 3, 4, 300} and eu is {2, 3, 5}, which leaves {2, 3}.
    EXPECT_EQ(members(facet_store::filterDocuments(
                  *repo, "docs", Filters{{"category", {"search", "news"}}, {"region", {"eu"}}})),
              (std::vector<std::uint32_t>{2, 3}));

    // Four ways to match nothing: a facet that does not exist, values without postings, two
    // non-empty sets that do not meet ({1, 2, 300} and {9}), and no filters at all. An empty
    // filter list therefore does not mean every document.
    const Filters nothing[] = {
        Filters{{"category", {"search"}}, {"colour", {"red"}}},
        Filters{{"category", {"search"}}, {"region", {"asia", "none"}}},
        Filters{{"category", {"search"}}, {"region", {"us"}}},
        Filters{},
    };
    for (const Filters& filters : nothing) {
        // Checked with has_value() because members() would let an empty bitmap pass as well.
        EXPECT_FALSE(facet_store::filterDocuments(*repo, "docs", filters).has_value());
    }
    EXPECT_EQ(errorOf([&] {
                  facet_store::filterDocuments(*repo, "nope", Filters{{"category", {"search"}}});
              }),
              Error::MissingRow);
}

TEST_P(FacetStorePaths, ToonDocumentLayout) {
    const Database db = registeredDb(8);
    assign(db, kCategory, "y", {4, 5, 6});
    assign(db, kCategory, "x", {1, 2, 3});
    assign(db, kCategory, "z", {7});
    auto repo = repository(db);
    // The rows follow the same order as countFacetValues. The tab inside the brackets is part of
    // the header, matching the tabs between the columns, and there is no newline after the last
    // row.
    EXPECT_EQ(facet_store::countFacetValuesToon(*repo, "docs", "category", nullptr),
              "kind: facet_counts\n"
              "table_name: docs\n"
              "facet_name: category\n"
              "counts[3\t]{facet_name\tfacet_value\tcardinality\tfacet_id}:\n"
              "  category\tx\t3\t1\n"
              "  category\ty\t3\t1\n"
              "  category\tz\t1\t1");
    // Without rows the field list is left out too, and the header ends right after the count.
    EXPECT_EQ(facet_store::countFacetValuesToon(*repo, "docs", "region", nullptr),
              "kind: facet_counts\n"
              "table_name: docs\n"
              "facet_name: region\n"
              "counts[0\t]:");
}

// Posting rows written by other means (every writer here refuses them) may place documents
// beyond 32 bits; every path drops the same members, the plain count included.
TEST_P(FacetStorePaths, MembersBeyond32BitsAreDroppedByEveryPath) {
    // With 8 bits the last chunk whose documents fit in 32 bits is 0xFFFFFF, which starts at
    // 0xFFFFFF00.
    const Database db = registeredDb(8);
    // Inserts the posting row with plain SQL, since upsertPostingBitmap would refuse these
    // positions. The blob has to be in the portable serialised form for the row to be readable as
    // a posting.
    const auto store = [&](std::string_view value, std::uint32_t chunk_id,
                           const roaring::Bitmap& bitmap) {
        facet_sqlite::Statement stmt(db, "INSERT INTO facet_postings(table_id, facet_id, "
                                         "facet_value, chunk_id, posting_blob) "
                                         "VALUES (?1, ?2, ?3, ?4, ?5)");
        stmt.bindUint64(1, kTable)
            .bindInt64(2, kCategory)
            .bindText(3, value)
            .bindInt64(4, chunk_id)
            .bindBlob(5, bitmap.serializePortableStable());
        stmt.stepDone();
    };
    const roaring::Bitmap low = roaring::Bitmap::fromSlice(std::vector<std::uint32_t>{0, 255});
    // Members 0 and 255 become 0xFFFFFF00 and 0xFFFFFFFF, the latter being the largest 32-bit id.
    facet_sqlite::upsertPostingBitmap(db, kTable, kCategory, "v", 0xFFFFFF, low); // last chunk
    // Chunk 0x1000000 starts exactly at 2^32. Shifted in 32 bits it would wrap to 0 and bring in
    // documents 0 and 255, which the filter result below would show.
    store("v", 0x1000000, low);                                                   // beyond
    // Out-of-layout members (above 2^chunk_bits) reaching past 2^32 from the last chunk.
    store("w", 0xFFFFFF, roaring::Bitmap::fromSlice(std::vector<std::uint32_t>{1, 300}));
    auto repo = repository(db);
    // Holds the three documents that survive, so the filtered counts must equal the plain ones.
    const roaring::Bitmap everything = [] {
        roaring::Bitmap b;
        b.add(0xFFFFFF00u);
        b.add(0xFFFFFFFFu);
        b.add(0xFFFFFF01u);
        return b;
    }();
    EXPECT_EQ(summarise(facet_store::countFacetValues(*repo, "docs", "category", nullptr)),
              (Summary{{"v", 2}, {"w", 1}}));
    EXPECT_EQ(summarise(facet_store::countFacetValues(*repo, "docs", "category", &everything)),
              (Summary{{"v", 2}, {"w", 1}}));
    EXPECT_EQ(members(facet_store::filterDocuments(
                  *repo, "docs", std::vector<interfaces::FacetValueFilter>{{"category", {"v"}}})),
              (std::vector<std::uint32_t>{0xFFFFFF00u, 0xFFFFFFFFu}));
}

// Random assignments and removals, merged in several batches, against a brute-force model, for
// chunk sizes that put documents on and around chunk boundaries.
TEST_P(FacetStorePaths, AgreesWithBruteForceModel) {
    // At 0 bits each document is a chunk of its own. From 32 bits up the whole 32-bit id range
    // falls into chunk 0.
    for (const int bits : {0, 1, 3, 4, 8, 16, 31, 32, 40}) {
        SCOPED_TRACE("chunk_bits " + std::to_string(bits));
        const Database db = registeredDb(static_cast<std::uint8_t>(bits));
        // Created while the table is still empty, so its answers have to reflect merges made after
        // construction.
        auto repo = repository(db);
        // The seed depends only on the chunk size, so a failing run repeats exactly.
        std::mt19937_64 rng(0x5eed + bits);

        // Both ends of the 32-bit range are always in the pool. Duplicates may be added below;
        // they only make a document more likely to be drawn.
        std::vector<std::uint64_t> docs = {0, 1, 2, 4294967294u, 4294967295u};
        for (int i = 0; i < 12; ++i) {
            // For 40 bits (1 << 32) / span is 0, and subtracting 1 would wrap around to a huge
            // bound, so chunk boundaries are only generated while several chunks fit in the range.
            if (bits < 32) {
                const std::uint64_t span = std::uint64_t{1} << bits;
                const std::uint64_t k =
                    1 + rng() % std::max<std::uint64_t>(1, (1ull << 32) / span - 1);
                // The last document of one chunk and the first two of the next. With 4 bits and k
                // = 3 these are 47, 48 and 49.
                for (const std::uint64_t d : {k * span - 1, k * span, k * span + 1}) {
                    // Only 0 bits can get past the limit, when k is 2^32 - 1 and k + 1 no longer
                    // fits.
                    if (d < (1ull << 32)) {
                        docs.push_back(d);
                    }
                }
            }
            docs.push_back(rng() % (1ull << 32));
        }
        const std::vector<std::string> values = {"a", "ab", "b", "long value", "z"};
        const std::map<std::uint32_t, std::string> facet_names = {{kCategory, "category"},
                                                                  {kRegion, "region"}};
        std::map<std::uint32_t, std::map<std::string, std::set<std::uint32_t>>> model;

        for (int batch = 0; batch < 4; ++batch) {
            for (int i = 0; i < 80; ++i) {
                const std::uint32_t facet = 1 + static_cast<std::uint32_t>(rng() % 2);
                const std::string& value = values[rng() % values.size()];
                const std::uint64_t doc = docs[rng() % docs.size()];
                auto& set = model[facet][value];
                const auto id = static_cast<std::uint32_t>(doc);
                // Deltas always change the model: a removal is queued only for a document that is
                // present, an addition only for one that is absent. A present document is
                // otherwise left alone. One batch can add and then remove the same document, so
                // the merge must end at the net state.
                if (set.count(id) != 0 && rng() % 3 == 0) {
                    facet_sqlite::queueFacetDelta(db, kTable, facet, value, doc, -1);
                    set.erase(id);
                } else if (set.count(id) == 0) {
                    facet_sqlite::queueFacetDelta(db, kTable, facet, value, doc, 1);
                    set.insert(id);
                }
            }
            // Merging after each batch makes later batches change postings that already exist,
            // including removals from them.
            facet_sqlite::mergeDeltasSafe(db, kTable);
        }

        // The same random half of the pool is kept as a bitmap for the call and as a set for the
        // model.
        roaring::Bitmap filter;
        std::set<std::uint32_t> filter_set;
        for (const auto doc : docs) {
            if (rng() % 2 == 0) {
                filter.add(static_cast<std::uint32_t>(doc));
                filter_set.insert(static_cast<std::uint32_t>(doc));
            }
        }

        for (const auto& [facet, name] : facet_names) {
            Summary plain;
            Summary filtered;
            for (const auto& [value, set] : model[facet]) {
                // Removals can leave an empty set behind in the model, and such a value must not
                // be listed.
                if (!set.empty()) {
                    plain.emplace_back(value, set.size());
                }
                const auto hits = std::count_if(set.begin(), set.end(), [&](std::uint32_t d) {
                    return filter_set.count(d) != 0;
                });
                if (hits > 0) {
                    filtered.emplace_back(value, hits);
                }
            }
            // The order stated for the counts: larger cardinality first, then the smaller value.
            const auto order = [](const auto& a, const auto& b) {
                return a.second != b.second ? a.second > b.second : a.first < b.first;
            };
            std::sort(plain.begin(), plain.end(), order);
            std::sort(filtered.begin(), filtered.end(), order);
            EXPECT_EQ(summarise(facet_store::countFacetValues(*repo, "docs", name, nullptr)),
                      plain);
            EXPECT_EQ(summarise(facet_store::countFacetValues(*repo, "docs", name, &filter)),
                      filtered);
        }

        const std::vector<interfaces::FacetValueFilter> filters = {{"category", {"a", "b"}},
                                                                   {"region", {"ab", "z"}}};
        // Copied, so adding the second value's documents does not alter the model.
        std::set<std::uint32_t> left = model[kCategory]["a"];
        left.insert(model[kCategory]["b"].begin(), model[kCategory]["b"].end());
        std::set<std::uint32_t> right = model[kRegion]["ab"];
        right.insert(model[kRegion]["z"].begin(), model[kRegion]["z"].end());
        std::vector<std::uint32_t> expected;
        // std::set_intersection needs sorted input, which the sets provide, and its ascending
        // output lines up with the bitmap's array. If nothing is left, members() turns a missing
        // bitmap into the same empty vector.
        std::set_intersection(left.begin(), left.end(), right.begin(), right.end(),
                              std::back_inserter(expected));
        EXPECT_EQ(members(facet_store::filterDocuments(*repo, "docs", filters)), expected);
    }
}

// Names the two instances after the path they take, so a failure shows which one broke.
INSTANTIATE_TEST_SUITE_P(Paths, FacetStorePaths, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "SingleScan" : "Generic"; });

// Both the string and the config are gone by the time the store is inspected, and the string is
// overwritten first, so a stored view or reference would not read back as news.
TEST(FacetStore, StoreKeepsCopiesOfWhatItIsGiven) {
    facet_store::Store store;
    {
        std::string value = "news";
        interfaces::FacetTableConfig config{3, "main", "docs", 8};
        store.registerTable(config);
        // Chunk 31 and member 64 are stored as given. They are not combined into a document id,
        // which at 8 bits would be 31 * 256 + 64 = 8000.
        store.addPosting(3, value, kCategory, 31, 64);
        value = "changed";
    }
    ASSERT_EQ(store.table_configs.size(), 1u);
    EXPECT_EQ(store.table_configs[0].table_name, "docs");
    ASSERT_EQ(store.postings.size(), 1u);
    EXPECT_EQ(store.postings[0].key.facet_value, "news");
    EXPECT_EQ(store.postings[0].posting.chunk_id, 31u);
    EXPECT_EQ(store.postings[0].posting.bitmap.toArray(), std::vector<std::uint32_t>{64});
}

} // namespace
} // namespace facet_store_test
