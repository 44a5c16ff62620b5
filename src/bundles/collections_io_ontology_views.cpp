/*
 * Loads one ontology's dimensions and values as bundle rows, in the order SQLite yields them.
 * Columns are read by position, so the select lists and the numbers here must change together. A
 * NULL in a required column raises MissingRow out of the whole load, so the caller gets no partial
 * list.
 */
#include "base/errors.hpp"
#include "bundles/collections_io.hpp"

namespace collections_io {
namespace {

using facet_sqlite::Statement;

// Only NULL is refused; an empty text passes.
std::string requiredText(const Statement& stmt, int col) {
    if (stmt.columnIsNull(col)) {
        raise(Error::MissingRow, "a required column of an ontology taxonomy row is NULL");
    }
    // Copied because SQLite's column text lasts only until the next step, while the row outlives
    // the statement.
    return std::string(stmt.columnTextView(col));
}

// SQLite converts NULL to 0 as an integer, so without this test a missing id could pass for a real
// one.
std::int64_t requiredInt(const Statement& stmt, int col) {
    if (stmt.columnIsNull(col)) {
        raise(Error::MissingRow, "a required column of an ontology taxonomy row is NULL");
    }
    return stmt.columnInt64(col);
}

} // namespace

std::vector<OntologyDimensionRow> selectDimensionsForOntology(const facet_sqlite::Database& db,
                                                              std::string_view ontology_id) {
    Statement stmt(db, sql::kSelectDimensionsForOntologySql);
    stmt.bindText(1, ontology_id);
    std::vector<OntologyDimensionRow> rows;
    while (stmt.step()) {
        OntologyDimensionRow& row = rows.emplace_back();
        row.ontology_id = requiredText(stmt, 0);
        row.namespace_ = requiredText(stmt, 1);
        row.dimension = requiredText(stmt, 2);
        row.value_type = requiredText(stmt, 3);
        // Any nonzero integer counts as true, so 2 reads like 1.
        row.is_multi = stmt.columnInt64(4) != 0;
        row.hierarchy_kind = requiredText(stmt, 5);
        row.metadata_json = requiredText(stmt, 6);
    }
    return rows;
}

std::vector<OntologyValueRow> selectValuesForOntology(const facet_sqlite::Database& db,
                                                      std::string_view ontology_id) {
    Statement stmt(db, sql::kSelectValuesForOntologySql);
    stmt.bindText(1, ontology_id);
    std::vector<OntologyValueRow> rows;
    while (stmt.step()) {
        OntologyValueRow& row = rows.emplace_back();
        row.ontology_id = requiredText(stmt, 0);
        row.namespace_ = requiredText(stmt, 1);
        row.dimension = requiredText(stmt, 2);
        row.value_id = requiredInt(stmt, 3);
        row.value = requiredText(stmt, 4);
        // NULL stays absent here instead of raising, so a value without a parent or label still
        // loads.
        row.parent_value_id = stmt.columnOptionalInt64(5);
        row.label = stmt.columnOptionalText(6);
        row.metadata_json = requiredText(stmt, 7);
    }
    return rows;
}

} // namespace collections_io
