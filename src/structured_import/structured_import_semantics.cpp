// Inference of the semantics proposal: entries built from the contracts in document order, input
// profiles from one source, and the proposal written by the JSON writer.
#include "structured_import/structured_import_semantics.hpp"

#include "base/diagnostics.hpp"
#include "base/errors.hpp"
#include "base/fd_io.hpp"
#include "base/text_hash.hpp"
#include "store/workspace_sqlite.hpp"

#include <functional>
#include <unordered_map>

namespace structured_import_semantics {

namespace {

using json_reader::Kind;
using json_reader::Value;

const Value* member(const Value* object, std::string_view key) {
    // Accepts null and values that are not objects, so lookups can be chained without a check
    // between them. The pointer returned points into the document, which must outlive it.
    return object && object->kind == Kind::object ? object->find(key) : nullptr;
}

const Value* stringMember(const Value* object, std::string_view key) {
    const Value* value = member(object, key);
    // A member of the wrong kind counts as absent: {"name": 5} has no string "name".
    return value && value->kind == Kind::string ? value : nullptr;
}

const Value* objectMember(const Value* object, std::string_view key) {
    const Value* value = member(object, key);
    return value && value->kind == Kind::object ? value : nullptr;
}

// A non-empty array member, or null.
const Value* itemsMember(const Value* object, std::string_view key) {
    const Value* value = member(object, key);
    // An empty array is treated like a missing one, which lets callers take items.front() without
    // testing the size.
    return value && value->kind == Kind::array && !value->items.empty() ? value : nullptr;
}

// The model's entity types: null when the member is absent; InvalidModel when it is not an array.
const Value* entityTypes(const Value& model) {
    // Calls find on the model directly, without the kind check that the helpers above make;
    // inferSemanticsJson has already refused a model that is not an object.
    const Value* types = model.find("entity_types");
    if (types && types->kind != Kind::array) {
        raise(Error::InvalidModel, "entity_types is not an array");
    }
    return types;
}

bool contains(std::string_view name, std::string_view part) {
    // Plain substring search, sensitive to case and blind to word boundaries.
    return name.find(part) != std::string_view::npos;
}

} // namespace

// Puts a single slash at the seam: "data/" with "/a.csv", "data" with "a.csv" and "data" with
// "/a.csv" all give "data/a.csv". An empty directory gives "/a.csv", a path from the root, which
// is why callers replace a missing directory with ".".
std::string joinPath(std::string_view dir, std::string_view name) {
    std::string out(dir);
    const bool dir_ends = !out.empty() && out.back() == '/';
    const bool name_starts = !name.empty() && name.front() == '/';
    if (dir_ends && name_starts) {
        name.remove_prefix(1);
    } else if (!dir_ends && !name_starts) {
        out += '/';
    }
    out += name;
    return out;
}

// Gives "a.csv" for "data/a.csv", the whole text when there is no slash, and an empty view when
// the path ends in one. The view points into the argument and lives no longer than it.
std::string_view lastComponent(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The directory part of a path as dirname gives it; nullopt when there is none.
std::optional<std::string> directoryOf(std::string_view path) {
    // Trailing slashes do not count as a component: "a/b//" is cut to "a/b" and yields "a". The
    // size test keeps a lone "/" from being cut down to nothing.
    while (path.size() > 1 && path.back() == '/') {
        path.remove_suffix(1);
    }
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view dir = path.substr(0, slash);
    // Removes the rest of a doubled separator: for "a//b" the last slash is at index 2, the cut
    // leaves "a/", and this loop makes it "a".
    while (dir.size() > 1 && dir.back() == '/') {
        dir.remove_suffix(1);
    }
    // For "/a.csv" the part before the slash is empty, and the directory is then the root, not the
    // current folder. A bare "a.csv" has already returned nullopt above.
    return std::string(dir.empty() ? "/" : dir);
}

namespace {

// Members of the mapping's "entities" object whose value is an object with a string "csv".
template <typename Visit> void forEachEntityFile(const Value* mapping, Visit&& visit) {
    // A null mapping simply gives no entities here, so callers without a mapping need no branch of
    // their own.
    const Value* entities = objectMember(mapping, "entities");
    if (!entities) {
        return;
    }
    for (const auto& [name, entity] : entities->members) {
        if (const Value* csv = stringMember(&entity, "csv")) {
            // The visitor steers the walk: true ends it, false goes on to the next entity. A
            // lookup returns true on its first match, a collector returns false throughout.
            if (visit(name, csv->text)) {
                return;
            }
        }
    }
}

} // namespace

// Writes one complete object and no key before it, so the writer must stand where a value may
// follow. writeProposal uses it both after a key and as an array element.
void InputProfile::write(json_writer::Writer& writer) const {
    writer.beginObject();
    writer.key("path");
    writer.string(path);
    writer.key("table_name");
    writer.string(table_name);
    writer.key("row_count");
    writer.integer(row_count);
    writer.key("columns");
    writer.beginArray();
    for (const ColumnProfile& column : columns) {
        writer.beginObject();
        writer.key("name");
        writer.string(column.name);
        writer.key("non_empty");
        writer.integer(column.non_empty);
        writer.endObject();
    }
    writer.endArray();
    writer.endObject();
}

InputProfile buildInputProfile(std::string_view path, std::string_view table_name,
                               const structured_import::CsvTable& table) {
    InputProfile profile{std::string(path),
                         std::string(table_name),
                         static_cast<std::int64_t>(table.rows.size()),
                         {}};
    profile.columns.reserve(table.headers.size());
    // The counts are matched to the headers by position in the loop below, so this vector must
    // hold an entry for each header.
    const std::vector<std::int64_t> non_empty = structured_import::countNonEmptyColumns(table);
    for (std::size_t c = 0; c < table.headers.size(); ++c) {
        profile.columns.push_back({table.headers[c], non_empty[c]});
    }
    return profile;
}

// The order of the tests decides. The type goes before the name, so "status" of type "ref" is
// "fk"; status goes before label, so "status_label" is "status". The id test needs the whole name:
// "client_id" of type "text" ends up as "attribute". The views returned point at literals and stay
// valid.
std::string_view inferColumnRole(std::string_view name, std::string_view type) {
    if (type == "ref" || type == "ref_list") {
        return "fk";
    }
    if (name == "id" || name == "record_id") {
        return "id";
    }
    if (contains(name, "statut") || contains(name, "status")) {
        return "status";
    }
    // These are substring tests, so "nombre" also counts as a label because it contains "nom".
    if (contains(name, "nom") || contains(name, "label") || contains(name, "libelle")) {
        return "label";
    }
    return "attribute";
}

namespace {

// The key and content column hints of the mapping's value for one entity type (null when the
// mapping has none): record_id and content unless it names others. Given the value, not the
// mapping: the caller finds each entity's value once.
EntityMappingHints entityMappingHints(const Value* hinted) {
    EntityMappingHints hints;
    if (!hinted) {
        return hints;
    }
    if (const Value* key = stringMember(hinted, "record_id_column")) {
        hints.key_column = key->text;
    }
    // Just the first element is considered: ["title", "body"] gives "title", while [3, "body"]
    // keeps the default, since the search does not move on to the second element.
    if (const Value* content = itemsMember(hinted, "content_columns")) {
        if (content->items.front().kind == Kind::string) {
            hints.content_column = content->items.front().text;
        }
    }
    return hints;
}

} // namespace

std::string buildEntityNotesJson(const Value& entity_type) {
    // The text is assembled by hand as a JSON object. Since "source" is written first, each
    // optional field can begin with its own comma. For a schema_id of "s1" the result is
    // {"source":"structured_import","schema_id":"s1"}.
    std::string notes = "{\"source\":\"structured_import\"";
    if (const Value* schema = stringMember(&entity_type, "schema_id")) {
        notes += ",\"schema_id\":\"";
        structured_import::jsonAppendEscaped(notes, schema->text);
        notes += '"';
    }
    // The key changes on the way: the model's "ontology" is stored as "entity_family".
    if (const Value* family = stringMember(&entity_type, "ontology")) {
        notes += ",\"entity_family\":\"";
        structured_import::jsonAppendEscaped(notes, family->text);
        notes += '"';
    }
    notes += '}';
    return notes;
}

// Yields one row per entity type with a string name, in model order. Types are not merged, so a
// name declared twice gives two rows.
std::vector<TableSemantics> buildTableSemantics(const Value& model, const Value* mapping) {
    std::vector<TableSemantics> tables;
    const Value* types = entityTypes(model);
    if (!types) {
        return tables;
    }
    // The mapping's entities by name, gathered once: looked for per entity type, a model and a
    // mapping of many names cost the product of their sizes.
    std::unordered_map<std::string_view, const Value*, text_hash::Hash, std::equal_to<>> entities;
    if (const Value* members = objectMember(mapping, "entities");
        members && members->kind == Kind::object) {
        entities.reserve(members->members.size());
        for (const auto& [entity, value] : members->members) {
            // Keys and pointers refer into the mapping, which must stay unchanged while this map
            // is in use. If a name occurs twice, emplace keeps the first value.
            entities.emplace(entity, &value);
        }
    }
    for (const Value& type : types->items) {
        const Value* name = stringMember(&type, "name");
        if (!name) {
            continue;
        }
        const auto hinted = entities.find(std::string_view(name->text));
        // An entity type that the mapping does not mention passes null and so gets the default key
        // and content columns; it is not left out of the proposal.
        EntityMappingHints hints =
            entityMappingHints(hinted == entities.end() ? nullptr : hinted->second);
        // The hints are a local copy made for this type, so their strings can be moved out into
        // the row.
        tables.push_back({name->text, buildEntityNotesJson(type), std::move(hints.key_column),
                          std::move(hints.content_column)});
    }
    return tables;
}

// Flattens the model into one row per usable facet, grouped by entity type in model order. Nothing
// here depends on the mapping.
std::vector<ColumnSemantics> buildColumnSemantics(const Value& model) {
    std::vector<ColumnSemantics> columns;
    const Value* types = entityTypes(model);
    if (!types) {
        return columns;
    }
    for (const Value& type : types->items) {
        const Value* table = stringMember(&type, "name");
        const Value* facets = itemsMember(&type, "facets");
        if (!table || !facets) {
            // A type without facets gives no column, yet buildTableSemantics still lists it as a
            // table.
            continue;
        }
        for (const Value& facet : facets->items) {
            const Value* name = stringMember(&facet, "name");
            const Value* semantic = stringMember(&facet, "type");
            // Both the name and the type are needed, as the role is inferred from the two. The
            // drift check asks for the name alone, so a facet without a type is a model column
            // there but has no semantics here.
            if (!name || !semantic) {
                continue;
            }
            const std::string_view role = inferColumnRole(name->text, semantic->text);
            const Value* required = member(&facet, "required");
            // A column is nullable unless "required" is the JSON boolean true. An absent member,
            // false, or the text "true" all leave it nullable.
            ColumnSemantics column{
                table->text,
                name->text,
                std::string(role),
                semantic->text,
                !(required && required->kind == Kind::boolean && required->boolean),
                std::nullopt};
            // The "fk" role comes from the types "ref" and "ref_list" alone. A target of "client"
            // gives "ref:client"; without a string target the field stays empty and writeProposal
            // leaves its key out.
            if (role == "fk") {
                if (const Value* target = stringMember(&facet, "target")) {
                    column.graph_usage = "ref:" + target->text;
                }
            }
            columns.push_back(std::move(column));
        }
    }
    return columns;
}

void appendRelationRow(std::vector<RelationSemantics>& rows, std::string_view source_type,
                       std::string_view target_type, std::string_view fk_column,
                       std::string_view label) {
    rows.push_back({std::string(source_type), std::string(target_type), std::string(fk_column),
                    std::string(label)});
}

// Collects relations from two places, the mapping's contract first and the model's declarations
// after it. Duplicates are not removed: a relation present in both appears twice.
std::vector<RelationSemantics> buildRelationSemantics(const Value& model, const Value* mapping) {
    std::vector<RelationSemantics> relations;
    if (const Value* contract = itemsMember(mapping, "contract_relations")) {
        for (const Value& element : contract->items) {
            const Value* source = stringMember(&element, "source_type");
            const Value* target = stringMember(&element, "target_type");
            const Value* label = stringMember(&element, "edge_label");
            const Value* column = stringMember(&element, "source_ref_column");
            // A contract relation must be complete; one missing string drops it. The model's
            // relations below are treated less strictly and may lack a column.
            if (source && target && label && column) {
                appendRelationRow(relations, source->text, target->text, column->text, label->text);
            }
        }
    }
    if (const Value* declared = itemsMember(&model, "graph_relations")) {
        for (const Value& element : declared->items) {
            const Value* source = member(&element, "source_type");
            const Value* target = member(&element, "target_type");
            // "edge_label" is chosen whenever it exists, so a non-string one is not replaced by
            // "label" but makes the element unusable.
            const Value* label = member(&element, "edge_label");
            if (!label) {
                label = member(&element, "label");
            }
            if (!source || !target || !label || source->kind != Kind::string ||
                target->kind != Kind::string || label->kind != Kind::string) {
                continue;
            }
            const Value* column = stringMember(&element, "source_ref_column");
            // Unlike the label above, a "source_ref_column" that is not a string does fall back to
            // "via_column", because stringMember treats it as absent.
            if (!column) {
                column = stringMember(&element, "via_column");
            }
            // A relation without a column is kept with an empty fk_column, so later readers have
            // to accept the empty text.
            appendRelationRow(relations, source->text, target->text,
                              column ? std::string_view(column->text) : std::string_view(),
                              label->text);
        }
    }
    return relations;
}

std::vector<SourceMapping> buildSourceMappings(std::string_view workspace_id,
                                               const Value* mapping) {
    std::vector<SourceMapping> mappings;
    forEachEntityFile(mapping, [&](const std::string& entity, const std::string& csv) {
        // The source key joins workspace and path as written in the mapping: workspace "w1" and
        // "data/a.csv" give "w1:data/a.csv". The path is not normalised, so two spellings of one
        // file give two keys.
        mappings.push_back({std::string(workspace_id) + ":" + csv, "structured_import_facet_graph",
                            entity, "{\"pipeline\":\"structured-import\"}"});
        return false;
    });
    // The nested lookup copes with a null mapping and a missing "import_ready"; in both cases no
    // row is added.
    if (const Value* facets = stringMember(objectMember(mapping, "import_ready"), "facets_csv")) {
        std::string metadata = "{\"path\":\"";
        // The path goes into JSON text built by hand, so quotes and backslashes in it must be
        // escaped or the metadata would not parse at registration.
        structured_import::jsonAppendEscaped(metadata, facets->text);
        metadata += "\"}";
        // This row names no target table, and registerSourceMapping then skips the table lookup.
        mappings.push_back({std::string(workspace_id) + ":import_ready:facets",
                            "structured_import_ready", std::nullopt, std::move(metadata)});
    }
    return mappings;
}

std::string stripExtension(std::string_view name) {
    // Cuts at the last dot: "a.b.csv" becomes "a.b" and ".csv" becomes empty. Directories are not
    // considered, so callers pass a last component; "v1.2/data" would be cut inside its folder
    // name.
    const std::size_t dot = name.rfind('.');
    return std::string(dot == std::string_view::npos ? name : name.substr(0, dot));
}

void appendInputProfilesFromDir(std::vector<InputProfile>& profiles, const std::string& dir,
                                const Value* mapping) {
    // The listing's own type: a link to a file is skipped, and so is an entry whose type the
    // file system does not report.
    std::vector<std::string> paths;
    fd_io::listRegularFiles(dir, paths, fd_io::Listing::this_folder);
    for (const std::string& path : paths) {
        const std::string_view name = lastComponent(path);
        // The suffixes are case-sensitive, so "A.CSV" is passed over just like "notes.txt".
        if (name.size() < 4 ||
            !(name.ends_with(".csv") || name.ends_with(".json") || name.ends_with(".toon"))) {
            continue;
        }
        std::optional<std::string> table_name;
        forEachEntityFile(mapping, [&](const std::string& entity, const std::string& csv) {
            // Compares file names without their folders, so "in/a.csv" in the mapping matches
            // "a.csv" in this directory. The first entity that matches wins, as returning true
            // ends the walk.
            if (lastComponent(csv) == name) {
                table_name = entity;
                return true;
            }
            return false;
        });
        // A file that cannot be read as a table raises and ends the inference. The mapping variant
        // below skips such a file, and the drift check's directory walk skips it too.
        const structured_import::CsvTable table = structured_import::readTableFile(path);
        profiles.push_back(
            buildInputProfile(path, table_name ? *table_name : stripExtension(name), table));
    }
}

void appendInputProfilesFromMapping(std::vector<InputProfile>& profiles,
                                    const std::string& mapping_path, const Value& mapping) {
    // Paths in the mapping are relative to the mapping's own folder: "cfg/map.json" naming "a.csv"
    // reads "cfg/a.csv", whatever the working directory is.
    const std::string base = directoryOf(mapping_path).value_or(".");
    forEachEntityFile(&mapping, [&](const std::string& entity, const std::string& csv) {
        const std::string path = joinPath(base, csv);
        try {
            const structured_import::CsvTable table = structured_import::readTableFile(path);
            // Reached only after a complete read, so a skipped file leaves no partial profile
            // behind. Exceptions other than Failure still pass through.
            profiles.push_back(buildInputProfile(path, entity, table));
        } catch (const Failure&) {
            // The mapping may name files that are not there yet; profiles are a convenience for
            // the reviewer, so an unreadable one is left out rather than failing the proposal.
        }
        return false;
    });
}

namespace {

// Appends the proposal to `out` in the form registerSemantics reads back. The names of the four
// lists and of their members are a contract between the two: rename one here and registration
// skips the entry or falls back to a default.
void writeProposal(std::string& out, const std::vector<TableSemantics>& tables,
                   const std::vector<ColumnSemantics>& columns,
                   const std::vector<RelationSemantics>& relations,
                   const std::vector<SourceMapping>& mappings,
                   const std::vector<InputProfile>& profiles) {
    json_writer::Writer w(out);
    w.beginObject();
    w.key("table_semantics");
    w.beginArray();
    for (const TableSemantics& t : tables) {
        w.beginObject();
        w.key("table_schema");
        w.string("structured");
        w.key("table_name");
        w.string(t.table_name);
        w.key("business_role");
        w.string("entity");
        w.key("generation_strategy");
        w.string("structured_import");
        // The three emit flags are constants, not inferred. Someone editing the proposal can set
        // one to false, and registerTable honours that.
        w.key("emit_facets");
        w.boolean(true);
        w.key("emit_graph_entity");
        w.boolean(true);
        w.key("emit_graph_relation");
        w.boolean(true);
        w.key("notes");
        w.string(t.notes);
        w.key("key_column");
        w.string(t.key_column);
        w.key("content_column");
        w.string(t.content_column);
        w.endObject();
    }
    w.endArray();
    w.key("column_semantics");
    w.beginArray();
    for (const ColumnSemantics& c : columns) {
        w.beginObject();
        w.key("table_schema");
        w.string("structured");
        w.key("table_name");
        w.string(c.table_name);
        w.key("column_name");
        w.string(c.column_name);
        w.key("column_role");
        w.string(c.column_role);
        // Repeats the role on purpose of two readers: registration stores "column_role" as the
        // role itself and copies "public_column_role" into the rich metadata.
        w.key("public_column_role");
        w.string(c.column_role);
        w.key("semantic_type");
        w.string(c.semantic_type);
        w.key("facet_key");
        w.string(c.column_name);
        w.key("is_nullable");
        w.boolean(c.is_nullable);
        // An absent value is left out instead of written as null; the same goes for "target_table"
        // further down.
        if (c.graph_usage) {
            w.key("graph_usage");
            w.string(*c.graph_usage);
        }
        w.endObject();
    }
    w.endArray();
    w.key("relation_semantics");
    w.beginArray();
    for (const RelationSemantics& r : relations) {
        w.beginObject();
        w.key("from_schema");
        w.string("structured");
        w.key("from_table");
        w.string(r.from_table);
        w.key("to_schema");
        w.string("structured");
        w.key("to_table");
        w.string(r.to_table);
        w.key("fk_column");
        w.string(r.fk_column);
        // The same kind is written for each relation, whatever the model says; a "ref_list" column
        // does not change it.
        w.key("relation_kind");
        w.string("many_to_one");
        w.key("graph_label");
        w.string(r.graph_label);
        w.endObject();
    }
    w.endArray();
    w.key("source_mappings");
    w.beginArray();
    for (const SourceMapping& m : mappings) {
        w.beginObject();
        w.key("source_key");
        w.string(m.source_key);
        w.key("source_kind");
        w.string(m.source_kind);
        if (m.target_table) {
            w.key("target_table");
            w.string(*m.target_table);
        }
        // The metadata is a JSON document carried as a string, so the writer escapes its quotes
        // once more and registration has to parse it separately.
        w.key("metadata_json");
        w.string(m.metadata_json);
        w.endObject();
    }
    w.endArray();
    // A single profile is written twice, as "input_profile" and as the one element of
    // "input_profiles". Two or more give just the list, and none gives neither key. Registration
    // reads neither.
    if (profiles.size() == 1) {
        w.key("input_profile");
        profiles.front().write(w);
    }
    if (!profiles.empty()) {
        w.key("input_profiles");
        w.beginArray();
        for (const InputProfile& profile : profiles) {
            profile.write(w);
        }
        w.endArray();
    }
    w.endObject();
}

} // namespace

std::string inferSemanticsJson(const InferOptions& options) {
    const Value model = structured_import::readJsonValue(options.model_path);
    // Only an object has members to infer from; reading any other document as an empty model
    // would hide a wrong file behind an empty proposal.
    if (model.kind != Kind::object) {
        raise(Error::InvalidModel, "the model is not a JSON object");
    }
    const Value* workspace = stringMember(&model, "workspace_id");
    // The id is required because it prefixes the source keys built below.
    if (!workspace) {
        raise(Error::InvalidModel, "the model has no string workspace_id");
    }
    std::optional<Value> mapping;
    if (options.mapping_path) {
        mapping = structured_import::readJsonValue(*options.mapping_path);
        if (mapping->kind != Kind::object) {
            raise(Error::InvalidMapping, "the mapping is not a JSON object");
        }
    }
    // Points into the optional above, so `mapping` must not be reassigned from here on. Null means
    // no mapping was given, which the builders accept.
    const Value* mapping_value = mapping ? &*mapping : nullptr;

    const std::vector<TableSemantics> tables = buildTableSemantics(model, mapping_value);
    const std::vector<ColumnSemantics> columns = buildColumnSemantics(model);
    const std::vector<RelationSemantics> relations = buildRelationSemantics(model, mapping_value);
    const std::vector<SourceMapping> mappings = buildSourceMappings(workspace->text, mapping_value);

    std::vector<InputProfile> profiles;
    // The first source that applies is the only one read: a given input path hides the directory,
    // and the mapping's files serve only when neither is given. The contracts have been checked by
    // now, so a bad model fails before any input is opened.
    if (!options.input_profiles) {
        // Nothing to read.
    } else if (options.input_path) {
        const structured_import::TabularBundle bundle =
            structured_import::readTabularBundle(*options.input_path);
        for (const structured_import::NamedTable& named : bundle.tables) {
            // Tables of one bundle share its path, so they are told apart by table name.
            profiles.push_back(buildInputProfile(*options.input_path, named.name, named.table));
        }
    } else if (options.input_dir) {
        appendInputProfilesFromDir(profiles, *options.input_dir, mapping_value);
    } else if (mapping) {
        // `mapping` is set only when mapping_path is, which makes both dereferences valid.
        appendInputProfilesFromMapping(profiles, *options.mapping_path, *mapping);
    }

    std::string out;
    writeProposal(out, tables, columns, relations, mappings, profiles);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Registration

namespace {

constexpr std::string_view kStructuredSchema = "structured";
constexpr std::string_view kDomainProfile = R"({"domain":"structured_import"})";

// The view points into the entry or at the fallback, so both must live as long as it is used. An
// empty string in the entry counts as a value and does not bring in the fallback.
std::string_view textOr(const Value& entry, std::string_view key, std::string_view fallback) {
    const Value* value = stringMember(&entry, key);
    return value ? std::string_view(value->text) : fallback;
}

std::optional<std::string_view> optionalText(const Value& entry, std::string_view key) {
    const Value* value = stringMember(&entry, key);
    return value ? std::optional<std::string_view>(value->text) : std::nullopt;
}

// Only a JSON boolean counts; the text "false" is not one.
bool flagOr(const Value& entry, std::string_view key, bool fallback) {
    const Value* value = member(&entry, key);
    return value && value->kind == Kind::boolean ? value->boolean : fallback;
}

// The objects of a non-empty array member, in order; other elements are skipped.
template <typename Visit>
void forEachEntry(const Value& proposal, std::string_view list, Visit&& visit) {
    // A list that is missing, empty or not an array is no error; a proposal may carry just some of
    // the four.
    const Value* items = itemsMember(&proposal, list);
    if (!items) {
        return;
    }
    for (const Value& entry : items->items) {
        if (entry.kind == Kind::object) {
            visit(entry);
        }
    }
}

std::uint64_t requireTableId(const facet_sqlite::Database& db, std::string_view workspace_id,
                             std::string_view schema, std::string_view table) {
    // Looks up and never allocates. Because registerSemantics handles the tables first, a table
    // from the same proposal is already there, as is one registered earlier.
    if (const auto id = workspace_sqlite::lookupTableId(db, workspace_id, schema, table)) {
        return *id;
    }
    diagnostics::error("register-semantics: unknown table '" + std::string(schema) + "." +
                       std::string(table) + "' in workspace '" + std::string(workspace_id) +
                       "'; declare it under table_semantics before referencing it");
    raise(Error::UnknownTable, std::string(schema) + "." + std::string(table));
}

std::uint64_t resolveOrAllocateTableId(const facet_sqlite::Database& db,
                                       std::string_view workspace_id, std::string_view schema,
                                       std::string_view table) {
    // A known table keeps its id, so registering a proposal again updates its row, and rows that
    // refer to the id stay attached.
    if (const auto id = workspace_sqlite::lookupTableId(db, workspace_id, schema, table)) {
        return *id;
    }
    // Asking for an id does not write a row, so the caller has to store one under it before the
    // next id is requested.
    return workspace_sqlite::nextTableId(db);
}

struct TableKey {
    std::string schema;
    std::string name;
};

// The schema and name stored on table row `table_id`, as the relation row copies them.
TableKey readTableKey(const facet_sqlite::Database& db, std::uint64_t table_id) {
    facet_sqlite::Statement stmt(db, sql::kTableNaturalKey);
    stmt.bindUint64(1, table_id);
    // The id comes from a lookup made just before, so a missing row or a NULL name means
    // inconsistent data and is raised instead of being copied into the relation.
    if (!stmt.step()) {
        raise(Error::NotFound, "table row " + std::to_string(table_id));
    }
    if (stmt.columnIsNull(1) || stmt.columnIsNull(2)) {
        raise(Error::MissingRow, "table row " + std::to_string(table_id) + " lacks its name");
    }
    return {stmt.columnText(1), stmt.columnText(2)};
}

void registerTable(const facet_sqlite::Database& db, std::string_view workspace_id,
                   const Value& entry) {
    const std::string_view schema = textOr(entry, "table_schema", kStructuredSchema);
    // Dereferenced without a check: registerSemantics calls this only for entries whose
    // "table_name" is a string.
    const std::string_view name = entry.find("table_name")->text;
    workspace_sqlite::TableSemanticUpsert row;
    row.table_id = resolveOrAllocateTableId(db, workspace_id, schema, name);
    row.workspace_id = workspace_id;
    row.schema_name = schema;
    row.table_name = name;
    row.key_column = textOr(entry, "key_column", "record_id");
    row.content_column = textOr(entry, "content_column", "content");
    // Metadata column, vector column and language are fixed here; the entry has no member that
    // changes them.
    row.metadata_column = "facets_json";
    row.vector_column = std::nullopt;
    row.language = "english";
    row.business_role = optionalText(entry, "business_role");
    row.generation_strategy = textOr(entry, "generation_strategy", "structured_import");
    row.notes = optionalText(entry, "notes");
    // The flags default to true. The text "false" is not a boolean and therefore leaves the flag
    // on.
    row.emit_facets = flagOr(entry, "emit_facets", true);
    row.emit_graph_entity = flagOr(entry, "emit_graph_entity", true);
    row.emit_graph_relation = flagOr(entry, "emit_graph_relation", true);
    workspace_sqlite::upsertTableSemanticFull(db, row);
}

void registerColumn(const facet_sqlite::Database& db, std::string_view workspace_id,
                    const Value& entry) {
    workspace_sqlite::ColumnSemanticUpsert row;
    // Raises UnknownTable when the column's table is not registered, before an id is asked for.
    row.table_id =
        requireTableId(db, workspace_id, textOr(entry, "table_schema", kStructuredSchema),
                       entry.find("table_name")->text);
    row.column_semantic_id = workspace_sqlite::nextColumnSemanticId(db);
    row.column_name = entry.find("column_name")->text;
    row.column_role = textOr(entry, "column_role", "unknown");
    row.data_type = optionalText(entry, "semantic_type");
    row.is_nullable = flagOr(entry, "is_nullable", true);
    // The row holds only a view of this text, so the local string must stay alive until the upsert
    // below has run.
    const std::optional<std::string> rich_meta = buildColumnRichMetaJson(entry);
    row.rich_meta = rich_meta ? std::optional<std::string_view>(*rich_meta) : std::nullopt;
    workspace_sqlite::upsertColumnSemanticFull(db, row);
}

void registerRelation(const facet_sqlite::Database& db, std::string_view workspace_id,
                      const Value& entry) {
    // Both ends must resolve before an id is asked for, so a relation to an unknown table ends the
    // registration with nothing written for it.
    const std::uint64_t source_id =
        requireTableId(db, workspace_id, textOr(entry, "from_schema", kStructuredSchema),
                       entry.find("from_table")->text);
    const std::uint64_t target_id =
        requireTableId(db, workspace_id, textOr(entry, "to_schema", kStructuredSchema),
                       entry.find("to_table")->text);
    const std::uint64_t id = workspace_sqlite::nextRelationSemanticId(db);
    const std::optional<std::string_view> label = optionalText(entry, "graph_label");
    const std::string metadata = buildRelationRichMetaJson(entry);
    // Schema and name are read back from the stored table rows, so the text in the relation agrees
    // with the ids bound beside it.
    const TableKey source = readTableKey(db, source_id);
    const TableKey target = readTableKey(db, target_id);

    facet_sqlite::Statement stmt(db, sql::kUpsertRelation);
    // The positions must match the statement's parameters. The label is bound twice: a missing one
    // becomes "relation" at 9 but stays absent at 12, so readers can still tell that none was
    // given.
    stmt.bindUint64(1, id)
        .bindText(2, workspace_id)
        .bindText(3, source.schema)
        .bindText(4, source.name)
        .bindText(5, target.schema)
        .bindText(6, target.name)
        .bindText(7, textOr(entry, "fk_column", ""))
        .bindText(8, textOr(entry, "relation_kind", "unknown"))
        .bindText(9, label.value_or("relation"))
        .bindUint64(10, source_id)
        .bindUint64(11, target_id)
        .bindOptionalText(12, label)
        .bindText(13, metadata);
    stmt.stepDone();
}

void registerSourceMapping(const facet_sqlite::Database& db, std::string_view workspace_id,
                           const Value& entry) {
    std::optional<std::uint64_t> target;
    if (const Value* table = stringMember(&entry, "target_table")) {
        // The schema is fixed, as a source mapping entry has no member for it. Without a
        // "target_table" the mapping is stored with no table id.
        target = requireTableId(db, workspace_id, kStructuredSchema, table->text);
    }
    // A source key names the file a table is loaded from, and no file path holds a NUL byte: the
    // load would refuse the mapping, so registering it is refused as well.
    if (entry.find("source_key")->text.find('\0') != std::string::npos) {
        raise(Error::InvalidArguments, "a source mapping's source_key holds a NUL byte");
    }
    const std::uint64_t id = workspace_sqlite::nextSourceMappingId(db);
    // An absent text becomes "{}", which passes the validity check below.
    const std::string_view metadata = textOr(entry, "metadata_json", "{}");
    // The column only ever holds JSON: a hand-edited text that does not parse would make every
    // later reader of the mapping fail, far from the proposal that caused it.
    if (!json_reader::isValid(metadata)) {
        raise(Error::InvalidModel, "metadata_json of source mapping '" +
                                       entry.find("source_key")->text + "' is not JSON");
    }
    workspace_sqlite::upsertSourceMapping(db, id, workspace_id, entry.find("source_key")->text,
                                          entry.find("source_kind")->text, target, metadata);
}

bool hasStrings(const Value& entry, std::string_view a, std::string_view b) {
    // Guards the register functions, which dereference these two members without testing them
    // again.
    return stringMember(&entry, a) && stringMember(&entry, b);
}

} // namespace

void appendJsonField(std::string& out, bool& written, std::string_view name,
                     std::string_view value) {
    // `written` tells whether the object already has a field, which decides the comma. Starting
    // from "{", fields a and b with values x and y give {"a":"x","b":"y" and the caller adds the
    // closing brace.
    if (written) {
        out += ',';
    }
    out += '"';
    // The name is appended as it is, without escaping, so it has to be a plain key such as the
    // literals passed in this file. The value is escaped.
    out += name;
    out += "\":\"";
    structured_import::jsonAppendEscaped(out, value);
    out += '"';
    written = true;
}

std::optional<std::string> buildColumnRichMetaJson(const Value& entry) {
    std::string out = "{";
    bool written = false;
    // The fixed list sets the order of the fields, so the same values give the same text whatever
    // their order in the entry.
    for (const std::string_view key :
         {"public_column_role", "semantic_type", "facet_key", "graph_usage", "projection_signal"}) {
        if (const Value* value = stringMember(&entry, key)) {
            appendJsonField(out, written, key, value->text);
        }
    }
    const Value* nullable = member(&entry, "is_nullable");
    // False is recorded as well as true. A value that is not a boolean is left out here, while
    // registerColumn stores the column as nullable.
    if (nullable && nullable->kind == Kind::boolean) {
        out += written ? "," : "";
        out += nullable->boolean ? "\"is_nullable\":true" : "\"is_nullable\":false";
        written = true;
    }
    if (!written) {
        // With nothing to record the result is nullopt rather than "{}", and registerColumn passes
        // that absence on.
        return std::nullopt;
    }
    out += '}';
    return out;
}

std::string buildRelationRichMetaJson(const Value& entry) {
    std::string out = R"({"source":"structured_import")";
    // Starts as true because "source" is already in the object, so the next field needs a comma.
    bool written = true;
    for (const std::string_view key : {"graph_label", "relation_kind"}) {
        if (const Value* value = stringMember(&entry, key)) {
            appendJsonField(out, written, key, value->text);
        }
    }
    out += '}';
    return out;
}

Value parseProposal(std::string_view proposal_json) {
    Value proposal = json_reader::parse(proposal_json);
    if (proposal.kind != Kind::object) {
        raise(Error::InvalidModel, "the proposal is not a JSON object");
    }
    return proposal;
}

RegisterReport registerSemantics(const facet_sqlite::Database& db, std::string_view workspace_id,
                                 const Value& proposal) {
    // Checked here as well as in parseProposal, since a caller may pass a value that did not come
    // from there.
    if (proposal.kind != Kind::object) {
        raise(Error::InvalidModel, "the proposal is not a JSON object");
    }
    RegisterReport report;
    // One transaction spans the four lists, and the commit is reached only when each entry went
    // through; a single unknown table or bad metadata text keeps the whole proposal from being
    // committed.
    facet_sqlite::Transaction tx(db);
    // The workspace comes from the argument, not from the proposal, and its row is written even
    // when the proposal holds no entries.
    workspace_sqlite::upsertWorkspace(db, workspace_id, kDomainProfile);
    // Tables must come first: columns, relations and source mappings find their table ids through
    // requireTableId, which would raise for a table of this proposal not yet written.
    forEachEntry(proposal, "table_semantics", [&](const Value& entry) {
        // Entries lacking the required strings are passed over without an error and are not
        // counted, here and in the lists below. Comparing the report with the proposal shows
        // whether any were skipped.
        if (stringMember(&entry, "table_name")) {
            registerTable(db, workspace_id, entry);
            ++report.tables;
        }
    });
    forEachEntry(proposal, "column_semantics", [&](const Value& entry) {
        if (hasStrings(entry, "table_name", "column_name")) {
            registerColumn(db, workspace_id, entry);
            ++report.columns;
        }
    });
    forEachEntry(proposal, "relation_semantics", [&](const Value& entry) {
        if (hasStrings(entry, "from_table", "to_table")) {
            registerRelation(db, workspace_id, entry);
            ++report.relations;
        }
    });
    forEachEntry(proposal, "source_mappings", [&](const Value& entry) {
        if (hasStrings(entry, "source_key", "source_kind")) {
            registerSourceMapping(db, workspace_id, entry);
            ++report.source_mappings;
        }
    });
    tx.commit();
    return report;
}

RegisterReport registerSemanticsJson(const facet_sqlite::Database& db,
                                     std::string_view workspace_id,
                                     std::string_view proposal_json) {
    // Parsing finishes before the transaction opens, so malformed text never touches the database.
    return registerSemantics(db, workspace_id, parseProposal(proposal_json));
}

} // namespace structured_import_semantics
