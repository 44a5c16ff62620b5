// Validation around an apply: the bundle checks before it (references, mapping workspace, facets
// source references, then the strict drift and provenance checks), the provenance counts after
// it, and the row counts of a dry run.
#include "base/diagnostics.hpp"
#include "base/errors.hpp"
#include "base/text_hash.hpp"
#include "structured_import/structured_import.hpp"
#include "structured_import/structured_import_drift.hpp"

#include <unordered_set>

namespace structured_import {

namespace {

using json_reader::Kind;
using json_reader::Value;

std::uint64_t countOf(const facet_sqlite::Database& db, std::string_view sql,
                      std::string_view workspace_id, std::string_view source_tag, bool tagged) {
    facet_sqlite::Statement statement(db, sql);
    statement.bindText(1, workspace_id);
    if (tagged) {
        statement.bindText(2, source_tag);
        statement.bindText(3, kLegacySourceTags[0]);
        statement.bindText(4, kLegacySourceTags[1]);
    }
    if (!statement.step()) {
        raise(Error::StepFailed, "a count gave no row");
    }
    const std::int64_t count = statement.columnInt64(0);
    if (count < 0) {
        raise(Error::ValueOutOfRange, "a negative count");
    }
    return static_cast<std::uint64_t>(count);
}

// The text of a name that a finding quotes: "" when absent. A name of another kind has no text
// to quote, and quoting it as "" would point the operator at the wrong facet.
std::string_view nameText(const Value& object) {
    const Value* name = object.find("name");
    if (!name) {
        return {};
    }
    if (name->kind != Kind::string) {
        raise(Error::InvalidModel, "a name that is not a string");
    }
    return name->text;
}

void checkReferences(const Value& types, std::vector<std::string>& messages) {
    // Gathered first: a facet may point at a type declared further down the array.
    std::unordered_set<std::string_view, text_hash::Hash> declared;
    for (const Value& type : types.items) {
        if (const Value* name = type.find("name"); name && name->kind == Kind::string) {
            declared.insert(name->text);
        }
    }
    for (const Value& type : types.items) {
        // Elements that are not objects describe nothing to check, as the other model readers
        // treat them.
        if (type.kind != Kind::object) {
            continue;
        }
        const Value* facets = type.find("facets");
        if (!facets || facets->kind != Kind::array || facets->items.empty()) {
            continue;
        }
        for (const Value& facet : facets->items) {
            if (facet.kind != Kind::object) {
                continue;
            }
            const Value* kind = facet.find("type");
            if (!kind || kind->kind != Kind::string ||
                (kind->text != "ref" && kind->text != "ref_list")) {
                continue;
            }
            const Value* target = facet.find("target");
            if (!target || target->kind != Kind::string || declared.contains(target->text)) {
                continue;
            }
            std::string message(nameText(type));
            message += '.';
            message += nameText(facet);
            message += ": ref target '";
            message += target->text;
            message += "' not in entity_types";
            messages.push_back(std::move(message));
        }
    }
}

CsvTable readFacetsFile(const std::string& input_dir) {
    try {
        return readCsvFile(input_dir + "/" + std::string(kFacetsFile));
    } catch (const Failure& failure) {
        if (failure.code() != Error::FileNotFound) {
            throw;
        }
    }
    return readCsvFile(input_dir + "/" + std::string(kFacetsFileFallback));
}

void checkSourceRefs(const CsvTable& facets, std::vector<std::string>& messages) {
    std::unordered_set<std::string_view, text_hash::Hash> seen;
    // One rehash instead of twenty on a file of a million rows.
    seen.reserve(facets.rows.size());
    // Found once: looked for at every row, a column past the end of short rows cost a pass over
    // all the headers per row.
    const std::optional<std::size_t> column = facets.columnIndex("source_ref");
    for (std::size_t i = 0; i < facets.rows.size(); ++i) {
        const std::optional<std::string_view> ref = facets.cellAt(i, column);
        if (!ref) {
            messages.push_back("facets row " + std::to_string(i + 1) + ": missing source_ref");
        } else if (!seen.insert(*ref).second) {
            messages.push_back("duplicate source_ref: " + std::string(*ref));
        }
    }
}

} // namespace

ProvenanceValidationReport validateImportProvenance(const facet_sqlite::Database& db,
                                                    std::string_view workspace_id,
                                                    std::string_view source_tag,
                                                    bool strict_table_id) {
    ProvenanceValidationReport report;
    report.provenance_rows = countOf(db, sql::kProvenanceRows, workspace_id, source_tag, true);
    report.tagged_facts = countOf(db, sql::kTaggedFacts, workspace_id, source_tag, true);
    report.facts_without_provenance =
        countOf(db, sql::kFactsWithoutProvenance, workspace_id, source_tag, true);
    report.provenance_without_fact =
        countOf(db, sql::kProvenanceWithoutFact, workspace_id, source_tag, false);
    report.provenance_without_table_id =
        countOf(db, sql::kProvenanceWithoutTableId, workspace_id, source_tag, true);
    if (strict_table_id && report.provenance_without_table_id != 0) {
        raise(Error::MissingTableSemantics, std::to_string(report.provenance_without_table_id) +
                                                " provenance rows without a table id");
    }
    return report;
}

void validateBundleWithOptions(const ValidateBundleOptions& options) {
    const Value model = readJsonValue(options.model_path);
    if (model.kind != Kind::object) {
        raise(Error::InvalidModel, "the model is not a JSON object");
    }
    const Value* types = model.find("entity_types");
    if (!types || types->kind != Kind::array) {
        raise(Error::InvalidModel, "entity_types is missing or not an array");
    }

    std::vector<std::string> messages;
    checkReferences(*types, messages);

    if (options.mapping_path) {
        const Value mapping = readJsonValue(*options.mapping_path);
        if (mapping.kind != Kind::object) {
            raise(Error::InvalidMapping, "the mapping is not a JSON object");
        }
        // Presence is what matters here; the apply judges the value.
        if (!mapping.find("workspace_id")) {
            messages.emplace_back("mapping: missing workspace_id");
        }
    }

    if (options.input_dir) {
        checkSourceRefs(readFacetsFile(*options.input_dir), messages);
    }

    if (!messages.empty()) {
        for (const std::string& message : messages) {
            diagnostics::error(message);
        }
        raise(Error::ValidationFailed, std::to_string(messages.size()) + " problems in the bundle");
    }

    if (options.strict_drift) {
        structured_import_drift::DriftOptions drift;
        drift.model_path = options.model_path;
        drift.mapping_path = options.mapping_path;
        drift.input_dir = options.input_dir;
        drift.db_path = options.db_path;
        drift.workspace_id = options.workspace_id;
        drift.strict = true;
        structured_import_drift::validateDriftOrFail(drift);
    }

    if (options.strict_provenance && options.db_path && options.workspace_id) {
        // Read-only: a validation must never create the file it was pointed at, nor change it.
        const facet_sqlite::Database db = facet_sqlite::Database::openReadOnly(*options.db_path);
        validateImportProvenance(db, *options.workspace_id, "structured_import", true);
    }
}

void validateBundle(const std::string& model_path, const std::optional<std::string>& mapping_path,
                    const std::optional<std::string>& input_dir) {
    ValidateBundleOptions options;
    options.model_path = model_path;
    options.mapping_path = mapping_path;
    options.input_dir = input_dir;
    validateBundleWithOptions(options);
}

DryRunReport dryRunCounts(const std::string& facets_path,
                          const std::optional<std::string>& edges_path) {
    DryRunReport report;
    report.facet_rows = readCsvFile(facets_path).rows.size();
    if (edges_path) {
        report.edge_rows = readCsvFile(*edges_path).rows.size();
    }
    return report;
}

} // namespace structured_import
