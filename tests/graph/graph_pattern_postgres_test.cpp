// The PostgreSQL route below the backend: the query AST a database function receives, the
// dollar-quote tag that keeps request text out of the statement, and psql's command line as a
// fake client records it. The real server is exercised end to end in tests/e2e.
#include "base/errors.hpp"
#include "base/json_writer.hpp"
#include "graph/graph_pattern.hpp"
#include "graph/graph_pattern_bridge.hpp"
#include "store/facet_sqlite.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <span>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace graph_pattern_postgres_test {
namespace {

using graph_pattern_bridge::Backend;
using test_support::errorOf;

const std::string kExampleQuery = "WORKSPACE acme\n"
                                  "MATCH (c:Company {name: 'Acme'})-[r:OWNS]->(s:Company)\n"
                                  "WHERE s.confidence >= 0.5 AND r.prop.share > 10\n"
                                  "AND s.entity_type IN ('Company', 'Subsidiary')\n"
                                  "PROJECT c.name, s.name, r.prop.share\n"
                                  "LIMIT 20";
const std::string kExampleAst =
    R"({"workspace_id":"acme","match":[{"kind":"node","var":"c","type":"Company","name":"Acme"},{"kind":"edge","var":"r","type":"OWNS","direction":"out"},{"kind":"node","var":"s","type":"Company"}],"where":[{"path":"s.confidence","op":">=","value_number":0.5},{"path":"r.prop.share","op":">","value_integer":10},{"path":"s.entity_type","op":"IN","value_list":["Company","Subsidiary"]}],"project":["c.name","s.name","r.prop.share"],"limit":20})";

// The example with "=" for its IN: an edge query with IN on an entity column is one no plan
// runs, and the PostgreSQL route refuses it before starting psql.
const std::string kRunnableQuery = "WORKSPACE acme\n"
                                   "MATCH (c:Company {name: 'Acme'})-[r:OWNS]->(s:Company)\n"
                                   "WHERE s.confidence >= 0.5 AND r.prop.share > 10\n"
                                   "AND s.entity_type = 'Subsidiary'\n"
                                   "PROJECT c.name, s.name, r.prop.share\n"
                                   "LIMIT 20";
const std::string kRunnableAst =
    R"({"workspace_id":"acme","match":[{"kind":"node","var":"c","type":"Company","name":"Acme"},{"kind":"edge","var":"r","type":"OWNS","direction":"out"},{"kind":"node","var":"s","type":"Company"}],"where":[{"path":"s.confidence","op":">=","value_number":0.5},{"path":"r.prop.share","op":">","value_integer":10},{"path":"s.entity_type","op":"=","value":"Subsidiary"}],"project":["c.name","s.name","r.prop.share"],"limit":20})";

std::string astOrError(const std::string& text) {
    try {
        return graph_pattern::parseToJsonAst(text);
    } catch (const Failure& failure) {
        return std::string(errorName(failure.code()));
    }
}

TEST(GraphPatternAst, DocumentsOfQueries) {
    const std::string node = "WORKSPACE w\nMATCH (n:T)\n";
    const std::string tail = R"(],"project":["n.name"],"limit":100})";
    const auto where = [&](const std::string& condition) {
        return node + "WHERE " + condition + "\nPROJECT n.name";
    };
    const auto conditionAst = [&](const std::string& condition) {
        return R"({"workspace_id":"w","match":[{"kind":"node","var":"n","type":"T"}],"where":[)" +
               condition + tail;
    };
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {kExampleQuery, kExampleAst},
        // A range adds "hops" after "limit"; a single count is a range of one.
        {"WORKSPACE acme\nMATCH (a:C {name: 'A'})-[r:OWNS]->(b:C)\nPROJECT b.name\nHOPS 2",
         R"({"workspace_id":"acme","match":[{"kind":"node","var":"a","type":"C","name":"A"},{"kind":"edge","var":"r","type":"OWNS","direction":"out"},{"kind":"node","var":"b","type":"C"}],"where":[],"project":["b.name"],"limit":100,"hops":{"min":2,"max":2}})"},
        {"WORKSPACE acme\nMATCH (a:C)-[r:OWNS]->(b:C)\nPROJECT b.name\nHOPS 1..3\nLIMIT 7",
         R"({"workspace_id":"acme","match":[{"kind":"node","var":"a","type":"C"},{"kind":"edge","var":"r","type":"OWNS","direction":"out"},{"kind":"node","var":"b","type":"C"}],"where":[],"project":["b.name"],"limit":7,"hops":{"min":1,"max":3}})"},
        // No conditions, no fields, no type.
        {"WORKSPACE w\nMATCH (n:)\nPROJECT ,",
         R"({"workspace_id":"w","match":[{"kind":"node","var":"n","type":""}],"where":[],"project":[],"limit":100})"},
        {"WORKSPACE w\nMATCH (p:ProjectionResult)\nWHERE p.metadata.projection_id = 'p1'\n"
         "PROJECT BUNDLE projection_get",
         R"({"workspace_id":"w","match":[{"kind":"node","var":"p","type":"ProjectionResult"}],"where":[{"path":"p.metadata.projection_id","op":"=","value":"p1"}],"project":{"bundle":"projection_get"},"limit":100})"},
        // Numbers: within 0.000000001 of a whole number in the signed 64-bit range, an integer.
        {where("n.confidence > 10"),
         conditionAst(R"({"path":"n.confidence","op":">","value_integer":10})")},
        {where("n.confidence < -3"),
         conditionAst(R"({"path":"n.confidence","op":"<","value_integer":-3})")},
        {where("n.confidence <= -3.0"),
         conditionAst(R"({"path":"n.confidence","op":"<=","value_integer":-3})")},
        {where("n.confidence = 2.0000000001"),
         conditionAst(R"({"path":"n.confidence","op":"=","value_integer":2})")},
        {where("n.confidence = 2.000000002"),
         conditionAst(R"({"path":"n.confidence","op":"=","value_number":2.000000002})")},
        {where("n.confidence = 0.5"),
         conditionAst(R"({"path":"n.confidence","op":"=","value_number":0.5})")},
        {where("n.confidence = 1e19"),
         conditionAst(R"({"path":"n.confidence","op":"=","value_number":10000000000000000000})")},
        {where("n.confidence = -9223372036854775808"),
         conditionAst(R"({"path":"n.confidence","op":"=","value_integer":-9223372036854775808})")},
        {where("n.confidence = 9223372036854775808"),
         conditionAst(R"({"path":"n.confidence","op":"=","value_number":9223372036854776000})")},
        {where("n.confidence = 1e-7"),
         conditionAst(R"({"path":"n.confidence","op":"=","value_number":0.0000001})")},
        {where("n.confidence = 1e-10"),
         conditionAst(R"({"path":"n.confidence","op":"=","value_integer":0})")},
        {where("n.confidence = 0.25e-3"),
         conditionAst(R"({"path":"n.confidence","op":"=","value_number":0.00025})")},
        // Texts and lists keep their bytes: only the AST's own escapes are applied.
        {where("n.name = 'a\"b\\c\td\x08\x1b/\x7f é'"),
         conditionAst(R"({"path":"n.name","op":"=","value":"a\"b\\c\td\u0008\u001b/)"
                      "\x7f"
                      R"( é"})")},
        {where("n.name = '$gpq$$'"),
         conditionAst(R"({"path":"n.name","op":"=","value":"$gpq$$"})")},
        {where("n.name IN ('x', '\xff\xfe')"),
         conditionAst("{\"path\":\"n.name\",\"op\":\"IN\",\"value_list\":[\"x\",\"\xff\xfe\"]}")},
        {"WORKSPACE w\"\\\nMATCH (n:T {name: 'q\"\\\x01'})\nPROJECT n.name",
         R"({"workspace_id":"w\"\\","match":[{"kind":"node","var":"n","type":"T","name":"q\"\\\u0001"}],"where":[],"project":["n.name"],"limit":100})"},
        // Parse and validation errors pass through.
        {"MATCH (n:T)\nPROJECT n.name", "MissingWorkspace"},
        {node + "WHERE n.title = 'x'\nPROJECT n.name", "UnsupportedQuery"},
        {node + "PROJECT m.name", "UnsupportedProject"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(astOrError(c.text), c.expected) << c.text;
    }
}

TEST(GraphPatternAst, ItsStringsDifferFromTheJsonWritersOnPurpose) {
    struct Case {
        std::string bytes;
        std::string ast;
        std::string writer;
    };
    const Case cases[] = {
        {"plain/é", R"("plain/é")", R"("plain/é")"},
        {"\"\\\n\r\t", R"("\"\\\n\r\t")", R"("\"\\\n\r\t")"},
        // No short forms for backspace and form feed in the AST.
        {"\x08\x0c\x1b\x01", R"("\u0008\u000c\u001b\u0001")", R"("\b\f\u001b\u0001")"},
        {std::string("\0", 1), R"("\u0000")", R"("\u0000")"},
        // Malformed UTF-8 stays bytes in the AST; the writer keeps it as an array of byte values.
        {"a\xff", "\"a\xff\"", "[97,255]"},
    };
    for (const Case& c : cases) {
        std::string ast;
        graph_pattern::writeJsonString(ast, c.bytes);
        EXPECT_EQ(ast, c.ast);
        std::string written;
        json_writer::Writer writer(written);
        writer.string(c.bytes);
        EXPECT_EQ(written, c.writer);
    }
    EXPECT_EQ(graph_pattern::predicateOpToken(graph_pattern::Predicate::Op::in), "IN");
    EXPECT_EQ(graph_pattern::numberIsInteger(9223372036854775807.0), std::nullopt);
    EXPECT_EQ(graph_pattern::numberIsInteger(-0.0000000009), 0);
}

// Hands out scripted 8-byte draws in order and counts them.
struct ScriptedRandom {
    std::deque<std::vector<std::uint8_t>> draws;
    int used = 0;
    graph_pattern_bridge::RandomSource source() {
        return [this](std::span<std::uint8_t> out) {
            ASSERT_FALSE(draws.empty());
            ASSERT_EQ(out.size(), draws.front().size());
            std::copy(draws.front().begin(), draws.front().end(), out.begin());
            draws.pop_front();
            ++used;
        };
    }
};

TEST(GraphPatternTag, DrawnUntilItOccursInNeitherText) {
    const std::vector<std::uint8_t> zeros(8, 0x00);
    const std::vector<std::uint8_t> ones(8, 0x01);
    const std::vector<std::uint8_t> spread{0x0f, 0x3a, 0x9c, 0x51, 0xd2, 0x7b, 0xe8, 0x46};
    const std::string ast = R"({"workspace_id":"$gpq0000000000000000$"})";
    const std::string options = R"({"a":"$gpq0101010101010101$"})";

    ScriptedRandom fresh{{spread}};
    EXPECT_EQ(graph_pattern_bridge::chooseDollarTag(ast, options, fresh.source()),
              "$gpq0f3a9c51d27be846$");
    // Seven collisions, in either text, and the eighth draw is used.
    ScriptedRandom late{{zeros, ones, zeros, ones, zeros, ones, zeros, spread}};
    EXPECT_EQ(graph_pattern_bridge::chooseDollarTag(ast, options, late.source()),
              "$gpq0f3a9c51d27be846$");
    EXPECT_EQ(late.used, 8);
    // Options that end with the tag less its last "$": the closing tag would complete it early.
    ScriptedRandom tail{{zeros, spread}};
    EXPECT_EQ(graph_pattern_bridge::chooseDollarTag("{}", R"({"a":1} $gpq0000000000000000)",
                                                    tail.source()),
              "$gpq0f3a9c51d27be846$");
    EXPECT_EQ(tail.used, 2);
    // Eight collisions: no tag, and nothing is started.
    test_support::TempDir dir;
    test_support::writeFile(dir.file("psql"), "#!/bin/sh\ntouch '" + dir.file("ran") + "'\n");
    ::chmod(dir.file("psql").c_str(), 0755);
    test_support::ScopedEnv psql("PSQL", dir.file("psql"));
    ScriptedRandom never{{zeros, ones, zeros, ones, zeros, ones, zeros, ones, spread}};
    EXPECT_EQ(
        errorOf([&] { graph_pattern_bridge::executePostgresAst(ast, options, never.source()); }),
        Error::InvalidRequest);
    EXPECT_EQ(never.used, 8);
    EXPECT_FALSE(std::filesystem::exists(dir.file("ran")));

    const std::string tag =
        graph_pattern_bridge::chooseDollarTag(ast, options, graph_pattern_bridge::systemRandom);
    EXPECT_TRUE(std::regex_match(tag, std::regex(R"(^\$gpq[0-9a-f]{16}\$$)"))) << tag;
    EXPECT_EQ(graph_pattern_bridge::postgresStatement("{\"a\":1}", "", "$t$"),
              "SELECT graph.pattern_query_ast($t${\"a\":1}$t$::jsonb, $t${}$t$::jsonb);");
}

// A stand-in for psql: records its arguments one per line, then prints a canned reply.
class GraphPatternPsql : public ::testing::Test {
  protected:
    void SetUp() override {
        script_ = dir_.file("psql");
        // The kernel hands a script the path it ran as $0, so that stands for the program.
        test_support::writeFile(script_, "#!/bin/sh\n"
                                         "for a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; "
                                         "done > '" +
                                             dir_.file("args") +
                                             "'\n"
                                             "printf '\\r\\n  {\"ok\":1}\\n\\n'\n");
        ::chmod(script_.c_str(), 0755);
    }

    std::vector<std::string> recordedArgs() const {
        std::vector<std::string> args;
        const std::string text = test_support::readFile(dir_.file("args"));
        std::size_t start = 0;
        for (std::size_t end = text.find('\n'); end != std::string::npos;
             end = text.find('\n', start)) {
            args.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return args;
    }

    std::string run(const std::string& query, const std::string& options, bool debug) {
        std::filesystem::remove(dir_.file("args"));
        return graph_pattern_bridge::execute(db_, {.query = query,
                                                   .options_json = options,
                                                   .backend = Backend::postgres,
                                                   .debug = debug});
    }

    test_support::TempDir dir_;
    std::string script_;
    facet_sqlite::Database db_ = test_support::schemaDb();
};

TEST_F(GraphPatternPsql, EightArgumentsAndOneStatement) {
    test_support::ScopedEnv psql("PSQL", script_);
    struct Case {
        std::string options;
        bool debug;
        std::string sent;
    };
    const Case cases[] = {
        {"", false, "{}"},
        {"", true, R"({"debug":true})"},
        {R"({"a":1})", true, R"({"a":1,"debug":true})"},
        {R"({"debug":false,"a":1})", true, R"({"debug":true,"a":1})"},
        {R"({"a":1})", false, R"({"a":1})"},
        // Unchecked without debug: PostgreSQL's cast decides.
        {"[1,2", false, "[1,2"},
    };
    std::set<std::string> tags;
    for (const Case& c : cases) {
        EXPECT_EQ(run(kRunnableQuery, c.options, c.debug), R"({"ok":1})");
        const std::vector<std::string> args = recordedArgs();
        ASSERT_EQ(args.size(), 8u) << c.options;
        EXPECT_EQ(
            std::vector<std::string>(args.begin(), args.begin() + 7),
            (std::vector<std::string>{script_, "-X", "-v", "ON_ERROR_STOP=1", "-t", "-A", "-c"}));
        const std::string& sql = args[7];
        const std::string head = "SELECT graph.pattern_query_ast(";
        ASSERT_GT(sql.size(), head.size() + 21) << sql;
        const std::string tag = sql.substr(head.size(), 21);
        EXPECT_TRUE(std::regex_match(tag, std::regex(R"(^\$gpq[0-9a-f]{16}\$$)"))) << sql;
        EXPECT_EQ(sql,
                  head + tag + kRunnableAst + tag + "::jsonb, " + tag + c.sent + tag + "::jsonb);");
        tags.insert(tag);
    }
    // A fresh tag for every call.
    EXPECT_EQ(tags.size(), std::size(cases));
}

TEST_F(GraphPatternPsql, TheProgramAndWhatStopsItBeforeItStarts) {
    // PSQL empty or unset: the "psql" found first on the search path.
    test_support::TempDir bin;
    std::filesystem::copy_file(script_, bin.file("psql"));
    test_support::ScopedEnv path("PATH", bin.path().string() + ":" + std::getenv("PATH"));
    for (const std::optional<std::string>& value :
         {std::optional<std::string>(""), std::optional<std::string>()}) {
        test_support::ScopedEnv psql("PSQL", value);
        EXPECT_EQ(graph_pattern_bridge::psqlPath(), "psql");
        EXPECT_EQ(run(kRunnableQuery, "", false), R"({"ok":1})");
        ASSERT_EQ(recordedArgs().size(), 8u);
        EXPECT_EQ(recordedArgs()[0], bin.file("psql"));
    }

    // A program that cannot be started fails with its own error, not as an unavailable server.
    test_support::writeFile(dir_.file("plain"), "#!/bin/sh\necho '{}'\n");
    ::chmod(dir_.file("plain").c_str(), 0644);
    struct Case {
        std::string program;
        std::string query;
        std::string options;
        bool debug;
        Error error;
    };
    const std::string node = "WORKSPACE w\nMATCH (n:T)\n";
    // An edge query projecting `fields` properties of its relation: each is a join of its own.
    const auto propertyFields = [](int fields) {
        std::string query = "WORKSPACE w\nMATCH (c:T)-[r:R]->(s:T)\nPROJECT c.name";
        for (int i = 0; i < fields; ++i) {
            query += ", r.prop.k" + std::to_string(i);
        }
        return query;
    };
    const Case cases[] = {
        {dir_.file("missing"), kRunnableQuery, "", false, Error::FileNotFound},
        {dir_.file("plain"), kRunnableQuery, "", false, Error::AccessDenied},
        // Refused before anything is started.
        {script_, kExampleQuery, "", false, Error::UnsupportedQuery},
        {script_, node + "WHERE n.title = 'x'\nPROJECT n.name", "", false, Error::UnsupportedQuery},
        {script_, "MATCH (n:T)\nPROJECT n.name", "", false, Error::MissingWorkspace},
        {script_, node + "PROJECT n.name\nLIMIT 0", "", false, Error::InvalidLimit},
        {script_, kRunnableQuery, "[1]", true, Error::InvalidRequest},
        {script_, kRunnableQuery, "{\"a\":", true, Error::UnexpectedEndOfInput},
        // A NUL byte cannot travel in an argument: it would cut the statement short.
        {script_, kRunnableQuery, std::string("{\"a\":\"\0\"}", 9), false, Error::InvalidRequest},
        // Nor can PostgreSQL hold one in a text of the query.
        {script_, node + "WHERE n.name = 'a" + std::string(1, '\0') + "b'\nPROJECT n.name", "",
         false, Error::UnsupportedQuery},
        {script_, "WORKSPACE w" + std::string(1, '\0') + "\nMATCH (n:T)\nPROJECT n.name", "", false,
         Error::UnsupportedQuery},
        // A query whose SQLite statement would join more tables than SQLite can, refused as the
        // SQLite back end refuses it.
        {script_, propertyFields(62), "", false, Error::UnsupportedQuery},
        // Nor can a statement longer than the kernel lets one argument be (32 pages).
        {script_, node + "WHERE n.name = '" + std::string(32 * 4096, 'x') + "'\nPROJECT n.name", "",
         false, Error::UnsupportedQuery},
        // A number the AST would round to a whole one: PostgreSQL would answer another query.
        {script_, node + "WHERE n.confidence > 0.0000000001\nPROJECT n.name", "", false,
         Error::UnsupportedQuery},
        {script_, node + "WHERE n.name = 'x' AND n.metadata.v <= -2.0000000001\nPROJECT n.name", "",
         false, Error::UnsupportedQuery},
        {script_, "WORKSPACE w\nMATCH (a:T)-[r:R]->(b:T)\nWHERE r.prop.p = 5e-324\nPROJECT a.name",
         "", false, Error::UnsupportedQuery},
    };
    for (const Case& c : cases) {
        test_support::ScopedEnv psql("PSQL", c.program);
        EXPECT_EQ(errorOf([&] { run(c.query, c.options, c.debug); }), c.error) << c.query;
        EXPECT_FALSE(std::filesystem::exists(dir_.file("args"))) << c.query;
    }
    // A backslash and "u0000" are plain characters, after one backslash or two: the query runs.
    test_support::ScopedEnv psql("PSQL", script_);
    EXPECT_EQ(run(propertyFields(61), "", false), R"({"ok":1})");
    // A long text short of the limit still goes.
    EXPECT_EQ(
        run(node + "WHERE n.name = '" + std::string(100000, 'x') + "'\nPROJECT n.name", "", false),
        R"({"ok":1})");
    // Whole numbers, and numbers the AST carries as they are, go; so does any number in a
    // condition the projection bundle passes over.
    for (const std::string number : {"2", "-0.0", "1e-7", "2.000000002", "1e19", "-3.0"}) {
        const std::string query = node + "WHERE n.confidence < " + number + "\nPROJECT n.name";
        EXPECT_EQ(run(query, "", false), R"({"ok":1})") << query;
    }
    EXPECT_EQ(run("WORKSPACE w\nMATCH (p:ProjectionResult)\nWHERE p.confidence > 1e-10 AND "
                  "p.metadata.projection_id = 'p1'\nPROJECT BUNDLE projection_get",
                  "", false),
              R"({"ok":1})");
    for (const std::string name : {"a\\u0000b", "a\\\\u0000b", "\\u0000"}) {
        const std::string query = node + "WHERE n.name = '" + name + "'\nPROJECT n.name";
        EXPECT_EQ(run(query, "", false), R"({"ok":1})") << query;
    }
}

} // namespace
} // namespace graph_pattern_postgres_test
