// Drift between the three views of a structured-import workspace's columns: what the model
// contract declares, what is registered as structured column semantics in the database, and what
// the input files actually hold. Each column is the key "<table>.<column>", compared byte for
// byte.
//
// Drift is reported, not raised: a report of findings comes back even when it holds errors, so an
// operator sees every drifted column of a run at once. Validation only reads: files, and a
// database opened read-only that must already exist. No state is kept between calls.
#pragma once

#include "structured_import/structured_import.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace structured_import_drift {

struct DriftOptions {
    std::string model_path;
    // Read only for its "entities" member: which data file holds which entity's table.
    std::optional<std::string> mapping_path;
    // The observed columns come from the first of these three that is given.
    std::optional<std::string> input_path;
    std::optional<std::string> input_dir;
    std::optional<std::string> db_path;
    // Canonical; the registered columns are compared only when it and db_path are both given.
    std::optional<std::string> workspace_id;
    // Findings about the input and the registered columns become errors instead of warnings.
    bool strict = false;
};

struct DriftReport {
    // Each in the order the findings were made.
    std::vector<std::string> errors;
    std::vector<std::string> warnings;

    // Warnings never make a report fail.
    bool ok() const { return errors.empty(); }
};

namespace sql {

// The registered structured columns of workspace ?1, in the order the database returns them.
inline constexpr std::string_view kRegisteredColumns =
    "SELECT table_name, column_name FROM column_semantics "
    "WHERE workspace_id = ?1 AND table_schema = 'structured'";

} // namespace sql

// Compares the model, the observed input and (with db_path and workspace_id) the registered
// columns. Findings, within each list: unreadable ".csv"/".toon" files of the input directory
// (listing order), model columns without observed data (model order, always warnings), observed
// columns not in the model (no fixed order), registered columns not observed (query order). With
// nothing observed only the model's shape and the column query are checked.
//
// Raises the file and JSON readers' errors for the contracts and for "--input" and the mapping's
// files, FileNotFound (or another file error) for an input directory that cannot be listed,
// InvalidModel (a model that is not an object, or "entity_types" absent or not an array),
// InvalidMapping (a mapping-only input whose root or "entities" is not an object, or that names
// no "csv" file), OpenFailed for a database file that does not exist, PrepareFailed for one
// without the schema, StepFailed, MissingRow for a NULL name.
DriftReport validateDrift(const DriftOptions& options);

// `validateDrift`, then every warning logged at level warning; with errors, every error logged at
// level error and DriftValidationFailed raised.
void validateDriftOrFail(const DriftOptions& options);

} // namespace structured_import_drift
