// The backend's ontology read views and the entity count per type.
#include "ontology/ontology_sqlite_views.hpp"

#include "base/errors.hpp"
#include "base/json_writer.hpp"
#include "store/row_json.hpp"

#include <array>

namespace ontology_sqlite {
namespace {

using facet_sqlite::Database;
using facet_sqlite::Statement;
using row_json::ColumnField;
using row_json::Kind;

// Put before a type name to form a class reference: "Person" becomes "studio:class:Person".
constexpr std::string_view kClassPrefix = "studio:class:";

// ---------------------------------------------------------------------------------------------
// Column tables

// kListWorkspaceOntologiesSql and kListAllOntologiesSql.
constexpr std::array<ColumnField, 6> kOntologyListFields{{
    {"ontology_id", 0, Kind::text},
    {"name", 1, Kind::text},
    {"version", 2, Kind::text},
    {"source_kind", 3, Kind::text},
    {"frozen", 4, Kind::flag},
    {"metadata", 5, Kind::stored_json},
}};

// Column 0 is the workspace here, while in the list table it is the ontology id. The two tables
// have the same size and differ in nothing else, so swapping them would compile and mislabel the
// first column.
constexpr std::array<ColumnField, 6> kOntologyFields{{
    {"workspace_id", 0, Kind::optional_text},
    {"name", 1, Kind::text},
    {"version", 2, Kind::text},
    {"source_kind", 3, Kind::text},
    {"frozen", 4, Kind::flag},
    {"metadata", 5, Kind::stored_json},
}};

constexpr std::array<ColumnField, 4> kNamespaceFields{{
    {"namespace", 0, Kind::text},
    {"label", 1, Kind::optional_text},
    {"parent_namespace", 2, Kind::optional_text},
    {"metadata", 3, Kind::stored_json},
}};

// kEntityTypesSql as the inspect view lists it, and as the graph view draws it.
constexpr std::array<ColumnField, 3> kEntityTypeFields{{
    {"entity_type", 0, Kind::text},
    {"label", 1, Kind::optional_text},
    {"metadata", 2, Kind::stored_json},
}};
// One column may feed several members: type name "Person" in column 0 gives both the id
// "entity_type:Person" and the plain type. The prefix keeps an entity type and an edge type of the
// same name apart within one graph.
constexpr std::array<ColumnField, 5> kEntityTypeNodeFields{{
    {"id", 0, Kind::prefixed_text, "entity_type:"},
    {"kind", 0, Kind::constant, "entity_type"},
    {"type", 0, Kind::text},
    {"label", 1, Kind::optional_text},
    {"metadata", 2, Kind::stored_json},
}};

// kEdgeTypesSql as the inspect view lists it, and as the graph view draws it.
constexpr std::array<ColumnField, 5> kEdgeTypeFields{{
    {"edge_type", 0, Kind::text},
    {"directed", 1, Kind::flag},
    {"source_entity_type", 2, Kind::optional_text},
    {"target_entity_type", 3, Kind::optional_text},
    {"metadata", 4, Kind::stored_json},
}};
// Members are listed in output order, not column order: directed comes from column 1 but follows
// the two endpoint types from columns 2 and 3.
constexpr std::array<ColumnField, 7> kEdgeTypeEdgeFields{{
    {"id", 0, Kind::prefixed_text, "edge_type:"},
    {"kind", 0, Kind::constant, "edge_type"},
    {"type", 0, Kind::text},
    {"source_type", 2, Kind::optional_text},
    {"target_type", 3, Kind::optional_text},
    {"directed", 1, Kind::flag},
    {"metadata", 4, Kind::stored_json},
}};

// The id stays a plain integer without a prefix, the same form in which kSeedRelationFields gives
// source_id and target_id.
constexpr std::array<ColumnField, 5> kSeedEntityFields{{
    {"id", 0, Kind::integer},
    {"kind", 0, Kind::constant, "seed_entity"},
    {"type", 1, Kind::text},
    {"label", 2, Kind::text},
    {"metadata", 3, Kind::stored_json},
}};

constexpr std::array<ColumnField, 6> kSeedRelationFields{{
    {"id", 0, Kind::integer},
    {"kind", 0, Kind::constant, "seed_relation"},
    {"type", 1, Kind::text},
    {"source_id", 2, Kind::integer},
    {"target_id", 3, Kind::integer},
    {"metadata", 4, Kind::stored_json},
}};

// kTypeEntitySql and kTypeEdgeSql after the members the type view writes from the request.
constexpr std::array<ColumnField, 2> kTypeEntityFields{{
    {"label", 0, Kind::optional_text},
    {"metadata", 1, Kind::stored_json},
}};
// The directed flag is column 0 of kTypeEdgeSql but column 1 of kEdgeTypesSql, so this table
// cannot stand in for the other edge type tables.
constexpr std::array<ColumnField, 4> kTypeEdgeFields{{
    {"source_type", 1, Kind::optional_text},
    {"target_type", 2, Kind::optional_text},
    {"directed", 0, Kind::flag},
    {"metadata", 3, Kind::stored_json},
}};

// Only the datatype and the language of the object may be NULL. The source_line is carried as
// text, not as a number.
constexpr std::array<ColumnField, 10> kTypeTripleFields{{
    {"triple_index", 0, Kind::integer},
    {"subject_kind", 1, Kind::text},
    {"subject", 2, Kind::text},
    {"predicate", 3, Kind::text},
    {"object_kind", 4, Kind::text},
    {"object_value", 5, Kind::text},
    {"object_datatype", 6, Kind::optional_text},
    {"object_language", 7, Kind::optional_text},
    {"source_line", 8, Kind::text},
    {"metadata", 9, Kind::stored_json},
}};

// Shared by both count statements, so each of them has to return these three columns in this
// order.
constexpr std::array<ColumnField, 3> kTypeCountFields{{
    {"entity_type", 0, Kind::text},
    {"count", 1, Kind::integer},
    {"label", 2, Kind::optional_text},
}};

// Runs `sql_text` with ?1 bound to the ontology id and writes every row through `fields`.
void writeOntologyRows(json_writer::Writer& w, const Database& db, std::string_view sql_text,
                       std::string_view ontology_id, std::span<const ColumnField> fields,
                       std::string_view log_scope) {
    // An ontology id without rows is no error here. A caller that must tell an unknown ontology
    // from an empty one needs verifyOntologyWorkspaceAccess or writeOntologyFields, which raise
    // NotFound.
    Statement stmt(db, sql_text);
    stmt.bindText(1, ontology_id);
    row_json::writeRows(w, stmt, fields, log_scope);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Access and counts

void verifyOntologyWorkspaceAccess(const Database& db, std::string_view ontology_id,
                                   std::optional<std::string_view> workspace_id) {
    // An ontology with a NULL workspace is open to everyone, and a request that names no workspace
    // skips the comparison; otherwise "ws1" asking for an ontology of "ws2" is Forbidden. An empty
    // but present workspace id is compared like any other. The writers below do not call this
    // check, so a caller that serves a single workspace must run it first.
    Statement stmt(db, sql::kOntologyWorkspaceSql);
    stmt.bindText(1, ontology_id);
    if (!stmt.step()) {
        raise(Error::NotFound, "no such ontology");
    }
    // NULL is tested before the text is read, so an ontology without a workspace is never compared
    // as if it had one.
    if (stmt.columnIsNull(0) || !workspace_id) {
        return;
    }
    if (stmt.columnTextView(0) != *workspace_id) {
        raise(Error::Forbidden, "the ontology belongs to another workspace");
    }
}

// Works for any statement that takes the ontology id as its first parameter and returns its count
// in column 0.
std::int64_t countOntologyIntegrityIssue(const Database& db, std::string_view ontology_id,
                                         std::string_view sql_text) {
    Statement stmt(db, sql_text);
    stmt.bindText(1, ontology_id);
    if (!stmt.step()) {
        // A count always has its row; none means the statement did not do what it was asked.
        raise(Error::StepFailed, "count statement gave no row");
    }
    return stmt.columnInt64(0);
}

// The two counts come from separate statements, so they describe one state of the database only if
// nothing writes in between.
OntologyIntegrity ontologyIntegrity(const Database& db, std::string_view ontology_id) {
    OntologyIntegrity counts;
    counts.missing_namespace_dimensions =
        countOntologyIntegrityIssue(db, ontology_id, sql::kMissingNamespaceDimensionsSql);
    counts.missing_dimension_values =
        countOntologyIntegrityIssue(db, ontology_id, sql::kMissingDimensionValuesSql);
    return counts;
}

// ---------------------------------------------------------------------------------------------
// Rows

void writeOntologyList(json_writer::Writer& w, const Database& db,
                       std::optional<std::string_view> workspace_id, std::string_view log_scope) {
    // Only the workspace variant has a parameter to bind, so the choice of statement and the bind
    // below must hang on the same condition.
    Statement stmt(db,
                   workspace_id ? sql::kListWorkspaceOntologiesSql : sql::kListAllOntologiesSql);
    if (workspace_id) {
        stmt.bindText(1, *workspace_id);
    }
    row_json::writeRows(w, stmt, kOntologyListFields, log_scope);
}

// The row is fetched before the writer is touched, so NotFound leaves the output as the caller had
// it.
void writeOntologyFields(json_writer::Writer& w, const Database& db, std::string_view ontology_id,
                         std::string_view log_scope) {
    Statement stmt(db, sql::kInspectOntologySql);
    stmt.bindText(1, ontology_id);
    if (!stmt.step()) {
        raise(Error::NotFound, "no such ontology");
    }
    row_json::writeFields(w, stmt, kOntologyFields, log_scope);
}

void writeOntologyNamespaces(json_writer::Writer& w, const Database& db,
                             std::string_view ontology_id, std::string_view log_scope) {
    writeOntologyRows(w, db, sql::kInspectNamespacesSql, ontology_id, kNamespaceFields, log_scope);
}

void writeOntologyEntityTypes(json_writer::Writer& w, const Database& db,
                              std::string_view ontology_id, std::string_view log_scope) {
    writeOntologyRows(w, db, sql::kEntityTypesSql, ontology_id, kEntityTypeFields, log_scope);
}

void writeOntologyEdgeTypes(json_writer::Writer& w, const Database& db,
                            std::string_view ontology_id, std::string_view log_scope) {
    writeOntologyRows(w, db, sql::kEdgeTypesSql, ontology_id, kEdgeTypeFields, log_scope);
}

// Runs the same statement as writeOntologyEntityTypes through another field table. A change to the
// columns of kEntityTypesSql therefore has to be carried into both tables.
void writeOntologyGraphNodes(json_writer::Writer& w, const Database& db,
                             std::string_view ontology_id, std::string_view log_scope) {
    writeOntologyRows(w, db, sql::kEntityTypesSql, ontology_id, kEntityTypeNodeFields, log_scope);
}

// Shares kEdgeTypesSql with writeOntologyEdgeTypes in the same way, so kEdgeTypeFields and
// kEdgeTypeEdgeFields have to follow its columns together.
void writeOntologyGraphEdges(json_writer::Writer& w, const Database& db,
                             std::string_view ontology_id, std::string_view log_scope) {
    writeOntologyRows(w, db, sql::kEdgeTypesSql, ontology_id, kEdgeTypeEdgeFields, log_scope);
}

void writeOntologySeedNodes(json_writer::Writer& w, const Database& db,
                            std::string_view ontology_id, std::string_view log_scope) {
    writeOntologyRows(w, db, sql::kSeedEntitiesSql, ontology_id, kSeedEntityFields, log_scope);
}

// The endpoints are written as bare integers; whether the matching seed nodes were written as well
// is not checked here.
void writeOntologySeedEdges(json_writer::Writer& w, const Database& db,
                            std::string_view ontology_id, std::string_view log_scope) {
    writeOntologyRows(w, db, sql::kSeedRelationsSql, ontology_id, kSeedRelationFields, log_scope);
}

void writeOntologyEntityType(json_writer::Writer& w, const Database& db,
                             std::string_view ontology_id, std::string_view type,
                             std::string_view log_scope) {
    // Adds members to an object that the caller has already opened and must close. The lookup
    // precedes the first key, so an unknown type raises NotFound without leaving half an object
    // behind.
    Statement stmt(db, sql::kTypeEntitySql);
    stmt.bindText(1, ontology_id).bindText(2, type);
    if (!stmt.step()) {
        raise(Error::NotFound, "no such entity type");
    }
    w.key("kind");
    w.string("entity");
    w.key("type");
    // Taken from the request, since kTypeEntityFields reads only label and metadata from the row.
    w.string(type);
    row_json::writeFields(w, stmt, kTypeEntityFields, log_scope);
}

void writeOntologyEdgeType(json_writer::Writer& w, const Database& db, std::string_view ontology_id,
                           std::string_view type, std::string_view log_scope) {
    // Follows the order of writeOntologyEntityType: look up, write the members known from the
    // request, then those of the row. The caller again owns the enclosing object.
    Statement stmt(db, sql::kTypeEdgeSql);
    stmt.bindText(1, ontology_id).bindText(2, type);
    if (!stmt.step()) {
        raise(Error::NotFound, "no such edge type");
    }
    w.key("kind");
    w.string("edge");
    w.key("type");
    w.string(type);
    // An edge type has no label of its own: the view shows its name.
    w.key("label");
    w.string(type);
    row_json::writeFields(w, stmt, kTypeEdgeFields, log_scope);
}

// Makes a text match itself inside a LIKE pattern: a_b% becomes a\_b\%. SQLite's LIKE has no
// escape character by default, so a statement that takes the result must declare the backslash
// with ESCAPE.
std::string escapeSqlLikePattern(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // The backslash has to be escaped too, or one in the text would take away the meaning of
        // the character after it. Going byte by byte does no harm to UTF-8, where these three
        // bytes never occur inside a longer sequence.
        if (c == '%' || c == '_' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

void writeOntologyTypeTriples(json_writer::Writer& w, const Database& db,
                              std::string_view ontology_id, std::string_view type,
                              std::string_view log_scope) {
    // The type is bound in three forms: as it is, as a substring pattern, and as a class
    // reference. For "Has_Part" these are Has_Part, %Has\_Part% and studio:class:Has_Part. An
    // empty type makes the pattern %%, which matches any text. Both strings are declared before
    // the statement and so outlive it.
    const std::string pattern = "%" + escapeSqlLikePattern(type) + "%";
    const std::string class_ref = std::string(kClassPrefix) + std::string(type);
    Statement stmt(db, sql::kTypeTriplesSql);
    stmt.bindText(1, ontology_id).bindText(2, type).bindText(3, pattern).bindText(4, class_ref);
    row_json::writeRows(w, stmt, kTypeTripleFields, log_scope);
}

void writeEntityTypeCounts(json_writer::Writer& w, const Database& db,
                           std::string_view workspace_id,
                           std::optional<std::string_view> ontology_id) {
    // The optional ontology id decides both the statement and whether a second parameter exists,
    // so the two conditions must stay in step.
    Statement stmt(db, ontology_id ? sql::kTypeCountsWithOntologySql : sql::kTypeCountsSql,
                   Statement::Reuse::keep);
    stmt.bindText(1, workspace_id);
    if (ontology_id) {
        stmt.bindText(2, *ontology_id);
    }
    // None of these fields is stored JSON, unlike in the other tables, and no log scope is passed.
    row_json::writeRows(w, stmt, kTypeCountFields);
}

} // namespace ontology_sqlite
