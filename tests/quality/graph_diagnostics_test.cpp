// Gap rule loading, ontology resolution, rule filters, relation counters and the diagnostics
// report, on small in-memory stores.
#include "quality/graph_diagnostics.hpp"
#include "store/facet_sqlite.hpp"
#include "store/facts_sqlite.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <map>
#include <queue>
#include <random>
#include <set>
#include <sqlite3.h>
#include <string>
#include <vector>

namespace graph_diagnostics_test {
namespace {

namespace gd = graph_diagnostics;
using facet_sqlite::Database;
using test_support::errorOf;

// Each call opens a fresh schema and loads the F1 fixture into it, so a test may change its rows
// without touching another test. Judged by the reports expected below, F1 holds workspace ws1 with
// persons Ada (1) and Bob (3), company Acme (2) and relation 10, works_for, between Ada and Acme.
Database f1() {
    Database db = test_support::schemaDb();
    db.exec(test_support::readFile(std::string(QUELLFIN_FIXTURES_DIR) + "/quality/F1.sql"));
    return db;
}

// The text is spliced behind VALUES as it stands, so it must be one or more parenthesised tuples
// with the thirteen columns in the order listed here. A tuple short of a column, or a quote inside
// a string that is not doubled, makes the statement fail.
void addRule(const Database& db, std::string_view values) {
    db.exec("INSERT INTO graph_gap_rules (rule_id, ontology_id, workspace_id, entity_type, "
            "relation_type, direction, target_entity_type, min_count, max_count, severity, label, "
            "enabled, metadata_json) VALUES " +
            std::string(values));
}

// The R1 rule as stored by an import.
void addR1(const Database& db) {
    // The minimum is 1 and the maximum NULL, so a Person breaks this rule only by having no
    // outgoing works_for relation to a Company. In F1 that is Bob, while Ada has exactly one.
    addRule(db, "('r1', 'ws1::core', 'ws1', 'Person', 'works_for', 'out', 'Company', 1, NULL, "
                "'warning', 'Person needs employer', 1, '{}')");
}

// An absent value prints as a dash, which keeps it apart from a real 0. The two overloads are
// needed because ids are unsigned and counts are signed.
std::string optionalText(const std::optional<std::uint64_t>& v) {
    return v ? std::to_string(*v) : "-";
}
std::string optionalText(const std::optional<std::int64_t>& v) {
    return v ? std::to_string(*v) : "-";
}

// kind entity relation rule observed min max | severity | label | action
std::vector<std::string> issueLines(const gd::Report& report) {
    // The lines keep the order of the report, so comparing them with a literal list checks the
    // order of the issues as well as their content.
    std::vector<std::string> out;
    for (const gd::Issue& i : report.issues) {
        out.push_back(i.kind + " " + optionalText(i.entity_id) + " " + optionalText(i.relation_id) +
                      " " + i.rule_id.value_or("-") + " " + optionalText(i.observed_count) + " " +
                      optionalText(i.expected_min) + " " + optionalText(i.expected_max) + " | " +
                      i.severity + " | " + i.label + " | " + i.suggested_action);
    }
    return out;
}

// Leaving the ontology unset makes the report resolve one itself, while a given id, even of an
// ontology without a row, is used as it is. With the default small_max of 2, only pairs of
// entities count as small components.
gd::Report build(const Database& db, std::string_view workspace, std::uint64_t limit = 200,
                 std::uint64_t small_max = 2, std::optional<std::string_view> ontology = {}) {
    return gd::buildReport(db, {.workspace_id = workspace,
                                .ontology_id = ontology,
                                .limit = limit,
                                .component_small_max = small_max});
}

// ---------------------------------------------------------------------------------------------
// Rules and ontology resolution

TEST(GapRules, DirectionWordsAreExact) {
    // Parsing neither folds case nor trims: "OUT" and "in " with a trailing space are as unknown
    // as "both". Unknown words give an empty optional, not a default direction.
    const std::pair<std::string_view, std::optional<gd::Direction::Value>> cases[] = {
        {"out", gd::Direction::out}, {"in", gd::Direction::in}, {"either", gd::Direction::either},
        {"OUT", std::nullopt},       {"both", std::nullopt},    {"", std::nullopt},
        {"in ", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        const std::optional<gd::Direction> parsed = gd::Direction::parse(text);
        ASSERT_EQ(parsed.has_value(), expected.has_value()) << text;
        if (parsed) {
            EXPECT_EQ(static_cast<gd::Direction::Value>(*parsed), *expected);
            // The text form must be the word that was parsed, because rules are stored and read
            // back by these words.
            EXPECT_EQ(parsed->text(), text);
        }
    }
}

TEST(GapRules, OntologyFallbackRanksTheWorkspacesOwnOntologies) {
    const Database db = test_support::schemaDb();
    db.exec(
        "INSERT INTO workspaces (id, workspace_id) VALUES ('w', 'w'), ('x', 'x');"
        "INSERT INTO workspace_settings (workspace_id, default_ontology_id) VALUES ('w', NULL);"
        // Carries w's core id but belongs to x: never chosen for w.
        "INSERT INTO ontologies (ontology_id, workspace_id, name) VALUES ('w::core', 'x', 'c')");
    // Workspace w has a settings row, but its default is NULL, which counts as not configured, and
    // it owns no ontology yet. The result is then an id built from the workspace name, w::default,
    // which has no row behind it.
    EXPECT_EQ(gd::resolveOntologyId(db, "w", std::nullopt), "w::default");
    // A requested id comes back unchanged without a check that it exists. The next line shows that
    // an empty request is still a request: it gives the empty id and does not start the fallback.
    EXPECT_EQ(gd::resolveOntologyId(db, "w", std::string_view("nope")), "nope");
    EXPECT_EQ(gd::resolveOntologyId(db, "w", std::string_view("")), "");

    // Each step adds an ontology that outranks every earlier one.
    const std::pair<std::string_view, std::string_view> steps[] = {
        {"('zeta', 'w', 'zeta'), ('alpha', 'w', 'alpha')", "alpha"},
        {"('w::default', 'w', 'default')", "w::default"},
        {"('w::core2', 'w', 'core2')", "w::default"},
        {"('w', 'w', 'self')", "w"},
    };
    // The rows pile up from step to step. Alpha beats zeta although zeta is inserted first, then
    // w::default beats both. Adding w::core2 changes nothing, so an id that merely starts like
    // w::core does not overtake the default, and finally the ontology named exactly like the
    // workspace wins.
    for (const auto& [rows, expected] : steps) {
        db.exec("INSERT INTO ontologies (ontology_id, workspace_id, name) VALUES " +
                std::string(rows));
        EXPECT_EQ(gd::resolveOntologyId(db, "w", std::nullopt), expected) << rows;
    }
    // Once w::core belongs to w it becomes a candidate, and with the ontology 'w' removed it has
    // to win against w::default. How 'w' and w::core rank against each other is not tested here.
    db.exec("UPDATE ontologies SET workspace_id = 'w' WHERE ontology_id = 'w::core';"
            "DELETE FROM ontologies WHERE ontology_id = 'w'");
    EXPECT_EQ(gd::resolveOntologyId(db, "w", std::nullopt), "w::core");
    // A configured default wins, even when no such ontology exists.
    db.exec("PRAGMA foreign_keys = OFF;"
            "UPDATE workspace_settings SET default_ontology_id = 'ghost' WHERE workspace_id = 'w'");
    // The workspace still owns w::core, so the fallback would have given that id. Getting ghost
    // shows that the setting is consulted before the ranking.
    EXPECT_EQ(gd::resolveOntologyId(db, "w", std::nullopt), "ghost");
}

TEST(GapRules, LoadsTheEnabledRulesOfExactlyOneOntologyAndWorkspace) {
    const Database db = f1();
    // The second workspace and the two further ontologies give rules r4 and r5 rows to refer to,
    // so that each differs from the wanted rules in just one respect.
    db.exec("INSERT INTO workspaces (id, workspace_id) VALUES ('ws2', 'ws2');"
            "INSERT INTO ontologies (ontology_id, workspace_id, name) VALUES "
            "('ws1::other', 'ws1', 'other'), ('ws2::core', 'ws2', 'core')");
    addRule(db, "('r3', 'ws1::core', 'ws1', 'Person', 'knows', 'either', NULL, 0, 4, 'info', 'L3', "
                "1, '{\"a\":1}'),"
                "('r1', 'ws1::core', 'ws1', 'Person', 'works_for', 'in', 'Company', 2, NULL, "
                "'warning', 'L1', 5, '{}'),"
                "('r2', 'ws1::core', 'ws1', 'Person', 'x', 'out', NULL, 1, NULL, 'w', 'off', 0, "
                "'{}'),"
                "('r4', 'ws1::core', 'ws2', 'Person', 'x', 'out', NULL, 1, NULL, 'w', 'ws2', 1, "
                "'{}'),"
                "('r5', 'ws1::other', 'ws1', 'Person', 'x', 'out', NULL, 1, NULL, 'w', 'other', 1, "
                "'{}')");
    // Of the five stored rules r2 is disabled, r4 belongs to workspace ws2 and r5 to ontology
    // ws1::other. That leaves r1 and r3, and r1 comes first although r3 was inserted first, so
    // callers do not see insertion order.
    const std::vector<gd::GapRule> rules = gd::loadRules(db, "ws1::core", "ws1");
    // The size is asserted, not merely expected, because the lines below index into the vector and
    // would read past its end if a rule were absent.
    ASSERT_EQ(rules.size(), 2U);
    EXPECT_EQ(rules[0].rule_id, "r1");
    EXPECT_EQ(rules[0].direction, gd::Direction::in);
    EXPECT_EQ(rules[0].target_entity_type, "Company");
    EXPECT_EQ(rules[0].min_count, 2);
    // A NULL maximum stays empty and means no upper bound. Turning it into 0 would make any
    // relation a violation.
    EXPECT_EQ(rules[0].max_count, std::nullopt);
    // The stored value of r1 is 5, not 1, so the flag is read as a truth value and not compared
    // with 1.
    EXPECT_TRUE(rules[0].enabled);
    EXPECT_EQ(rules[1].rule_id, "r3");
    EXPECT_EQ(rules[1].direction, gd::Direction::either);
    EXPECT_EQ(rules[1].target_entity_type, std::nullopt);
    EXPECT_EQ(rules[1].max_count, 4);
    EXPECT_EQ(rules[1].workspace_id, "ws1");
    EXPECT_EQ(rules[1].severity, "info");
    EXPECT_EQ(rules[1].metadata_json, "{\"a\":1}");
}

TEST(GapRules, AStoredDirectionOutsideTheThreeWordsFailsTheLoad) {
    // Only a table created without its CHECK can hold one.
    Database db = Database::openInMemory();
    // The table is built by hand without constraints, so that columns which the loader expects to
    // be filled can be NULL and the direction can hold any text.
    db.exec("CREATE TABLE graph_gap_rules (rule_id TEXT PRIMARY KEY, ontology_id TEXT, "
            "workspace_id TEXT, entity_type TEXT, relation_type TEXT, direction TEXT, "
            "target_entity_type TEXT, min_count INTEGER, max_count INTEGER, severity TEXT, "
            "label TEXT, enabled INTEGER, metadata_json TEXT);"
            "INSERT INTO graph_gap_rules VALUES ('a', 'o', 'w', 'P', 'r', 'out', NULL, NULL, NULL, "
            "NULL, NULL, 1, '{}')");
    const std::vector<gd::GapRule> rules = gd::loadRules(db, "o", "w");
    ASSERT_EQ(rules.size(), 1U);
    // NULL columns do not fail the load: the minimum falls back to 0, which no count can undercut,
    // and severity and label become empty strings. The direction gets no such default, as the loop
    // below shows.
    EXPECT_EQ(rules[0].min_count, 0);
    EXPECT_EQ(rules[0].severity, "");
    EXPECT_EQ(rules[0].label, "");
    // The values are SQL fragments: 'both' carries its own quotes and is stored as text, while the
    // bare NULL is stored as a real null. Each update overwrites the one before, so the two cases
    // stay independent.
    for (const std::string_view bad : {"'both'", "NULL"}) {
        db.exec("UPDATE graph_gap_rules SET direction = " + std::string(bad));
        EXPECT_EQ(errorOf([&] { gd::loadRules(db, "o", "w"); }), Error::InvalidArguments) << bad;
    }
}

// ---------------------------------------------------------------------------------------------
// Filters

TEST(RuleFilter, ConditionsAndTextForms) {
    // Both fields are JSON texts: the rule's stored metadata, which holds the filter, and the
    // metadata of one entity.
    struct Case {
        std::string_view rule;
        std::string_view entity;
        bool expected;
    };
    // Shared by the cases that vary only the entity. They show that the comparison is exact: a
    // different case or a leading space fails it, and so does metadata that is an array or lacks
    // the key.
    const std::string_view status_eq =
        R"({"entity_filter":{"metadata":{"status":{"eq":"active"}}}})";
    // Values are compared by a text form. The number 3.0 in an entity becomes "3" and equals 3,
    // but the string "3.0" is kept as written and does not. A condition whose operand has no text
    // form, such as null or [1], is satisfied even when the key is absent, whereas an entity value
    // without a text form fails "eq". An absent key fails "one_of" but passes "not_one_of".
    // Several operators or several keys must all hold.
    const Case cases[] = {
        // No usable filter: every entity matches, its metadata is never read.
        {"{}", "not json", true},
        {R"({"entity_filter":1})", "not json", true},
        {R"({"entity_filter":{"metadata":[]}})", "not json", true},
        {R"({"entity_filter":{"metadata":{}}})", "not json", true},
        {status_eq, R"({"status":"active"})", true},
        {status_eq, R"({"status":"Active"})", false},
        {status_eq, R"({"other":"active"})", false},
        {status_eq, R"(["active"])", false},
        {status_eq, R"({"status":" active"})", false},
        // A condition that is not an object is satisfied.
        {R"({"entity_filter":{"metadata":{"status":"active"}}})", R"({"status":"x"})", true},
        {R"({"entity_filter":{"metadata":{"n":{"one_of":[1,2]}}}})", R"({"n":1})", false},
        {R"({"entity_filter":{"metadata":{"n":{"one_of":["1","2"]}}}})", R"({"n":1})", true},
        {R"({"entity_filter":{"metadata":{"n":{"one_of":["1","2"]}}}})", R"({"n":"2"})", true},
        {R"({"entity_filter":{"metadata":{"n":{"one_of":["1"]}}}})", R"({})", false},
        {R"({"entity_filter":{"metadata":{"n":{"eq":3}}}})", R"({"n":3})", true},
        {R"({"entity_filter":{"metadata":{"n":{"eq":3}}}})", R"({"n":3.0})", true},
        {R"({"entity_filter":{"metadata":{"n":{"eq":3}}}})", R"({"n":3e0})", true},
        {R"({"entity_filter":{"metadata":{"n":{"eq":3}}}})", R"({"n":"3"})", true},
        {R"({"entity_filter":{"metadata":{"n":{"eq":3}}}})", R"({"n":"3.0"})", false},
        {R"({"entity_filter":{"metadata":{"n":{"eq":3.5}}}})", R"({"n":"3.5"})", true},
        {R"({"entity_filter":{"metadata":{"n":{"eq":-0.25e1}}}})", R"({"n":"-2.5"})", true},
        {R"({"entity_filter":{"metadata":{"n":{"eq":1e21}}}})", R"({"n":"1000000000000000000000"})",
         true},
        {R"({"entity_filter":{"metadata":{"n":{"eq":-7}}}})", R"({"n":-7})", true},
        {R"({"entity_filter":{"metadata":{"n":{"eq":true}}}})", R"({"n":true})", true},
        {R"({"entity_filter":{"metadata":{"n":{"eq":true}}}})", R"({"n":"true"})", true},
        {R"({"entity_filter":{"metadata":{"n":{"eq":true}}}})", R"({"n":false})", false},
        {R"({"entity_filter":{"metadata":{"n":{"eq":null}}}})", R"({})", true},
        {R"({"entity_filter":{"metadata":{"n":{"eq":[1]}}}})", R"({})", true},
        // Integer literals beyond 64 bits and doubles beyond range have no text form.
        {R"({"entity_filter":{"metadata":{"n":{"eq":"x"}}}})", R"({"n":99999999999999999999})",
         false},
        {R"({"entity_filter":{"metadata":{"n":{"eq":99999999999999999999}}}})", R"({})", true},
        {R"({"entity_filter":{"metadata":{"n":{"eq":"1e999"}}}})", R"({"n":1e999})", false},
        {R"({"entity_filter":{"metadata":{"n":{"eq":"x"}}}})", R"({"n":null})", false},
        {R"({"entity_filter":{"metadata":{"n":{"not_one_of":["a"]}}}})", R"({})", true},
        {R"({"entity_filter":{"metadata":{"n":{"not_one_of":["a"]}}}})", R"({"n":"a"})", false},
        {R"({"entity_filter":{"metadata":{"n":{"not_one_of":["a"]}}}})", R"({"n":"b"})", true},
        // A non-array list satisfies the condition before "eq" is looked at.
        {R"({"entity_filter":{"metadata":{"n":{"one_of":"x","eq":"y"}}}})", R"({"n":"z"})", true},
        {R"({"entity_filter":{"metadata":{"n":{"not_one_of":1,"eq":"y"}}}})", R"({"n":"z"})", true},
        {R"({"entity_filter":{"metadata":{"n":{"one_of":["z"],"eq":"y"}}}})", R"({"n":"z"})",
         false},
        {R"({"entity_filter":{"metadata":{"n":{"one_of":["z"],"other":1}}}})", R"({"n":"z"})",
         true},
        {R"({"entity_filter":{"metadata":{"a":{"eq":"1"},"b":{"eq":"2"}}}})",
         R"({"a":"1","b":"2"})", true},
        {R"({"entity_filter":{"metadata":{"a":{"eq":"1"},"b":{"eq":"2"}}}})",
         R"({"a":"1","b":"3"})", false},
    };
    for (const Case& c : cases) {
        // The rule text is parsed here and the entity text in matches. The first rows pass "not
        // json" as the entity, so they would raise an error if metadata were read although no
        // condition needs it.
        const gd::RuleFilter filter = gd::RuleFilter::init(c.rule);
        EXPECT_EQ(filter.matches(c.entity), c.expected) << c.rule << " on " << c.entity;
    }
}

TEST(RuleFilter, MalformedJsonIsAnErrorOnlyWhereItIsRead) {
    // Empty text is not the same as an empty object: it is an error, while "{}" gives a filter
    // that lets every entity through. Code that has no filter to state must therefore pass "{}".
    EXPECT_EQ(errorOf([] { gd::RuleFilter::init(""); }), Error::UnexpectedEndOfInput);
    EXPECT_EQ(errorOf([] { gd::RuleFilter::init("{"); }), Error::UnexpectedEndOfInput);
    const gd::RuleFilter filter =
        gd::RuleFilter::init(R"({"entity_filter":{"metadata":{"s":{"eq":"x"}}}})");
    // Only the presence of an error is checked, not its kind, so the parser may change how it
    // classifies this text without breaking the test.
    EXPECT_TRUE(errorOf([&] { filter.matches("{oops"); }).has_value());
    // A failing first condition ends the check before the second would need the metadata again;
    // that is visible only through the result, so check the order the other way round too.
    const gd::RuleFilter two = gd::RuleFilter::init(
        R"({"entity_filter":{"metadata":{"a":{"eq":"1"},"b":{"one_of":[]}}}})");
    // Here "a" is 2 and not 1, so the first condition already decides the result.
    EXPECT_FALSE(two.matches(R"({"a":"2","b":"x"})"));
    // Now "a" passes and "b" decides. An empty "one_of" is a real array that contains nothing, so
    // no value satisfies it, unlike a list that is not an array, which counts as satisfied.
    EXPECT_FALSE(two.matches(R"({"a":"1","b":"x"})"));
}

TEST(RuleFilter, StringInListComparesOnlyStrings) {
    // The list mixes strings with other JSON types whose text would look the same. "1" is found
    // because of the string at the end, not the number. "true" is not found, since only the
    // boolean is there, and null does not stand for the empty string.
    const json_reader::Value list = json_reader::parse(R"(["a", 1, true, null, ["a"], "1"])");
    EXPECT_TRUE(gd::stringInList("a", list.items));
    EXPECT_TRUE(gd::stringInList("1", list.items));
    EXPECT_FALSE(gd::stringInList("true", list.items));
    EXPECT_FALSE(gd::stringInList("A", list.items));
    EXPECT_FALSE(gd::stringInList("", list.items));
}

// ---------------------------------------------------------------------------------------------
// Counters

TEST(RuleRelationCounter, CountsLiveRelationsByDirectionAndTargetType) {
    Database db = test_support::schemaDb();
    // Entity 1 is the subject of all counts. Its neighbours are entity 2 of type U, entity 3 of
    // type T and the deprecated entity 4 of type U. Each relation below adds one reason to be
    // counted or left out.
    db.exec("INSERT INTO graph_entity (entity_id, workspace_id, entity_type, name) VALUES "
            "(1, 'w', 'T', 'subject'), (2, 'w', 'U', 'u'), (3, 'w', 'T', 't'),"
            "(4, 'w', 'U', 'gone');"
            "UPDATE graph_entity SET deprecated_at = 1 WHERE entity_id = 4;"
            "INSERT INTO graph_relation (relation_id, workspace_id, relation_type, source_id, "
            "target_id, deprecated_at) VALUES "
            "(1, 'w', 'self', 1, 1, NULL),"
            // Parallel relations each count.
            "(2, 'w', 'r', 1, 2, NULL), (3, 'w', 'r', 1, 2, NULL),"
            "(4, 'w', 'r', 3, 1, NULL),"
            "(5, 'w', 'r', 1, 3, 7),"    // deprecated: never counted
            "(6, 'w', 'r', 1, 4, NULL)," // deprecated other end: still counted
            "(7, 'other', 'r', 1, 2, NULL);"
            // A relation whose other end has no entity row is not counted.
            "PRAGMA foreign_keys = OFF;"
            "INSERT INTO graph_relation (relation_id, workspace_id, relation_type, source_id, "
            "target_id) VALUES (8, 'w', 'r', 1, 99), (9, 'w', 'r', 98, 1)");
    // One counter serves all cases, so a target type or direction left over from an earlier call
    // would show as a wrong number in a later one.
    gd::RuleRelationCounter counter(db);
    struct Case {
        std::string_view relation;
        gd::Direction::Value direction;
        std::optional<std::string> target;
        std::int64_t expected;
    };
    // Outgoing "r" counts relations 2, 3 and 6: 5 is deprecated, 7 lies in another workspace and 8
    // points to an id without a row. Incoming counts 4 alone, as 9 has no source row. Either way
    // gives 3 + 1 = 4. The self relation counts once for "either", not once per end. Type T finds
    // nothing outgoing because the one relation to entity 3 is the deprecated one.
    const Case cases[] = {
        {"self", gd::Direction::out, std::nullopt, 1},
        {"self", gd::Direction::in, std::nullopt, 1},
        {"self", gd::Direction::either, std::nullopt, 1},
        {"r", gd::Direction::out, std::nullopt, 3},
        {"r", gd::Direction::out, "U", 3},
        {"r", gd::Direction::out, "T", 0},
        {"r", gd::Direction::in, std::nullopt, 1},
        {"r", gd::Direction::in, "T", 1},
        {"r", gd::Direction::in, "U", 0},
        {"r", gd::Direction::either, std::nullopt, 4},
        // The subject itself is of type T, so every relation it has passes the type test.
        {"r", gd::Direction::either, "T", 4},
        {"r", gd::Direction::either, "U", 3},
        {"none", gd::Direction::either, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        // The rule's bounds stay at their defaults because count returns the plain number of
        // relations. Holding it against the minimum and maximum is the work of the report.
        gd::GapRule rule;
        rule.workspace_id = "w";
        rule.relation_type = c.relation;
        rule.direction = c.direction;
        rule.target_entity_type = c.target;
        EXPECT_EQ(counter.count(1, rule), c.expected)
            << c.relation << " " << gd::Direction(c.direction).text() << " "
            << c.target.value_or("-");
    }
}

// ---------------------------------------------------------------------------------------------
// The report

TEST(DiagnosticsReport, SmallWorkspaceWithOneRule) {
    const Database db = f1();
    addR1(db);
    const gd::Report report = build(db, "ws1");
    // Counters not named here must be zero, since the comparison covers the whole summary. The
    // total is 1 + 1 + 1 + 4 = 7, and the four evidence gaps are the three entities plus relation
    // 10. The ontology was not requested, so ws1::core also shows that it was resolved.
    EXPECT_EQ(report.summary, (gd::Summary{.workspace_id = "ws1",
                                           .ontology_id = "ws1::core",
                                           .rules_evaluated = 1,
                                           .issues_total = 7,
                                           .missing_required_relations = 1,
                                           .isolated_entities = 1,
                                           .small_components = 1,
                                           .evidence_gaps = 4}));
    // Issues come step by step: rules, isolated entities, small components, then evidence for
    // entities and for relations. One entity may appear under several kinds, as Bob does three
    // times. A component issue carries a representative in the entity id and the size in the
    // observed count.
    EXPECT_EQ(issueLines(report),
              (std::vector<std::string>{
                  "missing_required_relation 3 - r1 0 1 - | warning | Person needs employer | "
                  "add_or_confirm_required_relation",
                  "isolated_entity 3 - - - - - | warning | Entity Bob has no graph relations | "
                  "connect_entity_or_confirm_it_is_intentionally_standalone",
                  "small_component 1 - - 2 - - | info | Small disconnected component of 2 "
                  "entities around Ada | review_component_for_missing_bridge_relations",
                  "entity_without_evidence 1 - - - - - | warning | Entity Ada has no document or "
                  "chunk evidence | attach_source_document_or_chunk_evidence",
                  "entity_without_evidence 2 - - - - - | warning | Entity Acme has no document or "
                  "chunk evidence | attach_source_document_or_chunk_evidence",
                  "entity_without_evidence 3 - - - - - | warning | Entity Bob has no document or "
                  "chunk evidence | attach_source_document_or_chunk_evidence",
                  "relation_without_evidence - 10 - - - - | warning | Relation works_for has no "
                  "document reference evidence | attach_ref_doc_id_or_relation_evidence",
              }));
    // Building again over the unchanged store gives the same report.
    EXPECT_EQ(issueLines(build(db, "ws1")), issueLines(report));
}

TEST(DiagnosticsReport, TheCapCountsAllKindsTogether) {
    const Database db = f1();
    addR1(db);
    struct Case {
        std::uint64_t limit;
        std::vector<std::string> kinds;
    };
    // The full report has seven issues in a fixed order, and a limit of n must give its first n.
    // At 4 the cut falls inside the evidence step, which has found one of its four gaps by then.
    const Case cases[] = {
        {0, {}},
        {1, {"missing_required_relation"}},
        {2, {"missing_required_relation", "isolated_entity"}},
        {4,
         {"missing_required_relation", "isolated_entity", "small_component",
          "entity_without_evidence"}},
    };
    for (const Case& c : cases) {
        const gd::Report report = build(db, "ws1", c.limit);
        std::vector<std::string> kinds;
        for (const gd::Issue& issue : report.issues) {
            kinds.push_back(issue.kind);
        }
        EXPECT_EQ(kinds, c.kinds) << c.limit;
        // The total counts the issues in the report, not those the cap left out, so a total equal
        // to the limit may mean that more problems exist.
        EXPECT_EQ(report.summary.issues_total, c.kinds.size());
        // The rule counts as evaluated even with a limit of 0, where it cannot add an issue.
        EXPECT_EQ(report.summary.rules_evaluated, 1U);
        const gd::Summary& s = report.summary;
        // The seven counters must add up to the total, so a step that raised its counter without
        // adding an issue, or the reverse, would be caught. This holds here because the ontology
        // exists: an issue about an absent ontology has no counter of its own.
        EXPECT_EQ(s.missing_required_relations + s.cardinality_violations + s.isolated_entities +
                      s.small_components + s.relation_type_mismatches + s.evidence_gaps +
                      s.ontology_coverage_gaps,
                  c.kinds.size());
    }

    // Five isolated entities and nothing before them: the cap stops the step at three.
    const Database isolated = test_support::schemaDb();
    // The ontology is named like the workspace, so the fallback finds it and no issue about an
    // absent ontology takes a place under the cap. There are no rules either.
    isolated.exec("INSERT INTO workspaces (id, workspace_id) VALUES ('w', 'w');"
                  "INSERT INTO ontologies (ontology_id, workspace_id, name) VALUES ('w', 'w', 'o');"
                  "INSERT INTO graph_entity (entity_id, workspace_id, entity_type, name) VALUES "
                  "(1, 'w', 'T', 'a'), (2, 'w', 'T', 'b'), (3, 'w', 'T', 'c'), (4, 'w', 'T', 'd'),"
                  "(5, 'w', 'T', 'e')");
    const gd::Report capped = build(isolated, "w", 3);
    ASSERT_EQ(capped.issues.size(), 3U);
    EXPECT_EQ(capped.summary.isolated_entities, 3U);
    // None of the five entities has evidence, so an uncapped report would list gaps for them. Zero
    // shows that the later step respects the places already used.
    EXPECT_EQ(capped.summary.evidence_gaps, 0U);
    // The kept issues are those with the lowest entity ids, 1 to 3, so a capped report does not
    // depend on chance.
    EXPECT_EQ(capped.issues.back().entity_id, 3U);
}

TEST(DiagnosticsReport, AMissingOntologyIsReportedBeyondTheCap) {
    const Database db = test_support::schemaDb();
    for (const std::uint64_t limit : {0, 200}) {
        // No row at all exists for this workspace. The report still succeeds, and with a limit of
        // 0 it holds one issue, which is the exception to the cap.
        const gd::Report report = build(db, "nowhere", limit);
        // The summary names the id that the fallback built, although there is no such ontology.
        // All counters remain zero while the total is 1.
        EXPECT_EQ(report.summary, (gd::Summary{.workspace_id = "nowhere",
                                               .ontology_id = "nowhere::default",
                                               .issues_total = 1}));
        EXPECT_EQ(issueLines(report),
                  (std::vector<std::string>{
                      "workspace_default_ontology_missing - - - - - - | error | Workspace nowhere "
                      "has no default ontology configured or imported for nowhere::default | "
                      "set_workspace_default_ontology_or_import_ontology"}));
    }
    // A requested ontology that does not exist is named, and still used for the rules; the
    // issue takes one place under the cap.
    const Database ws = f1();
    // Foreign keys are switched off so that a rule can be stored for an ontology that has no row.
    ws.exec("PRAGMA foreign_keys = OFF");
    addRule(ws,
            "('g', 'ghost', 'ws1', 'Company', 'owns', 'out', NULL, 1, NULL, 'high', 'owner', 1, "
            "'{}')");
    // The three places go to the absent ontology, to Acme, which owns nothing and so breaks rule
    // g, and to Bob. The Ada and Acme component and the evidence gaps come later and no longer
    // fit.
    const gd::Report report = build(ws, "ws1", 3, 2, "ghost");
    EXPECT_EQ(issueLines(report),
              (std::vector<std::string>{
                  "workspace_default_ontology_missing - - - - - - | error | Workspace ws1 has no "
                  "default ontology configured or imported for ghost | "
                  "set_workspace_default_ontology_or_import_ontology",
                  "missing_required_relation 2 - g 0 1 - | high | owner | "
                  "add_or_confirm_required_relation",
                  "isolated_entity 3 - - - - - | warning | Entity Bob has no graph relations | "
                  "connect_entity_or_confirm_it_is_intentionally_standalone"}));
}

TEST(DiagnosticsReport, RuleBoundsFiltersAndMismatches) {
    const Database db = f1();
    // Beta and Gamma differ in their tier, which the filter of rule b reads. With relation 10 from
    // the fixture, Ada now has three outgoing works_for relations, and relation 13 runs between
    // two companies.
    db.exec("INSERT INTO graph_entity (entity_id, workspace_id, entity_type, name, metadata_json) "
            "VALUES (4, 'ws1', 'Company', 'Beta', '{\"tier\":\"gold\"}'),"
            "(5, 'ws1', 'Company', 'Gamma', '{\"tier\":\"tin\"}');"
            // Ada works for three companies; Beta wrongly "works for" Gamma.
            "INSERT INTO graph_relation (relation_id, workspace_id, relation_type, source_id, "
            "target_id) VALUES (11, 'ws1', 'works_for', 1, 4), (12, 'ws1', 'works_for', 1, 5),"
            "(13, 'ws1', 'works_for', 4, 5)");
    // Rule a has both bounds and is broken from both sides: Ada has 3 where 2 is the most, Bob has
    // 0 where 1 is the least. Rule b counts incoming relations. Gamma receives 12 from Ada and 13
    // from Beta, but only 12 starts at a Person, so it has 1 of the 2 needed.
    addRule(db,
            "('a', 'ws1::core', 'ws1', 'Person', 'works_for', 'out', NULL, 1, 2, 'warning', "
            "'at most two employers', 1, '{}'),"
            "('b', 'ws1::core', 'ws1', 'Company', 'works_for', 'in', 'Person', 2, NULL, 'info', "
            "'tin needs staff', 1, "
            "'{\"entity_filter\":{\"metadata\":{\"tier\":{\"one_of\":[\"tin\"]}}}}')");
    const gd::Report report = build(db, "ws1", 200, 1);
    std::vector<std::string> lines = issueLines(report);
    // The report goes on with isolated entities and evidence gaps, which other tests cover. If it
    // had fewer than four issues, resize would pad with empty strings and the comparison would
    // fail.
    lines.resize(4);
    // An issue about too many relations shows both bounds, whereas one about too few shows the
    // minimum only, even if the rule has a maximum, as Bob's line does. Type mismatches follow the
    // rules and come before the isolated entities.
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  "too_many_relations 1 - a 3 1 2 | warning | at most two employers | "
                  "review_duplicate_or_conflicting_relations",
                  "missing_required_relation 3 - a 0 1 - | warning | at most two employers "
                  "| add_or_confirm_required_relation",
                  // Only Gamma passes the filter (Acme, with one employee, would fail the rule),
                  // and only its employee of type Person counts.
                  "missing_required_relation 5 - b 1 2 - | info | tin needs staff | "
                  "add_or_confirm_required_relation",
                  "relation_type_mismatch - 13 - - - - | error | Relation works_for does not "
                  "match ontology source/target types | "
                  "review_relation_type_or_endpoint_types",
              }));
    EXPECT_EQ(report.summary.cardinality_violations, 1U);
    EXPECT_EQ(report.summary.missing_required_relations, 2U);
    EXPECT_EQ(report.summary.relation_type_mismatches, 1U);
    EXPECT_EQ(report.summary.small_components, 0U); // off below 2
}

// A rule whose stored metadata is not JSON (only a file from before imports checked the text
// holds one) is left out with one warning naming it, also once the cap is reached; the other
// rules still give their issues.
TEST(DiagnosticsReport, AMalformedRuleIsLeftOutWithAWarning) {
    const Database db = f1();
    addR1(db);
    for (const std::uint64_t limit : {std::uint64_t{200}, std::uint64_t{0}}) {
        SCOPED_TRACE(limit);
        // The baseline is built before r2 is added and with the same limit, so any difference
        // afterwards comes from r2 alone.
        const std::vector<std::string> without = issueLines(build(db, "ws1", limit));
        addRule(db, "('r2', 'ws1::core', 'ws1', 'Person', 'x', 'out', NULL, 1, NULL, 'w', 'L', 1, "
                    "'not json')");
        // The capture has to exist before the build, because the warning goes to stderr while the
        // report is being made. The baseline build ran outside it.
        test_support::StderrCapture capture;
        const gd::Report report = build(db, "ws1", limit);
        EXPECT_EQ(capture.take(), "warning: gap rule r2: stored metadata_json is not valid JSON "
                                  "(SyntaxError); the rule is skipped\n");
        // Only the issues are compared. Whether the skipped rule counts in rules_evaluated is left
        // open by this test.
        EXPECT_EQ(issueLines(report), without);
        // The rule has to go before the next round, which builds its baseline without r2 and then
        // inserts the same id again.
        db.exec("DELETE FROM graph_gap_rules WHERE rule_id = 'r2'");
    }
}

TEST(DiagnosticsReport, EvidenceAndCoverage) {
    const Database db = f1();
    // Each row supplies one form of evidence: a chunk for Ada, a document for Bob and a document
    // reference in a property for relation 10. Acme's chunk row names workspace 'other', so Acme
    // alone should remain a gap.
    db.exec("INSERT INTO graph_entity_chunk (entity_id, workspace_id, collection_id, doc_id, "
            "chunk_index) VALUES (1, 'ws1', 'c', 1, 0), (2, 'other', 'c', 1, 0);"
            "INSERT INTO graph_entity_document (entity_id, doc_id, table_id) VALUES (3, 1, 1);"
            "INSERT INTO graph_relation_property (relation_id, property_key, value_type, "
            "ref_doc_id) VALUES (10, 'source', 'doc_ref', 5)");
    // The same fact object is written three times. Workspace and schema stay as set here, and the
    // loop replaces id, content and facets, so no field may keep a value meant for the previous
    // fact.
    facts_sqlite::FactWrite fact;
    fact.workspace_id = "ws1";
    fact.schema_id = "quellfin:taxonomy";
    // Node Ada matches the name of an entity and counts as covered. Zed and Kay match none: Zed
    // has a label but no criticality, Kay the reverse, so together they show both the given values
    // and the defaults.
    for (const auto& [id, facets] :
         {std::pair{"f1", R"({"node_id":"Zed","label":"Zed node"})"},
          std::pair{"f2", R"({"node_id":"Ada"})"},
          std::pair{"f3", R"({"node_id":"Kay","criticality":"high"})"}}) {
        fact.id = id;
        fact.content = id;
        fact.facets_json = facets;
        facts_sqlite::writeFact(db, fact);
    }
    // A small_max of 0 switches the component step off, so the pair Ada and Acme does not appear
    // in the expected list.
    const gd::Report report = build(db, "ws1", 200, 0);
    // Coverage issues put the node id in the rule id field, which is why Kay and Zed stand in that
    // column. Kay has no label, so the text names f3, here both the id and the content of the
    // fact. Its criticality becomes the severity, and without one the severity is normal. Kay
    // comes before Zed although its fact was written last.
    EXPECT_EQ(issueLines(report),
              (std::vector<std::string>{
                  "isolated_entity 3 - - - - - | warning | Entity Bob has no graph relations | "
                  "connect_entity_or_confirm_it_is_intentionally_standalone",
                  // The chunk of entity 2 lies in another workspace.
                  "entity_without_evidence 2 - - - - - | warning | Entity Acme has no document or "
                  "chunk evidence | attach_source_document_or_chunk_evidence",
                  "ontology_coverage_gap - - Kay - - - | high | Ontology or taxonomy node f3 is "
                  "not covered by the graph | add_matching_graph_entity_or_confirm_out_of_scope",
                  "ontology_coverage_gap - - Zed - - - | normal | Ontology or taxonomy node Zed "
                  "node is not covered by the graph | "
                  "add_matching_graph_entity_or_confirm_out_of_scope",
              }));
    EXPECT_EQ(report.summary.ontology_coverage_gaps, 2U);
    EXPECT_EQ(report.summary.evidence_gaps, 1U);
}

// Components of the live graph by breadth-first search, the oracle for the union-find: for each
// live entity, the smallest id of its component and the component's size.
std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>>
componentsByBfs(const std::vector<std::uint64_t>& live,
                const std::vector<std::pair<std::uint64_t, std::uint64_t>>& edges) {
    std::map<std::uint64_t, std::vector<std::uint64_t>> adjacent;
    const std::set<std::uint64_t> alive(live.begin(), live.end());
    for (const auto& [a, b] : edges) {
        // A relation with an end outside the live set joins nothing. This drops deprecated
        // entities as well as those of another workspace, and leaves an entity with no other
        // relations as a component of size 1.
        if (alive.count(a) != 0 && alive.count(b) != 0) {
            adjacent[a].push_back(b);
            adjacent[b].push_back(a);
        }
    }
    std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> component;
    // The input must be in ascending order. Only then is the first entity not yet reached also the
    // smallest id of its component, which the result promises.
    for (const std::uint64_t start : live) {
        if (component.count(start) != 0) {
            continue;
        }
        // This vector is both the queue and the list of members. It grows while being read, so the
        // loop uses an index, as an iterator would become invalid when the vector reallocates.
        std::vector<std::uint64_t> members{start};
        // The size is 0 for now and is filled in once the whole component is known.
        component[start] = {start, 0};
        for (std::size_t i = 0; i < members.size(); ++i) {
            for (const std::uint64_t m : adjacent[members[i]]) {
                // Insertion succeeds only the first time an entity is reached, so cycles, parallel
                // relations and self relations cannot add it twice. With live entities 1, 2, 3 and
                // relations 1-2 and 2-3, the members become 1, 2, 3 and each entity maps to
                // smallest id 1 and size 3.
                if (component.emplace(m, std::pair{start, 0}).second) {
                    members.push_back(m);
                }
            }
        }
        for (const std::uint64_t m : members) {
            component[m].second = members.size();
        }
    }
    return component;
}

TEST(DiagnosticsReport, SmallComponentsMatchABreadthFirstOracle) {
    // The fixed seed makes a failing round repeatable. The order of the random draws is part of
    // that: adding or moving one changes the graphs of everything after it.
    std::mt19937_64 random(18);
    // One store, one workspace per round: each round also shows that the other rounds' rows stay
    // out of its report.
    const Database db = test_support::schemaDb();
    for (int round = 0; round < 40; ++round) {
        const std::string workspace = "w" + std::to_string(round);
        // Ids start at 1000 times the round plus 1 and a round has at most 31 entities, so rounds
        // cannot overlap. The foreign ids count down from 999999 and stay far above the highest id
        // used, 39031.
        const std::uint64_t base = 1000 * static_cast<std::uint64_t>(round);
        const std::uint64_t foreign = 999999 - static_cast<std::uint64_t>(round);
        const std::uint64_t n = 2 + random() % 30;
        std::vector<std::uint64_t> live;
        std::string sql = "INSERT INTO graph_entity (entity_id, workspace_id, entity_type, name, "
                          "deprecated_at) VALUES ";
        for (std::uint64_t id = base + 1; id <= base + n; ++id) {
            const bool deprecated = random() % 8 == 0;
            if (!deprecated) {
                // Ids are appended in rising order, as the breadth-first search requires.
                live.push_back(id);
            }
            sql += (id == base + 1 ? "(" : ",(") + std::to_string(id) + ", '" + workspace +
                   "', 'T', 'e" + std::to_string(id) + "', " + (deprecated ? "1" : "NULL") + ")";
        }
        // One entity of workspace x is added in each round, so that some relations can lead out of
        // the workspace. Its id and name differ from round to round.
        db.exec(sql + ", (" + std::to_string(foreign) + ", 'x', 'T', 'foreign" + workspace +
                "', NULL)");
        std::vector<std::pair<std::uint64_t, std::uint64_t>> edges;
        const std::uint64_t m = random() % (n + 5);
        for (std::uint64_t i = 0; i < m; ++i) {
            const std::uint64_t a = base + 1 + random() % n;
            // About one relation in ten ends at the foreign entity. The two ends may also be equal
            // or deprecated, so the graphs include self relations and relations that must join
            // nothing.
            const std::uint64_t b = random() % 10 == 0 ? foreign : base + 1 + random() % n;
            const bool deprecated = random() % 6 == 0;
            if (!deprecated) {
                // Live relations are kept whatever their ends are, since the oracle sorts out
                // unusable ends itself.
                edges.emplace_back(a, b);
            }
            db.exec("INSERT INTO graph_relation (workspace_id, relation_type, source_id, "
                    "target_id, deprecated_at) VALUES ('" +
                    workspace + "', 'r', " + std::to_string(a) + ", " + std::to_string(b) + ", " +
                    (deprecated ? "1" : "NULL") + ")");
        }
        const std::uint64_t small_max = 2 + random() % 6;
        // The largest possible limit keeps the cap from hiding components. No ontology named "w"
        // exists, so the report also holds an issue about that, which the loop below passes over
        // together with the other kinds.
        const gd::Report report = build(db, workspace, UINT64_MAX, small_max, "w");
        const auto component = componentsByBfs(live, edges);

        // Every small component is reported exactly once, at one of its members, with its size.
        std::map<std::uint64_t, std::uint64_t> expected;
        for (const auto& [id, of] : component) {
            // Components of size 1 are not expected here: an entity on its own is a matter for the
            // isolated step. The upper bound is inclusive.
            if (of.second >= 2 && of.second <= small_max) {
                expected[of.first] = of.second;
            }
        }
        std::map<std::uint64_t, std::uint64_t> found;
        // Real ids start at 1, so 0 lies below the first representative.
        std::uint64_t previous = 0;
        for (const gd::Issue& issue : report.issues) {
            if (issue.kind != "small_component") {
                continue;
            }
            const std::uint64_t id = *issue.entity_id;
            EXPECT_GT(id, previous) << "round " << round; // ascending representatives
            previous = id;
            // The reported entity must be live. The assertion also protects the lookup below,
            // which would throw for an unknown id.
            ASSERT_EQ(component.count(id), 1U) << "round " << round;
            const auto [smallest, size] = component.at(id);
            EXPECT_EQ(static_cast<std::uint64_t>(*issue.observed_count), size);
            // The representative need not be the smallest member, so the issue is translated to
            // the smallest id before comparing. If a component were reported twice, through two
            // members, the insertion would fail here.
            EXPECT_TRUE(found.emplace(smallest, size).second) << "round " << round;
            EXPECT_EQ(issue.label, "Small disconnected component of " + std::to_string(size) +
                                       " entities around e" + std::to_string(id));
        }
        EXPECT_EQ(found, expected) << "round " << round;
        EXPECT_EQ(report.summary.small_components, found.size());
    }
}

TEST(DiagnosticsReport, ComponentEdgeCases) {
    struct Case {
        std::string_view relations; // (source, target, deprecated_at)
        std::uint64_t small_max;
        std::vector<std::string> components; // "entity:size"
        std::vector<std::uint64_t> isolated;
    };
    // Entities 1, 2 and 3 are live and 4 is deprecated in every case. A pair with small_max 1
    // gives no component issue, and its members are not isolated either. The chain 1-2-3 has size
    // 3, so it is reported with a maximum of 3 but not with 2.
    const Case cases[] = {
        {"(1, 2, NULL)", 2, {"1:2"}, {3}},
        {"(1, 2, NULL)", 1, {}, {3}},
        {"(1, 2, NULL), (2, 3, NULL)", 2, {}, {}},
        {"(1, 2, NULL), (2, 3, NULL)", 3, {"1:3"}, {}},
        // Joined only by a deprecated relation: two isolated entities, no component.
        {"(1, 2, 5)", 2, {}, {1, 2, 3}},
        // A relation to the deprecated entity 4 joins nothing but keeps 3 off the isolated list.
        {"(3, 4, NULL)", 2, {}, {1, 2}},
        // The root is the source side's: 3 joined into 2's group.
        {"(2, 3, NULL)", 2, {"2:2"}, {1}},
        {"(3, 2, NULL)", 2, {"3:2"}, {1}},
    };
    for (const Case& c : cases) {
        const Database db = test_support::schemaDb();
        // SQLite names the columns of a bare VALUES list column1, column2 and so on. The outer
        // SELECT uses these names to add the workspace and type, which keeps the cases down to
        // three values per relation.
        db.exec("INSERT INTO graph_entity (entity_id, workspace_id, entity_type, name, "
                "deprecated_at) VALUES (1, 'w', 'T', 'a', NULL), (2, 'w', 'T', 'b', NULL), "
                "(3, 'w', 'T', 'c', NULL), (4, 'w', 'T', 'd', 9);"
                "INSERT INTO graph_relation (source_id, target_id, deprecated_at, workspace_id, "
                "relation_type) SELECT column1, column2, column3, 'w', 'r' FROM (VALUES " +
                std::string(c.relations) + ")");
        const gd::Report report = build(db, "w", 200, c.small_max, "w");
        std::vector<std::string> components;
        std::vector<std::uint64_t> isolated;
        for (const gd::Issue& issue : report.issues) {
            if (issue.kind == "small_component") {
                components.push_back(std::to_string(*issue.entity_id) + ":" +
                                     std::to_string(*issue.observed_count));
            } else if (issue.kind == "isolated_entity") {
                isolated.push_back(*issue.entity_id);
            }
        }
        EXPECT_EQ(components, c.components) << c.relations << " max " << c.small_max;
        EXPECT_EQ(isolated, c.isolated) << c.relations;
    }
}

// A step that fails midway must fail the build: a report that silently stopped early would
// pass for a cleaner graph. The progress handler interrupts the connection after a given number
// of virtual machine instructions; with any budget short of the whole build's, the build fails
// with StepFailed, wherever in its steps the interruption falls.
int countDown(void* budget) {
    int& left = *static_cast<int*>(budget);
    // A nonzero result makes SQLite interrupt the running statement. A budget of 3 lets two calls
    // pass and stops at the third. The counter stays at or below zero afterwards, so further
    // statements are interrupted too until the budget is set again.
    return --left <= 0 ? 1 : 0;
}

int countUp(void* count) {
    // The result 0 lets the statement go on, so counting does not disturb the build.
    ++*static_cast<int*>(count);
    return 0;
}

TEST(DiagnosticsReport, AStepFailureMidScanIsAnError) {
    const Database db = f1();
    addR1(db);
    const std::vector<std::string> whole = issueLines(build(db, "ws1"));
    int total = 0;
    // An interval of 1 calls the handler as often as SQLite allows. The budgets below use the same
    // interval, so they are in the same unit as this total.
    sqlite3_progress_handler(db.handle(), 1, countUp, &total);
    build(db, "ws1");
    // The handler has to be removed before other statements run, or they would be added to the
    // total.
    sqlite3_progress_handler(db.handle(), 0, nullptr, nullptr);
    // A very small total would mean that the handler hardly ran, and the samples below would prove
    // little.
    ASSERT_GT(total, 100);

    const int kSamples = 120;
    for (int k = 0; k <= kSamples; ++k) {
        // The samples spread evenly from 1 to the total, both included. With a total of 1201 the
        // step is 10, giving 1, 11, 21 and so on. The last one equals the total and still
        // interrupts, at the final call. The product is formed in long long so that it cannot
        // overflow int.
        const int budget = 1 + static_cast<int>(static_cast<long long>(total - 1) * k / kSamples);
        int left = budget;
        sqlite3_progress_handler(db.handle(), 1, countDown, &left);
        const std::optional<Error> error = errorOf([&] { build(db, "ws1"); });
        // SQLite keeps the pointer to the local counter, so the handler must be removed before
        // that variable goes out of scope.
        sqlite3_progress_handler(db.handle(), 0, nullptr, nullptr);
        EXPECT_EQ(error, Error::StepFailed) << budget << " of " << total;
    }
    // One more than the total leaves the counter at 1 after the last call, so nothing is
    // interrupted. This shows that the failures above come from the budget and not from having a
    // handler installed.
    int left = total + 1;
    sqlite3_progress_handler(db.handle(), 1, countDown, &left);
    std::optional<gd::Report> report;
    EXPECT_EQ(errorOf([&] { report = build(db, "ws1"); }), std::nullopt);
    sqlite3_progress_handler(db.handle(), 0, nullptr, nullptr);
    ASSERT_TRUE(report.has_value());
    // The interrupted builds must leave nothing behind on the connection: the complete report
    // equals the one made before them.
    EXPECT_EQ(issueLines(*report), whole);

    // The rule load and both queries of the ontology resolution fail the same way.
    for (int budget = 1; budget < 4; ++budget) {
        int rest = budget;
        sqlite3_progress_handler(db.handle(), 1, countDown, &rest);
        EXPECT_EQ(errorOf([&] { gd::loadRules(db, "ws1::core", "ws1"); }), Error::StepFailed);
        // The load above has used up the budget, so it is refilled. Otherwise the resolution would
        // be stopped at its first call in each round and the larger budgets would test nothing
        // new.
        rest = budget;
        EXPECT_EQ(errorOf([&] { gd::resolveOntologyId(db, "ws1", std::nullopt); }),
                  Error::StepFailed);
        sqlite3_progress_handler(db.handle(), 0, nullptr, nullptr);
    }
}

TEST(DiagnosticsReport, HotStatementsUseIndexes) {
    const Database db = test_support::schemaDb();
    // Each entry pairs a statement with a table name or alias and the index expected for it. The
    // count for either direction is listed twice because it has to use both the source and the
    // target index. Names starting with sqlite_autoindex belong to indexes that SQLite creates for
    // PRIMARY KEY and UNIQUE constraints and numbers per table, so changing those constraints can
    // change the names.
    const test_support::IndexedPlan plans[] = {
        {std::string(gd::sql::kRuleSubjects), "graph_entity", "sqlite_autoindex_graph_entity_1",
         true},
        {std::string(gd::sql::kCountOut), "r", "graph_relation_source_live_idx"},
        {std::string(gd::sql::kCountIn), "r", "graph_relation_target_live_idx"},
        {std::string(gd::sql::kCountEither), "r", "graph_relation_source_live_idx"},
        {std::string(gd::sql::kCountEither), "r", "graph_relation_target_live_idx"},
        {std::string(gd::sql::kLoadRules), "graph_gap_rules", "graph_gap_rules_lookup_idx", true},
        {std::string(gd::sql::kFallbackOntology), "ontologies", "ontologies_workspace_idx", true},
        {std::string(gd::sql::kOntologyEntityTypeExists), "ontology_entity_types",
         "sqlite_autoindex_ontology_entity_types_1"},
        {std::string(gd::sql::kOntologyEdgeTypeExists), "ontology_edge_types",
         "sqlite_autoindex_ontology_edge_types_1"},
    };
    test_support::expectIndexedPlans(db, plans);
}

// ---------------------------------------------------------------------------------------------
// Documents

gd::Report oneIssueReport(std::string label) {
    // Builds a report by hand, without a database, to test the two document formats alone. The
    // issue keeps its own strings, so the label may go out of scope on return.
    gd::Report report;
    report.summary.workspace_id = "w";
    report.summary.ontology_id = "w::core";
    // The total is set by hand because appendIssue gets only the list of issues and cannot update
    // the summary. The test below adds a second issue and still expects 1 in the output.
    report.summary.issues_total = 1;
    gd::appendIssue(report.issues, {.kind = "isolated_entity",
                                    .severity = "warning",
                                    .label = label,
                                    .suggested_action = "act",
                                    .entity_id = 7,
                                    .observed_count = -3});
    return report;
}

TEST(DiagnosticsDocuments, JsonAndToonLayouts) {
    gd::Report report = oneIssueReport("Entity \"Zoë\"\\ has no graph relations");
    // The second issue uses the extremes: a label that is not valid UTF-8, the largest unsigned id
    // and both ends of the signed range. The lowest value is written as a subtraction because
    // 9223372036854775808 does not fit a signed 64-bit literal before the minus sign is applied.
    gd::appendIssue(report.issues, {.kind = "relation_without_evidence",
                                    .severity = "warning",
                                    .label = std::string_view("bad \xff byte"),
                                    .suggested_action = "a",
                                    .relation_id = 18446744073709551615ULL,
                                    .rule_id = "r",
                                    .expected_min = -9223372036854775807LL - 1,
                                    .expected_max = 9223372036854775807LL});
    // JSON writes every field and uses null for absent ones. The label with the invalid byte
    // becomes an array of byte values, with 255 for \xff, so the document remains valid UTF-8 and
    // no byte is lost. Large integers are written in full digits.
    EXPECT_EQ(gd::reportJson(report),
              R"({"kind":"graph_diagnostics_report","summary":{"workspace_id":"w",)"
              R"("ontology_id":"w::core","rules_evaluated":0,"issues_total":1,)"
              R"("missing_required_relations":0,"cardinality_violations":0,"isolated_entities":0,)"
              R"("small_components":0,"relation_type_mismatches":0,"evidence_gaps":0,)"
              R"("ontology_coverage_gaps":0},"issues":[{"kind":"isolated_entity",)"
              R"("severity":"warning","label":"Entity \"Zoë\"\\ has no graph relations",)"
              R"("suggested_action":"act","entity_id":7,"relation_id":null,"rule_id":null,)"
              R"("observed_count":-3,"expected_min":null,"expected_max":null},)"
              R"({"kind":"relation_without_evidence","severity":"warning",)"
              R"("label":[98,97,100,32,255,32,98,121,116,101],"suggested_action":"a",)"
              R"("entity_id":null,"relation_id":18446744073709551615,"rule_id":"r",)"
              R"("observed_count":null,"expected_min":-9223372036854775808,)"
              R"("expected_max":9223372036854775807}]})");
    // TOON leaves absent fields out and is shorter in other ways too: the summary stops after the
    // total, and the observed count is not shown although it is -3. Quotes, backslashes and the
    // invalid byte appear unchanged, as none of them breaks a line.
    EXPECT_EQ(gd::reportToon(report), "kind: graph_diagnostics_report\n"
                                      "summary:\n"
                                      "  workspace_id: w\n"
                                      "  ontology_id: w::core\n"
                                      "  rules_evaluated: 0\n"
                                      "  issues_total: 1\n"
                                      "issues:\n"
                                      "  - kind: isolated_entity\n"
                                      "    severity: warning\n"
                                      "    label: Entity \"Zoë\"\\ has no graph relations\n"
                                      "    entity_id: 7\n"
                                      "    suggested_action: act\n"
                                      "  - kind: relation_without_evidence\n"
                                      "    severity: warning\n"
                                      "    label: bad \xff byte\n"
                                      "    relation_id: 18446744073709551615\n"
                                      "    rule_id: r\n"
                                      "    suggested_action: a\n");

    // With no ontology id set, TOON drops the line while JSON writes null. The issues heading
    // stays even if the list is empty, so a reader can rely on it.
    gd::Report empty;
    empty.summary.workspace_id = "w";
    EXPECT_EQ(gd::reportToon(empty), "kind: graph_diagnostics_report\nsummary:\n"
                                     "  workspace_id: w\n  rules_evaluated: 0\n"
                                     "  issues_total: 0\nissues:\n");
    EXPECT_NE(gd::reportJson(empty).find(R"("ontology_id":null)"), std::string::npos);
    EXPECT_NE(gd::reportJson(empty).find(R"("issues":[]})"), std::string::npos);
}

TEST(DiagnosticsDocuments, ALineBreakInAValueCannotForgeToonLines) {
    // The second line of this label has the exact form that starts an issue in TOON. Written raw,
    // it would read as another issue with its own severity.
    const std::string forged = "Entity Eve\n  - kind: isolated_entity\r\n    severity: info";
    const std::string toon = gd::reportToon(oneIssueReport(forged));
    // Splits at each line feed and ignores text after the last one, which loses nothing because
    // the document ends with a line feed.
    const std::vector<std::string> lines = [&] {
        std::vector<std::string> out;
        std::size_t start = 0;
        for (std::size_t end; (end = toon.find('\n', start)) != std::string::npos;
             start = end + 1) {
            out.push_back(toon.substr(start, end - start));
        }
        return out;
    }();
    // One match is the real issue. An unescaped label would add a second.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "  - kind: isolated_entity"), 1);
    // Some readers also treat a carriage return as the end of a line, so it must not appear raw
    // either.
    EXPECT_EQ(toon.find('\r'), std::string::npos);
    // A value with line breaks is put in double quotes with the breaks written as \n and \r, and
    // so stays on one line. The label with quotes and a backslash in the layout test stays bare,
    // so quoting depends on what the value contains.
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "    label: \"Entity Eve\\n  - kind: isolated_entity\\r\\n    severity: "
                        "info\""),
              lines.end());
    // The JSON document escapes the same text.
    EXPECT_NE(gd::reportJson(oneIssueReport(forged)).find(R"(Eve\n  - kind)"), std::string::npos);
}

} // namespace
} // namespace graph_diagnostics_test
