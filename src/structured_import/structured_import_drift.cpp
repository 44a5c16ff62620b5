// Drift validation: the observed column set from one input source, compared with the model's
// columns and the registered structured columns.
#include "structured_import/structured_import_drift.hpp"

#include "base/diagnostics.hpp"
#include "base/errors.hpp"
#include "base/fd_io.hpp"
#include "base/text_hash.hpp"
#include "store/facet_sqlite.hpp"
#include "structured_import/structured_import_semantics.hpp"

#include <unordered_set>

namespace structured_import_drift {

namespace {

using json_reader::Kind;
using json_reader::Value;
using structured_import::CsvTable;

const Value* typedMember(const Value& object, std::string_view key, Kind kind) {
    const Value* value = object.find(key);
    return value && value->kind == kind ? value : nullptr;
}

// Distinct keys in the order they were first seen; the order is only a convenience for whoever
// reads the findings, it carries no meaning.
class KeySet {
  public:
    void add(std::string key) {
        if (index_.insert(key).second) {
            keys_.push_back(std::move(key));
        }
    }
    bool contains(const std::string& key) const { return index_.contains(key); }
    bool empty() const { return keys_.empty(); }
    const std::vector<std::string>& keys() const { return keys_; }

  private:
    std::vector<std::string> keys_;
    std::unordered_set<std::string, text_hash::Hash, std::equal_to<>> index_;
};

void addColumns(KeySet& observed, std::string_view table_name, const CsvTable& table) {
    for (const std::string& header : table.headers) {
        std::string key(table_name);
        key += '.';
        key += header;
        observed.add(std::move(key));
    }
}

// The string "csv" of each object member of the mapping's "entities", in document order; empty
// when the mapping or its "entities" is not an object.
std::vector<std::pair<std::string_view, std::string_view>> entityFiles(const Value* mapping) {
    std::vector<std::pair<std::string_view, std::string_view>> files;
    const Value* entities = mapping && mapping->kind == Kind::object
                                ? typedMember(*mapping, "entities", Kind::object)
                                : nullptr;
    if (!entities) {
        return files;
    }
    for (const auto& [name, entity] : entities->members) {
        if (entity.kind != Kind::object) {
            continue;
        }
        if (const Value* csv = typedMember(entity, "csv", Kind::string)) {
            files.emplace_back(name, csv->text);
        }
    }
    return files;
}

class Findings {
  public:
    Findings(DriftReport& report, bool strict) : report_(report), strict_(strict) {}
    // Findings that strict mode makes errors.
    void strictable(std::string text) {
        (strict_ ? report_.errors : report_.warnings).push_back(std::move(text));
    }
    void warning(std::string text) { report_.warnings.push_back(std::move(text)); }

  private:
    DriftReport& report_;
    bool strict_;
};

void observeDirectory(KeySet& observed, Findings& findings, const std::string& dir,
                      const Value* mapping) {
    const auto files = entityFiles(mapping);
    // The listing's own type decides: links, directories and entries whose type the file system
    // does not report are not input files.
    std::vector<std::string> paths;
    fd_io::listRegularFiles(dir, paths, fd_io::Listing::this_folder);
    for (const std::string& path : paths) {
        const std::string name(structured_import_semantics::lastComponent(path));
        CsvTable table;
        try {
            table = structured_import::readTableFile(path);
        } catch (const Failure& failure) {
            // A directory also holds notes and stray JSON documents; only files that claim to be
            // tables by their name are worth a finding when they cannot be read.
            if (name.ends_with(".csv") || name.ends_with(".toon")) {
                findings.strictable("unreadable input file: " + path + " (" +
                                    std::string(errorName(failure.code())) + ")");
            }
            continue;
        }
        std::string table_name;
        bool mapped = false;
        for (const auto& [entity, csv] : files) {
            if (structured_import_semantics::lastComponent(csv) == name) {
                table_name = entity;
                mapped = true;
                break;
            }
        }
        if (!mapped) {
            table_name = structured_import_semantics::stripExtension(name);
        }
        addColumns(observed, table_name, table);
    }
}

void observeMappingFiles(KeySet& observed, const std::string& mapping_path) {
    const Value mapping = structured_import::readJsonValue(mapping_path);
    if (mapping.kind != Kind::object || !typedMember(mapping, "entities", Kind::object)) {
        raise(Error::InvalidMapping, "the mapping has no \"entities\" object");
    }
    const std::string base = structured_import_semantics::directoryOf(mapping_path).value_or(".");
    std::vector<structured_import::NamedTable> tables;
    for (const auto& [entity, csv] : entityFiles(&mapping)) {
        tables.push_back(
            {std::string(entity),
             structured_import::readTableFile(structured_import_semantics::joinPath(base, csv))});
    }
    if (tables.empty()) {
        raise(Error::InvalidMapping, "the mapping names no entity file");
    }
    for (const structured_import::NamedTable& named : tables) {
        addColumns(observed, named.name, named.table);
    }
}

} // namespace

DriftReport validateDrift(const DriftOptions& options) {
    DriftReport report;
    Findings findings(report, options.strict);

    const Value model = structured_import::readJsonValue(options.model_path);

    KeySet observed;
    if (options.input_path) {
        const structured_import::TabularBundle bundle =
            structured_import::readTabularBundle(*options.input_path);
        for (const structured_import::NamedTable& named : bundle.tables) {
            addColumns(observed, named.name, named.table);
        }
    } else if (options.input_dir) {
        std::optional<Value> mapping;
        if (options.mapping_path) {
            mapping = structured_import::readJsonValue(*options.mapping_path);
        }
        observeDirectory(observed, findings, *options.input_dir, mapping ? &*mapping : nullptr);
    } else if (options.mapping_path) {
        observeMappingFiles(observed, *options.mapping_path);
    }

    // A model that is not an object has no columns to compare; reading it as an empty model
    // would report every observed column as drift instead of the wrong file.
    if (model.kind != Kind::object) {
        raise(Error::InvalidModel, "the model is not a JSON object");
    }
    const Value* types = typedMember(model, "entity_types", Kind::array);
    if (!types) {
        raise(Error::InvalidModel, "entity_types is missing or not an array");
    }

    KeySet model_keys;
    for (const Value& type : types->items) {
        if (type.kind != Kind::object) {
            continue;
        }
        const Value* name = typedMember(type, "name", Kind::string);
        const Value* facets = typedMember(type, "facets", Kind::array);
        if (!name || !facets) {
            continue;
        }
        for (const Value& facet : facets->items) {
            if (facet.kind != Kind::object) {
                continue;
            }
            const Value* facet_name = typedMember(facet, "name", Kind::string);
            if (!facet_name) {
                continue;
            }
            std::string key = name->text + "." + facet_name->text;
            if (!observed.empty() && !observed.contains(key)) {
                findings.warning("semantic column without observed data: " + key);
            }
            model_keys.add(std::move(key));
        }
    }

    if (!observed.empty()) {
        for (const std::string& key : observed.keys()) {
            if (!model_keys.contains(key)) {
                findings.strictable("observed column not in model: " + key);
            }
        }
    }

    if (options.db_path && options.workspace_id) {
        // Read-only: a validation must never create the file it was pointed at, nor change it.
        const facet_sqlite::Database db = facet_sqlite::Database::openReadOnly(*options.db_path);
        facet_sqlite::Statement columns(db, sql::kRegisteredColumns);
        columns.bindText(1, *options.workspace_id);
        while (columns.step()) {
            if (columns.columnIsNull(0) || columns.columnIsNull(1)) {
                raise(Error::MissingRow, "a registered column without a name");
            }
            std::string key = columns.columnText(0) + "." + columns.columnText(1);
            if (!observed.empty() && !observed.contains(key)) {
                findings.strictable("registered column not in observed input: " + key);
            }
        }
    }
    return report;
}

void validateDriftOrFail(const DriftOptions& options) {
    const DriftReport report = validateDrift(options);
    for (const std::string& warning : report.warnings) {
        diagnostics::warning(warning);
    }
    if (!report.ok()) {
        for (const std::string& error : report.errors) {
            diagnostics::error(error);
        }
        raise(Error::DriftValidationFailed);
    }
}

} // namespace structured_import_drift
