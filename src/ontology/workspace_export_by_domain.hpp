// The workspace export looked up by a domain name instead of a workspace id. It lives with the
// ontology store rather than beside the export itself because resolving a domain is the ontology
// store's lookup, and the store layer below must not depend on it.
#pragma once

#include "store/facet_sqlite.hpp"
#include "store/workspace_sqlite.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace workspace_sqlite {

// The model of the workspace that `domain_or_workspace` resolves to (an exact workspace id, else
// the first workspace by id whose domain matches); absent when nothing resolves. Adds the
// errors of ontology_sqlite::resolveWorkspace.
std::optional<WorkspaceExport> exportWorkspaceModelByDomain(const facet_sqlite::Database& db,
                                                            std::string_view domain_or_workspace);

// The same for the workspace that `domain_or_workspace` resolves to. When nothing resolves there
// is no document and this raises NotFound; the tool turns that into InvalidArguments, the backend
// answers NotFound. Callers that want the absence as a value use exportWorkspaceModelByDomain.
std::string exportWorkspaceModelToonByDomain(const facet_sqlite::Database& db,
                                             std::string_view domain_or_workspace);

} // namespace workspace_sqlite
