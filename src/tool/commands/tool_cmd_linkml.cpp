// The LinkML commands: compile a schema into a bundle and N-Triples (and load it into a database
// when one is named), and export a stored or bundled ontology as LinkML YAML.
//
// Option errors are found before any file is read or written, and the compile and the check of
// the target ontology's owner run before any output is written; the output files are renamed into
// place only once the load has succeeded, so a schema that fails to compile, or a load that is
// refused or fails, leaves no output behind.
#include "base/errors.hpp"
#include "base/fd_io.hpp"
#include "base/json_writer.hpp"
#include "bundles/collections_io.hpp"
#include "ontology/linkml_interchange.hpp"
#include "store/collections_sqlite.hpp"
#include "tool/tool.hpp"
#include "tool/tool_output.hpp"

namespace tool {
namespace {

using facet_sqlite::Database;

// A bundle file this large or larger is refused before it is parsed.
constexpr std::size_t kMaxBundleFileBytes = 64 * 1024 * 1024;

// The compiled bundle is loaded through the one bundle importer, never with overwrite: the
// compile flow ensured the workspace itself beforehand.
const linkml_interchange::BundleImporter& bundleImporter() {
    static const linkml_interchange::BundleImporter importer = [](const Database& db,
                                                                  std::string_view bundle_json) {
        collections_io::importBundleJsonWithOptions(db, bundle_json,
                                                    {.join_open_transaction = true});
    };
    return importer;
}

// A bundle file for export goes into a private copy read only for its ontology: indexing its
// facts for search would be work thrown away, and its warnings would speak of a file the user
// never named.
const linkml_interchange::BundleImporter& exportBundleImporter() {
    static const linkml_interchange::BundleImporter importer = [](const Database& db,
                                                                  std::string_view bundle_json) {
        collections_io::importBundleJsonWithOptions(db, bundle_json, {.index_facts = false});
    };
    return importer;
}

void writeCompileSummary(std::string_view ontology_id,
                         const linkml_interchange::CompileResult& result, bool imported) {
    std::string out;
    json_writer::Writer writer(out);
    writer.beginObject();
    writer.key("ontology_id");
    writer.string(ontology_id);
    writer.key("entity_types");
    writer.integer(result.entity_type_count);
    writer.key("edge_types");
    writer.integer(result.edge_type_count);
    writer.key("enum_values");
    writer.integer(result.enum_value_count);
    writer.key("triples");
    writer.integer(result.triple_count);
    writer.key("imported");
    writer.boolean(imported);
    writer.endObject();
    writeStdout(out);
}

} // namespace

void runOntologyCompileLinkmlCommand(Args args) {
    std::optional<std::string_view> workspace;
    std::optional<std::string_view> ontology;
    std::optional<std::string_view> input;
    std::optional<std::string_view> name;
    std::optional<std::string_view> output;
    std::optional<std::string_view> ntriples;
    std::optional<std::string_view> db_path;
    std::optional<std::string_view> profile;
    readOptions(args, {
                          Option::text("--workspace-id", &workspace),
                          Option::text("--ontology-id", &ontology),
                          Option::text("--input", &input),
                          Option::text("--name", &name),
                          Option::text("--output", &output),
                          Option::text("--ntriples", &ntriples),
                          Option::text("--db", &db_path),
                          Option::text("--profile", &profile),
                      });
    const std::string workspace_id =
        canonicalWorkspaceId(requiredOption(workspace, "--workspace-id"));
    const std::string_view ontology_id = requiredOption(ontology, "--ontology-id");
    const std::string_view input_path = requiredOption(input, "--input");
    if (profile && *profile != "syndic") {
        raise(Error::InvalidArguments, "the only profile is syndic");
    }

    const linkml_interchange::CompileResult result =
        linkml_interchange::compileLinkmlToBundle({.input_path = input_path,
                                                   .workspace_id = workspace_id,
                                                   .ontology_id = ontology_id,
                                                   .ontology_name = name});

    // Opened before the database, which the schema install may create: an output that cannot be
    // written fails the command before anything is changed.
    DocumentOutput document(output);
    std::optional<fd_io::AtomicFileWriter> triples;
    if (ntriples) {
        triples.emplace(std::string(*ntriples));
    }
    std::optional<Database> db;
    bool shared = false;
    if (db_path) {
        db.emplace(openWithSchema(*db_path));
        // Both the bundle's ontology row and the seeding upsert by ontology id and keep the
        // stored workspace: another workspace's ontology would be renamed (and unfrozen). A
        // shared one stays shared, as the backend's compile keeps it.
        shared =
            collections_sqlite::refuseOntologyOfAnotherWorkspace(*db, ontology_id, workspace_id);
        // The workspace's default ontology is bootstrapped below; refused here, before any
        // output is written, when another workspace holds its id.
        collections_sqlite::refuseDefaultOntologyOfAnotherWorkspace(*db, workspace_id);
    }

    // Both files are written out before the load and renamed into place only after it: a load
    // that fails leaves the old files as they were, and a file that cannot take its bytes fails
    // the command before the load. The bundle for standard output waits for the end as well.
    document.prepare(result.bundle_json, StdoutEnding::line_feed);
    if (triples) {
        triples->write(result.ntriples);
        triples->finishWriting();
    }

    if (db) {
        linkml_interchange::storeCompiledOntology(*db, result,
                                                  {.workspace_id = workspace_id,
                                                   .ontology_id = ontology_id,
                                                   .shared = shared,
                                                   .seed_syndic = profile.has_value()},
                                                  bundleImporter());
    }

    document.commit();
    if (triples) {
        triples->commit();
    }
    if (output) {
        writeCompileSummary(ontology_id, result, db.has_value());
    }
}

void runOntologyExportLinkmlCommand(Args args) {
    std::optional<std::string_view> ontology;
    std::optional<std::string_view> db_path;
    std::optional<std::string_view> bundle_path;
    std::optional<std::string_view> output;
    readOptions(args, {
                          Option::text("--ontology-id", &ontology),
                          Option::text("--db", &db_path),
                          Option::text("--input-bundle", &bundle_path),
                          Option::text("--output", &output),
                      });
    const std::string_view ontology_id = requiredOption(ontology, "--ontology-id");
    if (db_path.has_value() == bundle_path.has_value()) {
        raise(Error::InvalidArguments, "give exactly one of --db and --input-bundle");
    }

    // Opened before the schema is installed, which may create or upgrade the database file.
    DocumentOutput document(output);
    std::string yaml;
    if (db_path) {
        const Database db = openWithSchema(*db_path);
        yaml = linkml_interchange::exportLinkmlFromDb(db, ontology_id);
    } else {
        const std::string bundle = fd_io::readWholeFile(
            std::string(*bundle_path), fd_io::kFileErrors, kMaxBundleFileBytes - 1);
        yaml = linkml_interchange::exportLinkmlFromBundleJson(bundle, ontology_id,
                                                              exportBundleImporter());
    }

    document.write(yaml, StdoutEnding::as_is);
}

} // namespace tool
