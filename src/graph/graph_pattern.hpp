// The graph pattern language: a small line-oriented text ("WORKSPACE acme", "MATCH (c:Company)",
// "WHERE c.confidence >= 0.5", "PROJECT c.name", "LIMIT 20", "HOPS 1..3") parsed into a `Query`,
// checked by `validateQuery`, and answered from SQLite by `executeSqlite` with exactly one read
// statement and one compact JSON document.
//
// Only validated keys and numbers in decimal digits of a query ever reach a statement's text;
// every other request value is bound. The executor writes nothing and opens no transaction.
// Everything here is a pure function of its inputs and the caller's connection; any thread, one
// connection per thread.
#pragma once

#include "store/facet_sqlite.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace json_writer {
class Writer;
}

namespace graph_pattern {

// ---------------------------------------------------------------------------------------------
// The parsed query. Every text is kept as written: never case-folded, unescaped or checked for
// UTF-8.

struct NodePattern {
    // May be empty after parsing; validation refuses that.
    std::string variable;
    std::string entity_type;
    // The name inside braces, quotes removed; absent without a name entry.
    std::optional<std::string> inline_name;
};

// One relation from source to target (there is no other direction).
struct EdgePattern {
    NodePattern source;
    std::string relation_variable;
    std::string relation_type;
    NodePattern target;
};

using Match = std::variant<NodePattern, EdgePattern>;

struct HopRange {
    std::uint64_t min = 1;
    std::uint64_t max = 1;
};

struct Predicate {
    enum class Op : std::uint8_t { eq = 0, gt = 1, gte = 2, lt = 3, lte = 4, in = 5 };
    // Text, a finite number, or the members of an IN list (which stay texts). `op` is `in`
    // exactly when the value is a list.
    using Value = std::variant<std::string, double, std::vector<std::string>>;

    std::string path;
    Value value;
    Op op = Op::eq;
};

struct BundleProjectionGet {};
using FieldList = std::vector<std::string>;
using Project = std::variant<FieldList, BundleProjectionGet>;

struct Query {
    std::string workspace_id;
    Match match;
    std::vector<Predicate> predicates;
    Project project;
    // 1 to 1000.
    std::uint64_t limit = 100;
    std::optional<HopRange> hops;
};

// Parses a query text. Raises, for the first bad line: InvalidMatch, InvalidPredicate,
// InvalidLimit, UnsupportedProject; then, after the last line, MissingWorkspace, MissingMatch,
// MissingProject in that order.
Query parse(std::string_view text);

// True when `path` is `variable`, ".", and at least one more byte.
bool startsWithVariable(std::string_view path, std::string_view variable);

// ---------------------------------------------------------------------------------------------
// Validation: the variables are identifiers, every path and projected field belongs to a
// variable and names a known column, metadata key or property key. Raises InvalidMatch,
// InvalidPredicate, UnsupportedProject or UnsupportedQuery for the first fault found.

void validateQuery(const Query& query);
void validateNodePathSuffix(std::string_view suffix);
void validateRelationPathSuffix(std::string_view suffix);
// Non-empty; ASCII letters, digits, "_" and "-". Raises InvalidPredicate.
void validateJsonPathKey(std::string_view key);
// Non-empty; ASCII letters, digits, "_", ":" and "-". Raises InvalidPredicate.
void validatePropertyKey(std::string_view key);

// ---------------------------------------------------------------------------------------------
// Execution on SQLite.

namespace sql {

inline constexpr std::string_view kBundleProjectionGetSql =
    "SELECT entity_id, entity_type, name, confidence, metadata_json\n"
    "FROM graph_entity\n"
    "WHERE workspace_id = ?1\n"
    "  AND entity_type = 'ProjectionResult'\n"
    "  AND json_extract(metadata_json, '$.projection_id') = ?2\n"
    "  AND deprecated_at IS NULL\n"
    "ORDER BY confidence DESC, entity_id ASC\n"
    "LIMIT ?3";

// The HOPS walk: the start entity, then the live relations of one entity at a time (?1 the
// entity, ?2 the workspace); the relation types are checked as the rows come.
inline constexpr std::string_view kHopsStartSql =
    "SELECT entity_id FROM graph_entity\n"
    "WHERE workspace_id = ?1 AND entity_type = ?2 AND name = ?3 AND deprecated_at IS NULL";
inline constexpr std::string_view kHopsRelationsSql =
    "SELECT target_id, relation_type FROM graph_relation\n"
    "WHERE source_id = ?1 AND deprecated_at IS NULL AND workspace_id = ?2";

} // namespace sql

// What SQLite compares when `text` meets a column of numeric affinity (INTEGER or REAL) in a
// comparison: a text that reads as a number becomes an integer when it is one that fits 64 bits,
// else a double (infinite past the double range); any other text stays the text itself. The plans
// bind this once instead of the text, which SQLite would convert again at every row. Raises
// PrepareFailed, StepFailed, OutOfMemory.
using Comparand = std::variant<std::int64_t, double, std::string_view>;
Comparand numericComparand(const facet_sqlite::Database& db, std::string_view text);

// Parses, validates, chooses the plan and answers the result document. Raises the parse and
// validation errors, UnsupportedQuery for a query no plan can run (nothing is prepared then),
// PrepareFailed, BindFailed, StepFailed.
std::string executeSqlite(const facet_sqlite::Database& db, std::string_view text);

// The same for a query that has passed `validateQuery`.
std::string executeQuery(const facet_sqlite::Database& db, const Query& query);

// Raises UnsupportedQuery for a validated query that no plan can run, as `executeQuery` would,
// without a database: the plan is chosen and its statement text built, nothing is prepared.
// Queries too large for one SQLite statement pass: that limit is SQLite's, not the language's.
void checkPlan(const Query& query);

// The statement texts of the plans, for a validated query of the plan's shape. Each raises
// UnsupportedQuery where its plan does (the HOPS text after the plan's preconditions). The HOPS
// text is the answer's statement after the walk: ?1 the reached entity ids as a JSON array in
// answer order, ?2 the workspace, ?3 the target type, ?4 the limit.
std::string nodeStatementText(const Query& query);
std::string edgeStatementText(const Query& query);
// The edge text as `executeQuery` builds it on `db`: where a range on each end's name leaves the
// start open, it counts both ranges (each up to a bound) and starts from the narrower.
std::string edgeStatementText(const facet_sqlite::Database& db, const Query& query);
// That count's statement for `end` of an edge query: ?1 the workspace, ?2 the end's type, then
// the values of the end's name ranges in the order of the conditions.
std::string nameRangeCountText(const Query& query, const NodePattern& end);
std::string hopsStatementText(const Query& query);

// The projected-metadata columns that follow the five entity columns of the node and HOPS
// plans: one ", json_quote(json_extract(...))" per projected "metadata." key of `variable`.
void appendProjectedNodeMetadataSelects(std::string& out, const Query& query,
                                        std::string_view variable, std::string_view alias);

// ---------------------------------------------------------------------------------------------
// The query AST: the parsed query as one compact JSON document for an outside back end that
// answers the same language itself. Members stand in a fixed order, "where" is always present,
// "hops" only with a range, "name" only with an inline name, and "direction" is always "out".
// Texts pass through byte for byte (no UTF-8 check, no byte arrays), so a receiver sees exactly
// what the query said.

// Parses, validates and writes the AST: the parse and validation errors by name.
std::string parseToJsonAst(std::string_view text);
// The AST of a query that has passed `validateQuery`.
std::string queryToJsonAst(const Query& query);

void writeMatchJson(json_writer::Writer& writer, const Match& match);
void writeNodePatternJson(json_writer::Writer& writer, const NodePattern& node);
void writePredicatesJson(json_writer::Writer& writer, const std::vector<Predicate>& predicates);
// The one value member of a condition ("value", "value_list", "value_integer" or
// "value_number"), key included.
void writePredicateValueJson(json_writer::Writer& writer, const Predicate::Value& value);
void writeProjectJson(json_writer::Writer& writer, const Project& project);

// Appends `bytes` as a JSON string with the AST's own escapes: only \" \\ \n \r \t short,
// every other byte below 0x20 as \u00xx (lower case), every other byte as it is. Unlike
// `json_writer::Writer::string` it never checks UTF-8 and never writes a byte array, and
// backspace and form feed get no short form, so a receiver that parses the document gets the
// query's bytes back unchanged.
void writeJsonString(std::string& out, std::string_view bytes);

// "=", ">", ">=", "<", "<=", "IN".
std::string_view predicateOpToken(Predicate::Op op);

// The whole number w within 0.000000001 of `value`, when w lies in the signed 64-bit range;
// nullopt for any other number.
std::optional<std::int64_t> numberIsInteger(double value);

// ---------------------------------------------------------------------------------------------
// Result documents.

// Steps `stmt` to its end and writes the rows document. `edge` is given by the edge plan only;
// without it a query with a HOPS range reads the HOPS layout, any other the node layout.
std::string rowsToJson(facet_sqlite::Statement& stmt, const Query& query, const EdgePattern* edge);

// Stored JSON written as a value: blank is {}, text that is not JSON is {} with a warning.
void writeRawJsonObject(json_writer::Writer& writer, const facet_sqlite::Statement& stmt,
                        int column);
// The five entity columns from `offset` as one object.
void writeNodeObject(json_writer::Writer& writer, const facet_sqlite::Statement& stmt, int offset);

} // namespace graph_pattern
