// The ontology store's view of workspaces. For now it holds the lookup that turns a value typed
// by a user (a workspace id or a domain name) into a stored workspace id.
//
// Single thread per connection; nothing is kept between calls.
#pragma once

#include "store/facet_sqlite.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace ontology_sqlite {

// The workspace whose id is `value`, else the first workspace (by id) whose domain profile names
// `value`: the '$.domain' member of `domain_profile_json` or the `domain_profile` text. Rows whose
// `domain_profile_json` is not valid JSON are matched by `domain_profile` only, so one malformed
// row never breaks the lookup. An empty value gives absent without a query. Raises MissingRow for
// a NULL workspace id, StepFailed when a step fails.
std::optional<std::string> resolveWorkspace(const facet_sqlite::Database& db,
                                            std::string_view value);

} // namespace ontology_sqlite
