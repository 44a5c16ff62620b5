// Rule evaluation runs, remediation proposals and the run and listing documents, on small
// in-memory stores built from the F1 fixture.
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "quality/graph_diagnostics.hpp"
#include "store/facet_sqlite.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <sqlite3.h>
#include <string>
#include <vector>

namespace graph_rule_evaluations_test {
namespace {

namespace gd = graph_diagnostics;
using facet_sqlite::Database;
using test_support::errorOf;
using test_support::lines;
using test_support::scalar;

// Names only the tool; the other values of a proposal then come from the rule or from defaults, as
// TemplateCases shows.
constexpr std::string_view kR1Metadata = R"({"remediation_action":{"mcp_tool":"link_employer"}})";

// A new store for each call, so cases in a loop never see one another's rows.
Database f1() {
    Database db = test_support::schemaDb();
    db.exec(test_support::readFile(std::string(QUELLFIN_FIXTURES_DIR) + "/quality/F1.sql"));
    return db;
}

// A rule of ws1::core on Person --works_for--> Company (F1: entity 1 has one, entity 3 none).
void addRule(const Database& db, std::string_view rule_id, std::string_view metadata_json,
             std::string_view bounds = "1, NULL") {
    // The bounds are pasted into the statement as SQL, in the form "min, max", because that lets a
    // caller write NULL for an open upper end; they have to be literals from the test itself. The
    // default "1, NULL" asks for at least one employer, which makes entity 1 valid and entity 3
    // invalid.
    facet_sqlite::Statement stmt(
        db, "INSERT INTO graph_gap_rules (rule_id, ontology_id, workspace_id, entity_type, "
            "relation_type, direction, target_entity_type, min_count, max_count, severity, label, "
            "metadata_json) VALUES (?1, 'ws1::core', 'ws1', 'Person', 'works_for', 'out', "
            "'Company', " +
                std::string(bounds) + ", 'warning', 'Person needs employer', ?2)");
    // The id and the metadata are bound instead of pasted, so JSON text with quotes, and even text
    // that is not JSON, gets into the table unchanged.
    stmt.bindText(1, rule_id);
    stmt.bindText(2, metadata_json);
    stmt.stepDone();
}

// The starting point of most tests: F1 plus one rule that has a remediation template, so a run
// proposes an action as soon as a pair goes from invalid to valid.
Database f1r1() {
    Database db = f1();
    addRule(db, "r1", kR1Metadata);
    return db;
}

// A stored state, as an earlier run left it.
void seedState(const Database& db, std::string_view rule_id, int entity, std::string_view state) {
    // Both times are set to 100, long before any real run, so a test can tell a row the run
    // rewrote (above 100) from one it left alone (still 100). The observed count is 0 whatever the
    // state, since only the state matters to the next transition. The texts are pasted in and must
    // not contain a quote.
    db.exec("INSERT INTO graph_rule_evaluations (workspace_id, ontology_id, rule_id, "
            "subject_entity_id, state, observed_count, expected_min, last_evaluated_at_unix, "
            "updated_at_unix) VALUES ('ws1', 'ws1::core', '" +
            std::string(rule_id) + "', " + std::to_string(entity) + ", '" + std::string(state) +
            "', 0, 1, 100, 100)");
}

// Works on ws1 throughout. Without an ontology argument the run has to resolve the workspace's
// own, which in F1 is ws1::core.
gd::RuleEvaluationRun run(const Database& db, std::uint64_t limit = 200, bool actions = true,
                          std::optional<std::string_view> ontology = {}) {
    return gd::runRuleEvaluations(db, {.workspace_id = "ws1",
                                       .ontology_id = ontology,
                                       .limit = limit,
                                       .create_remediation_actions = actions});
}

// Puts the five counters into one string, in the order evaluated, changed, events created,
// invalid, actions created. "2 2 2 1 0" thus means two pairs judged, both changed with an event
// each, one invalid, no action.
std::string counters(const gd::RuleEvaluationRun& r) {
    return std::to_string(r.evaluated) + " " + std::to_string(r.changed) + " " +
           std::to_string(r.events_created) + " " + std::to_string(r.invalid_count) + " " +
           std::to_string(r.remediation_actions_created);
}

// entity from to observed min max
std::vector<std::string> eventLines(const gd::RuleEvaluationRun& r) {
    // Leaves out the event id, the key and the time, which differ from run to run, so that the
    // rest can be compared with fixed text.
    std::vector<std::string> out;
    for (const gd::RuleEvent& e : r.events) {
        out.push_back(e.rule_id + " " + std::to_string(e.subject_entity_id) + " " + e.from_state +
                      " " + e.to_state + " " + std::to_string(e.observed_count) + " " +
                      std::to_string(e.expected_min) + " " +
                      (e.expected_max ? std::to_string(*e.expected_max) : "null"));
    }
    return out;
}

// Everything a run may write, with every column, so that "nothing of the run remains" is a
// comparison of two snapshots.
std::vector<std::string> snapshot(const Database& db) {
    // Each query has an ORDER BY on the rows' ids, because without one SQLite promises no order
    // and two equal stores could give different lists.
    std::vector<std::string> out;
    for (const char* sql :
         {"SELECT * FROM graph_rule_evaluations ORDER BY rule_id, subject_entity_id",
          "SELECT * FROM graph_rule_events ORDER BY event_id",
          "SELECT * FROM quality_convergence_run ORDER BY run_id",
          "SELECT * FROM quality_remediation_action ORDER BY action_id"}) {
        for (std::string& line : lines(db, sql)) {
            out.push_back(std::move(line));
        }
        // Marks the end of a table, even an empty one, so rows of one table cannot be mistaken for
        // rows of the next in a comparison.
        out.emplace_back("--");
    }
    return out;
}

// Meant for stores with exactly one run row; with several, the query does not say which one it
// returns.
std::string runRowOf(const Database& db) {
    return test_support::text(db, "SELECT run_id FROM quality_convergence_run");
}

// ---------------------------------------------------------------------------------------------
// Identifiers and the state rule

TEST(RuleEvaluationIds, Forms) {
    // The parts are joined with "__" and not escaped, so an empty rule id leaves four underscores
    // in a row. Negative times keep their sign, and the largest unsigned 64-bit entity id must not
    // come out negative. An action id contains no workspace while its key does, so two workspaces
    // can arrive at the same action id; FailureLeavesNothingOfTheRun covers that collision.
    const std::pair<std::string, std::string_view> cases[] = {
        {gd::ruleEvaluationRunId("ws1", 1700000000), "graph_rule_eval__ws1__1700000000"},
        {gd::ruleEvaluationRunId("ws1", -5), "graph_rule_eval__ws1__-5"},
        {gd::ruleEventId("ws1", "r1", 3, "00ff00ff00ff00ff"),
         "graph_rule_event__ws1__r1__3__00ff00ff00ff00ff"},
        {gd::ruleEventIdempotencyKey("graph_rule_eval__ws1__9", "ws1", "r1", 3, "unknown",
                                     "invalid"),
         "graph_rule_transition__graph_rule_eval__ws1__9__ws1__r1__3__unknown__invalid"},
        {gd::remediationActionId("r1", 3), "graph_rule_action__r1__3"},
        {gd::remediationActionId("", 18446744073709551615ULL),
         "graph_rule_action____18446744073709551615"},
        {gd::remediationActionIdempotencyKey("ws1", "ws1::core", "r1", 3),
         "graph_rule_action__ws1__ws1::core__r1__3"},
    };
    for (const auto& [got, expected] : cases) {
        EXPECT_EQ(got, expected);
    }
}

TEST(RuleEvaluationIds, StateBoundsAreInclusive) {
    struct Case {
        std::int64_t min;
        std::optional<std::int64_t> max;
        std::int64_t observed;
        std::string_view state;
    };
    // Each bound is tested on the spot and one beyond: with 1 to 2, a count of 2 is valid and 3 is
    // not; with at least 1, 0 is invalid and 1 is valid. Without a maximum 500 still passes, so a
    // missing bound is not read as 0. The range -3 to -1 shows that the numbers are compared as
    // signed values.
    const Case cases[] = {
        {1, std::nullopt, 0, "invalid"},
        {1, std::nullopt, 1, "valid"},
        {1, std::nullopt, 500, "valid"},
        {1, 2, 2, "valid"},
        {1, 2, 3, "invalid"},
        {0, 0, 0, "valid"},
        {-3, -1, -2, "valid"},
        {-3, -1, 0, "invalid"},
    };
    for (const Case& c : cases) {
        gd::GapRule rule;
        rule.min_count = c.min;
        rule.max_count = c.max;
        // The -99 only fills the failure message when there is no maximum; ruleState never sees
        // it.
        EXPECT_EQ(gd::ruleState(rule, c.observed), c.state)
            << c.min << " " << c.max.value_or(-99) << " " << c.observed;
    }
}

// ---------------------------------------------------------------------------------------------
// Runs

TEST(RuleEvaluationRun, FirstRunThenUnchangedRerun) {
    const Database db = f1r1();
    const gd::RuleEvaluationRun first = run(db);
    EXPECT_EQ(first.workspace_id, "ws1");
    EXPECT_EQ(first.ontology_id, "ws1::core");
    // A pair without a stored state counts as unknown, so on a first run both Persons change and
    // get an event. Nothing is proposed, as neither of them was invalid before.
    EXPECT_EQ(counters(first), "2 2 2 1 0");
    EXPECT_EQ(eventLines(first), (std::vector<std::string>{"r1 1 unknown valid 1 1 null",
                                                           "r1 3 unknown invalid 0 1 null"}));
    const std::string run_id = runRowOf(db);
    EXPECT_TRUE(std::regex_match(run_id, std::regex("graph_rule_eval__ws1__[0-9]+")));
    for (const gd::RuleEvent& e : first.events) {
        // The id ends in 16 hexadecimal digits after the rule and the entity. Since the clock is
        // no part of the expectation, the pattern leaves just those digits open.
        EXPECT_TRUE(std::regex_match(e.event_id,
                                     std::regex("graph_rule_event__ws1__r1__[13]__[0-9a-f]{16}")));
        // The key holds the run id and both states, so the same transition in a later run gets a
        // key of its own.
        EXPECT_EQ(e.idempotency_key, "graph_rule_transition__" + run_id + "__ws1__r1__" +
                                         std::to_string(e.subject_entity_id) + "__unknown__" +
                                         e.to_state);
    }
    // The entity ids already make the two event ids different, so only the last 16 characters are
    // compared: the suffix must not be the same for both events of a run.
    EXPECT_NE(first.events[0].event_id.substr(first.events[0].event_id.size() - 16),
              first.events[1].event_id.substr(first.events[1].event_id.size() - 16));
    // The stored events are the returned ones, field for field. Each event takes the time of its
    // own insert, so on a busy machine the two may fall in different seconds.
    EXPECT_EQ(lines(db, "SELECT event_id, workspace_id, ontology_id, from_state, to_state, "
                        "expected_max, idempotency_key, created_at_unix FROM graph_rule_events "
                        "ORDER BY subject_entity_id"),
              (std::vector<std::string>{"'" + first.events[0].event_id +
                                            "'|'ws1'|'ws1::core'|'unknown'|'valid'|NULL|'" +
                                            first.events[0].idempotency_key + "'|" +
                                            std::to_string(first.events[0].created_at_unix),
                                        "'" + first.events[1].event_id +
                                            "'|'ws1'|'ws1::core'|'unknown'|'invalid'|NULL|'" +
                                            first.events[1].idempotency_key + "'|" +
                                            std::to_string(first.events[1].created_at_unix)}));
    // Equality cannot be asked for, as a second may pass between the two inserts, but the later
    // insert must not carry the earlier time.
    EXPECT_LE(first.events[0].created_at_unix, first.events[1].created_at_unix);
    // The comparison input_fingerprint = run_id comes back as 1, which allows a fixed expectation
    // although the id contains the current time.
    EXPECT_EQ(lines(db, "SELECT run_kind, status, canonical_layer, input_fingerprint = run_id, "
                        "summary_json, report_json, ontology_id FROM quality_convergence_run"),
              (std::vector<std::string>{"'graph_rule_evaluation'|'completed'|'runtime_graph'|1|"
                                        "'{}'|'{}'|'ws1::core'"}));

    // The rerun judges both pairs again but finds the stored states confirmed, so it reports no
    // change and no event. The invalid counter is still 1, because it counts the present state and
    // not the transitions into it.
    const gd::RuleEvaluationRun second = run(db);
    EXPECT_EQ(counters(second), "2 0 0 1 0");
    EXPECT_TRUE(second.events.empty());
    EXPECT_EQ(lines(db, "SELECT rule_id, subject_entity_id, state, observed_count, expected_min, "
                        "expected_max FROM graph_rule_evaluations ORDER BY subject_entity_id"),
              (std::vector<std::string>{"'r1'|1|'valid'|1|1|NULL", "'r1'|3|'invalid'|0|1|NULL"}));
    // Events are counted here and run rows are not: a run id holds its second, so whether the
    // rerun has a row of its own depends on the clock.
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM graph_rule_events"), 2);
}

TEST(RuleEvaluationRun, SixTransitions) {
    // The empty optionals carry meaning: no stored value means that no state row is seeded, and no
    // event means that the run must not record a transition. The entity picks the outcome, since
    // the rule itself is the same in each case.
    struct Case {
        std::optional<std::string_view> stored;
        int entity; // 1 evaluates valid, 3 invalid
        std::string_view row;
        std::optional<std::string_view> event;
        bool action;
    };
    // Three starting states times two outcomes. An event appears just when the state differs from
    // the stored one, with a missing row read as unknown. Only the way from invalid to valid
    // proposes an action; unknown to valid does not, since nothing was repaired.
    const Case cases[] = {
        {std::nullopt, 1, "valid", "unknown valid", false},
        {std::nullopt, 3, "invalid", "unknown invalid", false},
        {"valid", 1, "valid", std::nullopt, false},
        {"valid", 3, "invalid", "valid invalid", false},
        {"invalid", 1, "valid", "invalid valid", true},
        {"invalid", 3, "invalid", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.stored.value_or("none")) + " " + std::to_string(c.entity));
        const Database db = f1r1();
        // The other Person is made no subject of the rule, so each case sees one pair.
        db.exec("UPDATE graph_entity SET deprecated_at = 1 WHERE entity_id = " +
                std::to_string(c.entity == 1 ? 3 : 1));
        if (c.stored) {
            seedState(db, "r1", c.entity, *c.stored);
        }
        const gd::RuleEvaluationRun r = run(db);
        // Both times exceed the seeded 100 even where the state stays the same: a run rewrites the
        // row of a pair it judges, and only the event depends on a change. The observed count is 1
        // for entity 1 and 0 for entity 3, replacing the seeded 0 for entity 1.
        EXPECT_EQ(lines(db, "SELECT subject_entity_id, state, observed_count, "
                            "last_evaluated_at_unix > 100, updated_at_unix > 100 FROM "
                            "graph_rule_evaluations"),
                  (std::vector<std::string>{std::to_string(c.entity) + "|'" + std::string(c.row) +
                                            "'|" + (c.entity == 1 ? "1" : "0") + "|1|1"}));
        EXPECT_EQ(r.evaluated, 1U);
        EXPECT_EQ(r.changed, c.event ? 1U : 0U);
        EXPECT_EQ(r.invalid_count, c.row == "invalid" ? 1U : 0U);
        // The helper shows SQL text in single quotes, so the expected transition is wrapped in
        // them too.
        EXPECT_EQ(lines(db, "SELECT from_state || ' ' || to_state FROM graph_rule_events"),
                  c.event ? std::vector<std::string>{"'" + std::string(*c.event) + "'"}
                          : std::vector<std::string>{});
        EXPECT_EQ(r.remediation_actions_created, c.action ? 1U : 0U);
        EXPECT_EQ(scalar(db, "SELECT count(*) FROM quality_remediation_action"), c.action ? 1 : 0);
    }
}

TEST(RuleEvaluationRun, LimitBoundsOnlyTheReturnedEvents) {
    // The limits 0, 1 and 2 all lie below the four events of the run, so the returned list is cut
    // each time and the counters show whether the cut reaches further than it may.
    const std::pair<std::uint64_t, std::vector<std::string>> cases[] = {
        {0, {}},
        {1, {"r1 1 unknown valid 1 1 null"}},
        {2, {"r1 1 unknown valid 1 1 null", "r1 3 unknown invalid 0 1 null"}},
    };
    for (const auto& [limit, expected] : cases) {
        // The bounds 0 to 0 allow no employer at all: entity 1 with its one relation becomes
        // invalid and entity 3 with none valid. With r1 that makes four pairs, four events and two
        // invalid ones, whatever the limit.
        const Database db = f1r1();
        // A second rule, after r1 in rule_id order, that judges both Persons the other way.
        addRule(db, "r2", "{}", "0, 0");
        const gd::RuleEvaluationRun r = run(db, limit);
        EXPECT_EQ(counters(r), "4 4 4 2 0") << limit;
        EXPECT_EQ(eventLines(r), expected) << limit;
        // The events beyond the limit are stored although they are not returned.
        EXPECT_EQ(scalar(db, "SELECT count(*) FROM graph_rule_events"), 4) << limit;
    }
}

TEST(RuleEvaluationRun, MissingOntologyAndNoRules) {
    {
        // An ontology that does not exist is no error: the result repeats the requested name with
        // zero counters, and not even a run row is written. A second store arranged the same way
        // serves as the picture from before the run.
        const Database db = f1r1();
        const gd::RuleEvaluationRun r = run(db, 200, true, "nope");
        EXPECT_EQ(r.ontology_id, "nope");
        EXPECT_EQ(counters(r), "0 0 0 0 0");
        EXPECT_EQ(snapshot(db), snapshot(f1r1()));
    }
    {
        // The rule is switched off: the run row alone is committed.
        const Database db = f1r1();
        db.exec("UPDATE graph_gap_rules SET enabled = 0");
        // Unlike the missing ontology above, an ontology without active rules counts as a finished
        // run with nothing to judge, which is why its run row is expected below.
        EXPECT_EQ(counters(run(db)), "0 0 0 0 0");
        EXPECT_EQ(scalar(db, "SELECT count(*) FROM quality_convergence_run WHERE run_kind = "
                             "'graph_rule_evaluation'"),
                  1);
        EXPECT_EQ(scalar(db, "SELECT count(*) FROM graph_rule_evaluations"), 0);
    }
}

// The filter asks for team "a", which only entity 1 is given. Entity 3 has a stored state of valid
// although it has no employer, so judging it by mistake would change that row and raise the
// counters.
TEST(RuleEvaluationRun, FilterSkipsEntitiesAndKeepsTheirOldRows) {
    const Database db = f1();
    addRule(db, "r1", R"({"entity_filter":{"metadata":{"team":{"eq":"a"}}}})");
    db.exec(R"(UPDATE graph_entity SET metadata_json = '{"team":"a"}' WHERE entity_id = 1)");
    seedState(db, "r1", 3, "valid");
    const gd::RuleEvaluationRun r = run(db);
    // One pair evaluated and none invalid: an entity the filter drops does not enter the counters
    // at all.
    EXPECT_EQ(counters(r), "1 1 1 0 0");
    // The time still being 100 shows that the old row was not even rewritten with the same state.
    EXPECT_EQ(lines(db, "SELECT subject_entity_id, state, updated_at_unix FROM "
                        "graph_rule_evaluations WHERE subject_entity_id = 3"),
              (std::vector<std::string>{"3|'valid'|100"}));
}

// A run opens a transaction of its own only when there is none yet. Here it has to work inside the
// open one and leave the decision to the caller.
TEST(RuleEvaluationRun, JoinsTheCallersTransaction) {
    const Database db = f1r1();
    const std::vector<std::string> before = snapshot(db);
    db.exec("BEGIN IMMEDIATE");
    EXPECT_EQ(counters(run(db)), "2 2 2 1 0");
    // Still being inside the transaction means the run did not commit it. The rollback must then
    // take the run row, states and events away together.
    EXPECT_FALSE(db.inAutocommit());
    db.exec("ROLLBACK");
    EXPECT_EQ(snapshot(db), before);
}

// A run that fails part-way leaves nothing of itself: not its run row, not the states and
// events of the pairs before the failure.
TEST(RuleEvaluationRun, FailureLeavesNothingOfTheRun) {
    // The arrange function gets a fresh F1 store and adds the rule r1 and whatever makes the run
    // fail. The error is compared exactly, so a case cannot pass by failing for some other reason.
    struct Case {
        std::string_view name;
        std::function<void(const Database&)> arrange;
        Error error;
    };
    const Case cases[] = {
        // The store's json_extract indexes keep text that is not JSON at all out of
        // graph_entity; a repeated member passes SQLite and is refused by the reader.
        {"third entity's metadata is not readable JSON",
         [](const Database& db) {
             // Entities 1 and 3 have no member k with the value x and pass the filter, so their
             // pairs are handled before entity 4 with its repeated member stops the run. That
             // leaves work to undo. Entity 5 stands behind the failure and must not be reached.
             addRule(db, "r1", R"({"entity_filter":{"metadata":{"k":{"not_one_of":["x"]}}}})");
             db.exec("INSERT INTO graph_entity (entity_id, workspace_id, entity_type, name, "
                     "metadata_json) VALUES (4, 'ws1', 'Person', 'Cy', '{\"k\":1,\"k\":2}'), "
                     "(5, 'ws1', 'Person', 'Di', '{}')");
         },
         Error::DuplicateField},
        {"unknown execution mode in a template",
         [](const Database& db) {
             // The mode is none of the accepted ones, and the failure shows up only when the
             // action is written. Seeding entity 1 as invalid makes the run get that far, since it
             // now evaluates to valid and calls for a proposal.
             addRule(db, "r1", R"({"remediation_action":{"execution_mode":"later"}})");
             seedState(db, "r1", 1, "invalid");
         },
         Error::StepFailed},
        {"action id held by another workspace",
         [](const Database& db) {
             // With an empty template the id is graph_rule_action__r1__1, which a row of ws2
             // already holds. Updating that row would change another workspace's data, so the run
             // has to fail instead.
             addRule(db, "r1", R"({"remediation_action":{}})");
             seedState(db, "r1", 1, "invalid");
             db.exec("INSERT INTO workspaces (id, workspace_id) VALUES ('ws2', 'ws2');"
                     "INSERT INTO quality_convergence_run (run_id, workspace_id, "
                     "input_fingerprint) VALUES ('c2', 'ws2', 'f');"
                     "INSERT INTO quality_remediation_action (action_id, run_id, workspace_id, "
                     "issue_type, severity, reason, execution_mode, idempotency_key) VALUES "
                     "('graph_rule_action__r1__1', 'c2', 'ws2', 't', 'high', 'x', 'manual', "
                     "'k')");
         },
         Error::WorkspaceMismatch},
        {"action key held by another action of the workspace",
         [](const Database& db) {
             // The template changes the action id to graph_rule_action__renamed__1, but the key is
             // built from the rule id and stays graph_rule_action__ws1__ws1::core__r1__1. The
             // existing row owns that key under its old id, so the insert collides on the key and
             // not on the id.
             addRule(db, "r1", R"({"remediation_action":{"action_id":"renamed"}})");
             seedState(db, "r1", 1, "invalid");
             db.exec("INSERT INTO quality_convergence_run (run_id, workspace_id, "
                     "input_fingerprint) VALUES ('c1', 'ws1', 'f');"
                     "INSERT INTO quality_remediation_action (action_id, run_id, workspace_id, "
                     "issue_type, severity, reason, execution_mode, idempotency_key) VALUES "
                     "('graph_rule_action__r1__1', 'c1', 'ws1', 't', 'high', 'x', 'manual', "
                     "'graph_rule_action__ws1__ws1::core__r1__1')");
         },
         Error::StepFailed},
        // The run row and actions would name it, and this workspace's backup would not load.
        {"ontology of another workspace",
         [](const Database& db) {
             // The workspace setting still points ws1 at the ontology after its row has moved to
             // ws2, so the name resolves and only a check of the owner can stop the run.
             addRule(db, "r1", R"({"remediation_action":{}})");
             seedState(db, "r1", 1, "invalid");
             db.exec("INSERT INTO workspaces (id, workspace_id) VALUES ('ws2', 'ws2');"
                     "UPDATE ontologies SET workspace_id = 'ws2' WHERE ontology_id = 'ws1::core';"
                     "INSERT INTO workspace_settings (workspace_id, default_ontology_id) VALUES "
                     "('ws1', 'ws1::core')");
         },
         Error::WorkspaceMismatch},
        {"run id held by another workspace",
         [](const Database& db) {
             addRule(db, "r1", "{}");
             // A run id contains the second in which the run starts, which the test cannot know.
             // It therefore takes the ids of the present second and the two after it, so a run
             // that starts slightly later still meets an occupied one.
             db.exec("INSERT INTO workspaces (id, workspace_id) VALUES ('ws2', 'ws2');"
                     "INSERT INTO quality_convergence_run (run_id, workspace_id, "
                     "input_fingerprint) SELECT 'graph_rule_eval__ws1__' || (unixepoch() + d), "
                     "'ws2', 'f' FROM (SELECT 0 AS d UNION ALL SELECT 1 UNION ALL SELECT 2)");
         },
         Error::WorkspaceMismatch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Database db = f1();
        c.arrange(db);
        // Rows of an earlier run, which must stay exactly as they are.
        seedState(db, "r1", 3, "invalid");
        const std::vector<std::string> before = snapshot(db);
        // The error has to reach the caller; a result with partial counters would hide that the
        // work was undone.
        EXPECT_EQ(errorOf([&db] { run(db); }), c.error);
        EXPECT_EQ(snapshot(db), before);
        // The run opened its own transaction here, so it must also have ended it. One left open
        // would swallow the caller's next writes.
        EXPECT_TRUE(db.inAutocommit());
    }
}

// A rule whose stored metadata is not JSON (only a file from before imports checked the text
// holds one) is left out with one warning naming it; the run evaluates the other rules.
TEST(RuleEvaluationRun, AMalformedRuleIsLeftOutWithAWarning) {
    const Database db = f1();
    addRule(db, "r1", "{}");
    addRule(db, "r2", "not json");
    // The capture has to start before the run, since the warning goes to standard error while the
    // rules are read.
    test_support::StderrCapture capture;
    const gd::RuleEvaluationRun r = run(db);
    // Comparing the whole output also shows that the warning comes once per rule and not once per
    // entity.
    EXPECT_EQ(capture.take(), "warning: gap rule r2: stored metadata_json is not valid JSON "
                              "(SyntaxError); the rule is skipped\n");
    // The counters are those of r1 alone, with its two Persons; the skipped rule adds nothing to
    // them.
    EXPECT_EQ(counters(r), "2 2 2 1 0");
    EXPECT_EQ(lines(db, "SELECT DISTINCT rule_id FROM graph_rule_evaluations"),
              std::vector<std::string>{"'r1'"});
}

// The run part of transition keys: the run id while no key of the workspace starts with it, then
// the first free "<run id>.<n>". Keys of other seconds, of other workspaces and of longer
// sequence numbers never count.
TEST(RuleEvaluationRun, TransitionRunKeysOfOneSecondStayApart) {
    // The number 10 is chosen for its neighbours: 1 is a beginning of it, and it is itself a
    // beginning of 100.
    const std::string run_id = "graph_rule_eval__ws1__10";
    // Rule, entity and states stay fixed, so the stored keys differ only in their run part. For
    // this run id the key is
    // graph_rule_transition__graph_rule_eval__ws1__10__ws1__r1__1__unknown__valid.
    const auto key = [](std::string_view run_key) {
        return gd::ruleEventIdempotencyKey(run_key, "ws1", "r1", 1, "unknown", "valid");
    };
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> stored; // workspace, key
        std::string expected;
    };
    // The run part only counts as taken when the separator follows it: otherwise __100 would block
    // __10, and .20 would block .2. The search starts with the bare run id and stops at the first
    // free form, so a lone .2 does not matter while the bare id is unused. The numbering begins at
    // 2, the bare id being the first run of its second.
    const Case cases[] = {
        {"no key", {}, run_id},
        {"keys of other seconds",
         {{"ws1", key("graph_rule_eval__ws1__1")}, {"ws1", key("graph_rule_eval__ws1__100")}},
         run_id},
        {"a key of the second in another workspace", {{"ws2", key(run_id)}}, run_id},
        {"a key of the second", {{"ws1", key(run_id)}}, run_id + ".2"},
        {"keys of two runs of the second",
         {{"ws1", key(run_id)}, {"ws1", key(run_id + ".2")}},
         run_id + ".3"},
        {"a later run's key only", {{"ws1", key(run_id + ".2")}}, run_id},
        {"a longer sequence number",
         {{"ws1", key(run_id)}, {"ws1", key(run_id + ".20")}},
         run_id + ".2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Database db = f1();
        addRule(db, "r1", "{}");
        // Inserted for each case, though only one uses it, so that a stored key can belong to ws2.
        db.exec("INSERT INTO workspaces (id, workspace_id) VALUES ('ws2', 'ws2')");
        int n = 0;
        for (const auto& [workspace, stored] : c.stored) {
            facet_sqlite::Statement stmt(
                db, "INSERT INTO graph_rule_events (event_id, workspace_id, ontology_id, rule_id, "
                    "subject_entity_id, from_state, to_state, observed_count, expected_min, "
                    "idempotency_key) VALUES (?1, ?2, 'ws1::core', 'r1', 1, 'unknown', 'valid', "
                    "1, 1, ?3)");
            // The running number only keeps the event ids apart; transitionRunKey is tested on the
            // idempotency keys.
            stmt.bindText(1, "e" + std::to_string(++n)).bindText(2, workspace).bindText(3, stored);
            stmt.stepDone();
        }
        EXPECT_EQ(gd::transitionRunKey(db, "ws1", run_id), c.expected);
    }
}

TEST(RuleEvaluationRun, RunRowOfTheSameSecondOnlyGetsItsStatusAgain) {
    const Database db = f1();
    // The row gets values that no run would write, such as the kind 'k' and the time 5, so any
    // column that is overwritten shows up at once.
    db.exec("INSERT INTO quality_convergence_run (run_id, workspace_id, ontology_id, run_kind, "
            "status, canonical_layer, input_fingerprint, summary_json, created_at_unix, "
            "updated_at_unix) VALUES ('graph_rule_eval__ws1__5', 'ws1', 'ws1::core', 'k', "
            "'running', 'l', 'f', '{\"a\":1}', 5, 5)");
    gd::ensureQualityRunForRuleEvaluation(db, "ws1", "ws1::core", "graph_rule_eval__ws1__5");
    // Only the status and the update time may differ from the inserted row. The kind, layer,
    // fingerprint, summary and creation time belong to whoever wrote the row first.
    EXPECT_EQ(lines(db, "SELECT run_kind, status, canonical_layer, input_fingerprint, "
                        "summary_json, created_at_unix, updated_at_unix > 5 FROM "
                        "quality_convergence_run"),
              (std::vector<std::string>{"'k'|'completed'|'l'|'f'|'{\"a\":1}'|5|1"}));
}

// ---------------------------------------------------------------------------------------------
// Remediation proposals

TEST(RemediationProposal, TemplateCases) {
    struct Case {
        std::string_view metadata;
        // action_id|reason|execution_mode|mcp_tool|tool_args_json|confidence, or none.
        std::optional<std::string_view> row;
    };
    // A template must be an object; with a string, an array or nothing there, no action is
    // proposed. Missing members and members of the wrong type fall back to defaults: the rule id,
    // the rule's label as reason, manual, no tool, {} and 0.75. An empty action_id does count as
    // given, which leaves the four underscores. Tool arguments given as an object lose their
    // spaces but keep a number's spelling such as 2.50, while a string that holds JSON is stored
    // as it was written.
    const Case cases[] = {
        {"{}", std::nullopt},
        {R"({"remediation_action":"link"})", std::nullopt},
        {R"({"remediation_action":[{"mcp_tool":"x"}]})", std::nullopt},
        {R"({"remediation_action":{}})",
         "'graph_rule_action__r1__1'|'Person needs employer'|'manual'|NULL|'{}'|'0.75'"},
        {R"({"remediation_action":{"confidence":1}})",
         "'graph_rule_action__r1__1'|'Person needs employer'|'manual'|NULL|'{}'|'1.00'"},
        {R"({"remediation_action":{"confidence":"x"}})",
         "'graph_rule_action__r1__1'|'Person needs employer'|'manual'|NULL|'{}'|'0.75'"},
        {R"({"remediation_action":{"confidence":0.5,"tool_args_json":{"to": [2, 2.50],"x":null}}})",
         R"('graph_rule_action__r1__1'|'Person needs employer'|'manual'|NULL|'{"to":[2,2.50],"x":null}'|'0.50')"},
        {R"({"remediation_action":{"tool_args_json":"{\"to\": 2}"}})",
         R"('graph_rule_action__r1__1'|'Person needs employer'|'manual'|NULL|'{"to": 2}'|'0.75')"},
        // A text that is not JSON is kept as a JSON string, never stored as broken JSON.
        {R"({"remediation_action":{"tool_args_json":"to=2"}})",
         R"('graph_rule_action__r1__1'|'Person needs employer'|'manual'|NULL|'"to=2"'|'0.75')"},
        {R"({"remediation_action":{"tool_args_json":null,"action_id":"","reason":"Link it",)"
         R"("execution_mode":"auto_safe","mcp_tool":"link_employer","severity":"critical"}})",
         "'graph_rule_action____1'|'Link it'|'auto_safe'|'link_employer'|'null'|'0.75'"},
        {R"({"remediation_action":{"action_id":7,"reason":false,"mcp_tool":["x"]}})",
         "'graph_rule_action__r1__1'|'Person needs employer'|'manual'|NULL|'{}'|'0.75'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.metadata);
        const Database db = f1();
        addRule(db, "r1", c.metadata);
        // Entity 1 evaluates to valid, so starting from invalid gives the one transition that
        // proposes an action.
        seedState(db, "r1", 1, "invalid");
        const gd::RuleEvaluationRun r = run(db);
        EXPECT_EQ(r.remediation_actions_created, c.row ? 1U : 0U);
        // Two decimals give the confidence a fixed form: both the integer 1 and 0.5 in the
        // metadata have to arrive as numbers, 1.00 and 0.50.
        EXPECT_EQ(lines(db, "SELECT action_id, reason, execution_mode, mcp_tool, tool_args_json, "
                            "printf('%.2f', confidence) FROM quality_remediation_action"),
                  c.row ? std::vector<std::string>{std::string(*c.row)}
                        : std::vector<std::string>{});
        if (!c.row) {
            continue;
        }
        // The first event is entity 1's, which comes before entity 3's; the action's evidence has
        // to point at the key of just this event.
        const std::string event_key = r.events.at(0).idempotency_key;
        // These columns are the same for each template. The severity stays at the rule's own
        // 'warning' even in the case whose template says critical, and the confidence is stored as
        // a real number even when the metadata gives an integer.
        EXPECT_EQ(
            lines(db, "SELECT run_id = (SELECT run_id FROM quality_convergence_run), "
                      "workspace_id, ontology_id, issue_type, severity, schema_id, "
                      "entity_type, projection_id, evidence_json, idempotency_key, status, "
                      "typeof(confidence) FROM quality_remediation_action"),
            (std::vector<std::string>{
                "1|'ws1'|'ws1::core'|'graph_rule_valid_transition'|'warning'|NULL|'Person'|"
                "NULL|'{\"rule_id\":\"r1\",\"subject_entity_id\":1,"
                "\"event_idempotency_key\":\"" +
                event_key + "\"}'|'graph_rule_action__ws1__ws1::core__r1__1'|'proposed'|'real'"}));
    }
}

TEST(RemediationProposal, ReproposalMovesTheRunAndKeepsTheDecision) {
    const Database db = f1();
    addRule(db, "r1", R"({"remediation_action":{"reason":"new reason"}})");
    seedState(db, "r1", 1, "invalid");
    // An action from an earlier run that someone has already approved, with its note, result and
    // decision time. Its id and key are those the run below derives for r1 and entity 1, so the
    // proposal meets this row instead of adding one.
    db.exec("INSERT INTO quality_convergence_run (run_id, workspace_id, ontology_id, run_kind, "
            "input_fingerprint) VALUES ('graph_rule_eval__ws1__100', 'ws1', 'ws1::core', "
            "'graph_rule_evaluation', 'graph_rule_eval__ws1__100');"
            "INSERT INTO quality_remediation_action (action_id, run_id, workspace_id, ontology_id, "
            "issue_type, severity, confidence, reason, entity_type, evidence_json, "
            "execution_mode, idempotency_key, status, decision_actor, decision_note, "
            "result_json, created_at_unix, updated_at_unix, decided_at_unix) VALUES "
            "('graph_rule_action__r1__1', 'graph_rule_eval__ws1__100', 'ws1', 'ws1::core', "
            "'graph_rule_valid_transition', 'warning', 0.75, 'old reason', 'Person', '{}', "
            "'manual', 'graph_rule_action__ws1__ws1::core__r1__1', 'approved', 'ann', 'ok', "
            "'{\"done\":1}', 100, 100, 150)");
    const gd::RuleEvaluationRun r = run(db);
    // The counter goes up for a proposal that updates an existing row too, so it says how many
    // proposals were made and not how many rows are new.
    EXPECT_EQ(r.remediation_actions_created, 1U);
    // The proposal replaces the run, the reason, the evidence and the update time, and leaves the
    // status, the decision and the creation time alone. Taking max(run_id) finds the new run,
    // though it compares text: the present time in seconds starts with 17 or more, which sorts
    // after 100.
    EXPECT_EQ(lines(db, "SELECT run_id = (SELECT max(run_id) FROM quality_convergence_run), "
                        "reason, status, decision_actor, decision_note, result_json, "
                        "created_at_unix, decided_at_unix, updated_at_unix > 100, "
                        "json_extract(evidence_json, '$.event_idempotency_key') FROM "
                        "quality_remediation_action"),
              (std::vector<std::string>{"1|'new reason'|'approved'|'ann'|'ok'|'{\"done\":1}'|100|"
                                        "150|1|'" +
                                        r.events.at(0).idempotency_key + "'"}));
    // The action has moved to the new run, but the row of the old run stays.
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM quality_convergence_run"), 2);
}

TEST(RemediationProposal, RulesSharingAnActionIdWriteOneRow) {
    const Database db = f1();
    // The template's action_id takes the place of the rule id in the action id, so both rules
    // arrive at graph_rule_action__link__1 for entity 1.
    for (const char* rule : {"r1", "r2"}) {
        addRule(db, rule, R"({"remediation_action":{"action_id":"link"}})");
        seedState(db, rule, 1, "invalid");
    }
    const gd::RuleEvaluationRun r = run(db);
    // Two proposals are counted although they end in one row. The rules run in the order of their
    // ids, so r2 writes last, and the row then carries r2's evidence and also r2's key.
    EXPECT_EQ(r.remediation_actions_created, 2U);
    EXPECT_EQ(lines(db, "SELECT action_id, json_extract(evidence_json, '$.rule_id'), "
                        "idempotency_key FROM quality_remediation_action"),
              (std::vector<std::string>{
                  "'graph_rule_action__link__1'|'r2'|'graph_rule_action__ws1__ws1::core__r2__1'"}));
}

// Many proposals of one run, under two rules with different templates, over entity ids of
// different lengths, one of them an action that exists already: every row carries its own id,
// key and evidence and its rule's template, whichever statement wrote it.
TEST(RemediationProposal, EveryProposalOfARunKeepsItsOwnValues) {
    const Database db = f1();
    // The ids 12 and 100 next to 1 and 3 give texts of one to three digits, so values cut or
    // joined at a wrong length would show. The action stored for rB and entity 3 is already
    // approved, which makes one of the eight proposals an update.
    db.exec("INSERT INTO graph_entity (entity_id, workspace_id, entity_type, name) VALUES "
            "(12, 'ws1', 'Person', 'Cy'), (100, 'ws1', 'Person', 'Di');"
            "INSERT INTO quality_convergence_run (run_id, workspace_id, ontology_id, run_kind, "
            "input_fingerprint) VALUES ('graph_rule_eval__ws1__100', 'ws1', 'ws1::core', "
            "'graph_rule_evaluation', 'graph_rule_eval__ws1__100');"
            "INSERT INTO quality_remediation_action (action_id, run_id, workspace_id, ontology_id, "
            "issue_type, severity, confidence, reason, entity_type, execution_mode, "
            "idempotency_key, status) VALUES ('graph_rule_action__rB__3', "
            "'graph_rule_eval__ws1__100', 'ws1', 'ws1::core', 'graph_rule_valid_transition', "
            "'warning', 0.75, 'old reason', 'Person', 'manual', "
            "'graph_rule_action__ws1__ws1::core__rB__3', 'approved')");
    // The bounds "0, NULL" accept any count, so the new Persons without a relation are valid as
    // well. This template sets each member to something other than its default, so values that
    // slip from one rule to the other become visible.
    addRule(
        db, "rA",
        R"({"remediation_action":{"action_id":"link","reason":"A","execution_mode":"auto_safe",)"
        R"("mcp_tool":"link_employer","confidence":0.5,"tool_args_json":{"to":1}}})",
        "0, NULL");
    addRule(db, "rB", R"({"remediation_action":{}})", "0, NULL");
    // Seeding all eight pairs as invalid turns each of them into a change to valid and so into a
    // proposal.
    for (const char* rule : {"rA", "rB"}) {
        for (const int entity : {1, 3, 12, 100}) {
            seedState(db, rule, entity, "invalid");
        }
    }
    const gd::RuleEvaluationRun r = run(db);
    // Stops the test if the numbers are off, because the expectations below are built from the
    // returned events and would otherwise be short as well.
    ASSERT_EQ(counters(r), "8 8 8 0 8");
    std::vector<std::string> expected;
    for (const gd::RuleEvent& e : r.events) {
        const std::string entity = std::to_string(e.subject_entity_id);
        const bool a = e.rule_id == "rA";
        // The action id of rA uses the template's "link", while the key further down uses the rule
        // id rA. For entity 12 that is graph_rule_action__link__12 beside
        // graph_rule_action__ws1__ws1::core__rA__12. Only rB with entity 3 keeps its approval.
        expected.push_back("'" + gd::remediationActionId(a ? "link" : "rB", e.subject_entity_id) +
                           "'|1|" +
                           (a ? "'A'|'auto_safe'|'link_employer'|'{\"to\":1}'|'0.50'"
                              : "'Person needs employer'|'manual'|NULL|'{}'|'0.75'") +
                           "|'{\"rule_id\":\"" + e.rule_id + "\",\"subject_entity_id\":" + entity +
                           ",\"event_idempotency_key\":\"" + e.idempotency_key + "\"}'|'" +
                           gd::remediationActionIdempotencyKey("ws1", "ws1::core", e.rule_id,
                                                               e.subject_entity_id) +
                           "'|'" + (!a && entity == "3" ? "approved" : "proposed") +
                           "'|'Person'|'warning'|'graph_rule_valid_transition'");
    }
    // The events come by rule and entity number, the query by action id as text, where 100 stands
    // before 12 and 12 before 3. Sorting whole lines gives the same order, since the closing quote
    // after an id sorts before any digit.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines(db, "SELECT action_id, run_id = (SELECT max(run_id) FROM "
                        "quality_convergence_run), reason, execution_mode, mcp_tool, "
                        "tool_args_json, printf('%.2f', confidence), evidence_json, "
                        "idempotency_key, status, entity_type, severity, issue_type FROM "
                        "quality_remediation_action ORDER BY 1"),
              expected);
}

TEST(RemediationProposal, SwitchedOffWritesNoActionButTheRunRow) {
    const Database db = f1r1();
    // Without this state there would be nothing to propose, and the missing action would prove
    // nothing about the switch.
    seedState(db, "r1", 1, "invalid");
    const gd::RuleEvaluationRun r = run(db, 200, false);
    // Entity 1 changes from invalid to valid and entity 3 from unknown to invalid: states and
    // events are recorded as usual, and only the last counter stays at 0.
    EXPECT_EQ(counters(r), "2 2 2 1 0");
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM quality_remediation_action"), 0);
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM quality_convergence_run"), 1);
}

TEST(RemediationProposal, UnreadableMetadataProposesNothing) {
    const Database db = f1();
    // The action would need a run row to refer to; with one in place, a missing parent cannot be
    // what prevents the proposal.
    db.exec("INSERT INTO quality_convergence_run (run_id, workspace_id, input_fingerprint) "
            "VALUES ('run', 'ws1', 'run')");
    gd::GapRule rule;
    rule.rule_id = "r1";
    // A run leaves out a rule with such metadata before it judges any entity, so the function is
    // called directly here. It must answer false and neither throw nor write.
    rule.metadata_json = "{";
    EXPECT_FALSE(gd::maybeCreateRemediationAction(db, "ws1", "ws1::core", "run", rule, 1, "k"));
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM quality_remediation_action"), 0);
}

// ---------------------------------------------------------------------------------------------
// Step failures: a progress handler interrupts the Nth virtual-machine step of a run or a
// listing. Whatever step it hits, the call must fail and leave nothing behind; it may never come
// back as a success built from a partial scan or a missing ontology.

struct Interrupter {
    // Shared between a test and the progress handler, which gets it as a bare pointer; it has to
    // outlive the handler's registration. The first call makes calls equal to 1, so with fire_at
    // at -1 the handler only counts and never interrupts.
    long calls = 0;
    long fire_at = -1;
    bool fired = false;
};

// SQLite calls this while a statement runs, and a result other than 0 aborts the statement. The
// comparison is for equality, so it fires once and the rollback that follows the failure can run
// undisturbed.
int interrupt(void* arg) {
    auto* state = static_cast<Interrupter*>(arg);
    if (++state->calls == state->fire_at) {
        state->fired = true;
        return 1;
    }
    return 0;
}

long stepsOf(const Database& db, const std::function<void()>& call) {
    Interrupter counting;
    // The period of 1 asks SQLite to call the handler as often as it can, about once for each
    // virtual-machine instruction.
    sqlite3_progress_handler(db.handle(), 1, interrupt, &counting);
    call();
    // The handler holds the address of a local variable and must be removed before this function
    // returns.
    sqlite3_progress_handler(db.handle(), 0, nullptr, nullptr);
    return counting.calls;
}

TEST(RuleEvaluationFaults, InterruptedRunFailsAndLeavesNothing) {
    // The stored state makes entity 1 a repaired pair, so the interrupted run also includes the
    // writing of an action.
    const auto arrange = [] {
        Database db = f1r1();
        seedState(db, "r1", 1, "invalid");
        return db;
    };
    long total = 0;
    {
        // Counted on a store of its own, because a run changes the data and a second run on the
        // same store would take other steps.
        const Database db = arrange();
        total = stepsOf(db, [&db] { run(db); });
    }
    // Also guards the loop below: with fewer than 40 steps, total / 40 would be 0 and the loop
    // would never move on.
    ASSERT_GT(total, 40);
    // Spreads about 40 interruptions over the run instead of trying each step. With 1000 steps the
    // stride is 25, and the points are 1, 26, 51 and so on up to 976.
    for (long at = 1; at <= total; at += total / 40) {
        SCOPED_TRACE(at);
        const Database db = arrange();
        const std::vector<std::string> before = snapshot(db);
        Interrupter interrupter{.fire_at = at};
        sqlite3_progress_handler(db.handle(), 1, interrupt, &interrupter);
        // Keeps whatever the interrupted run prints out of the test's output; the text itself is
        // not checked.
        test_support::StderrCapture warnings;
        const std::optional<Error> error = errorOf([&db] { run(db); });
        warnings.take();
        // Removed before the snapshot below, whose own queries would otherwise go on calling the
        // handler.
        sqlite3_progress_handler(db.handle(), 0, nullptr, nullptr);
        // Without this a run that ended before the chosen step would count as tested although
        // nothing had interrupted it.
        ASSERT_TRUE(interrupter.fired);
        ASSERT_TRUE(error);
        // Which of the two errors arrives depends on whether the interruption hits a prepared
        // statement or one run through exec.
        EXPECT_TRUE(*error == Error::StepFailed || *error == Error::ExecFailed)
            << errorName(*error);
        EXPECT_EQ(snapshot(db), before);
        EXPECT_TRUE(db.inAutocommit());
    }
}

TEST(RuleEvaluationFaults, InterruptedListingFails) {
    const Database db = f1r1();
    // Fills both tables, so that each listing has rows to read and can be stopped in the middle of
    // them.
    run(db);
    for (const auto& listing : {gd::ruleEventsJson, gd::ruleEvaluationsJson}) {
        const gd::RuleEvaluationOptions options{.workspace_id = "ws1"};
        // The listings only read, so one store can serve the count and each of the attempts.
        const long total = stepsOf(db, [&] { listing(db, options); });
        // Tries each step in turn. An interruption taken for the end of the rows would return a
        // shorter document without an error, and it might do so at a single step only.
        for (long at = 1; at <= total; ++at) {
            Interrupter interrupter{.fire_at = at};
            sqlite3_progress_handler(db.handle(), 1, interrupt, &interrupter);
            const std::optional<Error> error = errorOf([&] { listing(db, options); });
            sqlite3_progress_handler(db.handle(), 0, nullptr, nullptr);
            EXPECT_EQ(error, Error::StepFailed) << at;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Documents

TEST(RuleEvaluationDocuments, RunDocument) {
    // Filled by hand, without a store, so the document can be tested with values a run would
    // hardly produce. The counters are written as they stand: three pairs evaluated next to two
    // events is what the caller gave.
    gd::RuleEvaluationRun r;
    r.workspace_id = "ws1";
    r.ontology_id = "ws1::core";
    r.evaluated = 3;
    r.changed = 2;
    r.events_created = 2;
    r.invalid_count = 1;
    r.remediation_actions_created = 1;
    // Covers the awkward ends of the ranges: a quote in the rule id, the largest unsigned 64-bit
    // entity id, a negative count, and a missing maximum, which must become null and not
    // disappear.
    r.events.push_back({.event_id = "e1",
                        .rule_id = "r\"1",
                        .subject_entity_id = 18446744073709551615ULL,
                        .from_state = "unknown",
                        .to_state = "invalid",
                        .observed_count = -1,
                        .expected_min = 1,
                        .expected_max = std::nullopt,
                        .idempotency_key = "k1",
                        .created_at_unix = 1700000000});
    // The byte 0xff cannot occur in valid UTF-8, so the rule id cannot be written as a JSON
    // string. It comes out as an array of its bytes, [114,255], where 114 is the letter r.
    r.events.push_back({.event_id = "e2",
                        .rule_id = std::string("r\xff"),
                        .subject_entity_id = 3,
                        .from_state = "invalid",
                        .to_state = "valid",
                        .observed_count = 2,
                        .expected_min = 1,
                        .expected_max = -4,
                        .idempotency_key = "k2",
                        .created_at_unix = -1});
    EXPECT_EQ(
        gd::ruleEvaluationRunJson(r),
        R"({"kind":"graph_rule_evaluation_run","workspace_id":"ws1","ontology_id":"ws1::core",)"
        R"("evaluated":3,"changed":2,"events_created":2,"invalid_count":1,)"
        R"("remediation_actions_created":1,"events":[{"event_id":"e1","rule_id":"r\"1",)"
        R"("subject_entity_id":18446744073709551615,"from_state":"unknown",)"
        R"("to_state":"invalid","observed_count":-1,"expected_min":1,"expected_max":null,)"
        R"("idempotency_key":"k1","created_at_unix":1700000000},{"event_id":"e2",)"
        R"("rule_id":[114,255],"subject_entity_id":3,"from_state":"invalid",)"
        R"("to_state":"valid","observed_count":2,"expected_min":1,"expected_max":-4,)"
        R"("idempotency_key":"k2","created_at_unix":-1}]})");
}

TEST(RuleEvaluationDocuments, Listings) {
    const Database db = f1();
    addRule(db, "r1", "{}");
    addRule(db, "r2", "{}");
    // The rows go in out of order, and the times contain ties, so the listings have to do the
    // sorting. Two evaluations share the update time 50 and two events the creation time 7.
    db.exec("INSERT INTO graph_rule_evaluations (workspace_id, ontology_id, rule_id, "
            "subject_entity_id, state, observed_count, expected_min, expected_max, "
            "last_evaluated_at_unix, updated_at_unix) VALUES "
            "('ws1', 'ws1::core', 'r2', 1, 'valid', 1, 1, NULL, 5, 50),"
            "('ws1', 'ws1::core', 'r1', 3, 'invalid', 0, 1, 2, 5, 50),"
            "('ws1', 'ws1::core', 'r1', 1, 'valid', 1, 1, NULL, 5, 40);"
            "INSERT INTO graph_rule_events (event_id, workspace_id, ontology_id, rule_id, "
            "subject_entity_id, from_state, to_state, observed_count, expected_min, expected_max, "
            "idempotency_key, created_at_unix) VALUES "
            "('ea', 'ws1', 'ws1::core', 'r1', 1, 'unknown', 'valid', 1, 1, NULL, 'ka', 7),"
            "('eb', 'ws1', 'ws1::core', 'r1', 3, 'unknown', 'invalid', 0, 1, -2, 'kb', 7),"
            "('ec', 'ws1', 'ws1::core', 'r2', 1, 'valid', 'invalid', 0, 1, NULL, 'kc', 9)");
    // Leaving the ontology out makes the listing resolve ws1's own, as a run does.
    const auto options = [](std::uint64_t limit, std::optional<std::string_view> ontology = {}) {
        return gd::RuleEvaluationOptions{
            .workspace_id = "ws1", .ontology_id = ontology, .limit = limit};
    };
    // The latest update comes first. Within the tie at 50, r1 stands before r2 although it was
    // inserted after it, and the row with time 40 closes the list.
    EXPECT_EQ(gd::ruleEvaluationsJson(db, options(200)),
              R"({"kind":"graph_rule_evaluations","workspace_id":"ws1","ontology_id":"ws1::core",)"
              R"("evaluations":[{"rule_id":"r1","subject_entity_id":3,"state":"invalid",)"
              R"("observed_count":0,"expected_min":1,"expected_max":2,"last_evaluated_at_unix":5,)"
              R"("updated_at_unix":50},{"rule_id":"r2","subject_entity_id":1,"state":"valid",)"
              R"("observed_count":1,"expected_min":1,"expected_max":null,)"
              R"("last_evaluated_at_unix":5,"updated_at_unix":50},{"rule_id":"r1",)"
              R"("subject_entity_id":1,"state":"valid","observed_count":1,"expected_min":1,)"
              R"("expected_max":null,"last_evaluated_at_unix":5,"updated_at_unix":40}]})");
    // The limit of 2 keeps ec with its time of 9 and one of the two events with time 7. Which one
    // is part of the expectation: eb stays and ea is dropped.
    EXPECT_EQ(gd::ruleEventsJson(db, options(2)),
              R"({"kind":"graph_rule_events","workspace_id":"ws1","ontology_id":"ws1::core",)"
              R"("events":[{"event_id":"ec","rule_id":"r2","subject_entity_id":1,)"
              R"("from_state":"valid","to_state":"invalid","observed_count":0,"expected_min":1,)"
              R"("expected_max":null,"idempotency_key":"kc","created_at_unix":9},)"
              R"({"event_id":"eb","rule_id":"r1","subject_entity_id":3,"from_state":"unknown",)"
              R"("to_state":"invalid","observed_count":0,"expected_min":1,"expected_max":-2,)"
              R"("idempotency_key":"kb","created_at_unix":7}]})");
    // A limit of 0 means no rows; it is not taken to mean unlimited, and the frame of the document
    // is still written.
    EXPECT_EQ(gd::ruleEventsJson(db, options(0)),
              R"({"kind":"graph_rule_events","workspace_id":"ws1","ontology_id":"ws1::core",)"
              R"("events":[]})");
    // An unknown ontology gives an empty list under the requested name and no error, just as a run
    // on one does.
    EXPECT_EQ(gd::ruleEvaluationsJson(db, options(200, "other")),
              R"({"kind":"graph_rule_evaluations","workspace_id":"ws1","ontology_id":"other",)"
              R"("evaluations":[]})");
}

TEST(RuleEvaluationDocuments, OptionalColumnInt) {
    const Database db = test_support::schemaDb();
    // One row with the three cases that matter: NULL, the smallest signed 64-bit integer, and an
    // ordinary number. The smallest integer would be damaged by a detour through a floating-point
    // number or by negating it.
    facet_sqlite::Statement stmt(db, "SELECT NULL, -9223372036854775808, 12");
    ASSERT_TRUE(stmt.step());
    std::string out;
    json_writer::Writer writer(out);
    writer.beginArray();
    for (int i = 0; i < 3; ++i) {
        // The column's empty optional passes straight to the writer and becomes null, which keeps
        // a missing value apart from a real 0.
        writer.optionalInteger(stmt.columnOptionalInt64(i));
    }
    writer.endArray();
    EXPECT_EQ(out, "[null,-9223372036854775808,12]");
}

TEST(RuleEvaluationDocuments, HotStatementsUseIndexes) {
    const Database db = test_support::schemaDb();
    // Where the expected text goes on after the index name, it also fixes which columns the search
    // uses; leaving the bracket open allows further terms to follow. For the transition keys the
    // pair of bounds on idempotency_key shows that the search for a common beginning runs as a
    // range over the index and does not read all of the workspace's events.
    const test_support::IndexedPlan plans[] = {
        {std::string(gd::sql::kEvaluationState), "graph_rule_evaluations",
         "sqlite_autoindex_graph_rule_evaluations_1"},
        // The evaluations listing finds the workspace's and ontology's rows by index and sorts
        // only those; the events listing, which grows with every transition, reads them in order.
        {std::string(gd::sql::kListRuleEvaluations), "graph_rule_evaluations",
         "graph_rule_evaluations_state_idx (workspace_id=? AND ontology_id=?", true},
        {std::string(gd::sql::kListRuleEvents), "graph_rule_events",
         "graph_rule_events_recent_idx (workspace_id=? AND ontology_id=?"},
        {std::string(gd::sql::kTransitionKeyTaken), "graph_rule_events",
         "graph_rule_events_idempotency_idx (workspace_id=? AND idempotency_key>? AND "
         "idempotency_key<?)"},
    };
    test_support::expectIndexedPlans(db, plans);
}

} // namespace
} // namespace graph_rule_evaluations_test
