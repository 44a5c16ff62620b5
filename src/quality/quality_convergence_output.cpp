// The documents of a convergence run and of the remediation listing, and the writers that copy
// stored columns into them.
#include "base/ascii.hpp"
#include "base/diagnostics.hpp"
#include "base/errors.hpp"
#include "base/growth_watch.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "quality/quality_convergence.hpp"
#include "store/facet_sqlite_value.hpp"
#include "store/row_json.hpp"

#include <array>
#include <string>

namespace quality_convergence {

namespace {

// Writes the key and its value as a pair, so a count cannot end up under its neighbour's name in
// the long lists below.
void countMember(json_writer::Writer& writer, std::string_view name, std::uint64_t value) {
    writer.key(name);
    writer.integer(value);
}

// Uses the same names and order as columns 0 to 12 of `kActionRowFields`, so an action from a
// fresh run and one listed from the store look alike up to `idempotency_key`. Change a member in
// both places; the listing then adds the status, the decision and the times.
void writeAction(json_writer::Writer& writer, const Action& action) {
    writer.beginObject();
    writer.key("action_id");
    writer.string(action.action_id);
    writer.key("issue_type");
    writer.string(action.issue_type);
    writer.key("severity");
    writer.string(action.severity);
    writer.key("confidence");
    writer.floating(action.confidence);
    writer.key("reason");
    writer.string(action.reason);
    writer.key("schema_id");
    writer.optionalString(action.schema_id);
    writer.key("entity_type");
    writer.optionalString(action.entity_type);
    writer.key("projection_id");
    writer.optionalString(action.projection_id);
    writer.key("evidence");
    // The field already holds JSON text, so it is spliced in as a value. `string` would quote it
    // and readers would get a text instead of an object.
    writeRawJsonObject(writer, action.evidence_json);
    writer.key("mcp_tool");
    writer.optionalString(action.mcp_tool);
    writer.key("tool_args");
    writeRawJsonObject(writer, action.tool_args_json);
    writer.key("execution_mode");
    writer.string(action.execution_mode);
    writer.key("idempotency_key");
    writer.string(action.idempotency_key);
    writer.endObject();
}

} // namespace

// Copies JSON text into the document as it stands. The parse below is only a check and its result
// is dropped, so member order and number spelling survive. On normal return exactly one value has
// been written, as the caller's key needs: `[1]` stays `[1]`, while `42` and `{"a":` both become
// `{}` with a warning.
void writeRawJsonObject(json_writer::Writer& writer, std::string_view json_text) {
    // Empty text counts as nothing stored and gives `{}` without a warning. Text made of blanks
    // alone passes this test, trims to nothing and is reported as invalid.
    if (json_text.empty()) {
        writer.raw("{}");
        return;
    }
    // Trimming comes first so that `front()` sees the first significant character; the emptiness
    // test beside it keeps `front()` from being called on an empty view.
    const std::string_view trimmed = ascii::trim(json_text, ascii::kJsonBlanks);
    // Only an object or an array: readers of a listing take members out of "evidence" and
    // "tool_args", which a bare scalar would break.
    bool valid = !trimmed.empty() && (trimmed.front() == '{' || trimmed.front() == '[');
    if (valid) {
        try {
            // Repeated members are accepted because the text is copied, not rebuilt:
            // `{"a":1,"a":2}` goes out with both.
            json_reader::parse(trimmed, {.allow_duplicate_members = true});
        } catch (const Failure& failure) {
            // Running out of memory says nothing about the text, so it is passed on. Swallowing it
            // would replace a good column with `{}`.
            if (failure.code() == Error::OutOfMemory) {
                throw;
            }
            valid = false;
        }
    }
    if (!valid) {
        // The size reported is that of the text before trimming, and the content itself stays out
        // of the message.
        diagnostics::warning("quality_convergence: stored JSON column is invalid (" +
                             std::to_string(json_text.size()) + " bytes), emitting {}");
        writer.raw("{}");
        return;
    }
    writer.raw(trimmed);
}

// Cuts the text at its first zero byte: `ab\0cd` gives `ab`. Without a zero byte `find` returns
// `npos` and `substr` keeps the whole text. The view borrows from the statement's current row, so
// use it before the next step or reset.
std::string_view columnText(const facet_sqlite::Statement& stmt, int column) {
    const std::string_view text = stmt.columnTextView(column);
    return text.substr(0, text.find('\0'));
}

// Keeps an SQL NULL and a stored empty text apart: the first becomes `null`, the second `""`.
void writeOptionalColumnString(json_writer::Writer& writer, const facet_sqlite::Statement& stmt,
                               int column) {
    if (stmt.columnIsNull(column)) {
        writer.null();
    } else {
        writer.string(columnText(stmt, column));
    }
}

// A flat selection of the counts. The two availability flags appear here and not in
// `renderLayerCounts`, which in turn has counts missing here, such as values, triples and covered
// nodes. The writer appends to `out`, so the string has to be declared before it and is complete
// once the outer object is closed.
std::string renderSummaryJson(const Counts& c) {
    std::string out;
    json_writer::Writer writer(out);
    writer.beginObject();
    countMember(writer, "registry_schemas", c.registry_schemas);
    countMember(writer, "registry_graph_node_schemas", c.registry_graph_node_schemas);
    countMember(writer, "registry_graph_edge_schemas", c.registry_graph_edge_schemas);
    countMember(writer, "registry_facet_definitions", c.registry_facet_definitions);
    countMember(writer, "native_entity_types", c.native_entity_types);
    countMember(writer, "native_edge_types", c.native_edge_types);
    countMember(writer, "native_unique_edge_labels", c.native_unique_edge_labels);
    countMember(writer, "graph_entities", c.graph_entities);
    countMember(writer, "graph_relations", c.graph_relations);
    countMember(writer, "coverage_gaps", c.coverage_gaps);
    writer.key("coverage_available");
    writer.boolean(c.coverage_available);
    countMember(writer, "diagnostics_issues", c.diagnostics_issues);
    writer.key("diagnostics_available");
    writer.boolean(c.diagnostics_available);
    countMember(writer, "projection_results", c.projection_results);
    writer.endObject();
    return out;
}

// Writes one complete object into the caller's document, so call it where a value is due, for
// instance right after a key. The counts shared with `renderSummaryJson` have shorter names here
// because the enclosing object carries the prefix: `registry_schemas` there is `schemas` inside
// `registry` here.
void renderLayerCounts(json_writer::Writer& writer, const Counts& c) {
    writer.beginObject();
    writer.key("registry");
    writer.beginObject();
    countMember(writer, "schemas", c.registry_schemas);
    countMember(writer, "graph_node_schemas", c.registry_graph_node_schemas);
    countMember(writer, "graph_edge_schemas", c.registry_graph_edge_schemas);
    countMember(writer, "facet_definitions", c.registry_facet_definitions);
    countMember(writer, "property_facets", c.registry_property_facets);
    writer.endObject();
    writer.key("native_ontology");
    writer.beginObject();
    countMember(writer, "ontologies", c.native_ontologies);
    countMember(writer, "entity_types", c.native_entity_types);
    countMember(writer, "edge_types", c.native_edge_types);
    countMember(writer, "unique_edge_labels", c.native_unique_edge_labels);
    countMember(writer, "values", c.native_values);
    countMember(writer, "triples", c.native_triples);
    writer.endObject();
    writer.key("runtime_graph");
    writer.beginObject();
    countMember(writer, "entities", c.graph_entities);
    countMember(writer, "relations", c.graph_relations);
    countMember(writer, "relation_properties", c.graph_relation_properties);
    writer.endObject();
    writer.key("coverage");
    writer.beginObject();
    countMember(writer, "total_nodes", c.coverage_total_nodes);
    countMember(writer, "covered_nodes", c.coverage_covered_nodes);
    countMember(writer, "gaps", c.coverage_gaps);
    writer.endObject();
    writer.key("graph_diagnostics");
    writer.beginObject();
    countMember(writer, "issues", c.diagnostics_issues);
    writer.endObject();
    writer.key("projections");
    writer.beginObject();
    countMember(writer, "rows", c.projections);
    countMember(writer, "projection_results", c.projection_results);
    writer.endObject();
    writer.endObject();
}

// Keeps the order of the vector; no actions give `[]`, so the member is present either way.
void writeActionsArray(json_writer::Writer& writer, const std::vector<Action>& actions) {
    writer.beginArray();
    for (const Action& action : actions) {
        writeAction(writer, action);
    }
    writer.endArray();
}

// Builds the report from values the caller already holds and reads nothing from the database. The
// ontology id is written as a plain string here, so an empty one shows as `""`, whereas the run
// listing can show `null`.
std::string renderReportJson(std::string_view run_id, std::string_view workspace_id,
                             std::string_view ontology_id, std::string_view fingerprint,
                             const Counts& counts, const std::vector<Action>& actions) {
    std::string out;
    json_writer::Writer writer(out);
    writer.beginObject();
    writer.key("kind");
    writer.string("quality_convergence_report");
    writer.key("run_id");
    writer.string(run_id);
    writer.key("workspace_id");
    writer.string(workspace_id);
    writer.key("ontology_id");
    writer.string(ontology_id);
    writer.key("canonical_layer");
    writer.string(kCanonicalLayer);
    writer.key("input_fingerprint");
    writer.string(fingerprint);
    writer.key("layers");
    renderLayerCounts(writer, counts);
    writer.key("remediation");
    writer.beginObject();
    // Taken from the same vector as the array that follows, so the total matches the array's
    // length.
    countMember(writer, "actions_total", actions.size());
    writer.key("actions");
    writeActionsArray(writer, actions);
    writer.endObject();
    writer.endObject();
    return out;
}

// Shares its `kind` with `actionsJson` but has no `run_id`, and its actions carry no status or
// times. A reader that needs those must look for the members, not at the kind.
std::string renderActionsJson(const std::vector<Action>& actions) {
    std::string out;
    json_writer::Writer writer(out);
    writer.beginObject();
    writer.key("kind");
    writer.string("quality_remediation_actions");
    writer.key("actions");
    writeActionsArray(writer, actions);
    writer.endObject();
    return out;
}

// ---------------------------------------------------------------------------------------------
// The remediation listing

namespace {

// The value forms of the listings' columns: texts up to their first zero byte, and the stored
// JSON as `writeRawJsonObject` writes it (the run summary whole, the action's columns up to their
// first zero byte).
void writeColumnString(json_writer::Writer& writer, const facet_sqlite::Statement& stmt,
                       int column) {
    // Has no null test, so it suits columns expected to hold text; a column where NULL has a
    // meaning takes `writeOptionalColumnString`.
    writer.string(columnText(stmt, column));
}

// Cuts before checking, so bytes behind a zero byte never reach the parser and cannot make the
// JSON in front of them invalid.
void writeColumnJson(json_writer::Writer& writer, const facet_sqlite::Statement& stmt, int column) {
    writeRawJsonObject(writer, columnText(stmt, column));
}

// Does not cut, so the whole stored text has to be valid JSON; anything behind a zero byte is
// checked along with the rest.
void writeWholeColumnJson(json_writer::Writer& writer, const facet_sqlite::Statement& stmt,
                          int column) {
    writeRawJsonObject(writer, stmt.columnTextView(column));
}

using row_json::ColumnField;

// Uses the custom kind because the cut at a zero byte is done by the function named here.
constexpr ColumnField listedText(std::string_view member, int column) {
    return {member, column, row_json::Kind::custom, {}, writeColumnString};
}
// Choosing between this helper and `listedText` decides whether a NULL in the column is written as
// `null`.
constexpr ColumnField listedOptionalText(std::string_view member, int column) {
    return {member, column, row_json::Kind::custom, {}, writeOptionalColumnString};
}

// The numbers are zero-based positions in the result of both action listing statements, so the two
// must select the same columns in the same order. Keep the array size equal to the entries: a size
// too large would add blank fields at the end without an error from the compiler.
constexpr std::array<ColumnField, 19> kActionRowFields{{
    listedText("action_id", 0),
    listedText("issue_type", 1),
    listedText("severity", 2),
    {"confidence", 3, row_json::Kind::real},
    listedText("reason", 4),
    listedOptionalText("schema_id", 5),
    listedOptionalText("entity_type", 6),
    listedOptionalText("projection_id", 7),
    {"evidence", 8, row_json::Kind::custom, {}, writeColumnJson},
    listedOptionalText("mcp_tool", 9),
    {"tool_args", 10, row_json::Kind::custom, {}, writeColumnJson},
    listedText("execution_mode", 11),
    listedText("idempotency_key", 12),
    listedText("status", 13),
    listedOptionalText("decision_actor", 14),
    listedOptionalText("decision_note", 15),
    {"result", 16, row_json::Kind::custom, {}, writeColumnJson},
    {"created_at_unix", 17, row_json::Kind::integer},
    {"updated_at_unix", 18, row_json::Kind::integer},
}};

// Positions in the result of `kListRuns`. `ontology_id` is the one column written as `null` when
// NULL, and `summary` is the one JSON column taken whole.
constexpr std::array<ColumnField, 9> kRunRowFields{{
    listedText("run_id", 0),
    listedText("workspace_id", 1),
    listedOptionalText("ontology_id", 2),
    listedText("run_kind", 3),
    listedText("status", 4),
    listedText("canonical_layer", 5),
    {"summary", 6, row_json::Kind::custom, {}, writeWholeColumnJson},
    {"created_at_unix", 7, row_json::Kind::integer},
    {"updated_at_unix", 8, row_json::Kind::integer},
}};

} // namespace

// Writes the row the statement stands on and does not step, so the caller must have had a
// successful `step` first.
void writeActionRowJson(json_writer::Writer& writer, const facet_sqlite::Statement& stmt) {
    row_json::writeRow(writer, stmt, kActionRowFields);
}

// A run id without actions, even one that names no run, gives an empty array and no error;
// `getRunJson` raises NotFound for an unknown run.
std::string actionsJson(const facet_sqlite::Database& db, std::string_view run_id,
                        std::optional<std::string_view> status) {
    facet_sqlite::Statement stmt(db, status ? sql::kListActionsWithStatus : sql::kListActions);
    stmt.bindText(1, run_id);
    if (status) {
        // Bound only when a status was given, since only then was the statement with a second
        // parameter chosen.
        stmt.bindText(2, *status);
    }
    std::string out;
    json_writer::Writer writer(out);
    writer.beginObject();
    writer.key("kind");
    writer.string("quality_remediation_actions");
    writer.key("run_id");
    writer.string(run_id);
    writer.key("actions");
    writer.beginArray();
    // Each row is written out before the next step, which would invalidate the text views taken
    // from it.
    while (stmt.step()) {
        writeActionRowJson(writer, stmt);
    }
    writer.endArray();
    writer.endObject();
    return out;
}

// Returns the stored report text as it is, without parsing or rendering it again. It reads twice,
// first the size and then the text, so that the buffer can be grown in one go for a large report.
std::string getRunJson(const facet_sqlite::Database& db, std::string_view run_id) {
    // Declared first so that it spans both reads: another connection's commit between them could
    // otherwise change the report after its size was taken.
    const facet_sqlite::ReadSnapshot snapshot(db);
    std::string out;
    // No value means there is no such run. Zero is different: the run exists but its stored text
    // is empty, and only the growing is skipped.
    const std::optional<std::uint64_t> bytes = facet_sqlite::storedValueBytesAt(
        db, sql::kRunReportPlace, run_id, "quality_convergence_run", "report_json");
    if (!bytes) {
        raise(Error::NotFound, "no convergence run with that id");
    }
    if (*bytes != 0) {
        growth_watch::growTo(out, *bytes);
    }
    facet_sqlite::Statement stmt(db, sql::kGetRunReport, facet_sqlite::Statement::Reuse::keep);
    stmt.bindText(1, run_id);
    // The snapshot makes a missing row unlikely here, but column 0 may only be read after a step
    // that returned one.
    if (!stmt.step()) {
        raise(Error::NotFound, "no convergence run with that id");
    }
    out.append(stmt.columnTextView(0));
    return out;
}

// A workspace without runs gives an empty `runs` array, not an error.
std::string listRunsJson(const facet_sqlite::Database& db, std::string_view workspace_id,
                         std::uint64_t limit) {
    facet_sqlite::Statement stmt(db, sql::kListRuns);
    stmt.bindText(1, workspace_id);
    // The limit is unsigned while SQLite integers are signed, so it goes through `sqlLimit` before
    // it is bound.
    stmt.bindInt64(2, facet_sqlite::sqlLimit(limit));
    std::string out;
    json_writer::Writer writer(out);
    writer.beginObject();
    writer.key("kind");
    writer.string("quality_convergence_runs");
    writer.key("workspace_id");
    writer.string(workspace_id);
    writer.key("runs");
    writer.beginArray();
    // `writeRows` steps through the statement itself, so no step may come before it or the first
    // run would be lost.
    row_json::writeRows(writer, stmt, kRunRowFields);
    writer.endArray();
    writer.endObject();
    return out;
}

} // namespace quality_convergence
