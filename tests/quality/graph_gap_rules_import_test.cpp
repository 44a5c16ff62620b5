// The gap-rules file: reading rules, counts, validation and the import's writes.
#include "quality/graph_diagnostics.hpp"
#include "store/facet_sqlite.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

namespace graph_gap_rules_import_test {
namespace {

namespace gd = graph_diagnostics;
using facet_sqlite::Database;
using test_support::errorOf;

// Builds the schema and then loads the F1.sql fixture into it. The import tests count on a start
// without gap rules: JoinsTheCallersTransaction expects an empty table once its import is rolled
// back. The fixture must also give ws1::core the types Person and works_for, or the strict import
// that ends EveryFailureLeavesTheRulesAsTheyWere would be refused.
Database f1() {
    Database db = test_support::schemaDb();
    db.exec(test_support::readFile(std::string(QUELLFIN_FIXTURES_DIR) + "/quality/F1.sql"));
    return db;
}

// Returns the rule file as text holding a single rule, r1, whose stored form is spelled out in
// StoresR1AndUpdatesInPlace. A change to R1.json therefore has to be carried into that test and
// into the r1 object expected by the list test.
std::string r1() {
    return test_support::readFile(std::string(QUELLFIN_FIXTURES_DIR) + "/quality/R1.json");
}

// Every stored rule, every column but the timestamps.
std::vector<std::string> storedRules(const Database& db) {
    // Sorting by rule_id makes two snapshots comparable with a plain vector comparison, whatever
    // order the rows were written in. The timestamps are left out because importing the same file
    // again moves updated_at while the rest must stay equal.
    return test_support::lines(
        db, "SELECT rule_id, ontology_id, workspace_id, entity_type, relation_type, direction, "
            "target_entity_type, min_count, max_count, severity, label, enabled, metadata_json "
            "FROM graph_gap_rules ORDER BY rule_id");
}

// A one-row file around `row`'s members (which follow the required ones).
std::string oneRow(std::string_view envelope_extra, std::string_view row_extra) {
    // Both extras are pasted in as raw JSON, so a non-empty one must begin with its own comma, as
    // in ,"replace":true. Nothing is escaped or merged: passing a second "label" really yields a
    // repeated key, which the DuplicateField case relies on.
    return R"({"ontology_id":"ws1::core","workspace_id":"ws1")" + std::string(envelope_extra) +
           R"(,"rules":[{"rule_id":"x","entity_type":"Person","relation_type":"works_for",)"
           R"("label":"L")" +
           std::string(row_extra) + "}]}";
}

// These cases call the parser alone, without a database, so each error here comes from the text
// itself. Values that are well formed but not acceptable, such as an unknown direction, are left
// to the import tests below.
TEST(GapRulesFile, ReadingErrors) {
    // The overflow cases sit just past the limits of a signed 64-bit integer: 9223372036854775808
    // is one above the maximum and the quoted -9223372036854775809 one below the minimum. The
    // severity [300] overflows for another reason: a text may be given as an array of bytes, and
    // 300 does not fit in one.
    const std::pair<std::string, Error> cases[] = {
        {"[]", Error::UnexpectedToken},
        {R"({"rules":{}})", Error::UnexpectedToken},
        {R"({"rules":[1]})", Error::UnexpectedToken},
        {R"({"replace":1})", Error::UnexpectedToken},
        {R"({"replace":"true"})", Error::UnexpectedToken},
        {R"({"mode":"warn"})", Error::UnknownField},
        {R"({"rules":[],"rules":[]})", Error::DuplicateField},
        {R"({"rules":[]} x)", Error::SyntaxError},
        {oneRow("", R"(,"rule":"y")"), Error::UnknownField},
        {oneRow("", R"(,"label":"again")"), Error::DuplicateField},
        {oneRow("", R"(,"enabled":1)"), Error::UnexpectedToken},
        {oneRow("", R"(,"metadata_json":{"a":1})"), Error::UnexpectedToken},
        {R"({"rules":[{"rule_id":null,"entity_type":"P","relation_type":"r","label":"L"}]})",
         Error::UnexpectedToken},
        {R"({"rules":[{"rule_id":"x","entity_type":"P","relation_type":"r"}]})",
         Error::MissingField},
        {oneRow("", R"(,"min_count":1.5)"), Error::InvalidNumber},
        {oneRow("", R"(,"min_count":"1.5")"), Error::InvalidNumber},
        {oneRow("", R"(,"min_count":"")"), Error::InvalidNumber},
        {oneRow("", R"(,"min_count":" 1")"), Error::InvalidNumber},
        {oneRow("", R"(,"min_count":"one")"), Error::InvalidNumber},
        {oneRow("", R"(,"min_count":true)"), Error::UnexpectedToken},
        {oneRow("", R"(,"max_count":9223372036854775808)"), Error::Overflow},
        {oneRow("", R"(,"max_count":1e19)"), Error::Overflow},
        {oneRow("", R"(,"max_count":"-9223372036854775809")"), Error::Overflow},
        {oneRow("", R"(,"severity":[300])"), Error::Overflow},
    };
    for (const auto& [text, expected] : cases) {
        // A text that parses without an error fails here too, because errorOf then holds no value
        // and cannot equal the expected error. The text is printed since all cases share this
        // line.
        EXPECT_EQ(errorOf([&] { gd::parseRulesJson(text); }), expected) << text;
    }
}

TEST(GapRulesFile, CountsAndDefaults) {
    // A count is judged by its value, not its spelling: 30e-1 is 3 and passes, while 1.5 is
    // refused above. The last entry needs exact decimal arithmetic, because a double would round
    // 9.223372036854775807e18 up to 9223372036854775808, which no longer fits.
    const std::pair<std::string_view, std::int64_t> counts[] = {
        {"3", 3},
        {"3.0", 3},
        {"3e0", 3},
        {"30e-1", 3},
        {"0.3e1", 3},
        {"-0", 0},
        {"0.0e5", 0},
        {"\"7\"", 7},
        {"\"-2\"", -2},
        {"\"1E2\"", 100},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775807", INT64_MAX},
        {"9.223372036854775807e18", INT64_MAX},
    };
    for (const auto& [text, expected] : counts) {
        // The entries are JSON source, so the escaped quotes make "\"7\"" a JSON string. A number
        // and a string holding the same number must give the same count.
        EXPECT_EQ(gd::ruleCount(json_reader::parse(text)), expected) << text;
    }

    // The row gives only the required members plus two nulls, so what follows shows the defaults.
    // A null severity counts as absent and becomes "warning", and a null max_count means no upper
    // limit.
    const gd::RuleImportEnvelope envelope =
        gd::parseRulesJson(R"({"rules":[{"rule_id":"x","entity_type":"P","relation_type":"r",)"
                           R"("label":[76,0],"severity":null,"max_count":null}]})");
    // A missing ontology_id is no parse error. The parser passes the gap on as nullopt, and the
    // import decides later whether the rows can fill it.
    EXPECT_EQ(envelope.ontology_id, std::nullopt);
    EXPECT_EQ(envelope.validation_mode, "warn");
    EXPECT_FALSE(envelope.replace);
    // This must be an ASSERT: with an empty list the test has to stop before rules[0] is read out
    // of bounds.
    ASSERT_EQ(envelope.rules.size(), 1U);
    const gd::RuleImportRow& row = envelope.rules[0];
    // The bytes [76,0] are the letter L and a zero byte. The length 2 is passed explicitly because
    // a string built from the bare literal would end at the zero byte and hide a lost one.
    EXPECT_EQ(row.label, std::string("L\0", 2));
    EXPECT_EQ(row.direction, "out");
    EXPECT_EQ(row.min_count, 1);
    EXPECT_EQ(row.max_count, std::nullopt);
    EXPECT_EQ(row.severity, "warning");
    EXPECT_EQ(row.metadata_json, "{}");
    EXPECT_TRUE(row.enabled);
}

TEST(GapRulesImport, StoresR1AndUpdatesInPlace) {
    const Database db = f1();
    EXPECT_EQ(gd::importRulesJson(db, r1()), 1U);
    // The file's metadata object is stored as compact JSON text, a true flag as 1 and the missing
    // maximum as NULL. The quotes show that a value is stored as text, so the counts must be
    // integers.
    const std::vector<std::string> stored = {
        "'r1'|'ws1::core'|'ws1'|'Person'|'works_for'|'out'|'Company'|1|NULL|'warning'|'Person "
        "needs employer'|1|'{\"remediation_action\":{\"mcp_tool\":\"link_employer\"}}'"};
    EXPECT_EQ(storedRules(db), stored);

    // Both timestamps are set far back so that the second import can be told from the first even
    // when they run within the same second. An update in place keeps the old created_at and renews
    // updated_at; deleting and inserting the row again would normally lose the old creation time.
    db.exec("UPDATE graph_gap_rules SET created_at = '2000-01-01 00:00:00', updated_at = "
            "'2000-01-01 00:00:00'");
    EXPECT_EQ(gd::importRulesJson(db, r1()), 1U);
    EXPECT_EQ(storedRules(db), stored);
    EXPECT_EQ(test_support::text(db, "SELECT created_at FROM graph_gap_rules"),
              "2000-01-01 00:00:00");
    EXPECT_NE(test_support::text(db, "SELECT updated_at FROM graph_gap_rules"),
              "2000-01-01 00:00:00");

    // An empty list changes nothing, not even with replace, and looks at nothing else.
    for (const std::string_view empty :
         {R"({"rules":[]})", R"({"rules":[],"replace":true})",
          R"({"rules":[],"replace":true,"validation_mode":"bogus"})", "{}"}) {
        // The document {} shows that a missing rules member counts as an empty list. The mode
        // "bogus" passes only because there are no rows: with one row, an unknown mode such as
        // "Strict" is refused in the failure test below.
        EXPECT_EQ(gd::importRulesJson(db, empty), 0U) << empty;
        EXPECT_EQ(storedRules(db), stored) << empty;
    }
}

TEST(GapRulesImport, RowsAndEnvelopeFillEachOther) {
    const Database db = f1();
    // A second ontology in the same workspace lets a row name an ontology other than the
    // envelope's without also crossing a workspace border.
    db.exec("INSERT INTO ontologies (ontology_id, workspace_id, name) VALUES "
            "('ws1::b', 'ws1', 'b')");
    // The first row's ontology stands in for the envelope's only in the envelope checks.
    const std::string second_lacks_ontology =
        R"({"workspace_id":"ws1","rules":[)"
        R"({"rule_id":"a","ontology_id":"ws1::b","entity_type":"P","relation_type":"r","label":"L"},)"
        R"({"rule_id":"b","entity_type":"P","relation_type":"r","label":"L"}]})";
    // Row a names its own ontology, but row b has none and the envelope offers none. If the first
    // row's value were handed on to later rows, b would silently land in ws1::b instead of
    // failing.
    EXPECT_EQ(errorOf([&] { gd::importRulesJson(db, second_lacks_ontology); }),
              Error::InvalidArguments);
    // Row a is valid by itself, yet it must not be stored: one bad row refuses the whole file.
    EXPECT_TRUE(storedRules(db).empty());

    EXPECT_EQ(gd::importRulesJson(
                  db, R"({"ontology_id":"ws1::core","workspace_id":"ws1","rules":[)"
                      R"({"rule_id":"a","entity_type":"P","relation_type":"r","label":"L",)"
                      R"("direction":"either","min_count":"0","max_count":2.0,"enabled":false,)"
                      R"("severity":"high"},)"
                      R"({"rule_id":"b","ontology_id":"ws1::b","entity_type":"P",)"
                      R"("relation_type":"r","label":"M","target_entity_type":"Q"}]})"),
              2U);
    // Row a takes its ontology from the envelope, while row b keeps its own ws1::b and takes only
    // the workspace. The count given as the string "0" is stored as the integer 0, 2.0 as 2 and
    // false as 0.
    EXPECT_EQ(storedRules(db),
              (std::vector<std::string>{
                  "'a'|'ws1::core'|'ws1'|'P'|'r'|'either'|NULL|0|2|'high'|'L'|0|'{}'",
                  "'b'|'ws1::b'|'ws1'|'P'|'r'|'out'|'Q'|1|NULL|'warning'|'M'|1|'{}'"}));

    // Moving a rule between ontologies of its own workspace is an update.
    EXPECT_EQ(gd::importRulesJson(
                  db, R"({"workspace_id":"ws1","rules":[{"rule_id":"a","ontology_id":"ws1::b",)"
                      R"("entity_type":"P","relation_type":"r","label":"L"}]})"),
              1U);
    EXPECT_EQ(test_support::text(db, "SELECT ontology_id FROM graph_gap_rules WHERE rule_id='a'"),
              "ws1::b");
}

TEST(GapRulesImport, ReplaceDeletesOnlyTheEnvelopesOntologyAndWorkspace) {
    const Database db = f1();
    // Each of the three rules tests one part of the delete condition: old matches both the
    // ontology and the workspace, keep_ontology differs only in the ontology, and keep_workspace
    // only in the workspace. A delete that dropped either half of the condition would remove one
    // of the two that must stay.
    db.exec("INSERT INTO workspaces (id, workspace_id) VALUES ('ws2', 'ws2');"
            "INSERT INTO ontologies (ontology_id, workspace_id, name) VALUES "
            "('ws1::b', 'ws1', 'b');"
            "INSERT INTO graph_gap_rules (rule_id, ontology_id, workspace_id, entity_type, "
            "relation_type, direction, label) VALUES "
            "('old', 'ws1::core', 'ws1', 'P', 'r', 'out', 'L'),"
            "('keep_ontology', 'ws1::b', 'ws1', 'P', 'r', 'out', 'L'),"
            "('keep_workspace', 'ws1::core', 'ws2', 'P', 'r', 'out', 'L')");
    // The result counts the imported rules only; the deleted rule old is not added to it.
    EXPECT_EQ(gd::importRulesJson(db, oneRow(R"(,"replace":true)", "")), 1U);
    EXPECT_EQ(test_support::lines(db, "SELECT rule_id FROM graph_gap_rules ORDER BY rule_id"),
              (std::vector<std::string>{"'keep_ontology'", "'keep_workspace'", "'x'"}));
}

// Failures that reach the database leave graph_gap_rules exactly as it was: the deletion of a
// replace and the rows before the failing one are rolled back.
TEST(GapRulesImport, EveryFailureLeavesTheRulesAsTheyWere) {
    const Database db = f1();
    // ws2 gets an ontology of its own so that the two cases aiming r1 at ws2 name an existing
    // target. They can then fail only because r1 already belongs to ws1.
    db.exec("INSERT INTO workspaces (id, workspace_id) VALUES ('ws2', 'ws2');"
            "INSERT INTO ontologies (ontology_id, workspace_id, name) VALUES "
            "('ws2::core', 'ws2', 'core')");
    // r1 has to be there before the snapshot is taken. It lies in ws1::core and ws1, exactly what
    // the replace cases would delete, so a deletion that was not rolled back shows up as a missing
    // r1.
    ASSERT_EQ(gd::importRulesJson(db, r1()), 1U);
    const std::vector<std::string> before = storedRules(db);
    const std::string good_first =
        R"({"rule_id":"y","entity_type":"P","relation_type":"r","label":"L"})";
    // The text is left open after a valid row and a comma: each case adds its failing row and the
    // closing ]}. The failing row thus comes second, after the point where a row-by-row import
    // could already have deleted and written something.
    const std::string replace_then = R"({"ontology_id":"ws1::core","workspace_id":"ws1",)"
                                     R"("replace":true,"rules":[)" +
                                     good_first + ",";
    const std::string plain_then =
        R"({"ontology_id":"ws1::core","workspace_id":"ws1","rules":[)" + good_first + ",";
    // Modes are matched by exact case, so "Strict" is refused although "strict" is a mode. An
    // empty ontology_id in a row counts as given: the envelope's ws1::core does not replace it,
    // and the database step fails. With replace, the envelope must name the workspace itself, even
    // if the row does, because the deletion takes its scope from the envelope.
    const std::pair<std::string, Error> cases[] = {
        {oneRow(R"(,"validation_mode":"Strict")", ""), Error::InvalidArguments},
        {oneRow("", R"(,"direction":"both")"), Error::InvalidArguments},
        {oneRow("", R"(,"ontology_id":"")"), Error::StepFailed},
        {R"({"rules":[{"rule_id":"x","entity_type":"P","relation_type":"r","label":"L"}]})",
         Error::InvalidArguments},
        {R"({"ontology_id":"ws1::core","replace":true,"rules":[{"rule_id":"x",)"
         R"("workspace_id":"ws1","entity_type":"P","relation_type":"r","label":"L"}]})",
         Error::MissingWorkspace},
        {replace_then + R"({"rule_id":"z","entity_type":"P","relation_type":"r","label":""}]})",
         Error::InvalidArguments},
        {replace_then + R"({"rule_id":"","entity_type":"P","relation_type":"r","label":"L"}]})",
         Error::InvalidArguments},
        {replace_then +
             R"({"rule_id":"z","workspace_id":null,"entity_type":"P","relation_type":"r",)"
             R"("label":"L","direction":"IN"}]})",
         Error::InvalidArguments},
        // Strict mode: each of the three types must exist in the row's ontology.
        {R"({"ontology_id":"ws1::core","workspace_id":"ws1","validation_mode":"strict","rules":[)"
         R"({"rule_id":"x","entity_type":"Robot","relation_type":"works_for","label":"L"}]})",
         Error::InvalidArguments},
        {R"({"ontology_id":"ws1::core","workspace_id":"ws1","validation_mode":"strict","rules":[)"
         R"({"rule_id":"x","entity_type":"Person","relation_type":"owns","label":"L"}]})",
         Error::InvalidArguments},
        {R"({"ontology_id":"ws1::core","workspace_id":"ws1","validation_mode":"strict","rules":[)"
         R"({"rule_id":"x","entity_type":"Person","relation_type":"works_for","label":"L",)"
         R"("target_entity_type":"Robot"}]})",
         Error::InvalidArguments},
        // r1 belongs to ws1: aiming it at ws2 would rewrite ws1's rule.
        {plain_then + R"({"rule_id":"r1","ontology_id":"ws2::core","workspace_id":"ws2",)"
                      R"("entity_type":"Person","relation_type":"works_for","label":"L"}]})",
         Error::WorkspaceMismatch},
        {R"({"ontology_id":"ws2::core","workspace_id":"ws2","rules":[{"rule_id":"r1",)"
         R"("entity_type":"Person","relation_type":"works_for","label":"L"}]})",
         Error::WorkspaceMismatch},
    };
    for (const auto& [text, expected] : cases) {
        // All cases run on the same database, so each one starts from what the previous one left.
        // That is why the rules are compared after every case and not once at the end.
        EXPECT_EQ(errorOf([&] { gd::importRulesJson(db, text); }), expected) << text;
        EXPECT_EQ(storedRules(db), before) << text;
        // A failed import must also close the transaction it opened. Otherwise the next case would
        // run inside it and its own rollback would prove nothing.
        EXPECT_TRUE(db.inAutocommit());
    }
    // In strict mode an absent target type is not tested.
    EXPECT_EQ(gd::importRulesJson(
                  db, R"({"ontology_id":"ws1::core","workspace_id":"ws1","validation_mode":)"
                      R"("strict","rules":[{"rule_id":"x","entity_type":"Person",)"
                      R"("relation_type":"works_for","label":"L"}]})"),
              1U);
}

TEST(GapRulesImport, JoinsTheCallersTransaction) {
    const Database db = f1();
    // SQLite refuses a BEGIN inside an open transaction, so the import has to cope with one that
    // its caller has already started.
    db.exec("BEGIN");
    EXPECT_EQ(gd::importRulesJson(db, r1()), 1U);
    // Still being outside autocommit shows that the import did not commit the caller's
    // transaction. The rollback that follows must then take the imported rule with it.
    EXPECT_FALSE(db.inAutocommit());
    db.exec("ROLLBACK");
    EXPECT_TRUE(storedRules(db).empty());
}

} // namespace

namespace backend_rules {

using test_support::text;

// f1 with rules of every listed shape: r1 from the fixture file, then rows written directly so
// that the stored metadata can be what no import writes.
Database listed() {
    Database db = f1();
    gd::importRulesJson(db, r1());
    // The ids a to e are written after r1 but sort before it, so a list in insertion order would
    // be noticed. Rule e shares the ontology ws1::core but belongs to ws2, which makes it the
    // probe for a forgotten workspace condition. Rule c has enabled set to 7 to show that any such
    // non-zero value is listed as true.
    db.exec("INSERT INTO workspaces (workspace_id) VALUES ('ws2');"
            "INSERT INTO graph_gap_rules (rule_id, ontology_id, workspace_id, entity_type, "
            "relation_type, direction, target_entity_type, min_count, max_count, severity, "
            "label, enabled, metadata_json) VALUES "
            "('a', 'ws1::core', 'ws1', 'Company', 'works_for', 'in', NULL, 2, 5, 'high', "
            "'La\"bel', 0, ' { \"k\" : [1] } '),"
            "('b', 'ws1::core', 'ws1', 'Person', 'works_for', 'either', NULL, 0, NULL, 'low', "
            "'B', 1, '[1,2]'),"
            "('c', 'ws1::core', 'ws1', 'Person', 'works_for', 'out', NULL, 1, NULL, 'low', "
            "'C', 7, 'not json'),"
            "('d', 'ws1::core', 'ws1', 'Person', 'works_for', 'out', NULL, 1, NULL, 'low', "
            "'D', 1, ''),"
            "('e', 'ws1::core', 'ws2', 'Person', 'works_for', 'out', NULL, 1, NULL, 'low', "
            "'E', 1, '{}');");
    return db;
}

TEST(GapRuleList, EveryRuleOfTheOntologyAndWorkspaceInIdOrder) {
    const Database db = listed();
    const std::string rule_r1 =
        R"({"rule_id":"r1","ontology_id":"ws1::core","workspace_id":"ws1","entity_type":"Person","relation_type":"works_for","direction":"out","target_entity_type":"Company","min_count":1,"max_count":null,"severity":"warning","label":"Person needs employer","enabled":true,"metadata":{"remediation_action":{"mcp_tool":"link_employer"}}})";
    // Rule e is missing from the expected text because it belongs to ws2. The comparison is on the
    // exact text, so the order of members and the escaped quote in the label of rule a are fixed
    // here as well.
    EXPECT_EQ(
        gd::rulesJson(db, "ws1::core", "ws1"),
        R"({"kind":"graph_gap_rules","ontology_id":"ws1::core","workspace_id":"ws1","rules":[)"
        // A stored object is copied as stored, spacing included; a disabled rule is listed.
        R"({"rule_id":"a","ontology_id":"ws1::core","workspace_id":"ws1","entity_type":"Company","relation_type":"works_for","direction":"in","target_entity_type":null,"min_count":2,"max_count":5,"severity":"high","label":"La\"bel","enabled":false,"metadata": { "k" : [1] } },)"
        // Arrays, texts that are no JSON and the empty text are listed as {}.
        R"({"rule_id":"b","ontology_id":"ws1::core","workspace_id":"ws1","entity_type":"Person","relation_type":"works_for","direction":"either","target_entity_type":null,"min_count":0,"max_count":null,"severity":"low","label":"B","enabled":true,"metadata":{}},)"
        R"({"rule_id":"c","ontology_id":"ws1::core","workspace_id":"ws1","entity_type":"Person","relation_type":"works_for","direction":"out","target_entity_type":null,"min_count":1,"max_count":null,"severity":"low","label":"C","enabled":true,"metadata":{}},)"
        R"({"rule_id":"d","ontology_id":"ws1::core","workspace_id":"ws1","entity_type":"Person","relation_type":"works_for","direction":"out","target_entity_type":null,"min_count":1,"max_count":null,"severity":"low","label":"D","enabled":true,"metadata":{}},)" +
            rule_r1 + "]}");
    // An ontology without rules in the workspace gives an empty list that still names what was
    // asked for, not an error.
    EXPECT_EQ(
        gd::rulesJson(db, "ws1::other", "ws1"),
        R"({"kind":"graph_gap_rules","ontology_id":"ws1::other","workspace_id":"ws1","rules":[]})");
}

// SQLite calls this while a statement runs, and a non-zero result interrupts the statement. With a
// budget of 3 the calls leave 2, 1 and 0, so the third one interrupts. Any later call interrupts
// as well, since the count stays at or below zero.
int countDown(void* budget) {
    int& left = *static_cast<int*>(budget);
    return --left <= 0 ? 1 : 0;
}

// A step that fails part-way is an error, never the end of a shorter list.
TEST(GapRuleList, AFailingStepIsAnErrorNeverAShortList) {
    const Database db = listed();
    const std::string whole = gd::rulesJson(db, "ws1::core", "ws1");
    int failures = 0;
    // With the handler called about once per instruction of SQLite's virtual machine, raising the
    // budget by one moves the interruption a little further into the listing. The loop so reaches
    // the start, the middle of the rows and the steps between them.
    for (int budget = 1; budget < 400; ++budget) {
        int left = budget;
        // The handler keeps a pointer to left, which lives for one round of the loop only. It must
        // therefore be removed before the round ends, and before other statements on this
        // connection could be interrupted.
        sqlite3_progress_handler(db.handle(), 1, countDown, &left);
        std::string out;
        const auto error = errorOf([&] { out = gd::rulesJson(db, "ws1::core", "ws1"); });
        sqlite3_progress_handler(db.handle(), 0, nullptr, nullptr);
        if (error) {
            EXPECT_EQ(*error, Error::StepFailed) << budget;
            ++failures;
        } else {
            // A budget large enough lets the listing finish, and then the text must be complete. A
            // result without an error but with fewer rules is what this line catches.
            EXPECT_EQ(out, whole) << budget;
        }
    }
    // Without this check the loop would also pass if the handler never fired. More than one
    // failure shows that interruptions beyond the very first call were tried too.
    EXPECT_GT(failures, 1);
}

TEST(GapRuleDelete, CountsDeletedIdsOfTheWorkspaceOnly) {
    // In the first case a is named twice but can be removed only once, and nope does not exist, so
    // the count is 1. In the third, e is skipped because it belongs to ws2, which leaves 2. An
    // ontology_id narrows the deletion further: with ws1::other, not even a and b match.
    const struct {
        std::string document;
        std::uint64_t deleted;
        std::string left;
    } cases[] = {
        {R"({"rule_ids":["a","a","nope"],"workspace_id":"ws1"})", 1, "b c d e r1"},
        {R"({"rule_ids":["a","b"],"ontology_id":"ws1::other","workspace_id":"ws1"})", 0,
         "a b c d e r1"},
        {R"({"workspace_id":"ws1","ontology_id":"ws1::core","rule_ids":["a","b","e"]})", 2,
         "c d e r1"},
        {R"({"rule_ids":["e"],"workspace_id":"ws1"})", 0, "a b c d e r1"},
        // Nothing to delete needs no workspace.
        {R"({"rule_ids":[],"ontology_id":null,"workspace_id":null})", 0, "a b c d e r1"},
    };
    for (const auto& c : cases) {
        // Each case gets its own database, so left can be written as what remains of the same six
        // rules.
        const Database db = listed();
        EXPECT_EQ(gd::deleteRulesJson(db, c.document), c.deleted) << c.document;
        EXPECT_EQ(text(db, "SELECT group_concat(rule_id, ' ') FROM (SELECT rule_id FROM "
                           "graph_gap_rules ORDER BY rule_id)"),
                  c.left)
            << c.document;
    }
}

TEST(GapRuleDelete, RefusalsDeleteNothing) {
    // A null workspace_id is treated like a missing one. A missing rule_ids is an error, though,
    // unlike the empty list accepted above, so a misspelt or forgotten member is not taken for
    // nothing to do.
    const struct {
        std::string document;
        Error error;
        std::string left;
    } cases[] = {
        {R"({"rule_ids":["a"]})", Error::MissingWorkspace, "a b c d e r1"},
        {R"({"rule_ids":["a"],"workspace_id":null})", Error::MissingWorkspace, "a b c d e r1"},
        {R"({"workspace_id":"ws1"})", Error::MissingField, "a b c d e r1"},
        {R"({"rule_ids":"a","workspace_id":"ws1"})", Error::UnexpectedToken, "a b c d e r1"},
        {R"({"rule_ids":[1],"workspace_id":"ws1"})", Error::UnexpectedToken, "a b c d e r1"},
        {R"({"rule_ids":["a"],"workspace_id":"ws1","x":1})", Error::UnknownField, "a b c d e r1"},
        {R"({"rule_ids":["a"],"rule_ids":["b"],"workspace_id":"ws1"})", Error::DuplicateField,
         "a b c d e r1"},
        {R"({"rule_ids":["a"],"workspace_id":"ws1"} x)", Error::SyntaxError, "a b c d e r1"},
        // Every id is checked before the first goes.
        {R"({"rule_ids":["a","","b"],"workspace_id":"ws1"})", Error::InvalidArguments,
         "a b c d e r1"},
    };
    for (const auto& c : cases) {
        const Database db = listed();
        EXPECT_EQ(errorOf([&] { gd::deleteRulesJson(db, c.document); }), c.error) << c.document;
        EXPECT_EQ(text(db, "SELECT group_concat(rule_id, ' ') FROM (SELECT rule_id FROM "
                           "graph_gap_rules ORDER BY rule_id)"),
                  c.left)
            << c.document;
    }

    // A rule that evaluations refer to cannot go while foreign keys hold; the ids before it stay
    // too.
    const Database db = listed();
    // The evaluation row refers to r1, so the database itself refuses to delete that rule. The
    // request names a first, which could go by itself; a is still there afterwards only if its
    // deletion is rolled back with the failure.
    db.exec("INSERT INTO graph_rule_evaluations (workspace_id, ontology_id, rule_id, "
            "subject_entity_id, state, observed_count, expected_min) VALUES "
            "('ws1', 'ws1::core', 'r1', 1, 'valid', 1, 1)");
    EXPECT_EQ(errorOf([&] {
                  gd::deleteRulesJson(db, R"({"rule_ids":["a","r1"],"workspace_id":"ws1"})");
              }),
              Error::StepFailed);
    EXPECT_EQ(text(db, "SELECT group_concat(rule_id, ' ') FROM (SELECT rule_id FROM "
                       "graph_gap_rules ORDER BY rule_id)"),
              "a b c d e r1");
    // The failed deletion must not leave its transaction open, just as with a failed import.
    EXPECT_TRUE(db.inAutocommit());
}

TEST(GapRuleDelete, StatementsUseIndexes) {
    const Database db = test_support::schemaDb();
    // The names starting with sqlite_autoindex are those SQLite gives to the indexes it creates
    // for a table's PRIMARY KEY or UNIQUE constraints. Both deletes must find their row through
    // such a key instead of scanning the table. The trailing true is set for the list statement
    // alone and allows it a separate sorting step.
    const test_support::IndexedPlan plans[] = {
        // The rules of one ontology and workspace are few: sorting them is cheap.
        {std::string(gd::sql::kListRules), "graph_gap_rules", "graph_gap_rules_lookup_idx", true},
        {std::string(gd::sql::kDeleteRuleInOntology), "graph_gap_rules",
         "sqlite_autoindex_graph_gap_rules_1"},
        {std::string(gd::sql::kDeleteRuleInWorkspace), "graph_gap_rules",
         "sqlite_autoindex_graph_gap_rules_1"},
    };
    test_support::expectIndexedPlans(db, plans);
}

} // namespace backend_rules
} // namespace graph_gap_rules_import_test
