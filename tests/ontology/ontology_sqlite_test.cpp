/*
 * Checks how a word is resolved to a workspace id: first as an id, then as a domain taken from the
 * profile word or from the JSON profile. Most tests fill a fresh in-memory database through the
 * collections store and then compare the answers of resolveWorkspace. The last one uses a file,
 * because it needs a second connection that holds a lock. Expected answers depend on which
 * workspaces exist together, so adding one to a test can change the result of another lookup.
 */
#include "base/errors.hpp"
#include "ontology/ontology_sqlite.hpp"
#include "store/collections_sqlite.hpp"
#include "store/facet_sqlite.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <string>

namespace ontology_sqlite_test {
namespace cs = collections_sqlite;
using facet_sqlite::Database;
using ontology_sqlite::resolveWorkspace;

namespace {

using test_support::errorOf;

// Counts the statements that start while fn runs. The trace callback is a plain C function
// pointer, so the lambda captures nothing and reaches the counter through the context pointer.
int countStatements(const Database& db, const std::function<void()>& fn) {
    int count = 0;
    auto trace = [](unsigned, void* ctx, void*, void*) -> int {
        ++*static_cast<int*>(ctx);
        return 0;
    };
    sqlite3_trace_v2(db.handle(), SQLITE_TRACE_STMT, trace, &count);
    fn();
    // SQLite still holds the address of the local counter, so the trace is switched off before the
    // function returns.
    sqlite3_trace_v2(db.handle(), 0, nullptr, nullptr);
    return count;
}

} // namespace

TEST(OntologySqliteResolveWorkspace, ByIdThenByDomain) {
    Database db = Database::openInMemory();
    db.applyStandaloneSchema();
    cs::ensureWorkspace(db, {.workspace_id = "zeta"});  // generic
    cs::ensureWorkspace(db, {.workspace_id = "alpha"}); // generic
    // Its domain "navy" equals the id of a workspace added below, which sets up the contest
    // between id and domain.
    cs::upsertWorkspace(db, "fleet", R"({"domain":"navy"})");
    cs::ensureWorkspace(db, {.workspace_id = "shop", .domain_profile = "retail"});
    cs::ensureWorkspace(db, {.workspace_id = "navy", .domain_profile = "defence"});

    struct Case {
        const char* value;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"zeta", "zeta"},
        {"navy", "navy"}, // an id wins over a domain
        {"defence", "navy"},
        {"retail", "shop"},     // the profile word, and the JSON column built from it
        {"generic", "alpha"},   // several match: the smallest id
        {"Zeta", std::nullopt}, // byte-exact
        {"unknown", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolveWorkspace(db, c.value), c.expected) << c.value;
    }
    // "fleet" is found through '$.domain' of its JSON profile, even though "navy" is also an id.
    db.exec("DELETE FROM workspace_settings WHERE workspace_id = 'navy';"
            "DELETE FROM workspaces WHERE id = 'navy'");
    EXPECT_EQ(resolveWorkspace(db, "navy"), "fleet");
}

TEST(OntologySqliteResolveWorkspace, EmptyValueRunsNoQuery) {
    Database db = Database::openInMemory();
    db.applyStandaloneSchema();
    cs::ensureWorkspace(db, {.workspace_id = "w"});
    // Starts with a value, so the nullopt seen afterwards must come from the call.
    std::optional<std::string> got = "unset";
    EXPECT_EQ(countStatements(db, [&] { got = resolveWorkspace(db, ""); }), 0);
    EXPECT_EQ(got, std::nullopt);
}

// A row whose JSON column holds a bare word (as older versions wrote) must neither break the
// lookup of other rows nor hide itself from a lookup by its profile word.
TEST(OntologySqliteResolveWorkspace, RowsWithMalformedProfileJsonAreSkipped) {
    Database db = Database::openInMemory();
    db.applyStandaloneSchema();
    // Written with plain SQL to get a profile that is not JSON into the table. The id sorts before
    // "mmm" and "zzz", so a scan in id order meets this row first.
    db.exec("INSERT INTO workspaces(id, domain_profile, domain_profile_json) "
            "VALUES('aaa-legacy', 'generic', 'generic')");
    cs::upsertWorkspace(db, "zzz", R"({"domain":"navy"})");
    cs::ensureWorkspace(db, {.workspace_id = "mmm", .domain_profile = "retail"});

    EXPECT_EQ(resolveWorkspace(db, "navy"), "zzz");
    EXPECT_EQ(resolveWorkspace(db, "retail"), "mmm");
    EXPECT_EQ(resolveWorkspace(db, "generic"), "aaa-legacy");
    EXPECT_EQ(resolveWorkspace(db, "other"), std::nullopt);
}

// Profile words that could spoil the JSON column: one with quotes, one that is itself a JSON
// number and one that looks like a JSON object. Each must end up inside an object.
TEST(OntologySqliteResolveWorkspace, EnsuredWorkspacesKeepValidProfileJson) {
    Database db = Database::openInMemory();
    db.applyStandaloneSchema();
    cs::ensureWorkspace(db, {.workspace_id = "a"});
    cs::ensureWorkspace(db, {.workspace_id = "b", .domain_profile = "x y \"quoted\""});
    cs::ensureWorkspace(db, {.workspace_id = "c", .domain_profile = "42"});
    cs::ensureWorkspace(db, {.workspace_id = "d", .domain_profile = R"({"domain":"d"})"});
    // Ensures "a" a second time, so the update path is covered by the count below as well.
    cs::ensureWorkspace(db, {.workspace_id = "a", .label = "again"});
    facet_sqlite::Statement stmt(db, "SELECT COUNT(*) FROM workspaces "
                                     "WHERE NOT json_valid(domain_profile_json) "
                                     "OR json_type(domain_profile_json) <> 'object'");
    ASSERT_TRUE(stmt.step());
    EXPECT_EQ(stmt.columnInt64(0), 0);
    EXPECT_EQ(resolveWorkspace(db, "x y \"quoted\""), "b");
    EXPECT_EQ(resolveWorkspace(db, "42"), "c");
}

TEST(OntologySqliteResolveWorkspace, FailedStepIsAnError) {
    test_support::TempDir dir;
    const std::string path = dir.file("store.sqlite");
    // An in-memory database is private to its connection; a file lets the second connection lock
    // out the first.
    Database db = Database::open(path);
    db.exec("PRAGMA synchronous = OFF");
    db.applyStandaloneSchema();
    cs::ensureWorkspace(db, {.workspace_id = "w"});
    Database locker = Database::open(path);
    locker.exec("BEGIN EXCLUSIVE");
    // A locked database must not look like an unknown workspace, which would be nullopt.
    EXPECT_EQ(errorOf([&] { resolveWorkspace(db, "w"); }), Error::StepFailed);
    locker.exec("ROLLBACK");
    // The same connection works again once the lock is gone.
    EXPECT_EQ(resolveWorkspace(db, "w"), "w");
}
} // namespace ontology_sqlite_test
