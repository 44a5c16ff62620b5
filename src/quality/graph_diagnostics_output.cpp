// The diagnostics report's JSON and TOON documents and the small JSON value writers that other
// documents of the quality commands share.
#include "base/diagnostics.hpp"
#include "base/errors.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "quality/graph_diagnostics.hpp"
#include "store/row_json.hpp"
#include "toon/encoder.hpp"
#include "toon/value.hpp"

#include <array>

namespace graph_diagnostics {

void writeJsonField(json_writer::Writer& writer, std::string_view name, std::string_view value) {
    writer.key(name);
    writer.string(value);
}

void writeSummaryJson(json_writer::Writer& writer, const Summary& summary) {
    writer.beginObject();
    writeJsonField(writer, "workspace_id", summary.workspace_id);
    writer.key("ontology_id");
    writer.optionalString(summary.ontology_id);
    const std::pair<std::string_view, std::uint64_t> counters[] = {
        {"rules_evaluated", summary.rules_evaluated},
        {"issues_total", summary.issues_total},
        {"missing_required_relations", summary.missing_required_relations},
        {"cardinality_violations", summary.cardinality_violations},
        {"isolated_entities", summary.isolated_entities},
        {"small_components", summary.small_components},
        {"relation_type_mismatches", summary.relation_type_mismatches},
        {"evidence_gaps", summary.evidence_gaps},
        {"ontology_coverage_gaps", summary.ontology_coverage_gaps},
    };
    for (const auto& [name, value] : counters) {
        writer.key(name);
        writer.integer(value);
    }
    writer.endObject();
}

void writeIssueJson(json_writer::Writer& writer, const Issue& issue) {
    writer.beginObject();
    writeJsonField(writer, "kind", issue.kind);
    writeJsonField(writer, "severity", issue.severity);
    writeJsonField(writer, "label", issue.label);
    writeJsonField(writer, "suggested_action", issue.suggested_action);
    writer.key("entity_id");
    writer.optionalInteger(issue.entity_id);
    writer.key("relation_id");
    writer.optionalInteger(issue.relation_id);
    writer.key("rule_id");
    writer.optionalString(issue.rule_id);
    writer.key("observed_count");
    writer.optionalInteger(issue.observed_count);
    writer.key("expected_min");
    writer.optionalInteger(issue.expected_min);
    writer.key("expected_max");
    writer.optionalInteger(issue.expected_max);
    writer.endObject();
}

std::string reportJson(const Report& report) {
    std::string out;
    json_writer::Writer writer(out);
    writer.beginObject();
    writeJsonField(writer, "kind", "graph_diagnostics_report");
    writer.key("summary");
    writeSummaryJson(writer, report.summary);
    writer.key("issues");
    writer.beginArray();
    for (const Issue& issue : report.issues) {
        writeIssueJson(writer, issue);
    }
    writer.endArray();
    writer.endObject();
    return out;
}

namespace {

// Values go out verbatim, as readers of this document expect, unless a line break would split
// the value over lines; then TOON's quoted form keeps it on its one line.
void appendToonLine(std::string& out, std::string_view prefix, std::string_view value) {
    out += prefix;
    if (value.find_first_of("\n\r") == std::string_view::npos) {
        out += value;
    } else {
        out += toon::encoder::encodeAlloc(toon::value::Value::string(value));
    }
    out += '\n';
}

} // namespace

std::string reportToon(const Report& report) {
    std::string out;
    out += "kind: graph_diagnostics_report\nsummary:\n";
    const Summary& summary = report.summary;
    appendToonLine(out, "  workspace_id: ", summary.workspace_id);
    if (summary.ontology_id) {
        appendToonLine(out, "  ontology_id: ", *summary.ontology_id);
    }
    appendToonLine(out, "  rules_evaluated: ", std::to_string(summary.rules_evaluated));
    appendToonLine(out, "  issues_total: ", std::to_string(summary.issues_total));
    out += "issues:\n";
    for (const Issue& issue : report.issues) {
        appendToonLine(out, "  - kind: ", issue.kind);
        appendToonLine(out, "    severity: ", issue.severity);
        appendToonLine(out, "    label: ", issue.label);
        if (issue.entity_id) {
            appendToonLine(out, "    entity_id: ", std::to_string(*issue.entity_id));
        }
        if (issue.relation_id) {
            appendToonLine(out, "    relation_id: ", std::to_string(*issue.relation_id));
        }
        if (issue.rule_id) {
            appendToonLine(out, "    rule_id: ", *issue.rule_id);
        }
        appendToonLine(out, "    suggested_action: ", issue.suggested_action);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// The backend's rule list

namespace {

// The stored metadata as listed: the text itself when it is one JSON object, else {}. Repeated
// member names are still one object, which clients read as the stored text shows it.
void writeRuleMetadata(json_writer::Writer& writer, const facet_sqlite::Statement& stmt,
                       int column) {
    const std::string_view stored = stmt.columnTextView(column);
    try {
        if (json_reader::parse(stored, {.allow_duplicate_members = true}).kind ==
            json_reader::Kind::object) {
            writer.raw(stored);
            return;
        }
    } catch (const Failure& failure) {
        if (failure.code() == Error::OutOfMemory) {
            throw;
        }
        // Not JSON (only a file written before imports checked the text holds such a rule):
        // listed as the empty object, like any other non-object, and said so.
        diagnostics::warning("stored gap rule metadata_json is not valid JSON; listed as {}");
    }
    writer.raw("{}");
}

constexpr std::array<row_json::ColumnField, 13> kRuleFields{{
    {"rule_id", 0, row_json::Kind::text},
    {"ontology_id", 1, row_json::Kind::text},
    {"workspace_id", 2, row_json::Kind::optional_text},
    {"entity_type", 3, row_json::Kind::text},
    {"relation_type", 4, row_json::Kind::text},
    {"direction", 5, row_json::Kind::text},
    {"target_entity_type", 6, row_json::Kind::optional_text},
    {"min_count", 7, row_json::Kind::integer},
    {"max_count", 8, row_json::Kind::optional_integer},
    {"severity", 9, row_json::Kind::text},
    {"label", 10, row_json::Kind::text},
    {"enabled", 11, row_json::Kind::flag},
    {"metadata", 12, row_json::Kind::custom, {}, writeRuleMetadata},
}};

} // namespace

std::string rulesJson(const facet_sqlite::Database& db, std::string_view ontology_id,
                      std::string_view workspace_id) {
    facet_sqlite::Statement stmt(db, sql::kListRules);
    stmt.bindText(1, ontology_id);
    stmt.bindText(2, workspace_id);
    std::string out;
    json_writer::Writer writer(out);
    writer.beginObject();
    writeJsonField(writer, "kind", "graph_gap_rules");
    writeJsonField(writer, "ontology_id", ontology_id);
    writeJsonField(writer, "workspace_id", workspace_id);
    writer.key("rules");
    writer.beginArray();
    // step() raises on anything but a row or the end, so a failing step never ends the list as
    // if it were complete.
    row_json::writeRows(writer, stmt, kRuleFields);
    writer.endArray();
    writer.endObject();
    return out;
}

} // namespace graph_diagnostics
