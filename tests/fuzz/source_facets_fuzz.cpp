// libFuzzer target for the source facets of a chunk. Built by the "fuzz" preset (clang):
//
//   cmake --preset fuzz && cmake --build --preset fuzz
//   mkdir -p corpus && build/fuzz/tests/fuzz/source_facets_fuzz -max_total_time=60 corpus
//
// The input is the source reference. Besides memory and undefined-behaviour faults it checks
// that the rows come in their fixed order with the fixed fields, that every dir row is a run of
// the path's leading components (each one longer than the last), that the filename is the path's
// last component and that an extension holds no upper-case ASCII letter.
#include "documents/chunker.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

// The non-empty "/"-separated components of `text`.
std::vector<std::string_view> components(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        if (end > start) {
            out.push_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view source_ref(reinterpret_cast<const char*>(data), size);
    chunker::SourceFacetContext ctx;
    ctx.workspace_id = "w";
    ctx.collection_id = "c";
    ctx.ontology_id = "w::default";
    ctx.doc_id = 1;
    ctx.source_ref = source_ref;
    chunker::Chunk chunk;
    chunk.index = 2;
    chunk.strategy = "sentence";
    const chunker::SourceFacets facets = chunker::deriveSourceFacets(ctx, chunk, 5);

    const std::string_view path = chunker::stripUriScheme(source_ref);
    check(source_ref.ends_with(path), "the path is a suffix of the reference");
    const std::vector<std::string_view> path_components = components(path);

    static constexpr std::string_view kOrder[] = {"path",        "filename",    "extension",
                                                  "dir",         "ingested_at", "chunk_index",
                                                  "chunk_count", "strategy"};
    std::size_t rank = 0;
    std::size_t seen[std::size(kOrder)] = {};
    std::size_t dirs = 0;
    std::size_t previous_dir_size = 0;
    for (const auto& row : facets.rows) {
        check(row.namespace_ == "source" && row.weight == 1.0 && row.chunk_index == 2U &&
                  row.target_kind == collections_sqlite::TargetKind::chunk,
              "fixed fields");
        std::size_t r = 0;
        while (r < std::size(kOrder) && kOrder[r] != row.dimension) {
            ++r;
        }
        check(r < std::size(kOrder) && r >= rank, "rows in the fixed order");
        check(r == 3 || ++seen[r] == 1, "one row per dimension but dir");
        rank = r;
        if (row.dimension == "path") {
            check(row.value == path, "path value");
        } else if (row.dimension == "filename") {
            check(!row.value.empty() && !path_components.empty() &&
                      row.value == path_components.back(),
                  "filename is the last component");
        } else if (row.dimension == "extension") {
            check(!row.value.empty(), "non-empty extension");
            for (const char c : row.value) {
                check(!(c >= 'A' && c <= 'Z'), "extension is lower-case");
            }
        } else if (row.dimension == "dir") {
            const std::vector<std::string_view> parts = components(row.value);
            check(parts.size() == dirs + 1 && parts.size() < path_components.size() + 1,
                  "one more component per dir row");
            for (std::size_t i = 0; i < parts.size(); ++i) {
                check(parts[i] == path_components[i], "dir rows are prefixes of the path");
            }
            check(row.value.size() > previous_dir_size, "dirs grow");
            previous_dir_size = row.value.size();
            ++dirs;
        }
    }
    check(facets.rows.size() >= 4, "path and the three chunk rows");
    check(facets.rows[facets.rows.size() - 3].value == "2" &&
              facets.rows[facets.rows.size() - 2].value == "5" &&
              facets.rows.back().value == "sentence",
          "chunk rows");
    return 0;
}
