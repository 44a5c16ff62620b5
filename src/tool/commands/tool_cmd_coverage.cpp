// The coverage commands: the ontology coverage report of one workspace, named by its id
// ("coverage") or by a workspace id or domain resolved against the stored workspaces
// ("coverage-by-domain"), printed as a TOON document.
#include "base/errors.hpp"
#include "ontology/coverage_toon.hpp"
#include "ontology/ontology_sqlite.hpp"
#include "tool/tool.hpp"
#include "tool/tool_output.hpp"

namespace tool {

void runCoverageCommand(Args args, bool by_domain) {
    const std::string_view id_option = by_domain ? "--domain-or-workspace" : "--workspace-id";
    std::optional<std::string_view> db_path;
    std::optional<std::string_view> id_value;
    std::vector<std::string> entity_types;
    readOptions(args, {
                          Option::text("--db", &db_path),
                          Option::text(id_option, &id_value),
                          Option::repeated("--entity-type", &entity_types),
                      });
    const std::string_view id = requiredOption(id_value, id_option);
    std::string workspace_id;
    if (!by_domain) {
        // Before anything is opened: a bad id must not depend on the file.
        workspace_id = canonicalWorkspaceId(id);
    }
    const std::string_view path = requiredOption(db_path, "--db");

    // The report only reads, so the file is opened read-only: a mistyped path fails instead of
    // leaving an empty database behind.
    const facet_sqlite::Database db = facet_sqlite::Database::openReadOnly(path);
    // One state of the file for the whole report, as for the backend's coverage routes.
    const facet_sqlite::ReadSnapshot snapshot(db);
    if (by_domain) {
        std::optional<std::string> resolved = ontology_sqlite::resolveWorkspace(db, id);
        if (!resolved) {
            raise(Error::InvalidArguments, "no workspace for " + std::string(id));
        }
        workspace_id = std::move(*resolved);
    }
    const ontology_sqlite::CoverageReport report =
        ontology_sqlite::coverageReport(db, workspace_id, entity_types);
    writeStdout(toon_exports::encodeCoverageReportAlloc(report));
}

void runCoverageByWorkspaceCommand(Args args) {
    runCoverageCommand(args, false);
}

void runCoverageByDomainCommand(Args args) {
    runCoverageCommand(args, true);
}

} // namespace tool
