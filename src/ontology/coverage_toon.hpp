// The TOON document of an ontology coverage report. It sits with the report rather than with the
// other TOON exporters because the toon layer lies below the ontology store and cannot see the
// report's records.
#pragma once

#include "ontology/ontology_sqlite.hpp"
#include "toon/value.hpp"

#include <span>
#include <string>

namespace toon_exports {

// "kind" ("coverage_report"), "summary" and "gaps", in that order. An absent coverage ratio or
// decayed confidence is null.
toon::value::Value buildCoverageReportValue(const ontology_sqlite::CoverageReport& report);
toon::value::Value buildCoverageSummaryValue(const ontology_sqlite::CoverageSummary& summary);
toon::value::Value buildCoverageGaps(std::span<const ontology_sqlite::CoverageGap> gaps);

// The encoded document, without a final line feed. Raises the encoder's errors.
std::string encodeCoverageReportAlloc(const ontology_sqlite::CoverageReport& report);

} // namespace toon_exports
