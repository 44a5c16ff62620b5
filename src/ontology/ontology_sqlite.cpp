#include "ontology/ontology_sqlite.hpp"

#include "base/errors.hpp"

namespace ontology_sqlite {
namespace {

constexpr std::string_view kWorkspaceByIdSql =
    "SELECT workspace_id FROM workspaces WHERE workspace_id = ?1 LIMIT 1";

// json_extract fails the whole statement ("malformed JSON") on the first row whose text is not
// JSON, and files written by older versions hold profile words such as "generic" in
// domain_profile_json. The CASE keeps json_extract away from those rows.
constexpr std::string_view kWorkspaceByDomainSql = R"sql(
SELECT workspace_id FROM workspaces
WHERE CASE WHEN json_valid(domain_profile_json)
           THEN json_extract(domain_profile_json, '$.domain') END = ?1
   OR domain_profile = ?1
ORDER BY workspace_id ASC LIMIT 1
)sql";

std::optional<std::string> firstWorkspaceId(const facet_sqlite::Database& db, std::string_view sql,
                                            std::string_view value) {
    facet_sqlite::Statement stmt(db, sql);
    stmt.bindText(1, value);
    if (!stmt.step()) {
        return std::nullopt;
    }
    if (stmt.columnIsNull(0)) {
        raise(Error::MissingRow, "workspace row without workspace_id");
    }
    return stmt.columnText(0);
}

} // namespace

std::optional<std::string> resolveWorkspace(const facet_sqlite::Database& db,
                                            std::string_view value) {
    if (value.empty()) {
        return std::nullopt;
    }
    if (auto id = firstWorkspaceId(db, kWorkspaceByIdSql, value)) {
        return id;
    }
    return firstWorkspaceId(db, kWorkspaceByDomainSql, value);
}

} // namespace ontology_sqlite
