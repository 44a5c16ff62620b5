// The pattern language end to end below the backend: what the parser makes of a text, what
// validation refuses, the statement texts of the plans and their query plans, and the documents
// the plans answer over a small graph.
#include "graph/graph_pattern.hpp"
#include "graph/graph_pattern_bridge.hpp"
#include "graph/graph_sqlite.hpp"
#include "store/facet_sqlite.hpp"
#include "support/hops_reference.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <variant>

namespace graph_pattern_test {
namespace {

using facet_sqlite::Database;
using graph_pattern::Predicate;
using graph_pattern::Query;

// Prints a node pattern as (variable:type), with the inline name quoted after the type when there
// is one. The name goes in as the parser left it, without escaping, so a name holding a quote
// shows it: the inline text {name: 'A, B'} is cut at its comma, leaves 'A with its opening quote,
// and prints as ''A'.
std::string describeNode(const graph_pattern::NodePattern& node) {
    std::string out = "(" + node.variable + ":" + node.entity_type;
    // This tests whether a name is present, not whether it has characters, so an empty inline name
    // would still print as a pair of quotes and stay distinct from a pattern without one.
    if (node.inline_name) {
        out += " '" + *node.inline_name + "'";
    }
    return out + ")";
}

// Prints a condition's value so that its kind can be read off: a text in quotes, a number after
// "#", a list in brackets. That is how the table tells n.a = 42, printed #42, from n.b = '42',
// printed '42'.
std::string describeValue(const Predicate::Value& value) {
    if (const auto* text = std::get_if<std::string>(&value)) {
        return "'" + *text + "'";
    }
    if (const auto* number = std::get_if<double>(&value)) {
        std::ostringstream out;
        // The stream keeps its default of six significant digits, enough for the numbers in the
        // parse table (-1.5e3 prints as #-1500). Two numbers that differ only further along would
        // print alike, so a case about precision needs another check.
        out << "#" << *number;
        return out.str();
    }
    std::string out = "[";
    for (const auto& member : std::get<std::vector<std::string>>(value)) {
        // A size above one means a member already follows the opening bracket, so a comma is due.
        // The test looks at the output and not at the member, which keeps empty members visible:
        // (a,,b) prints as ['a','','b'].
        out += (out.size() > 1 ? ",'" : "'") + member + "'";
    }
    return out + "]";
}

// One line per query: workspace | pattern | conditions | projection | limit | hops.
std::string describe(const Query& q) {
    // The parts are joined with fixed separators even when they are empty, so a query without
    // conditions still shows its empty slot as "| |". The expected texts in the parse table depend
    // on this exact spacing.
    std::string out = q.workspace_id + " | ";
    if (const auto* node = std::get_if<graph_pattern::NodePattern>(&q.match)) {
        out += describeNode(*node);
    } else {
        const auto& edge = std::get<graph_pattern::EdgePattern>(q.match);
        out += describeNode(edge.source) + "-[" + edge.relation_variable + ":" +
               edge.relation_type + "]->" + describeNode(edge.target);
    }
    out += " |";
    // The array is indexed by the numeric value of the predicate's operator, so its order has to
    // follow the enumerators of Predicate::Op from zero. Moving or adding an enumerator without
    // changing this list would print the wrong sign or read past its end.
    constexpr const char* kOps[] = {"=", ">", ">=", "<", "<=", "IN"};
    for (const auto& p : q.predicates) {
        out +=
            " " + p.path + " " + kOps[static_cast<int>(p.op)] + " " + describeValue(p.value) + ";";
    }
    out += " | ";
    // A field list prints in brackets and the other alternative as a bare BUNDLE. This keeps two
    // cases apart: PROJECT BUNDLE with no name is parsed as one field called BUNDLE and prints
    // [BUNDLE], while PROJECT BUNDLE projection_get prints BUNDLE.
    if (const auto* fields = std::get_if<graph_pattern::FieldList>(&q.project)) {
        out += "[";
        for (std::size_t i = 0; i < fields->size(); ++i) {
            out += (i > 0 ? "," : "") + (*fields)[i];
        }
        out += "]";
    } else {
        out += "BUNDLE";
    }
    out += " | " + std::to_string(q.limit) + " | ";
    // A missing range prints "-", so it cannot be mistaken for a range of one, which prints both
    // ends: HOPS 3 becomes 3..3.
    out += q.hops ? std::to_string(q.hops->min) + ".." + std::to_string(q.hops->max) : "-";
    return out;
}

// One expected string serves both outcomes. A description contains " | " separators and an error
// name does not, so a query that parses cannot match a case that expects an error, nor the other
// way round.
struct ParseCase {
    std::string text;
    // The description of the parsed query, or the error's name.
    std::string expected;
};

// Only Failure is turned into a name. Any other exception leaves the function and makes the test
// fail, so a crash-like error in the parser is not taken for one of its documented refusals.
std::string parseOutcome(const std::string& text) {
    try {
        return describe(graph_pattern::parse(text));
    } catch (const Failure& failure) {
        return std::string(errorName(failure.code()));
    }
}

// Ends with a newline, so that each case can append whole lines. The clauses are recognised line
// by line, and without the break the next clause would become part of the MATCH text.
const std::string kHead = "WORKSPACE acme\nMATCH (n:Company)\n";

// Each case gives a text to the parser alone, without validation, so patterns that validation
// would refuse are accepted here. (:Company) with its empty variable parses in this table, while
// the validation table below expects InvalidMatch for the same form.
TEST(GraphPatternParse, ClausesPatternsConditionsAndErrors) {
    // Some results follow from how a condition is split. In n.confidence => 0.5 the operator found
    // is "=", which leaves the text "> 0.5" as the value. In n.name = 'a>=b' the ">=" wins over
    // the earlier "=", so the path becomes "n.name = 'a" and the value "b'". Repeated clauses keep
    // the last one: LIMIT 5 followed by LIMIT 7 gives 7.
    const ParseCase cases[] = {
        // Clauses, their order and the missing-clause errors.
        {"WORKSPACE acme\nMATCH (n:Company)", "MissingProject"},
        {"PROJECT n.name", "MissingWorkspace"},
        {"WORKSPACE acme\nPROJECT n.name", "MissingMatch"},
        {"WORKSPACE acme\nmatch (n:Company)\nPROJECT n.name", "MissingMatch"},
        {kHead + "PROJECT n.name", "acme | (n:Company) | | [n.name] | 100 | -"},
        {"  WORKSPACE  a b \r\n# note\nMATCH (n:C)\r\nPROJECT n.name\r\n",
         "a b | (n:C) | | [n.name] | 100 | -"},
        {"WORKSPACE x\nWORKSPACE y\nMATCH (a:A)\nMATCH (b:B)\nPROJECT a.name\nPROJECT b.name",
         "y | (b:B) | | [b.name] | 100 | -"},
        {"WORKSPACE x\nMATCH (a:A)\nMATCH (b:B\nPROJECT a.name", "InvalidMatch"},
        {"WORKSPACE\tx\nMATCH (a:A)\nPROJECT a.name", "MissingWorkspace"},
        // LIMIT and HOPS.
        {kHead + "PROJECT n.name\nLIMIT 1000", "acme | (n:Company) | | [n.name] | 1000 | -"},
        {kHead + "PROJECT n.name\nLIMIT 1001", "InvalidLimit"},
        {kHead + "PROJECT n.name\nLIMIT 0", "InvalidLimit"},
        {kHead + "PROJECT n.name\nLIMIT +5", "InvalidLimit"},
        {kHead + "PROJECT n.name\nLIMIT 1_0", "InvalidLimit"},
        {kHead + "PROJECT n.name\nLIMIT 99999999999999999999999", "InvalidLimit"},
        {kHead + "PROJECT n.name\nLIMIT 5\nLIMIT 7", "acme | (n:Company) | | [n.name] | 7 | -"},
        {kHead + "PROJECT n.name\nHOPS 3", "acme | (n:Company) | | [n.name] | 100 | 3..3"},
        {kHead + "PROJECT n.name\nHOPS 1 .. 3", "acme | (n:Company) | | [n.name] | 100 | 1..3"},
        {kHead + "PROJECT n.name\nHOPS 1..18446744073709551615",
         "acme | (n:Company) | | [n.name] | 100 | 1..18446744073709551615"},
        {kHead + "PROJECT n.name\nHOPS 1..18446744073709551616", "InvalidPredicate"},
        {kHead + "PROJECT n.name\nHOPS 3..1", "InvalidPredicate"},
        {kHead + "PROJECT n.name\nHOPS 0", "InvalidPredicate"},
        {kHead + "PROJECT n.name\nHOPS many", "InvalidPredicate"},
        // An error inside a line wins over a missing clause, and an earlier line over a later.
        {"LIMIT 0\nHOPS 0", "InvalidLimit"},
        {"HOPS 0\nLIMIT 0", "InvalidPredicate"},
        // Node patterns and the inline name.
        {"WORKSPACE a\nMATCH (n:Company {name: 'Acme'})\nPROJECT n.name",
         "a | (n:Company 'Acme') | | [n.name] | 100 | -"},
        {"WORKSPACE a\nMATCH (n:Company {id: 7})\nPROJECT n.name",
         "a | (n:Company) | | [n.name] | 100 | -"},
        {"WORKSPACE a\nMATCH (n:Company {id: 7, names: Bob, name: 'x'})\nPROJECT n.name",
         "a | (n:Company 'Bob') | | [n.name] | 100 | -"},
        {"WORKSPACE a\nMATCH (n:Company {name: 'A, B'})\nPROJECT n.name",
         "a | (n:Company ''A') | | [n.name] | 100 | -"},
        {"WORKSPACE a\nMATCH (n:Company {name 'Acme'})\nPROJECT n.name", "InvalidMatch"},
        {"WORKSPACE a\nMATCH (n:Company {name: 'Acme')\nPROJECT n.name", "InvalidMatch"},
        {"WORKSPACE a\nMATCH (n:Company } x {)\nPROJECT n.name", "InvalidMatch"},
        {"WORKSPACE a\nMATCH (n)\nPROJECT n.name", "InvalidMatch"},
        {"WORKSPACE a\nMATCH n:Company\nPROJECT n.name", "InvalidMatch"},
        {"WORKSPACE a\nMATCH ()\nPROJECT n.name", "InvalidMatch"},
        {"WORKSPACE a\nMATCH (:Company)\nPROJECT n.name", "a | (:Company) | | [n.name] | 100 | -"},
        // Edge patterns.
        {"WORKSPACE a\nMATCH (a:A)-[r:R]->(b:B)\nPROJECT b.name",
         "a | (a:A)-[r:R]->(b:B) | | [b.name] | 100 | -"},
        {"WORKSPACE a\nMATCH (a:A {name: 'x'})-[ r : R ]->  (b:B {name: y})\nPROJECT b.name",
         "a | (a:A 'x')-[r:R]->(b:B 'y') | | [b.name] | 100 | -"},
        {"WORKSPACE a\nMATCH (a:A) -[r:R]->(b:B)\nPROJECT b.name", "InvalidMatch"},
        {"WORKSPACE a\nMATCH (a:A)-[R]->(b:B)\nPROJECT b.name", "InvalidMatch"},
        {"WORKSPACE a\nMATCH a:A]->(b:B)\nPROJECT b.name", "InvalidMatch"},
        {"WORKSPACE a\nMATCH (a:A)-[r:R]->(b:B)-[s:S]->(c:C)\nPROJECT b.name",
         "a | (a:A)-[r:R]->(b:B)-[s:S]->(c:C) | | [b.name] | 100 | -"},
        {"WORKSPACE a\nMATCH (a:A)<-[r:R]-(b:B)\nPROJECT b.name",
         "a | (a:A)<-[r:R]-(b:B) | | [b.name] | 100 | -"},
        // Conditions and values.
        {kHead + "WHERE n.name = 'x AND y'\nPROJECT n.name", "InvalidPredicate"},
        {kHead + "WHERE n.confidence >= 0.5\nPROJECT n.name",
         "acme | (n:Company) | n.confidence >= #0.5; | [n.name] | 100 | -"},
        {kHead + "WHERE n.confidence => 0.5\nPROJECT n.name",
         "acme | (n:Company) | n.confidence = '> 0.5'; | [n.name] | 100 | -"},
        {kHead + "WHERE n.name = 'a>=b'\nPROJECT n.name",
         "acme | (n:Company) | n.name = 'a >= 'b''; | [n.name] | 100 | -"},
        {kHead + "WHERE n.a = 42 AND n.b = '42' AND n.c = Acme AND n.d =\nPROJECT n.name",
         "acme | (n:Company) | n.a = #42; n.b = '42'; n.c = 'Acme'; n.d = ''; | [n.name] | 100 | "
         "-"},
        {kHead + "WHERE n.a < -1.5e3\nAND n.b > +2.\nAND n.c <= .5\nPROJECT n.name",
         "acme | (n:Company) | n.a < #-1500; n.b > #2; n.c <= #0.5; | [n.name] | 100 | -"},
        // Only finite numbers in the plain decimal form are numbers.
        {kHead + "WHERE n.a = inf AND n.b = nan AND n.c = 1e999 AND n.d = 0x1p3 AND n.e = 1_0 AND "
                 "n.f = 1e\nPROJECT n.name",
         "acme | (n:Company) | n.a = 'inf'; n.b = 'nan'; n.c = '1e999'; n.d = '0x1p3'; n.e = "
         "'1_0'; n.f = '1e'; | [n.name] | 100 | -"},
        {kHead + "WHERE n.name = 'it's'\nPROJECT n.name",
         "acme | (n:Company) | n.name = 'it's'; | [n.name] | 100 | -"},
        {kHead + "WHERE n.entity_type IN ('A', 'B')\nPROJECT n.name",
         "acme | (n:Company) | n.entity_type IN ['A','B']; | [n.name] | 100 | -"},
        {kHead + "WHERE n.x IN (1, 2)\nAND n.y IN ()\nAND n.z IN (a,,b)\nPROJECT n.name",
         "acme | (n:Company) | n.x IN ['1','2']; n.y IN ['']; n.z IN ['a','','b']; | [n.name] | "
         "100 | -"},
        {kHead + "WHERE n.entity_type IN 'A'\nPROJECT n.name", "InvalidPredicate"},
        {kHead + "WHERE n.entity_type in ('A')\nPROJECT n.name", "InvalidPredicate"},
        {kHead + "WHERE n.a = 1 AND  AND n.b = 2\nPROJECT n.name", "InvalidPredicate"},
        {kHead + "AND n.a = 1\nPROJECT n.name",
         "acme | (n:Company) | n.a = #1; | [n.name] | 100 | -"},
        // Projections.
        {kHead + "PROJECT a.name, , b.name", "acme | (n:Company) | | [a.name,b.name] | 100 | -"},
        {kHead + "PROJECT , ,", "acme | (n:Company) | | [] | 100 | -"},
        {kHead + "PROJECT BUNDLE projection_get", "acme | (n:Company) | | BUNDLE | 100 | -"},
        {kHead + "PROJECT BUNDLE other", "UnsupportedProject"},
        {kHead + "PROJECT BUNDLE", "acme | (n:Company) | | [BUNDLE] | 100 | -"},
        {kHead + "PROJECT BUNDLE projection_get\nPROJECT n.name",
         "acme | (n:Company) | | [n.name] | 100 | -"},
    };
    // The query text is added to a failure because the cases have no names; it is the only thing
    // that tells which row of the table went wrong.
    for (const ParseCase& c : cases) {
        EXPECT_EQ(parseOutcome(c.text), c.expected) << c.text;
    }
}

// A path belongs to a variable when the variable is followed by a dot and at least one more
// character. The negative cases take these away one at a time: "c." has nothing after the dot, "c"
// has no dot, and "cx.name" and "c_name" merely begin with the same letter.
TEST(GraphPatternParse, StartsWithVariable) {
    EXPECT_TRUE(graph_pattern::startsWithVariable("c.name", "c"));
    EXPECT_TRUE(graph_pattern::startsWithVariable("c.n", "c"));
    EXPECT_FALSE(graph_pattern::startsWithVariable("c.", "c"));
    EXPECT_FALSE(graph_pattern::startsWithVariable("c", "c"));
    EXPECT_FALSE(graph_pattern::startsWithVariable("cx.name", "c"));
    EXPECT_FALSE(graph_pattern::startsWithVariable("c_name", "c"));
}

// Parse errors and validation errors come back through the same string, so an expected name does
// not say which of the two steps refused the text. A case meant for validation has to be one that
// the parser accepts.
std::string validationOutcome(const std::string& text) {
    try {
        graph_pattern::validateQuery(graph_pattern::parse(text));
        return "ok";
    } catch (const Failure& failure) {
        return std::string(errorName(failure.code()));
    }
}

// The error depends on where the wrong name stands. An unknown variable in WHERE is
// InvalidPredicate but in PROJECT it is UnsupportedProject, and a known variable with a field it
// does not have is UnsupportedQuery in either clause. Callers can tell the three apart, so a
// change in the order of the checks can change an answer here.
TEST(GraphPatternValidate, VariablesPathsAndFields) {
    const std::string node = "WORKSPACE a\nMATCH (n:Company)\n";
    const std::string edge = "WORKSPACE a\nMATCH (a:A)-[r:R]->(b:B)\n";
    // With HOPS the rows are the entities the walk reaches, so only the target variable can be
    // projected: a.name and r.relation_type are refused after this head, although both are
    // accepted after the plain edge head. The HOPS line stands before WHERE and PROJECT, which the
    // parser allows.
    const std::string hops = edge + "HOPS 1..2\n";
    const std::pair<std::string, std::string> cases[] = {
        {node + "WHERE n.name = 'Acme'\nPROJECT n.name, n.metadata.country", "ok"},
        {node + "WHERE m.name = 'x'\nPROJECT n.name", "InvalidPredicate"},
        {node + "PROJECT m.name", "UnsupportedProject"},
        {"WORKSPACE a\nMATCH (n-1:C)\nPROJECT n.name", "InvalidMatch"},
        {"WORKSPACE a\nMATCH (n.x:C)\nPROJECT n.name", "InvalidMatch"},
        {"WORKSPACE a\nMATCH (:C)\nPROJECT n.name", "InvalidMatch"},
        {"WORKSPACE a\nMATCH (n_1:C)\nPROJECT n_1.name", "ok"},
        {"WORKSPACE a\nMATCH (N2:C)\nPROJECT N2.entity_id, N2.entity_type, N2.confidence, "
         "N2.metadata",
         "ok"},
        {"WORKSPACE a\nMATCH (a:A)-[r-1:R]->(b:B)\nPROJECT b.name", "InvalidMatch"},
        {"WORKSPACE a\nMATCH (a:A)-[r:R]->(:B)\nPROJECT a.name", "InvalidMatch"},
        {node + "WHERE n.title = 'x'\nPROJECT n.name", "UnsupportedQuery"},
        {node + "WHERE n.prop.x = 'x'\nPROJECT n.name", "UnsupportedQuery"},
        {node + "WHERE n.metadata.owner-id = 'x'\nPROJECT n.name", "ok"},
        {node + "WHERE n.metadata.owner.id = 'x'\nPROJECT n.name", "InvalidPredicate"},
        {node + "WHERE n.metadata. = 'x'\nPROJECT n.name", "InvalidPredicate"},
        {node + "WHERE n.metadata.a'b = 1\nPROJECT n.name", "InvalidPredicate"},
        {node + "WHERE n = 'x'\nPROJECT n.name", "InvalidPredicate"},
        {node + "WHERE n. = 'x'\nPROJECT n.name", "InvalidPredicate"},
        {node + "PROJECT n.metadata.a:b", "InvalidPredicate"},
        {edge + "WHERE r.prop.ex:share = 1\nPROJECT r.prop.x-y_z", "ok"},
        {edge + "WHERE r.prop. = 1\nPROJECT b.name", "InvalidPredicate"},
        {edge + "WHERE r.prop.a/b = 1\nPROJECT b.name", "InvalidPredicate"},
        {edge + "WHERE r.metadata.a:b = 1\nPROJECT b.name", "InvalidPredicate"},
        {edge + "WHERE r.name = 'x'\nPROJECT b.name", "UnsupportedQuery"},
        {edge + "WHERE a.relation_id = 1\nPROJECT b.name", "UnsupportedQuery"},
        {edge + "WHERE r.relation_type = 'R' AND r.relation_id = 1 AND r.confidence > 0 AND "
                "r.metadata.k = 1 AND a.name = 'x' AND b.entity_id = 2\nPROJECT a.name, "
                "r.relation_type, b.name, r.prop.k, r.metadata.k",
         "ok"},
        {edge + "WHERE c.name = 'x'\nPROJECT b.name", "InvalidPredicate"},
        {edge + "PROJECT c.name", "UnsupportedProject"},
        {hops + "WHERE a.name = 'x' AND r.relation_type IN ('R') AND b.name = 'y'\nPROJECT "
                "b.name, b.metadata.k",
         "ok"},
        {hops + "PROJECT a.name", "UnsupportedProject"},
        {hops + "PROJECT r.relation_type", "UnsupportedProject"},
        {hops + "PROJECT b.relation_type", "UnsupportedQuery"},
        {node + "PROJECT BUNDLE projection_get", "ok"},
        {edge + "PROJECT BUNDLE projection_get", "ok"},
        // The predicate is checked before the field.
        {node + "WHERE n.title = 1\nPROJECT m.name", "UnsupportedQuery"},
    };
    // The expected value "ok" stands for a query that passed both steps; it is returned by the
    // helper itself and is not the name of an error.
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(validationOutcome(text), expected) << text;
    }
}

// ---------------------------------------------------------------------------------------------
// Plans

Query parsedValid(const std::string& text) {
    // Nothing is caught here: a text that does not parse or validate throws through the calling
    // test and fails it, so the statement builders below are given only queries that passed both
    // steps.
    Query q = graph_pattern::parse(text);
    graph_pattern::validateQuery(q);
    return q;
}

// These comparisons pin the statements to the character, spacing included. Values the user wrote
// appear as numbered parameters, while metadata keys are written into the JSON path itself, which
// is why validation limits the characters a metadata key may have. The numbering must agree with
// the order in which the executor binds, so a moved parameter is more than a change of text.
TEST(GraphPatternPlans, StatementTexts) {
    // The parameters run in order: ?1 the workspace, ?2 the type, ?3 the inline name, ?4 the name
    // from WHERE and ?5 the number 2. The same name given twice is tested twice, and
    // n.metadata.country projected twice gets two result columns.
    EXPECT_EQ(graph_pattern::nodeStatementText(parsedValid(
                  "WORKSPACE acme\nMATCH (n:Company {name: 'Acme'})\nWHERE n.name = 'Acme' AND "
                  "n.metadata.kind >= 2\nPROJECT n.name, n.metadata.country, n.metadata.country\n"
                  "LIMIT 7")),
              "SELECT entity_id, entity_type, name, confidence, metadata_json, "
              "json_quote(json_extract(metadata_json, '$.country')), "
              "json_quote(json_extract(metadata_json, '$.country')) FROM graph_entity\nWHERE "
              "workspace_id = ?1 AND entity_type = ?2 AND deprecated_at IS NULL AND name = ?3 AND "
              "name = ?4 AND json_extract(metadata_json, '$.kind') >= ?5 ORDER BY confidence "
              "DESC, entity_id ASC LIMIT 7");
    // Without an inline name the conditions start at ?3. The confidence takes one parameter here,
    // since ">=" needs a single lower bound; the equality in the next statement takes two, ?3 and
    // ?4, which moves the metadata value from ?4 to ?5.
    EXPECT_EQ(graph_pattern::nodeStatementText(
                  parsedValid("WORKSPACE acme\nMATCH (n:C)\nWHERE n.confidence >= 0.5 AND "
                              "n.metadata.kind = 'x'\nPROJECT n.name")),
              "SELECT entity_id, entity_type, name, confidence, metadata_json FROM "
              "graph_entity\nWHERE workspace_id = ?1 AND entity_type = ?2 AND deprecated_at IS "
              "NULL AND confidence >= ?3 AND json_extract(metadata_json, '$.kind') = ?4 ORDER BY "
              "confidence DESC, entity_id ASC LIMIT 100");
    // Equality with a confidence is a range: the doubles that round to the same float.
    EXPECT_EQ(graph_pattern::nodeStatementText(
                  parsedValid("WORKSPACE acme\nMATCH (n:C)\nWHERE n.confidence = 0.6 AND "
                              "n.metadata.kind = 'x'\nPROJECT n.name")),
              "SELECT entity_id, entity_type, name, confidence, metadata_json FROM "
              "graph_entity\nWHERE workspace_id = ?1 AND entity_type = ?2 AND deprecated_at IS "
              "NULL AND confidence BETWEEN ?3 AND ?4 AND json_extract(metadata_json, '$.kind') = "
              "?5 ORDER BY confidence DESC, entity_id ASC LIMIT 100");
    // A projected property is joined with LEFT JOIN, so a relation without it still gives a row
    // with null. A property condition uses a plain JOIN, so a relation without the property drops
    // out. The numbers follow: ?1 to ?4 are the workspace and the three types, ?5 the projected
    // key "role", ?6 and ?7 the key "pct" and its bound 5.
    EXPECT_EQ(graph_pattern::edgeStatementText(parsedValid(
                  "WORKSPACE acme\nMATCH (a:A)-[r:R]->(b:B)\nWHERE r.prop.pct >= 5\nPROJECT "
                  "a.name, r.prop.role, b.metadata.k")),
              "SELECT src.entity_id, src.entity_type, src.name, src.confidence, "
              "src.metadata_json,\n       r.relation_id, r.relation_type, r.confidence, "
              "r.metadata_json,\n       dst.entity_id, dst.entity_type, dst.name, "
              "dst.confidence, dst.metadata_json, rpp0.value_text, rpp0.value_number, "
              "rpp0.value_integer, json_quote(json_extract(dst.metadata_json, '$.k')) FROM "
              "graph_entity src\nJOIN graph_relation r ON +r.workspace_id = src.workspace_id AND "
              "r.source_id = src.entity_id\nCROSS JOIN graph_entity dst ON dst.workspace_id = "
              "src.workspace_id AND dst.entity_id = r.target_id LEFT JOIN "
              "graph_relation_property rpp0 ON rpp0.relation_id = r.relation_id AND "
              "rpp0.property_key = ?5 JOIN graph_relation_property rp0 ON rp0.relation_id = "
              "r.relation_id AND rp0.property_key = ?6 AND COALESCE(rp0.value_number, "
              "CAST(rp0.value_integer AS REAL)) >= ?7 WHERE src.workspace_id = ?1\n   AND "
              "src.entity_type = ?2\n   AND r.relation_type = ?3\n   AND dst.entity_type = ?4\n "
              "  AND src.deprecated_at IS NULL\n   AND r.deprecated_at IS NULL\n   AND "
              "dst.deprecated_at IS NULL ORDER BY r.confidence DESC, r.relation_id ASC LIMIT 100");
    // Both inline names, predicates on every variable, a text property and a property twice:
    // every later number moves by the names, the keys come before the predicate pairs.
    EXPECT_EQ(
        graph_pattern::edgeStatementText(
            parsedValid("WORKSPACE acme\nMATCH (a:A {name: 'x'})-[r:R]->(b:B {name: 'y'})\nWHERE "
                        "r.relation_type = 'R' AND b.confidence > 0.1 AND r.prop.role = 'ceo' AND "
                        "a.metadata.k < 3\nPROJECT r.prop.p, a.metadata.k, r.prop.p")),
        "SELECT src.entity_id, src.entity_type, src.name, src.confidence, "
        "src.metadata_json,\n       r.relation_id, r.relation_type, r.confidence, "
        "r.metadata_json,\n       dst.entity_id, dst.entity_type, dst.name, "
        "dst.confidence, dst.metadata_json, rpp0.value_text, rpp0.value_number, "
        "rpp0.value_integer, rpp1.value_text, rpp1.value_number, rpp1.value_integer, "
        "json_quote(json_extract(src.metadata_json, '$.k')) FROM graph_entity src\nJOIN "
        "graph_relation r ON +r.workspace_id = src.workspace_id AND r.source_id = "
        "src.entity_id\nCROSS JOIN graph_entity dst ON dst.workspace_id = src.workspace_id AND "
        "dst.entity_id = r.target_id LEFT JOIN graph_relation_property rpp0 ON "
        "rpp0.relation_id = r.relation_id AND rpp0.property_key = ?9 LEFT JOIN "
        "graph_relation_property rpp1 ON rpp1.relation_id = r.relation_id AND "
        "rpp1.property_key = ?10 JOIN graph_relation_property rp0 ON rp0.relation_id = "
        "r.relation_id AND rp0.property_key = ?11 AND rp0.value_text = ?12 WHERE "
        "src.workspace_id = ?1\n   AND src.entity_type = ?2\n   AND r.relation_type = "
        "?3\n   AND dst.entity_type = ?4\n   AND src.deprecated_at IS NULL\n   AND "
        "r.deprecated_at IS NULL\n   AND dst.deprecated_at IS NULL AND src.name = ?5 AND "
        "dst.name = ?6 AND json_extract(src.metadata_json, '$.k') < ?7 AND dst.confidence > "
        "?8 AND r.relation_type = ?13 ORDER BY r.confidence DESC, r.relation_id ASC LIMIT "
        "100");
    // Neither the start's name nor the relation types appear in this text. The walk is done
    // beforehand and its result arrives in ?1 as a JSON array of entity ids. CROSS JOIN makes
    // SQLite read the array first, and ordering by walk.key, the position in the array, keeps the
    // order in which the walk found the entities.
    EXPECT_EQ(graph_pattern::hopsStatementText(parsedValid(
                  "WORKSPACE acme\nMATCH (a:Company {name: 'Acme'})-[r:OWNS]->(b:Company)\nWHERE "
                  "r.relation_type IN ('OWNS', 'SUPPLIES')\nHOPS 1..3\nPROJECT b.name, "
                  "b.metadata.country")),
              "SELECT e.entity_id, e.entity_type, e.name, e.confidence, e.metadata_json, "
              "json_quote(json_extract(e.metadata_json, '$.country'))\n"
              "FROM json_each(?1) AS walk\n"
              "CROSS JOIN graph_entity e ON e.entity_id = walk.value\n"
              "WHERE e.workspace_id = ?2 AND e.entity_type = ?3 AND e.deprecated_at IS NULL\n"
              "ORDER BY walk.key\n"
              "LIMIT ?4");
}

// Checks the index each table is reached through, by the plan SQLite reports for the same texts
// the executor prepares. An edit that keeps the answers but stops an index from applying, such as
// wrapping a compared column in an expression, would be noticed here and not in the tests that
// compare documents.
TEST(GraphPatternPlans, NoPlanScansTheGraphTables) {
    const Database db = test_support::schemaDb();
    const std::string node = graph_pattern::nodeStatementText(parsedValid(
        "WORKSPACE a\nMATCH (n:C {name: 'x'})\nWHERE n.confidence > 0.5\nPROJECT n.name"));
    // The query has one property in WHERE and another in PROJECT, so that its statement contains
    // both kinds of property join: rp0 for the condition on p and rpp0 for the projected q.
    const std::string edge = graph_pattern::edgeStatementText(
        parsedValid("WORKSPACE a\nMATCH (s:A {name: 'x'})-[r:R]->(t:B)\nWHERE r.prop.p = 1\n"
                    "PROJECT t.name, r.prop.q"));
    const std::string hops = graph_pattern::hopsStatementText(
        parsedValid("WORKSPACE a\nMATCH (s:A {name: 'x'})-[r:R]->(t:B)\nWHERE r.relation_type "
                    "IN ('R', 'S')\nHOPS 1..4\nPROJECT t.name"));
    // The edge statement is listed five times, once for each of its table aliases, because every
    // table of a join has its own access path. The walk contributes three statements: the lookup
    // of the start by name, the step from a source to its relations, and the final read of the
    // entities by key.
    const test_support::IndexedPlan plans[] = {
        {node, "graph_entity",
         "sqlite_autoindex_graph_entity_1 (workspace_id=? AND "
         "entity_type=? AND name=?)",
         true},
        {edge, "src",
         "sqlite_autoindex_graph_entity_1 (workspace_id=? AND entity_type=? AND "
         "name=?)",
         true},
        {edge, "r", "graph_relation_source_live_idx (source_id=?", true},
        {edge, "dst", "INTEGER PRIMARY KEY", true},
        {edge, "rp0", "sqlite_autoindex_graph_relation_property_1", true},
        {edge, "rpp0", "sqlite_autoindex_graph_relation_property_1", true},
        {std::string(graph_pattern::sql::kHopsStartSql), "graph_entity",
         "sqlite_autoindex_graph_entity_1 (workspace_id=? AND entity_type=? AND name=?)", false},
        {std::string(graph_pattern::sql::kHopsRelationsSql), "graph_relation",
         "graph_relation_source_live_idx (source_id=? AND deprecated_at=?)", false},
        {hops, "e", "INTEGER PRIMARY KEY", true},
        {std::string(graph_pattern::sql::kBundleProjectionGetSql), "graph_entity",
         "graph_entity_projection_id_idx", true},
    };
    test_support::expectIndexedPlans(db, plans);
}

// Every shape of the edge plan starts from an end it can find by key (by name where the pattern
// names one) and reaches the relations through the source or target index: none reads every
// relation of the workspace through graph_relation_workspace_id_idx, whatever selects the rows.
// And none reads both ends by their own conditions before the relations, which would join the
// relations to every pair of the two ends' rows: one end is always read after the relation, by
// its key.
TEST(GraphPatternPlans, EveryEdgeShapeStartsFromAnEnd) {
    // The plans are taken by preparing statements against the schema without adding rows, so they
    // show what SQLite chooses from the text and the indexes, not from the contents of the tables.
    const Database db = test_support::schemaDb();
    // Names found by equality may go on with a range on the key ("name=? AND rowid>?").
    const std::string by_name = "sqlite_autoindex_graph_entity_1 (workspace_id=? AND "
                                "entity_type=? AND name=?";
    // This one ends with its closing parenthesis on purpose. A plan line that goes on with "AND
    // name=?" does not contain it, so a search by type alone is told apart from one that also uses
    // the name. The name prefix above is left open for the opposite reason.
    const std::string by_type = "sqlite_autoindex_graph_entity_1 (workspace_id=? AND "
                                "entity_type=?)";
    // Built by cutting the closing parenthesis from the type search and continuing it with the
    // range, which gives "(workspace_id=? AND entity_type=? AND name>?". It too is left open,
    // since an upper bound may follow.
    const std::string by_name_range = by_type.substr(0, by_type.size() - 1) + " AND name>?";
    const std::string by_key = "INTEGER PRIMARY KEY";
    // Left open after the first column, so the check holds whether or not SQLite uses further
    // columns of the index. What matters is that the relations are reached by the id of an end.
    const std::string from_source = "graph_relation_source_live_idx (source_id=?";
    const std::string to_target = "graph_relation_target_live_idx (target_id=?";
    // Each access is the plan line "SEARCH <alias> USING ... <index>", in the order given.
    struct Access {
        std::string alias;
        std::string index;
    };
    // An empty list of anchors means that the pattern names neither end. The accesses to expect
    // then come from the WHERE row, because only the conditions are left to decide where the plan
    // starts.
    struct Shape {
        std::string match;
        std::vector<Access> anchors;
    };
    // When both ends are named, the source is still read first and the target by its key after the
    // relation. Reading both by name first would combine each matching source with each matching
    // target before a relation is looked at.
    const Shape shapes[] = {
        {"(s:A {name: 'x'})-[r:R]->(t:B)", {{"src", by_name}, {"r", from_source}}},
        {"(s:A)-[r:R]->(t:B {name: 'y'})", {{"dst", by_name}, {"r", to_target}}},
        {"(s:A {name: 'x'})-[r:R]->(t:B {name: 'y'})",
         {{"src", by_name}, {"r", from_source}, {"dst", by_key}}},
        {"(s:A)-[r:R]->(t:B)", {}},
    };
    // The unanchored shapes start from the end the conditions find best, the source on a tie; a
    // text property starts from its own index.
    struct Where {
        std::string text;
        std::vector<Access> unanchored;
    };
    // Each row is combined with all four shapes, which makes 4 times 13, or 52 statements. The
    // access lists are partial: an alias missing from a list is not checked for its position, but
    // the rules at the end of the loop still apply to the whole plan. For a named shape the list
    // in this table is not used.
    const Where wheres[] = {
        {"", {{"src", by_type}, {"r", from_source}, {"dst", by_key}}},
        {"WHERE s.confidence >= 0.999\n", {{"src", by_type}, {"r", from_source}}},
        {"WHERE t.confidence >= 0.999\n", {{"dst", by_type}, {"r", to_target}, {"src", by_key}}},
        {"WHERE t.confidence = 0.6\n", {{"dst", by_type}, {"r", to_target}, {"src", by_key}}},
        {"WHERE r.confidence >= 0.5 AND r.relation_type = 'R'\n",
         {{"src", by_type}, {"r", from_source}}},
        {"WHERE s.metadata.k = 'v' AND t.metadata.k < 3\n",
         {{"src", by_type}, {"r", from_source}, {"dst", by_key}}},
        {"WHERE r.prop.p >= 1\n",
         {{"src", by_type},
          {"r", from_source},
          {"rp0", "sqlite_autoindex_graph_relation_property_1 (relation_id=? AND "
                  "property_key=?)"}}},
        {"WHERE r.prop.role = 'ceo'\n",
         {{"rp0", "grp_key_text_idx (property_key=? AND value_text=?)"}, {"r", by_key}}},
        // Ranges on both ends' names or ids: each end could be read by its range.
        {"WHERE s.name > 'a' AND t.name > 'a'\n",
         {{"src", by_name_range}, {"r", from_source}, {"dst", by_key}}},
        {"WHERE s.entity_id > 5 AND t.entity_id < 9 AND t.name > 'a'\n",
         {{"r", from_source}, {"dst", by_key}}},
        {"WHERE s.name > 'a'\n", {{"src", by_name_range}, {"r", from_source}, {"dst", by_key}}},
        // A name or an indexed metadata key by equality finds its end better than a row filter.
        {"WHERE s.confidence > 0.5 AND t.name = 'y'\n",
         {{"dst", by_name}, {"r", to_target}, {"src", by_key}}},
        {"WHERE s.confidence > 0.5 AND t.metadata.metric = 'm'\n",
         {{"dst", "graph_entity_metric_idx (workspace_id=? AND entity_type=? AND <expr>=?)"},
          {"r", to_target},
          {"src", by_key}}},
    };
    for (const Shape& shape : shapes) {
        for (const Where& where : wheres) {
            // This overload takes no database and so decides from the query alone. The one that
            // also takes a database can count rows before choosing an end, and is covered by the
            // test on ranges below.
            const std::string sql = graph_pattern::edgeStatementText(
                parsedValid("WORKSPACE a\nMATCH " + shape.match + "\n" + where.text +
                            "PROJECT t.name, r.prop.q"));
            const std::vector<Access>& accesses =
                shape.anchors.empty() ? where.unanchored : shape.anchors;
            const std::vector<std::string> plan = test_support::queryPlan(db, sql);
            std::string listing;
            for (const std::string& line : plan) {
                listing += "\n  " + line;
            }
            // Finds the plan line that searches an alias, or returns the plan's size when there is
            // none. The space after the alias is needed: without it "r" would also match the lines
            // of rp0 and rpp0.
            const auto lineOf = [&plan](const std::string& alias) {
                for (std::size_t i = 0; i < plan.size(); ++i) {
                    if (plan[i].starts_with("SEARCH " + alias + " ")) {
                        return i;
                    }
                }
                return plan.size();
            };
            const std::string context = shape.match + " " + where.text + listing;
            std::size_t previous = 0;
            for (const Access& access : accesses) {
                const std::size_t at = lineOf(access.alias);
                // This has to stop the test and not merely record a failure, since the next check
                // indexes the plan with the position, and a missing alias gives a position one
                // past the end.
                ASSERT_LT(at, plan.size()) << access.alias << " " << context;
                EXPECT_NE(plan[at].find(access.index), std::string::npos)
                    << access.alias << " by " << access.index << ": " << context;
                EXPECT_GE(at, previous) << access.alias << " out of order: " << context;
                previous = at;
            }
            const std::size_t relation = lineOf("r");
            // True when an end is searched by its key on a line after the relation's. If the plan
            // has no line for the relation, its position is the plan's size; no end can then come
            // later, so the check fails instead of passing by accident.
            const bool far_end_by_key =
                std::ranges::any_of(std::array{"src", "dst"}, [&](const char* alias) {
                    const std::size_t at = lineOf(alias);
                    return at < plan.size() && at > relation &&
                           plan[at].find(by_key) != std::string::npos;
                });
            EXPECT_TRUE(far_end_by_key) << "both ends before the relations: " << context;
            for (const std::string& line : plan) {
                // Checked over the whole plan, including lines for tables that the access lists
                // leave out, so a full scan of a property table is caught as well.
                EXPECT_FALSE(line.starts_with("SCAN ")) << context;
                EXPECT_EQ(line.find("graph_relation_workspace_id_idx"), std::string::npos)
                    << context;
            }
        }
    }
}

// With a range on each end's name both ends are found alike; the plan counts both ranges (up to a
// bound) and starts from the narrower, so a wide range does not read every relation of its many
// entities for the few whose far end is in the narrow one. Each count is one index range of its
// own workspace and type, and the answer is the one the source-first plan gives, row for row.
TEST(GraphPatternPlans, RangesOnBothNamesStartFromTheNarrower) {
    // The tables are filled here, unlike in the two tests above, because the choice under test
    // depends on how many rows lie in each name range.
    const Database db = test_support::schemaDb();
    // The insert starts with one complete row so that the loop can append each further row with a
    // leading comma. The row also belongs to the other workspace, and its name a999 lies above
    // every lower bound on the source used below.
    std::string fill = "INSERT INTO graph_entity(entity_id, workspace_id, entity_type, name, "
                       "confidence) VALUES (1000, 'x', 'A', 'a999', 1)";
    // The same opening trick for the relations. This row connects entity 1000 with itself in
    // workspace x, so it must not turn up in an answer for workspace a.
    std::string relations =
        "INSERT INTO graph_relation(relation_id, workspace_id, relation_type, "
        "source_id, target_id, confidence) VALUES (1000, 'x', 'R', 1000, 1000, 1)";
    for (int i = 0; i < 40; ++i) {
        char name[8];
        // Three digits with leading zeros make the order of the names the order of the numbers, so
        // a bound like 'a035' selects exactly the five names up to a039. Unpadded, a9 would sort
        // after a10.
        std::snprintf(name, sizeof name, "%03d", i);
        const std::string a = std::to_string(i + 1);
        const std::string b = std::to_string(i + 101);
        // The confidences repeat every ten entities: i = 0, 10, 20 and 30 all give 0.0. Answers
        // are ordered by confidence and then by relation id, so the many ties make the comparison
        // below sensitive to that second key.
        const std::string confidence = std::to_string((i * 7) % 10) + ".0";
        fill += ", (" + a + ", 'a', 'A', 'a" + name + "', 1), (" + b + ", 'a', 'B', 'b" + name +
                "', 1)";
        // Entities of another workspace inside the source ranges below: counted, they would
        // make the source's range the wider one.
        fill += ", (" + std::to_string(i + 201) + ", 'x', 'A', 'a" + name + "', 1)";
        relations += ", (" + a + ", 'a', 'R', " + a + ", " + b + ", " + confidence + ")";
        // A second relation from each source goes to another target. Since 13 and 40 share no
        // factor, (i * 13) % 40 reaches each of the 40 targets once, so every target has two
        // incoming relations. For i = 0, 10, 20 and 30 it is the same target as before, which
        // gives two relations between one pair.
        relations += ", (" + std::to_string(i + 41) + ", 'a', 'R', " + a + ", " +
                     std::to_string(101 + (i * 13) % 40) + ", " + confidence + ")";
    }
    // The entities go in before the relations that refer to their ids.
    db.exec(fill + ";" + relations);
    struct Case {
        std::string where;
        std::vector<std::string> bounds; // the source's, then the target's, as written
        std::string first;
    };
    // In the first case 40 sources meet one target, so the target's end goes first; the second is
    // its mirror image. In the fourth the target has both bounds and keeps only b011 and b012
    // against 40 sources. In the last, counting the other workspace as well would make 11 sources
    // against 10 targets and turn the choice round.
    const Case cases[] = {
        {"s.name >= 'a000' AND t.name >= 'b039'", {"a000", "b039"}, "dst"},
        {"s.name >= 'a039' AND t.name >= 'b000'", {"a039", "b000"}, "src"},
        // As many on each side: the source, as without a count.
        {"s.name >= 'a020' AND t.name >= 'b020'", {"a020", "b020"}, "src"},
        {"t.name > 'b010' AND s.name > 'a' AND t.name < 'b013'", {"a", "b010", "b013"}, "dst"},
        // Five sources here and six in another workspace; ten targets.
        {"s.name >= 'a035' AND t.name >= 'b030'", {"a035", "b030"}, "src"},
    };
    for (const Case& c : cases) {
        const Query query = parsedValid("WORKSPACE a\nMATCH (s:A)-[r:R]->(t:B)\nWHERE " + c.where +
                                        "\nPROJECT s.name, t.name\nLIMIT 7");
        const auto& edge = std::get<graph_pattern::EdgePattern>(query.match);
        // With the database at hand the builder may count the two ranges and choose the end to
        // start from. The statement built without it further down starts from the source in these
        // cases, and serves as the reference for the answer.
        const std::string sql = graph_pattern::edgeStatementText(db, query);
        const std::vector<std::string> plan = test_support::queryPlan(db, sql);
        std::string listing;
        for (const std::string& line : plan) {
            listing += "\n  " + line;
        }
        ASSERT_FALSE(plan.empty());
        EXPECT_TRUE(plan[0].starts_with("SEARCH " + c.first + " USING")) << c.where << listing;
        // The count for each end is checked separately, because the two use different bounds and a
        // different entity type. A count that read the table itself, or more than its range, could
        // cost more than the better plan saves.
        for (const auto* end : {&edge.source, &edge.target}) {
            const std::vector<std::string> count =
                test_support::queryPlan(db, graph_pattern::nameRangeCountText(query, *end));
            // Read through the index alone: the only table access is its range.
            const auto entity_reads = std::ranges::count_if(count, [](const std::string& line) {
                return line.find("graph_entity") != std::string::npos;
            });
            const auto by_range = std::ranges::count_if(count, [](const std::string& line) {
                return line.starts_with("SEARCH graph_entity USING COVERING INDEX "
                                        "sqlite_autoindex_graph_entity_1 (workspace_id=? AND "
                                        "entity_type=? AND name");
            });
            // Both numbers are needed. One range search alone would still allow a second access to
            // the entities elsewhere in the plan, and one access alone would not show that it goes
            // through the name index without touching the table.
            EXPECT_TRUE(entity_reads == 1 && by_range == 1)
                << c.where << ::testing::PrintToString(count);
        }
        facet_sqlite::Statement from_source(db, graph_pattern::edgeStatementText(query));
        from_source.bindText(1, "a").bindText(2, "A").bindText(3, "R").bindText(4, "B");
        for (std::size_t i = 0; i < c.bounds.size(); ++i) {
            // The bounds follow the four fixed parameters, the source's before the target's,
            // whatever their order in WHERE. In the fourth case the text begins with a bound on t,
            // yet ?5 is 'a', and ?6 and ?7 are 'b010' and 'b013'.
            from_source.bindText(static_cast<int>(i) + 5, c.bounds[i]);
        }
        const std::string answer = graph_pattern::executeQuery(db, query);
        // Compares whole documents, so the order of the rows counts. With LIMIT 7 a plan that
        // ordered its ties differently could also return other rows, not just the same ones in
        // another order.
        EXPECT_EQ(answer, graph_pattern::rowsToJson(from_source, query, &edge)) << c.where;
        // Two empty documents would be equal as well. Requiring a target name starting with b0
        // shows that the comparison was made on real rows.
        EXPECT_NE(answer.find("\"b0"), std::string::npos) << c.where << answer;
    }
}

// ---------------------------------------------------------------------------------------------
// Answers over the shared small graph, with a few rows of its own for the writers' edge cases.

std::string fixtureScript() {
    // The directory comes from a macro that the build defines. A file that cannot be opened yields
    // an empty script and no error here; it shows later as rows missing from the acme answers.
    std::ifstream in(std::string(QUELLFIN_FIXTURES_DIR) + "/graph_small.sql");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The rows are built for particular cases. Entity 30 has the bytes 41 FF as its name, which is not
// UTF-8. Relation 42 is deprecated but has the highest confidence of its source, so it would come
// first if it were not left out. The property pct is stored once as the integer 7 and once as the
// number 2.5.
constexpr const char* kExtraRows = R"sql(
INSERT INTO graph_entity(entity_id, workspace_id, entity_type, name, confidence, metadata_json,
    created_at_unix) VALUES
  (30, 'w', 'D', CAST(X'41FF' AS TEXT), 0.25, '{}', 1),
  (31, 'w', 'D', 'plain', 0.25, '{}', 1),
  (32, 'w', 'T', 'typed', 0.125, '{"s":"x","n":5,"o":{"k":[1]},"a":[true]}', 1),
  (33, 'w', 'U', 'u1', 0.5, '{}', 1),
  (34, 'w', 'U', 'u2', 0.5, '{}', 1),
  (35, 'w', 'U', 'u3', 0.5, '{}', 1),
  (36, 'w', 'V', 'v', 0.5, '{"inf":1e400,"ninf":-1e200000,"tiny":1e-400,"max":-1.7976931348623157e308,"nul":"a\u0000b","lone":"x\ud800y","pair":"\ud83d\ude00"}', 1);
INSERT INTO graph_relation(relation_id, workspace_id, relation_type, source_id, target_id,
    confidence, metadata_json, deprecated_at, created_at_unix) VALUES
  (40, 'w', 'L', 32, 33, 0.5, '{"m":1}', NULL, 1),
  (41, 'w', 'L', 32, 34, 0.5, '{}', NULL, 1),
  (42, 'w', 'L', 32, 35, 0.9, '{}', 7, 1),
  (44, 'w', 'L', 33, 34, 0.1, '{}', NULL, 1);
INSERT INTO graph_relation_property(relation_id, property_key, value_type, value_text,
    value_number, value_integer) VALUES
  (40, 'pct', 'number', NULL, NULL, 7),
  (40, 'role', 'text', 'ceo', NULL, NULL),
  (41, 'pct', 'number', NULL, 2.5, NULL);
)sql";

class GraphPatternRun : public ::testing::Test {
  protected:
    // Runs before each test on a database of its own, since the framework builds a new fixture
    // object every time. Tests may therefore add damaged rows or lower a connection limit without
    // affecting the others.
    void SetUp() override {
        db_.exec(fixtureScript());
        db_.exec(kExtraRows);
    }
    std::string run(const std::string& text) { return graph_pattern::executeSqlite(db_, text); }
    Database db_ = test_support::schemaDb();
};

// Compares complete answer documents, so member order, number format and the returned count are
// fixed along with the rows. The ring Acme, Beta, Gamma shows that the walk may return to its
// start: with HOPS 1..3 Acme is the third row, after the two nearer ones, and is not treated as
// already visited.
TEST_F(GraphPatternRun, DocumentsOfEveryPlan) {
    const std::pair<std::string, std::string> cases[] =
        {
            // Node plan: confidence order, deprecated entities left out, extracted metadata.
            {"WORKSPACE acme\nMATCH (n:Company)\nWHERE n.confidence >= 0.9\nPROJECT n.name, "
             "n.confidence, n.metadata.country\nLIMIT 5",
             R"({"workspace_id":"acme","backend":"sqlite","limit":5,"columns":["n.name","n.confidence","n.metadata.country"],"rows":[{"n.name":"Acme","n.confidence":1,"n.metadata.country":"DE"},{"n.name":"Gamma","n.confidence":0.9,"n.metadata.country":null}],"returned":2})"},
            {"WORKSPACE acme\nMATCH (n:Company {name: 'Beta'})\nPROJECT n.entity_id, "
             "n.entity_type, "
             "n.metadata",
             R"({"workspace_id":"acme","backend":"sqlite","limit":100,"columns":["n.entity_id","n.entity_type","n.metadata"],"rows":[{"n.entity_id":2,"n.entity_type":"Company","n.metadata":{}}],"returned":1})"},
            {"WORKSPACE acme\nMATCH (n:Company)\nPROJECT n.name\nLIMIT 1",
             R"({"workspace_id":"acme","backend":"sqlite","limit":1,"columns":["n.name"],"rows":[{"n.name":"Acme"}],"returned":1})"},
            {"WORKSPACE ACME\nMATCH (n:Company)\nPROJECT n.name",
             R"({"workspace_id":"ACME","backend":"sqlite","limit":100,"columns":["n.name"],"rows":[],"returned":0})"},
            // Quoted values compare as text, unquoted numbers as numbers.
            {"WORKSPACE w\nMATCH (n:T)\nWHERE n.metadata.n = 5\nPROJECT n.name",
             R"({"workspace_id":"w","backend":"sqlite","limit":100,"columns":["n.name"],"rows":[{"n.name":"typed"}],"returned":1})"},
            {"WORKSPACE w\nMATCH (n:T)\nWHERE n.metadata.n = '5'\nPROJECT n.name",
             R"({"workspace_id":"w","backend":"sqlite","limit":100,"columns":["n.name"],"rows":[],"returned":0})"},
            // Writers: invalid UTF-8 as bytes (equal confidences by id, a field twice), and every
            // JSON kind of a metadata key.
            {"WORKSPACE w\nMATCH (n:D)\nPROJECT n.name, n.metadata, n.name",
             R"({"workspace_id":"w","backend":"sqlite","limit":100,"columns":["n.name","n.metadata","n.name"],"rows":[{"n.name":[65,255],"n.metadata":{},"n.name":[65,255]},{"n.name":"plain","n.metadata":{},"n.name":"plain"}],"returned":2})"},
            {"WORKSPACE w\nMATCH (n:T)\nPROJECT n.metadata, n.metadata.s, n.metadata.n, "
             "n.metadata.o, "
             "n.metadata.a, n.metadata.none, n.confidence",
             R"({"workspace_id":"w","backend":"sqlite","limit":100,"columns":["n.metadata","n.metadata.s","n.metadata.n","n.metadata.o","n.metadata.a","n.metadata.none","n.confidence"],"rows":[{"n.metadata":{"s":"x","n":5,"o":{"k":[1]},"a":[true]},"n.metadata.s":"x","n.metadata.n":5,"n.metadata.o":{"k":[1]},"n.metadata.a":[true],"n.metadata.none":null,"n.confidence":0.125}],"returned":1})"},
            {"WORKSPACE w\nMATCH (n:U)\nPROJECT ,",
             R"({"workspace_id":"w","backend":"sqlite","limit":100,"columns":[],"rows":[{},{},{}],"returned":3})"},
            // Edge plan.
            {"WORKSPACE acme\nMATCH (c:Company {name: 'Acme'})-[r:OWNS]->(s:Company)\nPROJECT "
             "c.name, "
             "s.name, r.prop.share",
             R"({"workspace_id":"acme","backend":"sqlite","limit":100,"columns":["c.name","s.name","r.prop.share"],"rows":[{"c.name":"Acme","s.name":"Beta","r.prop.share":51}],"returned":1})"},
            {"WORKSPACE w\nMATCH (a:T)-[r:L]->(b:U)\nPROJECT r.relation_id, r.relation_type, "
             "r.confidence, r.metadata, r.prop.pct, r.prop.role, r.metadata.m, b.metadata.x, "
             "a.metadata.n, b.name",
             R"({"workspace_id":"w","backend":"sqlite","limit":100,"columns":["r.relation_id","r.relation_type","r.confidence","r.metadata","r.prop.pct","r.prop.role","r.metadata.m","b.metadata.x","a.metadata.n","b.name"],"rows":[{"r.relation_id":40,"r.relation_type":"L","r.confidence":0.5,"r.metadata":{"m":1},"r.prop.pct":7,"r.prop.role":"ceo","r.metadata.m":null,"b.metadata.x":null,"a.metadata.n":5,"b.name":"u1"},{"r.relation_id":41,"r.relation_type":"L","r.confidence":0.5,"r.metadata":{},"r.prop.pct":2.5,"r.prop.role":null,"r.metadata.m":null,"b.metadata.x":null,"a.metadata.n":5,"b.name":"u2"}],"returned":2})"},
            // A number property condition reads integers and floats; a text one only texts.
            {"WORKSPACE w\nMATCH (a:T)-[r:L]->(b:U)\nWHERE r.prop.pct >= 2.5 AND r.prop.pct < 7\n"
             "PROJECT b.name",
             R"({"workspace_id":"w","backend":"sqlite","limit":100,"columns":["b.name"],"rows":[{"b.name":"u2"}],"returned":1})"},
            {"WORKSPACE w\nMATCH (a:T)-[r:L]->(b:U)\nWHERE r.prop.pct = '7' AND r.relation_id = "
             "40\n"
             "PROJECT b.name",
             R"({"workspace_id":"w","backend":"sqlite","limit":100,"columns":["b.name"],"rows":[],"returned":0})"},
            {"WORKSPACE w\nMATCH (a:T)-[r:L]->(b:U)\nWHERE r.metadata.m = 1\nPROJECT b.name",
             R"({"workspace_id":"w","backend":"sqlite","limit":100,"columns":["b.name"],"rows":[{"b.name":"u1"}],"returned":1})"},
            // HOPS plan: a cycle back to the start, and the maximum the walk may take.
            {"WORKSPACE acme\nMATCH (a:Company {name: 'Acme'})-[r:OWNS]->(b:Company)\nWHERE "
             "r.relation_type IN ('OWNS', 'SUPPLIES')\nHOPS 1..3\nPROJECT b.name, "
             "b.metadata.country",
             R"({"workspace_id":"acme","backend":"sqlite","limit":100,"columns":["b.name","b.metadata.country"],"rows":[{"b.name":"Beta","b.metadata.country":null},{"b.name":"Gamma","b.metadata.country":null},{"b.name":"Acme","b.metadata.country":"DE"}],"returned":3})"},
            {"WORKSPACE acme\nMATCH (a:Company {name: 'Acme'})-[r:X]->(b:Company)\nWHERE "
             "r.relation_type IN ('OWNS', 'SUPPLIES')\nHOPS 1\nPROJECT b.name",
             R"({"workspace_id":"acme","backend":"sqlite","limit":100,"columns":["b.name"],"rows":[{"b.name":"Beta"}],"returned":1})"},
            {"WORKSPACE acme\nMATCH (a:Company {name: 'Acme'})-[r:OWNS]->(b:Company)\nWHERE "
             "r.relation_type IN ('OWNS')\nHOPS 1..9223372036854775807\nPROJECT b.name\nLIMIT 1",
             R"({"workspace_id":"acme","backend":"sqlite","limit":1,"columns":["b.name"],"rows":[{"b.name":"Beta"}],"returned":1})"},
            // Only the first relation-type list is walked; the pattern's own type is ignored.
            {"WORKSPACE acme\nMATCH (a:Company {name: 'Acme'})-[r:SUPPLIES]->(b:Company)\nWHERE "
             "r.relation_type IN ('OWNS') AND r.relation_type IN ('SUPPLIES')\nHOPS 1..5\nPROJECT "
             "b.name",
             R"({"workspace_id":"acme","backend":"sqlite","limit":100,"columns":["b.name"],"rows":[{"b.name":"Beta"},{"b.name":"Gamma"}],"returned":2})"},
            // The walk goes through the deprecated relation never.
            {"WORKSPACE w\nMATCH (a:T {name: 'typed'})-[r:L]->(b:U)\nWHERE r.relation_type IN "
             "('L')\n"
             "HOPS 1..5\nPROJECT b.name",
             R"({"workspace_id":"w","backend":"sqlite","limit":100,"columns":["b.name"],"rows":[{"b.name":"u1"},{"b.name":"u2"}],"returned":2})"},
            // Bundle plan.
            {"WORKSPACE acme\nMATCH (p:ProjectionResult)\nWHERE p.metadata.projection_id = 'p1'\n"
             "PROJECT BUNDLE projection_get",
             R"({"workspace_id":"acme","backend":"sqlite","bundle":"projection_get","projection_id":"p1","projection_results":[{"entity_id":5,"entity_type":"ProjectionResult","name":"pr1","confidence":0.7,"metadata":{"projection_id":"p1"}}]})"},
            {"WORKSPACE acme\nMATCH (p:ProjectionResult)\nWHERE p.metadata.projection_id >= 'a' "
             "AND "
             "p.metadata.projection_id = 'p2'\nHOPS 1..2\nPROJECT BUNDLE projection_get",
             R"({"workspace_id":"acme","backend":"sqlite","bundle":"projection_get","projection_id":"p2","projection_results":[]})"},
        };
    for (const auto& [text, expected] : cases) {
        std::string answer;
        try {
            // Captures what the run prints to stderr, which these cases do not examine. The
            // capture ends with the try block, before the comparison.
            test_support::StderrCapture warnings;
            answer = run(text);
        } catch (const Failure& failure) {
            // An unexpected refusal becomes the answer, so the failure shows the error's name
            // beside the document that was expected, and the remaining cases still run.
            answer = errorName(failure.code());
        }
        EXPECT_EQ(answer, expected) << text;
    }
}

// Members SQLite reads as an infinity (or writes with 15 digits beyond the double range), or
// decodes to bytes that are no UTF-8, are written as the writer writes such values; a lone
// surrogate escape also makes the stored text one the reader refuses.
TEST_F(GraphPatternRun, MembersJsonCannotHoldAreWrittenAsTheWriterWritesThem) {
    test_support::StderrCapture warnings;
    EXPECT_EQ(
        run("WORKSPACE w\nMATCH (n:V)\nPROJECT n.metadata.inf, n.metadata.ninf, n.metadata.tiny, "
            "n.metadata.max, n.metadata.nul, n.metadata.lone, n.metadata.pair, n.metadata"),
        R"({"workspace_id":"w","backend":"sqlite","limit":100,"columns":["n.metadata.inf","n.metadata.ninf","n.metadata.tiny","n.metadata.max","n.metadata.nul","n.metadata.lone","n.metadata.pair","n.metadata"],"rows":[{"n.metadata.inf":"inf","n.metadata.ninf":"-inf","n.metadata.tiny":0.0,"n.metadata.max":"-inf","n.metadata.nul":"a","n.metadata.lone":[120,237,160,128,121],"n.metadata.pair":"😀","n.metadata":{}}],"returned":1})");
}

// Entity metadata cannot be stored damaged (the schema's expression indexes read it); relation
// metadata can, in a file written before the checks.
TEST_F(GraphPatternRun, DamagedMetadataIsWrittenAsAnEmptyObjectWithAWarning) {
    // The relation's metadata is cut off after {"a": and so cannot be read as JSON. The two
    // entities are inserted first because the relation refers to them, and they sit in workspace
    // z, which keeps the row out of other queries.
    db_.exec("INSERT INTO graph_entity(entity_id, workspace_id, entity_type, name) VALUES "
             "(50, 'z', 'U', 'z1'), (51, 'z', 'U', 'z2');"
             "INSERT INTO graph_relation(relation_id, workspace_id, relation_type, source_id, "
             "target_id, metadata_json) VALUES (43, 'z', 'L', 50, 51, '{\"a\":')");
    test_support::StderrCapture warnings;
    const std::string answer =
        run("WORKSPACE z\nMATCH (a:U)-[r:L]->(b:U)\nPROJECT r.relation_id, r.metadata");
    EXPECT_EQ(
        answer,
        R"({"workspace_id":"z","backend":"sqlite","limit":100,"columns":["r.relation_id","r.metadata"],"rows":[{"r.relation_id":43,"r.metadata":{}}],"returned":1})");
    // The row is still returned, with {} in place of the damaged value, so the text on stderr is
    // the only sign that something was replaced. That is why it is checked along with the
    // document.
    EXPECT_NE(warnings.take().find("not valid JSON"), std::string::npos);
}

// Each row's members are written from columns worked out once for the query: looking a
// metadata key's column up among the projected fields again for every member of every row
// costs the square of the fields per row.
TEST(GraphPatternRows, ManyProjectedMetadataKeysAreWrittenInLinearTime) {
    const Database db = test_support::schemaDb();
    // The fields cannot grow past the 1920 here (a statement has at most 2000 columns), so the
    // rows are many enough that writing them, not preparing the query, takes most of the time.
    db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 64) "
            "INSERT INTO graph_entity(workspace_id, entity_type, name, metadata_json) "
            "SELECT 'g', 'G', 'e' || i, '{\"k1\":' || i || '}' FROM n");
    // Times one complete query that projects the given number of metadata keys. The processor time
    // of this thread is used rather than elapsed time, so other work on the machine disturbs the
    // ratio less.
    const auto seconds = [&](std::size_t fields) {
        std::string text = "WORKSPACE g\nMATCH (n:G)\nPROJECT n.name";
        for (std::size_t i = 0; i < fields; ++i) {
            text += ", n.metadata.k" + std::to_string(i);
        }
        std::string answer;
        const double spent = test_support::threadCpuSeconds(
            [&] { answer = graph_pattern::executeSqlite(db, text); });
        // Row e16 has to show null for k0 and 16 for k1. This makes sure the timed run did the
        // real work, and that each key is written from its own column and not from a neighbour's.
        EXPECT_NE(answer.find(R"("n.name":"e16","n.metadata.k0":null,"n.metadata.k1":16,)"),
                  std::string::npos)
            << answer.substr(0, 300);
        return spent;
    };
    // The sizes are 240 fields and eight times as many, 1920. Linear work grows about 8 times
    // between them and quadratic work about 64 times, so a limit of 24 leaves room for noise on
    // one side and still catches the other. With the five entity columns the larger query has 1925
    // columns, under the 2000 a statement may have.
    EXPECT_LT(test_support::cpuGrowth(seconds, 240, 8), 24.0)
        << "the projected metadata keys are looked up in quadratic time";
}

// Each text passes validation but asks for something that no plan can express. The refusal must
// come before a statement is prepared; otherwise a query could do part of its work, or fail with
// an error of SQLite's instead of UnsupportedQuery.
TEST_F(GraphPatternRun, QueriesNoPlanCanRunRunNoStatement) {
    // Names its start and ends with a newline, so most HOPS cases differ from a runnable query in
    // a single condition: no list of types, a minimum other than 1, an extra condition, or a
    // maximum of 9223372036854775808, one more than a signed 64-bit integer holds.
    const std::string edge = "WORKSPACE acme\nMATCH (a:Company {name: 'Acme'})-[r:OWNS]->(b:C)\n";
    const std::string types = "WHERE r.relation_type IN ('OWNS')\n";
    const std::string cases[] = {
        "WORKSPACE acme\nMATCH (n:C)\nWHERE n.name IN ('a')\nPROJECT n.name",
        "WORKSPACE acme\nMATCH (n:C)\nWHERE n.metadata = 'x'\nPROJECT n.name",
        "WORKSPACE acme\nMATCH (a:A)-[r:R]->(b:B)\nWHERE r.relation_type IN ('R')\nPROJECT b.name",
        "WORKSPACE acme\nMATCH (a:A)-[r:R]->(b:B)\nWHERE r.prop.p IN ('1')\nPROJECT b.name",
        "WORKSPACE acme\nMATCH (a:A)-[r:R]->(b:B)\nWHERE r.metadata = 1\nPROJECT b.name",
        "WORKSPACE acme\nMATCH (a:A)-[r:R]->(b:B)\nWHERE b.metadata = 1\nPROJECT b.name",
        // The HOPS preconditions, in their order.
        "WORKSPACE acme\nMATCH (n:C {name: 'x'})\nHOPS 1\nPROJECT n.name",
        edge + "HOPS 1..3\nPROJECT b.name",
        edge + types + "HOPS 2..3\nPROJECT b.name",
        edge + types + "HOPS 2\nPROJECT b.name",
        edge + "WHERE r.relation_type = 'OWNS'\nHOPS 1..3\nPROJECT b.name",
        edge + "WHERE r.relation_id = 1 AND r.relation_type IN ('OWNS')\nHOPS 1..3\nPROJECT b.name",
        edge + types + "AND b.name = 'x'\nHOPS 1..3\nPROJECT b.name",
        "WORKSPACE acme\nMATCH (a:Company)-[r:OWNS]->(b:C)\n" + types + "HOPS 1..3\nPROJECT b.name",
        // A maximum SQLite's signed integers cannot hold would wrap and walk nothing.
        edge + types + "HOPS 1..9223372036854775808\nPROJECT b.name",
        edge + types + "HOPS 1..18446744073709551615\nPROJECT b.name",
        // The bundle.
        "WORKSPACE acme\nMATCH (p:Projection)\nWHERE p.metadata.projection_id = 'p1'\nPROJECT "
        "BUNDLE projection_get",
        "WORKSPACE acme\nMATCH (p:ProjectionResult)\nWHERE p.metadata.projection_id = 1\nPROJECT "
        "BUNDLE projection_get",
        "WORKSPACE acme\nMATCH (p:ProjectionResult)\nWHERE p.metadata.projection_id >= 'p1'\n"
        "PROJECT BUNDLE projection_get",
    };
    // The PostgreSQL route refuses them the same way before it starts its client (here one that
    // does not exist, which would fail with FileNotFound).
    test_support::ScopedEnv psql("PSQL", "/nonexistent/psql");
    for (const std::string& text : cases) {
        std::set<std::string> prepared;
        // The error is caught inside the traced call, so the list of statements survives the
        // refusal and both can be checked. An empty optional would mean that the query ran.
        std::optional<Error> error;
        prepared = test_support::statementsRunBy(
            db_, [&] { error = test_support::errorOf([&] { run(text); }); });
        EXPECT_EQ(error, Error::UnsupportedQuery) << text;
        EXPECT_TRUE(prepared.empty()) << text;
        EXPECT_EQ(test_support::errorOf([&] { graph_pattern_bridge::executePostgres(text, "{}"); }),
                  Error::UnsupportedQuery)
            << text;
    }
}

// A statement SQLite would refuse for its size (joins, nesting of conditions, parameters) is a
// query no plan can run, refused before anything is prepared; one just within the limits runs.
TEST_F(GraphPatternRun, StatementsTooLargeForSqliteAreRefusedBeforePreparing) {
    // Appends the piece count times, each with its number, so ", r.prop.p" gives p0, p1 and so on.
    // The heads already contain one condition of their own, which has to be added when working out
    // a size.
    const auto repeated = [](std::string head, std::string_view each, int count) {
        for (int i = 0; i < count; ++i) {
            head += std::string(each) + std::to_string(i);
        }
        return head;
    };
    const std::string edge = "WORKSPACE w\nMATCH (a:T)-[r:L]->(b:U)\nWHERE r.prop.k = 1";
    const std::string node = "WORKSPACE w\nMATCH (n:T)\nWHERE n.confidence > 0";
    // The list of types is left open after its first member, so that a case can either close it or
    // lengthen it before adding the parenthesis.
    const std::string hops =
        "WORKSPACE w\nMATCH (a:T {name: 'typed'})-[r:L]->(b:U)\nWHERE r.relation_type IN (L";
    // SQLite joins at most 64 tables. The first edge query needs 3 for the pattern, 31 for its
    // conditions and 2 for the projected properties, 36 in all. With 61 added conditions it is 3 +
    // 62 = 65, and with 50 conditions and 20 projected properties 3 + 51 + 20 = 74. The node cases
    // approach the nesting limit of 1000 from both sides, with 901 and 1101 conditions.
    const std::pair<std::string, std::optional<Error>> cases[] = {
        {repeated(edge, " AND r.prop.k = ", 30) + "\nPROJECT b.name, r.prop.p, r.prop.q",
         std::nullopt},
        {repeated(edge, " AND r.prop.k = ", 61) + "\nPROJECT b.name", Error::UnsupportedQuery},
        {repeated(edge, " AND r.prop.k = ", 50) + "\nPROJECT " +
             repeated("b.name", ", r.prop.p", 20),
         Error::UnsupportedQuery},
        {repeated(node, " AND n.confidence > ", 900) + "\nPROJECT n.name", std::nullopt},
        {repeated(node, " AND n.confidence > ", 1100) + "\nPROJECT n.name",
         Error::UnsupportedQuery},
        // Each projected metadata key is one column of the result, of which SQLite allows 2000:
        // five of the entity's own, or fourteen of an edge's, come first.
        {repeated(node + "\nPROJECT n.name", ", n.metadata.k", 1995), std::nullopt},
        {repeated(node + "\nPROJECT n.name", ", n.metadata.k", 1996), Error::UnsupportedQuery},
        {repeated(edge + "\nPROJECT b.name", ", b.metadata.k", 1986), std::nullopt},
        {repeated(edge + "\nPROJECT b.name", ", a.metadata.k", 1987), Error::UnsupportedQuery},
        {repeated(hops + ")\nHOPS 1..2\nPROJECT b.name", ", b.metadata.k", 1995), std::nullopt},
        {repeated(hops + ")\nHOPS 1..2\nPROJECT b.name", ", b.metadata.k", 1996),
         Error::UnsupportedQuery},
    };
    test_support::ScopedEnv psql("PSQL", "/nonexistent/psql");
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(test_support::errorOf([&] { run(text); }), expected) << text.substr(0, 200);
        // The PostgreSQL route refuses what this one would, before it starts its client.
        if (expected) {
            // Only refused queries are sent this way. One that is accepted would go on to start
            // the client, which does not exist here, and would fail for that reason instead.
            EXPECT_EQ(
                test_support::errorOf([&] { graph_pattern_bridge::executePostgres(text, "{}"); }),
                expected)
                << text.substr(0, 200);
        }
    }
    // The walk's relation types are no statement's parameters: against a connection limit of
    // 100, a list of a thousand is walked.
    sqlite3_limit(db_.handle(), SQLITE_LIMIT_VARIABLE_NUMBER, 100);
    // The list holds L and the thousand names L0 to L999, 1001 types in all, of which only L
    // occurs in the data. The answer is thus the same as for L alone. The final statement of a
    // walk has four parameters however long the list is.
    EXPECT_EQ(
        run(repeated(hops, ",L", 1000) + ")\nHOPS 1..5\nPROJECT b.name"),
        R"({"workspace_id":"w","backend":"sqlite","limit":100,"columns":["b.name"],"rows":[{"b.name":"u1"},{"b.name":"u2"}],"returned":2})");
}

// ---------------------------------------------------------------------------------------------
// Texts compared with numeric columns

TEST(GraphPatternNumericTexts, ConvertedAsSqliteConvertsThemInComparisons) {
    // The three kinds of result are compared by kind as well as by value, so the integer 12 does
    // not equal the number 12.0. A text becomes a number only when all of it is one, apart from
    // surrounding blanks: " 12\t" is 12 but "12abc" stays a text. 9223372036854775808, one above
    // the largest integer, becomes a double.
    const Database db = test_support::schemaDb();
    using graph_pattern::Comparand;
    // A one with 400 zeros, which is 10 to the power 400 spelled out. It has only digits but is
    // far beyond the double range of about 1.8e308, so it becomes infinity.
    const std::string huge = "1" + std::string(400, '0');
    const double inf = std::numeric_limits<double>::infinity();
    const std::pair<std::string, Comparand> cases[] = {
        {"12", std::int64_t{12}},
        {" 12\t", std::int64_t{12}},
        {"+7", std::int64_t{7}},
        {"007", std::int64_t{7}},
        {"-0", std::int64_t{0}},
        {"1.0", 1.0},
        {".5", 0.5},
        {"5.", 5.0},
        {"1e2", 100.0},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775808", 9223372036854775808.0},
        {huge, inf},
        {"-" + huge, -inf},
        {"1e400", inf},
        {"1e-400", 0.0},
        {"12abc", std::string_view("12abc")},
        {"0x10", std::string_view("0x10")},
        {"inf", std::string_view("inf")},
        {"1e", std::string_view("1e")},
        {"", std::string_view("")},
        {" ", std::string_view(" ")},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(graph_pattern::numericComparand(db, text), expected) << text.substr(0, 40);
    }
}

// Numeric columns holding the edges of each storage class: negative and zero keys, the largest
// key, infinite and huge confidences, and texts a REAL column keeps as texts.
constexpr const char* kNumericRows = R"sql(
INSERT INTO graph_entity(entity_id, workspace_id, entity_type, name, confidence, created_at_unix)
VALUES
  (-5, 'n', 'N', 'neg', -1.5, 1),
  (0, 'n', 'N', 'zero', 0.0, 1),
  (7, 'n', 'N', 'seven', 0.5, 1),
  (12, 'n', 'N', 'twelve', 12, 1),
  (100, 'n', 'N', 'huge', 1e308, 1),
  (101, 'n', 'N', 'inf', 9e999, 1),
  (102, 'n', 'N', 'ninf', -9e999, 1),
  (103, 'n', 'N', 'big', 9223372036854775807, 1),
  (104, 'n', 'N', 'text', 'abc', 1),
  (105, 'n', 'N', 'mixed', '12abc', 1),
  (106, 'n', 'N', 'blank', '', 1),
  (9223372036854775807, 'n', 'N', 'last', 1.0, 1);
INSERT INTO graph_relation(relation_id, workspace_id, relation_type, source_id, target_id,
    confidence, created_at_unix) VALUES
  (-3, 'n', 'E', 0, 7, 0.5, 1),
  (0, 'n', 'E', 7, 12, 12, 1),
  (7, 'n', 'E', 12, 0, 9e999, 1),
  (12, 'n', 'E', -5, 103, 'abc', 1),
  (13, 'n', 'E', 104, 9223372036854775807, '12abc', 1),
  (14, 'n', 'E', 9223372036854775807, 101, 1e308, 1),
  (9223372036854775807, 'n', 'E', 103, -5, -1.5, 1);
)sql";

// The float nearest to a number (infinite from halfway past the largest float on), as the
// graph's writers keep a confidence; any other value as it is. For SQL, one argument.
void singlePrecisionSql(sqlite3_context* context, int /*argc*/, sqlite3_value** argv) {
    // Texts pass through unchanged, because a text in a REAL column has to go on sorting after
    // every number. Rounding it would first turn it into a number and alter the answers for rows
    // such as 'abc'.
    const int type = sqlite3_value_type(argv[0]);
    if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) {
        sqlite3_result_value(context, argv[0]);
        return;
    }
    const double value = sqlite3_value_double(argv[0]);
    const double largest = std::numeric_limits<float>::max();
    float single = 0;
    // The largest float is 2^128 - 2^104, and adding 2^103 gives the point halfway to 2^128. From
    // there on the nearest value is infinity; between the two, it is the largest float. Both cases
    // are settled by comparison, since the language does not define a conversion to float that is
    // out of range.
    if (std::abs(value) >= largest + std::ldexp(1.0, 103)) {
        single = std::numeric_limits<float>::infinity();
    } else if (std::abs(value) > largest) {
        single = std::numeric_limits<float>::max();
    } else {
        single = static_cast<float>(std::abs(value));
    }
    // The rounding works on the magnitude and the sign is put back at the end, so one set of
    // comparisons serves both sides of zero and the sign of a negative infinity or a negative zero
    // is kept. Widening the float back to double is exact.
    sqlite3_result_double(context, std::copysign(static_cast<double>(single), value));
}

// A text compared with a numeric column is bound as the number SQLite would make of it: every
// answer is the one the text itself, bound as it is, gave. A confidence compares at single
// precision, both sides rounded: there the answer is the one of rounding the stored value and
// the value a REAL column makes of the text.
TEST(GraphPatternNumericTexts, AnswersAreThoseOfTheTextBoundAsItIs) {
    // For each column, operator and value, the same comparison is answered twice: once by the
    // executor, and once by a statement to which the value is bound directly as the parser left
    // it. Neither result is written down; the test requires only that the two documents agree.
    const Database db = test_support::schemaDb();
    db.exec(kNumericRows);
    const std::string huge = "1" + std::string(400, '0');
    const std::string values[] = {
        // Unquoted: only a finite decimal number is read as a number.
        huge, "-" + huge, huge + ".5", "1e400", "-1e400", "12abc", "0x10", "inf",
        "9223372036854775807", "-0",
        // Quoted: always a text.
        "'" + huge + "'", "'-" + huge + "'", "'1e400'", "'1e-400'", "'-0'", "'0'", "'007'",
        "'0.50'", "' 12 '", "'\t12'", "'12abc'", "'abc'", "''", "' '", "'1.0'", "'5.'", "'.5'",
        "'+7'", "'1e2'", "'1e'", "'0x10'", "'9223372036854775807'", "'9223372036854775808'",
        "'9223372036854775807.0'", "'-9223372036854775808'", "'-9223372036854775809'",
        "'18446744073709551616'", "'-1.5'", "'1e308'"};
    struct Column {
        std::string head;
        std::string path;
        std::string project;
        bool edge;
        // The confidence column as the statement names it, for the rounding oracle; empty for an
        // integer column.
        std::string single_column;
    };
    // Both heads end with "WHERE " and its trailing space, six characters that the rounding branch
    // cuts off to get the same query without a condition. A change to this ending has to be
    // matched there.
    const std::string node = "WORKSPACE n\nMATCH (n:N)\nWHERE ";
    const std::string edge = "WORKSPACE n\nMATCH (a:N)-[r:E]->(b:N)\nWHERE ";
    const Column columns[] = {
        {node, "n.confidence", "n.name, n.confidence", false, "confidence"},
        {node, "n.entity_id", "n.name, n.entity_id", false, ""},
        {edge, "a.confidence", "r.relation_id, a.name", true, "src.confidence"},
        {edge, "b.entity_id", "r.relation_id, b.name", true, ""},
        {edge, "r.confidence", "r.relation_id, r.confidence", true, "r.confidence"},
        {edge, "r.relation_id", "r.relation_id", true, ""},
    };
    // The function is registered on this connection only and serves just the reference statements.
    // It repeats the rounding in plain code, independent of the ranges that the executor builds
    // for a confidence.
    ASSERT_EQ(sqlite3_create_function_v2(db.handle(), "single_precision", 1,
                                         SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                         &singlePrecisionSql, nullptr, nullptr, nullptr),
              SQLITE_OK);
    // The column is declared REAL so that storing a value converts it just as the confidence
    // column would: '0.50' becomes 0.5, while 'abc' is kept as a text. The reference reads the
    // value back from here instead of converting it itself.
    db.exec("CREATE TEMP TABLE comparand(x REAL)");
    facet_sqlite::Statement clear(db, "DELETE FROM temp.comparand");
    facet_sqlite::Statement keep(db, "INSERT INTO temp.comparand(x) VALUES (?1)");
    int answered_rows = 0;
    for (const Column& column : columns) {
        for (const char* op : {"=", ">", ">=", "<", "<="}) {
            for (const std::string& value : values) {
                // The limit of 1000 is far above the number of rows in the data, so no answer is
                // cut off and a difference in a late row cannot stay hidden.
                const std::string text = column.head + column.path + " " + op + " " + value +
                                         "\nPROJECT " + column.project + "\nLIMIT 1000";
                const Query query = parsedValid(text);
                const auto* pattern = std::get_if<graph_pattern::EdgePattern>(&query.match);
                const Predicate::Value& bound = query.predicates.at(0).value;
                if (!column.single_column.empty()) {
                    // The same query without its condition, which the oracle adds in its own form.
                    const Query bare = parsedValid(column.head.substr(0, column.head.size() - 6) +
                                                   "PROJECT " + column.project + "\nLIMIT 1000");
                    std::string oracle = column.edge ? graph_pattern::edgeStatementText(bare)
                                                     : graph_pattern::nodeStatementText(bare);
                    // The condition goes in just before ORDER BY, at the end of the WHERE clause
                    // that every such statement has. Its value comes from the one-row table, so
                    // the numbering of the statement's own parameters does not change.
                    oracle.insert(oracle.find(" ORDER BY"),
                                  " AND single_precision(" + column.single_column + ") " + op +
                                      " single_precision((SELECT x FROM temp.comparand))");
                    // The table must hold exactly one row, so the old value is deleted before the
                    // new one is stored. Each statement is reset before it is used again, as
                    // SQLite does not accept new bindings on one that is still running.
                    clear.reset();
                    clear.stepDone();
                    keep.reset();
                    if (const auto* number = std::get_if<double>(&bound)) {
                        keep.bindDouble(1, *number);
                    } else {
                        keep.bindText(1, std::get<std::string>(bound));
                    }
                    keep.stepDone();
                    facet_sqlite::Statement stmt(db, oracle);
                    stmt.bindText(1, "n").bindText(2, "N");
                    if (column.edge) {
                        stmt.bindText(3, "E").bindText(4, "N");
                    }
                    const std::string expected = graph_pattern::rowsToJson(stmt, query, pattern);
                    EXPECT_EQ(graph_pattern::executeSqlite(db, text), expected)
                        << text.substr(0, 200);
                    // Counts the comparisons that returned at least one row, judged by the end of
                    // the expected document.
                    answered_rows += expected.find("\"returned\":0}") == std::string::npos ? 1 : 0;
                    continue;
                }
                facet_sqlite::Statement stmt(db, column.edge
                                                     ? graph_pattern::edgeStatementText(query)
                                                     : graph_pattern::nodeStatementText(query));
                // The only condition follows the fixed parameters: two for a node (workspace and
                // type) and four for an edge (workspace, source type, relation type, target type).
                // The check after it confirms that the statement has no other parameter before
                // anything is bound.
                const int last = column.edge ? 5 : 3;
                ASSERT_EQ(sqlite3_bind_parameter_count(stmt.raw()), last) << text;
                stmt.bindText(1, "n").bindText(2, "N");
                if (column.edge) {
                    stmt.bindText(3, "E").bindText(4, "N");
                }
                if (const auto* number = std::get_if<double>(&bound)) {
                    stmt.bindDouble(last, *number);
                } else {
                    // The text is bound as a text, and the integer column's affinity makes SQLite
                    // convert it during the comparison. This is the behaviour that the executor
                    // has to reproduce after converting the value itself.
                    stmt.bindText(last, std::get<std::string>(bound));
                }
                const std::string expected = graph_pattern::rowsToJson(stmt, query, pattern);
                EXPECT_EQ(graph_pattern::executeSqlite(db, text), expected) << text.substr(0, 200);
                answered_rows += expected.find("\"returned\":0}") == std::string::npos ? 1 : 0;
            }
        }
    }
    // Most comparisons select some rows, so the documents compared are not all empty.
    EXPECT_GT(answered_rows, 300);

    // And the long text reaches the plan's statement as a number.
    std::vector<std::string> statements;
    // The profile event is raised when a statement finishes, and its third argument is the
    // statement. A lambda without captures is required to pass as a plain function pointer, so the
    // list to fill travels as the context argument.
    sqlite3_trace_v2(
        db.handle(), SQLITE_TRACE_PROFILE,
        [](unsigned, void* context, void* stmt, void*) {
            // Gives the SQL with the bound values written in, which is the only way here to see
            // what was bound. It can return null, and otherwise belongs to the caller, so it is
            // copied into the list and then released with sqlite3_free.
            char* expanded = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt));
            if (expanded != nullptr) {
                static_cast<std::vector<std::string>*>(context)->emplace_back(expanded);
                sqlite3_free(expanded);
            }
            return 0;
        },
        &statements);
    graph_pattern::executeSqlite(db, node + "n.confidence >= " + huge + "\nPROJECT n.name");
    graph_pattern::executeSqlite(db, edge + "r.relation_id <= '" + huge + "'\nPROJECT b.name");
    // The trace has to be taken off while the list still exists. The list is declared after the
    // database and is destroyed before it, and the callback would otherwise keep a pointer to it.
    sqlite3_trace_v2(db.handle(), 0, nullptr, nullptr);
    int plans = 0;
    for (const std::string& statement : statements) {
        // Only the plans' own statements contain ORDER BY. Others traced in the same run, for
        // instance while a text is being converted, may rightly contain the long value.
        if (statement.find("ORDER BY") != std::string::npos) {
            ++plans;
            EXPECT_EQ(statement.find(huge), std::string::npos) << statement.substr(0, 300);
        }
    }
    // One plan for each of the two queries. Without this count the loop would also pass if the
    // trace had recorded nothing.
    EXPECT_EQ(plans, 2);
}

// ---------------------------------------------------------------------------------------------
// Confidences are kept at single precision and compared at that precision

// Workspace w: entities of type T, each also the target of one L relation of its own confidence
// from the hub. "zero", "low", "mid" and "one" are made through the graph's writers, which take
// a float; "low64" and "mid64" hold 0.475 and 0.6 as the doubles themselves, as an imported
// bundle or a client's own SQL stores them.
void writeConfidences(const Database& db) {
    graph_sqlite::upsertEntityFull(db, 1, "w", "H", "hub", 1.0F, "{}");
    const std::pair<const char*, float> made[] = {
        {"zero", 0.0F}, {"low", 0.475F}, {"mid", 0.6F}, {"one", 1.0F}};
    // The ids run from 2 to 5 and each relation has the id of its target plus 100, so the
    // relations of "low" and "mid" are 103 and 104. The next test reads exactly these two.
    std::uint32_t id = 2;
    for (const auto& [name, confidence] : made) {
        graph_sqlite::upsertEntityFull(db, id, "w", "T", name, confidence, "{}");
        graph_sqlite::upsertRelationFull(db, 100 + id, "w", "L", 1, id, std::nullopt, std::nullopt,
                                         confidence, "{}");
        ++id;
    }
    db.exec(R"sql(
INSERT INTO graph_entity(entity_id, workspace_id, entity_type, name, confidence) VALUES
  (10, 'w', 'T', 'low64', 0.475), (11, 'w', 'T', 'mid64', 0.6);
INSERT INTO graph_relation(relation_id, workspace_id, relation_type, source_id, target_id,
    confidence) VALUES (110, 'w', 'L', 1, 10, 0.475), (111, 'w', 'L', 1, 11, 0.6);
)sql");
}

// The names in the one projected column of a rows document, sorted.
std::string answeredNames(const std::string& document) {
    // Sorting removes the order by confidence, so an expected list only says which names match. A
    // name returned twice would appear twice in the result and fail the comparison.
    std::vector<std::string> names;
    const nlohmann::json answer = nlohmann::json::parse(document);
    for (const auto& row : answer.at("rows")) {
        // Takes the value of the first member without knowing its name, which is enough because
        // these queries project a single column. It also lets the node and edge forms, whose
        // columns are n.name and b.name, share this helper.
        names.push_back(row.begin()->get<std::string>());
    }
    std::sort(names.begin(), names.end());
    std::string out;
    for (const std::string& name : names) {
        out += (out.empty() ? "" : " ") + name;
    }
    return out;
}

// The three places a confidence is compared: the node plan's entity, an end of the edge plan,
// the edge plan's relation. Each answers the names of the T entities whose confidence (or whose
// relation's) meets `condition`.
const std::string kConfidencePaths[] = {"n.confidence", "b.confidence", "r.confidence"};

// The form of the query follows from the path's variable. Each relation has the same confidence as
// its target, so all three paths must give the same names for one condition, and a single table of
// expectations serves them all.
std::string confidenceQuery(const std::string& path, const std::string& condition) {
    if (path.starts_with("n.")) {
        return "WORKSPACE w\nMATCH (n:T)\nWHERE " + path + " " + condition +
               "\nPROJECT n.name\nLIMIT 1000";
    }
    return "WORKSPACE w\nMATCH (a:H)-[r:L]->(b:T)\nWHERE " + path + " " + condition +
           "\nPROJECT b.name\nLIMIT 1000";
}

TEST(GraphPatternConfidence, ComparisonsFindTheValueTheUserStored) {
    const Database db = test_support::schemaDb();
    writeConfidences(db);
    // What the writers keep of 0.475 and 0.6, and what the answers show.
    facet_sqlite::Statement stored(db, "SELECT confidence FROM graph_relation WHERE relation_id "
                                       "IN (103, 104) ORDER BY relation_id");
    ASSERT_TRUE(stored.step());
    // Exact equality is intended. These are the single-precision values nearest to 0.475 and 0.6,
    // widened to double, and the test is about the difference between them and the numbers the
    // user typed.
    EXPECT_EQ(stored.columnDouble(0), 0.4749999940395355);
    ASSERT_TRUE(stored.step());
    EXPECT_EQ(stored.columnDouble(0), 0.6000000238418579);
    EXPECT_NE(graph_pattern::executeSqlite(
                  db, "WORKSPACE w\nMATCH (a:H)-[r:L]->(b:T {name: 'mid'})\nPROJECT r.confidence")
                  .find("0.6000000238418579"),
              std::string::npos);

    const std::string all = "low low64 mid mid64 one zero";
    // "< 0.6" must leave out mid64, and "= 0.6" must find mid, although the stored doubles differ.
    // Near 0.6 the single-precision values are about 0.00000006 apart, so 0.60000001 rounds to the
    // same one as 0.6 and finds both rows, while 0.6000001 rounds to a higher one and finds none.
    const std::pair<std::string, std::string> cases[] = {
        {"= 0", "zero"},
        {"< 0", ""},
        {"<= 0", "zero"},
        {"> 0", "low low64 mid mid64 one"},
        {">= 0", all},
        {"= 0.475", "low low64"},
        {"< 0.475", "zero"},
        {"<= 0.475", "low low64 zero"},
        {"> 0.475", "mid mid64 one"},
        {">= 0.475", "low low64 mid mid64 one"},
        {"= 0.6", "mid mid64"},
        {"< 0.6", "low low64 zero"},
        {"<= 0.6", "low low64 mid mid64 zero"},
        {"> 0.6", "one"},
        {">= 0.6", "mid mid64 one"},
        {"= 1", "one"},
        {"< 1", "low low64 mid mid64 zero"},
        {"<= 1", all},
        {"> 1", ""},
        {">= 1", "one"},
        // Other spellings of the same numbers: a text that reads as a number compares as that
        // number, and a number that rounds to the same single-precision value is that value.
        {"= '0.6'", "mid mid64"},
        {"<= ' 0.475 '", "low low64 zero"},
        {"= 6e-1", "mid mid64"},
        {"= '1'", "one"},
        {"= 0.60000001", "mid mid64"},
        {"= 0.6000001", ""},
        // A text that is no number sorts after every number.
        {"= 'abc'", ""},
        {"< 'abc'", all},
        // Past the single-precision range lies infinity; nearer zero than its smallest value, 0.
        {"= 1e300", ""},
        {"< 1e300", all},
        {"> -1e300", all},
        {"= '1e400'", ""},
        {"= 1e-300", "zero"},
        {"> 1e-300", "low low64 mid mid64 one"},
    };
    for (const std::string& path : kConfidencePaths) {
        for (const auto& [condition, expected] : cases) {
            const std::string text = confidenceQuery(path, condition);
            EXPECT_EQ(answeredNames(graph_pattern::executeSqlite(db, text)), expected) << text;
        }
    }
}

// A double halfway between two single-precision values rounds to the one whose last bit is 0:
// 0.6 rounds to 10066330 / 2^24 (even), so both doubles halfway to its neighbours count as 0.6;
// 0.475 rounds to 15938355 / 2^25 (odd), so neither does. Past the largest single-precision
// value, 2^128 - 2^104, the double halfway to 2^128 rounds to infinity and the one below it to
// the largest value.
TEST(GraphPatternConfidence, HalfwayDoublesGoToTheEvenNeighbour) {
    const Database db = test_support::schemaDb();
    // Written as an integer times a power of two so that the value is exact. Neighbouring values
    // here are 2^-24 apart, so half a step is 2^-25; for the constant below the step is 2^-25 and
    // half of it 2^-26.
    const double six = std::ldexp(10066330.0, -24);
    const double low = std::ldexp(15938355.0, -25);
    const double top = std::ldexp(16777215.0, 104);
    const double to_infinity = top + std::ldexp(1.0, 103);
    // Each boundary has a value exactly on it, and three of them also have the next double beside
    // it. six-past is the first double beyond the upper half step of 0.6 and no longer counts as
    // 0.6; low-in is the last one before the upper half step of 0.475 and still counts as 0.475.
    const std::pair<const char*, double> stored[] = {
        {"six-down", six - std::ldexp(1.0, -25)},
        {"six-up", six + std::ldexp(1.0, -25)},
        {"six-past", std::nextafter(six + std::ldexp(1.0, -25), 1.0)},
        {"low-down", low - std::ldexp(1.0, -26)},
        {"low-in", std::nextafter(low + std::ldexp(1.0, -26), 0.0)},
        {"low-up", low + std::ldexp(1.0, -26)},
        {"top", top},
        {"top-in", std::nextafter(to_infinity, 0.0)},
        {"infinite", to_infinity},
    };
    // Only the hub is made through the writer. The others are inserted with plain SQL, because the
    // writer takes a float and would round away the very differences that this test needs.
    graph_sqlite::upsertEntityFull(db, 1, "w", "H", "hub", 1.0F, "{}");
    facet_sqlite::Statement entity(db, "INSERT INTO graph_entity(entity_id, workspace_id, "
                                       "entity_type, name, confidence) VALUES (?1, 'w', 'T', ?2, "
                                       "?3)");
    facet_sqlite::Statement relation(db, "INSERT INTO graph_relation(relation_id, workspace_id, "
                                         "relation_type, source_id, target_id, confidence) "
                                         "VALUES (?1, 'w', 'L', 1, ?2, ?3)");
    std::int64_t id = 2;
    for (const auto& [name, confidence] : stored) {
        entity.reset();
        entity.bindInt64(1, id).bindText(2, name).bindDouble(3, confidence).stepDone();
        relation.reset();
        relation.bindInt64(1, 100 + id).bindInt64(2, id).bindDouble(3, confidence).stepDone();
        ++id;
    }
    // "> 0.475" includes low-up, which lies exactly on the half step and rounds away from 0.475,
    // whereas "> 0.6" leaves out six-up, which rounds back to 0.6. The bound 1e39 is itself beyond
    // single precision and counts as infinity, so only the row "infinite" equals it.
    const std::pair<std::string, std::string> cases[] = {
        {"= 0.6", "six-down six-up"},
        {"> 0.6", "infinite six-past top top-in"},
        {"= 0.475", "low-in"},
        {"< 0.475", "low-down"},
        {"<= 0.475", "low-down low-in"},
        {"> 0.475", "infinite low-up six-down six-past six-up top top-in"},
        {"= 3.4028235e38", "top top-in"},
        {"= 1e39", "infinite"},
        {"< 1e39", "low-down low-in low-up six-down six-past six-up top top-in"},
        {">= 1e39", "infinite"},
    };
    for (const std::string& path : kConfidencePaths) {
        for (const auto& [condition, expected] : cases) {
            const std::string text = confidenceQuery(path, condition);
            EXPECT_EQ(answeredNames(graph_pattern::executeSqlite(db, text)), expected) << text;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The HOPS walk against the single recursive statement it replaced

// A random graph of two workspaces: entities of two types (some deprecated), relations of three
// types between any two of them, self-loops and cycles included (some deprecated, some filed
// under the other workspace). Fixed seed per graph.
void fillRandomGraph(const Database& db, std::uint32_t seed) {
    std::mt19937 rng(seed);
    // Between 4 and 33 entities. Small graphs make it likely that random relations close cycles
    // and reach the same entity by several paths.
    const int entities = 4 + static_cast<int>(rng() % 30);
    facet_sqlite::Statement entity(
        db, "INSERT INTO graph_entity(entity_id, workspace_id, entity_type, name, confidence, "
            "metadata_json, deprecated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    for (int id = 1; id <= entities; ++id) {
        entity.reset();
        // About one entity in eight belongs to the other workspace and one in three is of type B,
        // so a walk regularly meets entities that its query must not return. The names n1, n2 and
        // so on follow the ids, and a query can therefore pick a start by number.
        entity.bindInt64(1, id)
            .bindText(2, rng() % 8 == 0 ? "x" : "w")
            .bindText(3, rng() % 3 == 0 ? "B" : "A")
            .bindText(4, "n" + std::to_string(id))
            .bindDouble(5, static_cast<double>(rng() % 4) / 4)
            .bindText(6, "{\"k\":" + std::to_string(rng() % 5) + "}");
        if (rng() % 10 == 0) {
            entity.bindInt64(7, 5);
        }
        entity.stepDone();
    }
    const char* const types[] = {"R", "S", "T"};
    // From no relation at all up to one less than three per entity, so empty, sparse and dense
    // graphs all occur.
    const int relations = static_cast<int>(rng() % static_cast<unsigned>(3 * entities));
    facet_sqlite::Statement relation(
        db, "INSERT INTO graph_relation(relation_id, workspace_id, relation_type, source_id, "
            "target_id, deprecated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    for (int id = 1; id <= relations; ++id) {
        const auto source = static_cast<std::int64_t>(rng() % static_cast<unsigned>(entities) + 1);
        // One relation in six is made a self-loop on purpose; the others can still become one by
        // chance.
        const auto target =
            rng() % 6 == 0 ? source
                           : static_cast<std::int64_t>(rng() % static_cast<unsigned>(entities) + 1);
        relation.reset();
        relation.bindInt64(1, id)
            .bindText(2, rng() % 10 == 0 ? "x" : "w")
            .bindText(3, types[rng() % 3])
            .bindInt64(4, source)
            .bindInt64(5, target);
        if (rng() % 12 == 0) {
            relation.bindInt64(6, 5);
        }
        relation.stepDone();
    }
}

// Two independent ways of answering are compared: the executor's walk in steps, and the recursive
// statement that the helper builds for the same query. Both results pass through the same row
// writer, so a difference comes from the rows or their order and not from the formatting.
TEST(GraphPatternHops, TheWalkAnswersWhatTheRecursiveStatementDid) {
    // The type Z does not occur in the graphs, so the last list contains a member that finds
    // nothing. The lists are given in different orders, which must not matter to the result.
    const char* const type_lists[] = {"'R'", "'R', 'S'", "'S', 'T', 'R'", "'T', 'Z'"};
    // The largest maximum, 40, exceeds the 33 entities a graph can have, so it reaches everything
    // that can be reached, while the small ones stop part of the way.
    const std::uint64_t maxima[] = {1, 2, 3, 4, 7, 40};
    const char* const limits[] = {"", "\nLIMIT 1", "\nLIMIT 3"};
    int compared = 0;
    for (std::uint32_t seed = 1; seed <= 40; ++seed) {
        const Database db = test_support::schemaDb();
        // A random relation can be filed under another workspace than its ends. With enforcement
        // off, the foreign keys of the schema cannot reject such rows, and the walk is tested on
        // them too.
        db.exec("PRAGMA foreign_keys = OFF");
        fillRandomGraph(db, seed);
        // The queries draw from a generator of their own, so the choice of query does not depend
        // on how many numbers the graph used up.
        std::mt19937 rng(seed * 7919);
        for (int q = 0; q < 12; ++q) {
            // The start is one of n1 to n36, more names than a graph has entities, and its type
            // and workspace are drawn separately from the data. Some queries thus have no start at
            // all, and the empty answer is compared like the others.
            const std::string text =
                std::string("WORKSPACE ") + (rng() % 6 == 0 ? "x" : "w") +
                "\nMATCH (a:" + (rng() % 4 == 0 ? "B" : "A") + " {name: 'n" +
                std::to_string(rng() % 36 + 1) + "'})-[r:R]->(b:" + (rng() % 3 == 0 ? "B" : "A") +
                ")\nWHERE r.relation_type IN (" + type_lists[rng() % 4] + ")\nHOPS 1.." +
                std::to_string(maxima[rng() % 6]) +
                "\nPROJECT b.entity_id, b.name, b.metadata.k, b.confidence" + limits[rng() % 3];
            SCOPED_TRACE("seed " + std::to_string(seed) + "\n" + text);
            Query query = graph_pattern::parse(text);
            graph_pattern::validateQuery(query);
            facet_sqlite::Statement reference = hops_reference::statement(db, query);
            // The row writer gets no edge pattern here, because a walk's rows hold only the
            // reached entity and none of the source's or relation's columns.
            EXPECT_EQ(graph_pattern::executeQuery(db, query),
                      graph_pattern::rowsToJson(reference, query, nullptr));
            ++compared;
        }
    }
    // 40 seeds with 12 queries each. The count guards against a changed loop that would compare
    // less without failing.
    EXPECT_EQ(compared, 480);
}

TEST(GraphPatternHops, TheLargestMaximumOnACycleAnswersAtOnce) {
    // The recursive statement walked this cycle round and round up to the maximum: about twenty
    // minutes for a maximum of 10^8, and never an end for this one.
    const Database db = test_support::schemaDb();
    db.exec("INSERT INTO graph_entity(entity_id, workspace_id, entity_type, name) VALUES "
            "(1, 'w', 'C', 'a'), (2, 'w', 'C', 'b'), (3, 'w', 'C', 'c');"
            "INSERT INTO graph_relation(relation_id, workspace_id, relation_type, source_id, "
            "target_id) VALUES (1, 'w', 'R', 1, 2), (2, 'w', 'R', 2, 3), (3, 'w', 'R', 3, 1), "
            "(4, 'w', 'R', 2, 2)");
    // The query runs on a thread of its own, so that the test can stop waiting for it. The
    // references it captures stay valid because this function does not return before the result is
    // there or the process has ended.
    auto answer = std::async(std::launch::async, [&] {
        return graph_pattern::executeSqlite(
            db, "WORKSPACE w\nMATCH (s:C {name: 'a'})-[r:R]->(t:C)\nWHERE r.relation_type IN "
                "('R')\nHOPS 1..9223372036854775807\nPROJECT t.name");
    });
    if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        std::fprintf(stderr, "the walk round a cycle does not end\n");
        // Ending the process is the only way out here. The destructor of a future from std::async
        // waits for its task, so a normal test failure would hang on the same endless walk.
        std::abort();
    }
    // The order is that of the steps: b after one, c after two, and a again after three. The loop
    // from b to itself adds no second row for b.
    EXPECT_EQ(
        answer.get(),
        R"({"workspace_id":"w","backend":"sqlite","limit":100,"columns":["t.name"],"rows":[{"t.name":"b"},{"t.name":"c"},{"t.name":"a"}],"returned":3})");
}

// ---------------------------------------------------------------------------------------------
// The bridge

TEST(GraphPatternBridge, OptionsForTheBackEnd) {
    struct Case {
        std::string options;
        bool debug;
        std::string expected;
    };
    const Case cases[] = {
        {"", false, "{}"},
        {"[1, 2]", false, "[1, 2]"},
        {"not json", false, "not json"},
        {"", true, R"({"debug":true})"},
        {R"({"a":1})", true, R"({"a":1,"debug":true})"},
        {R"( {"debug":false, "a":1.50, "s":"\u00e9"} )", true,
         R"({"debug":true,"a":1.50,"s":"é"})"},
        {"[1]", true, "InvalidRequest"},
        {"null", true, "InvalidRequest"},
        {R"({"a":1,"a":2})", true, "DuplicateField"},
        {R"({"a":)", true, "UnexpectedEndOfInput"},
    };
    // The setting of debug is printed with the options, since the same text can be accepted
    // without it and refused with it, as the arrays in the table show.
    for (const Case& c : cases) {
        std::string answer;
        try {
            answer = graph_pattern_bridge::normalizeOptionsJson(c.options, c.debug);
        } catch (const Failure& failure) {
            answer = errorName(failure.code());
        }
        EXPECT_EQ(answer, c.expected) << c.options << " debug " << c.debug;
    }
}

// Tells the routes apart by their outcome: the SQLite one answers a document that names its
// backend, and the PostgreSQL one fails to start the program named in PSQL. No server is needed
// for either.
TEST(GraphPatternBridge, RoutesToTheBackEnd) {
    const Database db = test_support::schemaDb();
    const std::string query = "WORKSPACE w\nMATCH (n:T)\nPROJECT n.name";
    using graph_pattern_bridge::Backend;
    EXPECT_EQ(
        graph_pattern_bridge::execute(
            db, {.query = query, .options_json = "", .backend = Backend::sqlite, .debug = true}),
        R"({"workspace_id":"w","backend":"sqlite","limit":100,"columns":["n.name"],"rows":[],"returned":0})");
    // The options are checked for SQLite too, although it reads none.
    EXPECT_EQ(test_support::errorOf([&] {
                  graph_pattern_bridge::execute(db, {.query = query,
                                                     .options_json = "[1]",
                                                     .backend = Backend::sqlite,
                                                     .debug = true});
              }),
              Error::InvalidRequest);
    // The PostgreSQL route starts its client (here one that does not exist).
    test_support::ScopedEnv psql("PSQL", "/nonexistent/psql");
    EXPECT_EQ(test_support::errorOf([&] {
                  graph_pattern_bridge::execute(db, {.query = query,
                                                     .options_json = "{}",
                                                     .backend = Backend::postgres,
                                                     .debug = false});
              }),
              Error::FileNotFound);
    // Errors in the query text come through the bridge unchanged, so a caller sees the parser's
    // own code and not a general one for the back end.
    EXPECT_EQ(test_support::errorOf([&] {
                  graph_pattern_bridge::execute(db, {.query = "MATCH (n:T)\nPROJECT n.name",
                                                     .options_json = "",
                                                     .backend = Backend::sqlite,
                                                     .debug = false});
              }),
              Error::MissingWorkspace);
}

} // namespace
} // namespace graph_pattern_test
