// The ontology commands: register an ontology row by hand, attach an ontology to a collection,
// import an N-Triples file into an ontology, and export an ontology as N-Triples (or its
// workspace's taxonomies as a bundle).
//
// Each opens the database, installs the schema, does its one library call and prints one result.
#include "base/errors.hpp"
#include "base/fd_io.hpp"
#include "base/json_writer.hpp"
#include "bundles/collections_io.hpp"
#include "ontology/owl2_import.hpp"
#include "store/collections_sqlite.hpp"
#include "tool/tool.hpp"
#include "tool/tool_output.hpp"

namespace tool {
namespace {

using facet_sqlite::Database;

// Builds the whole object in memory and sends it with one write, so standard output never receives
// half a summary because a later field failed. The writer works on out by reference, so out may be
// read only after endObject has closed the JSON. Each key call must be followed by exactly one
// value.
void writeSummary(const owl2_import::ImportSummary& summary) {
    std::string out;
    json_writer::Writer writer(out);
    writer.beginObject();
    writer.key("ontology_id");
    writer.string(summary.ontology_id);
    writer.key("triples");
    writer.integer(summary.triples);
    writer.key("classes");
    writer.integer(summary.classes);
    writer.key("object_properties");
    writer.integer(summary.object_properties);
    writer.key("datatype_properties");
    writer.integer(summary.datatype_properties);
    writer.key("ontology_relations");
    writer.integer(summary.ontology_relations);
    writer.key("graph_relations");
    writer.integer(summary.graph_relations);
    writer.endObject();
    writeStdout(out);
}

} // namespace

// Checks all required options before opening the database, because openWithSchema may create the
// file: a forgotten --name therefore leaves nothing behind. The row is then written in one short
// transaction and confirmed in plain text.
void runOntologyRegisterCommand(Args args) {
    std::optional<std::string_view> db_path;
    std::optional<std::string_view> workspace;
    std::optional<std::string_view> ontology_id;
    std::optional<std::string_view> name;
    std::optional<std::string_view> version;
    std::optional<std::string_view> source_kind;
    readOptions(args, {
                          Option::text("--db", &db_path),
                          Option::text("--workspace-id", &workspace),
                          Option::text("--ontology-id", &ontology_id),
                          Option::text("--name", &name),
                          Option::text("--version", &version),
                          Option::text("--source-kind", &source_kind),
                      });
    // Kept optional at this point so that a missing workspace is reported by requiredOption below,
    // after the check for --db. With both missing, --db is the one named.
    const std::optional<std::string> workspace_id = canonicalWorkspaceIdIfGiven(workspace);
    const std::string_view path = requiredOption(db_path, "--db");
    const std::string& canonical = requiredOption(workspace_id, "--workspace-id");
    const std::string_view ontology = requiredOption(ontology_id, "--ontology-id");
    const std::string_view ontology_name = requiredOption(name, "--name");

    const Database db = openWithSchema(path);
    collections_sqlite::OntologySpec spec;
    spec.ontology_id = ontology;
    spec.workspace_id = canonical;
    spec.name = ontology_name;
    // value_or steps in only when the option is absent. Without --version the row gets "1.0.0",
    // and without --source-kind it gets "constructed"; a value that was given is stored as it
    // stands.
    spec.version = version.value_or("1.0.0");
    spec.source_kind = source_kind.value_or("constructed");
    spec.metadata_json = "{}";
    spec.frozen = false;
    {
        // The check and the upsert in one transaction, so nothing can slip in between them.
        facet_sqlite::Transaction tx(db);
        // Has to run before the upsert. A refusal leaves this block before tx.commit() is reached,
        // so the registration is not committed.
        collections_sqlite::refuseOntologyOfAnotherWorkspace(db, ontology, canonical);
        collections_sqlite::ensureOntology(db, spec);
        tx.commit();
    }
    // Printed only after the commit, so a failed registration is never reported as done. It shows
    // the canonical workspace id, which is the one stored, rather than the text typed by the user.
    // The views are turned into std::string because they cannot be joined with + directly.
    writeStdout("ontology " + std::string(ontology) + " registered for workspace " + canonical);
}

void runOntologyAttachCommand(Args args) {
    std::optional<std::string_view> db_path;
    std::optional<std::string_view> workspace;
    std::optional<std::string_view> collection_id;
    std::optional<std::string_view> ontology_id;
    std::optional<std::string_view> role_option;
    readOptions(args, {
                          Option::text("--db", &db_path),
                          Option::text("--workspace-id", &workspace),
                          Option::text("--collection-id", &collection_id),
                          Option::text("--ontology-id", &ontology_id),
                          Option::text("--role", &role_option),
                      });
    // An attachment made without --role is stored as "primary", and the confirmation names that
    // role too, so the user sees which default was applied.
    const std::string_view role = role_option.value_or("primary");
    // The workspace is required and made canonical in one step, before --db is looked at. With
    // both options missing, this command names --workspace-id first, unlike the register command.
    const std::string workspace_id =
        canonicalWorkspaceId(requiredOption(workspace, "--workspace-id"));
    const std::string_view path = requiredOption(db_path, "--db");
    const std::string_view collection = requiredOption(collection_id, "--collection-id");
    const std::string_view ontology = requiredOption(ontology_id, "--ontology-id");

    const Database db = openWithSchema(path);
    // Workspace, collection, ontology and role are all plain text, so the compiler would not
    // notice two of them swapped. Keep this order when changing the call.
    collections_sqlite::attachOntologyToCollection(db, workspace_id, collection, ontology, role);
    writeStdout("ontology " + std::string(ontology) + " attached to " + std::string(collection) +
                " (" + std::string(role) + ")");
}

// Feeds the input to the importer through a chain of descriptor, source and line reader instead of
// loading it into one string first, as the LinkML export does with its bundle file. The import's
// counts are printed at the end.
void runOntologyImportCommand(Args args) {
    std::optional<std::string_view> db_path;
    std::optional<std::string_view> workspace;
    std::optional<std::string_view> ontology_id;
    std::optional<std::string_view> input;
    // readOptions writes the switches and the name straight into this struct. An option that is
    // not given leaves the default of ImportOptions in place; "--merge --replace" ends with merge
    // false.
    owl2_import::ImportOptions options;
    // "--merge" and "--replace" set the same switch; the later one wins.
    readOptions(args, {
                          Option::flag("--merge", &options.merge, true),
                          Option::flag("--replace", &options.merge, false),
                          Option::flag("--materialize-graph", &options.materialize_graph),
                          Option::text("--db", &db_path),
                          Option::text("--workspace-id", &workspace),
                          Option::text("--ontology-id", &ontology_id),
                          Option::text("--input", &input),
                          Option::text("--name", &options.ontology_name),
                      });
    const std::optional<std::string> workspace_id = canonicalWorkspaceIdIfGiven(workspace);
    const std::string_view path = requiredOption(db_path, "--db");
    const std::string& canonical = requiredOption(workspace_id, "--workspace-id");
    const std::string_view ontology = requiredOption(ontology_id, "--ontology-id");
    const std::string_view input_path = requiredOption(input, "--input");

    const Database db = openWithSchema(path);
    const fd_io::OpenedFile file =
        fd_io::openForReading(std::string(input_path), fd_io::InputKind::any);
    // Refused from reads alone, before the import waits for the write lock: a lock another
    // process holds must not turn the refusal into "database is locked".
    owl2_import::refuseImportOfAnotherWorkspace(db, canonical, ontology);
    // The source only borrows the descriptor, which file still owns. Declaring file, source and
    // reader in this order destroys them in reverse, so the descriptor stays open as long as
    // something can read from it.
    owl2_import::FdSource source(file.fd.get());
    owl2_import::LineReader reader(source, owl2_import::kLineBufferSize);
    const owl2_import::ImportSummary summary =
        owl2_import::importNTriplesReader(db, canonical, ontology, reader, options);
    // Reached only when the import has returned normally, so a failed import prints no counts.
    writeSummary(summary);
}

// Takes one of three routes: a bundle through the document output, N-Triples collected for a file,
// or N-Triples streamed to standard output.
void runOntologyExportCommand(Args args) {
    std::optional<std::string_view> db_path;
    std::optional<std::string_view> workspace;
    std::optional<std::string_view> ontology_id;
    std::optional<std::string_view> format;
    std::optional<std::string_view> output;
    readOptions(args, {
                          Option::text("--db", &db_path),
                          Option::text("--ontology-id", &ontology_id),
                          Option::text("--format", &format),
                          Option::text("--workspace-id", &workspace),
                          Option::text("--output", &output),
                      });
    // Stays optional because only the bundle format needs a workspace; an N-Triples export runs
    // without one.
    const std::optional<std::string> workspace_id = canonicalWorkspaceIdIfGiven(workspace);
    const std::string_view path = requiredOption(db_path, "--db");
    const std::string_view ontology = requiredOption(ontology_id, "--ontology-id");

    // The match is exact, so "Bundle" is refused. This happens before the output or the database
    // is opened, so a mistyped format touches neither.
    const std::string_view chosen = format.value_or("ntriples");
    if (chosen != "ntriples" && chosen != "bundle") {
        raise(Error::InvalidArguments, "--format must be ntriples or bundle");
    }
    // Opened before the schema is installed, which may create or upgrade the database file.
    DocumentOutput document(output);
    const Database db = openWithSchema(path);
    if (chosen == "bundle") {
        // The workspace's taxonomy sections; the ontology id plays no part in this format.
        const std::string text = collections_io::exportToJsonWithOptions(
            db, collections_io::TaxonomiesScope{requiredOption(workspace_id, "--workspace-id")},
            {.include_vectors = true});
        document.write(text, StdoutEnding::as_is);
        // Without this return the bundle would be followed by the ontology's N-Triples.
        return;
    }
    if (output) {
        // The whole text first, so that a failed export never replaces an existing file.
        std::string text;
        // The sink fills text by reference, so text is complete only once the export returns. The
        // price is holding the whole document in memory.
        owl2_import::StringSink sink(text);
        owl2_import::exportNTriplesWriter(db, ontology, sink);
        document.write(text, StdoutEnding::as_is);
        return;
    }
    // Descriptor 1 is standard output. There is no old file to protect here, so the triples go out
    // through a buffer without being collected first; if the export fails midway, what was already
    // sent cannot be taken back.
    owl2_import::BufferedFdSink sink(1, owl2_import::kLineBufferSize);
    owl2_import::exportNTriplesWriter(db, ontology, sink);
    // The end of the export may still sit in the buffer. Flushing explicitly sends it while the
    // command can still fail on a write error.
    sink.flush();
}

} // namespace tool
