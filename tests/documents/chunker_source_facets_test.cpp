// The source facets of a chunk: the rows, their order and every fixed field, over source
// references with and without a scheme, an authority, an extension or directories.
#include "documents/chunker.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace chunker_source_facets_test {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Flattens the rows into owned strings in their original order, so one vector comparison checks
// content, order and repeats. Repeats matter because "dir" occurs once for each directory level.
Pairs dimensionsAndValues(const chunker::SourceFacets& facets) {
    Pairs out;
    for (const auto& row : facets.rows) {
        out.emplace_back(row.dimension, row.value);
    }
    return out;
}

// Sets only the two chunk fields whose values show up in the expected rows; the rest keep their
// defaults.
chunker::Chunk chunkAt(std::uint32_t index) {
    chunker::Chunk c;
    c.index = index;
    c.strategy = "recursive_character";
    return c;
}

// Each case lists just the rows that come from the source reference; the loop appends the chunk
// rows, which are the same for each case.
TEST(SourceFacets, RowsFollowTheSourceReference) {
    struct Case {
        std::optional<std::string_view> source_ref;
        Pairs expected_before_chunk_rows;
    };
    // In the first case the authority is empty, so the path starts at the third slash. The
    // extension is lowercased to "pdf" while path and filename keep their case, and the dir rows
    // grow one level at a time without a leading slash: "srv", "srv/docs", "srv/docs/2024".
    const Case cases[] = {
        {"file:///srv/docs/2024/Report.PDF",
         {{"path", "/srv/docs/2024/Report.PDF"},
          {"filename", "Report.PDF"},
          {"extension", "pdf"},
          {"dir", "srv"},
          {"dir", "srv/docs"},
          {"dir", "srv/docs/2024"}}},
        // The authority (a bucket) is not part of the path.
        {"s3://bucket/a/b.txt",
         {{"path", "/a/b.txt"}, {"filename", "b.txt"}, {"extension", "txt"}, {"dir", "a"}}},
        {"s3://bucket", {{"path", "bucket"}, {"filename", "bucket"}}},
        {"/", {{"path", "/"}}},
        // Empty components are skipped, not turned into "a/" or "a//b".
        {"a//b/c.txt",
         {{"path", "a//b/c.txt"},
          {"filename", "c.txt"},
          {"extension", "txt"},
          {"dir", "a"},
          {"dir", "a/b"}}},
        {".profile", {{"path", ".profile"}, {"filename", ".profile"}}},
        {"notes/today.", {{"path", "notes/today."}, {"filename", "today."}, {"dir", "notes"}}},
        {"x://h/dir/sub/",
         {{"path", "/dir/sub/"}, {"filename", "sub"}, {"dir", "dir"}, {"dir", "dir/sub"}}},
        {"archive.TAR.Gz",
         {{"path", "archive.TAR.Gz"}, {"filename", "archive.TAR.Gz"}, {"extension", "gz"}}},
        {std::nullopt, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.source_ref.value_or("<none>")));
        chunker::SourceFacetContext ctx;
        ctx.source_ref = c.source_ref;
        const auto facets = chunker::deriveSourceFacets(ctx, chunkAt(0), 1);
        Pairs expected = c.expected_before_chunk_rows;
        // With index 0 and a count of 1 these three rows close each list, and for the case without
        // a reference they are the whole list. No ingestion time is set here, so no such row is
        // expected.
        expected.insert(
            expected.end(),
            {{"chunk_index", "0"}, {"chunk_count", "1"}, {"strategy", "recursive_character"}});
        EXPECT_EQ(dimensionsAndValues(facets), expected);
    }
}

// Every row carries the context's ids, the chunk's index and the fixed namespace, weight and
// source; the ingestion time sits between the dir rows and the chunk rows.
TEST(SourceFacets, EveryRowCarriesTheContextAndTheFixedFields) {
    const std::string source_ref = "file:///srv/docs/2024/Report.PDF";
    chunker::SourceFacetContext ctx;
    ctx.workspace_id = "acme-corp";
    ctx.collection_id = "c1";
    ctx.ontology_id = "acme-corp::default";
    ctx.doc_id = 7;
    ctx.ingested_at = "2025-01-31";
    ctx.source_ref = source_ref;
    // The index is zero-based and the count is passed separately: index 1 of 3 is the middle
    // chunk.
    chunker::SourceFacets facets = chunker::deriveSourceFacets(ctx, chunkAt(1), 3);
    // Moving the rows with their arena keeps every view valid.
    const chunker::SourceFacets moved = std::move(facets);
    const Pairs expected = {{"path", "/srv/docs/2024/Report.PDF"},
                            {"filename", "Report.PDF"},
                            {"extension", "pdf"},
                            {"dir", "srv"},
                            {"dir", "srv/docs"},
                            {"dir", "srv/docs/2024"},
                            {"ingested_at", "2025-01-31"},
                            {"chunk_index", "1"},
                            {"chunk_count", "3"},
                            {"strategy", "recursive_character"}};
    EXPECT_EQ(dimensionsAndValues(moved), expected);
    // Reads the moved-to object, since the rows of the moved-from one can no longer be relied on.
    for (const auto& row : moved.rows) {
        SCOPED_TRACE(std::string(row.dimension));
        EXPECT_EQ(row.workspace_id, "acme-corp");
        EXPECT_EQ(row.collection_id, "c1");
        EXPECT_EQ(row.ontology_id, "acme-corp::default");
        EXPECT_EQ(row.doc_id, 7U);
        EXPECT_EQ(row.target_kind, collections_sqlite::TargetKind::chunk);
        // The index is a typed field on each row, path and dir rows included, besides being the
        // text of the "chunk_index" row.
        EXPECT_EQ(row.chunk_index, std::optional<std::uint32_t>(1));
        EXPECT_EQ(row.namespace_, "source");
        EXPECT_EQ(row.weight, 1.0);
        EXPECT_EQ(row.value_id, std::nullopt);
        EXPECT_EQ(row.source, std::optional<std::string_view>("chunker.deriveSourceFacets"));
    }
}

TEST(SourceFacets, PathHelpers) {
    EXPECT_EQ(chunker::stripUriScheme("notes/today.md"), "notes/today.md");
    EXPECT_EQ(chunker::stripUriScheme("https://host:8080/a?b"), "/a?b");
    EXPECT_EQ(chunker::stripUriScheme("a://b://c/d"), "//c/d");
    EXPECT_EQ(chunker::stripUriScheme("x://"), "");
    EXPECT_EQ(chunker::basename("a/b///"), "b");
    // A path of slashes alone has no last component, which is why the "/" case above expects a
    // path row but no filename row.
    EXPECT_EQ(chunker::basename("///"), "");
    EXPECT_EQ(chunker::basename(""), "");
    EXPECT_EQ(chunker::lowercaseExtension("R.PdF"), std::optional<std::string>("pdf"));
    // The last dot decides, so "b" is not part of the extension, and digits pass through
    // unchanged.
    EXPECT_EQ(chunker::lowercaseExtension("a.b.C9"), std::optional<std::string>("c9"));
    EXPECT_EQ(chunker::lowercaseExtension("noext"), std::nullopt);
    EXPECT_EQ(chunker::splitDirectoryComponents("a/b"), std::vector<std::string>{"a"});
    // The last component is the file name and is dropped; the empty one before the leading slash
    // is skipped, so nothing remains.
    EXPECT_EQ(chunker::splitDirectoryComponents("/a"), std::vector<std::string>{});
    EXPECT_EQ(chunker::splitDirectoryComponents("//x"), std::vector<std::string>{});
    EXPECT_EQ(chunker::splitDirectoryComponents("plain"), std::vector<std::string>{});
}

} // namespace
} // namespace chunker_source_facets_test
