// The workspace commands: create a workspace or a collection in it, and export a workspace's model
// as TOON, named by its id ("workspace-export") or by a workspace id or domain resolved against
// the stored workspaces ("workspace-export-by-domain").
//
// The creating commands install the schema; the exports open the database read-only.
#include "base/errors.hpp"
#include "ontology/workspace_export_by_domain.hpp"
#include "store/collections_sqlite.hpp"
#include "store/workspace_sqlite.hpp"
#include "tool/tool.hpp"
#include "tool/tool_output.hpp"

#include <string>

namespace tool {
namespace {

using facet_sqlite::Database;

} // namespace

// Options are read and checked before the database is opened, so a missing option or a refused
// workspace id does not leave a new file behind.
void runWorkspaceCreateCommand(Args args) {
    std::optional<std::string_view> db_path;
    std::optional<std::string_view> workspace;
    std::optional<std::string_view> label;
    std::optional<std::string_view> description;
    std::optional<std::string_view> profile;
    readOptions(args, {
                          Option::text("--db", &db_path),
                          Option::text("--workspace-id", &workspace),
                          Option::text("--label", &label),
                          Option::text("--description", &description),
                          Option::text("--profile", &profile),
                      });
    // The canonical form is what gets stored and also what the closing message prints, so the user
    // sees the id that later commands must match.
    const std::string workspace_id =
        canonicalWorkspaceId(requiredOption(workspace, "--workspace-id"));
    const std::string_view path = requiredOption(db_path, "--db");

    const Database db = openWithSchema(path);
    collections_sqlite::WorkspaceSpec spec;
    spec.workspace_id = workspace_id;
    // These three remain optionals: an option left out arrives as absent, which ensureWorkspace
    // can tell from an empty text.
    spec.label = label;
    spec.description = description;
    spec.domain_profile = profile;
    // Set for each workspace made by this command; there is no option to turn it off.
    spec.bootstrap_default_ontology = true;
    collections_sqlite::ensureWorkspace(db, spec);
    writeStdout("workspace " + workspace_id + " ready");
}

// Creates a collection from four required options and two with defaults. As in the workspace
// command, the checks come before the open.
void runCollectionCreateCommand(Args args) {
    std::optional<std::string_view> db_path;
    std::optional<std::string_view> workspace;
    std::optional<std::string_view> collection_id;
    std::optional<std::string_view> collection_name;
    // The defaults are put in place before readOptions, which writes to a target when its option
    // is present, so leaving out --language and --chunk-bits gives "english" and 8.
    std::string_view language = "english";
    std::uint8_t chunk_bits = 8;
    readOptions(args, {
                          Option::text("--db", &db_path),
                          Option::text("--workspace-id", &workspace),
                          Option::text("--collection-id", &collection_id),
                          Option::text("--name", &collection_name),
                          Option::number("--chunk-bits", &chunk_bits, NumberRule::usage_errors),
                          Option::text("--language", &language),
                      });
    // Kept in a named local because canonical below is a reference to what requiredOption returns
    // from it; a temporary passed directly could leave that reference dangling.
    const std::optional<std::string> workspace_id = canonicalWorkspaceIdIfGiven(workspace);
    const std::string_view path = requiredOption(db_path, "--db");
    const std::string& canonical = requiredOption(workspace_id, "--workspace-id");
    const std::string_view id = requiredOption(collection_id, "--collection-id");
    const std::string_view collection = requiredOption(collection_name, "--name");

    const Database db = openWithSchema(path);
    collections_sqlite::CollectionSpec spec;
    spec.workspace_id = canonical;
    spec.collection_id = id;
    spec.name = collection;
    // The key kind and the metadata are fixed here and cannot be set from the command line.
    spec.key_kind = "integer";
    spec.default_language = language;
    spec.metadata_json = "{}";
    spec.chunk_bits = chunk_bits;
    collections_sqlite::ensureCollection(db, spec);
    writeStdout("collection " + std::string(id) + " ready in workspace " + canonical);
}

// Exports by exact id, so the id is made canonical first, the same treatment
// runWorkspaceCreateCommand gives it before storing.
void runWorkspaceExportCommand(Args args) {
    std::optional<std::string_view> db_path;
    std::optional<std::string_view> workspace;
    readOptions(args, {Option::text("--db", &db_path), Option::text("--workspace-id", &workspace)});
    const std::string workspace_id =
        canonicalWorkspaceId(requiredOption(workspace, "--workspace-id"));
    const std::string_view path = requiredOption(db_path, "--db");

    // No schema is installed on this path: the export has to work with the tables as the file
    // holds them.
    const Database db = Database::openReadOnly(path);
    writeStdout(workspace_sqlite::exportWorkspaceModelToon(db, workspace_id));
}

// Passes the key on as typed. It may be a domain instead of a workspace id, so it is not made
// canonical here; resolving it is left to the exporter.
void runWorkspaceExportByDomainCommand(Args args) {
    std::optional<std::string_view> db_path;
    std::optional<std::string_view> domain_or_workspace;
    readOptions(args, {Option::text("--db", &db_path),
                       Option::text("--domain-or-workspace", &domain_or_workspace)});
    const std::string_view path = requiredOption(db_path, "--db");
    const std::string_view key = requiredOption(domain_or_workspace, "--domain-or-workspace");

    const Database db = Database::openReadOnly(path);
    // Declared outside the try so that writeStdout can stay outside too; an output failure is then
    // not handled by the catch block meant for the lookup.
    std::string text;
    try {
        text = workspace_sqlite::exportWorkspaceModelToonByDomain(db, key);
    } catch (const Failure& failure) {
        // Nothing resolving is the user's value at fault, not a missing record of the store.
        if (failure.code() == Error::NotFound) {
            // With the key "sales" the message reads "no workspace for sales".
            raise(Error::InvalidArguments, "no workspace for " + std::string(key));
        }
        // A bare throw passes on the same Failure, so other errors keep their own code and text.
        throw;
    }
    writeStdout(text);
}

} // namespace tool
