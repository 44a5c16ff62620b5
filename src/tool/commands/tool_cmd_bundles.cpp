// The backup bundle commands: backup-export and its shorthand collection-export, and backup-load
// with its dry-run report, and collection-import, a load that never overwrites.
//
// The exports never install the schema and open the database read-only, so a mistyped path fails
// with OpenFailed instead of leaving an empty file behind. "--output" files are replaced in one
// step, so a failed write leaves the previous backup as it was.
#include "base/decimal.hpp"
#include "base/errors.hpp"
#include "base/fd_io.hpp"
#include "base/json_writer.hpp"
#include "bundles/collections_io.hpp"
#include "bundles/reindex_http.hpp"
#include "store/collections_sqlite.hpp"
#include "store/schema_column_migrations.hpp"
#include "tool/tool.hpp"
#include "tool/tool_output.hpp"

#include <string>
#include <utility>
#include <vector>

namespace tool {
namespace {

// The largest bundle file backup-load and collection-import take. A bundle is read and parsed
// whole, and backup-export writes one of any size, so the bound is far above a real store's
// bundle (hundreds of MB); it only stops /dev/zero or an endless pipe with StreamTooLong before
// memory runs out.
constexpr std::size_t kMaxLoadedBundleBytes = std::size_t{4} << 30;

using facet_sqlite::Database;

// Table ids are stored as SQLite's signed integers: a value past 2^63 - 1 would be bound as a
// negative id, so it overflows here like any other out-of-range number. "-0" is zero.
std::int64_t parseTableId(std::string_view text) {
    const decimal::Signed parsed = decimal::parseSigned(text, INT64_MAX, 0);
    decimal::raiseOnProblem(parsed.problem);
    return parsed.value();
}

enum class ReindexMode { none, graph, all };

std::string_view reindexWord(ReindexMode mode) {
    switch (mode) {
    case ReindexMode::none:
        return "none";
    case ReindexMode::graph:
        return "graph";
    case ReindexMode::all:
        return "all";
    }
    return "none";
}

struct LoadOptions {
    std::string_view db_path;
    std::string_view bundle_path;
    bool dry_run = false;
    bool overwrite = false;
    bool confirm = false;
    ReindexMode reindex = ReindexMode::none;
    std::optional<std::int64_t> document_table_id;
    std::optional<std::string_view> collection_id;
    std::optional<std::int64_t> table_id;
};

ReindexMode parseReindexMode(std::string_view word) {
    for (const ReindexMode mode : {ReindexMode::none, ReindexMode::graph, ReindexMode::all}) {
        if (word == reindexWord(mode)) {
            return mode;
        }
    }
    raise(Error::InvalidArguments, "--reindex must be none, graph or all");
}

LoadOptions readLoadOptions(Args args) {
    LoadOptions options;
    std::optional<std::string_view> db_path;
    std::optional<std::string_view> bundle_path;
    readOptions(args,
                {
                    Option::flag("--dry-run", &options.dry_run),
                    Option::flag("--overwrite", &options.overwrite),
                    Option::flag("--confirm", &options.confirm),
                    Option::text("--db", &db_path),
                    Option::text("--bundle", &bundle_path),
                    Option::parsed("--reindex", &options.reindex, parseReindexMode),
                    Option::parsed("--document-table-id", &options.document_table_id, parseTableId),
                    Option::text("--collection-id", &options.collection_id),
                    Option::parsed("--table-id", &options.table_id, parseTableId),
                });
    options.db_path = requiredOption(db_path, "--db");
    options.bundle_path = requiredOption(bundle_path, "--bundle");
    if (options.overwrite != options.confirm) {
        raise(Error::ConfirmationRequired, "--overwrite and --confirm go together");
    }
    return options;
}

void writeDryRunReport(const collections_io::BundleSummary& summary,
                       const std::vector<schema_column_migrations::MissingColumn>& missing,
                       bool workspace_exists, const LoadOptions& options) {
    std::string out;
    json_writer::Writer w(out);
    w.beginObject();
    w.key("kind");
    w.string(summary.kind);
    w.key("schema_version");
    w.string(summary.schema_version);
    w.key("exported_with");
    if (summary.exported_loomcore_version) {
        w.beginObject();
        w.key("loomcore_version");
        w.string(*summary.exported_loomcore_version);
        w.key("bundle_schema_version");
        w.string(summary.schema_version);
        w.endObject();
    } else {
        w.null();
    }
    w.key("scope");
    w.beginObject();
    w.key("kind");
    w.string(summary.scope_kind);
    w.key("workspace_id");
    w.string(summary.workspace_id);
    w.key("collection_id");
    w.optionalString(summary.collection_id);
    w.endObject();
    w.key("counts");
    w.beginObject();
    const std::pair<std::string_view, std::uint64_t> counts[] = {
        {"workspaces", summary.workspace_count},
        {"collections", summary.collection_count},
        {"ontologies", summary.ontology_count},
        {"ontology_values", summary.ontology_value_count},
        {"documents", summary.document_count},
        {"chunks", summary.chunk_count},
        {"facet_tables", summary.facet_table_count},
        {"relation_properties", summary.relation_property_count},
    };
    for (const auto& [name, count] : counts) {
        w.key(name);
        w.integer(count);
    }
    w.endObject();
    w.key("schema_preflight");
    w.beginObject();
    w.key("missing_columns");
    w.beginArray();
    for (const auto& column : missing) {
        w.beginObject();
        w.key("table");
        w.string(column.table);
        w.key("column");
        w.string(column.column);
        w.endObject();
    }
    w.endArray();
    w.key("ready");
    w.boolean(missing.empty());
    w.endObject();
    w.key("workspace_import");
    w.beginObject();
    w.key("workspace_exists");
    w.boolean(workspace_exists);
    w.key("overwrite_requested");
    w.boolean(options.overwrite);
    w.key("overwrite_confirmed");
    w.boolean(options.confirm);
    w.key("would_block");
    w.boolean(workspace_exists && !options.overwrite);
    w.endObject();
    w.key("reindex");
    w.string(reindexWord(options.reindex));
    w.endObject();
    writeStdout(out);
}

void runDryRun(const LoadOptions& options, std::string_view text) {
    const collections_io::BundleSummary summary =
        collections_io::summarizeBundle(collections_io::parseBundleJson(text).value);
    std::vector<schema_column_migrations::MissingColumn> missing;
    bool workspace_exists = false;
    {
        // The report says what a load would meet, so the file gets the schema a load would
        // install first: a dry run creates or upgrades it, and writes no bundle row.
        const Database db = openWithSchema(options.db_path);
        missing = schema_column_migrations::findMissingColumns(db);
        workspace_exists = collections_sqlite::workspaceExists(db, summary.workspace_id);
    }
    writeDryRunReport(summary, missing, workspace_exists, options);
}

std::optional<std::uint64_t> unsignedId(std::optional<std::int64_t> id) {
    if (!id) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(*id);
}

// What a reindex after the load rebuilds: the graph's document table, or the full reindex's
// collection and facet table, each taken from the options first and then from the bundle.
struct ReindexTarget {
    std::optional<std::string> collection;
    std::optional<std::uint64_t> table;
};

ReindexTarget reindexTarget(const LoadOptions& options,
                            const collections_io::BundleSummary& summary) {
    ReindexTarget target;
    if (options.reindex == ReindexMode::graph) {
        target.table = unsignedId(options.document_table_id);
    } else if (options.reindex == ReindexMode::all) {
        if (options.collection_id) {
            target.collection = std::string(*options.collection_id);
        } else if (summary.collection_id) {
            target.collection = summary.collection_id;
        } else {
            target.collection = summary.facet_collection_id;
        }
        target.table = unsignedId(options.table_id);
        if (!target.table) {
            target.table = unsignedId(options.document_table_id);
        }
        if (!target.table) {
            target.table = summary.facet_table_id;
        }
    }
    return target;
}

// The import commits before anything is printed about it; a rebuild that fails afterwards leaves
// the import in place. What can be refused from the options and the bundle alone is refused
// before the database is opened, so those refusals change nothing, not even by making a missing
// file: a bundle that cannot be read, and a full rebuild with no collection or facet table to aim
// at. A rebuild aimed at another workspace's collection or table is refused before the import.
// The text is read into rows once (the summary comes from those rows) and released before
// anything is written, so the load holds the rows and the page cache, not the text as well.
void runLoad(const LoadOptions& options, std::string text) {
    const std::size_t text_bytes = text.size();
    const collections_io::ParsedBundle parsed = collections_io::parseBundleJson(text);
    std::string().swap(text);
    const collections_io::BundleSummary summary = collections_io::summarizeBundle(parsed.value);
    const ReindexTarget target = reindexTarget(options, summary);
    if (options.reindex == ReindexMode::all && (!target.collection || !target.table)) {
        raise(Error::InvalidArguments,
              "--reindex all needs a collection and a facet table; pass --collection-id and "
              "--table-id");
    }
    const Database db = openWithSchema(options.db_path);
    collections_io::ensureBundleSchemaReady(db);
    if (collections_sqlite::workspaceExists(db, summary.workspace_id) && !options.overwrite) {
        writeStdout("backup-load refused: workspace " + summary.workspace_id +
                    " already exists; pass --overwrite --confirm to replace it");
        raise(Error::WorkspaceAlreadyExists, summary.workspace_id);
    }
    reindex_http::refuseReindexTargetOfAnotherWorkspace(db, summary.workspace_id, target.collection,
                                                        target.table);
    // The bundle may bring the facts' table its sync trigger, so the file's trigger is not asked.
    if (options.reindex == ReindexMode::all) {
        reindex_http::refuseFactSearchReindex(db, summary.workspace_id, *target.table);
    }
    collections_io::importBundle(db, parsed.value,
                                 {.overwrite = options.overwrite, .bundle_bytes = text_bytes});
    writeStdout("loaded backup bundle from " + std::string(options.bundle_path));
    if (options.reindex == ReindexMode::graph) {
        const reindex_http::ReindexGraphResult result =
            reindex_http::reindexGraph(db, summary.workspace_id, target.table);
        writeStdout("reindexed graph for workspace " + summary.workspace_id +
                    ": projected=" + std::to_string(result.projected_count));
    } else if (options.reindex == ReindexMode::all) {
        const reindex_http::ReindexAllResult result =
            reindex_http::reindexAll(db, summary.workspace_id, *target.collection, *target.table);
        writeStdout("reindexed all for workspace " + summary.workspace_id +
                    ": graph=" + std::to_string(result.graph_projected) +
                    " facets=" + std::to_string(result.facet_assignments) +
                    " bm25=" + std::to_string(result.bm25_documents));
    }
}

} // namespace

void runBackupExportCommand(Args args) {
    std::optional<std::string_view> db_path;
    std::optional<std::string_view> workspace;
    std::optional<std::string_view> scope_word;
    std::optional<std::string_view> collection_id;
    std::optional<std::string_view> output;
    collections_io::ExportOptions options;
    readOptions(args, {
                          Option::flag("--no-vectors", &options.include_vectors, false),
                          Option::text("--db", &db_path),
                          Option::text("--workspace-id", &workspace),
                          Option::text("--scope", &scope_word),
                          Option::text("--collection-id", &collection_id),
                          Option::text("--output", &output),
                      });
    const std::string workspace_id =
        canonicalWorkspaceId(requiredOption(workspace, "--workspace-id"));
    const std::string_view path = requiredOption(db_path, "--db");

    collections_io::Scope scope;
    const std::string_view word = scope_word.value_or("workspace");
    if (word == "workspace") {
        scope = collections_io::WorkspaceScope{workspace_id};
    } else if (word == "taxonomies") {
        scope = collections_io::TaxonomiesScope{workspace_id};
    } else if (word == "collection") {
        scope = collections_io::CollectionScope{
            workspace_id, std::string(requiredOption(collection_id, "--collection-id"))};
    } else {
        raise(Error::InvalidArguments, "--scope must be workspace, taxonomies or collection");
    }

    const Database db = Database::openReadOnly(path);
    if (output) {
        // The document goes to the file as it is written, a piece at a time, so the export holds
        // neither the rows nor the text; the file is still replaced in one step at the end, and a
        // failure leaves it as it was.
        fd_io::AtomicFileWriter file{std::string(*output)};
        collections_io::exportToSink(db, scope, options,
                                     [&](std::string_view piece) { file.write(piece); });
        file.commit();
        return;
    }
    // Standard output gets the whole document or, on failure, nothing.
    writeDocument(output, collections_io::exportToJsonWithOptions(db, scope, options),
                  StdoutEnding::line_feed);
}

void runCollectionExportCommand(Args args) {
    std::optional<std::string_view> db_path;
    std::optional<std::string_view> workspace;
    std::optional<std::string_view> collection_id;
    std::optional<std::string_view> output;
    readOptions(args, {
                          Option::text("--db", &db_path),
                          Option::text("--workspace-id", &workspace),
                          Option::text("--collection-id", &collection_id),
                          Option::text("--output", &output),
                      });
    const std::string workspace_id =
        canonicalWorkspaceId(requiredOption(workspace, "--workspace-id"));
    const std::string_view path = requiredOption(db_path, "--db");

    std::vector<std::string_view> forwarded{"--db", path, "--workspace-id", workspace_id};
    if (collection_id) {
        forwarded.insert(forwarded.end(),
                         {"--scope", "collection", "--collection-id", *collection_id});
    }
    if (output) {
        forwarded.insert(forwarded.end(), {"--output", *output});
    }
    runBackupExportCommand(forwarded);
}

void runCollectionImportCommand(Args args) {
    std::optional<std::string_view> db_path;
    std::optional<std::string_view> bundle_path;
    readOptions(args, {Option::text("--db", &db_path), Option::text("--bundle", &bundle_path)});
    // A collection import never runs dry, overwrites or reindexes.
    const std::vector<std::string_view> forwarded{"--db", requiredOption(db_path, "--db"),
                                                  "--bundle",
                                                  requiredOption(bundle_path, "--bundle")};
    runBackupLoadCommand(forwarded);
}

void runBackupLoadCommand(Args args) {
    const LoadOptions options = readLoadOptions(args);
    std::string text = fd_io::readWholeFile(std::string(options.bundle_path), fd_io::kFileErrors,
                                            kMaxLoadedBundleBytes);
    if (options.dry_run) {
        runDryRun(options, text);
        return;
    }
    runLoad(options, std::move(text));
}

} // namespace tool
