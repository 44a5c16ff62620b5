/*
 * Exports a workspace found by domain name or by id, as a model or as encoded text. The text form
 * builds on the model form and differs in how it reports a name that resolves to nothing: an
 * exception instead of an empty optional.
 */
#include "ontology/workspace_export_by_domain.hpp"

#include "base/errors.hpp"
#include "ontology/ontology_sqlite.hpp"
#include "toon/toon_exports.hpp"

namespace workspace_sqlite {

std::optional<WorkspaceExport> exportWorkspaceModelByDomain(const facet_sqlite::Database& db,
                                                            std::string_view domain_or_workspace) {
    // The workspace is exported as it was when it was found.
    const facet_sqlite::ReadSnapshot snapshot(db);
    const std::optional<std::string> resolved =
        ontology_sqlite::resolveWorkspace(db, domain_or_workspace);
    if (!resolved) {
        return std::nullopt;
    }
    // The snapshot opened above is still held here, so the lookup and the export read the same
    // state of the database.
    return exportWorkspaceModel(db, *resolved);
}

std::string exportWorkspaceModelToonByDomain(const facet_sqlite::Database& db,
                                             std::string_view domain_or_workspace) {
    const std::optional<WorkspaceExport> model =
        exportWorkspaceModelByDomain(db, domain_or_workspace);
    if (!model) {
        raise(Error::NotFound, "no workspace matches \"" + std::string(domain_or_workspace) + "\"");
    }
    return toon_exports::encodeValueAlloc(buildWorkspaceExportValue(*model));
}

} // namespace workspace_sqlite
