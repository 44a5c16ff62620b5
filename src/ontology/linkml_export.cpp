// The LinkML exporter: a fixed YAML template filled from the ontology tables.
//
// Values are written exactly as stored, without quoting: the template mirrors what the compiler
// stores ("linkml_class", "class_uri", the native-type annotations), so a compiled schema exported
// again keeps each class and slot tied to its stored type.
#include "base/errors.hpp"
#include "ontology/linkml_interchange.hpp"

namespace linkml_interchange {
namespace {

using facet_sqlite::Database;
using facet_sqlite::Statement;

// A text column that must not be NULL.
std::string_view requiredText(const Statement& stmt, int column) {
    // A NULL ends the export with an error, so it cannot pass as an empty text. The returned view
    // belongs to the current row and, as usual with SQLite, must not be used after the next step.
    if (stmt.columnIsNull(column)) {
        raise(Error::MissingRow, "NULL where the export needs a text");
    }
    return stmt.columnTextView(column);
}

void line(std::string& out, std::initializer_list<std::string_view> parts) {
    for (const std::string_view part : parts) {
        out += part;
    }
    out += '\n';
}

void writeHeader(std::string& out, std::string_view ontology_id, std::string_view name,
                 std::string_view version) {
    line(out, {"id: ", kOntologyBaseIri, ontology_id});
    line(out, {"name: ", name});
    line(out, {"title: ", name});
    line(out, {"version: ", version});
    out += "\nprefixes:\n";
    line(out, {"  quellfin: ", kQuellfinPrefixIri});
    line(out, {"  linkml: ", kLinkmlPrefixIri});
    // Ends with the "classes:" heading, so class entries must be the next thing written.
    out += "\ndefault_prefix: quellfin\ndefault_range: string\n\nimports:\n  - linkml:types\n\n"
           "classes:\n";
}

void writeClassesYaml(std::string& out, const Database& db, std::string_view ontology_id) {
    Statement stmt(db, sql::kExportEntityTypesSql);
    stmt.bindText(1, ontology_id);
    while (stmt.step()) {
        const std::string_view entity_type = requiredText(stmt, 0);
        const std::string_view label = requiredText(stmt, 1);
        const std::string_view metadata = requiredText(stmt, 2);
        // Metadata without this field makes the entity type the heading, so each row still gives
        // an entry.
        const auto class_name = jsonStringField(metadata, "linkml_class");
        line(out, {"  ", class_name.value_or(entity_type), ":"});
        if (const auto class_uri = jsonStringField(metadata, "class_uri")) {
            line(out, {"    class_uri: ", *class_uri});
        }
        line(out, {"    description: ", label});
        out += "    annotations:\n";
        line(out, {"      ", kNativeEntityTypeKey, ": ", entity_type});
    }
}

void writeSlotsYaml(std::string& out, const Database& db, std::string_view ontology_id) {
    Statement stmt(db, sql::kExportEdgeTypesSql);
    stmt.bindText(1, ontology_id);
    while (stmt.step()) {
        const std::string_view edge_type = requiredText(stmt, 0);
        const auto source = stmt.columnOptionalTextView(1);
        const auto target = stmt.columnOptionalTextView(2);
        const std::string_view metadata = requiredText(stmt, 3);
        line(out, {"  ", jsonStringField(metadata, "linkml_slot").value_or(edge_type), ":"});
        // An edge type may have no source or target. The line is then left out, and compiling the
        // text again gives null once more.
        if (source) {
            line(out, {"    domain: ", *source});
        }
        if (target) {
            line(out, {"    range: ", *target});
        }
        if (const auto slot_uri = jsonStringField(metadata, "slot_uri")) {
            line(out, {"    slot_uri: ", *slot_uri});
        }
        out += "    annotations:\n";
        line(out, {"      ", kNativeEdgeTypeKey, ": ", edge_type});
    }
}

void writeEnumsYaml(std::string& out, const Database& db, std::string_view ontology_id) {
    Statement stmt(db, sql::kExportEnumsSql);
    stmt.bindText(1, ontology_id);
    // Copies, because the row's views end with the next step while the comparison needs the names
    // of the row before.
    std::optional<std::pair<std::string, std::string>> current;
    bool any = false;
    while (stmt.step()) {
        const std::string_view namespace_ = requiredText(stmt, 0);
        const std::string_view dimension = requiredText(stmt, 1);
        // A heading starts when the namespace or dimension differs from the previous row, so the
        // query must deliver the rows of one enum together. Rows (n, color, red), (n, color,
        // blue), (n, size, NULL) give "color" with two values and "size" with none.
        if (!current || current->first != namespace_ || current->second != dimension) {
            current.emplace(namespace_, dimension);
            line(out, {"  ", dimension, ":"});
            out += "    permissible_values:\n";
            any = true;
        }
        if (const auto value = stmt.columnOptionalTextView(2)) {
            line(out, {"      ", *value, ": {}"});
        }
    }
    if (!any) {
        // A bare "enums:" would read as null in YAML; this keeps it an empty mapping.
        out += "  {}\n";
    }
}

} // namespace

std::string exportLinkmlFromDb(const Database& db, std::string_view ontology_id) {
    std::string out;
    {
        Statement stmt(db, sql::kExportOntologySql);
        stmt.bindText(1, ontology_id);
        // A failed step raises StepFailed here; only the end of the rows means "no ontology".
        if (!stmt.step()) {
            raise(Error::MissingRow, "no ontology " + std::string(ontology_id));
        }
        // Runs inside the block, while the row's views are still valid. Leaving the block ends
        // this statement before the next queries start.
        writeHeader(out, ontology_id, requiredText(stmt, 0), requiredText(stmt, 1));
    }
    writeClassesYaml(out, db, ontology_id);
    out += "\nslots:\n";
    writeSlotsYaml(out, db, ontology_id);
    out += "\nenums:\n";
    writeEnumsYaml(out, db, ontology_id);
    return out;
}

std::string exportLinkmlFromBundleJson(std::string_view bundle_json, std::string_view ontology_id,
                                       const BundleImporter& import) {
    // A scratch database that lasts for this call. Its tables must be created before the import
    // fills them; after that the export is the same as for a stored ontology.
    const Database db = Database::openInMemory();
    db.applyStandaloneSchema();
    import(db, bundle_json);
    return exportLinkmlFromDb(db, ontology_id);
}

std::optional<std::string_view> jsonStringField(std::string_view json, std::string_view name) {
    // Finds the name, then checks that it is a key: a quote before it, a quote and a colon after
    // it. In {"linkml_class":"Person"} the name is at 2, pos becomes 14, the value's opening quote
    // is at 16, and the result is bytes 17 to 22.
    const std::size_t at = json.find(name);
    if (at == std::string_view::npos || at == 0) {
        return std::nullopt;
    }
    if (json[at - 1] != '"') {
        return std::nullopt;
    }
    std::size_t pos = at + name.size();
    if (json.size() < pos + 3 || json[pos] != '"' || json[pos + 1] != ':') {
        return std::nullopt;
    }
    pos += 2;
    while (pos < json.size() && (json[pos] == ' ' || json[pos] == '\t')) {
        ++pos;
    }
    // A value that is not a string, such as null, gives nullopt just like a missing field, and the
    // callers use their fallback or leave the line out.
    if (pos >= json.size() || json[pos] != '"') {
        return std::nullopt;
    }
    const std::size_t start = pos + 1;
    const std::size_t end = json.find('"', start);
    if (end == std::string_view::npos) {
        return std::nullopt;
    }
    // A view into json, so the caller must keep that text alive while using it.
    return json.substr(start, end - start);
}

} // namespace linkml_interchange
