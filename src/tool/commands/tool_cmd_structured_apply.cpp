// The structured-import commands that write or rebuild: apply, project (validate a bundle, then
// apply it), reindex, and the orphan audit that measures what an apply left behind. Every option
// is checked before the database is opened, so a mistyped command leaves no file.
#include "base/errors.hpp"
#include "base/fd_io.hpp"
#include "base/json_writer.hpp"
#include "structured_import/structured_import.hpp"
#include "structured_import/structured_import_apply.hpp"
#include "tool/tool.hpp"
#include "tool/tool_output.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace tool {
namespace {

namespace si = structured_import;

// A missing "--mode" means append. A given but unknown mode is refused and does not fall back to
// append, so a typing error cannot choose how data is written.
si::ImportMode::Value parseMode(const std::optional<std::string_view>& text) {
    if (!text) {
        return si::ImportMode::append;
    }
    const std::optional<si::ImportMode::Value> mode = si::ImportMode::parse(*text);
    if (!mode) {
        raise(Error::InvalidArguments, "unknown --mode " + std::string(*text));
    }
    return *mode;
}

// Shared by apply and project so that both print the same counters under the same keys. It writes
// members only: the caller must have begun the object and must end it.
void writeCounters(json_writer::Writer& writer, const si::ApplyReport& report) {
    writer.key("facets_inserted");
    writer.integer(report.facets_inserted);
    writer.key("facets_updated");
    writer.integer(report.facets_updated);
    writer.key("facets_skipped");
    writer.integer(report.facets_skipped);
    writer.key("entities_upserted");
    writer.integer(report.entities_upserted);
    writer.key("edges_inserted");
    writer.integer(report.edges_inserted);
    writer.key("edges_skipped");
    writer.integer(report.edges_skipped);
}

// A table file the apply will read that is not there (or is a folder) is refused before the
// open, which would create a missing database file. Only looked at, not opened: a FIFO is still
// read once, by the apply, and every other failure stays the apply's to report.
void refuseAbsentTableFile(const std::string& path) {
    struct stat info {};
    // errno is read at once, before another call can overwrite it. The error carries the path, so
    // the user sees which table file was meant.
    if (::stat(path.c_str(), &info) != 0) {
        raise(fd_io::fileError(errno, fd_io::kFileErrors), path);
    }
    // stat succeeds on a folder as well, hence a check of its own.
    if (S_ISDIR(info.st_mode)) {
        raise(fd_io::kFileErrors.is_dir, path);
    }
}

// Looks up a text member of the mapping's JSON. The result points into the given object and is
// valid only as long as that object lives. Null comes back in one case only: the member is absent
// and not required.
const json_reader::Value* stringMemberOrRefuse(const json_reader::Value& object,
                                               std::string_view name, bool required) {
    const json_reader::Value* member = object.find(name);
    if (member == nullptr && !required) {
        return nullptr;
    }
    // A member that is present with another kind is refused even when it is optional, so a number
    // given for "edges_csv" is an error and not the same as leaving it out.
    if (member == nullptr || member->kind != json_reader::Kind::string) {
        raise(Error::InvalidArguments, "import_ready." + std::string(name) + " must be a string");
    }
    return member;
}

} // namespace

// Takes its input either from "--mapping" or from the table options alone. The mapping names the
// data plane, and on the "ws" plane no table files are needed; otherwise "--facets" is required.
// The table paths are checked before the database is opened, then a single applyImportReady call
// does the work.
void runStructuredImportApplyCommand(Args args) {
    std::optional<std::string_view> db_path;
    std::optional<std::string_view> workspace;
    std::optional<std::string_view> ontology;
    std::optional<std::string_view> mode;
    std::optional<std::string_view> facets;
    std::optional<std::string_view> edges;
    std::optional<std::string_view> mapping;
    bool require_semantics = false;
    readOptions(args, {
                          Option::text("--db", &db_path),
                          Option::text("--workspace-id", &workspace),
                          Option::text("--ontology-id", &ontology),
                          Option::text("--mode", &mode),
                          Option::text("--facets", &facets),
                          Option::text("--edges", &edges),
                          Option::text("--mapping", &mapping),
                          Option::flag("--require-semantics", &require_semantics),
                      });
    si::ApplyOptions options;
    options.mode = parseMode(mode);
    options.workspace_id = canonicalWorkspaceId(requiredOption(workspace, "--workspace-id"));
    const std::string_view path = requiredOption(db_path, "--db");
    if (mapping) {
        // The data plane is read ahead of the full contract because it decides whether "--facets"
        // may be missing. A mapping for "ws" passes without it; any other plane is refused here.
        options.data_plane = si::readDataPlane(std::string(*mapping));
        if (options.data_plane != "ws" && !facets) {
            raise(Error::InvalidArguments, "missing option --facets");
        }
        options.mapping = si::readMappingContract(std::string(*mapping));
        options.mapping_path = std::string(*mapping);
    } else if (!facets) {
        // Without a mapping nothing else could supply the facets, so the option is always required
        // on this path.
        raise(Error::InvalidArguments, "missing option --facets");
    }
    // The ontology defaults to the workspace id in its canonical form, not as typed, which is why
    // workspace_id has to be set first.
    options.ontology_id = ontology ? std::string(*ontology) : options.workspace_id;
    options.facets_path = owned(facets);
    options.edges_path = owned(edges);
    options.require_semantics = require_semantics;
    // The "ws" plane is left out because the table files are not its input; a path given there is
    // not looked at.
    if (options.data_plane != "ws") {
        if (options.facets_path) {
            refuseAbsentTableFile(*options.facets_path);
        }
        // The mapping's mode wins over the default in the options. When edges are derived, the
        // edges file is not checked, so a missing one does not stop the command.
        const si::EdgesMode::Value edges_mode =
            options.mapping ? options.mapping->edges_mode : options.edges_mode;
        if (options.edges_path && edges_mode != si::EdgesMode::derived) {
            refuseAbsentTableFile(*options.edges_path);
        }
    }

    const facet_sqlite::Database db = openWithSchema(path);
    const si::ApplyReport report = si::applyImportReady(db, options);
    std::string out;
    json_writer::Writer writer(out);
    writer.beginObject();
    writeCounters(writer, report);
    writer.endObject();
    writeStdout(out);
}

// Unlike apply, it takes neither table paths nor an ontology as options: the mapping names them.
// The order is fixed: read the data plane, validate the bundle, load the contract, work out the
// table paths, and only then open the database and apply.
void runStructuredImportProjectCommand(Args args) {
    std::optional<std::string_view> db_path;
    std::optional<std::string_view> workspace;
    std::optional<std::string_view> model;
    std::optional<std::string_view> mapping;
    std::optional<std::string_view> input;
    std::optional<std::string_view> mode;
    readOptions(args, {
                          Option::text("--db", &db_path),
                          Option::text("--workspace-id", &workspace),
                          Option::text("--model", &model),
                          Option::text("--mapping", &mapping),
                          Option::text("--input", &input),
                          Option::text("--mode", &mode),
                      });
    si::ApplyOptions options;
    options.mode = parseMode(mode);
    // Only a given id is canonicalised here. A missing one is left to requiredOption below, so
    // that a missing "--db" is reported first.
    if (workspace) {
        options.workspace_id = canonicalWorkspaceId(*workspace);
    }
    const std::string_view path = requiredOption(db_path, "--db");
    requiredOption(workspace, "--workspace-id");
    const std::string model_path(requiredOption(model, "--model"));
    const std::string mapping_path(requiredOption(mapping, "--mapping"));

    const std::string data_plane = si::readDataPlane(mapping_path);
    // Before the database is touched: a bundle that fails validation writes nothing.
    si::validateBundle(model_path, mapping_path, owned(input));
    options.mapping = si::readMappingContract(mapping_path);
    options.mapping_path = mapping_path;
    // Must follow the contract just loaded, as it is read from there.
    options.ontology_id = options.mapping->ontology_id;
    const bool ws_plane = data_plane == "ws";
    // Every plane other than "ws" is applied as "import_ready", whatever the mapping calls it.
    options.data_plane = ws_plane ? "ws" : "import_ready";

    // The table paths are taken from the mapping before the open, which would create a missing
    // database file for a mapping refused here.
    if (!ws_plane) {
        // The mapping is read once more as plain JSON to get at the file names in "import_ready".
        // The root must stay alive through this block, since import_ready and the members found in
        // it point into it.
        const json_reader::Value root = si::readJsonValue(mapping_path);
        const json_reader::Value* import_ready =
            root.kind == json_reader::Kind::object ? root.find("import_ready") : nullptr;
        // Covers three cases with one message: a root that is not an object, a missing
        // "import_ready", and one of another kind.
        if (import_ready == nullptr || import_ready->kind != json_reader::Kind::object) {
            raise(Error::InvalidArguments, "the mapping has no import_ready object");
        }
        // File names are taken relative to "--input", or to the current directory without it. With
        // "--input data" and "facets_csv" set to "facets.csv" the path becomes "data/facets.csv".
        const std::string dir(input.value_or("."));
        // Passing true means the call either returns a member or raises, so the pointer can be
        // used without a test.
        options.facets_path =
            dir + "/" + stringMemberOrRefuse(*import_ready, "facets_csv", true)->text;
        // Edges are optional: without "edges_csv" the path stays unset and the apply gets no edges
        // file.
        if (const json_reader::Value* edges_csv =
                stringMemberOrRefuse(*import_ready, "edges_csv", false)) {
            options.edges_path = dir + "/" + edges_csv->text;
        }
    }

    const facet_sqlite::Database db = openWithSchema(path);
    const si::ApplyReport report = si::applyImportReady(db, options);
    std::string out;
    json_writer::Writer writer(out);
    writer.beginObject();
    writer.key("projected");
    // A constant, because a failed validation or apply raises and never gets this far.
    writer.boolean(true);
    // The plane is named only for "ws"; output without this key comes from the "import_ready"
    // plane.
    if (ws_plane) {
        writer.key("data_plane");
        writer.string("ws");
    }
    writeCounters(writer, report);
    writer.endObject();
    writeStdout(out);
}

// Rebuilds from what the database already holds, so it takes no input files. The options narrow
// the work and are passed on as given; only the scope name is checked here.
void runStructuredImportReindexCommand(Args args) {
    std::optional<std::string_view> db_path;
    std::optional<std::string_view> workspace;
    std::optional<std::string_view> scope;
    std::optional<std::string_view> source_ref;
    std::optional<std::string_view> since_fingerprint;
    readOptions(args, {
                          Option::text("--db", &db_path),
                          Option::text("--workspace-id", &workspace),
                          Option::text("--scope", &scope),
                          Option::text("--source-ref", &source_ref),
                          Option::text("--since-fingerprint", &since_fingerprint),
                      });
    si::ReindexOptions options;
    // Without "--scope" the scope that ReindexOptions starts with is kept. An unknown name is
    // refused, so a typing error does not rebuild more or less than was asked for.
    if (scope) {
        const std::optional<si::ReindexScope::Value> parsed = si::ReindexScope::parse(*scope);
        if (!parsed) {
            raise(Error::InvalidArguments, "unknown --scope " + std::string(*scope));
        }
        options.scope = *parsed;
    }
    // Absent options stay empty optionals, which keeps "no filter given" distinct from an empty
    // text.
    options.source_ref = owned(source_ref);
    options.since_fingerprint = owned(since_fingerprint);
    const std::string workspace_id =
        canonicalWorkspaceId(requiredOption(workspace, "--workspace-id"));
    const std::string_view path = requiredOption(db_path, "--db");

    const facet_sqlite::Database db = openWithSchema(path);
    const si::ReindexReport report = si::reindexStructured(db, workspace_id, options);
    std::string out;
    json_writer::Writer writer(out);
    writer.beginObject();
    writer.key("graph_projected");
    writer.integer(report.graph_projected);
    writer.key("facet_assignments");
    writer.integer(report.facet_assignments);
    writer.endObject();
    writeStdout(out);
}

void runStructuredImportAuditOrphansCommand(Args args) {
    std::optional<std::string_view> db_path;
    std::optional<std::string_view> workspace;
    std::optional<std::string_view> source_tag;
    // An optional, so that a typed "--max-ratio 0" is kept as 0 and not mistaken for a missing
    // option.
    std::optional<double> max_ratio;
    readOptions(args, {
                          Option::text("--db", &db_path),
                          Option::text("--workspace-id", &workspace),
                          Option::text("--source-tag", &source_tag),
                          Option::real("--max-ratio", &max_ratio),
                      });
    const std::string workspace_id =
        canonicalWorkspaceId(requiredOption(workspace, "--workspace-id"));
    const std::string_view path = requiredOption(db_path, "--db");
    // The limit defaults to 0.15, that is 15 orphans per 100 when taken as a share.
    const double maximum = max_ratio.value_or(0.15);

    const facet_sqlite::Database db = openWithSchema(path);
    // The limit is not part of the audit call: it measures first, and the report is compared with
    // the limit only when printed.
    const si::OrphanAuditReport report =
        si::auditOrphans(db, workspace_id, source_tag.value_or(si::kDefaultSourceTag));
    std::string out;
    json_writer::Writer writer(out);
    writer.beginObject();
    writer.key("orphan_entities");
    writer.integer(report.orphan_entities);
    writer.key("tagged_entities");
    writer.integer(report.tagged_entities);
    writer.key("orphan_ratio");
    writer.floating(report.orphan_ratio);
    writer.key("within_threshold");
    // Going over the limit is reported, not raised. The command still completes normally, so a
    // script has to read this member to learn the verdict.
    writer.boolean(report.withinThreshold(maximum));
    writer.key("max_ratio");
    // Printed with the verdict so that the reader sees which limit was applied, also when it was
    // the default.
    writer.floating(maximum);
    writer.endObject();
    writeStdout(out);
}

} // namespace tool
