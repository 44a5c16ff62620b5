/*
 * Turns an ontology coverage report into a tree of TOON values and then into text. The report
 * builder nests the summary object and the array of gaps under fixed keys, and the encoder runs on
 * the finished tree. The functions share no state, so each builder can also be called alone for
 * its part of the document.
 */
#include "ontology/coverage_toon.hpp"

#include "toon/toon_exports.hpp"

namespace toon_exports {

using toon::value::Value;

Value buildCoverageSummaryValue(const ontology_sqlite::CoverageSummary& summary) {
    return Value::object({
        {"workspace_id", Value::string(summary.workspace_id)},
        {"covered_nodes", intValue(summary.covered_nodes)},
        {"total_nodes", intValue(summary.total_nodes)},
        {"graph_entities", intValue(summary.graph_entities)},
        {"facet_rows", intValue(summary.facet_rows)},
        {"projection_rows", intValue(summary.projection_rows)},
        {"coverage_ratio", optionalFloatValue(summary.coverage_ratio)},
    });
}

// Keeps the order of the input span. With no gaps the result is an empty array, so the report
// still carries its "gaps" member.
Value buildCoverageGaps(std::span<const ontology_sqlite::CoverageGap> gaps) {
    Value::Array items;
    items.reserve(gaps.size());
    for (const ontology_sqlite::CoverageGap& gap : gaps) {
        items.push_back(Value::object({
            {"id", Value::string(gap.id)},
            {"label", Value::string(gap.label)},
            {"entity_type", Value::string(gap.entity_type)},
            {"criticality", Value::string(gap.criticality)},
            {"decayed_confidence", optionalFloatValue(gap.decayed_confidence)},
        }));
    }
    return Value::array(std::move(items));
}

Value buildCoverageReportValue(const ontology_sqlite::CoverageReport& report) {
    return Value::object({
        {"kind", Value::string("coverage_report")},
        {"summary", buildCoverageSummaryValue(report.summary)},
        {"gaps", buildCoverageGaps(report.gaps)},
    });
}

std::string encodeCoverageReportAlloc(const ontology_sqlite::CoverageReport& report) {
    return encodeValueAlloc(buildCoverageReportValue(report));
}

} // namespace toon_exports
