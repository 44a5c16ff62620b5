// The administration commands that print or write one small thing: a user's context pack, the
// row counts of the search index, and one external link from a stored document to an outside URI.
#include "base/decimal.hpp"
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

// external-link-add reports every malformed number as a usage error, whatever the fault.
std::uint64_t linkNumber(std::string_view text, std::string_view name, std::uint64_t max) {
    const decimal::Unsigned parsed = decimal::parseUnsigned(text, max);
    if (!parsed.ok()) {
        raise(Error::InvalidArguments, std::string(name) + " is not a number in range");
    }
    return parsed.value;
}

} // namespace

void runPackCommand(Args args) {
    if (args.empty()) {
        raise(Error::InvalidArguments);
    }
    std::optional<std::string_view> db_path;
    std::optional<std::string_view> user_id;
    std::optional<std::string_view> query;
    std::optional<std::string_view> scope;
    std::uint64_t limit = kDefaultPackLimit;
    readOptionPairs(args, [&](std::string_view name, auto value) {
        if (name == "--db") {
            db_path = value();
        } else if (name == "--user-id") {
            user_id = value();
        } else if (name == "--query") {
            query = value();
        } else if (name == "--scope") {
            scope = value();
        } else if (name == "--limit") {
            limit = parseUnsigned(value());
        } else {
            return false;
        }
        return true;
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
    if (args.size() != 2 || args[0] != "--db") {
        raise(Error::InvalidArguments, "search-compact-info takes exactly --db <sqlite_path>");
    }
    const Database db = Database::open(args[1]);
    db.applyStandaloneSchema();
    writeStdout(search_sqlite::compactSearchSnapshotToon(db));
}

void runExternalLinkAddCommand(Args args) {
    if (args.empty()) {
        raise(Error::InvalidArguments);
    }
    std::optional<std::string_view> db_path;
    std::optional<std::string_view> workspace;
    std::optional<std::string_view> source_collection;
    std::optional<std::string_view> target_uri;
    std::optional<std::uint64_t> source_doc_id;
    collections_sqlite::ExternalLinkRawSpec spec;
    readOptionPairs(args, [&](std::string_view name, auto value) {
        if (name == "--db") {
            db_path = value();
        } else if (name == "--workspace-id") {
            workspace = value();
        } else if (name == "--source-collection-id") {
            source_collection = value();
        } else if (name == "--source-doc-id") {
            source_doc_id = linkNumber(value(), name, kMaxStoredId);
        } else if (name == "--target-uri") {
            target_uri = value();
        } else if (name == "--source-chunk-index") {
            spec.source_chunk_index =
                static_cast<std::uint32_t>(linkNumber(value(), name, UINT32_MAX));
        } else if (name == "--edge-type") {
            spec.edge_type = value();
        } else if (name == "--weight") {
            spec.weight = parseFloatOption(value(), name);
        } else if (name == "--link-id") {
            spec.link_id = linkNumber(value(), name, kMaxStoredId);
        } else if (name == "--metadata-json") {
            // The column holds JSON that readers parse back; text that is not JSON stays out.
            spec.metadata_json = value();
            if (!json_reader::isValid(spec.metadata_json)) {
                raise(Error::InvalidArguments, "--metadata-json is not JSON");
            }
        } else {
            return false;
        }
        return true;
    });
    // The workspace id is checked first, so its error wins over any missing option.
    const std::string workspace_id =
        canonicalWorkspaceId(requiredOption(workspace, "--workspace-id"));
    const std::string_view path = requiredOption(db_path, "--db");
    spec.workspace_id = workspace_id;
    spec.source_collection_id = requiredOption(source_collection, "--source-collection-id");
    if (!source_doc_id) {
        raise(Error::InvalidArguments, "missing option --source-doc-id");
    }
    spec.source_doc_id = *source_doc_id;
    spec.target_uri = requiredOption(target_uri, "--target-uri");

    const Database db = Database::open(path);
    db.applyStandaloneSchema();
    facet_sqlite::Transaction transaction(db);
    if (spec.link_id == 0) {
        spec.link_id = collections_sqlite::nextExternalLinkId(db, workspace_id);
    }
    collections_sqlite::upsertExternalLinkRaw(db, spec);
    transaction.commit();
    writeStdout("external link " + std::to_string(spec.link_id) + " -> " +
                std::string(spec.target_uri) + " (" + std::string(spec.edge_type) + ") added");
}

} // namespace tool
