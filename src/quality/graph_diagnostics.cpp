// Gap rule loading, ontology resolution, rule filters, relation counters and the report builder.
#include "quality/graph_diagnostics.hpp"

#include "base/diagnostics.hpp"
#include "base/errors.hpp"
#include "base/json_writer.hpp"
#include "ontology/ontology_sqlite.hpp"

#include <charconv>
#include <cmath>
#include <unordered_map>

namespace graph_diagnostics {
namespace {

using facet_sqlite::Database;
using facet_sqlite::Statement;
using json_reader::Kind;
using json_reader::Value;

// Entity and relation ids are INTEGER PRIMARY KEYs; a negative one (possible only by hand) keeps
// its bits so that it still names its row when written back.
std::uint64_t idColumn(const Statement& stmt, int index) {
    // The conversion is modular, so a stored -1 reads as 18446744073709551615, and
    // RuleRelationCounter::count casts it back to -1 when it binds the id.
    return static_cast<std::uint64_t>(stmt.columnInt64(index));
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Gap rules

std::optional<Direction> Direction::parse(std::string_view text) {
    if (text == "out") {
        return Direction(out);
    }
    if (text == "in") {
        return Direction(in);
    }
    if (text == "either") {
        return Direction(either);
    }
    return std::nullopt;
}

std::string_view Direction::text() const {
    // There is no default label, so a compiler that warns about unhandled enumerators points here
    // when a direction is added. The out case shares the final return, which gives the function a
    // value on every path.
    switch (value_) {
    case in:
        return "in";
    case either:
        return "either";
    case out:
        break;
    }
    return "out";
}

std::string resolveOntologyId(const Database& db, std::string_view workspace_id,
                              std::optional<std::string_view> requested) {
    // A requested id is not checked against the database, and even an empty text counts as
    // requested. ReportBuilder::build does the check later and turns a missing row into an issue.
    if (requested) {
        return std::string(*requested);
    }
    {
        // The query drops a NULL default, so a row here carries an id. A workspace without a
        // settings row and one with a NULL default both go on to the ranking below.
        Statement stmt(db, sql::kWorkspaceDefaultOntology);
        stmt.bindText(1, workspace_id);
        if (stmt.step()) {
            return stmt.columnText(0);
        }
    }
    const std::string core_id = std::string(workspace_id) + "::core";
    std::string default_id = std::string(workspace_id) + "::default";
    // The rank is compared before the id. For workspace "w" with ontologies "a" and "w::core", the
    // second wins with rank 1 against 3, although "a" sorts first.
    Statement stmt(db, sql::kFallbackOntology);
    stmt.bindText(1, workspace_id);
    stmt.bindText(2, core_id);
    stmt.bindText(3, default_id);
    if (stmt.step()) {
        return stmt.columnText(0);
    }
    return default_id;
}

std::vector<GapRule> loadRules(const Database& db, std::string_view ontology_id,
                               std::string_view workspace_id) {
    Statement stmt(db, sql::kLoadRules);
    stmt.bindText(1, ontology_id);
    stmt.bindText(2, workspace_id);
    std::vector<GapRule> rules;
    while (stmt.step()) {
        // NULL is tested first so that it is refused like any unknown word. One such row fails the
        // whole load, whereas a rule with malformed metadata_json is only skipped later by
        // RuleFilter::forRule.
        const std::optional<Direction> direction =
            stmt.columnIsNull(5) ? std::nullopt : Direction::parse(stmt.columnTextView(5));
        if (!direction) {
            raise(Error::InvalidArguments, "stored rule direction is not out, in or either");
        }
        // The column numbers follow the select list of sql::kLoadRules, so a column added or moved
        // there must be changed here as well.
        GapRule rule;
        rule.rule_id = stmt.columnText(0);
        rule.ontology_id = stmt.columnText(1);
        rule.workspace_id = stmt.columnOptionalText(2);
        rule.entity_type = stmt.columnText(3);
        rule.relation_type = stmt.columnText(4);
        rule.direction = *direction;
        rule.target_entity_type = stmt.columnOptionalText(6);
        rule.min_count = stmt.columnInt64(7);
        // A NULL max_count stays absent and means no upper bound; reading it as 0 would make every
        // relation one too many.
        rule.max_count = stmt.columnOptionalInt64(8);
        rule.severity = stmt.columnText(9);
        rule.label = stmt.columnText(10);
        rule.enabled = stmt.columnInt64(11) != 0;
        rule.metadata_json = stmt.columnText(12);
        rules.push_back(std::move(rule));
    }
    return rules;
}

// ---------------------------------------------------------------------------------------------
// Rule filters

std::optional<std::string> textForm(const Value& value) {
    // The text form drops the JSON kind: the string "3" and the number 3 both give "3", so an eq
    // condition treats them as equal. Numbers leave the switch and are converted below.
    switch (value.kind) {
    case Kind::string:
        return value.text;
    case Kind::boolean:
        return std::string(value.boolean ? "true" : "false");
    case Kind::number:
        break;
    default:
        return std::nullopt;
    }
    // Integers are tried before the double path because a double cannot hold each 64-bit value:
    // 9007199254740993 would come out as 9007199254740992.
    if (const auto integer = json_reader::integerOf(value)) {
        return std::to_string(*integer);
    }
    if (json_reader::writtenAsInteger(value.text)) {
        // An integer literal beyond 64 bits has no text form, although its double would.
        return std::nullopt;
    }
    double number = 0;
    try {
        number = json_reader::asDouble(value);
    } catch (const Failure&) {
        // Beyond the double range: no text form, so the value compares equal to nothing.
        return std::nullopt;
    }
    // This covers a conversion that yields an infinity instead of raising; either way the value
    // has no text form.
    if (!std::isfinite(number)) {
        return std::nullopt;
    }
    std::string out;
    json_writer::appendPositionalFloat(out, number);
    return out;
}

// The needle is already a text form but the items are compared as they stand. Metadata holding the
// number 3 therefore matches a list with "3" and not one with 3, unlike eq, which converts its
// operand too.
bool stringInList(std::string_view needle, std::span<const Value> items) {
    for (const Value& item : items) {
        if (item.kind == Kind::string && item.text == needle) {
            return true;
        }
    }
    return false;
}

namespace {

// The entity's value for one condition: its metadata parsed anew, the member's text form.
std::optional<std::string> metadataFieldString(std::string_view entity_metadata_json,
                                               std::string_view field) {
    // A parse error is not caught here. It passes through RuleFilter::matches to the caller.
    const Value root = json_reader::parse(entity_metadata_json);
    if (root.kind != Kind::object) {
        return std::nullopt;
    }
    const Value* member = root.find(field);
    if (member == nullptr) {
        return std::nullopt;
    }
    // The result owns its text, which it must, because the parsed tree is local and ends with this
    // call.
    return textForm(*member);
}

// The keys of one condition are combined with AND. An absent value, or one without a text form,
// fails one_of, passes not_one_of and fails an eq that has a text form. With
// {"one_of":["a","b"],"not_one_of":["b"]}, "a" passes, "b" is stopped by the second key and a
// missing field by the first.
bool fieldFilterMatches(const Value& condition, const std::optional<std::string>& value) {
    if (condition.kind != Kind::object) {
        return true;
    }
    if (const Value* one_of = condition.find("one_of"); one_of != nullptr) {
        // An operand of another kind ends the check with a match, so the remaining keys of this
        // condition are not read.
        if (one_of->kind != Kind::array) {
            return true;
        }
        if (!value || !stringInList(*value, one_of->items)) {
            return false;
        }
    }
    if (const Value* not_one_of = condition.find("not_one_of"); not_one_of != nullptr) {
        if (not_one_of->kind != Kind::array) {
            return true;
        }
        if (value && stringInList(*value, not_one_of->items)) {
            return false;
        }
    }
    if (const Value* eq = condition.find("eq"); eq != nullptr) {
        const std::optional<std::string> expected = textForm(*eq);
        // An operand without a text form, such as null or an array, sets no requirement. Otherwise
        // the comparison is byte-exact on the two text forms.
        if (expected && (!value || *value != *expected)) {
            return false;
        }
    }
    return true;
}

} // namespace

RuleFilter RuleFilter::init(std::string_view metadata_json) {
    // The tree is placed on the heap before any pointer into it is taken, so handing its ownership
    // to the filter further down leaves those pointers unchanged.
    auto parsed = std::make_unique<Value>(json_reader::parse(metadata_json));
    RuleFilter filter;
    if (parsed->kind != Kind::object) {
        return filter;
    }
    const Value* entity_filter = parsed->find("entity_filter");
    if (entity_filter == nullptr || entity_filter->kind != Kind::object) {
        return filter;
    }
    const Value* metadata = entity_filter->find("metadata");
    if (metadata == nullptr || metadata->kind != Kind::object) {
        return filter;
    }
    // The early returns above leave both members empty, which matches() takes as no conditions.
    // Once metadata_ is set, it relies on parsed_ keeping the tree alive, so the two must be set
    // together.
    filter.metadata_ = metadata;
    filter.parsed_ = std::move(parsed);
    return filter;
}

std::optional<RuleFilter> RuleFilter::forRule(const GapRule& rule) {
    try {
        return init(rule.metadata_json);
    } catch (const Failure& failure) {
        // Running out of memory says nothing about the rule's text, so it must not be reported as
        // malformed JSON or cause the rule to be skipped.
        if (failure.code() == Error::OutOfMemory) {
            throw;
        }
        diagnostics::warning("gap rule " + rule.rule_id +
                             ": stored metadata_json is not valid JSON (" +
                             std::string(errorName(failure.code())) + "); the rule is skipped");
        // Nothing returned means the rule is not evaluated at all. That differs from a filter
        // without conditions, which lets each entity of the rule's type through.
        return std::nullopt;
    }
}

bool RuleFilter::matches(std::string_view entity_metadata_json) const {
    if (metadata_ == nullptr) {
        return true;
    }
    // All conditions must hold and the first failure ends the loop. The entity's metadata is
    // parsed again for each field visited, so the cost per entity grows with the number of
    // conditions.
    for (const auto& [name, condition] : metadata_->members) {
        const std::optional<std::string> value = metadataFieldString(entity_metadata_json, name);
        if (!fieldFilterMatches(condition, value)) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Relation counters

RuleRelationCounter::RuleRelationCounter(const Database& db)
    : out_stmt_(db, sql::kCountOut), in_stmt_(db, sql::kCountIn),
      either_stmt_(db, sql::kCountEither) {}

std::int64_t RuleRelationCounter::count(std::uint64_t entity_id, const GapRule& rule) {
    // Only the direction picks the statement. The three queries number their parameters alike,
    // which lets one set of binds below serve them all.
    Statement& stmt = rule.direction == Direction::either ? either_stmt_
                      : rule.direction == Direction::in   ? in_stmt_
                                                          : out_stmt_;
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so this must
    // come before the binds.
    stmt.reset();
    stmt.bindText(1, rule.workspace_id.value_or(std::string()));
    stmt.bindInt64(2, static_cast<std::int64_t>(entity_id));
    stmt.bindText(3, rule.relation_type);
    // An absent target type is bound as NULL, which switches the type test in the query off.
    // Bindings survive a reset, so leaving this out would apply the previous rule's target type.
    stmt.bindOptionalText(4, rule.target_entity_type);
    // COUNT(*) without GROUP BY gives one row even when nothing matches, so zero relations arrive
    // as a row holding 0 and a missing row is an error.
    if (!stmt.step()) {
        raise(Error::StepFailed, "relation count yielded no row");
    }
    return stmt.columnInt64(0);
}

// ---------------------------------------------------------------------------------------------
// The report

void appendIssue(std::vector<Issue>& issues, const IssueSeed& seed) {
    Issue issue;
    issue.kind = seed.kind;
    issue.severity = seed.severity;
    issue.label = seed.label;
    issue.suggested_action = seed.suggested_action;
    issue.entity_id = seed.entity_id;
    issue.relation_id = seed.relation_id;
    // An absent rule_id stays absent instead of becoming an empty text.
    if (seed.rule_id) {
        issue.rule_id = std::string(*seed.rule_id);
    }
    issue.observed_count = seed.observed_count;
    issue.expected_min = seed.expected_min;
    issue.expected_max = seed.expected_max;
    issues.push_back(std::move(issue));
}

bool rowExists1(const Database& db, std::string_view sql, std::string_view first) {
    Statement stmt(db, sql);
    stmt.bindText(1, first);
    return stmt.step();
}

bool rowExists2(const Database& db, std::string_view sql, std::string_view first,
                std::string_view second) {
    // The arguments bind in the order of the query's parameters; sql::kOntologyEntityTypeExists,
    // for one, takes the ontology id first and the entity type second.
    Statement stmt(db, sql);
    stmt.bindText(1, first);
    stmt.bindText(2, second);
    return stmt.step();
}

namespace {

// Builds one report. The steps append to the shared report_ and each asks capReached() before
// adding, so an earlier step can use up the room of a later one. build() moves the report out, so
// a builder serves for a single call.
class ReportBuilder {
  public:
    ReportBuilder(const Database& db, const DiagnosticsOptions& options)
        : db_(db), options_(options) {}

    // The order of the steps decides which issues survive the cap: with a limit of 200 and 200
    // rule issues, none of the later kinds appears.
    Report build() {
        const std::string ontology_id =
            resolveOntologyId(db_, options_.workspace_id, options_.ontology_id);
        const std::vector<GapRule> rules = loadRules(db_, ontology_id, options_.workspace_id);
        report_.summary.workspace_id = std::string(options_.workspace_id);
        report_.summary.ontology_id = ontology_id;

        // This issue is added without asking the cap but still takes up room: with a limit of 1 it
        // fills the report and the steps below add nothing. Rules are evaluated even when the
        // ontology row is missing.
        if (!rowExists1(db_, sql::kOntologyExists, ontology_id)) {
            const std::string label = "Workspace " + std::string(options_.workspace_id) +
                                      " has no default ontology configured or imported for " +
                                      ontology_id;
            appendIssue(report_.issues,
                        {.kind = "workspace_default_ontology_missing",
                         .severity = "error",
                         .label = label,
                         .suggested_action = "set_workspace_default_ontology_or_import_ontology"});
        }
        evaluateRules(rules);
        evaluateRelationTypeMismatches(ontology_id);
        evaluateIsolatedEntities();
        evaluateSmallComponents();
        evaluateEvidenceGaps();
        appendCoverageGaps();

        Summary& summary = report_.summary;
        // This counts the rules loaded, including those skipped for a malformed filter and those
        // whose subjects the cap left unread. issues_total likewise counts the issues kept, not
        // all that the graph has.
        summary.rules_evaluated = rules.size();
        summary.issues_total = report_.issues.size();
        // A member is not moved implicitly on return, so without std::move the whole issue list
        // would be copied.
        return std::move(report_);
    }

  private:
    // The comparison is >= because the missing-ontology issue can take the list past the limit:
    // with a limit of 0 the size may already be 1.
    bool capReached() const { return report_.issues.size() >= options_.limit; }

    void evaluateRules(const std::vector<GapRule>& rules) {
        // The subject query and the counters are prepared once and rebound for each rule and
        // entity, which avoids compiling SQL inside the loops.
        Statement subjects(db_, sql::kRuleSubjects);
        RuleRelationCounter counter(db_);
        for (const GapRule& rule : rules) {
            // Built before the cap check: a malformed filter is reported even when no issue could
            // be added any more, so a broken rule never hides behind a full report.
            const std::optional<RuleFilter> built = RuleFilter::forRule(rule);
            if (!built) {
                continue;
            }
            const RuleFilter& filter = *built;
            // The previous rule's scan may have been left midway by the cap, so the statement is
            // rewound before it is bound again.
            subjects.reset();
            subjects.bindText(1, options_.workspace_id);
            subjects.bindText(2, rule.entity_type);
            while (subjects.step()) {
                // The break leaves only this rule's subjects. The outer loop carries on so that
                // the filters of the remaining rules are still built and malformed ones reported.
                if (capReached()) {
                    break;
                }
                const std::uint64_t entity_id = idColumn(subjects, 0);
                // Malformed entity metadata is not caught here, so it ends the whole report with
                // the reader's error, while a malformed rule only loses its own checks.
                if (!filter.matches(subjects.columnTextView(1))) {
                    continue;
                }
                const std::int64_t count = counter.count(entity_id, rule);
                // Both bounds are inclusive. With min_count 1 and max_count 3, a count of 0 is
                // missing, 1 to 3 raise nothing and 4 is too many. The branches exclude each
                // other, so a rule gives an entity at most one issue.
                if (count < rule.min_count) {
                    appendIssue(report_.issues,
                                {.kind = "missing_required_relation",
                                 .severity = rule.severity,
                                 .label = rule.label,
                                 .suggested_action = "add_or_confirm_required_relation",
                                 .entity_id = entity_id,
                                 .rule_id = rule.rule_id,
                                 .observed_count = count,
                                 .expected_min = rule.min_count});
                    ++report_.summary.missing_required_relations;
                } else if (rule.max_count && count > *rule.max_count) {
                    appendIssue(report_.issues,
                                {.kind = "too_many_relations",
                                 .severity = rule.severity,
                                 .label = rule.label,
                                 .suggested_action = "review_duplicate_or_conflicting_relations",
                                 .entity_id = entity_id,
                                 .rule_id = rule.rule_id,
                                 .observed_count = count,
                                 .expected_min = rule.min_count,
                                 .expected_max = rule.max_count});
                    ++report_.summary.cardinality_violations;
                }
            }
        }
    }

    void evaluateRelationTypeMismatches(const std::string& ontology_id) {
        // The query joins the ontology's edge types, so a relation whose type the ontology does
        // not list gives no issue, and a NULL source or target type there accepts any entity at
        // that end.
        Statement stmt(db_, sql::kRelationTypeMismatches);
        stmt.bindText(1, ontology_id);
        stmt.bindText(2, options_.workspace_id);
        // The bound is the full limit, not the room left, so the loop still needs the cap: with a
        // limit of 200 and 150 issues present, up to 200 rows may match but only 50 are taken.
        stmt.bindInt64(3, facet_sqlite::sqlLimit(options_.limit));
        // The cap is tested before the step so that no further row is fetched once the report is
        // full. The summary counters here and in the loops below therefore count appended issues
        // only.
        while (!capReached() && stmt.step()) {
            const std::string label =
                "Relation " + stmt.columnText(1) + " does not match ontology source/target types";
            appendIssue(report_.issues,
                        {.kind = "relation_type_mismatch",
                         .severity = "error",
                         .label = label,
                         .suggested_action = "review_relation_type_or_endpoint_types",
                         .relation_id = idColumn(stmt, 0)});
            ++report_.summary.relation_type_mismatches;
        }
    }

    void evaluateIsolatedEntities() {
        // Only live relations count, so an entity whose relations are all deprecated is listed
        // here. Rows come by entity_id, so the cap keeps the lowest ids.
        Statement stmt(db_, sql::kIsolatedEntities);
        stmt.bindText(1, options_.workspace_id);
        stmt.bindInt64(2, facet_sqlite::sqlLimit(options_.limit));
        while (!capReached() && stmt.step()) {
            const std::string label = "Entity " + stmt.columnText(1) + " has no graph relations";
            appendIssue(
                report_.issues,
                {.kind = "isolated_entity",
                 .severity = "warning",
                 .label = label,
                 .suggested_action = "connect_entity_or_confirm_it_is_intentionally_standalone",
                 .entity_id = idColumn(stmt, 0)});
            ++report_.summary.isolated_entities;
        }
    }

    // Union-find over the live entities and relations of the workspace; each component of 2 to
    // component_small_max entities is reported once, at its root.
    void evaluateSmallComponents() {
        // With the cap reached nothing could be appended; loading the whole graph would only
        // cost time (most of a capped report's, on a large workspace).
        if (options_.component_small_max < 2 || capReached()) {
            return;
        }
        std::vector<EntityNode> nodes;
        {
            Statement stmt(db_, sql::kComponentNodes);
            stmt.bindText(1, options_.workspace_id);
            while (stmt.step()) {
                nodes.push_back({idColumn(stmt, 0), stmt.columnText(1)});
            }
        }
        if (nodes.empty()) {
            return;
        }
        // Maps entity ids to positions in nodes, since ids may be sparse and the union-find arrays
        // need dense indexes. Each entity starts as its own parent, a component of one.
        std::unordered_map<std::uint64_t, std::size_t> index_of;
        index_of.reserve(nodes.size());
        std::vector<std::size_t> parent(nodes.size());
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            index_of.emplace(nodes[i].id, i);
            parent[i] = i;
        }
        // The first loop walks to the root and the second points each entry on the way straight at
        // it. With 3→2→1→0, find(3) returns 0 and leaves 3, 2 and 1 all pointing at 0. Being
        // iterative, it adds no stack depth on long chains.
        const auto find = [&parent](std::size_t i) {
            std::size_t root = i;
            while (parent[root] != root) {
                root = parent[root];
            }
            while (parent[i] != root) {
                const std::size_t next = parent[i];
                parent[i] = root;
                i = next;
            }
            return root;
        };
        {
            Statement stmt(db_, sql::kComponentEdges);
            stmt.bindText(1, options_.workspace_id);
            while (stmt.step()) {
                const auto source = index_of.find(idColumn(stmt, 0));
                const auto target = index_of.find(idColumn(stmt, 1));
                // Only live entities of this workspace are in the map, so a relation that touches
                // a deprecated or foreign entity joins nothing.
                if (source == index_of.end() || target == index_of.end()) {
                    continue;
                }
                const std::size_t source_root = find(source->second);
                const std::size_t target_root = find(target->second);
                if (source_root != target_root) {
                    // The source's root stays root, so a lone relation from 7 to 3 is reported at
                    // 7. Which entity stands for a component follows from relation directions and
                    // row order, not from the lowest id.
                    parent[target_root] = source_root;
                }
            }
        }
        // Sizes are gathered under the roots, so an entry that is not a root stays 0 and must not
        // be read as a component's size.
        std::vector<std::uint64_t> size(nodes.size(), 0);
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            ++size[find(i)];
        }
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            if (capReached()) {
                return;
            }
            // Testing for the root gives each component one issue. With component_small_max at 3,
            // components of 2 and 3 entities are reported, while single entities and components of
            // 4 or more are passed over.
            if (parent[i] != i || size[i] < 2 || size[i] > options_.component_small_max) {
                continue;
            }
            const std::string label = "Small disconnected component of " + std::to_string(size[i]) +
                                      " entities around " + nodes[i].name;
            appendIssue(report_.issues,
                        {.kind = "small_component",
                         .severity = "info",
                         .label = label,
                         .suggested_action = "review_component_for_missing_bridge_relations",
                         .entity_id = nodes[i].id,
                         .observed_count = static_cast<std::int64_t>(size[i])});
            ++report_.summary.small_components;
        }
    }

    void evaluateEvidenceGaps() {
        {
            Statement stmt(db_, sql::kEntitiesWithoutEvidence);
            stmt.bindText(1, options_.workspace_id);
            stmt.bindInt64(2, facet_sqlite::sqlLimit(options_.limit));
            // Entities come before relations and both add to evidence_gaps, so entities without
            // evidence can use up the cap before any relation is looked at.
            while (!capReached() && stmt.step()) {
                const std::string label =
                    "Entity " + stmt.columnText(1) + " has no document or chunk evidence";
                appendIssue(report_.issues,
                            {.kind = "entity_without_evidence",
                             .severity = "warning",
                             .label = label,
                             .suggested_action = "attach_source_document_or_chunk_evidence",
                             .entity_id = idColumn(stmt, 0)});
                ++report_.summary.evidence_gaps;
            }
        }
        // A relation has evidence when one of its property rows carries a ref_doc_id; property
        // rows without one do not count.
        Statement stmt(db_, sql::kRelationsWithoutEvidence);
        stmt.bindText(1, options_.workspace_id);
        stmt.bindInt64(2, facet_sqlite::sqlLimit(options_.limit));
        while (!capReached() && stmt.step()) {
            const std::string label =
                "Relation " + stmt.columnText(1) + " has no document reference evidence";
            appendIssue(report_.issues,
                        {.kind = "relation_without_evidence",
                         .severity = "warning",
                         .label = label,
                         .suggested_action = "attach_ref_doc_id_or_relation_evidence",
                         .relation_id = idColumn(stmt, 0)});
            ++report_.summary.evidence_gaps;
        }
    }

    // The coverage report is computed before the cap is looked at, so its errors are raised even
    // when the issue list is already full.
    void appendCoverageGaps() {
        const ontology_sqlite::CoverageReport coverage =
            ontology_sqlite::coverageReport(db_, options_.workspace_id);
        for (const ontology_sqlite::CoverageGap& gap : coverage.gaps) {
            if (capReached()) {
                return;
            }
            const std::string label =
                "Ontology or taxonomy node " + gap.label + " is not covered by the graph";
            // In this kind of issue the rule_id field holds the coverage gap's id, not the id of a
            // gap rule, and the severity is the gap's criticality passed on as it is.
            appendIssue(report_.issues,
                        {.kind = "ontology_coverage_gap",
                         .severity = gap.criticality,
                         .label = label,
                         .suggested_action = "add_matching_graph_entity_or_confirm_out_of_scope",
                         .rule_id = gap.id});
            ++report_.summary.ontology_coverage_gaps;
        }
    }

    const Database& db_;
    // Both references are borrowed, and the options themselves hold string views, so the
    // connection, the options and the texts behind them must outlive the builder.
    const DiagnosticsOptions& options_;
    Report report_;
};

} // namespace

Report buildReport(const Database& db, const DiagnosticsOptions& options) {
    // The builder is a temporary that lasts until build() has returned, so each call starts from
    // an empty report and no state carries over.
    return ReportBuilder(db, options).build();
}

} // namespace graph_diagnostics
