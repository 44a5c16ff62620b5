// The validations around a structured import: provenance counts on planted rows and the plans
// of their statements, drift findings and their kinds, bundle checks and the dry-run counts.
// The commands' options, output and exit status are covered end to end in e2e/.
#include "structured_import/structured_import.hpp"
#include "structured_import/structured_import_drift.hpp"

#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace structured_import_validation_test {
namespace {

using structured_import::ProvenanceValidationReport;
using structured_import_drift::DriftOptions;
using structured_import_drift::DriftReport;
using test_support::errorOf;
using test_support::TempDir;
using test_support::writeFile;

// Facts and provenance rows of w1 (and one each of w2 that must never count), covering every
// count: a tagged fact with provenance, one without, one without source_ref, a legacy-tagged one,
// an untagged one; provenance rows with and without table id, with a live, a deleted and no fact.
constexpr std::string_view kPlantedRows = R"sql(
INSERT INTO agent_facts(id, schema_id, content, facets_json, workspace_id, source_ref) VALUES
  ('f1', 's', '', '{"source":"structured_import"}', 'w1', 'r1'),
  ('f2', 's', '', '{"source":"structured_import"}', 'w1', 'r2'),
  ('f3', 's', '', '{"source":"structured_import"}', 'w1', NULL),
  ('f4', 's', '', '{"source":"varnel_structured_import"}', 'w1', 'r4'),
  ('f5', 's', '', '{"source":"manual"}', 'w1', 'r5'),
  ('f6', 's', '', '{"source":"structured_import"}', 'w2', 'r6');
INSERT INTO structured_import_provenance(workspace_id, source_ref, source_tag, table_id, fact_id)
VALUES
  ('w1', 'r1', 'structured_import', 1, 'f1'),
  ('w1', 'r4', 'fake_data', NULL, 'gone'),
  ('w1', 'r7', 'manual', NULL, 'gone-too'),
  ('w1', 'r8', 'structured_import', NULL, NULL),
  ('w2', 'r6', 'structured_import', NULL, 'gone');
)sql";

std::vector<std::uint64_t> counts(const ProvenanceValidationReport& r) {
    return {r.provenance_rows, r.tagged_facts, r.facts_without_provenance,
            r.provenance_without_fact, r.provenance_without_table_id};
}

TEST(ProvenanceValidation, CountsEachGapOfTheWorkspaceOnly) {
    const facet_sqlite::Database db = test_support::schemaDb();
    // The planted table ids name no registered table; only their presence matters here.
    db.exec("PRAGMA foreign_keys = OFF");
    db.exec(kPlantedRows);
    const struct {
        const char* workspace;
        const char* tag;
        std::vector<std::uint64_t> counts;
    } cases[] = {
        // Tagged provenance: r1, r4 (legacy), r8. Tagged facts: f1, f2, f3, f4. Without
        // provenance: f2, f3 (no source_ref). Dead facts: r4, r7 (whatever its tag).
        {"w1", "structured_import", {3, 4, 2, 2, 2}},
        // The configured tag replaces structured_import beside the legacy ones: r4 and r7, f4 and
        // f5 (r5 has no provenance).
        {"w1", "manual", {2, 2, 1, 2, 2}},
        {"w2", "structured_import", {1, 1, 0, 1, 1}},
        {"W1", "structured_import", {0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.workspace) + " " + c.tag);
        const ProvenanceValidationReport report =
            structured_import::validateImportProvenance(db, c.workspace, c.tag, false);
        EXPECT_EQ(counts(report), c.counts);
        EXPECT_EQ(report.ok(), c.counts[2] == 0 && c.counts[3] == 0 && c.counts[4] == 0);
        EXPECT_EQ(errorOf([&] {
                      structured_import::validateImportProvenance(db, c.workspace, c.tag, true);
                  }),
                  c.counts[4] == 0 ? std::nullopt
                                   : std::optional<Error>(Error::MissingTableSemantics));
    }
    // A gap in the informative counts alone does not fail the report.
    ProvenanceValidationReport informative;
    informative.provenance_rows = 5;
    informative.tagged_facts = 9;
    EXPECT_TRUE(informative.ok());
}

TEST(ProvenanceValidation, WithoutTheSchemaNothingIsCounted) {
    const facet_sqlite::Database db = facet_sqlite::Database::openInMemory();
    EXPECT_EQ(errorOf([&] {
                  structured_import::validateImportProvenance(db, "w1", "structured_import", false);
              }),
              Error::PrepareFailed);
}

TEST(ValidationPlans, EveryStatementUsesAnIndex) {
    const facet_sqlite::Database db = test_support::schemaDb();
    namespace sql = structured_import::sql;
    const test_support::IndexedPlan plans[] = {
        {std::string(sql::kProvenanceRows), "structured_import_provenance",
         "sqlite_autoindex_structured_import_provenance_1 (workspace_id=?"},
        {std::string(sql::kTaggedFacts), "agent_facts",
         "agent_facts_workspace_schema_idx (workspace_id=?"},
        {std::string(sql::kFactsWithoutProvenance), "f",
         "agent_facts_workspace_schema_idx (workspace_id=?"},
        {std::string(sql::kFactsWithoutProvenance), "p",
         "sqlite_autoindex_structured_import_provenance_1 (workspace_id=? AND source_ref=?"},
        {std::string(sql::kProvenanceWithoutFact), "p", "(workspace_id=?"},
        {std::string(sql::kProvenanceWithoutFact), "f", "sqlite_autoindex_agent_facts_1 (id=?"},
        {std::string(sql::kProvenanceWithoutTableId), "structured_import_provenance",
         "structured_import_provenance_table_idx (workspace_id=? AND table_id=?"},
        {std::string(structured_import_drift::sql::kRegisteredColumns), "column_semantics",
         "sqlite_autoindex_column_semantics_1 (workspace_id=? AND table_schema=?"},
    };
    test_support::expectIndexedPlans(db, plans);
}

// ---------------------------------------------------------------------------------------------
// Drift

class Drift : public ::testing::Test {
  protected:
    std::string file(const std::string& name, std::string_view bytes) {
        writeFile(dir_.file(name), bytes);
        return dir_.file(name);
    }
    TempDir dir_;
};

TEST_F(Drift, FindingsComeInTheirOrderAndKind) {
    DriftOptions options;
    // reference is declared twice and observed nowhere: two warnings. a.csv and a.toon both make
    // the table a, so their shared column is one key and one finding.
    options.model_path = file("m.json", R"({"entity_types":[7,{"name":"a","facets":[)"
                                        R"({"name":"reference"},{"name":"reference"},)"
                                        R"({"name":"id"},{"nope":1}]},)"
                                        R"({"name":"u","facets":[]},{"name":"v"}]})");
    file("d/a.csv", "id,comment\n1,x\n");
    file("d/a.toon", "rows[1]{comment,note}:\n  y,z\n");
    options.input_dir = dir_.file("d");
    for (const bool strict : {false, true}) {
        SCOPED_TRACE(strict);
        options.strict = strict;
        const DriftReport report = structured_import_drift::validateDrift(options);
        const std::vector<std::string> model_findings = {
            "semantic column without observed data: a.reference",
            "semantic column without observed data: a.reference"};
        std::vector<std::string> strictable = {"observed column not in model: a.comment",
                                               "observed column not in model: a.note"};
        // The model's findings come first, in model order; the observed columns' order is free.
        ASSERT_GE(report.warnings.size(), 2u);
        EXPECT_EQ(std::vector<std::string>(report.warnings.begin(), report.warnings.begin() + 2),
                  model_findings);
        std::vector<std::string> rest(report.warnings.begin() + 2, report.warnings.end());
        std::vector<std::string> errors = report.errors;
        std::sort(rest.begin(), rest.end());
        std::sort(errors.begin(), errors.end());
        EXPECT_EQ(strict ? errors : rest, strictable);
        EXPECT_TRUE(strict ? rest.empty() : errors.empty());
        EXPECT_EQ(report.ok(), !strict);
    }
}

TEST_F(Drift, OrFailLogsWarningsThenErrors) {
    DriftOptions options;
    options.model_path = file("m.json", R"({"entity_types":[{"name":"t","facets":[)"
                                        R"({"name":"a"},{"name":"gone"}]}]})");
    options.input_path = file("t.csv", "a,b\n");
    {
        test_support::StderrCapture capture;
        structured_import_drift::validateDriftOrFail(options);
        EXPECT_EQ(capture.take(), "warning: semantic column without observed data: t.gone\n"
                                  "warning: observed column not in model: t.b\n");
    }
    options.strict = true;
    test_support::StderrCapture capture;
    EXPECT_EQ(errorOf([&] { structured_import_drift::validateDriftOrFail(options); }),
              Error::DriftValidationFailed);
    EXPECT_EQ(capture.take(), "warning: semantic column without observed data: t.gone\n"
                              "error: observed column not in model: t.b\n");
}

TEST_F(Drift, RegisteredColumnsComeFromTheDatabase) {
    DriftOptions options;
    options.model_path = file("m.json", R"({"entity_types":[]})");
    options.input_path = file("t.csv", "a\n1\n");
    options.db_path = dir_.file("r.sqlite");
    options.workspace_id = "w1";
    {
        const facet_sqlite::Database db = facet_sqlite::Database::open(*options.db_path);
        db.applyStandaloneSchema();
        db.exec("PRAGMA foreign_keys = OFF");
        db.exec("INSERT INTO column_semantics(workspace_id, table_schema, table_name, column_name)"
                " VALUES ('w1', 'structured', 't', 'a'), ('w1', 'structured', 't', 'z'),"
                " ('w1', 'public', 't', 'p')");
    }
    const DriftReport report = structured_import_drift::validateDrift(options);
    EXPECT_EQ(report.errors, std::vector<std::string>{});
    EXPECT_EQ(report.warnings,
              (std::vector<std::string>{"observed column not in model: t.a",
                                        "registered column not in observed input: t.z"}));

    // Without a workspace the database is never opened.
    options.db_path = dir_.file("absent.sqlite");
    options.workspace_id.reset();
    EXPECT_EQ(structured_import_drift::validateDrift(options).warnings.size(), 1u);
    options.workspace_id = "w1";
    EXPECT_EQ(errorOf([&] { structured_import_drift::validateDrift(options); }), Error::OpenFailed);
    EXPECT_FALSE(std::filesystem::exists(*options.db_path));
}

// ---------------------------------------------------------------------------------------------
// Bundle validation and the dry run

TEST(BundleValidation, ProjectChecksRunWithoutStrictSteps) {
    TempDir dir;
    writeFile(dir.file("m.json"), R"({"entity_types":[{"name":"A","facets":[)"
                                  R"({"name":"b","type":"ref","target":"B"}]},{"name":"B"}]})");
    writeFile(dir.file("map.json"), R"({"workspace_id":"w1"})");
    writeFile(dir.file("in/import_ready/kwz_facets_import.csv"), "source_ref\nx\ny\n");
    EXPECT_EQ(errorOf([&] {
                  structured_import::validateBundle(dir.file("m.json"), dir.file("map.json"),
                                                    dir.file("in"));
              }),
              std::nullopt);
    writeFile(dir.file("in/import_ready/kwz_facets_import.csv"), "source_ref\nx\nx\n");
    test_support::StderrCapture capture;
    EXPECT_EQ(errorOf([&] {
                  structured_import::validateBundle(dir.file("m.json"), std::nullopt,
                                                    dir.file("in"));
              }),
              Error::ValidationFailed);
    EXPECT_EQ(capture.take(), "error: duplicate source_ref: x\n");
}

TEST(BundleValidation, ManyHeadersAndShortRowsTakeLinearTime) {
    // The source_ref column was looked for among all the headers at every row: a file of 1.3 MB
    // took ten seconds, one of a few megabytes minutes.
    const auto seconds = [](std::size_t count) {
        std::string facets;
        for (std::size_t i = 0; i < count; ++i) {
            facets += "x" + std::to_string(i) + ",";
        }
        facets += "source_ref";
        for (std::size_t i = 0; i < count; ++i) {
            facets += "\na";
        }
        TempDir dir;
        writeFile(dir.file("m.json"), R"({"entity_types":[]})");
        writeFile(dir.file("in/kwz_facets_import.csv"), facets);
        test_support::StderrCapture capture;
        std::optional<Error> error;
        const double spent = test_support::threadCpuSeconds([&] {
            error = errorOf([&] {
                structured_import::validateBundle(dir.file("m.json"), std::nullopt, dir.file("in"));
            });
        });
        EXPECT_EQ(error, Error::ValidationFailed);
        const std::string messages = capture.take();
        EXPECT_EQ(std::count(messages.begin(), messages.end(), '\n'), count);
        EXPECT_TRUE(messages.starts_with("error: facets row 1: missing source_ref\n"));
        return spent;
    };
    EXPECT_LT(test_support::cpuGrowth(seconds, 12500, 8), 24.0)
        << "the facets file is checked in quadratic time";
}

TEST(BundleValidation, DryRunCountsDataRows) {
    TempDir dir;
    writeFile(dir.file("f.csv"), "h\r\n1\r\n\"2\n2\"\r\n");
    writeFile(dir.file("e.csv"), "h\n");
    const structured_import::DryRunReport both =
        structured_import::dryRunCounts(dir.file("f.csv"), dir.file("e.csv"));
    EXPECT_EQ(both.facet_rows, 2u);
    EXPECT_EQ(both.edge_rows, 0u);
    EXPECT_EQ(errorOf([&] { structured_import::dryRunCounts(dir.file("e.csv"), dir.file("x")); }),
              Error::FileNotFound);
}

} // namespace
} // namespace structured_import_validation_test
