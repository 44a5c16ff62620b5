// The functions refused wherever they run.
#include "backend/writer/client_sql_policy.hpp"
#include "backend/writer/client_sql_refusals.hpp"
#include "base/errors.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

namespace client_sql_refusals_test {
namespace {

using facet_sqlite::Database;

// Every row of `sql` as test_support::lines renders it (a real as its bits), or the error.
std::vector<std::string> outcome(const Database& db, const std::string& sql) {
    try {
        return test_support::lines(db, sql);
    } catch (const Failure&) {
        return {"error " + std::to_string(sqlite3_extended_errcode(db.handle())) + " " +
                sqlite3_errmsg(db.handle())};
    }
}

// Each refused function fails when it runs, under any number of arguments, with the policy's
// words; the policy refuses each by name too. A schema that names them, planted while SQLite's
// own served, still loads: only what evaluates them fails.
TEST(ClientSqlRefusals, RefusedFunctionsFailWhereverTheyRun) {
    const test_support::TempDir dir;
    const std::string path = dir.file("planted.sqlite");
    {
        const Database planting = Database::open(path);
        planting.exec("CREATE TABLE t(a TEXT, g AS (json_patch('{}', a)), "
                      "c CHECK (json_patch('{}', '{}') <> ''))");
        planting.exec("CREATE INDEX t_g ON t(g)");
        planting.exec("CREATE VIRTUAL TABLE r USING rtree(id, x0, x1)");
        planting.exec("CREATE TABLE u(a, d DEFAULT (rtreecheck('r')))");
        planting.exec("CREATE TABLE clean(a)");
        planting.exec("INSERT INTO t(a) VALUES ('{}')");
    }
    const Database db = Database::open(path);
    http_app::installClientSqlRefusals(db);
    const auto refusal = [](std::string_view name) {
        return std::vector<std::string>{"error 23 not authorized to use function: " +
                                        std::string(name)};
    };
    for (const std::string_view name : http_app::functionsRefusedWhereverTheyRun()) {
        EXPECT_EQ(http_app::authorizeClientSqlAction(db.handle(), SQLITE_FUNCTION, nullptr,
                                                     std::string(name).c_str(), nullptr, nullptr),
                  SQLITE_DENY)
            << name;
        for (const char* args : {"", "'{}'", "'{}', '{}'", "'r', 1, 2"}) {
            const std::string sql = "SELECT " + std::string(name) + "(" + args + ")";
            EXPECT_EQ(outcome(db, sql), refusal(name)) << sql;
        }
    }
    EXPECT_EQ(outcome(db, "SELECT g FROM t"), refusal("json_patch"));
    EXPECT_EQ(outcome(db, "INSERT INTO t(a) VALUES ('{}')"), refusal("json_patch"));
    EXPECT_EQ(outcome(db, "INSERT INTO u(a) VALUES (1)"), refusal("rtreecheck"));
    EXPECT_EQ(outcome(db, "SELECT a FROM t"), std::vector<std::string>{"'{}'"});
    EXPECT_EQ(outcome(db, "INSERT INTO clean VALUES (1) RETURNING a"),
              std::vector<std::string>{"1"});
}

} // namespace
} // namespace client_sql_refusals_test
