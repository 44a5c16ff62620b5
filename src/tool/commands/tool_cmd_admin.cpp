// The administration commands that print or write one small thing: a user's context pack, the
// row counts of the search index, and one external link from a stored document to an outside URI.
#include "base/errors.hpp"
#include "base/json_reader.hpp"
#include "search/pack_toon.hpp"
#include "search/pragma_sqlite.hpp"
#include "search/search_sqlite.hpp"
#include "store/collections_sqlite.hpp"
#include "tool/tool.hpp"
#include "tool/tool_output.hpp"

#include <limits>

namespace tool {
namespace {

using facet_sqlite::Database;

constexpr std::uint64_t kDefaultPackLimit = 15;

// Link and document ids live in signed 64-bit columns; a larger id would be stored negative.
constexpr std::uint64_t kMaxStoredId = static_cast<std::uint64_t>(INT64_MAX);

} // namespace

void runPackCommand(Args args) {
    std::optional<std::string_view> db_path;
    std::optional<std::string_view> user_id;
    std::optional<std::string_view> query;
    std::optional<std::string_view> scope;
    std::uint64_t limit = kDefaultPackLimit;
    readOptions(args, {
                          Option::text("--db", &db_path),
                          Option::text("--user-id", &user_id),
                          Option::text("--query", &query),
                          Option::text("--scope", &scope),
                          Option::number("--limit", &limit),
                      });
    const std::string_view path = requiredOption(db_path, "--db");
    const std::string_view user = requiredOption(user_id, "--user-id");
    const std::string_view text = requiredOption(query, "--query");

    const Database db = openExistingDatabase(path);
    const std::vector<pragma_sqlite::PackedContextRow> rows = pragma_sqlite::packContextScoped(
        db, user, text, scope, static_cast<std::size_t>(std::min<std::uint64_t>(limit, SIZE_MAX)));
    writeStdout(toon_exports::encodePackContextAlloc(user, text, scope, rows));
}

void runSearchCompactInfoCommand(Args args) {
    // "--db" once and nothing else: a repeated "--db" is refused, not taken as the last one.
    if (args.size() != 2) {
        raise(Error::InvalidArguments, "search-compact-info takes exactly --db <sqlite_path>");
    }
    std::optional<std::string_view> db_path;
    readOptions(args, {Option::text("--db", &db_path)});
    const Database db = openWithSchema(*db_path);
    writeStdout(search_sqlite::compactSearchSnapshotToon(db));
}

void runExternalLinkAddCommand(Args args) {
    std::optional<std::string_view> db_path;
    std::optional<std::string_view> workspace;
    std::optional<std::string_view> source_collection;
    std::optional<std::string_view> target_uri;
    std::optional<std::uint64_t> source_doc_id;
    collections_sqlite::ExternalLinkRawSpec spec;
    // Every malformed number is a usage error here, whatever the fault.
    readOptions(
        args,
        {
            Option::text("--db", &db_path),
            Option::text("--workspace-id", &workspace),
            Option::text("--source-collection-id", &source_collection),
            Option::number("--source-doc-id", &source_doc_id, NumberRule::usage_errors,
                           kMaxStoredId),
            Option::text("--target-uri", &target_uri),
            Option::number("--source-chunk-index", &spec.source_chunk_index,
                           NumberRule::usage_errors),
            Option::text("--edge-type", &spec.edge_type),
            Option::real("--weight", &spec.weight),
            Option::number("--link-id", &spec.link_id, NumberRule::usage_errors, kMaxStoredId),
            Option::parsed("--metadata-json",
                           [&spec](std::string_view json) {
                               // The column holds JSON that readers parse back; text that is not
                               // JSON stays out.
                               spec.metadata_json = json;
                               if (!json_reader::isValid(spec.metadata_json)) {
                                   raise(Error::InvalidArguments, "--metadata-json is not JSON");
                               }
                           }),
        });
    // The workspace id is checked first, so its error wins over any missing option.
    const std::string workspace_id =
        canonicalWorkspaceId(requiredOption(workspace, "--workspace-id"));
    const std::string_view path = requiredOption(db_path, "--db");
    spec.workspace_id = workspace_id;
    spec.source_collection_id = requiredOption(source_collection, "--source-collection-id");
    spec.source_doc_id = requiredOption(source_doc_id, "--source-doc-id");
    spec.target_uri = requiredOption(target_uri, "--target-uri");

    const Database db = openWithSchema(path);
    facet_sqlite::Transaction transaction(db);
    // A source in another workspace's collection is no document of this workspace; the foreign
    // key would only say StepFailed, which stays the answer for a missing document of its own.
    collections_sqlite::refuseCollectionOfAnotherWorkspace(db, spec.source_collection_id,
                                                           workspace_id);
    if (spec.link_id == 0) {
        spec.link_id = collections_sqlite::nextExternalLinkId(db, workspace_id);
    }
    collections_sqlite::upsertExternalLinkRaw(db, spec);
    transaction.commit();
    writeStdout("external link " + std::to_string(spec.link_id) + " -> " +
                std::string(spec.target_uri) + " (" + std::string(spec.edge_type) + ") added");
}

} // namespace tool
