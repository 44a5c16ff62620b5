// LinkML interchange: a schema written in LinkML YAML comes in as a taxonomies bundle plus an
// N-Triples text, and a stored ontology goes out as LinkML YAML again.
//
// - The reader understands a small line-oriented YAML subset (two-space block mappings, the one
//   imports list, single-line scalars, full-line comments) and never reports a syntax error:
//   anything outside the subset is skipped, so schemas written for richer tools still compile.
// - The loader follows local imports (each file read once, cycles refused) and merges them into
//   one `Schema`; imports of LinkML's own library are not followed.
// - The compiler decides which classes and slots become entity and edge types, expands CURIEs and
//   writes both texts in a fixed byte layout, so diffs of compiled schemas are meaningful.
// - The exporter fills a fixed YAML template from the ontology tables.
//
// Nothing here keeps state between calls; every function may run on any thread with its own
// connection. Failures raise `Failure`. The bundle import lives in a layer above this one, so
// the two entry points that need it take it from their caller as a `BundleImporter`.
#pragma once

#include "base/text_hash.hpp"
#include "store/facet_sqlite.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace linkml_interchange {

// ---------------------------------------------------------------------------------------------
// The schema record

struct Prefix {
    std::string key{};
    std::string value{};
};

struct Annotation {
    std::string key{};
    std::string value{};
};

struct ClassDef {
    std::string name{};
    std::optional<std::string> is_a{};
    std::optional<std::string> class_uri{};
    std::optional<std::string> description{};
    std::vector<Annotation> annotations{};
    // False for a class merged in from an imported file.
    bool is_root = true;
    bool abstract = false;
    bool mixin = false;
};

struct SlotDef {
    std::string name{};
    std::optional<std::string> domain{};
    std::optional<std::string> range{};
    std::optional<std::string> slot_uri{};
    std::optional<std::string> description{};
    std::vector<Annotation> annotations{};
    bool is_root = true;
};

struct EnumValue {
    std::string value{};
    std::optional<std::string> meaning{};
    std::optional<std::string> description{};
};

struct EnumDef {
    std::string name{};
    std::optional<std::string> description{};
    // The file's default prefix as read before the enum's header line; kept through a merge.
    std::optional<std::string> namespace_{};
    std::vector<Annotation> annotations{};
    std::vector<EnumValue> values{};
};

struct Schema {
    std::string source_path{};
    std::optional<std::string> id{};
    std::optional<std::string> name{};
    std::optional<std::string> title{};
    std::optional<std::string> version{};
    std::optional<std::string> default_prefix{};
    // File order, repeats kept by the reader; the loader keeps the first of each key.
    std::vector<Prefix> prefixes{};
    std::vector<std::string> imports{};
    std::vector<ClassDef> classes{};
    std::vector<SlotDef> slots{};
    std::vector<EnumDef> enums{};
};

// Views into the line being read.
struct KeyValue {
    std::string_view key;
    std::string_view value;
};

// ---------------------------------------------------------------------------------------------
// Reader

inline constexpr std::size_t kMaxSchemaFileBytes = 4 * 1024 * 1024;

// Reads one file (relative paths against the working directory) and parses it; imports are not
// followed. Raises FileNotFound, BadRequest for anything but a regular file (checked without
// blocking, before reading), StreamTooLong past 4 MiB, and the other read errors.
Schema parseSchemaFile(const std::string& path);

// The parse of `content` as if read from `source_path`. Never fails on content.
Schema parseSchemaText(std::string_view source_path, std::string_view content);

// Splits at the first ':'; key and value trimmed of spaces and tabs. Absent without a colon.
std::optional<KeyValue> splitYamlKeyValue(std::string_view text);

// A scalar as stored: trimmed; "|" and ">" give the empty text; one pair of matching quotes is
// removed (escapes are not decoded); everything else is kept as written.
std::string dupeYamlScalar(std::string_view raw);

// True only for the trimmed text "true".
bool parseBool(std::string_view value);

// ---------------------------------------------------------------------------------------------
// Loader

// The files of one load: those being loaded (the current chain) and those finished.
struct ImportLoadContext {
    std::set<std::string> visiting;
    std::set<std::string> loaded;
};

// The root file merged with everything it imports. Raises CyclicImport and the reader's errors.
// Each file is opened at the path as written (the root's as given, an import's as its text
// joined to the importing file's directory), so the system judges it as for any other input: a
// regular file followed by "/" fails (FileNotFound). The normalised path (below) is the file's
// identity for the cycle check and for loading it once, and its `source_path`.
Schema loadSchema(const std::string& root_path);
Schema loadSchemaWithContext(ImportLoadContext& context, std::string_view path);

// Lexical path resolution: no file system, no working directory. "" and "." segments go, ".."
// removes a segment (or stays at the front of a relative path); "/" starts an absolute path.
std::string normalizePath(std::string_view path);

// The normalised path an import text names, relative to the importing file's directory; a bare
// name gets ".yaml" appended unless it begins with "./" or "../".
std::string resolveImportPath(std::string_view importer_path, std::string_view import_text);

// ---------------------------------------------------------------------------------------------
// Projection rules, CURIE expansion and triples

// Lookups over one schema; keys and values point into the schema, which must outlive the index.
struct SchemaIndex {
    explicit SchemaIndex(const Schema& schema);

    // Names from the schema file: keyed hash.
    std::unordered_map<std::string_view, std::string_view, text_hash::Hash> native_type_by_class;
    std::unordered_map<std::string_view, std::string_view, text_hash::Hash> class_uri_by_name;
    std::unordered_set<std::string_view, text_hash::Hash> enum_names;
    // The value of the first prefix entry of each key, for CURIE expansion.
    std::unordered_map<std::string_view, std::string_view, text_hash::Hash> prefix_by_key;
};

inline constexpr std::string_view kNativeEntityTypeKey = "quellfin.native_entity_type";
inline constexpr std::string_view kNativeEdgeTypeKey = "quellfin.native_edge_type";
inline constexpr std::string_view kLayerKey = "quellfin.layer";
inline constexpr std::string_view kNamespaceKey = "quellfin.namespace";

// The first annotation with this key.
std::optional<std::string_view> annotationValue(const std::vector<Annotation>& annotations,
                                                std::string_view key);
std::string_view nativeEntityType(const ClassDef& class_def);
std::string_view nativeEdgeType(const SlotDef& slot);
std::string_view nativeEntityTypeByName(const SchemaIndex& index, std::string_view class_name);

bool shouldProjectClass(const ClassDef& class_def);
bool shouldProjectSlot(const SchemaIndex& index, const SlotDef& slot);
bool isPrimitiveRange(std::string_view range);
bool isObjectRange(const SchemaIndex& index, const std::optional<std::string>& range);

// An IRI for a CURIE, a bare name (through the default prefix, else "quellfin") or an IRI; a
// text no prefix entry matches comes back unchanged.
std::string expandCurie(const Schema& schema, std::string_view value);
std::optional<std::string> expandCurie(const Schema& schema,
                                       const std::optional<std::string>& value);
// The same through the index's prefix table, for a compile that expands one text per class and
// slot: a schema may declare as many prefixes as it has definitions.
std::string expandCurie(const Schema& schema, const SchemaIndex& index, std::string_view value);

inline constexpr std::string_view kGeneratedSourceLine = "generated by loomcore linkml interchange";

// Every triple of the projected classes, then of the projected slots, appended to both texts.
void emitTriples(const Schema& schema, const SchemaIndex& index, std::string_view ontology_id,
                 std::size_t& triple_counter, std::string& bundle, std::string& ntriples);
// One bundle row (comma before it unless it is the first) and one N-Triples line.
void emitTriple(std::string_view ontology_id, std::size_t& triple_counter, std::string& bundle,
                std::string& ntriples, std::string_view subject, std::string_view predicate,
                std::string_view object, bool object_is_literal);
// A backslash before every '"' and '\'.
std::string escapeLiteral(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Compiler

struct CompileOptions {
    std::string_view input_path{};
    // Used unchanged: callers canonicalise it.
    std::string_view workspace_id{};
    std::string_view ontology_id{};
    std::optional<std::string_view> ontology_name{};
};

struct CompileResult {
    std::string bundle_json;
    std::string ntriples;
    std::size_t entity_type_count = 0;
    std::size_t edge_type_count = 0;
    std::size_t enum_value_count = 0;
    std::size_t triple_count = 0;
    // Where the ontology row's workspace value lies in `bundle_json` (see sharedOntologyBundle).
    std::size_t ontology_workspace_at = 0;
    std::size_t ontology_workspace_bytes = 0;
};

// Loads the schema with its imports and compiles it. Raises the loader's errors before anything
// is produced.
CompileResult compileLinkmlToBundle(const CompileOptions& options);
// The compile of an already loaded schema (`options.input_path` is not used).
CompileResult compileSchema(const Schema& schema, const CompileOptions& options);

// The part of the id after its last "::"; the whole id when it has none or is shorter than two.
std::string_view lastOntologySegment(std::string_view ontology_id);
std::string_view enumNamespace(const Schema& schema, const EnumDef& enum_def);

// Compact JSON object texts stored as the rows' metadata.
std::string annotationsJson(const std::vector<Annotation>& annotations);
std::string ontologyMetadataJson(const Schema& schema);
std::string enumMetadataJson(const EnumDef& enum_def);
std::string enumValueMetadataJson(const EnumValue& value);
std::string classMetadataJson(const Schema& schema, const ClassDef& class_def);
std::string slotMetadataJson(const Schema& schema, const SlotDef& slot);
std::string classMetadataJson(const Schema& schema, const SchemaIndex& index,
                              const ClassDef& class_def);
std::string slotMetadataJson(const Schema& schema, const SchemaIndex& index, const SlotDef& slot);

// Loads a bundle text into a database, without overwrite. Supplied by the bundle layer.
using BundleImporter =
    std::function<void(const facet_sqlite::Database& db, std::string_view bundle_json)>;

// The compiled bundle with its ontology row's workspace null: loaded into a shared ontology, it
// writes the compiled rows and leaves the ontology shared, where the own form would try to hand
// the ontology to the workspace (which the bundle load refuses).
std::string sharedOntologyBundle(const CompileResult& result);

// Loads a compiled bundle through `import`; its errors propagate unchanged.
void importCompiledBundle(const facet_sqlite::Database& db, std::string_view bundle_json,
                          const BundleImporter& import);

// Where and how a compiled schema is stored (`storeCompiledOntology`).
struct CompiledOntologyTarget {
    std::string_view workspace_id;
    std::string_view ontology_id;
    // The ontology is a shared one (no workspace), which stays shared: the bundle is loaded in
    // its shared form (sharedOntologyBundle).
    bool shared = false;
    // The workspace gets the domain profile "syndic" and the ontology that profile's seed.
    bool seed_syndic = false;
};

// Stores a compiled schema as one transaction: the workspace made (or touched) with its default
// ontology bootstrapped, the bundle loaded through `import`, the seed when asked for, and the
// ontology made the workspace's default. Committed apart, another process writing the file could
// take the write lock in between and keep it past the busy timeout, and the caller would fail
// with the ontology stored but neither seeded nor the default; a refused bundle leaves no
// workspace behind. Inside an open transaction it joins it, and the caller's commit decides.
// The checks on the ontology's owner are the caller's, made before. Raises the errors of each
// step unchanged, and ExecFailed when the transaction cannot begin or commit.
void storeCompiledOntology(const facet_sqlite::Database& db, const CompileResult& result,
                           const CompiledOntologyTarget& target, const BundleImporter& import);

// ---------------------------------------------------------------------------------------------
// Exporter

namespace sql {

inline constexpr std::string_view kExportOntologySql =
    "SELECT name, version FROM ontologies WHERE ontology_id = ?1";

inline constexpr std::string_view kExportEntityTypesSql =
    "SELECT entity_type, label, metadata_json FROM ontology_entity_types WHERE ontology_id = ?1 "
    "ORDER BY entity_type";

inline constexpr std::string_view kExportEdgeTypesSql =
    "SELECT edge_type, source_entity_type, target_entity_type, metadata_json FROM "
    "ontology_edge_types WHERE ontology_id = ?1 ORDER BY edge_type";

inline constexpr std::string_view kExportEnumsSql = R"sql(SELECT d.namespace, d.dimension, v.value
FROM ontology_dimensions d
LEFT JOIN ontology_values v
ON v.ontology_id = d.ontology_id
AND v.namespace = d.namespace
AND v.dimension = d.dimension
WHERE d.ontology_id = ?1
ORDER BY d.namespace, d.dimension, v.value_id)sql";

} // namespace sql

// The base of the "id:" line, followed there by the ontology id.
inline constexpr std::string_view kOntologyBaseIri = "https://quellfin.local/ontology/";
// The value of the exported "quellfin" prefix.
inline constexpr std::string_view kQuellfinPrefixIri = "https://quellfin.org/ontology/";
inline constexpr std::string_view kLinkmlPrefixIri = "https://w3id.org/linkml/";

// The ontology as LinkML YAML, every value written as stored. Raises MissingRow for an unknown id
// and for a NULL where a text is needed (an entity type without a label among them), StepFailed
// when a step fails.
std::string exportLinkmlFromDb(const facet_sqlite::Database& db, std::string_view ontology_id);

// Loads the bundle through `import` into a private in-memory database and exports from there.
std::string exportLinkmlFromBundleJson(std::string_view bundle_json, std::string_view ontology_id,
                                       const BundleImporter& import);

// A byte scan, not a parse: the string value of the first occurrence of `"name":`, escapes not
// decoded. Absent when that occurrence is not a member with a string value.
std::optional<std::string_view> jsonStringField(std::string_view json, std::string_view name);

} // namespace linkml_interchange
