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
    if (args.empty()) {
        raise(Error::InvalidArguments);
    }
    const std::string_view id_option = by_domain ? "--domain-or-workspace" : "--workspace-id";
    std::optional<std::string_view> db_path;
    std::optional<std::string_view> id_value;
    std::vector<std::string> entity_types;
    readOptionPairs(args, [&](std::string_view name, auto value) {
        if (name == "--db") {
            db_path = value();
        } else if (name == id_option) {
            id_value = value();
        } else if (name == "--entity-type") {
            entity_types.emplace_back(value());
        } else {
            return false;
        }
        return true;
    });
    if (!id_value) {
        raise(Error::InvalidArguments, "missing option " + std::string(id_option));
    }
    std::string workspace_id;
    if (!by_domain) {
        // Before anything is opened: a bad id must not depend on the file.
        workspace_id = canonicalWorkspaceId(*id_value);
    }
    if (!db_path) {
        raise(Error::InvalidArguments, "missing option --db");
    }

    // The report only reads, so the file is opened read-only: a mistyped path fails instead of
    // leaving an empty database behind.
    const facet_sqlite::Database db = facet_sqlite::Database::openReadOnly(*db_path);
    if (by_domain) {
        std::optional<std::string> resolved = ontology_sqlite::resolveWorkspace(db, *id_value);
        if (!resolved) {
            raise(Error::InvalidArguments, "no workspace for " + std::string(*id_value));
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
