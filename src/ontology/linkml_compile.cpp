// The LinkML compiler: projection rules, CURIE expansion, triples and the bundle text.
//
// The bundle is written as text in a fixed layout of its own (one top-level member per line, one
// row per line) rather than through the bundle exporter, so that the same schema always compiles
// to the same bytes and a diff of two compiled schemas shows only what changed.
#include "base/errors.hpp"
#include "base/json_writer.hpp"
#include "base/text_hash.hpp"
#include "ontology/linkml_interchange.hpp"
#include "ontology/syndic_profile_seed.hpp"
#include "store/collections_sqlite.hpp"

#include <array>
#include <cstdint>
#include <unordered_set>

namespace linkml_interchange {
namespace {

constexpr std::string_view kRdfType = "http://www.w3.org/1999/02/22-rdf-syntax-ns#type";
constexpr std::string_view kRdfsLabel = "http://www.w3.org/2000/01/rdf-schema#label";
constexpr std::string_view kRdfsSubClassOf = "http://www.w3.org/2000/01/rdf-schema#subClassOf";
constexpr std::string_view kRdfsDomain = "http://www.w3.org/2000/01/rdf-schema#domain";
constexpr std::string_view kRdfsRange = "http://www.w3.org/2000/01/rdf-schema#range";
constexpr std::string_view kOwlClass = "http://www.w3.org/2002/07/owl#Class";
constexpr std::string_view kOwlObjectProperty = "http://www.w3.org/2002/07/owl#ObjectProperty";
constexpr std::string_view kSkosDefinition = "http://www.w3.org/2004/02/skos/core#definition";
// Goes into the bundle row of a literal. The N-Triples line writes the literal without a datatype,
// which RDF 1.1 reads as the same xsd:string.
constexpr std::string_view kXsdString = "http://www.w3.org/2001/XMLSchema#string";

// Matched exactly, with case: "integer" is primitive, while "Integer" is not and counts as an
// object range unless an enum has that name. The size is part of the type, so a further name needs
// the 12 raised too.
constexpr std::array<std::string_view, 12> kPrimitiveRanges = {
    "string",   "integer", "float",   "double", "boolean", "date",
    "datetime", "time",    "decimal", "curie",  "uri",     "ncname",
};

// A text value as every byte string of the bundle format: a JSON string when the bytes are
// well-formed UTF-8, else the array of their byte values.
void appendJsonText(std::string& out, std::string_view bytes) {
    if (json_writer::isWellFormedUtf8(bytes)) {
        json_writer::appendEscapedString(out, bytes);
        return;
    }
    json_writer::Writer writer(out);
    writer.string(bytes);
}

// An object member name must be a JSON string, so the byte-array form is not available for it: a
// name that is not well-formed UTF-8 keeps one code point per byte above 0x7F instead.
void appendJsonKey(std::string& out, std::string_view bytes) {
    if (json_writer::isWellFormedUtf8(bytes)) {
        json_writer::appendEscapedString(out, bytes);
        return;
    }
    std::string widened;
    // Twice the input is the upper bound, since each byte becomes one or two bytes.
    widened.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            widened += c;
        } else {
            // Two-byte UTF-8 form of the code point equal to the byte. For 0xE9, the shift gives 3
            // and so 0xC3, and the mask gives 0x29 and so 0xA9; together they encode U+00E9. The
            // widened text is therefore well-formed and can be escaped like any other.
            widened += static_cast<char>(0xC0 | (byte >> 6));
            widened += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    json_writer::appendEscapedString(out, widened);
}

// One "{ ... }" row: members joined by ", ", each key, ": " and value.
class Row {
  public:
    // Opens the row at once, so a Row is built only where its text belongs. No destructor closes
    // it: a row needs finish(), and nothing else may append to the same string between the two.
    explicit Row(std::string& out) : out_(out) { out_ += "{ "; }
    // Returns where the value starts in the output.
    std::size_t text(std::string_view key, std::string_view value) {
        name(key);
        // Taken after the key and before the value, so it points at the first byte of the value,
        // its opening quote if it is a JSON string. It is an offset and not a pointer because
        // later appends may reallocate the buffer.
        const std::size_t at = out_.size();
        appendJsonText(out_, value);
        return at;
    }
    // Keeps the key in the row when there is no value, so the rows of a section have the same
    // members.
    void optionalText(std::string_view key, std::optional<std::string_view> value) {
        if (value) {
            text(key, *value);
        } else {
            null(key);
        }
    }
    void integer(std::string_view key, std::uint64_t value) {
        name(key);
        out_ += std::to_string(value);
    }
    void boolean(std::string_view key, bool value) {
        name(key);
        out_ += value ? "true" : "false";
    }
    void null(std::string_view key) {
        name(key);
        out_ += "null";
    }
    void finish() { out_ += " }"; }

  private:
    void name(std::string_view key) {
        // The comma goes before each member but the first, so a caller need not know whether
        // another member follows.
        if (!first_) {
            out_ += ", ";
        }
        first_ = false;
        json_writer::appendEscapedString(out_, key);
        out_ += ": ";
    }
    std::string& out_;
    bool first_ = true;
};

// The top-level members, one per line, a comma ending every line but the last.
class Bundle {
  public:
    explicit Bundle(std::string& out) : out_(out) { out_ += "{\n"; }
    // Starts a member; its value follows.
    std::string& member(std::string_view key) {
        // Ends the previous member's line only once a further member starts. The value must be
        // appended to the returned string before the next call, as nothing here checks that one
        // was written.
        if (!first_) {
            out_ += ",\n";
        }
        first_ = false;
        out_ += "  ";
        json_writer::appendEscapedString(out_, key);
        out_ += ": ";
        return out_;
    }
    void emptyMember(std::string_view key) { member(key) += "[]"; }
    void finish() { out_ += "\n}\n"; }

  private:
    std::string& out_;
    bool first_ = true;
};

// A section of row lines: "[", each row on its own line after four spaces, "\n  ]".
class RowSection {
  public:
    // A section that gets no rows still reads as an empty array, spread over two lines, where
    // Bundle::emptyMember writes "[]".
    explicit RowSection(std::string& out) : out_(out) { out_ += '['; }
    std::string& nextRow() {
        if (!first_) {
            out_ += ',';
        }
        first_ = false;
        out_ += "\n    ";
        return out_;
    }
    void finish() { out_ += "\n  ]"; }

  private:
    std::string& out_;
    bool first_ = true;
};

// The IRI a class name referred to by is_a, domain or range stands for.
std::string referencedClassIri(const Schema& schema, const SchemaIndex& index,
                               std::string_view class_name) {
    // The class_uri recorded for the name is preferred, otherwise the name itself is expanded. A
    // name that no class of the schema has takes the second path too, so an undeclared class does
    // not stop the compile.
    const auto found = index.class_uri_by_name.find(class_name);
    return expandCurie(schema, index,
                       found != index.class_uri_by_name.end() ? found->second : class_name);
}

// The distinct namespace names in order of first use. A schema may give every enum a namespace of
// its own, so the names already listed are looked up in a set rather than scanned.
class NamespaceList {
  public:
    void appendIfMissing(std::string_view name) {
        // insert reports whether the name was new, so one lookup both tests and records it. For
        // "a", "b", "a" the list ends as "a", "b".
        if (seen_.insert(name).second) {
            names_.push_back(name);
        }
    }
    const std::vector<std::string_view>& names() const { return names_; }

  private:
    // Views, not copies: the strings behind them must outlive the list. In compileSchema they come
    // from enumNamespace, which returns views into the schema or a literal.
    std::vector<std::string_view> names_;
    // Names from the schema file: keyed hash.
    std::unordered_set<std::string_view, text_hash::Hash> seen_;
};

} // namespace

// ---------------------------------------------------------------------------------------------
// Projection rules

SchemaIndex::SchemaIndex(const Schema& schema) {
    // try_emplace leaves an existing entry alone: of several classes with one name, the first
    // decides the native type, and the first that has a class_uri decides the URI.
    for (const ClassDef& class_def : schema.classes) {
        native_type_by_class.try_emplace(class_def.name, nativeEntityType(class_def));
        if (class_def.class_uri) {
            class_uri_by_name.try_emplace(class_def.name, *class_def.class_uri);
        }
    }
    for (const EnumDef& enum_def : schema.enums) {
        enum_names.insert(enum_def.name);
    }
    // The first entry of a prefix wins here as well. This has to match the scan in
    // expandCurieWith, which stops at the first hit, or the overloads with and without an index
    // would expand a repeated prefix differently.
    for (const Prefix& prefix : schema.prefixes) {
        prefix_by_key.try_emplace(prefix.key, prefix.value);
    }
}

// Scans in order and stops at the first annotation with the key, so later duplicates have no
// effect. The result views the annotation's text and must not be used after that list changes.
// nullopt means the key is absent, which is not the same as an empty value.
std::optional<std::string_view> annotationValue(const std::vector<Annotation>& annotations,
                                                std::string_view key) {
    for (const Annotation& annotation : annotations) {
        if (annotation.key == key) {
            return annotation.value;
        }
    }
    return std::nullopt;
}

// The annotation overrides the class name: "Person" annotated with "party" becomes "party", and
// without the annotation it stays "Person".
std::string_view nativeEntityType(const ClassDef& class_def) {
    return annotationValue(class_def.annotations, kNativeEntityTypeKey).value_or(class_def.name);
}

std::string_view nativeEdgeType(const SlotDef& slot) {
    return annotationValue(slot.annotations, kNativeEdgeTypeKey).value_or(slot.name);
}

// A name that is not in the index comes back unchanged. The result may then view the argument, so
// class_name must live as long as the result is used.
std::string_view nativeEntityTypeByName(const SchemaIndex& index, std::string_view class_name) {
    const auto found = index.native_type_by_class.find(class_name);
    return found != index.native_type_by_class.end() ? found->second : class_name;
}

// Decides both the entity type rows and the class triples, which keeps the two sections in step. A
// non-empty native annotation is enough by itself. Without it the class must have is_root set,
// must not be a mixin and must not lie in one of the two excluded layers.
bool shouldProjectClass(const ClassDef& class_def) {
    const auto native = annotationValue(class_def.annotations, kNativeEntityTypeKey);
    if (native && !native->empty()) {
        return true;
    }
    if (!class_def.is_root || class_def.mixin) {
        return false;
    }
    // A missing layer annotation reads as an empty text, which matches neither excluded name, so
    // such a class is projected.
    const std::string_view layer = annotationValue(class_def.annotations, kLayerKey).value_or("");
    return layer != "core" && layer != "generic_business";
}

bool isPrimitiveRange(std::string_view range) {
    for (const std::string_view primitive : kPrimitiveRanges) {
        if (range == primitive) {
            return true;
        }
    }
    return false;
}

// Works by exclusion: a range that is neither primitive nor an enum of the schema counts as an
// object, even if no class has that name. An absent range does not count, and it has to be tested
// first because the later tests dereference it.
bool isObjectRange(const SchemaIndex& index, const std::optional<std::string>& range) {
    return range && !isPrimitiveRange(*range) && index.enum_names.count(*range) == 0;
}

// Used for the edge type rows and the slot triples alike. The annotation is tested before is_root,
// so an annotated slot becomes an edge even when its range is primitive or absent.
bool shouldProjectSlot(const SchemaIndex& index, const SlotDef& slot) {
    const auto native = annotationValue(slot.annotations, kNativeEdgeTypeKey);
    if (native && !native->empty()) {
        return true;
    }
    if (!slot.is_root) {
        return false;
    }
    return isObjectRange(index, slot.range);
}

namespace {

// `value` expanded with the value of the first prefix entry of its prefix: found in the index's
// table when there is an index, else by a scan of the schema's list.
std::string expandCurieWith(const Schema& schema, const SchemaIndex* index,
                            std::string_view value) {
    // Full IRIs must be caught before the split at the colon, which would otherwise take "https"
    // as a prefix. substr from 0 clips on a short text and does not throw.
    if (value.substr(0, 7) == "http://" || value.substr(0, 8) == "https://") {
        return std::string(value);
    }
    std::string_view prefix;
    std::string_view local;
    const std::size_t colon = value.find(':');
    // Only the first colon splits: "ex:a:b" gives the prefix "ex" and the local part "a:b". A text
    // without a colon is all local part, under the default prefix.
    if (colon != std::string_view::npos) {
        prefix = value.substr(0, colon);
        local = value.substr(colon + 1);
    } else {
        prefix = schema.default_prefix ? std::string_view(*schema.default_prefix) : "quellfin";
        local = value;
    }
    std::optional<std::string_view> base;
    if (index != nullptr) {
        const auto found = index->prefix_by_key.find(prefix);
        if (found != index->prefix_by_key.end()) {
            base = found->second;
        }
    } else {
        for (const Prefix& entry : schema.prefixes) {
            if (entry.key == prefix) {
                base = entry.value;
                break;
            }
        }
    }
    // An undeclared prefix leaves the value as it was: "urn:x" stays "urn:x" unless the schema
    // declares "urn", and a bare "Person" stays "Person" when the default prefix has no entry.
    if (!base) {
        return std::string(value);
    }
    std::string out;
    out.reserve(base->size() + local.size());
    out += *base;
    out += local;
    return out;
}

} // namespace

// Scans the prefix list on every call. Work over a whole schema, as in compileSchema, goes through
// the overload with an index, which gives the same text.
std::string expandCurie(const Schema& schema, std::string_view value) {
    return expandCurieWith(schema, nullptr, value);
}

std::string expandCurie(const Schema& schema, const SchemaIndex& index, std::string_view value) {
    return expandCurieWith(schema, &index, value);
}

std::optional<std::string> expandCurie(const Schema& schema,
                                       const std::optional<std::string>& value) {
    if (!value) {
        return std::nullopt;
    }
    // The explicit view picks the text overload. A std::string converts both to std::string_view
    // and to std::optional<std::string>, so passing *value itself would be ambiguous.
    return expandCurie(schema, std::string_view(*value));
}

// ---------------------------------------------------------------------------------------------
// Triples

std::string escapeLiteral(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

// Writes one triple twice, as a row of the bundle section and as a line of N-Triples, so both
// texts hold the same triples in the same order. triple_counter is the row's index and also tells
// whether a comma is due, so it must be 0 when the section is opened and must count nothing else.
void emitTriple(std::string_view ontology_id, std::size_t& triple_counter, std::string& bundle,
                std::string& ntriples, std::string_view subject, std::string_view predicate,
                std::string_view object, bool object_is_literal) {
    if (triple_counter > 0) {
        bundle += ',';
    }
    bundle += "\n    ";
    Row row(bundle);
    row.text("ontology_id", ontology_id);
    row.integer("triple_index", triple_counter);
    row.text("subject_kind", "iri");
    row.text("subject", subject);
    row.text("predicate", predicate);
    row.text("object_kind", object_is_literal ? "literal" : "iri");
    row.text("object_value", object);
    if (object_is_literal) {
        row.text("object_datatype", kXsdString);
    } else {
        row.null("object_datatype");
    }
    row.null("object_language");
    row.text("source_line", kGeneratedSourceLine);
    row.text("metadata_json", "{}");
    row.finish();

    ntriples += '<';
    ntriples += subject;
    ntriples += "> <";
    ntriples += predicate;
    if (object_is_literal) {
        ntriples += "> \"";
        ntriples += escapeLiteral(object);
        ntriples += "\" .\n";
    } else {
        ntriples += "> <";
        ntriples += object;
        ntriples += "> .\n";
    }
    // Raised only after both texts are written: the first triple has index 0 and no comma before
    // it, the second has index 1 and puts one.
    ++triple_counter;
}

// The order is fixed: classes in schema order, then slots. A projected class gives two to four
// triples and a projected slot one to three, and compileSchema reserves space by these upper
// limits, so another emit here calls for a higher bound there.
void emitTriples(const Schema& schema, const SchemaIndex& index, std::string_view ontology_id,
                 std::size_t& triple_counter, std::string& bundle, std::string& ntriples) {
    const auto emit = [&](std::string_view subject, std::string_view predicate,
                          std::string_view object, bool literal) {
        emitTriple(ontology_id, triple_counter, bundle, ntriples, subject, predicate, object,
                   literal);
    };
    for (const ClassDef& class_def : schema.classes) {
        if (!shouldProjectClass(class_def)) {
            continue;
        }
        const std::string subject =
            expandCurie(schema, index,
                        class_def.class_uri ? std::string_view(*class_def.class_uri)
                                            : std::string_view(class_def.name));
        emit(subject, kRdfType, kOwlClass, false);
        emit(subject, kRdfsLabel, nativeEntityType(class_def), true);
        if (class_def.description) {
            emit(subject, kSkosDefinition, *class_def.description, true);
        }
        if (class_def.is_a) {
            // The parent is named whether or not it is projected itself, so this object may be an
            // IRI that is the subject of no triple.
            emit(subject, kRdfsSubClassOf, referencedClassIri(schema, index, *class_def.is_a),
                 false);
        }
    }
    for (const SlotDef& slot : schema.slots) {
        if (!shouldProjectSlot(index, slot)) {
            continue;
        }
        const std::string subject = expandCurie(schema, index,
                                                slot.slot_uri ? std::string_view(*slot.slot_uri)
                                                              : std::string_view(slot.name));
        emit(subject, kRdfType, kOwlObjectProperty, false);
        if (slot.domain) {
            emit(subject, kRdfsDomain, referencedClassIri(schema, index, *slot.domain), false);
        }
        if (slot.range) {
            emit(subject, kRdfsRange, referencedClassIri(schema, index, *slot.range), false);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Metadata texts

std::string annotationsJson(const std::vector<Annotation>& annotations) {
    // Built by hand so that member names go through appendJsonKey, which has a form for bytes that
    // are not UTF-8. The order of the list is kept, and an empty list gives "{}".
    std::string out = "{";
    bool first = true;
    for (const Annotation& annotation : annotations) {
        if (!first) {
            out += ',';
        }
        first = false;
        appendJsonKey(out, annotation.key);
        out += ':';
        appendJsonText(out, annotation.value);
    }
    out += '}';
    return out;
}

std::string ontologyMetadataJson(const Schema& schema) {
    std::string out;
    json_writer::Writer writer(out);
    writer.beginObject();
    writer.key("linkml_id");
    writer.optionalString(schema.id);
    writer.key("linkml_name");
    writer.optionalString(schema.name);
    writer.key("source_path");
    writer.string(schema.source_path);
    writer.endObject();
    return out;
}

std::string enumMetadataJson(const EnumDef& enum_def) {
    std::string out;
    json_writer::Writer writer(out);
    writer.beginObject();
    writer.key("description");
    writer.optionalString(enum_def.description);
    writer.key("quellfin");
    // Written raw because the annotations are already JSON text; passed as a string, the object
    // would end up as one quoted text.
    writer.raw(annotationsJson(enum_def.annotations));
    writer.endObject();
    return out;
}

std::string enumValueMetadataJson(const EnumValue& value) {
    std::string out;
    json_writer::Writer writer(out);
    writer.beginObject();
    writer.key("meaning");
    writer.optionalString(value.meaning);
    writer.key("description");
    writer.optionalString(value.description);
    writer.endObject();
    return out;
}

namespace {

// Shared body of the two public overloads. A null index makes the CURIE lookup scan the prefix
// list, and the output is the same either way. The exporter reads "linkml_class" and "class_uri"
// back by name, so a renamed key must be renamed in writeClassesYaml too.
std::string classMetadataJsonWith(const Schema& schema, const SchemaIndex* index,
                                  const ClassDef& class_def) {
    std::string out;
    json_writer::Writer writer(out);
    writer.beginObject();
    writer.key("linkml_class");
    writer.string(class_def.name);
    writer.key("class_uri");
    writer.string(expandCurieWith(schema, index,
                                  class_def.class_uri ? std::string_view(*class_def.class_uri)
                                                      : std::string_view(class_def.name)));
    writer.key("abstract");
    writer.boolean(class_def.abstract);
    writer.key("is_a");
    writer.optionalString(class_def.is_a);
    writer.key("quellfin");
    writer.raw(annotationsJson(class_def.annotations));
    writer.endObject();
    return out;
}

// Slot counterpart of classMetadataJsonWith, with the same meaning of a null index. writeSlotsYaml
// reads "linkml_slot" and "slot_uri" back from this text.
std::string slotMetadataJsonWith(const Schema& schema, const SchemaIndex* index,
                                 const SlotDef& slot) {
    std::string out;
    json_writer::Writer writer(out);
    writer.beginObject();
    writer.key("linkml_slot");
    writer.string(slot.name);
    writer.key("slot_uri");
    writer.string(expandCurieWith(schema, index,
                                  slot.slot_uri ? std::string_view(*slot.slot_uri)
                                                : std::string_view(slot.name)));
    writer.key("quellfin");
    writer.raw(annotationsJson(slot.annotations));
    writer.endObject();
    return out;
}

} // namespace

std::string classMetadataJson(const Schema& schema, const ClassDef& class_def) {
    return classMetadataJsonWith(schema, nullptr, class_def);
}

std::string slotMetadataJson(const Schema& schema, const SlotDef& slot) {
    return slotMetadataJsonWith(schema, nullptr, slot);
}

std::string classMetadataJson(const Schema& schema, const SchemaIndex& index,
                              const ClassDef& class_def) {
    return classMetadataJsonWith(schema, &index, class_def);
}

std::string slotMetadataJson(const Schema& schema, const SchemaIndex& index, const SlotDef& slot) {
    return slotMetadataJsonWith(schema, &index, slot);
}

// ---------------------------------------------------------------------------------------------
// Compiler

std::string_view lastOntologySegment(std::string_view ontology_id) {
    if (ontology_id.size() < 2) {
        return ontology_id;
    }
    // The last separator counts: "a::b::core" gives "core". An id that ends in the separator gives
    // an empty text, since substr may start at the very end.
    const std::size_t separator = ontology_id.rfind("::");
    if (separator == std::string_view::npos) {
        return ontology_id;
    }
    return ontology_id.substr(separator + 2);
}

// The first hit wins, in this order: annotation, the enum's own namespace, the schema's default
// prefix, "default". Namespace, dimension and value rows all take the name from here, which is
// what makes them agree.
std::string_view enumNamespace(const Schema& schema, const EnumDef& enum_def) {
    if (const auto annotated = annotationValue(enum_def.annotations, kNamespaceKey)) {
        return *annotated;
    }
    if (enum_def.namespace_) {
        return *enum_def.namespace_;
    }
    if (schema.default_prefix) {
        return *schema.default_prefix;
    }
    return "default";
}

// Writes the bundle front to back, so the order of the blocks below is the order of the members in
// the output. The blocks append to the same string, and each must close its rows and its section
// before the next member starts.
CompileResult compileSchema(const Schema& schema, const CompileOptions& options) {
    const SchemaIndex index(schema);
    CompileResult result;
    std::string& out = result.bundle_json;
    const std::string_view ontology_id = options.ontology_id;

    // A large schema compiles to tens of megabytes; reserving an upper estimate once (about
    // 400 bytes per row, at most four triples per class and three per slot) spares the copies of
    // repeated growth. Pages that stay unused are never touched.
    std::size_t values = 0;
    for (const EnumDef& enum_def : schema.enums) {
        values += enum_def.values.size();
    }
    const std::size_t triples_bound = 4 * schema.classes.size() + 3 * schema.slots.size();
    // Enums count twice, for a dimension row and at most one namespace row. With 2 classes, 1 slot
    // and 1 enum of 3 values there are at most 4 * 2 + 3 * 1 = 11 triples and 11 + 2 + 1 + 2 + 3 =
    // 19 rows, so 4096 + 448 * 19 = 12608 bytes are reserved. Longer texts only cost a regrowth.
    out.reserve(4096 + 448 * (triples_bound + schema.classes.size() + schema.slots.size() +
                              2 * schema.enums.size() + values));
    result.ntriples.reserve(160 * triples_bound);

    std::string_view name;
    // The option wins over the schema's own name, and the tail of the ontology id is the last
    // resort: with the id "a::billing" and neither of the others set, the name is "billing".
    if (options.ontology_name) {
        name = *options.ontology_name;
    } else if (schema.name) {
        name = *schema.name;
    } else {
        name = lastOntologySegment(ontology_id);
    }
    const std::string_view version =
        schema.version ? std::string_view(*schema.version) : std::string_view("1.0.0");

    NamespaceList namespaces;
    // Collected ahead of the output because the namespace section comes before the dimensions, and
    // because two enums in one namespace must give a single row.
    for (const EnumDef& enum_def : schema.enums) {
        namespaces.appendIfMissing(enumNamespace(schema, enum_def));
    }

    Bundle bundle(out);
    json_writer::appendEscapedString(bundle.member("kind"), "quellfin_backup_bundle");
    json_writer::appendEscapedString(bundle.member("schema_version"), "2");
    {
        Row scope(bundle.member("scope"));
        scope.text("kind", "taxonomies");
        scope.text("workspace_id", options.workspace_id);
        scope.null("collection_id");
        scope.finish();
    }
    bundle.emptyMember("workspaces");
    bundle.emptyMember("collections");
    {
        std::string& value = bundle.member("ontologies");
        value += '[';
        Row row(value);
        row.text("ontology_id", ontology_id);
        // Start and length of the workspace value, quotes included, as sharedOntologyBundle needs
        // them. The length has to be taken before the next member is added. Both stay right
        // because the bundle is only appended to from here on.
        result.ontology_workspace_at = row.text("workspace_id", options.workspace_id);
        result.ontology_workspace_bytes = value.size() - result.ontology_workspace_at;
        row.text("name", name);
        row.text("version", version);
        row.boolean("frozen", false);
        row.text("source_kind", "linkml");
        // The metadata is JSON text held in a JSON string, so its own quotes appear escaped in the
        // bundle.
        row.text("metadata_json", ontologyMetadataJson(schema));
        row.finish();
        value += ']';
    }
    {
        RowSection section(bundle.member("ontology_namespaces"));
        for (const std::string_view namespace_ : namespaces.names()) {
            Row row(section.nextRow());
            row.text("ontology_id", ontology_id);
            row.text("namespace", namespace_);
            row.text("label", namespace_);
            row.null("parent_namespace");
            row.text("metadata_json", "{}");
            row.finish();
        }
        section.finish();
    }
    {
        RowSection section(bundle.member("ontology_dimensions"));
        for (const EnumDef& enum_def : schema.enums) {
            Row row(section.nextRow());
            row.text("ontology_id", ontology_id);
            row.text("namespace", enumNamespace(schema, enum_def));
            row.text("dimension", enum_def.name);
            row.text("value_type", "string");
            row.boolean("is_multi", false);
            row.text("hierarchy_kind", "flat");
            row.text("metadata_json", enumMetadataJson(enum_def));
            row.finish();
            // Equals the number of rows written to "ontology_values" below, as neither loop skips
            // an enum or a value.
            result.enum_value_count += enum_def.values.size();
        }
        section.finish();
    }
    {
        RowSection section(bundle.member("ontology_values"));
        for (const EnumDef& enum_def : schema.enums) {
            const std::string_view namespace_ = enumNamespace(schema, enum_def);
            // Ids restart for each enum: "red" and "green" get 1 and 2, and the next enum begins
            // at 1 again. An id thus identifies a value only together with its namespace and
            // dimension, and reordering the values in the schema changes it.
            std::uint64_t value_id = 0;
            for (const EnumValue& value : enum_def.values) {
                Row row(section.nextRow());
                row.text("ontology_id", ontology_id);
                row.text("namespace", namespace_);
                row.text("dimension", enum_def.name);
                row.integer("value_id", ++value_id);
                row.text("value", value.value);
                row.null("parent_value_id");
                row.text("label", value.value);
                row.text("metadata_json", enumValueMetadataJson(value));
                row.finish();
            }
        }
        section.finish();
    }
    {
        RowSection section(bundle.member("ontology_entity_types"));
        for (const ClassDef& class_def : schema.classes) {
            if (!shouldProjectClass(class_def)) {
                continue;
            }
            const std::string_view entity_type = nativeEntityType(class_def);
            Row row(section.nextRow());
            row.text("ontology_id", ontology_id);
            row.text("entity_type", entity_type);
            // The description serves as the label, and the exporter writes the label back as the
            // description. A class without one is labelled with its entity type.
            row.text("label", class_def.description ? std::string_view(*class_def.description)
                                                    : entity_type);
            row.text("metadata_json", classMetadataJson(schema, index, class_def));
            row.finish();
            ++result.entity_type_count;
        }
        section.finish();
    }
    {
        RowSection section(bundle.member("ontology_edge_types"));
        for (const SlotDef& slot : schema.slots) {
            if (!shouldProjectSlot(index, slot)) {
                continue;
            }
            Row row(section.nextRow());
            row.text("ontology_id", ontology_id);
            row.text("edge_type", nativeEdgeType(slot));
            row.boolean("directed", true);
            // Both ends are stored as native entity types, not class names: the domain "Person"
            // with the native type "party" gives "party". A name that no class declares, such as
            // the range "string" of an annotated slot, is stored as written, and an absent end
            // gives null.
            row.optionalText("source_entity_type",
                             slot.domain
                                 ? std::optional(nativeEntityTypeByName(index, *slot.domain))
                                 : std::nullopt);
            row.optionalText("target_entity_type",
                             slot.range ? std::optional(nativeEntityTypeByName(index, *slot.range))
                                        : std::nullopt);
            row.text("metadata_json", slotMetadataJson(schema, index, slot));
            row.finish();
            ++result.edge_type_count;
        }
        section.finish();
    }
    bundle.emptyMember("ontology_entities");
    bundle.emptyMember("ontology_relations");
    {
        std::string& value = bundle.member("ontology_triples");
        value += '[';
        // value is the bundle string itself, so the rows land in the member just opened while the
        // N-Triples go to their own string. emitTriple puts the comma and line break before each
        // row, which leaves only the closing bracket to write.
        emitTriples(schema, index, ontology_id, result.triple_count, value, result.ntriples);
        value += "\n  ]";
    }
    bundle.emptyMember("collection_ontologies");
    {
        std::string& value = bundle.member("workspace_settings");
        value += '[';
        Row row(value);
        // This workspace id stays in the shared form of the bundle; sharedOntologyBundle replaces
        // only the one in the "ontologies" row.
        row.text("workspace_id", options.workspace_id);
        row.text("default_ontology_id", ontology_id);
        row.text("metadata_json", "{}");
        row.finish();
        value += ']';
    }
    // A schema supplies no records for these members, yet they are written as empty arrays so that
    // the bundle names them all.
    for (const std::string_view key :
         {"documents_raw", "chunks_raw", "documents_raw_vector", "chunks_raw_vector",
          "facet_assignments_raw", "entities_raw", "entity_aliases_raw", "relations_raw",
          "relation_properties_raw", "entity_documents_raw", "entity_chunks_raw",
          "document_links_raw", "external_links_raw"}) {
        bundle.emptyMember(key);
    }
    bundle.finish();
    return result;
}

// The views that compileSchema takes from the schema are needed only during the call, and the
// result owns its texts, so the schema may go when this returns. Errors from loading pass to the
// caller.
CompileResult compileLinkmlToBundle(const CompileOptions& options) {
    const Schema schema = loadSchema(std::string(options.input_path));
    return compileSchema(schema, options);
}

// Works on a copy, so the result keeps its workspace and can be used again. The recorded range
// covers the value with its quotes: "ws1" takes 5 bytes and gives way to the 4 bytes of null. The
// offset fits only the unchanged bundle_json, so any further edit of the copy belongs after this
// one.
std::string sharedOntologyBundle(const CompileResult& result) {
    std::string bundle = result.bundle_json;
    bundle.replace(result.ontology_workspace_at, result.ontology_workspace_bytes, "null");
    return bundle;
}

void importCompiledBundle(const facet_sqlite::Database& db, std::string_view bundle_json,
                          const BundleImporter& import) {
    import(db, bundle_json);
}

void storeCompiledOntology(const facet_sqlite::Database& db, const CompileResult& result,
                           const CompiledOntologyTarget& target, const BundleImporter& import) {
    // Opened before the first write and committed after the last, so that the steps form one unit:
    // an exception in any of them leaves the function before commit() is reached.
    facet_sqlite::Transaction whole(db);
    // Comes before the import, the seeding and the default setting, which work on a workspace that
    // has to exist by then.
    collections_sqlite::ensureWorkspace(
        db, {.workspace_id = target.workspace_id,
             .domain_profile =
                 target.seed_syndic ? std::optional<std::string_view>("syndic") : std::nullopt,
             .bootstrap_default_ontology = true});
    // Both branches yield a temporary std::string, which lives until the import call returns, so
    // the view passed on is valid throughout. An importer must not keep that view.
    importCompiledBundle(db, target.shared ? sharedOntologyBundle(result) : result.bundle_json,
                         import);
    if (target.seed_syndic) {
        syndic_profile_seed::seedSyndicProfile(db, target.workspace_id, target.ontology_id);
    }
    // The last write, so target.ontology_id replaces any default that the bootstrap or the
    // bundle's settings row put in before.
    collections_sqlite::setDefaultOntology(db, target.workspace_id, target.ontology_id);
    whole.commit();
}

} // namespace linkml_interchange
